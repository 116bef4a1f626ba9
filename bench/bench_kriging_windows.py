"""Kriging paths whose targets share one neighbour set, against the same
kriging written with NumPy and SciPy.

Every case takes all 1,500 samples as the neighbours of each of 3,000 targets
(a search that takes every sample), with the variance: block kriging (4 x 4
discretisation), factorial kriging of one structure, Bayesian kriging with a
linear drift, external-drift kriging with one covariate, multiple indicator
kriging of three thresholds, and ordinary and simple cokriging of two
variables. The references factorise the one system
(scipy.linalg.lu_factor) and solve it for blocks of targets at once (lu_solve
with many right-hand sides). One more case, block kriging of a block model row
by row under a search of 32 neighbours among sparse samples, shows the runs of
consecutive blocks that share their neighbours; its reference solves one
batched system per block (numpy.linalg.solve).

Times are the median of GRALVEN_BENCH_REPEAT runs (default 5): the machine may
be shared.
"""

import os
import statistics
import sys
import time
from pathlib import Path

import numpy as np
from scipy.linalg import lu_factor, lu_solve
from scipy.spatial import cKDTree
from scipy.spatial.distance import cdist

sys.path.insert(0, str(Path(__file__).resolve().parent))
from common import report  # noqa: E402

import gralven as g  # noqa: E402

NUGGET, SILL, RANGE = 0.1, 1.0, 300.0
N = int(os.environ.get("GRALVEN_BENCH_WINDOW_SAMPLES", 1_500))
M = int(os.environ.get("GRALVEN_BENCH_WINDOW_TARGETS", 3_000))
REPEAT = int(os.environ.get("GRALVEN_BENCH_REPEAT", 5))
BLOCK = 2_000  # reference right-hand sides per lu_solve


def median_of(fn, repeat=REPEAT):
    times, result = [], None
    for _ in range(repeat):
        t0 = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times), result


def shape(h):
    r = np.minimum(h / RANGE, 1.0)
    return 1.0 - (1.5 * r - 0.5 * r**3)


def covariance(h):
    return np.where(h == 0.0, NUGGET + SILL, SILL * shape(h))


def bordered(core, border):
    """The symmetric matrix [[core, border], [border.T, 0]]."""
    n, p = border.shape
    a = np.zeros((n + p, n + p))
    a[:n, :n] = core
    a[:n, n:] = border
    a[n:, :n] = border.T
    return a


def blocked(factor, rhs_of, m):
    """Solutions of lu_solve for the targets in blocks: (sol, rhs) per block."""
    for lo in range(0, m, BLOCK):
        rhs = rhs_of(lo, min(lo + BLOCK, m))
        yield lo, lu_solve(factor, rhs, check_finite=False), rhs


def compare(name, ours, ref, got, want):
    diff = max(float(np.max(np.abs(a - b))) for a, b in zip(got, want))
    report(name, ours, ref, "numpy+scipy", f"max |diff| {diff:.1e}")


# ---- block kriging -----------------------------------------------------------------------


def block_offsets(size, disc):
    axes = [(np.arange(k) + 0.5) / k * s - s / 2 for k, s in zip(disc, size)]
    gx, gy = np.meshgrid(axes[0], axes[1], indexing="ij")
    return np.column_stack([gx.ravel(), gy.ravel()])


def numpy_block(xy, values, centres, size, disc):
    n = len(xy)
    off = block_offsets(size, disc)
    factor = lu_factor(bordered(covariance(cdist(xy, xy)), np.ones((n, 1))), check_finite=False)
    cvv = (SILL * shape(cdist(off, off))).mean()
    est, var = np.empty(len(centres)), np.empty(len(centres))

    def rhs_of(lo, hi):
        pts = (centres[lo:hi, None, :] + off[None, :, :]).reshape(-1, 2)
        b = (SILL * shape(cdist(xy, pts))).reshape(n, hi - lo, len(off)).mean(axis=2)
        return np.vstack([b, np.ones((1, hi - lo))])

    for lo, sol, rhs in blocked(factor, rhs_of, len(centres)):
        hi = lo + sol.shape[1]
        est[lo:hi] = values @ sol[:n]
        var[lo:hi] = cvv - np.einsum("ij,ij->j", sol, rhs)
    return est, var


