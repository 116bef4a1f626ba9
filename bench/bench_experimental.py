"""Experimental variograms of scattered samples against NumPy/scipy pairwise
distances, and the grid sweep of a block model against point pairs."""

import numpy as np
from scipy.spatial.distance import pdist

from common import best_of, report
from gralven import BlockModel, experimental_variogram

LAG, MAX_LAG = 10.0, 200.0
BOX = [1000.0, 1000.0, 200.0]


def samples(n, seed=0):
    rng = np.random.default_rng(seed)
    return rng.uniform(0.0, BOX, (n, 3)), rng.normal(size=n)


def numpy_variogram(coords, z):
    """Classical estimator over all pairs, lag classes floor(d / lag) up to max_lag."""
    d = pdist(coords)
    dz2 = pdist(z[:, None], "sqeuclidean")
    keep = d <= MAX_LAG
    k = np.minimum(np.floor(d[keep] / LAG).astype(np.int64), int(np.ceil(MAX_LAG / LAG)) - 1)
    sums = np.bincount(k, dz2[keep])
    counts = np.bincount(k)
    full = counts > 0
    return sums[full] / (2 * counts[full]), counts[full]


def bench_against_numpy(n):
    coords, z = samples(n)
    ours, e = best_of(lambda: experimental_variogram(coords, z, LAG, MAX_LAG))
    ref, (gam, cnt) = best_of(lambda: numpy_variogram(coords, z))
    same = np.array_equal(e.counts, cnt)
    report(f"experimental variogram, {n:.0e} samples", ours, ref, "numpy pdist",
           f"max diff {np.abs(e.gammas - gam).max():.1e}, counts {'equal' if same else 'DIFFER'}")
    return ref


def bench_large(n, subset, subset_time):
    coords, z = samples(n, seed=2)
    ours, e = best_of(lambda: experimental_variogram(coords, z, LAG, MAX_LAG), repeat=1)
    # All-pairs work grows with n^2: scale the subset's measured time.
    ref = subset_time * (n / subset) ** 2
    report(f"experimental variogram, {n:.0e} samples", ours, ref, f"numpy x(n/{subset:.0e})^2",
           f"{int(e.counts.sum())} pairs")


def bench_grid_sweep():
    m = BlockModel((0.0, 0.0, 0.0), (5.0, 5.0, 2.0), (100, 100, 10))
    z = np.random.default_rng(3).normal(size=len(m))
    ours, g = best_of(lambda: experimental_variogram(m, z, 5.0, 60.0))
    ref, p = best_of(lambda: experimental_variogram(m, z, 5.0, 60.0, method="pairs"), repeat=1)
    report(f"block model grid sweep, {len(m):.0e} cells", ours, ref, "gralven point pairs",
           f"max diff {np.abs(g.gammas - p.gammas).max():.1e}")


def main():
    subset = 5_000
    subset_time = bench_against_numpy(subset)
    bench_large(100_000, subset, subset_time)
    bench_grid_sweep()


if __name__ == "__main__":
    main()
