import json
import math
import re
import warnings

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest
from scipy.special import ndtri

import gralven
import gralven.estimation
from gralven import BlockModel, HighGrade, IndicatorSummary, MultigaussianKriging, PointSet, Search, Variogram
from gralven._units import UnitArray
from gralven.errors import InvalidInput, MissingColumn

NOT_FITTED = "MultigaussianKriging is not fitted; call fit first"
CLAMP = "invalid parameters: multi-Gaussian kriging does not clamp high grades; use mode drop"
TAILS = "invalid parameters: tails must be finite with lower <= upper"
NUGGET, SILL, RANGE = 0.05, 0.95, 40.0


def exact(text):
    return "^" + re.escape(text) + "$"


@pytest.fixture
def vario():
    return Variogram([("spherical", SILL, RANGE)], nugget=NUGGET)


@pytest.fixture
def search():
    return Search(200.0, max_samples=100)


@pytest.fixture
def data():
    rng = np.random.default_rng(7)
    xy = rng.uniform(0, 100, (40, 2))
    values = np.exp(np.sin(xy[:, 0] / 20.0) + rng.normal(0, 0.4, 40))
    return xy, values


@pytest.fixture
def fitted(vario, search, data):
    return MultigaussianKriging(vario, search).fit(*data)


TARGETS = np.array([[50.0, 50.0], [12.0, 80.0], [1e6, 1e6]])  # the last beyond every search


# ---- construction -----------------------------------------------------------------------


@pytest.mark.parametrize(
    "search_arg, kwargs, message",
    [
        ("s", {"tails": (5.0, 4.0)}, TAILS),
        ("s", {"tails": (0.0, float("inf"))}, TAILS),
        ("s", {"tails": (float("nan"), 1.0)}, TAILS),
        ([], {}, "search needs at least one Search"),
        ("text", {}, "search must be a Search or a sequence of Search"),
        # No variance: every kriging system is singular, every estimate NaN.
        ("s", {"variogram": Variogram([("spherical", 0.0, 10.0)])}, "kriging needs a variogram with a total sill > 0"),
        ("soft", {}, "MultigaussianKriging does not take domains; Search.soft works with SGS, "
         "TurningBands and the kriging, inverse-distance, nearest-neighbor and interpolation estimators"),
    ],
)
def test_constructor_refusals(vario, search, search_arg, kwargs, message):
    objects = {"s": search, "text": "text", "soft": Search(50.0, soft={("a", "b"): 10.0})}
    arg = objects[search_arg] if isinstance(search_arg, str) else search_arg
    kwargs = dict(kwargs)
    with pytest.raises(InvalidInput, match=exact(message)):
        MultigaussianKriging(kwargs.pop("variogram", vario), arg, **kwargs)


def test_constructor_tails_are_checked_before_the_search(vario):
    with pytest.raises(InvalidInput, match=exact(TAILS)):
        MultigaussianKriging(vario, [], tails=(2.0, 1.0))


@pytest.mark.parametrize(
    "args, kwargs",
    [
        (("text", "s"), {}),
        (("v", "s"), {"tails": 1.0}),
        (("v", "s"), {"tails": (1.0, 2.0, 3.0)}),
        (("v", "s"), {"tails": ("a", 2.0)}),
    ],
)
def test_constructor_type_errors(vario, search, args, kwargs):
    objects = {"v": vario, "s": search}
    with pytest.raises(TypeError):
        MultigaussianKriging(*[objects.get(a, a) for a in args], **kwargs)


def test_equal_tails_pass(vario, search, data):
    m = MultigaussianKriging(vario, search, tails=(5.0, 5.0)).fit(*data)
    assert np.isfinite(m.predict(TARGETS[:1]).mean).all()


# ---- against a direct computation -------------------------------------------------------------


