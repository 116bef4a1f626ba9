import inspect
import re
import signal
import time
import warnings

import numpy as np
import pytest

from gralven import BlockModel, LocalAnisotropy, PointSet, Search, Variogram, _Estimator
from gralven.errors import InvalidInput, MissingColumn


def exact(text):
    return "^" + re.escape(text) + "$"


NOT_FITTED = "estimator is not fitted; call fit first"
NUGGET, SILL, RANGE = 0.1, 1.0, 40.0


@pytest.fixture
def vario():
    return Variogram([("spherical", SILL, RANGE)], nugget=NUGGET)


@pytest.fixture
def data():
    rng = np.random.default_rng(7)
    xy = rng.uniform(0, 100, (60, 2))
    values = np.sin(xy[:, 0] / 15.0) + 0.3 * np.cos(xy[:, 1] / 10.0)
    return xy, values


def cov(h):
    """Covariance of the fixture's variogram, C(0) = total sill."""
    h = np.asarray(h, float)
    r = np.minimum(h / RANGE, 1.0)
    gamma = NUGGET + SILL * (1.5 * r - 0.5 * r**3)
    return np.where(h == 0, NUGGET + SILL, NUGGET + SILL - gamma)


def dist(a, b):
    a = np.atleast_2d(a)
    b = np.atleast_2d(b)
    return np.sqrt(((a[:, None, :] - b[None, :, :]) ** 2).sum(-1))


def ordinary_reference(xy, values, target):
    n = len(xy)
    a = np.ones((n + 1, n + 1))
    a[:n, :n] = cov(dist(xy, xy))
    a[n, n] = 0.0
    rhs = np.ones(n + 1)
    rhs[:n] = cov(dist(xy, target))[:, 0]
    sol = np.linalg.solve(a, rhs)
    return sol[:n] @ values, NUGGET + SILL - sol[:n] @ rhs[:n] - sol[n]


def three(xy):
    return np.column_stack([xy, np.zeros(len(xy))])


# ---- construction and settings ---------------------------------------------------


@pytest.mark.parametrize(
    "args, kwargs, exc, message",
    [
        (("ordinary",), {}, InvalidInput, "kriging needs a variogram"),
        (("block",), {}, InvalidInput, "block kriging needs a size"),
        (("block", "V"), {"size": (1, 2, 3, 4)}, InvalidInput, "size needs 2 or 3 values"),
        (("Ordinary", "V"), {}, InvalidInput, 'unknown method "Ordinary"'),
        (("bayesian", "V"), {"prior_variance": [1]}, InvalidInput, "bayesian kriging needs prior_mean"),
        (("bayesian", "V"), {"prior_mean": [1]}, InvalidInput, "bayesian kriging needs prior_variance"),
        (("external_drift", "V"), {}, InvalidInput, "external-drift kriging needs drift"),
        (("external_drift", "V"), {"drift": 3}, InvalidInput,
         "drift must be a column name or a sequence of names"),
        (("block", "V"), {"size": (10, 10), "discretization": [4, 4, 2]}, TypeError, None),
        (("simple", "V"), {"mean": None}, TypeError, None),
        (("universal", "V"), {"degree": -1}, (OverflowError, ValueError, TypeError), None),
        (("factorial", "V"), {"structures": "01"}, TypeError, None),
        # Arguments under which no target could be estimated are refused up front.
        (("block", "V"), {"size": (10, 10), "discretization": (0, 0, 0)}, InvalidInput,
         "invalid parameters: block discretization has no points"),
        (("block", "V"), {"size": (10, 0)}, InvalidInput, "invalid parameters: block size must be finite and > 0"),
        (("block", "V"), {"size": (10, 10, -2)}, InvalidInput, "invalid parameters: block size must be finite and > 0"),
        (("ordinary", "Z"), {}, InvalidInput, "kriging needs a variogram with a total sill > 0"),
        (("bayesian", "V"), {"prior_mean": [0, 0], "prior_variance": [1]}, InvalidInput,
         "prior_mean and prior_variance differ in length"),
        (("bayesian", "V"), {"degree": 2, "prior_mean": [0] * 5, "prior_variance": [1] * 5}, InvalidInput,
         "prior_mean needs 10 values for a degree-2 drift in 3-D, got 5"),
        (("bayesian", "V"), {"degree": 1, "prior_mean": [0] * 4, "prior_variance": [1, 1, -1, 1]}, InvalidInput,
         "prior_variance must be finite and >= 0"),
    ],
)
def test_constructor_refusals(vario, args, kwargs, exc, message):
    flat = Variogram([("spherical", 0.0, 10.0)])
    full = (args[0], Search(50.0)) + tuple({"V": vario, "Z": flat}.get(a, a) if isinstance(a, str) else a
                                           for a in args[1:])
    with pytest.raises(exc, match=None if message is None else exact(message)):
        _Estimator(*full, **kwargs)


def test_constructor_check_order_and_options(vario):
    # The search is read before the method name.
    with pytest.raises(InvalidInput, match=exact("search must be a Search or a sequence of Search")):
        _Estimator("nonsense", "s", vario)
    e = _Estimator("nearest", Search(50.0))
    assert e.variogram is None
    # Unknown keywords are ignored by each method.
    _Estimator("ordinary", Search(50.0), vario, power=3)
    b = _Estimator("block", Search(50.0), vario, size=(10, 10))
    assert '"Block":{"size":[10.0,10.0,1.0],"disc":{"nx":4,"ny":4,"nz":1}}' in b._state()[0]
    d = _Estimator("external_drift", Search(50.0), vario, drift="depth")
    assert '"ExternalDrift":{"degree":0,"drift":["depth"]}' in d._state()[0]
    # Discretisations that would allocate without bound are refused up front.
    with pytest.raises(InvalidInput, match="invalid parameters"):
        _Estimator("block", Search(50.0), vario, size=(1, 1), discretization=(10**4, 10**4, 10))


def test_calibration_rules(vario):
    with pytest.raises(InvalidInput, match=exact(
            "simple kriging has a slope of regression of 1; calibrate it with target_efficiency")):
        _Estimator("simple", Search(100.0, target_slope=1.0), vario)
    _Estimator("simple", Search(100.0, target_efficiency=0.5), vario)
    with pytest.raises(InvalidInput, match="^this estimator does not take target_slope"):
        _Estimator("inverse_distance", [Search(10.0), Search(20.0, target_efficiency=0.5)])


def test_units_variogram_and_with_search(data):
    xy, values = data
    v = Variogram([("spherical", 1.0, "40 m")], length_unit="m")
    e = _Estimator("ordinary", Search(50.0), v)
    assert e.variogram.length_unit is None
    assert e.variogram.to_json() == Variogram([("spherical", 1.0, 40.0)]).to_json()
    e._set_units("g/t", None, "m")
    assert e._units == ("g/t", None, "m")
    assert '"units":["g/t",null,"m"]' in e._state()[0]
    soft = Search(50.0, soft=10.0)
    assert type(e.with_search(soft)) is _Estimator  # unfitted: accepted
    e.fit(xy, values)
    with pytest.raises(InvalidInput, match=exact("Search.soft needs domains at fit")):
        e.with_search(soft)
    wider = e.with_search([Search(10.0), Search(100.0)])
    np.testing.assert_array_equal(wider.values, e.values)
    assert wider._units == ("g/t", None, "m")


