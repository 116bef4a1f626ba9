"""Spatial bootstrap: the dense factor of the samples' correlation matrix and
the correlated draws, against NumPy in the same run.

- 6,151 clustered samples, 100 realizations: the whole call against
  numpy.linalg.cholesky of the same correlation matrix alone (the aim: at most
  a few times its time), and against the whole job written in NumPy and SciPy
  (the matrix by cdist, its Cholesky factor, L @ Z for the draws, searchsorted
  through the declustered distribution, the statistics).
- The 5,097 interval midpoints of the Tom Zone unit (real drillholes, some 5
  mm apart), the same two comparisons.
- 100,000 samples under a pure nugget: the classical bootstrap, which needs no
  matrix, against the same draws in NumPy.

Both sides use every core: NumPy's OpenBLAS its own threads, gralven its
pool. On a busy machine NumPy's threads wait for one another, so the 6,151
samples are also timed on one thread each (NumPy in a process of its own,
started with OPENBLAS_NUM_THREADS=1)."""

import os
import pathlib
import subprocess
import sys
import tempfile

import numpy as np
from scipy.spatial.distance import cdist
from scipy.special import ndtr

from common import best_of, report
from gralven import Variogram, _gralven, spatial_bootstrap

REALIZATIONS = 100
NUGGET, RANGE = 0.2, 120.0
DATA = pathlib.Path(__file__).resolve().parents[1] / "tests/python/modeling/data/tom_zone_unit.npz"


def clustered(n, seed=3):
    """Drillhole-like samples, 2 m apart along vertical holes scattered over
    2 km, with lognormal grades."""
    rng = np.random.default_rng(seed)
    per_hole = 40
    holes = -(-n // per_hole)
    collars = rng.uniform(0, 2000, (holes, 2))
    depth = np.arange(per_hole) * 2.0
    coords = np.column_stack([np.repeat(collars[:, 0], per_hole), np.repeat(collars[:, 1], per_hole),
                              -np.tile(depth, holes)])[:n]
    return coords, rng.lognormal(0, 1, n)


def correlation(coords):
    h = cdist(coords, coords) / RANGE
    structure = np.where(h < 1, 1 - 1.5 * h + 0.5 * h**3, 0.0) * (1 - NUGGET)
    return structure + NUGGET * (h == 0)


def numpy_bootstrap(coords, values, realizations, seed=0):
    n = len(values)
    l = np.linalg.cholesky(correlation(coords))
    order = np.argsort(values, kind="stable")
    sorted_values = values[order]
    cumulative = np.cumsum(np.full(n, 1.0 / n))
    z = np.random.default_rng(seed).standard_normal((n, realizations))
    u = ndtr(l @ z)
    drawn = sorted_values[np.minimum(np.searchsorted(cumulative, u, side="left"), n - 1)]
    drawn.sort(axis=0)
    return drawn.mean(axis=0), drawn[n // 2]


def variogram():
    return Variogram([("spherical", 1 - NUGGET, RANGE)], nugget=NUGGET)


def dense_case(name, coords, values):
    ours, out = best_of(lambda: spatial_bootstrap(coords, values, variogram(), n=REALIZATIONS,
                                                  seed=1, quantiles=[0.5]), repeat=2)
    k = correlation(coords)
    ref, _ = best_of(lambda: np.linalg.cholesky(k), repeat=2)
    report(f"{name}, the call", ours, ref, "numpy cholesky alone")
    job, (means, _) = best_of(lambda: numpy_bootstrap(coords, values, REALIZATIONS), repeat=1)
    spread = np.std(np.asarray(out["mean"]), ddof=1) / np.std(means, ddof=1)
    report(f"{name}, the call", ours, job, "numpy+scipy job", f"sd of means ours/theirs {spread:.2f}")


ONE_THREAD = r"""
import time, numpy as np
k = np.load({path!r})
best = float("inf")
for _ in range(2):
    t = time.perf_counter(); np.linalg.cholesky(k); best = min(best, time.perf_counter() - t)
print(best)
"""


def one_thread_case(name, coords, values, tmp):
    path = str(tmp / "bootstrap_correlation.npy")
    np.save(path, correlation(coords))
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    ref = float(subprocess.run([sys.executable, "-c", ONE_THREAD.format(path=path)], env=env,
                               capture_output=True, text=True, check=True).stdout)
    threads = _gralven._testing.thread_count()
    _gralven._testing.thread_count(1)
    try:
        ours, _ = best_of(lambda: spatial_bootstrap(coords, values, variogram(), n=REALIZATIONS,
                                                    seed=1), repeat=2)
    finally:
        _gralven._testing.thread_count(threads)
    report(f"{name}, one thread", ours, ref, "numpy cholesky alone")


def nugget_case():
    rng = np.random.default_rng(5)
    n = 100_000
    coords = rng.uniform(0, 1e4, (n, 3))
    values = rng.lognormal(0, 1, n)
    ours, _ = best_of(lambda: spatial_bootstrap(coords, values, Variogram([], nugget=1.0),
                                                n=REALIZATIONS, seed=1), repeat=2)

    def classical():
        order = np.argsort(values, kind="stable")
        cumulative = np.cumsum(np.full(n, 1.0 / n))
        u = ndtr(np.random.default_rng(1).standard_normal((REALIZATIONS, n)))
        drawn = values[order][np.minimum(np.searchsorted(cumulative, u), n - 1)]
        drawn.sort(axis=1)
        return drawn.mean(axis=1)

    ref, _ = best_of(classical, repeat=2)
    report(f"pure nugget {n} samples, {REALIZATIONS} realizations", ours, ref, "numpy")


def main():
    coords, values = clustered(6151)
    dense_case(f"6151 samples, {REALIZATIONS} realizations", coords, values)
    with tempfile.TemporaryDirectory() as tmp:
        one_thread_case(f"6151 samples, {REALIZATIONS} realizations", coords, values,
                        pathlib.Path(tmp))
    if DATA.exists():
        points = np.load(DATA)["points"]
        grades = np.random.default_rng(2).lognormal(0, 1, len(points))
        dense_case(f"Tom Zone {len(points)} midpoints", points, grades)
    nugget_case()


if __name__ == "__main__":
    main()