def simple_kriging(xy, values, target):
    """Simple kriging about 0 with the fixture's variogram: estimate, variance."""

    def cov(h):
        r = np.minimum(h / RANGE, 1.0)
        return np.where(h > 0, SILL - SILL * (1.5 * r - 0.5 * r**3), SILL + NUGGET)

    d = np.sqrt(((xy[:, None, :] - xy[None, :, :]) ** 2).sum(-1))
    c0 = cov(np.sqrt(((xy - target) ** 2).sum(-1)))
    w = np.linalg.solve(cov(d), c0)
    return float(w @ values), float(SILL + NUGGET - w @ c0)


def test_gaussian_scores_give_simple_kriging(vario):
    # Values that are the normal scores of their own ranks: the fitted
    # transform is the identity across the data.
    n = 200
    rng = np.random.default_rng(11)
    values = rng.permutation(ndtri((np.arange(n) + 0.5) / n))
    xy = rng.uniform(0, 100, (n, 2))
    m = MultigaussianKriging(vario, Search(1e9, max_samples=n)).fit(xy, values)
    targets = np.array([[20.0 + 15 * i, 30.0 + 10 * j] for i in range(4) for j in range(4)])
    r = m.predict(targets, cutoffs=[0.0])
    checked = 0
    for i, t in enumerate(targets):
        est, var = simple_kriging(xy, values, t)
        if abs(est) + 2.9 * np.sqrt(var) >= values.max():
            continue  # the outer classes would reach the tails
        checked += 1
        assert r.mean[i] == pytest.approx(est, abs=1e-7)
        # The probability above 0 of N(est, var), exactly.
        assert r.probability_above[i, 0] == pytest.approx(0.5 * (1 + math.erf(est / np.sqrt(2 * var))), abs=1e-9)
    assert checked >= len(targets) // 2


# ---- fit ----------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"values": "nan"}, "values must be finite; drop missing values first"),
        ({"values": "short"}, "values: expected 40 values, got 39"),
        ({"weights": "zeros"}, "weights must be >= 0 and not all 0"),
        ({"weights": "negative"}, "weights must be >= 0 and not all 0"),
        ({"weights": "nan"}, "weights must be finite; drop missing values first"),
        ({"weights": "short"}, "weights: expected 40 values, got 39"),
    ],
)
def test_fit_refusals_keep_the_previous_fit(fitted, data, kwargs, message):
    xy, values = data
    before = fitted.predict(TARGETS[:2]).mean
    bad = {
        "nan": np.where(np.arange(40) == 3, np.nan, 1.0),
        "short": np.ones(39),
        "zeros": np.zeros(40),
        "negative": np.where(np.arange(40) == 0, -1.0, 1.0),
    }
    v = bad[kwargs["values"]] * values[: len(bad[kwargs["values"]])] if "values" in kwargs else values
    w = bad[kwargs["weights"]] if "weights" in kwargs else None
    with pytest.raises(InvalidInput, match=exact(message)):
        fitted.fit(xy, UnitArray(v, "g/t"), weights=w)
    np.testing.assert_array_equal(fitted.predict(TARGETS[:2]).mean, before)
    assert "unit" not in json.loads(fitted._state()[0])


def test_fit_reads_columns_and_returns_itself(vario, search, data):
    xy, values = data
    ps = PointSet(np.column_stack([xy, np.zeros(len(xy))]), {"au": values, "w": np.ones(len(xy))})
    m = MultigaussianKriging(vario, search)
    assert m.fit(ps, "au", weights="w") is m
    with pytest.raises(MissingColumn):
        m.fit(ps, "cu")
    ref = MultigaussianKriging(vario, search).fit(xy, values)
    np.testing.assert_array_equal(m.predict(TARGETS).mean, ref.predict(TARGETS).mean)