# ---- estimates against independent references ---------------------------------------------


def test_ordinary_and_simple_kriging_match_direct_solution(vario, data):
    xy, values = data
    targets = np.array([[50.0, 50.0], [3.0, 97.0], [70.0, 20.0]])
    e = _Estimator("ordinary", Search(1e6, max_samples=100), vario).fit(xy, values)
    est, var = e.predict(targets, return_variance=True)
    for i, t in enumerate(targets):
        ref, ref_var = ordinary_reference(xy, values, t)
        assert est[i] == pytest.approx(ref, abs=1e-9)
        assert var[i] == pytest.approx(ref_var, abs=1e-9)

    # Simple kriging about a known mean: weights from the covariance system alone.
    mean = 0.2
    s = _Estimator("simple", Search(1e6, max_samples=100), vario, mean=mean).fit(xy, values)
    got, gvar = s.predict(targets, return_variance=True)
    c = cov(dist(xy, xy))
    for i, t in enumerate(targets):
        k = cov(dist(xy, t))[:, 0]
        w = np.linalg.solve(c, k)
        assert got[i] == pytest.approx(mean + w @ (values - mean), abs=1e-9)
        assert gvar[i] == pytest.approx(NUGGET + SILL - w @ k, abs=1e-9)


def test_block_kriging_matches_discretised_reference(vario, data):
    xy, values = data
    target = np.array([[40.0, 60.0]])
    e = _Estimator("block", Search(1e6, max_samples=100), vario, size=(10, 8),
                   discretization=(3, 2, 1)).fit(xy, values)
    est, var = e.predict(target, return_variance=True)
    gx = 40.0 + (np.arange(3) + 0.5) * 10 / 3 - 5
    gy = 60.0 + (np.arange(2) + 0.5) * 8 / 2 - 4
    pts = np.array([[a, b] for a in gx for b in gy])

    def bcov(h):  # between discretisation points the nugget never enters
        r = np.minimum(h / RANGE, 1.0)
        return SILL - SILL * (1.5 * r - 0.5 * r**3)

    n = len(xy)
    a = np.ones((n + 1, n + 1))
    a[:n, :n] = cov(dist(xy, xy))
    a[n, n] = 0.0
    rhs = np.ones(n + 1)
    rhs[:n] = bcov(dist(xy, pts)).mean(axis=1)
    sol = np.linalg.solve(a, rhs)
    cvv = bcov(dist(pts, pts)).mean()
    assert est[0] == pytest.approx(sol[:n] @ values, abs=1e-9)
    assert var[0] == pytest.approx(cvv - sol[:n] @ rhs[:n] - sol[n], abs=1e-9)


def test_universal_kriging_reproduces_a_linear_trend(vario):
    rng = np.random.default_rng(3)
    xy = rng.uniform(0, 100, (40, 2))
    values = 2.0 + 0.05 * xy[:, 0] - 0.03 * xy[:, 1]
    e = _Estimator("universal", Search(1e6, max_samples=40), vario, degree=1).fit(xy, values)
    targets = np.array([[10.0, 90.0], [55.0, 45.0]])
    np.testing.assert_allclose(e.predict(targets), 2.0 + 0.05 * targets[:, 0] - 0.03 * targets[:, 1],
                               atol=1e-8)


@pytest.mark.parametrize("method, kwargs, drift", [
    ("ordinary", {}, lambda p: np.ones((len(p), 1))),
    ("universal", {"degree": 1}, lambda p: np.column_stack([np.ones(len(p)), p])),
])
def test_targets_sharing_every_sample_match_direct_solution(vario, method, kwargs, drift):
    # More samples than the small-system path takes, every one a neighbour of
    # each target: the targets of a window are solved together.
    rng = np.random.default_rng(5)
    xy = rng.uniform(0, 100, (90, 2))
    values = np.sin(xy[:, 0] / 15.0) + 0.02 * xy[:, 1]
    targets = rng.uniform(0, 100, (150, 2))
    e = _Estimator(method, Search(1e6, max_samples=200), vario, **kwargs).fit(xy, values)
    est, var = e.predict(targets, return_variance=True)
    n, f = len(xy), drift(xy)
    p = f.shape[1]
    a = np.zeros((n + p, n + p))
    a[:n, :n] = cov(dist(xy, xy))
    a[:n, n:] = f
    a[n:, :n] = f.T
    rhs = np.vstack([cov(dist(xy, targets)), drift(targets).T])
    sol = np.linalg.solve(a, rhs)
    np.testing.assert_allclose(est, values @ sol[:n], atol=1e-9)
    np.testing.assert_allclose(var, NUGGET + SILL - np.einsum("ij,ij->j", sol, rhs), atol=1e-9)
    again = e.predict(targets, diagnostics=True)
    np.testing.assert_array_equal(np.asarray(again.column("value")), est)


@pytest.mark.parametrize("power", [0.7, 1.0, 2.0, 3.5, 5.0, 8.0])
def test_inverse_distance_and_nearest(data, power):
    xy, values = data
    search = Search(30.0, max_samples=8)
    targets = np.array([[50.0, 50.0], [20.0, 80.0]])
    idw = _Estimator("inverse_distance", search, power=power).fit(xy, values)
    near = _Estimator("nearest", search).fit(xy, values)
    got, var = near.predict(targets, return_variance=True)
    assert np.isnan(var).all()
    for i, t in enumerate(targets):
        d = dist(xy, t)[:, 0]
        use = np.argsort(d, kind="stable")[:8]
        use = use[d[use] <= 30.0]
        w = 1.0 / d[use] ** power
        assert idw.predict(targets)[i] == pytest.approx(w @ values[use] / w.sum(), rel=1e-12)
        assert got[i] == values[np.argmin(d)]


def test_anisotropic_variogram_orients_inverse_distance():
    xy = np.array([[0.0, 10.0], [10.0, 0.0]])
    values = np.array([1.0, 0.0])
    iso = _Estimator("inverse_distance", Search(100.0)).fit(xy, values)
    assert iso.predict(np.array([[0.0, 0.0]]))[0] == pytest.approx(0.5)
    # Ranges long along north: the northern sample is "nearer".
    v = Variogram([("spherical", 1.0, 100.0)], ratios=(0.1, 1.0))
    aniso = _Estimator("inverse_distance", Search(1000.0), v).fit(xy, values)
    assert aniso.predict(np.array([[0.0, 0.0]]))[0] > 0.9


def test_every_method_runs_on_block_model_targets(vario, data):
    xy, values = data
    model = BlockModel((0, 0, -5), (10, 10, 10), (10, 10, 1))
    search = Search(60.0, max_samples=12, min_samples=3)
    cases = [
        ("ordinary", {}), ("simple", {"mean": 0.0}), ("indicator", {"threshold": 0.0}),
        ("universal", {"degree": 1}), ("factorial", {"structures": [0]}),
        ("block", {"size": (10, 10, 10)}),
        ("bayesian", {"degree": 0, "prior_mean": [0.0], "prior_variance": [1.0]}),
        ("inverse_distance", {}), ("nearest", {}), ("moving_average", {}), ("moving_median", {}),
        ("local_least_squares", {"degree": 1}),
    ]
    for name, options in cases:
        e = _Estimator(name, search, vario, **options).fit(three(xy), values)
        est = e.predict(model)
        assert est.shape == (100,), name
        assert np.isfinite(est).all(), name
    ind = _Estimator("indicator", search, vario, threshold=0.0).fit(three(xy), values).predict(model)
    assert ((ind >= 0) & (ind <= 1)).all()


