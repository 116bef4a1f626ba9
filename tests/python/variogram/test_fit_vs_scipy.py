"""Nested fits against an independent bounded least-squares fit by scipy on the
same weighted objective: ours must score as well or better."""

import itertools

import numpy as np
import pytest

scipy_optimize = pytest.importorskip("scipy.optimize")

from gralven._gralven import _testing  # noqa: E402

SHAPES = {
    "spherical": lambda x: np.where(x < 1, 1.5 * x - 0.5 * x**3, 1.0),
    "exponential": lambda x: 1 - np.exp(-3 * x),
    "gaussian": lambda x: 1 - np.exp(-3 * x**2),
    "cubic": lambda x: np.where(x < 1, 7 * x**2 - 8.75 * x**3 + 3.5 * x**5 - 0.75 * x**7, 1.0),
}


def model_gamma(h, nugget, sills, ranges, models):
    g = np.full_like(h, nugget)
    for s, r, m in zip(sills, ranges, models):
        g += s * SHAPES[m](h / r)
    return np.where(h > 0, g, 0.0)


def weights(lags, counts, weighting):
    if weighting == "uniform":
        return np.ones_like(lags)
    if weighting == "count":
        return counts.astype(float)
    if weighting == "count/distance":
        return counts / np.maximum(lags, 1e-6) ** 2
    raise AssertionError(weighting)


def wsse(lags, gammas, w, nugget, sills, ranges, models):
    r = gammas - model_gamma(lags, nugget, sills, ranges, models)
    return float(np.sum(w * r * r))


def scipy_fit(lags, gammas, w, models, nugget=None, range_bounds=None):
    """Best of a multi-start bounded least-squares fit with increasing ranges."""
    k = len(models)
    lo_r, hi_r = lags.min() / 2, 1.5 * lags.max()
    rb = range_bounds or [(lo_r, hi_r)] * k
    free_nugget = nugget is None
    sw = np.sqrt(w)

    def unpack(x):
        i = 0
        n = x[0] if free_nugget else nugget
        i += free_nugget
        return n, x[i:i + k], x[i + k:i + 2 * k]

    def residuals(x):
        n, s, r = unpack(x)
        return sw * (gammas - model_gamma(lags, n, s, r, models))

    lower = ([0.0] if free_nugget else []) + [0.0] * k + [b[0] for b in rb]
    upper = ([np.inf] if free_nugget else []) + [np.inf] * k + [b[1] for b in rb]
    var = gammas.max()
    starts = [np.geomspace(max(b[0], lo_r) * 1.01, min(b[1], hi_r) * 0.99, 6) for b in rb]
    best = None
    for r0 in itertools.product(*starts):
        if any(a >= b for a, b in zip(r0, r0[1:])):
            continue
        x0 = ([0.1 * var] if free_nugget else []) + [0.9 * var / k] * k + list(r0)
        res = scipy_optimize.least_squares(residuals, x0, bounds=(lower, upper), xtol=1e-14,
                                           ftol=1e-14, gtol=1e-14, max_nfev=4000)
        n, s, r = unpack(res.x)
        if any(a > b for a, b in zip(r, r[1:])):
            continue  # outside the shortest-range-first order that the fit keeps
        score = wsse(lags, gammas, w, n, s, r, models)
        if best is None or score < best[0]:
            best = (score, n, list(s), list(r))
    return best


def experimental(models, nugget, sills, ranges, seed, nlags=30, noise=0.03):
    rng = np.random.default_rng(seed)
    lags = np.linspace(8.0, 8.0 * nlags, nlags) * rng.uniform(0.97, 1.03, nlags)
    gammas = model_gamma(lags, nugget, sills, ranges, models)
    gammas = gammas * (1 + noise * rng.standard_normal(nlags))
    counts = rng.integers(50, 800, nlags).astype(float)
    return lags, gammas, counts


CASES = [
    (["spherical"], 0.1, [0.9], [90.0], "count", {}),
    (["exponential"], 0.2, [1.0], [120.0], "uniform", {}),
    (["gaussian"], 0.05, [1.2], [70.0], "count/distance", {}),
    (["spherical", "spherical"], 0.1, [0.5, 0.5], [30.0, 150.0], "count", {}),
    (["exponential", "spherical"], 0.0, [0.4, 0.6], [40.0, 180.0], "uniform", {}),
    (["cubic", "spherical"], 0.1, [0.3, 0.7], [25.0, 160.0], "count", {"nugget": 0.05, "ranges": [(20.0, 60.0), None]}),
]


@pytest.mark.parametrize("models, nugget, sills, ranges, weighting, constraints", CASES)
def test_nested_fit_scores_at_least_as_well_as_scipy(models, nugget, sills, ranges, weighting, constraints):
    lags, gammas, counts = experimental(models, nugget, sills, ranges, seed=len(models) * 7 + len(weighting))
    w = weights(lags, counts, weighting)
    v, ours = _testing.fit_nested(lags, gammas, counts, models, weighting=weighting, **constraints)

    fitted = [s.sill for s in v.structures], [s.range for s in v.structures]
    assert [s.model for s in v.structures] == models
    assert fitted[1] == sorted(fitted[1])
    # The reported score is the weighted objective of the returned model.
    assert ours == pytest.approx(wsse(lags, gammas, w, v.nugget, *fitted, models), rel=1e-9, abs=1e-14)

    fixed_nugget = constraints.get("nugget")
    bounds = constraints.get("ranges")
    if bounds is not None:
        lo, hi = lags.min() / 2, 1.5 * lags.max()
        bounds = [b if b is not None else (lo, hi) for b in bounds]
        assert bounds[0][0] <= fitted[1][0] <= bounds[0][1]
    if fixed_nugget is not None:
        assert v.nugget == fixed_nugget
    theirs = scipy_fit(lags, gammas, w, models, nugget=fixed_nugget, range_bounds=bounds)
    assert theirs is not None
    assert ours <= theirs[0] * (1 + 1e-6) + 1e-12
    if ours >= theirs[0] * (1 - 1e-6):
        # Same optimum: the parameters agree too.
        assert v.nugget == pytest.approx(theirs[1], rel=2e-3, abs=2e-3)
        np.testing.assert_allclose(fitted[0], theirs[2], rtol=2e-3, atol=2e-3)
        np.testing.assert_allclose(fitted[1], theirs[3], rtol=2e-3)


def test_fit_is_deterministic():
    lags, gammas, counts = experimental(["spherical", "exponential"], 0.1, [0.5, 0.5], [40.0, 200.0], seed=3)
    a = _testing.fit_nested(lags, gammas, counts, ["spherical", "exponential"])
    b = _testing.fit_nested(lags, gammas, counts, ["spherical", "exponential"])
    assert a[0].to_json() == b[0].to_json() and a[1] == b[1]