def test_weights_shape_the_global_distribution(vario, data):
    # Beyond the variogram's range the kriged score is N(0, 1): the target
    # gets the (declustered) global distribution of the data.
    xy, values = data
    far = np.array([[2000.0, 2000.0]])
    everywhere = Search(1e9, max_samples=10)
    plain = MultigaussianKriging(vario, everywhere).fit(xy, values).predict(far).mean[0]
    assert plain == pytest.approx(values.mean(), rel=0.05)
    w = np.where(values > np.median(values), 5.0, 1.0)
    weighted = MultigaussianKriging(vario, everywhere).fit(xy, values, weights=w).predict(far).mean[0]
    assert weighted == pytest.approx(np.average(values, weights=w), rel=0.05)
    assert weighted > plain


def test_duplicates_keep_the_first_and_warn_once(vario, search):
    xy = np.array([[0.0, 0.0], [5.0, 5.0], [5.0, 5.0], [5.0, 5.0], [9.0, 1.0]])
    values = np.array([0.2, 1.5, 3.0, 4.0, 0.7])
    weights = np.array([1.0, 2.0, 3.0, 4.0, 5.0])
    m = MultigaussianKriging(vario, search)
    with pytest.warns(UserWarning) as caught:
        m.fit(xy, values, weights=weights, holes=["a", "b", "c", "d", "e"])
    assert len(caught) == 1
    cols = dict(m._state()[1])
    assert cols["value"] == [0.2, 1.5, 0.7]
    assert cols["weight"] == [1.0, 2.0, 5.0]
    assert cols["hole"] == [0.0, 1.0, 4.0]


def test_despike_breaks_ties_keeping_the_order(vario, search):
    rng = np.random.default_rng(2)
    xy = rng.uniform(0, 100, (30, 2))
    values = np.round(rng.uniform(0, 3, 30))  # four tied levels
    m = MultigaussianKriging(vario, search).fit(xy, values, despike=True)
    stored = np.array(dict(m._state()[1])["value"])
    assert len(np.unique(stored)) == len(stored)
    # Only ties move, by less than the gap to the next level.
    lower = values[:, None] < values[None, :]
    assert (stored[:, None] < stored[None, :])[lower].all()
    np.testing.assert_allclose(stored, values, atol=1e-3)
    plain = dict(MultigaussianKriging(vario, search).fit(xy, values)._state()[1])["value"]
    assert plain == values.tolist()


def test_warning_as_error_leaves_the_object_unfitted(vario, search):
    m = MultigaussianKriging(vario, search)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning):
            m.fit(np.zeros((2, 2)), [1.0, 2.0])
    with pytest.raises(InvalidInput, match=exact(NOT_FITTED)):
        m.predict(TARGETS)


# ---- predict ------------------------------------------------------------------------------------


def test_summary_contents(fitted, data):
    r = fitted.predict(TARGETS, cutoffs=[1.0, 1.5], quantiles=[0.1, 0.5, 0.9], diagnostics=True)
    assert isinstance(r, IndicatorSummary)
    assert r.thresholds == [] and r.cutoffs == [1.0, 1.5] and r.quantiles == [0.1, 0.5, 0.9]
    assert r.cdf.shape == (3, 0) and r.probability_above.shape == (3, 2)
    assert r.mean_above.shape == (3, 2) and r.quantile_values.shape == (3, 3)
    for a in (r.mean, r.variance, r.correction):
        assert np.isnan(a[2])
    assert (r.correction[:2] == 0).all()
    assert (np.diff(r.quantile_values[:2], axis=1) >= 0).all()
    assert (r.probability_above[:2, 0] >= r.probability_above[:2, 1]).all()
    assert (r.mean_above[:2] > [1.0, 1.5]).all()
    values = data[1]
    assert ((r.mean[:2] > values.min()) & (r.mean[:2] < values.max())).all()
    rows = pa.table(r.diagnostics).to_pylist()
    assert rows[0]["n_order_violations"] == 0.0 and rows[0]["pass"] == 1.0
    assert rows[0]["n_samples"] == 40.0 and rows[2]["pass"] is None