def test_results_are_reproducible_across_parallel_runs(vario):
    # Targets run in parallel and are written by position: repeated runs agree bit for bit.
    rng = np.random.default_rng(11)
    xy = rng.uniform(0, 1000, (3000, 2))
    values = rng.normal(size=3000)
    targets = rng.uniform(0, 1000, (20000, 2))
    e = _Estimator("ordinary", Search(80.0, max_samples=12, octant=True), vario).fit(xy, values)
    first = e.predict(targets, diagnostics=True)
    again = e.predict(targets, diagnostics=True)
    for name in first.column_names:
        np.testing.assert_array_equal(np.asarray(first.column(name)), np.asarray(again.column(name)))
    np.testing.assert_array_equal(np.asarray(first.column("value")), e.predict(targets))


# ---- fitting ------------------------------------------------------------------------------------


def test_fit_returns_self_and_drops_colocated_samples(vario):
    xy = np.array([[0.0, 0.0], [5.0, 5.0], [5.0, 5.0]])
    e = _Estimator("ordinary", Search(50.0), vario)
    with pytest.warns(UserWarning) as record:
        assert e.fit(xy, [1.0, 2.0, 3.0]) is e
    assert len(record) == 1
    np.testing.assert_array_equal(e.values, [1.0, 2.0])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        e.fit(xy, [1.0, 2.0, 3.0], domains=["a", "b", "c"])
    np.testing.assert_array_equal(e.values, [1.0, 2.0, 3.0])
    assert e._sample_domains == ["a", "b", "c"]


@pytest.mark.parametrize(
    "method, kwargs, message",
    [
        ("ordinary", {"error_variance": [0.1, -1.0]}, "error_variance: expected 3 values, got 2"),
        ("nearest", {"error_variance": [0.1, -0.2, 0.0]}, "error_variance must be >= 0"),
        ("inverse_distance", {"error_variance": [0.0, 0.0, 0.0]},
         "error_variance needs a kriging method"),
        ("ordinary", {"domains": "a", "domain_column": "d"}, "give one of domains or domain_column"),
        ("ordinary", {"values_override": [1.0, 2.0]}, "values: expected 3 values, got 2"),
        ("ordinary", {"values_override": "grade"}, "values names column \"grade\"; that needs a container"),
    ],
)
def test_fit_refusals_keep_the_previous_fit(vario, method, kwargs, message):
    xy = np.array([[0.0, 0.0], [10.0, 0.0], [0.0, 10.0]])
    e = _Estimator(method, Search(50.0), vario).fit(xy[:2], [7.0, 8.0])
    values = kwargs.pop("values_override", [1.0, 2.0, 3.0])
    with pytest.raises(InvalidInput, match=exact(message)):
        e.fit(xy, values, **kwargs)
    np.testing.assert_array_equal(e.values, [7.0, 8.0])


def test_fit_state_attributes(vario):
    e = _Estimator("ordinary", Search(50.0, soft=5.0), vario)
    assert e._sample_domains is None
    with pytest.raises(InvalidInput, match=exact(NOT_FITTED)):
        e.values
    with pytest.raises(InvalidInput, match=exact("Search.soft needs domains at fit")):
        e.fit(np.zeros((1, 2)), [1.0])
    e.fit(np.array([[0.0, 0.0], [1.0, 0.0]]), [1.0, 2.0], domains="a")
    assert e._sample_domains == ["a", "a"]
    ok = _Estimator("ordinary", Search(50.0), vario).fit(
        np.array([[0.0, 0.0], [1.0, 0.0]]), [1.0, 2.0], error_variance=[0.0, 0.0])
    np.testing.assert_array_equal(ok.values, [1.0, 2.0])


def test_error_variance_enters_the_diagonal(vario):
    xy = np.array([[0.0, 0.0], [10.0, 0.0]])
    exact_fit = _Estimator("ordinary", Search(50.0), vario).fit(xy, [1.0, 3.0])
    noisy = _Estimator("ordinary", Search(50.0), vario).fit(xy, [1.0, 3.0], error_variance=[0.5, 0.0])
    at = np.array([[0.0, 0.0]])
    assert exact_fit.predict(at)[0] == pytest.approx(1.0)
    assert 1.0 < noisy.predict(at)[0] < 3.0


# ---- prediction ---------------------------------------------------------------------------------------


def test_predict_refusals(vario, data):
    xy, values = data
    e = _Estimator("ordinary", Search(50.0), vario)
    with pytest.raises(TypeError):
        e.predict(xy, return_variance=1)
    with pytest.raises(InvalidInput, match=exact(NOT_FITTED)):
        e.predict(xy)
    e.fit(xy, values)
    with pytest.raises(InvalidInput, match=exact("give one of domains or domain_column")):
        e.predict(xy, domains="a", domain_column="d")
    with pytest.raises(InvalidInput, match=exact("fitted without domains; predict takes none")):
        e.predict(xy, domains="a")
    d = _Estimator("ordinary", Search(50.0), vario).fit(xy, values, domains="a")
    with pytest.raises(InvalidInput, match=exact("fitted with domains; predict needs domains too")):
        d.predict(xy)


def test_domains_unseen_labels_and_passes(vario):
    xy = np.array([[0.0, 0.0], [1.0, 0.0], [100.0, 0.0], [101.0, 0.0]])
    e = _Estimator("ordinary", [Search(5.0), Search(500.0)], vario).fit(
        xy, [1.0, 1.0, 5.0, 5.0], domains=["ore", "ore", "waste", "waste"])
    targets = np.array([[0.5, 0.0], [100.5, 0.0], [50.0, 0.0], [0.5, 0.0]])
    table = e.predict(targets, diagnostics=True, domains=["ore", "waste", "ore", "oxide"])
    value = np.asarray(table.column("value"))
    np.testing.assert_allclose(value[:3], [1.0, 5.0, 1.0])
    assert np.isnan(value[3])
    np.testing.assert_array_equal(np.asarray(table.column("pass"))[:3], [1.0, 1.0, 2.0])
    for name in table.column_names:
        assert np.isnan(np.asarray(table.column(name))[3]), name
    np.testing.assert_array_equal(np.asarray(table.column("n_other_domain"))[:3], 0.0)


def test_soft_domains_count_other_domain_samples(vario):
    xy = np.array([[0.0, 0.0], [2.0, 0.0], [4.0, 0.0]])
    e = _Estimator("ordinary", Search(50.0, soft=10.0), vario).fit(
        xy, [1.0, 2.0, 3.0], domains=["a", "a", "b"])
    table = e.predict(np.array([[1.0, 0.0]]), diagnostics=True, domains=["a"])
    assert np.asarray(table.column("n_other_domain"))[0] == 1.0
    assert np.asarray(table.column("n_samples"))[0] == 3.0


