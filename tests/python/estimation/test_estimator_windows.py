"""Targets that share every sample as their neighbours are solved together:
block, factorial, Bayesian and external-drift kriging and cokriging give each
target what it gets when predicted alone. K-fold cross-validation of every
sample against the direct solution of each fold."""

import numpy as np
import pytest

from gralven import Cokriging, Coregionalization, PointSet, Search, Variogram, _Estimator

NUGGET, RANGE = 0.1, 40.0


def dist(a, b):
    return np.sqrt(((a[:, None, :] - b[None, :, :]) ** 2).sum(-1))


@pytest.fixture
def vario():
    return Variogram([("spherical", 0.6, 25.0), ("spherical", 0.4, RANGE)], nugget=NUGGET)


@pytest.fixture
def data():
    # More samples than the small-system path takes; every one a neighbour of
    # each target.
    rng = np.random.default_rng(11)
    xy = rng.uniform(0, 100, (90, 2))
    values = np.sin(xy[:, 0] / 15.0) + 0.02 * xy[:, 1] + 0.1 * rng.normal(size=90)
    targets = rng.uniform(0, 100, (150, 2))
    return xy, values, targets


def pointset(xy, **columns):
    return PointSet(np.column_stack([xy, np.zeros(len(xy))]), columns)


def covariate(xy):
    return np.cos(xy[:, 0] / 30.0) + 0.01 * xy[:, 1]


EVERY = Search(1e6, max_samples=200)


@pytest.mark.parametrize("method, options", [
    ("block", {"size": (6.0, 4.0, 1.0), "discretization": (3, 2, 1)}),
    ("factorial", {"structures": [1], "nugget": True}),
    ("bayesian", {"degree": 1, "prior_mean": [0.5, 0.3, 0.0], "prior_variance": [1.0, 0.5, 0.5]}),
    ("external_drift", {"drift": ["d"]}),
    ("external_drift", {"drift": ["d"], "degree": 1}),
])
def test_targets_solved_together_match_each_alone(vario, data, method, options):
    xy, values, targets = data
    e = _Estimator(method, EVERY, vario, **options)
    if method == "external_drift":
        e.fit(pointset(xy, g=values, d=covariate(xy)), "g")
        at = lambda t: pointset(t, d=covariate(t))  # noqa: E731
    else:
        e.fit(xy, values)
        at = lambda t: t  # noqa: E731
    est, var = e.predict(at(targets), return_variance=True)
    assert np.isfinite(est).all() and np.isfinite(var).all()
    for i in range(0, len(targets), 7):
        one, one_var = e.predict(at(targets[i:i + 1]), return_variance=True)
        assert est[i] == pytest.approx(one[0], abs=1e-9)
        assert var[i] == pytest.approx(one_var[0], abs=1e-9)
    table = e.predict(at(targets), diagnostics=True)
    np.testing.assert_array_equal(np.asarray(table.column("value")), est)


def test_external_drift_of_every_sample_matches_direct_solution(vario, data):
    xy, values, targets = data
    e = _Estimator("external_drift", EVERY, vario, drift=["d"])
    e.fit(pointset(xy, g=values, d=covariate(xy)), "g")
    est, var = e.predict(pointset(targets, d=covariate(targets)), return_variance=True)
    # The drift functions 1 and d border the covariances of the samples.
    n = len(xy)
    f = np.column_stack([np.ones(n), covariate(xy)])
    a = np.zeros((n + 2, n + 2))
    d = dist(xy, xy)
    a[:n, :n] = np.where(d == 0, NUGGET, 0.0) + 0.6 * shape(d, 25.0) + 0.4 * shape(d, RANGE)
    a[:n, n:] = f
    a[n:, :n] = f.T
    h = dist(xy, targets)
    rhs = np.vstack([0.6 * shape(h, 25.0) + 0.4 * shape(h, RANGE),
                     np.ones(len(targets)), covariate(targets)])
    sol = np.linalg.solve(a, rhs)
    np.testing.assert_allclose(est, values @ sol[:n], atol=1e-9)
    np.testing.assert_allclose(var, NUGGET + 1.0 - np.einsum("ij,ij->j", sol, rhs), atol=1e-9)


