"""Inverse-distance interpolation of 10^6 targets from 10^4 samples (16
neighbours, power 2), against the same interpolation written with SciPy's
cKDTree (querying on every core, as a user would) and NumPy."""

import sys
from pathlib import Path

import numpy as np
from scipy.spatial import cKDTree

sys.path.insert(0, str(Path(__file__).resolve().parent))
from common import best_of, report  # noqa: E402

import gralven as g  # noqa: E402

K = 16
POWER = 2.0


def numpy_inverse_distance(xy, values, targets):
    tree = cKDTree(xy)
    d, idx = tree.query(targets, k=K, workers=-1)
    v = values[idx]
    with np.errstate(divide="ignore"):
        w = 1.0 / d**POWER
    at = d[:, 0] < 1e-12
    w[at] = 0.0
    w[at, 0] = 1.0
    w /= w.sum(axis=1, keepdims=True)
    return (w * v).sum(axis=1)


def main():
    rng = np.random.default_rng(0)
    n, m = 10_000, 1_000_000
    xy = rng.uniform(0, 10_000, (n, 2))
    values = np.sin(xy[:, 0] / 700.0) + rng.normal(0, 0.3, n)
    targets = rng.uniform(0, 10_000, (m, 2))

    est = g._Estimator("inverse_distance", g.Search(1e9, max_samples=K, min_samples=K),
                       power=POWER).fit(xy, values)
    ours, value = best_of(lambda: est.predict(targets), repeat=5)
    ref, rvalue = best_of(lambda: numpy_inverse_distance(xy, values, targets), repeat=5)
    agree = np.max(np.abs(value - rvalue))
    report("inverse distance, 10^6 targets (16 nbrs)", ours, ref, "cKDTree+numpy",
           f"{ours / m * 1e6:.3f} us/target, max |diff| {agree:.1e}")


if __name__ == "__main__":
    main()