def test_diagnostics_columns(vario):
    xy = np.array([[0.0, 0.0], [10.0, 0.0], [0.0, 10.0], [10.0, 10.0], [5.0, 20.0], [20.0, 5.0],
                   [30.0, 30.0], [15.0, 25.0]])
    values = np.arange(8.0)
    holes = ["h1", "h1", "h2", "h2", "h3", "h3", "h3", "h1"]
    target = np.array([[6.0, 6.0]])
    for max_samples, reached in [(8, 1.0), (16, 0.0)]:
        e = _Estimator("ordinary", Search(100.0, max_samples=max_samples), vario).fit(
            xy, values, holes=holes)
        t = e.predict(target, diagnostics=True)
        col = {name: np.asarray(t.column(name))[0] for name in t.column_names}
        assert col["n_samples"] == 8 and col["n_holes"] == 3
        assert col["max_samples_reached"] == reached
        assert np.isnan(col["target_met"])
        c0, s2, mu = col["support_variance"], col["variance"], col["lagrange"]
        assert c0 == pytest.approx(NUGGET + SILL)
        assert col["efficiency"] == pytest.approx((c0 - s2) / c0)
        assert col["slope"] == pytest.approx((c0 - s2 - mu) / (c0 - s2 - 2 * mu))
        assert col["estimate_variance"] == pytest.approx(c0 - s2 - 2 * mu)
        assert col["mean_distance"] == pytest.approx(dist(xy, target).mean())
        assert col["negative_weight_sum"] <= 0.0
    idw = _Estimator("inverse_distance", Search(100.0)).fit(xy, values)
    t = idw.predict(target, diagnostics=True)
    assert np.isnan(np.asarray(t.column("negative_weight_sum"))[0])
    empty = idw.predict(np.zeros((0, 2)), diagnostics=True)
    assert empty.num_rows == 0 and len(empty.column_names) == 15


def test_calibrated_passes_report_target_met(vario, data):
    xy, values = data
    e = _Estimator("ordinary", Search(60.0, max_samples=24, min_samples=2, target_efficiency=0.5),
                   vario).fit(xy, values)
    t = e.predict(np.array([[50.0, 50.0], [0.0, 0.0]]), diagnostics=True)
    met = np.asarray(t.column("target_met"))
    assert set(met.tolist()) <= {0.0, 1.0}
    n = np.asarray(t.column("n_samples"))
    eff = np.asarray(t.column("efficiency"))
    assert ((met == 0) | (eff >= 0.5)).all()
    assert (n <= 24).all()


def test_external_drift(vario):
    rng = np.random.default_rng(5)
    xy = rng.uniform(0, 100, (50, 2))
    depth = rng.uniform(0, 10, 50)
    values = 3.0 * depth + 1.0
    pts = PointSet(three(xy), {"depth": depth, "grade": values})
    e = _Estimator("external_drift", Search(1e6, max_samples=50), vario, drift=["depth"])
    with pytest.raises(InvalidInput, match=exact("drift names column \"depth\"; that needs a container")):
        e.fit(xy, values)
    e.fit(pts, "grade")
    tdepth = np.array([2.0, 7.5])
    targets = PointSet(np.array([[30.0, 30.0, 0.0], [60.0, 10.0, 0.0]]), {"depth": tdepth})
    np.testing.assert_allclose(e.predict(targets), 3.0 * tdepth + 1.0, atol=1e-8)
    with pytest.raises(MissingColumn):
        e.predict(PointSet(np.zeros((1, 3)), {"other": [1.0]}))
    with pytest.raises(InvalidInput, match=exact("drift names column \"depth\"; that needs a container")):
        e.predict(np.zeros((1, 2)))


def test_rank_deficient_systems_leave_targets_unestimated(vario):
    # Five samples cannot carry the ten terms of a quadratic drift in 3-D: the
    # system is singular, and a singular target is left NaN rather than given
    # a huge variance.
    rng = np.random.default_rng(0)
    xyz = rng.uniform(0, 20, (5, 3))
    e = _Estimator("universal", Search(100.0), vario, degree=2).fit(xyz, rng.uniform(1, 2, 5))
    value, variance = e.predict(np.array([[5.0, 5.0, 5.0]]), return_variance=True)
    assert np.isnan(value).all() and np.isnan(variance).all()
    # The linear drift over the same samples is solvable.
    e = _Estimator("universal", Search(100.0), vario, degree=1).fit(xyz, rng.uniform(1, 2, 5))
    value, variance = e.predict(np.array([[5.0, 5.0, 5.0]]), return_variance=True)
    assert np.isfinite(value).all() and 0 <= variance[0] < vario.sill * 2


def test_bayesian_prior_must_match_the_drift_of_the_samples(vario, data):
    xy, values = data  # flat: z carries no spread, so a linear drift has 3 terms
    e = _Estimator("bayesian", Search(100.0), vario, degree=1, prior_mean=[0] * 4, prior_variance=[1] * 4)
    with pytest.raises(InvalidInput, match=exact("prior_mean needs 3 values for a degree-1 drift over these samples, got 4")):
        e.fit(xy, values)
    ok = _Estimator("bayesian", Search(100.0), vario, degree=1, prior_mean=[0] * 3, prior_variance=[1] * 3)
    assert np.isfinite(ok.fit(xy, values).predict(xy[:3])).all()


# ---- the estimator classes of gralven.estimation ---------------------------------------------

from gralven import LocalAnisotropy, _gralven  # noqa: E402
from gralven import estimation  # noqa: E402

ANISO = Variogram([("spherical", 0.9, 45.0)], nugget=0.1, rotation=(30.0, 0.0, 0.0),
                  ratios=(0.5, 0.5))
TWO_STRUCTURES = Variogram([("spherical", 0.4, 15.0), ("exponential", 0.6, 60.0)], nugget=0.1)

# (class, its arguments, the _Estimator method, the variogram and options of the same estimator).
CLASS_CASES = [
    ("OrdinaryKriging", (ANISO,), {}, "ordinary", ANISO, {}),
    ("SimpleKriging", (ANISO,), {"mean": 0.2}, "simple", ANISO, {"mean": 0.2}),
    ("IndicatorKriging", (ANISO,), {"threshold": 0.1}, "indicator", ANISO, {"threshold": 0.1}),
    ("UniversalKriging", (ANISO,), {"degree": 1}, "universal", ANISO, {"degree": 1}),
    ("ExternalDriftKriging", (ANISO,), {"drift": "depth"}, "external_drift", ANISO,
     {"drift": "depth"}),
    ("FactorialKriging", (TWO_STRUCTURES,), {"structures": [1], "nugget": True}, "factorial",
     TWO_STRUCTURES, {"structures": [1], "nugget": True}),
    ("BlockKriging", (ANISO,), {"size": (10.0, 8.0, 2.0), "discretization": (3, 3, 2)}, "block",
     ANISO, {"size": (10.0, 8.0, 2.0), "discretization": (3, 3, 2)}),
    ("BayesianKriging", (ANISO,), {"prior_mean": [0.1], "prior_variance": [0.5]}, "bayesian",
     ANISO, {"prior_mean": [0.1], "prior_variance": [0.5]}),
    ("InverseDistance", (), {"power": 3.0, "variogram": ANISO}, "inverse_distance", ANISO,
     {"power": 3.0}),
    ("InverseDistance", (), {}, "inverse_distance", None, {}),
    ("NearestNeighbor", (), {"variogram": ANISO}, "nearest", ANISO, {}),
    ("MovingAverage", (), {}, "moving_average", None, {}),
    ("MovingMedian", (), {"variogram": ANISO}, "moving_median", ANISO, {}),
    ("LocalLeastSquares", (), {"degree": 1}, "local_least_squares", None, {"degree": 1}),
]
CLASS_IDS = [f"{c[0]}-{i}" for i, c in enumerate(CLASS_CASES)]
PASSES = [Search(25.0, max_samples=8, min_samples=4), Search(80.0, max_samples=12)]


