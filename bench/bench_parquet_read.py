"""read_parquet of a 10^7 × 6 table of floats written by gralven (ten row
groups), against pyarrow.parquet.read_table of the same file (and read_table
followed by the combination of its chunks into one contiguous array per
column, as read_parquet returns them). Each read runs in a fresh process,
which reports its time and peak memory; read_parquet also runs on one core,
for its scaling with the thread count. The aims: at least 0.8 times
read_table's speed, at least 3 times faster on 8 cores than on 1, and a peak
within 1.1 times read_table's."""

import os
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
    read = {"ours": lambda: gralven.read_parquet(path),
            "read_table": lambda: pq.read_table(path),
            "combined": lambda: pq.read_table(path).combine_chunks()}[how]
    best = float("inf")
    for _ in range(3):
        t0 = time.perf_counter()
        result = read()
        best = min(best, time.perf_counter() - t0)
        del result
    print(best, peak_kib())
""")


def run(path, how, cores):
    out = subprocess.run([sys.executable, "-c", READ, path, how, str(cores)], check=True,
                         capture_output=True, text=True, env=dict(os.environ)).stdout.split()
    return float(out[0]), int(out[1]) / 1024.0  # seconds, MiB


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

        ours, ours_rss = run(path, "ours", cores)
        ref, ref_rss = run(path, "read_table", cores)
        report("read_parquet 1e7 x 6 table", ours, ref, "pyarrow read_table",
               f"identical {same}, speed {ref / ours:.2f}x (aim >= 0.8)")
        print(f"{'read_parquet 1e7 x 6 peak memory':<48} gralven {ours_rss:8.0f} MiB   "
              f"pyarrow read_table {ref_rss:8.0f} MiB   ratio {ours_rss / ref_rss:6.2f} (aim <= 1.1)",
              flush=True)
        combined, _ = run(path, "combined", cores)
        report("read_parquet 1e7 x 6 table", ours, combined, "pyarrow read_table+combine")
        one, _ = run(path, "ours", 1)
        report(f"read_parquet 1e7 x 6, {cores} cores vs 1", ours, one, "gralven on 1 core",
               f"speed-up {one / ours:.1f}x (aim >= 3 on 8 cores)")


if __name__ == "__main__":
    main()
