"""Experimental variograms of scattered samples against NumPy/scipy pairwise
distances, gstools and scikit-gstat (when installed), and the grid sweep of a
block model against point pairs."""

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


def bench_per_pair(n=20_000, lag=10.0, max_lag=130.0):
    """The cost per pair within max_lag, beside gstools (every pair of the
    samples, compiled) and scikit-gstat (every pair through scipy's pdist,
    on a subset scaled by the pair count) doing the same classes."""
    coords, z = samples(n, seed=4)
    ours, e = best_of(lambda: experimental_variogram(coords, z, lag, max_lag))
    pairs = int(e.counts.sum())
    name = f"experimental variogram, {n:.0e} samples, {pairs:.1e} pairs"
    per_pair = f"{ours / pairs * 1e9:.2f} ns/pair"
    edges = np.arange(0.0, max_lag + lag / 2, lag)
    try:
        import gstools as gs
    except ImportError:
        print("gstools not installed: comparison skipped", flush=True)
    else:
        ref, (_, gam) = best_of(lambda: gs.vario_estimate(coords.T, z, edges), repeat=1)
        report(name, ours, ref, "gstools", f"{per_pair}, max diff {np.abs(e.gammas - gam).max():.1e}")
    try:
        import skgstat as skg
    except ImportError:
        print("scikit-gstat not installed: comparison skipped", flush=True)
    else:
        m = 5_000
        sub, zs = coords[:m], z[:m]
        nlags = int(round(max_lag / lag))
        ref, v = best_of(lambda: skg.Variogram(sub, zs, n_lags=nlags, maxlag=max_lag, fit_method=None),
                         repeat=1)
        theirs = experimental_variogram(sub, zs, lag, max_lag)
        sub_pairs = int(theirs.counts.sum())
        report(name, ours, ref * pairs / sub_pairs, f"scikit-gstat x(pairs/{m:.0e}-sample pairs)",
               f"{per_pair}, max diff on the subset {np.abs(theirs.gammas - v.experimental).max():.1e}")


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
    bench_per_pair()
    bench_grid_sweep()


if __name__ == "__main__":
    main()