def build(name, args, kwargs, search=PASSES):
    return getattr(estimation, name)(*args, search, **kwargs)


@pytest.fixture(scope="module")
def samples():
    rng = np.random.default_rng(11)
    xyz = np.column_stack([rng.uniform(0, 100, (80, 2)), rng.uniform(0, 20, 80)])
    au = np.sin(xyz[:, 0] / 15.0) + 0.3 * np.cos(xyz[:, 1] / 10.0) + 0.02 * xyz[:, 2]
    holes = np.arange(80) // 4
    pts = PointSet(xyz, {"au": au, "depth": xyz[:, 2]})
    targets = PointSet(np.column_stack([rng.uniform(-10, 110, (40, 2)), rng.uniform(0, 20, 40)]),
                       {"depth": rng.uniform(0, 20, 40)})
    field = LocalAnisotropy(targets.coords, np.tile((60.0, 0.0, 0.0), (40, 1)),
                            np.tile((0.5, 0.5), (40, 1)))
    return pts, targets, holes, field


def outcome(call):
    """A call's result, or its exception's type and message."""
    try:
        return call()
    except Exception as e:  # noqa: BLE001
        return (type(e), str(e))


def assert_same(a, b):
    if isinstance(a, tuple) and a and isinstance(a[0], type):
        assert a == b
    elif isinstance(a, tuple):
        assert isinstance(b, tuple) and len(a) == len(b)
        for x, y in zip(a, b):
            assert_same(x, y)
    elif hasattr(a, "column_names"):
        assert a.column_names == b.column_names
        for c in a.column_names:
            np.testing.assert_array_equal(np.asarray(a.column(c)), np.asarray(b.column(c)))
    elif hasattr(a, "weights"):
        np.testing.assert_array_equal(a.weights, b.weights)
        assert a.mean == b.mean or (np.isnan(a.mean) and np.isnan(b.mean))
    else:
        np.testing.assert_array_equal(a, b)
        assert type(a) is type(b)


@pytest.mark.parametrize("name, args, kwargs, method, vario, options", CLASS_CASES, ids=CLASS_IDS)
def test_each_class_gives_what_its_estimator_gives(samples, name, args, kwargs, method, vario,
                                                   options):
    pts, targets, holes, field = samples
    mine = build(name, args, kwargs)
    theirs = _Estimator(method, PASSES, vario, **options)
    assert type(mine) is getattr(estimation, name)
    assert mine._state() == theirs._state()
    assert mine.fit(pts, "au", holes=holes) is mine
    theirs.fit(pts, "au", holes=holes)
    assert mine._state() == theirs._state()
    calls = [
        lambda e: e.predict(targets),
        lambda e: e.predict(targets, return_variance=True),
        lambda e: e.predict(targets, diagnostics=True),
        lambda e: e.predict(targets, anisotropy=field, return_variance=True),
        lambda e: e.cross_validate(),
        lambda e: e.cross_validate(folds=4),
        lambda e: e._declustering(pts, "au", targets),
        lambda e: e.values,
    ]
    for call in calls:
        assert_same(outcome(lambda: call(mine)), outcome(lambda: call(theirs)))
    estimates = mine.predict(targets)
    assert np.isfinite(estimates).sum() > 20  # the comparison is not between empty results


@pytest.mark.parametrize("name, args, kwargs, method, vario, options", CLASS_CASES, ids=CLASS_IDS)
def test_defaults_are_those_of_the_estimator(name, args, kwargs, method, vario, options):
    cls = getattr(estimation, name)
    required = {p.name: kwargs[p.name] for p in inspect.signature(cls).parameters.values()
                if p.kind is p.KEYWORD_ONLY and p.default is p.empty}
    search = Search(50.0)
    lent = {"variogram": kwargs["variogram"]} if "variogram" in kwargs else {}
    mine = cls(*args, search, **required, **lent)
    theirs = _Estimator(method, search, vario, **required)
    assert mine._state() == theirs._state()


def test_signatures_read_and_options_are_keyword_only():
    expected = {
        "OrdinaryKriging": "(variogram, search)",
        "SimpleKriging": "(variogram, search, *, mean=0.0)",
        "IndicatorKriging": "(variogram, search, *, threshold=0.0)",
        "UniversalKriging": "(variogram, search, *, degree=1)",
        "ExternalDriftKriging": "(variogram, search, *, drift, degree=0)",
        "FactorialKriging": "(variogram, search, *, structures=(), nugget=False)",
        "BlockKriging": "(variogram, search, *, size, discretization=(4, 4, 1))",
        "BayesianKriging": "(variogram, search, *, prior_mean, prior_variance, degree=0)",
        "InverseDistance": "(search, *, power=2.0, variogram=None)",
        "NearestNeighbor": "(search, *, variogram=None)",
        "MovingAverage": "(search, *, variogram=None)",
        "MovingMedian": "(search, *, variogram=None)",
        "LocalLeastSquares": "(search, *, degree=1, variogram=None)",
    }
    for name, text in expected.items():
        cls = getattr(estimation, name)
        plain = inspect.signature(cls).replace(
            parameters=[p.replace(annotation=inspect.Parameter.empty)
                        for p in inspect.signature(cls).parameters.values()],
            return_annotation=inspect.Signature.empty)
        assert str(plain) == text, name
        assert name in estimation.__all__
    fit = inspect.signature(estimation.OrdinaryKriging.fit)
    assert list(fit.parameters) == ["self", "coords", "values", "holes", "error_variance",
                                    "domains", "domain_column"]


@pytest.mark.parametrize("name", sorted({c[0] for c in CLASS_CASES}))
def test_docstrings_describe_every_argument_and_show_an_example(name):
    doc = inspect.getdoc(getattr(estimation, name))
    params = doc[doc.index("Parameters\n----------"):doc.index("Examples\n--------")]
    for p in inspect.signature(getattr(estimation, name)).parameters:
        assert re.search(rf"^{p} :", params, re.M), (name, p)
    example = doc[doc.index("Examples\n--------"):].splitlines()[2:]
    assert [line[:4] for line in example] == [">>> "] * 3, name