def test_defaults_give_means_and_variances_only(fitted):
    r = fitted.predict(TARGETS)
    assert r.cutoffs == [] and r.quantiles == []
    assert r.probability_above.shape == (3, 0) and r.quantile_values.shape == (3, 0)
    assert np.isfinite(r.mean[:2]).all() and np.isfinite(r.variance[:2]).all()
    assert r.diagnostics is None


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"cutoffs": [float("nan")]}, "invalid parameters: cutoffs must be finite"),
        ({"quantiles": [1.5]}, "invalid parameters: quantiles must be in [0, 1]"),
        ({"quantiles": [float("nan")]}, "invalid parameters: quantiles must be in [0, 1]"),
        ({"cutoffs": [None]}, "cutoffs must be numbers or texts such as '0.5 g/t'"),
        ({"cutoffs": ["1 g/t"]}, "cutoffs is in g/t, but the data have no unit to convert it to; declare theirs"),
    ],
)
def test_predict_refusals(fitted, kwargs, message):
    with pytest.raises(InvalidInput, match=exact(message)):
        fitted.predict(TARGETS, **kwargs)


def test_predict_type_errors(fitted):
    with pytest.raises(TypeError):
        fitted.predict(TARGETS, quantiles="0.5")
    with pytest.raises(TypeError):
        fitted.predict(TARGETS, diagnostics="yes")


def test_quantile_bounds_pass(fitted):
    r = fitted.predict(TARGETS[:2], quantiles=[0.0, 1.0])
    assert (r.quantile_values[:, 0] <= r.quantile_values[:, 1]).all()


def test_units_convert_cutoffs_and_tag_results(vario, search, data):
    xy, values = data
    m = MultigaussianKriging(vario, search).fit(xy, UnitArray(values, "g/t"))
    r = m.predict(TARGETS[:2], cutoffs=["1000 ppb", 1.5], quantiles=[0.5])
    assert r.cutoffs == pytest.approx([1.0, 1.5])
    assert r.mean.unit == "g/t" and r.variance.unit == "(g/t)^2"
    plain = MultigaussianKriging(vario, search).fit(xy, values).predict(TARGETS[:2], cutoffs=[1.0, 1.5])
    np.testing.assert_allclose(r.probability_above, plain.probability_above, rtol=1e-12)


def test_not_fitted_comes_after_the_cutoffs(vario, search):
    m = MultigaussianKriging(vario, search)
    with pytest.raises(InvalidInput, match="cutoffs must be numbers"):
        m.predict(TARGETS, cutoffs=[None])
    with pytest.raises(InvalidInput, match=exact(NOT_FITTED)):
        m.predict(TARGETS, cutoffs=[1.0])
    with pytest.raises(InvalidInput, match=exact(NOT_FITTED)):
        m.cross_validate()


def test_clamping_search_is_refused_at_run_time(vario, data):
    clamp = Search(200.0, max_samples=50, high_grade=HighGrade(2.0, 10.0, mode="clamp"))
    m = MultigaussianKriging(vario, [Search(20.0), clamp]).fit(*data)
    with pytest.raises(InvalidInput, match=exact(CLAMP)):
        m.predict(TARGETS)
    with pytest.raises(InvalidInput, match=exact(CLAMP)):
        m.cross_validate()


@pytest.mark.parametrize(
    "targets, disc, message",
    [
        ("points", (2, 2, 2), "discretization needs BlockModel targets"),
        ("blocks", (2, 0, 2), "discretization must be positive"),
        ("subblocked", (2, 2, 1), "discretization needs a regular or masked BlockModel"),
    ],
)
def test_discretization_refusals(fitted, targets, disc, message):
    objects = {
        "points": TARGETS,
        "blocks": BlockModel((0, 0, -5), (10, 10, 10), (10, 10, 1)),
        "subblocked": BlockModel.subblocked(
            (0, 0, -5), (10, 10, 10), (10, 10, 1), np.array([0, 0], dtype=np.uint64),
            np.array([[0, 0, 0, 0.5, 1, 1], [0.5, 0, 0, 1, 1, 1]]),
        ),
    }
    with pytest.raises(InvalidInput, match=exact(message)):
        fitted.predict(objects[targets], discretization=disc)


