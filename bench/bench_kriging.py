"""Ordinary kriging of 10^6 targets from 10^5 samples, against the same kriging
written with NumPy and SciPy (k-d tree neighbours, batched dense solves) on a
subset of the targets; times are compared per target."""

import sys
from pathlib import Path

import numpy as np
from scipy.spatial import cKDTree

sys.path.insert(0, str(Path(__file__).resolve().parent))
from common import best_of, report  # noqa: E402

import gralven as g  # noqa: E402

NUGGET, SILL, RANGE = 0.1, 1.0, 300.0
K = 16


def covariance(h):
    r = np.minimum(h / RANGE, 1.0)
    return np.where(h == 0.0, NUGGET + SILL, SILL * (1.0 - (1.5 * r - 0.5 * r**3)))


def numpy_ordinary(tree, xy, values, targets):
    _, idx = tree.query(targets, k=K)
    pts = xy[idx]                                    # (m, K, 2)
    d = np.linalg.norm(pts[:, :, None, :] - pts[:, None, :, :], axis=-1)
    a = np.ones((len(targets), K + 1, K + 1))
    a[:, :K, :K] = covariance(d)
    a[:, K, K] = 0.0
    rhs = np.ones((len(targets), K + 1))
    rhs[:, :K] = covariance(np.linalg.norm(pts - targets[:, None, :], axis=-1))
    sol = np.linalg.solve(a, rhs[..., None])[..., 0]
    est = (sol[:, :K] * values[idx]).sum(axis=1)
    var = NUGGET + SILL - (sol[:, :K] * rhs[:, :K]).sum(axis=1) - sol[:, K]
    return est, var


def main():
    rng = np.random.default_rng(0)
    n, m, sub = 100_000, 1_000_000, 20_000
    xy = rng.uniform(0, 10_000, (n, 2))
    values = np.sin(xy[:, 0] / 700.0) + rng.normal(0, 0.3, n)
    targets = rng.uniform(0, 10_000, (m, 2))

    vario = g.Variogram([("spherical", SILL, RANGE)], nugget=NUGGET)
    est = g._Estimator("ordinary", g.Search(1e9, max_samples=K, min_samples=K), vario).fit(xy, values)
    ours, (value, variance) = best_of(lambda: est.predict(targets, return_variance=True), repeat=1)

    tree = cKDTree(xy)
    ref, (rvalue, rvariance) = best_of(lambda: numpy_ordinary(tree, xy, values, targets[:sub]), repeat=1)
    agree = np.max(np.abs(value[:sub] - rvalue))
    report("ordinary kriging, per 10^6 targets (16 nbrs)", ours, ref * (m / sub),
           "numpy+scipy", f"{ours / m * 1e6:.3f} us/target, max |diff| {agree:.1e} over {sub} targets")


if __name__ == "__main__":
    main()