def test_errors_are_the_estimators_named_after_the_class(vario):
    ok = estimation.OrdinaryKriging(vario, Search(50.0))
    for call in (lambda: ok.predict([[0.0, 0.0]]), ok.cross_validate, lambda: ok.values):
        with pytest.raises(InvalidInput, match=exact(
                "OrdinaryKriging is not fitted; call fit first")):
            call()
    with pytest.raises(InvalidInput, match=exact("kriging needs a variogram")):
        estimation.SimpleKriging(None, Search(50.0))
    with pytest.raises(InvalidInput, match=exact("size needs 2 or 3 values")):
        estimation.BlockKriging(vario, Search(50.0), size=(1.0,))
    with pytest.raises(TypeError, match=re.escape(
            "BlockKriging.__init__() missing 1 required keyword-only argument: 'size'")):
        estimation.BlockKriging(vario, Search(50.0))
    with pytest.raises(TypeError, match=re.escape("OrdinaryKriging.fit()")):
        ok.fit([[0.0, 0.0]])
    ed = estimation.ExternalDriftKriging(vario, Search(50.0), drift="d")
    with pytest.raises(InvalidInput, match=exact(
            "cross-validation is not yet supported for external-drift kriging")):
        ed.cross_validate()
    # A failed fit leaves the fitted samples as they were.
    ok.fit([[0.0, 0.0], [1.0, 0.0]], [1.0, 2.0])
    with pytest.raises(InvalidInput):
        ok.fit([[0.0, 0.0]], [float("nan")])
    np.testing.assert_array_equal(ok.values, [1.0, 2.0])


def test_repr_names_the_class_and_its_options(vario):
    b = estimation.BlockKriging(vario, Search(50.0), size=(10, 10))
    assert repr(b) == "BlockKriging(size=(10.0, 10.0, 1.0), discretization=(4, 4, 1))"
    assert repr(estimation.OrdinaryKriging(vario, Search(50.0))) == "OrdinaryKriging()"
    ed = estimation.ExternalDriftKriging(vario, Search(50.0), drift="depth")
    assert repr(ed) == "ExternalDriftKriging(drift=['depth'], degree=0)"
    idw = estimation.InverseDistance(Search(50.0)).fit([[0.0, 0.0], [1.0, 1.0]], [1.0, 2.0])
    assert repr(idw) == "InverseDistance(power=2.0, samples=2)"


def test_with_search_and_point_support_keep_a_class(vario, data):
    xy, values = data
    b = estimation.BlockKriging(vario, Search(50.0), size=(10, 10)).fit(xy, values)
    wider = b.with_search(Search(80.0))
    assert type(wider) is estimation.BlockKriging and repr(wider) == repr(b)
    np.testing.assert_array_equal(wider.values, b.values)
    point = b._point_support()
    assert type(point) is estimation.OrdinaryKriging
    np.testing.assert_array_equal(
        point.predict(xy[:5]), _Estimator("ordinary", Search(50.0), vario).fit(xy, values).predict(xy[:5]))


def test_a_type_checker_knows_the_classes(tmp_path):
    pytest.importorskip("mypy")
    import subprocess
    import sys

    from mypy_env import mypy_env

    code = (
        "import numpy as np\n"
        "import gralven\n"
        "from gralven.estimation import OrdinaryKriging, InverseDistance\n"
        "v = gralven.Variogram([('spherical', 1.0, 50.0)])\n"
        "ok = OrdinaryKriging(v, gralven.Search(50.0)).fit(np.zeros((2, 2)), [1.0, 2.0])\n"
        "reveal_type(ok)\n"
        "OrdinaryKriging(v)\n"
        "InverseDistance(gralven.Search(50.0), 2.0)\n"
        "InverseDistance.from_parquet('x.parquet').predict(np.zeros((1, 2)))\n"
    )
    src = tmp_path / "use.py"
    src.write_text(code, encoding="utf-8")
    out = subprocess.run(
        [sys.executable, "-m", "mypy", "--follow-imports=silent", "--no-error-summary",
         "--cache-dir", str(tmp_path / "cache"), str(src)],
        cwd=tmp_path, env=mypy_env(), capture_output=True, text=True)
    lines = out.stdout.splitlines()
    assert 'use.py:6: note: Revealed type is "gralven.estimation.OrdinaryKriging"' in lines, \
        out.stdout + out.stderr
    # A missing search and a positional option are refused; nothing else is.
    errors = [int(line.split(":")[1]) for line in lines if ": error:" in line]
    assert errors == [7, 8], out.stdout


@pytest.mark.parametrize("with_field", [False, True])
def test_ctrl_c_stops_predict_and_leaves_the_estimator_as_it_was(vario, with_field):
    # Two million targets, each kriged from 64 neighbours: many seconds of
    # work on any machine, with or without a local anisotropy field.
    rng = np.random.default_rng(3)
    xy = rng.uniform(0, 1000, (20_000, 2))
    est = _Estimator("ordinary", Search(1e9, max_samples=64, min_samples=64), vario).fit(
        xy, rng.normal(size=20_000))
    targets = rng.uniform(0, 1000, (2_000_000, 2))
    options = {}
    if with_field:
        nodes = np.column_stack([rng.uniform(0, 1000, (100, 2)), np.zeros(100)])
        options["anisotropy"] = LocalAnisotropy(nodes, np.tile([30.0, 0.0, 0.0], (100, 1)),
                                                np.tile([0.5, 1.0], (100, 1)))
    before = est.predict(targets[:50], return_variance=True, **options)

    def interrupt(signum, frame):
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, interrupt)
    # Late enough that the kriging itself is running.
    sent = time.monotonic() + 1.0
    signal.setitimer(signal.ITIMER_REAL, 1.0)
    try:
        with pytest.raises(KeyboardInterrupt):
            est.predict(targets, return_variance=True, **options)
        raised = time.monotonic()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    # Well under a second on an idle machine; the margin is for loaded ones.
    assert raised - sent < 2.0
    after = est.predict(targets[:50], return_variance=True, **options)
    for a, b in zip(after, before):
        assert a.tobytes() == b.tobytes()


# ---- the unit of the values on the estimates ---------------------------------------------------

from gralven import grade_tonnage, units  # noqa: E402
from gralven._units import UnitArray  # noqa: E402

UNIT_XYZ = np.column_stack([np.random.default_rng(5).uniform(0, 100, (40, 2)), np.zeros(40)])
UNIT_AU = np.random.default_rng(6).uniform(0.5, 3.0, 40)
UNIT_VARIO = Variogram([("spherical", 1.0, 50.0)], nugget=0.1)


def unit_samples(how):
    """(coords, values) of the same samples, their unit "g/t" told in one way."""
    if how == "column":
        return PointSet(UNIT_XYZ, {"au": UNIT_AU}, length_unit="m").with_units({"au": "g/t"}), "au"
    if how == "unit array":
        return UNIT_XYZ, UnitArray(UNIT_AU, "g/t")
    if how == "project default":
        # Built before the default exists: the column itself has no unit.
        return PointSet(UNIT_XYZ, {"au": UNIT_AU}), "au"
    return UNIT_XYZ, UNIT_AU


@pytest.mark.parametrize("how, unit", [("column", "g/t"), ("unit array", "g/t"),
                                       ("project default", "g/t"), ("plain", None)])
