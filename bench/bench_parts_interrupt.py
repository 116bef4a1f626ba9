"""Polylines from a long list of parts, each a Python object read under the
interpreter lock, on a machine kept busy by four spinning processes: how late
a timer thread of the program wakes when it is due part way through the call
(it needs the lock to go on), and how long Ctrl-C sent by another process
just after the last part is read takes to stop the call. The figures to hold:
the thread within 0.1 s of its time, Ctrl-C within 0.5 s. The call's own time
beside shapely's, making one LineString per part, is in bench_polylines.

GRALVEN_BENCH_RUNS sets the runs per figure (default 3); GRALVEN_BENCH_PARTS
the number of parts (default 1,500,000: about 8 s a call)."""

import os
import signal
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_interrupt_latency import SENDER  # noqa: E402
from common import busy_processes  # noqa: E402

import gralven as g  # noqa: E402

BUSY = 4


def main():
    runs = int(os.environ.get("GRALVEN_BENCH_RUNS", 3))
    n = int(os.environ.get("GRALVEN_BENCH_PARTS", 1_500_000))
    # A child started in the background inherits SIGINT ignored.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    segment = np.array([[0.0, 0.0, 0.0], [1.0, 1.0, 1.0]])
    parts = [segment + i for i in range(n)]
    sender = subprocess.Popen([sys.executable, "-c", SENDER, str(os.getpid())],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    armed = []

    class Last:
        # Asks the sender for SIGINT at once once the call reads it, when armed.
        def __array__(self, dtype=None, copy=None):
            if armed:
                sender.stdin.write(f"{time.monotonic()}\n")
                sender.stdin.flush()
            return segment

    with busy_processes(BUSY):
        started = time.monotonic()
        g.Polylines(parts)
        whole = time.monotonic() - started
        for share in (0.1, 0.5):
            late = []
            for _ in range(runs):
                woke = []
                due = time.monotonic() + share * whole

                def timer():
                    time.sleep(max(due - time.monotonic(), 0.0))
                    woke.append(time.monotonic())

                thread = threading.Thread(target=timer)
                thread.start()
                started = time.monotonic()
                g.Polylines(parts)
                whole = min(whole, time.monotonic() - started)
                thread.join()
                late.append(woke[0] - due)
            print(f"{f'Polylines of {n:,} parts, timer thread due at {share:.0%}':<64} woke late by "
                  f"median {statistics.median(late):6.3f} s   max {max(late):6.3f} s   whole call "
                  f"{whole:6.2f} s   {'ok' if max(late) < 0.1 else 'over 0.1 s'}", flush=True)
        parts.append(Last())
        armed.append(True)
        stops = []
        for _ in range(runs):
            try:
                g.Polylines(parts)
                time.sleep(5)  # the signal is still to come
                ended = None
            except KeyboardInterrupt:
                ended = time.monotonic()
            sent = float(sender.stdout.readline())
            if ended is not None:
                stops.append(ended - sent)
    sender.stdin.close()
    sender.wait()
    if stops:
        print(f"{f'Polylines of {n:,} parts, Ctrl-C after the last part':<64} latency median "
              f"{statistics.median(stops):6.3f} s   max {max(stops):6.3f} s   whole call {whole:6.2f} s   "
              f"{'ok' if max(stops) < 0.5 else 'over 0.5 s'}", flush=True)


if __name__ == "__main__":
    main()