def block_case(rng, vario):
    xy = rng.uniform(0, 1_000, (N, 2))
    values = np.sin(xy[:, 0] / 150.0) + rng.normal(0, 0.3, N)
    centres = rng.uniform(0, 1_000, (M, 2))
    size, disc = (20.0, 20.0), (4, 4)
    e = g._Estimator("block", g.Search(1e9, max_samples=N), vario, size=(*size, 1.0),
                     discretization=(*disc, 1)).fit(xy, values)
    ours, got = median_of(lambda: e.predict(centres, return_variance=True))
    ref, want = median_of(lambda: numpy_block(xy, values, centres, size, disc), repeat=1)
    compare(f"global block kriging, {M} blocks ({N} nbrs)", ours, ref, got, want)


def block_rows_case(rng, vario):
    # Samples on a coarse grid, blocks on a fine one: runs of blocks along a
    # row keep their 32 nearest samples.
    gx, gy = np.meshgrid(np.arange(0, 2_000, 50.0), np.arange(0, 2_000, 50.0), indexing="ij")
    xy = np.column_stack([gx.ravel(), gy.ravel()]) + rng.uniform(-5, 5, (gx.size, 2))
    values = np.sin(xy[:, 0] / 150.0) + rng.normal(0, 0.3, len(xy))
    model = g.BlockModel((0.0, 0.0, -0.5), (5.0, 5.0, 1.0), (400, 100, 1))
    pts = np.asarray(model.coords)[:, :2]
    k = 32
    e = g._Estimator("block", g.Search(1e9, max_samples=k, min_samples=k), vario,
                     size=(5.0, 5.0, 1.0), discretization=(2, 2, 1)).fit(xy, values)
    ours, got = median_of(lambda: e.predict(model, return_variance=True))
    sub = 20_000
    tree = cKDTree(xy)
    off = block_offsets((5.0, 5.0), (2, 2))

    def numpy_rows():
        _, idx = tree.query(pts[:sub], k=k)
        nb = xy[idx]
        a = np.ones((sub, k + 1, k + 1))
        a[:, :k, :k] = covariance(np.linalg.norm(nb[:, :, None] - nb[:, None, :], axis=-1))
        a[:, k, k] = 0.0
        bp = pts[:sub, None, :] + off[None, :, :]
        rhs = np.ones((sub, k + 1))
        rhs[:, :k] = (SILL * shape(np.linalg.norm(nb[:, :, None, :] - bp[:, None, :, :], axis=-1))).mean(-1)
        sol = np.linalg.solve(a, rhs[..., None])[..., 0]
        return (sol[:, :k] * values[idx]).sum(axis=1)

    ref, want = median_of(numpy_rows, repeat=1)
    ref *= len(pts) / sub
    diff = float(np.max(np.abs(got[0][:sub] - want)))
    report(f"block kriging by rows, per {len(pts)} blocks ({k} nbrs)", ours, ref, "numpy",
           f"max |diff| {diff:.1e} over {sub} blocks")


# ---- factorial, Bayesian and external-drift kriging ---------------------------------------


def factorial_case(rng, vario2):
    xy = rng.uniform(0, 1_000, (N, 2))
    values = np.sin(xy[:, 0] / 150.0) + rng.normal(0, 0.3, N)
    targets = rng.uniform(0, 1_000, (M, 2))
    e = g._Estimator("factorial", g.Search(1e9, max_samples=N), vario2,
                     structures=[1]).fit(xy, values)
    ours, got = median_of(lambda: e.predict(targets, return_variance=True))

    def numpy_factorial():
        n = len(xy)
        d = cdist(xy, xy)
        c = np.where(d == 0.0, NUGGET, 0.0) + 0.6 * shape2(d, 80.0) + 0.4 * shape2(d, RANGE)
        factor = lu_factor(bordered(c, np.ones((n, 1))), check_finite=False)
        est, var = np.empty(M), np.empty(M)

        def rhs_of(lo, hi):
            return np.vstack([0.4 * shape2(cdist(xy, targets[lo:hi]), RANGE), np.zeros((1, hi - lo))])

        for lo, sol, rhs in blocked(factor, rhs_of, M):
            hi = lo + sol.shape[1]
            est[lo:hi] = values @ sol[:n]
            var[lo:hi] = 0.4 - np.einsum("ij,ij->j", sol[:n], rhs[:n]) - sol[n]
        return est, var

    ref, want = median_of(numpy_factorial, repeat=1)
    compare(f"global factorial kriging, {M} targets ({N} nbrs)", ours, ref, got, want)


def shape2(h, a):
    r = np.minimum(h / a, 1.0)
    return 1.0 - (1.5 * r - 0.5 * r**3)


def linear_rows(xy, centre, scale):
    u = (xy - centre) / scale
    return np.column_stack([np.ones(len(xy)), u])


