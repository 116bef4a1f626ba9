"""Parquet container files: a 50-million-block regular model, written in
chunks, streamed through map_blocks adding one column (time and peak memory
of the streaming process), against the same loop in pyarrow (iter_batches and
ParquetWriter); and a 10-million-row table written whole, against
pyarrow.parquet.write_table."""

import json
import os
import statistics
import subprocess
import sys
import tempfile
import textwrap

import numpy as np

from common import best_of, report
import gralven

BLOCKS = 50_000_000
CHUNK = 1_000_000
COUNT = (500, 500, 200)
ROUNDS = 3

# Runs one streaming pass in a fresh process and prints its time and peak RSS.
OURS = textwrap.dedent("""
    import sys, time
    def peak_kib():  # this process's own peak: ru_maxrss can carry the parent's
        with open("/proc/self/status") as f:
            return next(int(l.split()[1]) for l in f if l.startswith("VmHWM:"))
    import numpy as np
    import gralven
    src, out = sys.argv[1], sys.argv[2]
    t0 = time.perf_counter()
    gralven.map_blocks(src, out, lambda c: {"au2": np.asarray(c["au"]) * 2.0}, rows=1_000_000)
    print(time.perf_counter() - t0, peak_kib())
""")

REFERENCE = textwrap.dedent("""
    import sys, time
    def peak_kib():  # this process's own peak: ru_maxrss can carry the parent's
        with open("/proc/self/status") as f:
            return next(int(l.split()[1]) for l in f if l.startswith("VmHWM:"))
    import pyarrow as pa, pyarrow.compute as pc, pyarrow.parquet as pq
    src, out = sys.argv[1], sys.argv[2]
    t0 = time.perf_counter()
    f = pq.ParquetFile(src)
    writer = None
    for batch in f.iter_batches(batch_size=1_000_000):
        batch = batch.append_column("au2", pc.multiply(batch.column("au"), 2.0))
        if writer is None:
            writer = pq.ParquetWriter(out, batch.schema, compression="zstd", compression_level=1)
        writer.write_batch(batch)
    writer.close()
    print(time.perf_counter() - t0, peak_kib())
""")


# Writes the 10^7-row table once in a fresh process and prints its time and
# peak RSS; the table itself is built before either writer runs.
WRITE = textwrap.dedent("""
    import sys, time
    def peak_kib():  # this process's own peak: ru_maxrss can carry the parent's
        with open("/proc/self/status") as f:
            return next(int(l.split()[1]) for l in f if l.startswith("VmHWM:"))
    import numpy as np, pyarrow as pa, pyarrow.parquet as pq
    import gralven
    out, how = sys.argv[1], sys.argv[2]
    rows = 10_000_000
    rng = np.random.default_rng(1)
    table = pa.table({"x": rng.uniform(0, 1e4, rows), "y": rng.uniform(0, 1e4, rows),
                      "code": rng.integers(0, 20, rows)})
    t0 = time.perf_counter()
    if how == "ours":
        gralven.write_parquet(out, table)
    else:
        pq.write_table(table, out, compression="zstd", compression_level=1)
    print(time.perf_counter() - t0, peak_kib())
""")


def make_model(path):
    """The regular model's file, written one chunk of a million blocks at a time."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    meta = {"count": list(COUNT), "crs": None, "kind": "block_model", "layout": "regular",
            "length_unit": "m", "origin": [0.0, 0.0, 0.0], "rotation": [0.0, 0.0, 0.0],
            "size": [5.0, 5.0, 5.0]}
    schema = pa.schema([("au", pa.float64())],
                       metadata={"gralven": json.dumps(meta, separators=(",", ":"), sort_keys=True)})
    rng = np.random.default_rng(7)
    with pq.ParquetWriter(path, schema, compression="zstd", compression_level=1,
                          store_schema=True) as writer:
        for _ in range(BLOCKS // CHUNK):
            writer.write_batch(pa.record_batch([pa.array(rng.lognormal(0, 1, CHUNK))], schema=schema))


def run(script, *args):
    out = subprocess.run([sys.executable, "-c", script, *args], check=True, capture_output=True,
                         text=True, env=dict(os.environ)).stdout.split()
    return float(out[0]), int(out[1]) / 1024.0  # seconds, MiB


def main():
    import pyarrow as pa
    import pyarrow.parquet as pq

    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "model.parquet")
        make_model(src)
        f = gralven.BlockModelFile(src)
        assert len(f) == BLOCKS

        ours, ours_rss = run(OURS, src, os.path.join(tmp, "ours.parquet"))
        ref, ref_rss = run(REFERENCE, src, os.path.join(tmp, "ref.parquet"))
        back = gralven.BlockModelFile(os.path.join(tmp, "ours.parquet"))
        assert len(back) == BLOCKS and back.column_names == ["au", "au2"]
        report("map_blocks 5e7 blocks, +1 column", ours, ref, "pyarrow",
               f"peak {ours_rss:.0f} MiB (limit 1024), pyarrow {ref_rss:.0f} MiB")
        os.remove(os.path.join(tmp, "ours.parquet"))
        os.remove(os.path.join(tmp, "ref.parquet"))

        rows = 10_000_000
        rng = np.random.default_rng(1)
        table = pa.table({"x": rng.uniform(0, 1e4, rows), "y": rng.uniform(0, 1e4, rows),
                          "code": rng.integers(0, 20, rows)})
        path = os.path.join(tmp, "t.parquet")
        ours, _ = best_of(lambda: gralven.write_parquet(path, table))
        ours_size = os.path.getsize(path)
        ref, _ = best_of(lambda: pq.write_table(table, path, compression="zstd", compression_level=1))
        report("write_parquet 1e7-row table", ours, ref, "pyarrow",
               f"{ours_size / 2**20:.0f} MiB vs {os.path.getsize(path) / 2**20:.0f} MiB")
        # Each writer in fresh processes, taking turns; medians of the rounds.
        peaks = {"ours": [], "pyarrow": []}
        for _ in range(ROUNDS):
            for how in peaks:
                peaks[how].append(run(WRITE, path, how)[1])
        ours_rss, ref_rss = (statistics.median(peaks[h]) for h in ("ours", "pyarrow"))
        print(f"{'write_parquet 1e7-row table, process peak':<48} gralven {ours_rss:8.0f} MiB   "
              f"pyarrow {ref_rss:8.0f} MiB   ratio {ours_rss / ref_rss:6.2f} (aim <= 1.1), "
              f"median of {ROUNDS} alternating rounds", flush=True)
        gralven.write_parquet(path, table)
        ours, _ = best_of(lambda: gralven.read_parquet(path))
        ref, _ = best_of(lambda: pq.read_table(path))
        report("read_parquet 1e7-row table", ours, ref, "pyarrow")


if __name__ == "__main__":
    main()
