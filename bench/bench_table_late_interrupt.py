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
share; a run that ended before its signal was answered is counted apart.

The first call in a fresh process is timed apart: it meets what the warm
calls find done (memory the process has never touched, whose pages the
system must find and clear, state set up on first use), and takes up to
several times as long. Every run of it is a process of its own, signalled at
a share of the median time of the first call of three others, run just
before the runs of that share; a run whose call ended before the signal
came is counted apart, and one whose signal came before its end but was
answered after it is timed. GRALVEN_BENCH_ONLY
picks cases by a comma-separated list of parts of their names, all of which
a name must hold with "+" between them, and none of those after a "!"
("gralven Table+first call+!4 KiB")."""

import json
import os
import statistics
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_interrupt_latency import SENDER  # noqa: E402
from common import busy_processes, latency_line, picked  # noqa: E402

BUSY = 4
SHARES = [0.5, 0.8, 0.95, 0.99]
# A first call is signalled early too: what it sets up on first use comes
# first.
FIRST_SHARES = [0.05, 0.2] + SHARES

# What every child does first: a table of x and y, 1e8 rows in 400 chunks,
# as the source, and a process that sends the signal at the moments given.
SETUP = """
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
"""

CHILD = SETUP + """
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

# The first call of a fresh process, signalled at `share` of `expect` seconds
# after its start (no signal for a share below 0); prints the call's time
# when it ended, and the latency when the signal stopped it, or came before
# the call ended and was answered only after it.
FIRST = SETUP + """
share, expect = float(sys.argv[1]), float(sys.argv[2])
out = {{"whole": None, "latency": None}}
started = time.monotonic()
if share >= 0:
    sender.stdin.write(f"{{started + share * expect}}\\n")
    sender.stdin.flush()
answered = late = None
try:
    if {whole_table!r}:
        g.PointSet(source)
    else:
        g.PointSet.from_table(source, x="x", y="y")
    returned = time.monotonic()
    out["whole"] = returned - started
    if share >= 0:
        try:
            # The signal is still to come.
            while time.monotonic() < started + share * expect + 3:
                time.sleep(0.01)
        except KeyboardInterrupt:
            late = time.monotonic()
except KeyboardInterrupt:
    answered = time.monotonic()
if share >= 0:
    sent = float(sender.stdout.readline())
    if answered is not None:
        out["latency"] = answered - sent
    elif sent < returned and late is not None:
        # Sent before the call ended, and answered only after it.
        out["latency"] = late - sent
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


def first_call(code, share, expect):
    done = subprocess.run([sys.executable, "-c", code, str(share), str(expect)],
                          capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(done.stderr.strip().splitlines()[-1:])
    return json.loads(done.stdout.strip().splitlines()[-1])


def first_calls(label, code, runs):
    try:
        for share in FIRST_SHARES:
            # Measured again for every share: how long a first call takes
            # drifts with what the system's memory went through.
            expect = statistics.median(first_call(code, -1, 0)["whole"] for _ in range(3))
            stops, first = [], 0
            for _ in range(runs):
                result = first_call(code, share, expect)
                if result["latency"] is None:
                    first += 1
                else:
                    stops.append(result["latency"])
            latency_line(label + f", at {share:.0%} of the call", stops, expect, 100,
                         f"   ({first} ended first)" if first else "")
    except RuntimeError as e:
        print(f"{label:<100} failed: {e}", flush=True)


def main():
    runs = int(os.environ.get("GRALVEN_BENCH_RUNS", 5))
    only = [s.strip() for s in os.environ.get("GRALVEN_BENCH_ONLY", "").split(",") if s.strip()]
    with busy_processes(BUSY):
        for pages, small_pages in PAGES.items():
            for name, (source, whole_table) in SOURCES.items():
                label = f"{name}, 1e8 rows in 400 chunks{pages}"
                first_label = f"{name}, first call in a fresh process, 1e8 rows in 400 chunks{pages}"
                if picked(label, only):
                    code = CHILD.format(source=source, whole_table=whole_table,
                                        small_pages=small_pages, sender=SENDER, shares=SHARES,
                                        runs=runs)
                    done = subprocess.run([sys.executable, "-c", code], capture_output=True,
                                          text=True)
                    if done.returncode != 0:
                        print(f"{label:<100} failed: {done.stderr.strip().splitlines()[-1:]}",
                              flush=True)
                    else:
                        result = json.loads(done.stdout.strip().splitlines()[-1])
                        for share, stops, first in result["points"]:
                            latency_line(label + f", at {share:.0%} of the call", stops,
                                         result["whole"], 100,
                                         f"   ({first} ended first)" if first else "")
                if picked(first_label, only):
                    code = FIRST.format(source=source, whole_table=whole_table,
                                        small_pages=small_pages, sender=SENDER)
                    first_calls(first_label, code, runs)


if __name__ == "__main__":
    main()