def bayesian_case(rng, vario):
    xy = rng.uniform(0, 1_000, (N, 2))
    values = 1.0 + 0.002 * xy[:, 0] + np.sin(xy[:, 1] / 150.0) + rng.normal(0, 0.3, N)
    targets = rng.uniform(0, 1_000, (M, 2))
    mean, var0 = [1.0, 0.5, 0.0], [1.0, 1.0, 1.0]
    e = g._Estimator("bayesian", g.Search(1e9, max_samples=N), vario, degree=1,
                     prior_mean=mean, prior_variance=var0).fit(xy, values)
    ours, got = median_of(lambda: e.predict(targets, return_variance=True))

    def numpy_bayesian():
        centre = xy.mean(axis=0)
        scale = np.sqrt(((xy - centre) ** 2).mean(axis=0))
        f = linear_rows(xy, centre, scale)
        factor = lu_factor(covariance(cdist(xy, xy)), check_finite=False)
        h = lu_solve(factor, f, check_finite=False).T
        post = h @ f + np.diag(1.0 / np.asarray(var0))
        beta = np.linalg.solve(post, np.asarray(mean) / np.asarray(var0) + h @ values)
        cov = np.linalg.inv(post)
        est, var = np.empty(M), np.empty(M)
        for lo in range(0, M, BLOCK):
            hi = min(lo + BLOCK, M)
            k = covariance(cdist(xy, targets[lo:hi]))
            w = lu_solve(factor, k, check_finite=False)
            ft = linear_rows(targets[lo:hi], centre, scale)
            est[lo:hi] = ft @ beta + w.T @ (values - f @ beta)
            gap = ft - w.T @ f
            var[lo:hi] = NUGGET + SILL - np.einsum("ij,ij->j", k, w) + np.einsum("ij,jk,ik->i", gap, cov, gap)
        return est, var

    ref, want = median_of(numpy_bayesian, repeat=1)
    compare(f"global Bayesian kriging, {M} targets ({N} nbrs)", ours, ref, got, want)


def external_case(rng, vario):
    xy = rng.uniform(0, 1_000, (N, 2))
    cov_s = np.cos(xy[:, 0] / 300.0) + 0.001 * xy[:, 1]
    values = 2.0 * cov_s + np.sin(xy[:, 1] / 150.0) + rng.normal(0, 0.3, N)
    targets = rng.uniform(0, 1_000, (M, 2))
    cov_t = np.cos(targets[:, 0] / 300.0) + 0.001 * targets[:, 1]
    data = g.PointSet(np.column_stack([xy, np.zeros(N)]), {"g": values, "d": cov_s})
    grid = g.PointSet(np.column_stack([targets, np.zeros(M)]), {"d": cov_t})
    e = g._Estimator("external_drift", g.Search(1e9, max_samples=N), vario, drift=["d"]).fit(data, "g")
    ours, got = median_of(lambda: e.predict(grid, return_variance=True))

    def numpy_external():
        n = len(xy)
        f = np.column_stack([np.ones(n), cov_s])
        factor = lu_factor(bordered(covariance(cdist(xy, xy)), f), check_finite=False)
        est, var = np.empty(M), np.empty(M)

        def rhs_of(lo, hi):
            return np.vstack([covariance(cdist(xy, targets[lo:hi])), np.ones((1, hi - lo)),
                              cov_t[None, lo:hi]])

        for lo, sol, rhs in blocked(factor, rhs_of, M):
            hi = lo + sol.shape[1]
            est[lo:hi] = values @ sol[:n]
            var[lo:hi] = NUGGET + SILL - np.einsum("ij,ij->j", sol, rhs)
        return est, var

    ref, want = median_of(numpy_external, repeat=1)
    compare(f"global external-drift kriging, {M} targets ({N} nbrs)", ours, ref, got, want)


# ---- multiple indicator kriging ------------------------------------------------------------


