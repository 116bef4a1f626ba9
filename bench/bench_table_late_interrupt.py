"""Ctrl-C late in PointSet.from_table of a table already in memory: x and y,
1e8 rows in 400 chunks, as a pyarrow Table and as a gralven Table, and in
PointSet of the pyarrow Table, on a machine kept busy by four spinning
processes. bench_stream_interrupt signals at fixed delays after the start,
which a call slowed by the load reaches long before its end; here the
signal comes at a share of the call's own time (the median of three whole
calls), into the gathering of the points and the freeing of what the call
no longer needs. The figure to hold: within 0.5 s.

Each source runs twice: with the huge pages the system gives, and in 4 KiB
pages alone (the child turns huge pages off for itself), as on a machine
whose memory is too fragmented to give any; there the coordinates take
several times as long to gather, and handing back the gigabytes of them
that a stopped call built (or the point set a call returned and the
caller dropped) takes a good part of a second, more on a busy machine.

Each source runs in a child process of its own; the signal comes from a
separate process, timed from the moment it sent it. Each line gives the
median and the largest latency of GRALVEN_BENCH_RUNS runs (default 5) at one
share; a run that ended before its signal was answered is counted apart."""

import json
import os
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_interrupt_latency import SENDER  # noqa: E402
from common import busy_processes, latency_line  # noqa: E402

BUSY = 4
SHARES = [0.5, 0.8, 0.95, 0.99]

CHILD = """
import json, os, signal, statistics, subprocess, sys, time
import numpy as np
import pyarrow as pa
import gralven as g

# A child started in the background inherits SIGINT ignored.
signal.signal(signal.SIGINT, signal.default_int_handler)
if {small_pages!r}:
    import ctypes
    PR_SET_THP_DISABLE = 41
    ctypes.CDLL(None).prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0)
n = 100_000_000
rng = np.random.default_rng(5)
xy = rng.uniform(0, 1000, (n, 2))
batches = pa.table({{"x": xy[:, 0], "y": xy[:, 1]}}).to_batches(max_chunksize=n // 400)
del xy
table = pa.Table.from_batches(batches)
del batches
source = g.Table(table) if {source!r} == "gralven" else table
sender = subprocess.Popen([sys.executable, "-c", {sender!r}, str(os.getpid())],
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

def call():
    if {whole_table!r}:
        return g.PointSet(source)
    return g.PointSet.from_table(source, x="x", y="y")

call()
times = []
for _ in range(3):
    started = time.monotonic()
    call()
    times.append(time.monotonic() - started)
whole = statistics.median(times)
out = {{"whole": whole, "points": []}}
for share in {shares!r}:
    stops, first = [], 0
    for _ in range({runs}):
        started = time.monotonic()
        sender.stdin.write(f"{{started + share * whole}}\\n")
        sender.stdin.flush()
        returned = False
        try:
            call()
            returned = True
            # The signal is still to come; it may reach another thread,
            # which a long sleep of this one would not notice.
            while time.monotonic() < started + share * whole + 3:
                time.sleep(0.01)
        except KeyboardInterrupt:
            ended = time.monotonic()
        sent = float(sender.stdout.readline())
        if returned:
            first += 1
        else:
            stops.append(ended - sent)
    out["points"].append([share, stops, first])
sender.stdin.close()
sender.wait()
print(json.dumps(out))
"""

# Each case: the source, and whether the call is PointSet of the whole table
# rather than PointSet.from_table.
SOURCES = {"PointSet.from_table of a pyarrow Table": ("pyarrow", False),
           "PointSet.from_table of a gralven Table": ("gralven", False),
           "PointSet of a pyarrow Table": ("pyarrow", True)}
PAGES = {"": False, ", 4 KiB pages": True}


def main():
    runs = int(os.environ.get("GRALVEN_BENCH_RUNS", 5))
    with busy_processes(BUSY):
        for pages, small_pages in PAGES.items():
            for name, (source, whole_table) in SOURCES.items():
                code = CHILD.format(source=source, whole_table=whole_table, small_pages=small_pages,
                                    sender=SENDER, shares=SHARES, runs=runs)
                done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
                label = f"{name}, 1e8 rows in 400 chunks{pages}"
                if done.returncode != 0:
                    print(f"{label:<100} failed: {done.stderr.strip().splitlines()[-1:]}", flush=True)
                    continue
                result = json.loads(done.stdout.strip().splitlines()[-1])
                for share, stops, first in result["points"]:
                    latency_line(label + f", at {share:.0%} of the call", stops, result["whole"], 100,
                                 f"   ({first} ended first)" if first else "")


if __name__ == "__main__":
    main()
