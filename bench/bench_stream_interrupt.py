"""Ctrl-C during long reads of Arrow streams and tables: x and y as a pyarrow
RecordBatchReader, as another library's C stream over one, and as an
in-memory pyarrow Table, each given to PointSet, PointSet.from_table, Table
and (with a column of line labels) Polylines.from_table, on a machine kept
busy by four spinning processes, in two shapes: 5e7 rows in 1e4 batches and
1e8 rows in 400 chunks (1.6 GB a copy). The figure to hold: within 0.5 s.

The reads of the streams answer between batches; what is timed for them is
a signal that comes after the read, while the batches are joined or the
coordinates gathered: the generator behind the stream names the moment it
ends, and the signal follows a given delay later. The Table has no Python
code behind it, so its signal comes a given delay after the call's start.

The signal comes from a separate process (as from a terminal, whether or not
the call holds the interpreter lock), timed from the moment that process
sent it, or from a timer thread of the calling process, timed from the
moment the timer fired: a call that holds the interpreter lock keeps such a
thread from sending at all, and that wait counts. Each line gives the
median and the largest latency of GRALVEN_BENCH_RUNS runs (default 5) at one
delay, with the call's whole time beside them; a run that ends before its
signal is counted apart and not timed. GRALVEN_BENCH_ONLY picks cases by a
comma-separated list of parts of their names, all of which a name must hold
with "+" between them ("from_table+1e8+thread")."""

import json
import os
import statistics
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_interrupt_latency import SENDER  # noqa: E402
from common import busy_processes, picked  # noqa: E402

CHILD = """
import json, os, queue, signal, statistics, subprocess, sys, threading, time
import numpy as np
import pyarrow as pa
import gralven as g

# A child started in the background inherits SIGINT ignored.
signal.signal(signal.SIGINT, signal.default_int_handler)
n = {rows}
rng = np.random.default_rng(5)
xy = rng.uniform(0, 1000, (n, 2))
columns = {{"x": xy[:, 0], "y": xy[:, 1]}}
if {lines!r}:
    # Lines of 100 vertices, for the long form of polylines.
    columns["line"] = np.arange(n) // 100
batches = pa.table(columns).to_batches(max_chunksize=n // {chunks})
del xy, columns
schema = batches[0].schema
table = pa.Table.from_batches(batches)
by_thread = {sender!r} == "thread"
if by_thread:
    fired = queue.Queue()
else:
    sender = subprocess.Popen([sys.executable, "-c", {sender_code!r}, str(os.getpid())],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
delay = None

def fire(deadline):
    # Sleeps (without the lock) until the deadline; then needs the lock
    # to send, which a call that holds it puts off. The signal is kept off
    # this thread, so that it reaches the main thread and wakes a wait
    # there (the sleep after a call that ended first).
    signal.pthread_sigmask(signal.SIG_BLOCK, {{signal.SIGINT}})
    left = deadline - time.monotonic()
    if left > 0:
        time.sleep(left)
    os.kill(os.getpid(), signal.SIGINT)
    fired.put(deadline)

def signal_at(moment):
    if by_thread:
        threading.Thread(target=fire, args=(moment + delay,), daemon=True).start()
    else:
        sender.stdin.write(f"{{moment + delay}}\\n")
        sender.stdin.flush()

def signalled():
    # When the signal was sent (another process) or meant to be (a timer thread).
    return fired.get() if by_thread else float(sender.stdout.readline())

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
    stops, late, as_invalid = [], [], 0
    while len(stops) < {runs} and len(late) + as_invalid < {runs}:
        returned = False
        try:
            call()
            returned = True
            time.sleep(d + 2)  # the signal is still to come
        except KeyboardInterrupt:
            ended = time.monotonic()
        except g.errors.InvalidInput:
            # Ctrl-C that stopped the generator, handed on by the C stream as text.
            as_invalid += 1
            signalled()
            continue
        sent = signalled()
        # A call that ended first still had the interrupt come late when
        # the signal was due before it ended.
        (late if returned else stops).append(ended - sent)
    out["points"].append([d, stops, late, as_invalid])
if not by_thread:
    sender.stdin.close()
    sender.wait()
print(json.dumps(out))
"""

