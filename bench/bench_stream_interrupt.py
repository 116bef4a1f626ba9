"""Ctrl-C during long reads of Arrow streams and tables: 5e7 rows of x and y
in 1e4 batches, as a pyarrow RecordBatchReader, as another library's C stream
over one, and as an in-memory pyarrow Table of 1e4 chunks, each given to
PointSet, PointSet.from_table and Table, on a machine kept busy by four
spinning processes. The figure to hold: within 0.5 s.

The reads of the streams answer between batches; what is timed for them is
a signal that comes after the read, while the batches are joined or the
coordinates gathered: the generator behind the stream names the moment it
ends, and the signal follows a given delay later. The Table has no Python
code behind it, so its signal comes a given delay after the call's start.
The signal comes from a separate process (as from a terminal, whether or not
the call holds the interpreter lock). Each line gives the median and the
largest latency of GRALVEN_BENCH_RUNS runs (default 5) at one delay, with the
call's whole time beside them. GRALVEN_BENCH_ONLY picks cases by a
comma-separated list of parts of their names."""

import json
import os
import statistics
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_interrupt_latency import SENDER  # noqa: E402
from common import busy_processes  # noqa: E402

CHILD = """
import json, os, statistics, subprocess, sys, time
import numpy as np
import pyarrow as pa
import gralven as g

n = 50_000_000
rng = np.random.default_rng(5)
xy = rng.uniform(0, 1000, (n, 2))
batches = pa.table({{"x": xy[:, 0], "y": xy[:, 1]}}).to_batches(max_chunksize=n // 10_000)
del xy
schema = batches[0].schema
table = pa.Table.from_batches(batches)
sender = subprocess.Popen([sys.executable, "-c", {sender!r}, str(os.getpid())],
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
delay = None

def signal_at(moment):
    sender.stdin.write(f"{{moment + delay}}\\n")
    sender.stdin.flush()

def generated():
    yield from batches
    if delay is not None:
        signal_at(time.monotonic())

class CStream:
    def __init__(self, reader):
        self.reader = reader
    def __arrow_c_stream__(self, requested_schema=None):
        return self.reader.__arrow_c_stream__(requested_schema)

def source():
    if {source!r} == "reader":
        return pa.RecordBatchReader.from_batches(schema, generated())
    if {source!r} == "C stream":
        return CStream(pa.RecordBatchReader.from_batches(schema, generated()))
    if delay is not None:
        signal_at(time.monotonic())
    return table

def call():
    s = source()
    {call}

t0 = time.monotonic()
call()
whole = time.monotonic() - t0
out = {{"whole": whole, "points": []}}
for d in {delays!r}:
    delay = d
    stops, ended_first, as_invalid = [], 0, 0
    while len(stops) < {runs} and ended_first + as_invalid < {runs}:
        try:
            call()
            ended_first += 1
            time.sleep(d + 2)  # the signal is still to come
            continue
        except KeyboardInterrupt:
            ended = time.monotonic()
        except g.errors.InvalidInput:
            # Ctrl-C that stopped the generator, handed on by the C stream as text.
            as_invalid += 1
            sender.stdout.readline()
            continue
        stops.append(ended - float(sender.stdout.readline()))
    out["points"].append([d, stops, ended_first, as_invalid])
sender.stdin.close()
sender.wait()
print(json.dumps(out))
"""

SOURCES = {
    "a pyarrow reader": ("reader", [0.05, 0.1, 0.3]),
    "a C stream": ("C stream", [0.05, 0.1, 0.3]),
    "a pyarrow Table": ("table", [0.1, 0.2, 0.4]),
}

CALLS = {
    "PointSet": "g.PointSet(s)",
    "PointSet.from_table": 'g.PointSet.from_table(s, x="x", y="y")',
    "Table": "g.Table(s)",
}


def main():
    runs = int(os.environ.get("GRALVEN_BENCH_RUNS", 5))
    only = [s.strip() for s in os.environ.get("GRALVEN_BENCH_ONLY", "").split(",") if s.strip()]
    with busy_processes(4):
        for source_name, (source, delays) in SOURCES.items():
            for call_name, call in CALLS.items():
                name = f"{call_name} of {source_name}"
                if only and not any(o in name for o in only):
                    continue
                code = CHILD.format(sender=SENDER, source=source, call=call, delays=delays, runs=runs)
                done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
                if done.returncode != 0:
                    print(f"{name:<40} failed: {done.stderr.strip().splitlines()[-1:]}", flush=True)
                    continue
                result = json.loads(done.stdout.strip().splitlines()[-1])
                after = "start" if source == "table" else "read"
                for d, stops, ended_first, as_invalid in result["points"]:
                    label = f"{name}, {d:.2f} s after the {after}"
                    if not stops:
                        print(f"{label:<58} no run stopped with KeyboardInterrupt ({ended_first} ended "
                              f"first, {as_invalid} raised InvalidInput)", flush=True)
                        continue
                    worst = max(stops)
                    first = f"   ({ended_first} ended first)" if ended_first else ""
                    if as_invalid:
                        first += f"   ({as_invalid} raised InvalidInput)"
                    print(f"{label:<58} latency median {statistics.median(stops):6.3f} s   "
                          f"max {worst:6.3f} s   whole call {result['whole']:6.2f} s{first}   "
                          f"{'ok' if worst < 0.5 else 'over 0.5 s'}", flush=True)


if __name__ == "__main__":
    main()
