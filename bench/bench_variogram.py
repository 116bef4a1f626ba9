"""Variogram model evaluation against the same models written in NumPy,
gstools and scikit-gstat (when installed), and nested and coregionalisation
fits against bounded least squares in scipy."""

import itertools

import numpy as np
from scipy.optimize import least_squares

from common import best_of, report
from gralven import Coregionalization, Variogram
from gralven._gralven import _testing


def model():
    return Variogram([("spherical", 0.6, 100.0), ("exponential", 0.3, 250.0)], nugget=0.1,
                     rotation=(30.0, 10.0, 0.0), ratios=(0.5, 0.25))


def numpy_gamma(h):
    """The model of `model()` along its major axis, in NumPy."""
    x1 = np.minimum(h / 100.0, 1.0)
    return 0.1 * (h > 0) + 0.6 * (1.5 * x1 - 0.5 * x1**3) + 0.3 * (1 - np.exp(-3 * h / 250.0))


def numpy_gamma_between(a, b):
    """The same structures between paired points in NumPy, with the lag scaled
    by the ranges of an unrotated frame: the cost of the evaluation, not its
    rotation."""
    d = b - a
    h = np.sqrt(d[:, 0] ** 2 + (d[:, 1] / 0.5) ** 2 + (d[:, 2] / 0.25) ** 2)
    return numpy_gamma(h)


def gstools_model():
    """The model of `model()` along its major axis as a gstools sum model
    (its exponential length scale is a third of the practical range)."""
    import gstools as gs
    return gs.Spherical(dim=3, var=0.6, len_scale=100.0, nugget=0.1) + gs.Exponential(dim=3, var=0.3,
                                                                                     len_scale=250.0 / 3)


def skgstat_gamma(h):
    from skgstat import models
    return models.spherical(h, 100.0, 0.6, 0.1) + models.exponential(h, 250.0, 0.3)


