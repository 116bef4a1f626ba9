"""Weighted statistics of 1e7 values against NumPy and pandas, and a
grade-tonnage table of 1e6 blocks at 50 cutoffs against a NumPy form."""

import numpy as np
import pandas as pd

from common import best_of, report
from gralven import describe, grade_tonnage

PROBS = [0.1, 0.25, 0.5, 0.75, 0.9]


def numpy_describe(x, w):
    ok = ~np.isnan(x)
    x, w = x[ok], w[ok]
    mean = np.average(x, weights=w)
    var = np.average((x - mean) ** 2, weights=w)
    order = np.argsort(x, kind="stable")
    xs, ws = x[order], w[order]
    positions = (np.cumsum(ws) - 0.5 * ws) / ws.sum()
    return mean, var, x.min(), x.max(), np.interp(PROBS, positions, xs)


def pandas_describe(x):
    s = pd.Series(x)
    return s.describe(percentiles=PROBS)


def numpy_grade_tonnage(v, t, cutoffs):
    order = np.argsort(v)[::-1]
    vs, ts = v[order], t[order]
    tonnage = np.cumsum(ts)
    metal = np.cumsum(vs * ts)
    k = np.searchsorted(-vs, -np.asarray(cutoffs), side="right")
    tonnage = np.concatenate([[0.0], tonnage])[k]
    metal = np.concatenate([[0.0], metal])[k]
    with np.errstate(invalid="ignore", divide="ignore"):
        return tonnage, metal / tonnage, metal


def main():
    rng = np.random.default_rng(0)
    x = rng.lognormal(0.0, 1.0, 10_000_000)
    w = rng.uniform(0.5, 2.0, x.size)

    t_ours, s = best_of(lambda: describe(x, weights=w), repeat=2)
    t_ref, (mean, var, *_rest, q) = best_of(lambda: numpy_describe(x, w), repeat=2)
    diff = max(abs(s["mean"] - mean) / mean, max(abs(s[k] - v) / v for k, v in
                                                   zip(("P10", "P25", "P50", "P75", "P90"), q)))
    report("describe, 1e7 weighted values", t_ours, t_ref, "numpy", f"max rel diff {diff:.1e}")

    t_ours, _ = best_of(lambda: describe(x), repeat=2)
    t_ref, _ = best_of(lambda: pandas_describe(x), repeat=2)
    report("describe, 1e7 values", t_ours, t_ref, "pandas")

    v = rng.lognormal(0.0, 0.8, 1_000_000)
    t = rng.uniform(2.5, 3.0, v.size) * 1000.0
    cutoffs = np.linspace(0.0, 5.0, 50)
    t_ours, table = best_of(lambda: grade_tonnage(v, cutoffs, weights=t), repeat=2)
    t_ref, (tonnage, _, metal) = best_of(lambda: numpy_grade_tonnage(v, t, cutoffs), repeat=2)
    diff = float(np.max(np.abs(np.asarray(table["tonnage"]) - tonnage) / tonnage.max()))
    report("grade_tonnage, 1e6 blocks x 50 cutoffs", t_ours, t_ref, "numpy sort + cumsum",
           f"max rel diff {diff:.1e}")


if __name__ == "__main__":
    main()