# Rows, chunks, and the delays of the signal after the read (streams) or
# the start (the Table); the larger shape's delays reach into the join and
# the gathering of the coordinates that follow the read.
SHAPES = {
    "5e7 rows in 1e4 batches": (50_000_000, 10_000, [0.05, 0.1, 0.3], [0.1, 0.2, 0.4]),
    "1e8 rows in 400 chunks": (100_000_000, 400, [0.1, 0.4, 1.0, 2.0], [0.1, 0.4, 1.0, 2.0]),
}

SOURCES = {
    "a pyarrow reader": "reader",
    "a C stream": "C stream",
    "a pyarrow Table": "table",
}

CALLS = {
    "PointSet": "g.PointSet(s)",
    "PointSet.from_table": 'g.PointSet.from_table(s, x="x", y="y")',
    "Table": "g.Table(s)",
    "Polylines.from_table": 'g.Polylines.from_table(s, feature="line", x="x", y="y")',
}

# The long form of polylines works on after the read, for 30 s at 1e8 rows
# (grouping rows by line, gathering the vertices): its signals come later.
LATE_DELAYS = {
    "5e7 rows in 1e4 batches": [0.5, 3.0, 8.0],
    "1e8 rows in 400 chunks": [1.0, 8.0, 20.0],
}

SENDERS = {"another process": "process", "a timer thread": "thread"}


def main():
    runs = int(os.environ.get("GRALVEN_BENCH_RUNS", 5))
    only = [s.strip() for s in os.environ.get("GRALVEN_BENCH_ONLY", "").split(",") if s.strip()]
    with busy_processes(4):
        for shape, (rows, chunks, stream_delays, table_delays) in SHAPES.items():
            for sender_name, sender in SENDERS.items():
                for source_name, source in SOURCES.items():
                    for call_name, call in CALLS.items():
                        name = f"{call_name} of {source_name}, {shape}, signal from {sender_name}"
                        if not picked(name, only):
                            continue
                        lines = call_name == "Polylines.from_table"
                        delays = (LATE_DELAYS[shape] if lines else
                                  table_delays if source == "table" else stream_delays)
                        code = CHILD.format(rows=rows, chunks=chunks, sender=sender,
                                            sender_code=SENDER, source=source, call=call,
                                            delays=delays, runs=runs, lines=lines)
                        done = subprocess.run([sys.executable, "-c", code], capture_output=True,
                                              text=True)
                        if done.returncode != 0:
                            print(f"{name:<90} failed: {done.stderr.strip().splitlines()[-1:]}",
                                  flush=True)
                            continue
                        result = json.loads(done.stdout.strip().splitlines()[-1])
                        after = "start" if source == "table" else "read"
                        for d, stops, late, as_invalid in result["points"]:
                            label = f"{name}, {d:.2f} s after the {after}"
                            # Ended first, yet the interrupt came after the signal
                            # by up to this: the signal was due during the call.
                            first = (f"   ({len(late)} ended first, the interrupt up to "
                                     f"{max(late):.3f} s after the signal)" if late else "")
                            if not stops:
                                print(f"{label:<100} no run stopped with KeyboardInterrupt"
                                      f"{first}   ({as_invalid} raised InvalidInput)", flush=True)
                                continue
                            worst = max(stops)
                            if as_invalid:
                                first += f"   ({as_invalid} raised InvalidInput)"
                            print(f"{label:<100} latency median {statistics.median(stops):6.3f} s"
                                  f"   max {worst:6.3f} s   whole call {result['whole']:6.2f} s"
                                  f"{first}   {'ok' if worst < 0.5 else 'over 0.5 s'}",
                                  flush=True)


if __name__ == "__main__":
    main()
