"""Timing helpers shared by the benchmarks.

Every line names the case, the time of gralven, the time of the peer (or the
reference written here where no peer does the job) measured in the same run,
and their ratio peer / gralven: above 1, gralven is faster."""

import contextlib
import os
import signal
import statistics
import subprocess
import sys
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


def latency_line(label, stops, whole, width, ended=""):
    """One line of a Ctrl-C benchmark: the median and largest times from the
    signal to the call's end over the runs it stopped (`stops`, seconds),
    the whole call's time, and whether every one came within half a second;
    `ended` follows what it says of runs the call ended before."""
    if not stops:
        print(f"{label:<{width}} no run stopped{ended}", flush=True)
        return
    worst = max(stops)
    print(f"{label:<{width}} latency median {statistics.median(stops):6.3f} s   max {worst:6.3f} s   "
          f"whole call {whole:6.2f} s{ended}   {'ok' if worst < 0.5 else 'over 0.5 s'}", flush=True)


def picked(name, only):
    """Whether GRALVEN_BENCH_ONLY's list `only` picks the case `name`: it
    picks every case when empty, else those whose name holds every part of
    one of its entries and none of its parts written after "!"
    ("from_table+1e8+thread", "first call+!4 KiB")."""

    def holds(part):
        return part[1:] not in name if part.startswith("!") else part in name

    return not only or any(all(holds(part) for part in o.split("+")) for o in only)


@contextlib.contextmanager
def busy_processes(n):
    """`n` processes spinning on the CPU for the length of the block, so that
    what it times meets a busy machine."""
    spinners = []
    try:
        for _ in range(n):
            spinners.append(subprocess.Popen([sys.executable, "-c", "while True: pass"],
                                             stdin=subprocess.DEVNULL, start_new_session=True))
        yield
    finally:
        for p in spinners:
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for p in spinners:
            p.wait()
