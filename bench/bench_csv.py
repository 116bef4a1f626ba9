"""Reading and writing a large CSV: a drill-hole style table of 2e6 rows
(coordinates, grades with nodata markers, a text code, a date), against
pyarrow.csv and pandas on the same file. read_csv maps the default nodata
markers; the aim is a time within 1.5 times pyarrow.csv's."""

import os
import tempfile

import numpy as np

from common import best_of, report
import gralven

ROWS = 2_000_000


def make_file(path):
    rng = np.random.default_rng(3)
    x = rng.uniform(500000, 510000, ROWS)
    y = rng.uniform(7000000, 7010000, ROWS)
    z = rng.uniform(-500, 500, ROWS)
    au = rng.lognormal(0, 1, ROWS)
    cu = rng.lognormal(-1, 0.5, ROWS)
    codes = np.array(["OX", "TR", "FR", "OX,weathered"])[rng.integers(0, 4, ROWS)]
    days = rng.integers(0, 3650, ROWS)
    dates = (np.datetime64("2010-01-01") + days).astype(str)
    missing = rng.random(ROWS) < 0.05
    au = ["-999" if m else repr(v) for m, v in zip(missing.tolist(), au.tolist())]
    codes = ['"' + c + '"' if "," in c else c for c in codes.tolist()]
    with open(path, "w") as f:
        f.write("x,y,z,au [g/t],cu [%],zone,drilled\n")
        for row in zip(x.tolist(), y.tolist(), z.tolist(), au, cu.tolist(), codes, dates.tolist()):
            f.write("%r,%r,%r,%s,%r,%s,%s\n" % row)


def main():
    import pandas as pd
    import pyarrow as pa
    import pyarrow.csv as pacsv

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "holes.csv")
        make_file(path)
        size = os.path.getsize(path) / 2**20

        ours, table = best_of(lambda: gralven.read_csv(path))
        ref, _ = best_of(lambda: pacsv.read_csv(path))
        report(f"read_csv {ROWS:.0e} rows, {size:.0f} MiB", ours, ref, "pyarrow.csv",
               f"{size / ours:.0f} MiB/s, aim ratio <= 1.5")
        ref, _ = best_of(lambda: pd.read_csv(path), repeat=1)
        report(f"read_csv {ROWS:.0e} rows, {size:.0f} MiB", ours, ref, "pandas")

        out = os.path.join(tmp, "out.csv")
        arrow_table = pa.table(table)
        ours, _ = best_of(lambda: gralven.write_csv(out, table))
        ref, _ = best_of(lambda: pacsv.write_csv(arrow_table, out))
        report(f"write_csv {ROWS:.0e} rows", ours, ref, "pyarrow.csv")
        frame = arrow_table.to_pandas()
        ref, _ = best_of(lambda: frame.to_csv(out, index=False), repeat=1)
        report(f"write_csv {ROWS:.0e} rows", ours, ref, "pandas")

        numeric = arrow_table.select(["x", "y", "z", "au", "cu"])
        gslib = os.path.join(tmp, "holes.dat")
        ours_w, _ = best_of(lambda: gralven.write_gslib(gslib, numeric))
        ours_r, _ = best_of(lambda: gralven.read_gslib(gslib))
        ref, _ = best_of(lambda: pd.read_csv(gslib, skiprows=7, sep=r"\s+", header=None,
                                             na_values=[-999]), repeat=1)
        report(f"read_gslib {ROWS:.0e} rows", ours_r, ref, "pandas whitespace",
               f"write {ours_w * 1e3:.0f} ms, aim ratio <= 1")


if __name__ == "__main__":
    main()
