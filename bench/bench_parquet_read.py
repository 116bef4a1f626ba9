"""read_parquet of a 10^7 × 6 table of floats written by gralven (ten row
groups), against pyarrow.parquet.read_table of the same file (and read_table
followed by the combination of its chunks into one contiguous array per
column, as read_parquet returns them). Each reader runs in a fresh process
that reads three times and reports the first read (which faults in fresh
memory), the best later one, and the peak memory of the first; read_parquet
also runs on one core, for its scaling with the thread count. The readers
take turns over several rounds and the medians are reported. The aims: at
least 0.8 times read_table's speed, at least 3 times faster on 8 cores than
on 1, and a peak within 1.1 times read_table's."""

import os
import statistics
import subprocess
import sys
import tempfile
import textwrap

import numpy as np

from common import report
import gralven

READ = textwrap.dedent("""
    import os, sys, time
    def peak_kib():  # this process's own peak: ru_maxrss can carry the parent's
        with open("/proc/self/status") as f:
            return next(int(l.split()[1]) for l in f if l.startswith("VmHWM:"))
    path, how, cores = sys.argv[1], sys.argv[2], int(sys.argv[3])
    os.sched_setaffinity(0, set(sorted(os.sched_getaffinity(0))[:cores]))
    import pyarrow.parquet as pq
    import gralven
    from gralven import _gralven
    read = {"ours": lambda: gralven.read_parquet(path),
            "read_table": lambda: pq.read_table(path),
            "combined": lambda: pq.read_table(path).combine_chunks()}[how]
    times = []
    for _ in range(3):
        t0 = time.perf_counter()
        result = read()
        times.append(time.perf_counter() - t0)
        if len(times) == 1:
            peak = peak_kib()  # one read's peak
        del result
    # The first read faults in fresh memory; the later ones reuse what the
    # allocator kept from the one before.
    print(times[0], min(times[1:]), peak, _gralven._testing.thread_count())
""")

ROUNDS = 5


def run(path, how, cores):
    out = subprocess.run([sys.executable, "-c", READ, path, how, str(cores)], check=True,
                         capture_output=True, text=True, env=dict(os.environ)).stdout.split()
    # first read's seconds, a later read's seconds, MiB, engine threads
    return float(out[0]), float(out[1]), int(out[2]) / 1024.0, int(out[3])


def main():
    import pyarrow.parquet as pq

    rng = np.random.default_rng(0)
    rows = 10_000_000
    table = {name: rng.normal(size=rows) for name in ("x", "y", "z", "au", "cu", "density")}
    cores = min(8, len(os.sched_getaffinity(0)))
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "t.parquet")
        gralven.write_parquet(path, table)
        assert pq.ParquetFile(path).num_row_groups > 1
        got = gralven.read_parquet(path)
        want = pq.read_table(path)
        same = all(np.array_equal(np.asarray(got[c]), want[c].to_numpy()) for c in table)
        del got, want

        # One cold read per fresh process; the readers take turns within each
        # round so that load from elsewhere on the machine falls on all of them.
        runs = {"ours": [], "read_table": [], "combined": [], "one": []}
        threads = {}
        for _ in range(ROUNDS):
            for how, name, n in (("ours", "ours", cores), ("read_table", "read_table", cores),
                                 ("combined", "combined", cores), ("ours", "one", 1)):
                *measured, threads[name] = run(path, how, n)
                runs[name].append(measured)
        cold = {k: statistics.median(r[0] for r in v) for k, v in runs.items()}
        warm = {k: statistics.median(r[1] for r in v) for k, v in runs.items()}
        m = {k: statistics.median(r[2] for r in v) for k, v in runs.items()}
        note = f"median of {ROUNDS} alternating rounds"
        for label, t in (("first read", cold), ("later read", warm)):
            report(f"read_parquet 1e7 x 6, {label}", t["ours"], t["read_table"], "pyarrow read_table",
                   f"speed {t['read_table'] / t['ours']:.2f}x (aim >= 0.8), {note}")
            report(f"read_parquet 1e7 x 6, {label}", t["ours"], t["combined"],
                   "pyarrow read_table+combine")
            report(f"read_parquet 1e7 x 6, {label}, {threads['ours']} threads vs {threads['one']}",
                   t["ours"], t["one"], "gralven on 1 core",
                   f"speed-up {t['one'] / t['ours']:.1f}x (aim >= 3 on 8 cores)")
        print(f"{'read_parquet 1e7 x 6 peak memory':<48} gralven {m['ours']:8.0f} MiB   "
              f"pyarrow read_table {m['read_table']:8.0f} MiB   ratio "
              f"{m['ours'] / m['read_table']:6.2f} (aim <= 1.1); identical {same}; "
              f"read_table+combine {m['combined']:.0f} MiB, gralven on 1 core {m['one']:.0f} MiB",
              flush=True)

if __name__ == "__main__":
    main()
