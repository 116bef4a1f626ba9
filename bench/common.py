"""Timing helpers shared by the benchmarks."""

import time


def best_of(fn, repeat=3):
    best = float("inf")
    result = None
    for _ in range(repeat):
        t0 = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - t0)
    return best, result


def report(name, ours, reference, reference_name, extra=""):
    ratio = ours / reference if reference > 0 else float("inf")
    line = (f"{name:<48} gralven {ours * 1e3:10.2f} ms   {reference_name} "
            f"{reference * 1e3:10.2f} ms   ratio {ratio:6.2f}")
    if extra:
        line += "   " + extra
    print(line, flush=True)
