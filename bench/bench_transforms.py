"""Normal-score fit and transform of 1e7 values against the rank-based NumPy /
SciPy form: scores at mid-point probabilities of the sorted data, then new
values interpolated through the sorted table. The aim: at least twice as fast
(ratio <= 0.5)."""

import numpy as np
from scipy.stats import norm

from common import best_of, report
from gralven import NormalScore


def numpy_normal_score(x):
    order = np.argsort(x, kind="stable")
    table = x[order]
    scores = norm.ppf((np.arange(len(x)) + 0.5) / len(x))
    fitted = np.empty_like(scores)
    fitted[order] = scores
    return fitted, np.interp(x, table, scores)


def ours(x):
    ns = NormalScore()
    fitted = ns.fit_transform(x)
    return fitted, ns.transform(x)


def main():
    x = np.random.default_rng(0).lognormal(0.0, 1.0, 10_000_000)
    t_ours, (a, b) = best_of(lambda: ours(x), repeat=2)
    t_ref, (c, d) = best_of(lambda: numpy_normal_score(x), repeat=2)
    diff = max(float(np.max(np.abs(a - c))), float(np.max(np.abs(b - d))))
    report("NormalScore fit + transform, 1e7 values", t_ours, t_ref, "numpy/scipy ranks",
           f"max |diff| {diff:.1e}")


if __name__ == "__main__":
    main()