def test_discretization_averages_point_distributions(fitted):
    blocks = BlockModel((0, 0, -5), (20, 20, 10), (5, 5, 1))
    point = fitted.predict(blocks, cutoffs=[1.0])
    one = fitted.predict(blocks, cutoffs=[1.0], discretization=(1, 1, 1))
    np.testing.assert_allclose(one.mean, point.mean, rtol=1e-12)
    block = fitted.predict(blocks, cutoffs=[1.0], discretization=(3, 3, 1))
    assert not np.allclose(block.mean, point.mean)
    assert ((block.probability_above >= 0) & (block.probability_above <= 1)).all()


def test_tails_narrower_than_the_data_are_widened(vario, search, data):
    xy, values = data
    inside = (np.quantile(values, 0.3), np.quantile(values, 0.7))
    narrow = MultigaussianKriging(vario, search, tails=inside).fit(xy, values)
    plain = MultigaussianKriging(vario, search).fit(xy, values)
    kwargs = {"cutoffs": [1.0], "quantiles": [0.0, 0.5, 1.0]}
    a, b = narrow.predict(TARGETS, **kwargs), plain.predict(TARGETS, **kwargs)
    np.testing.assert_array_equal(a.mean, b.mean)
    np.testing.assert_array_equal(a.quantile_values, b.quantile_values)
    wide = MultigaussianKriging(vario, search, tails=(0.0, 100.0)).fit(xy, values)
    c = wide.predict(TARGETS, **kwargs)
    # The extreme quantiles now reach into the wider tails.
    assert (c.quantile_values[:2, 0] < b.quantile_values[:2, 0]).all()
    assert (c.quantile_values[:2, 2] > b.quantile_values[:2, 2]).all()
    assert (c.mean[:2] >= b.mean[:2]).all()


# ---- cross-validation ----------------------------------------------------------------------------


def test_cross_validate_hands_six_arguments(fitted, data, monkeypatch):
    calls = []

    def capture(*args):
        calls.append(args)
        return "result"

    monkeypatch.setattr(gralven.estimation, "IndicatorCrossValidation", capture)
    assert fitted.cross_validate() == "result"
    values, mean, variance, thresholds, cdf, probability = calls[0]
    n = len(data[1])
    np.testing.assert_array_equal(values, data[1])
    assert mean.shape == variance.shape == probability.shape == (n,)
    assert thresholds == [] and cdf.shape == (n, 0) and cdf.dtype == np.float64
    assert ((probability > 0) & (probability < 1)).all()
    assert not np.allclose(mean, fitted.predict(data[0]).mean)


def test_cross_validation_result(fitted, vario, data):
    cv = fitted.cross_validate(folds=4)
    assert isinstance(cv, gralven.estimation.IndicatorCrossValidation)
    assert len(cv.mean) == 40 and np.isfinite(cv.mean).all()
    # A far-away sample is not re-estimated.
    xy, values = data
    far = MultigaussianKriging(vario, Search(60.0)).fit(np.vstack([xy, [[1e6, 1e6]]]), np.append(values, 1.0))
    cv = far.cross_validate()
    assert np.isnan(cv.mean[-1]) and np.isnan(cv.probability[-1])
    with pytest.raises(InvalidInput):
        fitted.cross_validate(folds=0)
    with pytest.raises(OverflowError):
        fitted.cross_validate(folds=-1)


# ---- persistence ---------------------------------------------------------------------------------