def indicator_case(rng):
    xy = rng.uniform(0, 1_000, (N, 2))
    values = np.sin(xy[:, 0] / 150.0) + rng.normal(0, 0.3, N)
    targets = rng.uniform(0, 1_000, (M, 2))
    thresholds = [-0.5, 0.0, 0.5]
    ind_nugget, ind_sill = 0.02, 0.2
    vario = g.Variogram([("spherical", ind_sill, RANGE)], nugget=ind_nugget)
    mik = g.MultipleIndicatorKriging(vario, g.Search(1e9, max_samples=N), thresholds).fit(xy, values)
    ours, got = median_of(lambda: mik.predict(targets))

    def numpy_indicators():
        n = len(xy)
        d = cdist(xy, xy)
        c = np.where(d == 0.0, ind_nugget + ind_sill, ind_sill * shape(d))
        factor = lu_factor(bordered(c, np.ones((n, 1))), check_finite=False)
        codes = (values[:, None] <= np.asarray(thresholds)[None, :]).astype(float)
        cdf = np.empty((M, len(thresholds)))

        def rhs_of(lo, hi):
            return np.vstack([ind_sill * shape(cdist(xy, targets[lo:hi])), np.ones((1, hi - lo))])

        for lo, sol, _ in blocked(factor, rhs_of, M):
            cdf[lo:lo + sol.shape[1]] = sol[:n].T @ codes
        return cdf

    ref, want = median_of(numpy_indicators, repeat=1)
    # The reference leaves out the order-relation corrections: compared where
    # the kriged cdf needs none.
    clean = (np.diff(want, axis=1) >= 0).all(axis=1) & (want >= 0).all(axis=1) & (want <= 1).all(axis=1)
    diff = float(np.max(np.abs(np.asarray(got.cdf)[clean] - want[clean]))) if clean.any() else float("nan")
    report(f"global indicator kriging, 3 thresholds, {M} targets ({N} nbrs)", ours, ref, "numpy+scipy",
           f"max |diff| of the cdf {diff:.1e} over {int(clean.sum())} targets without corrections")


# ---- cokriging --------------------------------------------------------------------------

CO_NUGGET = np.array([[0.05, 0.0], [0.0, 0.1]])
CO_SILLS = np.array([[1.0, 0.6], [0.6, 0.8]])


def cokriging_case(rng, simple):
    xy = rng.uniform(0, 1_000, (N, 2))
    variables = (np.arange(N) % 3 == 0).astype(float)
    values = np.sin(xy[:, 0] / 150.0) + rng.normal(0, 0.3, N)
    targets = rng.uniform(0, 1_000, (M, 2))
    model = g.Coregionalization(CO_NUGGET.tolist(), structures=[("spherical", RANGE, CO_SILLS.tolist())])
    means = [0.1, -0.2]
    ck = g.Cokriging(model, g.Search(1e9, max_samples=N), **({"means": means} if simple else {}))
    ck.fit(xy, values, variables)
    ours, got = median_of(lambda: ck.predict(targets, return_variance=True))

    def numpy_cokriging():
        v = variables.astype(int)
        d = cdist(xy, xy)
        c = CO_SILLS[v[:, None], v[None, :]] * shape(d) + np.where(d == 0.0, CO_NUGGET[v[:, None], v[None, :]], 0.0)
        groups = np.zeros((N, 2))
        groups[np.arange(N), v] = 1.0
        a = c if simple else bordered(c, groups)
        factor = lu_factor(a, check_finite=False)
        est, var = np.empty(M), np.empty(M)

        def rhs_of(lo, hi):
            b = CO_SILLS[v, 0][:, None] * shape(cdist(xy, targets[lo:hi]))
            if simple:
                return b
            return np.vstack([b, np.ones((1, hi - lo)), np.zeros((1, hi - lo))])

        resid = values - np.asarray(means)[v]
        for lo, sol, rhs in blocked(factor, rhs_of, M):
            hi = lo + sol.shape[1]
            if simple:
                est[lo:hi] = means[0] + resid @ sol
            else:
                est[lo:hi] = values @ sol[:N]
            var[lo:hi] = CO_NUGGET[0, 0] + CO_SILLS[0, 0] - np.einsum("ij,ij->j", sol, rhs)
        return est, var

    ref, want = median_of(numpy_cokriging, repeat=1)
    kind = "simple" if simple else "ordinary"
    compare(f"global {kind} cokriging, {M} targets ({N} nbrs)", ours, ref, got, want)


def main():
    rng = np.random.default_rng(0)
    vario = g.Variogram([("spherical", SILL, RANGE)], nugget=NUGGET)
    vario2 = g.Variogram([("spherical", 0.6, 80.0), ("spherical", 0.4, RANGE)], nugget=NUGGET)
    cases = os.environ.get("GRALVEN_BENCH_WINDOW_CASES", "")
    selected = set(cases.split(",")) if cases else None

    def run(name, fn, *args):
        if selected is None or name in selected:
            fn(*args)

    run("block", block_case, rng, vario)
    run("block_rows", block_rows_case, rng, vario)
    run("factorial", factorial_case, rng, vario2)
    run("bayesian", bayesian_case, rng, vario)
    run("external", external_case, rng, vario)
    run("indicator", indicator_case, rng)
    run("cokriging", cokriging_case, rng, False)
    run("simple_cokriging", cokriging_case, rng, True)


if __name__ == "__main__":
    main()
