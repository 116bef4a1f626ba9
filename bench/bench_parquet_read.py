"""read_parquet of a 10^7 × 6 table of floats written by gralven (ten row
groups), against pyarrow.parquet.read_table of the same file followed by the
combination of its chunks into one contiguous array per column, as
read_parquet returns them."""

import os
import tempfile

import numpy as np
import pyarrow.parquet as pq

from common import best_of, report
import gralven


def main():
    rng = np.random.default_rng(0)
    rows = 10_000_000
    table = {name: rng.normal(size=rows) for name in ("x", "y", "z", "au", "cu", "density")}
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "t.parquet")
        gralven.write_parquet(path, table)
        assert pq.ParquetFile(path).num_row_groups > 1
        ours, got = best_of(lambda: gralven.read_parquet(path))
        ref, want = best_of(lambda: pq.read_table(path).combine_chunks())
        same = all(np.array_equal(np.asarray(got[c]), want[c].to_numpy()) for c in table)
        report("read_parquet 1e7 x 6 table", ours, ref, "pyarrow", f"identical {same}")


if __name__ == "__main__":
    main()
