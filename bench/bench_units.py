"""Converting a 10^7-value column from ft to m, against NumPy's multiplication
by the same factor."""

import numpy as np

import gralven
from common import best_of, report

ROWS = 10_000_000


def main():
    values = np.random.default_rng(0).uniform(0.0, 1000.0, ROWS)
    t = gralven.Table({"h": values}).with_units({"h": "ft"})
    factor = gralven._gralven._conversion("ft", "m")
    ours, converted = best_of(lambda: t.convert_units("h", to="m"))
    ref, expected = best_of(lambda: values * factor)
    diff = np.abs(converted["h"].values - expected).max()
    report("convert_units ft -> m, 1e7 values", ours, ref, "numpy multiply",
           f"max diff {diff:.1e}")
