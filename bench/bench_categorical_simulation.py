"""Categorical simulation of 10^6 nodes: sequential indicator simulation
(nodes per second), against a plain NumPy sequential indicator simulation on
a smaller grid; and plurigaussian simulation conditioned on 1,500 and 3,000
samples, whose cost is the Gibbs sampling of the latent values at the data,
against a plain NumPy Gibbs sampler."""

import time

import numpy as np

import gralven
from common import best_of, report


def spherical_cov(h, sill, a):
    r = np.minimum(h / a, 1.0)
    return sill * (1.0 - 1.5 * r + 0.5 * r**3)


def numpy_sis(data_xy, codes, nodes, k, sill, a, radius, max_samples, seed):
    """Ordinary indicator kriging of every category from the nearest samples,
    a random path, one draw per node: the plain reference."""
    rng = np.random.default_rng(seed)
    xy = np.empty((len(data_xy) + len(nodes), 2))
    vals = np.empty(len(xy), dtype=np.int64)
    xy[: len(data_xy)] = data_xy
    vals[: len(data_xy)] = codes
    count = len(data_xy)
    prior = np.bincount(codes, minlength=k) / len(codes)
    out = np.zeros(len(nodes), dtype=np.int64)
    for v in rng.permutation(len(nodes)):
        t = nodes[v]
        d = np.hypot(*(xy[:count] - t).T)
        near = np.flatnonzero(d <= radius)
        near = near[np.argsort(d[near], kind="stable")][:max_samples]
        p = prior.copy()
        if near.size:
            pts = xy[near]
            c = spherical_cov(np.hypot(*(pts[:, None, :] - pts[None, :, :]).transpose(2, 0, 1)), sill, a)
            m = near.size
            lhs = np.ones((m + 1, m + 1))
            lhs[:m, :m] = c
            lhs[m, m] = 0.0
            rhs = np.ones(m + 1)
            rhs[:m] = spherical_cov(d[near], sill, a)
            try:
                w = np.linalg.solve(lhs, rhs)[:m]
                ind = vals[near][None, :] == np.arange(k)[:, None]
                p = np.clip(ind @ w, 0.0, 1.0)
                p = p / p.sum() if p.sum() > 0 else prior
            except np.linalg.LinAlgError:
                pass
        code = int(np.searchsorted(np.cumsum(p), rng.random()))
        out[v] = min(code, k - 1)
        xy[count] = t
        vals[count] = out[v]
        count += 1
    return out


def numpy_gibbs_time(data_xy, bounds, sill, a, sweeps):
    """Seconds of a plain NumPy Gibbs sampler of one latent field at the data:
    the correlation matrix, its inverse, `sweeps` sweeps of the full
    conditionals (timed over a few sweeps and scaled)."""
    from scipy.special import ndtr, ndtri

    rng = np.random.default_rng(0)
    t0 = time.perf_counter()
    h = np.hypot(*(data_xy[:, None, :] - data_xy[None, :, :]).transpose(2, 0, 1))
    r = spherical_cov(h, sill, a) / sill + 1e-9 * np.eye(len(data_xy))
    q = np.linalg.inv(r)
    setup = time.perf_counter() - t0
    x = np.clip(np.zeros(len(data_xy)), bounds[:, 0], bounds[:, 1])
    d = np.diag(q)
    few = 5
    t0 = time.perf_counter()
    for _ in range(few):
        for j in range(len(x)):
            m = -(q[j] @ x - d[j] * x[j]) / d[j]
            sd = np.sqrt(1.0 / d[j])
            pl, ph = ndtr((bounds[j] - m) / sd)
            x[j] = m + sd * ndtri(pl + (ph - pl) * rng.random()) if ph - pl >= 1e-12 else min(
                max(m, bounds[j, 0]), bounds[j, 1])
    return setup + (time.perf_counter() - t0) * sweeps / few


def plurigaussian_case(count):
    """Plurigaussian simulation of three facies (one latent field) on a
    100 x 100 grid, conditioned on `count` samples, four realizations."""
    from scipy.stats import norm

    rng = np.random.default_rng(1)
    data_xy = rng.uniform(0.0, 1000.0, size=(count, 2))
    codes = rng.choice(3, count, p=[0.5, 0.3, 0.2])
    v = gralven.Variogram([("spherical", 1.0, 150.0)])
    pgs = gralven.Plurigaussian(v, proportions=[0.5, 0.3, 0.2]).fit(data_xy, codes)
    bm = gralven.BlockModel((0.0, 0.0, 0.0), (10.0, 10.0, 1.0), (100, 100, 1))
    n = 4
    ours, summary = best_of(lambda: pgs.simulate(bm, n=n, seed=1), repeat=1)
    cuts = norm.ppf([0.0, 0.5, 0.8, 1.0])
    bounds = np.column_stack([cuts[codes], cuts[codes + 1]])
    # The reference: the Gibbs stage alone, once per realization.
    ref = n * numpy_gibbs_time(data_xy, bounds, 1.0, 150.0, 250)
    report(f"Plurigaussian {count} samples x {n}, 1e4 nodes", ours, ref,
           "numpy Gibbs (extrapolated)",
           f"proportions {np.round(summary.proportions.mean(axis=0), 3).tolist()}")


def main():
    for count in (1500, 3000):
        plurigaussian_case(count)

    rng = np.random.default_rng(0)
    d = np.arange(5.0, 1000.0, 10.0)
    data_xy = np.column_stack([np.repeat(d, d.size), np.tile(d, d.size)])[::7]
    codes = rng.choice(3, len(data_xy), p=[0.5, 0.3, 0.2])
    v = gralven.Variogram([("spherical", 0.2, 30.0)])
    search = gralven.Search(60.0, max_samples=12)
    sis = gralven.SIS([v, v, v], search).fit(data_xy, codes)

    # 10^6 nodes: one 1000 x 1000 grid of 1 m blocks; 8 realizations run side by side.
    bm = gralven.BlockModel((0.0, 0.0, 0.0), (1.0, 1.0, 1.0), (1000, 1000, 1))
    n = 8
    ours, summary = best_of(lambda: sis.simulate(bm, n=n, seed=1), repeat=1)
    nodes = 1_000_000

    # The reference on 2,000 nodes of the same grid, one realization.
    small = np.column_stack([np.arange(2000) % 50 + 0.5, np.arange(2000) // 50 + 0.5])
    t0 = time.perf_counter()
    numpy_sis(data_xy, codes, small, 3, 0.2, 30.0, 60.0, 12, 1)
    ref_rate = len(small) / (time.perf_counter() - t0)
    ref_time = nodes * n / ref_rate
    report(f"SIS {nodes:.0e} nodes x {n}, 3 categories", ours, ref_time, "numpy (extrapolated)",
           f"{nodes * n / ours:,.0f} nodes/s vs numpy {ref_rate:,.0f} nodes/s; "
           f"proportions {np.round(summary.proportions.mean(axis=0), 3).tolist()}")


if __name__ == "__main__":
    main()
