"""Timing helpers shared by the benchmarks.

Every line names the case, the time of gralven, the time of the peer (or the
reference written here where no peer does the job) measured in the same run,
and their ratio peer / gralven: above 1, gralven is faster."""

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
    ratio = reference / ours if ours > 0 else float("inf")
    line = (f"{name:<48} gralven {ours * 1e3:10.2f} ms   {reference_name} "
            f"{reference * 1e3:10.2f} ms   peer/gralven {ratio:6.2f}")
    if extra:
        line += "   " + extra
    print(line, flush=True)