def test_fitted_round_trip(vario, search, data, tmp_path):
    xy, values = data
    w = np.linspace(1.0, 2.0, len(xy))
    m = MultigaussianKriging(vario, [search, Search(1e7)], tails=(0.0, 20.0))
    m.fit(xy, UnitArray(values, "g/t"), weights=w, holes=np.arange(len(xy)) % 5)
    path = tmp_path / "mg.parquet"
    assert m.to_parquet(path) is None
    loaded = MultigaussianKriging.from_parquet(path)
    assert loaded._state() == m._state()
    a, b = m.predict(TARGETS, cutoffs=[1.0]), loaded.predict(TARGETS, cutoffs=[1.0])
    np.testing.assert_array_equal(a.mean, b.mean)
    assert b.mean.unit == "g/t"
    assert not np.isnan(b.mean[2])  # the second pass reaches the far target
    assert pq.read_schema(path).names == ["x", "y", "z", "value", "hole", "error_variance", "domain", "weight"]
    doc = json.loads(m._state()[0])
    assert doc["type"] == "MultigaussianKriging" and doc["format"] == 1 and doc["fitted"] is True
    assert list(doc)[-3:] == ["model", "search", "unit"]
    assert list(doc["model"]) == ["variogram", "tails"] and doc["model"]["tails"] == [0.0, 20.0]


def test_unweighted_and_unfitted_states(vario, search, data):
    m = MultigaussianKriging(vario, search)
    meta, columns = m._state()
    assert columns is None and json.loads(meta)["fitted"] is False
    assert json.loads(meta)["model"]["tails"] is None
    loaded = MultigaussianKriging._from_state(meta, None)
    with pytest.raises(InvalidInput, match=exact(NOT_FITTED)):
        loaded.predict(TARGETS)
    m.fit(*data)
    meta, columns = m._state()
    assert "weight" not in dict(columns) and "unit" not in json.loads(meta)
    again = MultigaussianKriging._from_state(meta, columns)
    assert again._state() == (meta, columns)
    # A weight column holding a null gives no weights.
    cols = columns + [("weight", [None] + [1.0] * (len(columns[0][1]) - 1))]
    assert "weight" not in dict(MultigaussianKriging._from_state(meta, cols)._state()[1])


def edited(state, change):
    meta, columns = state
    doc = json.loads(meta)
    change(doc)
    return json.dumps(doc), columns


@pytest.mark.parametrize(
    "change, message",
    [
        (lambda d: d["model"].update(tails=[2.0, 1.0]), TAILS),
        (lambda d: d.update(search=[]), "search needs at least one Search"),
        (lambda d: d.pop("search"), "missing field `search`"),
        (lambda d: d.pop("model"), "missing field `model`"),
        (lambda d: d["model"].pop("variogram"), "missing field `variogram`"),
        (lambda d: (d["model"]["variogram"].update(nugget=0.0),
                    d["model"]["variogram"]["structures"][0].update(sill=0.0)),
         "kriging needs a variogram with a total sill > 0"),
        (lambda d: d.update(type="MultipleIndicatorKriging"), None),
    ],
)
def test_saved_state_is_checked(fitted, change, message):
    meta, columns = edited(fitted._state(), change)
    with pytest.raises(InvalidInput, match=exact(message) if message else None):
        MultigaussianKriging._from_state(meta, columns)


def test_saved_columns_are_checked(fitted):
    meta, columns = fitted._state()
    cols = dict(columns)
    short = [(k, v[:-1] if k == "x" else v) for k, v in cols.items()]
    with pytest.raises(InvalidInput, match=exact("columns differ in length")):
        MultigaussianKriging._from_state(meta, short)
    bad = [(k, [float("nan")] + v[1:] if k == "value" else v) for k, v in cols.items()]
    with pytest.raises(InvalidInput, match=exact("values must be finite; drop missing values first")):
        MultigaussianKriging._from_state(meta, bad)
    negative = list(cols.items()) + [("weight", [-1.0] + [1.0] * (len(cols["x"]) - 1))]
    with pytest.raises(InvalidInput, match=exact("weights must be >= 0 and not all 0")):
        MultigaussianKriging._from_state(meta, negative)
    missing = [(k, v) for k, v in cols.items() if k != "value"]
    with pytest.raises(InvalidInput, match="missing column"):
        MultigaussianKriging._from_state(meta, missing)