def shape(h, a):
    r = np.minimum(h / a, 1.0)
    return 1.0 - (1.5 * r - 0.5 * r**3)


@pytest.mark.parametrize("means", [None, [0.2, -0.1]])
def test_cokriging_targets_solved_together_match_each_alone(data, means):
    xy, values, targets = data
    model = Coregionalization([[0.05, 0.0], [0.0, 0.1]],
                              structures=[("spherical", RANGE, [[1.0, 0.6], [0.6, 0.8]])])
    variables = (np.arange(len(xy)) % 3 == 0).astype(float)
    ck = Cokriging(model, EVERY, **({} if means is None else {"means": means}))
    ck.fit(xy, values, variables)
    est, var = ck.predict(targets, return_variance=True)
    assert np.isfinite(est).all() and np.isfinite(var).all()
    for i in range(0, len(targets), 7):
        one, one_var = ck.predict(targets[i:i + 1], return_variance=True)
        assert est[i] == pytest.approx(one[0], abs=1e-9)
        assert var[i] == pytest.approx(one_var[0], abs=1e-9)


def test_k_fold_of_every_sample_matches_direct_solution(vario):
    # Sample i is in fold i mod 3 and is kriged from the other folds, every one
    # of their samples a neighbour.
    rng = np.random.default_rng(4)
    xy = rng.uniform(0, 100, (150, 2))
    values = np.sin(xy[:, 0] / 15.0) + 0.02 * xy[:, 1]
    e = _Estimator("ordinary", EVERY, vario).fit(xy, values)
    est, var = e.cross_validate(folds=3)
    fold = np.arange(len(xy)) % 3
    for k in range(3):
        train, test = xy[fold != k], xy[fold == k]
        n = len(train)
        a = np.ones((n + 1, n + 1))
        d = dist(train, train)
        a[:n, :n] = np.where(d == 0, NUGGET, 0.0) + 0.6 * shape(d, 25.0) + 0.4 * shape(d, RANGE)
        a[n, n] = 0.0
        h = dist(train, test)
        rhs = np.vstack([0.6 * shape(h, 25.0) + 0.4 * shape(h, RANGE), np.ones(len(test))])
        sol = np.linalg.solve(a, rhs)
        np.testing.assert_allclose(est[fold == k], values[fold != k] @ sol[:n], atol=1e-9)
        np.testing.assert_allclose(var[fold == k], NUGGET + 1.0 - np.einsum("ij,ij->j", sol, rhs), atol=1e-9)


# Moving neighbourhoods of a few samples: targets predicted together are
# visited in an order of their own and solved side by side, and each must get
# exactly what it gets alone, at its own position. The
# search radius leaves some targets fewer neighbours than the maximum and one
# target beyond every sample's reach.
@pytest.mark.parametrize("method, options", [
    ("ordinary", {}),
    ("simple", {"mean": 0.3}),
    ("indicator", {"threshold": 0.2}),
])
@pytest.mark.parametrize("anisotropic", [False, True])
def test_moving_neighbourhoods_together_match_each_alone(method, options, anisotropic):
    rng = np.random.default_rng(5)
    xy = rng.uniform(0, 100, (400, 2))
    values = np.sin(xy[:, 0] / 15.0) + 0.1 * rng.normal(size=400)
    targets = np.vstack([rng.uniform(0, 100, (700, 2)), xy[3] + 0.01, [[500.0, 500.0]]])
    angles = {"rotation": (30.0, 0.0, 0.0), "ratios": (0.4, 0.4)} if anisotropic else {}
    vario = Variogram([("spherical", 0.7, 30.0), ("exponential", 0.3, 60.0)], nugget=0.05, **angles)
    e = _Estimator(method, Search(12.0, max_samples=12, min_samples=2), vario, **options).fit(xy, values)
    est, var = e.predict(targets, return_variance=True)
    table = e.predict(targets, diagnostics=True)
    n = np.asarray(table.column("n_samples"))
    assert len(np.unique(n[np.isfinite(n)])) > 3 and np.isnan(est[-1])
    for i in range(len(targets)):
        one, one_var = e.predict(targets[i:i + 1], return_variance=True)
        np.testing.assert_array_equal([est[i], var[i]], [one[0], one_var[0]])
    np.testing.assert_array_equal(np.asarray(table.column("value")), est)
