"""Importing and exporting a 10^7-row, 4-column table, against pyarrow's own
pa.table on the same data."""

import numpy as np
import pyarrow as pa

import gralven
from common import best_of, report

ROWS = 10_000_000


def main():
    rng = np.random.default_rng(0)
    data = {name: rng.normal(size=ROWS) for name in ("x", "y", "z", "au")}

    ours, t = best_of(lambda: gralven.Table(data))
    ref, _ = best_of(lambda: pa.table(data))
    report("Table from a dict of 4 x 1e7 float64", ours, ref, "pa.table(dict)")

    src = pa.table(data)
    ours, _ = best_of(lambda: gralven.Table(src))
    ref, _ = best_of(lambda: pa.table(src))
    report("Table from a pyarrow table, 4 x 1e7", ours, ref, "pa.table(table)",
           "zero-copy import")

    ours, back = best_of(lambda: pa.table(t))
    ref, _ = best_of(lambda: pa.table(src))
    same = back.column("au").chunk(0).buffers()[1].address == \
        pa.table(t).column("au").chunk(0).buffers()[1].address
    report("pa.table(Table), 4 x 1e7", ours, ref, "pa.table(table)",
           f"shares buffers: {same}")

    # A stream of batches becomes one batch, so the peer joins its chunks too.
    for chunk in (65_536, 8_192):
        batches = -(-ROWS // chunk)
        ours, _ = best_of(lambda: gralven.Table(src.to_reader(max_chunksize=chunk)))
        ref, _ = best_of(lambda: src.to_reader(max_chunksize=chunk).read_all().combine_chunks())
        report(f"Table from a RecordBatchReader, {batches} batches", ours, ref,
               "read_all().combine_chunks()")