def test_estimates_carry_the_unit_of_the_values(how, unit):
    coords, values = unit_samples(how)
    plain = _Estimator("ordinary", Search(60.0), UNIT_VARIO).fit(UNIT_XYZ, UNIT_AU)
    targets = UNIT_XYZ[:7] + 3.0
    with units(columns={"au": "g/t"}):
        ok = estimation.OrdinaryKriging(UNIT_VARIO, Search(60.0)).fit(coords, values)
    results = [
        (ok.predict(targets), plain.predict(targets), unit),
        *zip(ok.predict(targets, return_variance=True),
             plain.predict(targets, return_variance=True), (unit, unit and f"({unit})^2")),
        *zip(ok.cross_validate(), plain.cross_validate(), (unit, unit and f"({unit})^2")),
    ]
    for mine, theirs, expected in results:
        np.testing.assert_array_equal(mine, theirs)
        if expected is None:
            # Without a unit: the very arrays the estimator gives.
            assert type(mine) is np.ndarray
        else:
            assert type(mine) is UnitArray and mine.unit == expected
    table = ok.predict(targets, diagnostics=True)
    expected = {} if unit is None else {
        "value": "g/t", "variance": "(g/t)^2", "lagrange": "(g/t)^2",
        "support_variance": "(g/t)^2", "estimate_variance": "(g/t)^2"}
    if how == "column":
        expected["mean_distance"] = "m"
    assert table.units == expected


def test_indicator_probabilities_and_a_new_fit_have_no_unit():
    coords, values = unit_samples("column")
    ik = estimation.IndicatorKriging(UNIT_VARIO, Search(60.0), threshold=1.5).fit(coords, values)
    assert type(ik.predict(UNIT_XYZ[:3])) is np.ndarray
    assert all(type(a) is np.ndarray for a in ik.cross_validate())
    # A later fit on plain data replaces the units, all three.
    ok = estimation.OrdinaryKriging(UNIT_VARIO, Search(60.0)).fit(coords, values)
    assert ok._units == ("g/t", None, "m")
    ok.fit(UNIT_XYZ, UNIT_AU)
    assert ok._units == (None, None, None)
    assert type(ok.predict(UNIT_XYZ[:3])) is np.ndarray
    # A failed fit keeps them.
    ok.fit(coords, values)
    with pytest.raises(InvalidInput):
        ok.fit(UNIT_XYZ[:2], [1.0, float("nan")])
    assert ok._units == ("g/t", None, "m")


def test_a_kriged_grade_in_a_block_model_reports_metal_in_units():
    coords, values = unit_samples("column")
    model = BlockModel((0, 0, -5), (10, 10, 10), (10, 10, 1), length_unit="m")
    grade = estimation.OrdinaryKriging(UNIT_VARIO, Search(60.0)).fit(coords, values).predict(model)
    model = model.with_column("au", grade).with_column("rho", np.full(100, 2.5)).with_units(
        {"rho": "t/m^3"})
    assert model.units["au"] == "g/t"
    table = grade_tonnage("au", [0.0], density="rho", data=model)
    assert table.units["mean_grade"] == "g/t" and table.units["metal"].endswith("metal")


def test_targets_in_another_length_unit_or_crs_are_refused():
    pts = PointSet(UNIT_XYZ, {"au": UNIT_AU}, length_unit="m", crs="EPSG:32633")
    ok = estimation.OrdinaryKriging(UNIT_VARIO, Search(60.0)).fit(pts, "au")
    assert ok._units == (None, "EPSG:32633", "m")
    with pytest.raises(InvalidInput, match=exact(
            "samples are in m and targets in ft; convert one with to_length_unit('m')")):
        ok.predict(PointSet(UNIT_XYZ[:3], length_unit="ft"))
    with pytest.raises(InvalidInput, match=exact(
            "samples are in CRS EPSG:32633 and targets in EPSG:4326; give them one CRS")):
        ok.predict(PointSet(UNIT_XYZ[:3], length_unit="m", crs="EPSG:4326"))
    # Targets that do not say are taken to match.
    expected = ok.predict(UNIT_XYZ[:3])
    np.testing.assert_array_equal(ok.predict(PointSet(UNIT_XYZ[:3], length_unit="m")), expected)


def test_units_survive_a_file_and_a_new_search(tmp_path):
    coords, values = unit_samples("column")
    ok = estimation.OrdinaryKriging(UNIT_VARIO, Search(60.0)).fit(coords, values)
    path = tmp_path / "ok.parquet"
    ok.to_parquet(path)
    for again in (estimation.OrdinaryKriging.from_parquet(path),
                  estimation.OrdinaryKriging._from_state(*ok._state()), ok.with_search(Search(80.0))):
        estimates, variances = again.predict(UNIT_XYZ[:4], return_variance=True)
        assert (estimates.unit, variances.unit) == ("g/t", "(g/t)^2")
        with pytest.raises(InvalidInput, match="^samples are in m and targets in ft"):
            again.predict(PointSet(UNIT_XYZ[:3], length_unit="ft"))


ANISO_FT = Variogram([("spherical", 0.9, 45.0)], nugget=0.1, rotation=(30.0, 0.0, 0.0),
                    ratios=(0.5, 0.5), length_unit="ft")
TWO_STRUCTURES_FT = Variogram([("spherical", 0.4, 15.0), ("exponential", 0.6, 60.0)], nugget=0.1,
                              length_unit="ft")
IN_FT = {id(ANISO): ANISO_FT, id(TWO_STRUCTURES): TWO_STRUCTURES_FT}


def length_samples(unit):
    return PointSet(UNIT_XYZ, {"au": UNIT_AU, "depth": UNIT_XYZ[:, 0] / 10.0}, length_unit=unit)


LENGTH_SAMPLES = length_samples("m")
MISMATCH = ("the variogram and search lengths are in ft and samples in m; convert one with "
            "to_length_unit('ft')")


def in_units(name, args, kwargs, search_unit, vario_unit):
    """The class's estimator of CLASS_CASES with its search (and variogram,
    where it has one) in these length units."""
    def swap(v):
        return IN_FT[id(v)] if vario_unit == "ft" and isinstance(v, Variogram) else v
    search = Search(60.0, length_unit=search_unit)
    return build(name, tuple(map(swap, args)), {k: swap(v) for k, v in kwargs.items()}, search)


@pytest.mark.parametrize("name, args, kwargs, method, vario, options", CLASS_CASES, ids=CLASS_IDS)
def test_lengths_in_another_unit_than_the_samples_are_refused(name, args, kwargs, method, vario,
                                                             options):
    # (search unit, variogram unit, samples' length unit, refused)
    cases = [("ft", None, "m", True), ("ft", "ft", "ft", False), ("ft", None, None, False),
             (None, None, "m", False)]
    if vario is not None:
        cases += [(None, "ft", "m", True), ("ft", "ft", "m", True)]
    for search_unit, vario_unit, samples_unit, refused in cases:
        e = in_units(name, args, kwargs, search_unit, vario_unit)
        coords = length_samples(samples_unit)
        if not refused:
            assert e.fit(coords, "au") is e
            continue
        with pytest.raises(InvalidInput, match=exact(MISMATCH)):
            e.fit(coords, "au")
        with pytest.raises(InvalidInput, match="is not fitted"):
            e.values
    # Nor may a new search bring lengths in another unit to fitted samples.
    fitted = in_units(name, args, kwargs, None, None).fit(LENGTH_SAMPLES, "au")
    with pytest.raises(InvalidInput, match=exact(MISMATCH)):
        fitted.with_search(Search(60.0, length_unit="ft"))