def bench_scalar_lags(n):
    v = model()
    h = np.random.default_rng(0).uniform(0.0, 400.0, n)
    ours, g = best_of(lambda: v.gamma(h))
    per_lag = f"{ours / n * 1e9:.2f} ns/lag"
    ref, r = best_of(lambda: numpy_gamma(h))
    report(f"gamma, 2 structures, {n:.0e} lags", ours, ref, "numpy",
           f"{per_lag}, max diff {np.abs(g - r).max():.1e}")
    try:
        m = gstools_model()
    except ImportError:
        print("gstools not installed: comparison skipped", flush=True)
    else:
        ref, r = best_of(lambda: m.variogram(h))
        report(f"gamma, 2 structures, {n:.0e} lags", ours, ref, "gstools",
               f"{per_lag}, max diff {np.abs(g - r).max():.1e}")
    try:
        skgstat_gamma(h[:10])
    except ImportError:
        print("scikit-gstat not installed: comparison skipped", flush=True)
    else:
        # Its models loop in Python over the lags: a tenth of them, scaled.
        part = h[: n // 10]
        ref, r = best_of(lambda: skgstat_gamma(part), repeat=1)
        report(f"gamma, 2 structures, {n:.0e} lags", ours, ref * 10, "scikit-gstat x10",
               f"{per_lag}, max diff {np.abs(g[: n // 10] - r).max():.1e}")


def bench_lag_vectors(n):
    v = model()
    rng = np.random.default_rng(1)
    a = rng.uniform(-200.0, 200.0, (n, 3))
    b = np.zeros((n, 3))
    ours, _ = best_of(lambda: v.gamma_between(a, b))
    ref, _ = best_of(lambda: numpy_gamma_between(a, b))
    report(f"gamma_between, anisotropic, {n:.0e} pairs", ours, ref, "numpy, unrotated")


SHAPES = {
    "spherical": lambda x: np.where(x < 1, 1.5 * x - 0.5 * x**3, 1.0),
    "exponential": lambda x: 1 - np.exp(-3 * x),
}


def gamma(h, nugget, sills, ranges, models):
    g = np.full_like(h, nugget)
    for s, r, m in zip(sills, ranges, models):
        g = g + s * SHAPES[m](h / r)
    return g


def bench_nested_fit():
    models = ["spherical", "exponential"]
    rng = np.random.default_rng(2)
    lags = np.linspace(10.0, 300.0, 30)
    gammas = gamma(lags, 0.1, [0.5, 0.4], [40.0, 180.0], models) * (1 + 0.03 * rng.standard_normal(30))
    counts = rng.integers(50, 800, 30).astype(float)
    ours, (v, wsse) = best_of(lambda: _testing.fit_nested(lags, gammas, counts, models), repeat=20)

    sw = np.sqrt(counts)

    def scipy_fit():
        best = np.inf
        for r0 in itertools.product(np.geomspace(6.0, 440.0, 5), repeat=2):
            if r0[0] >= r0[1]:
                continue
            res = least_squares(lambda x: sw * (gammas - gamma(lags, x[0], x[1:3], x[3:5], models)),
                                [0.1, 0.4, 0.4, *r0], bounds=([0, 0, 0, 5, 5], [np.inf, np.inf, np.inf, 450, 450]))
            if res.x[3] <= res.x[4]:  # shortest range first, as the fit keeps them
                best = min(best, 2 * res.cost)
        return best

    ref, theirs = best_of(scipy_fit, repeat=3)
    report("nested fit, 2 structures, 30 lags", ours, ref, "scipy multi-start",
           f"wsse {wsse:.6g} vs {theirs:.6g}")


def bench_lmc_fit():
    nvar, models = 3, ["spherical", "exponential"]
    rng = np.random.default_rng(3)
    lags = np.linspace(10.0, 300.0, 20)
    counts = rng.integers(100, 1000, 20).astype(float)
    a = rng.normal(size=(nvar, nvar))
    b = rng.normal(size=(nvar, nvar))
    sills = [a @ a.T * 0.3, b @ b.T * 0.3]
    nug = np.eye(nvar) * 0.05
    ranges = [50.0, 200.0]

    def truth(i, j):
        g = np.full_like(lags, nug[i, j])
        for s, r, m in zip(sills, ranges, models):
            g = g + s[i, j] * SHAPES[m](lags / r)
        return g * (1 + 0.02 * rng.standard_normal(lags.size))

    gammas = [[truth(i, j) if j >= i else None for j in range(nvar)] for i in range(nvar)]
    experimentals = [[_testing.experimental(lags, g, counts) if g is not None else None for g in row]
                     for row in gammas]
    ours, fitted = best_of(lambda: Coregionalization.fit(experimentals, models))

    pairs = [(i, j) for i in range(nvar) for j in range(i, nvar)]
    tril = np.tril_indices(nvar)
    sw = np.sqrt(counts)

    def psd(params):
        low = np.zeros((nvar, nvar))
        low[tril] = params
        return low @ low.T

    def residuals(x):
        k = len(tril[0])
        n, s1, s2 = psd(x[:k]), psd(x[k:2 * k]), psd(x[2 * k:3 * k])
        out = []
        for i, j in pairs:
            g = n[i, j] + s1[i, j] * SHAPES[models[0]](lags / x[-2]) + s2[i, j] * SHAPES[models[1]](lags / x[-1])
            out.append(sw * (gammas[i][j] - g))
        return np.concatenate(out)

    def scipy_fit():
        best = np.inf
        k = len(tril[0])
        start = np.eye(nvar)[tril] * 0.5
        for r0 in [(20.0, 100.0), (50.0, 250.0), (100.0, 400.0)]:
            res = least_squares(residuals, np.concatenate([start * 0.3, start, start, r0]),
                                bounds=([-np.inf] * 3 * k + [5, 5], [np.inf] * 3 * k + [450, 450]))
            best = min(best, 2 * res.cost)
        return best

    # Both sides scored on the same unscaled count-weighted objective.
    origin, ends = np.zeros((lags.size, 3)), np.c_[lags, np.zeros((lags.size, 2))]
    wsse = sum(np.sum(counts * (gammas[i][j] - (fitted.cross_covariance(i, j, origin, origin)
                                               - fitted.cross_covariance(i, j, origin, ends))) ** 2)
               for i, j in pairs)
    ref, theirs = best_of(scipy_fit, repeat=1)
    report("LMC fit, 3 variables, 2 structures", ours, ref, "scipy (Cholesky sills)",
           f"wsse {wsse:.6g} vs {theirs:.6g}")


def main():
    bench_scalar_lags(10_000_000)
    # Lag vectors take 24 bytes each, twice, plus copies: 1e7 keeps this near 1 GB.
    bench_lag_vectors(10_000_000)
    bench_nested_fit()
    bench_lmc_fit()


if __name__ == "__main__":
    main()