def test_the_variogram_and_the_search_share_one_length_unit():
    import gralven

    in_ft = Variogram([("spherical", 1.0, 40.0)], length_unit="ft")
    for make in (lambda s: estimation.OrdinaryKriging(in_ft, s),
                 lambda s: estimation.NearestNeighbor(s, variogram=in_ft),
                 lambda s: _Estimator("ordinary", s, in_ft)):
        with pytest.raises(InvalidInput, match=exact(
                "the variogram and search lengths are in ft and m; give them one length unit")):
            make(Search("50 m"))
        e = make(Search(50.0))
        with pytest.raises(InvalidInput, match="^the variogram and search lengths are in ft and m"):
            e.with_search([Search(50.0), Search("80 m")])
        # The variogram's unit stays with the estimator after a new search and a file.
        again = _Estimator._from_state(*e.with_search(Search(80.0))._state())
        with pytest.raises(InvalidInput, match=exact(MISMATCH)):
            again.fit(LENGTH_SAMPLES, UNIT_AU)
    # _Estimator itself and the declustering weights refuse as the classes do.
    with pytest.raises(InvalidInput, match=exact(MISMATCH)):
        _Estimator("nearest", Search("50 ft")).fit(LENGTH_SAMPLES, UNIT_AU)
    with pytest.raises(InvalidInput, match=exact(MISMATCH)):
        gralven.weight_declustering(estimation.InverseDistance(Search("50 ft")), LENGTH_SAMPLES,
                                    "au", UNIT_XYZ[:3])
    # Samples in the search's unit fit, and a new search in it is taken.
    ok = estimation.NearestNeighbor(Search("50 m")).fit(LENGTH_SAMPLES, "au")
    assert ok.with_search(Search("80 m")).values.size == ok.values.size


# ---- a user's subclass -------------------------------------------------------------------------


def test_a_subclass_keeps_its_own_methods_and_the_package_its_classes(tmp_path):
    class Capped(estimation.OrdinaryKriging):
        """Kriged grades capped at 2."""

        def fit(self, coords, values, **kwargs):
            self.fits = getattr(self, "fits", 0) + 1
            return super().fit(coords, values, **kwargs)

        def predict(self, targets, **kwargs):
            return np.minimum(super().predict(targets, **kwargs), 2.0)

    class Leaf(Capped):
        @classmethod
        def from_parquet(cls, path):
            out = super().from_parquet(path)
            out.loaded = True
            return out

    targets = UNIT_XYZ + 2.0
    plain = estimation.OrdinaryKriging(UNIT_VARIO, Search(60.0)).fit(UNIT_XYZ, UNIT_AU)
    assert plain.predict(targets).max() > 2.0  # the cap bites
    for cls in (Capped, Leaf):
        e = cls(UNIT_VARIO, Search(60.0)).fit(UNIT_XYZ, UNIT_AU)
        assert e.fits == 1
        np.testing.assert_array_equal(e.predict(targets), np.minimum(plain.predict(targets), 2.0))
        # The shared methods it does not define are its own copies, named after it.
        with pytest.raises(TypeError, match=re.escape(f"{cls.__name__}.cross_validate()")):
            e.cross_validate(4)
        assert type(e.with_search(Search(80.0))) is cls
        path = tmp_path / f"{cls.__name__}.parquet"
        e.to_parquet(path)
        loaded = cls.from_parquet(path)
        assert type(loaded) is cls and getattr(loaded, "loaded", False) == (cls is Leaf)
        np.testing.assert_array_equal(loaded.predict(targets), e.predict(targets))
        assert type(cls._from_state(*e._state())) is cls
        # The file is the package class's: it loads without the subclass, and
        # the subclass loads the package class's files.
        assert type(estimation.OrdinaryKriging.from_parquet(path)) is estimation.OrdinaryKriging
        plain.to_parquet(path)
        assert type(cls.from_parquet(path)) is cls
        with pytest.raises(InvalidInput, match=exact(
                f'{cls.__name__} cannot load a "simple" estimator')):
            cls._from_state(*estimation.SimpleKriging(UNIT_VARIO, Search(60.0))._state())
    # The package's classes keep their places.
    assert estimation._EstimatorClass._by_method["ordinary"] is estimation.OrdinaryKriging
    block = estimation.BlockKriging(UNIT_VARIO, Search(60.0), size=(5, 5)).fit(UNIT_XYZ, UNIT_AU)
    assert type(block._point_support()) is estimation.OrdinaryKriging


@pytest.mark.parametrize("name", sorted({c[0] for c in CLASS_CASES}))
def test_estimators_neither_copy_nor_pickle(name):
    import copy
    import pickle

    class Mine(getattr(estimation, name)):
        pass

    case = next(c for c in CLASS_CASES if c[0] == name)
    for cls in (getattr(estimation, name), Mine):
        e = cls(*case[1], Search(60.0), **case[2]).fit(LENGTH_SAMPLES, "au")
        advice = (f"save it with to_parquet and load it with {cls.__name__}.from_parquet, or "
                  "build ")
        for attempt, text in [(pickle.dumps, f"cannot pickle '{cls.__name__}' object: {advice}"
                                             "it in the worker"),
                              (copy.copy, f"cannot copy '{cls.__name__}' object: {advice}a new one"),
                              (copy.deepcopy, f"cannot copy '{cls.__name__}' object: {advice}"
                                              "a new one")]:
            with pytest.raises(TypeError, match=exact(text)):
                attempt(e)


def test_a_subclass_keeps_its_attributes_through_a_new_search(tmp_path):
    class Capped(estimation.NearestNeighbor):
        def __init__(self, search, cap):
            super().__init__(search)
            self.cap = cap

        def fit(self, coords, values, **kwargs):
            return super().fit(coords, np.minimum(values, self.cap), **kwargs)

    e = Capped(Search(60.0), 2.0).fit(UNIT_XYZ, UNIT_AU)
    wider = e.with_search(Search(80.0))
    assert type(wider) is Capped and wider.cap == 2.0
    # The two are independent: refitting one leaves the other as it was.
    assert wider.fit(UNIT_XYZ[:5], UNIT_AU[:5] + 10.0).values.tolist() == [2.0] * 5
    np.testing.assert_array_equal(e.values, np.minimum(UNIT_AU, 2.0))
    wider.cap = 1.0
    assert e.cap == 2.0
    # A file gives back what the package class saved, built without __init__.
    path = tmp_path / "capped.parquet"
    e.to_parquet(path)
    loaded = Capped.from_parquet(path)
    assert type(loaded) is Capped and not hasattr(loaded, "cap")


def test_the_modules_show_only_their_api():
    import types

    import gralven

    for module in (gralven, estimation):
        shown = {n for n in dir(module) if not n.startswith("_")}
        submodules = {n for n in shown if isinstance(getattr(module, n), types.ModuleType)}
        assert shown - submodules == {n for n in module.__all__ if not n.startswith("_")}
        assert all(hasattr(module, n) for n in module.__all__), module.__name__
