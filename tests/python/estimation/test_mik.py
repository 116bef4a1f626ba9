import json
import re
import warnings

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import gralven
import gralven.estimation
from gralven import (
    BlockModel,
    IndicatorSummary,
    MultipleIndicatorKriging,
    PointSet,
    Search,
    Variogram,
)
from gralven._units import UnitArray
from gralven.errors import InvalidInput, MissingColumn

NOT_FITTED = "MultipleIndicatorKriging is not fitted; call fit first"
SILL, RANGE = 0.25, 40.0
THRESHOLDS = [0.5, 1.0, 2.0]


def exact(text):
    return "^" + re.escape(text) + "$"


@pytest.fixture
def vario():
    return Variogram([("spherical", SILL, RANGE)])


@pytest.fixture
def search():
    return Search(200.0, max_samples=100)


@pytest.fixture
def data():
    rng = np.random.default_rng(3)
    xy = rng.uniform(0, 100, (40, 2))
    values = np.exp(np.sin(xy[:, 0] / 20.0) + rng.normal(0, 0.4, 40))
    return xy, values


@pytest.fixture
def fitted(vario, search, data):
    return MultipleIndicatorKriging(vario, search, THRESHOLDS).fit(*data)


TARGETS = np.array([[50.0, 50.0], [12.0, 80.0], [1e6, 1e6]])  # the last beyond every search


# ---- construction -----------------------------------------------------------------------


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        (("v2", "s", [1.0, 2.0, 3.0]), {}, "invalid parameters: need one variogram, or one per threshold"),
        (("v", "s", []), {}, "invalid parameters: need at least one finite threshold"),
        (("v", "s", [1.0, 1.0]), {}, "invalid parameters: thresholds must be strictly increasing"),
        (("v", "s", [1.0]), {"interpolation": "Linear"}, 'unknown interpolation "Linear"'),
        (("v", "s", [1.0]), {"upper_tail": ("exp", 2.0)}, 'unknown upper tail "exp"'),
        (("v", "s", [1.0]), {"upper_tail": ("power", 0.0)}, "invalid parameters: the upper tail exponent must be > 0"),
        (("v", "s", [1.0]), {"upper_tail": ("hyperbolic", float("nan"))}, "invalid parameters: the upper tail exponent must be > 0"),
        (("v", "s", [-1.0, 0.0]), {"upper_tail": ("hyperbolic", 2.0)}, "invalid parameters: a hyperbolic upper tail needs a last threshold > 0"),
        (("v", "s", [1.0]), {"tails": (5.0, 1.0)}, "invalid parameters: tails must be finite with lower <= upper"),
        (("v", [], [1.0]), {}, "search needs at least one Search"),
        (("v", "text", [1.0]), {}, "search must be a Search or a sequence of Search"),
        (("text", "s", [1.0]), {}, "variogram must be a Variogram or a sequence of Variogram"),
        (("mixed", "s", [1.0]), {}, "variogram must be a Variogram or a sequence of Variogram"),
        (("flat", "s", [1.0, 2.0]), {}, "kriging needs a variogram with a total sill > 0"),
        (("v", "slope", [1.0]), {}, "MultipleIndicatorKriging does not take target_slope or target_efficiency; "
         "they calibrate the ordinary, simple, indicator, universal, external-drift and block kriging estimators"),
        (("v", "soft", [1.0]), {}, "MultipleIndicatorKriging does not take domains; Search.soft works with SGS, "
         "TurningBands and the kriging, inverse-distance, nearest-neighbor and interpolation estimators"),
    ],
)
def test_constructor_refusals(vario, search, args, kwargs, message):
    objects = {
        "v": vario,
        "v2": [vario, vario],
        "s": search,
        "text": "text",
        "mixed": [vario, 3],
        "flat": [vario, Variogram([("spherical", 0.0, 10.0)])],
        "slope": Search(50.0, target_slope=0.9),
        "soft": Search(50.0, soft={("a", "b"): 10.0}),
    }
    args = [objects.get(a, a) if isinstance(a, str) else a for a in args]
    with pytest.raises(InvalidInput, match=exact(message)):
        MultipleIndicatorKriging(*args, **kwargs)


@pytest.mark.parametrize(
    "kwargs",
    [
        {"tails": (1.0, 1.0)},
        {"thresholds": [0.1, 0.2, 0.3, 0.4, 0.5]},
        {"interpolation": "linear", "upper_tail": ("hyperbolic", 2.0), "simple": True},
    ],
)
def test_constructor_builds(vario, search, kwargs):
    thresholds = kwargs.pop("thresholds", [0.5, 1.0])
    m = MultipleIndicatorKriging(vario, search, thresholds, **kwargs)
    assert m.thresholds == thresholds
    m.thresholds.append(9.0)  # a new list each time
    assert m.thresholds == thresholds


@pytest.mark.parametrize(
    "kwargs",
    [
        {"thresholds": "123"},
        {"thresholds": 1.0},
        {"simple": 1},
        {"tails": 1.0},
        {"tails": (1.0, 2.0, 3.0)},
        {"interpolation": 3},
        {"upper_tail": "power"},
        {"upper_tail": (2.0, "power")},
    ],
)
def test_constructor_type_errors(vario, search, kwargs):
    args = {"thresholds": [1.0]}
    args.update(kwargs)
    with pytest.raises(TypeError):
        MultipleIndicatorKriging(vario, search, **args)


# ---- against a direct computation ---------------------------------------------------------------


def ok_indicator(xy, values, threshold, target):
    """Ordinary kriging of 1[z <= t] with the fixture's spherical variogram."""

    def cov(h):
        r = np.minimum(h / RANGE, 1.0)
        return SILL - SILL * (1.5 * r - 0.5 * r**3)

    d = np.sqrt(((xy[:, None, :] - xy[None, :, :]) ** 2).sum(-1))
    n = len(xy)
    a = np.ones((n + 1, n + 1))
    a[:n, :n] = cov(d)
    a[n, n] = 0.0
    rhs = np.ones(n + 1)
    rhs[:n] = cov(np.sqrt(((xy - target) ** 2).sum(-1)))
    w = np.linalg.solve(a, rhs)[:n]
    return float(np.clip(w @ (values <= threshold).astype(float), 0.0, 1.0))


def test_single_threshold_cdf_is_the_kriged_indicator(vario, search, data):
    xy, values = data
    m = MultipleIndicatorKriging(vario, search, [1.2]).fit(xy, values)
    r = m.predict(TARGETS[:2])
    expected = [ok_indicator(xy, values, 1.2, t) for t in TARGETS[:2]]
    np.testing.assert_allclose(r.cdf[:, 0], expected, rtol=1e-9, atol=1e-12)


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
def test_fit_refusals_keep_the_previous_samples(fitted, data, kwargs, message):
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
        fitted.fit(xy, v, weights=w)
    np.testing.assert_array_equal(fitted.predict(TARGETS[:2]).mean, before)


def test_fit_reads_columns_and_returns_itself(vario, search, data):
    xy, values = data
    ps = PointSet(np.column_stack([xy, np.zeros(len(xy))]), {"au": values, "w": np.ones(len(xy))})
    m = MultipleIndicatorKriging(vario, search, THRESHOLDS)
    assert m.fit(ps, "au", weights="w") is m
    with pytest.raises(MissingColumn):
        m.fit(ps, "cu")
    ref = MultipleIndicatorKriging(vario, search, THRESHOLDS).fit(xy, values)
    np.testing.assert_array_equal(m.predict(TARGETS).mean, ref.predict(TARGETS).mean)


def test_duplicates_keep_the_first_and_their_weights(vario, search, monkeypatch):
    xy = np.array([[0.0, 0.0], [5.0, 5.0], [5.0, 5.0], [5.0, 5.0], [9.0, 1.0]])
    values = np.array([0.2, 1.5, 3.0, 4.0, 0.7])
    weights = np.array([1.0, 2.0, 3.0, 4.0, 5.0])
    m = MultipleIndicatorKriging(vario, search, THRESHOLDS)
    with pytest.warns(UserWarning) as caught:
        m.fit(xy, values, weights=weights, holes=["a", "b", "c", "d", "e"])
    assert len(caught) == 1
    cols = dict(m._state()[1])
    assert cols["value"] == [0.2, 1.5, 0.7]
    assert cols["weight"] == [1.0, 2.0, 5.0]
    assert cols["hole"] == [0.0, 1.0, 4.0]


def test_warning_as_error_leaves_the_object_unfitted(vario, search):
    m = MultipleIndicatorKriging(vario, search, THRESHOLDS)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning):
            m.fit(np.zeros((2, 2)), [1.0, 2.0])
    with pytest.raises(InvalidInput, match=exact(NOT_FITTED)):
        m.predict(TARGETS)


# ---- predict ------------------------------------------------------------------------------------


def test_summary_contents(fitted):
    r = fitted.predict(TARGETS, cutoffs=[1.0, 1.5], quantiles=[0.1, 0.5, 0.9])
    assert isinstance(r, IndicatorSummary)
    assert r.thresholds == THRESHOLDS and r.cutoffs == [1.0, 1.5] and r.quantiles == [0.1, 0.5, 0.9]
    assert r.cdf.shape == (3, 3) and r.probability_above.shape == (3, 2)
    assert r.mean_above.shape == (3, 2) and r.quantile_values.shape == (3, 3)
    # The unreachable target is NaN everywhere.
    for a in (r.mean, r.variance, r.std, r.correction):
        assert np.isnan(a[2])
    assert np.isnan(r.cdf[2]).all() and np.isnan(r.quantile_values[2]).all()
    est = r.cdf[:2]
    assert (np.diff(est, axis=1) >= 0).all() and (est >= 0).all() and (est <= 1).all()
    assert (np.diff(r.quantile_values[:2], axis=1) >= 0).all()
    np.testing.assert_allclose(r.std[:2] ** 2, r.variance[:2])
    assert r.diagnostics is None
    assert repr(r) == "IndicatorSummary(targets=3, thresholds=[0.5, 1.0, 2.0], cutoffs=[1.0, 1.5], quantiles=[0.1, 0.5, 0.9])"


def test_defaults_give_empty_cutoffs_and_quantiles(fitted):
    r = fitted.predict(TARGETS)
    assert r.cutoffs == [] and r.quantiles == []
    assert r.probability_above.shape == (3, 0)
    assert r.mean_above.shape == (3, 0)
    assert r.quantile_values.shape == (3, 0)


def test_summary_arrays_are_copies(fitted):
    r = fitted.predict(TARGETS[:2])
    r.mean[0] = 99.0
    r.cdf[:] = 5.0
    assert r.mean[0] != 99.0 and (r.cdf <= 1.0).all()


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"cutoffs": [float("nan")]}, "invalid parameters: cutoffs must be finite"),
        ({"quantiles": [1.5]}, "invalid parameters: quantiles must be in [0, 1]"),
        ({"cutoffs": [None]}, "cutoffs must be numbers or texts such as '0.5 g/t'"),
        ({"cutoffs": 5}, "cutoffs must be numbers or texts such as '0.5 g/t'"),
        ({"cutoffs": ["1 g/t"]}, "cutoffs is in g/t, but the data have no unit to convert it to; declare theirs"),
    ],
)
def test_predict_refusals(fitted, kwargs, message):
    with pytest.raises(InvalidInput, match=exact(message)):
        fitted.predict(TARGETS, **kwargs)


def test_quantile_bounds_pass(fitted):
    r = fitted.predict(TARGETS[:2], quantiles=[0.0, 1.0])
    assert r.quantile_values.shape == (2, 2)
    assert (r.quantile_values[:, 0] <= r.quantile_values[:, 1]).all()


def test_not_fitted_comes_after_the_cutoffs(vario, search):
    m = MultipleIndicatorKriging(vario, search, THRESHOLDS)
    with pytest.raises(InvalidInput, match="cutoffs must be numbers"):
        m.predict(TARGETS, cutoffs=[None])
    with pytest.raises(InvalidInput, match=exact(NOT_FITTED)):
        m.predict(TARGETS, cutoffs=[1.0])
    with pytest.raises(InvalidInput, match=exact(NOT_FITTED)):
        m.cross_validate()


@pytest.mark.parametrize(
    "targets, disc, message",
    [
        ("points", (2, 2, 1), "discretization needs BlockModel targets"),
        ("blocks", (0, 2, 2), "discretization must be positive"),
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


def test_discretization_krieges_over_blocks(fitted):
    blocks = BlockModel((0, 0, -5), (20, 20, 10), (5, 5, 1))
    point = fitted.predict(blocks)
    one = fitted.predict(blocks, discretization=(1, 1, 1))
    np.testing.assert_allclose(one.cdf, point.cdf, rtol=1e-12)
    block = fitted.predict(blocks, discretization=(3, 3, 1))
    assert block.cdf.shape == point.cdf.shape
    assert not np.allclose(block.cdf, point.cdf)
    with pytest.raises(TypeError):
        fitted.predict(blocks, discretization=(2, 2))
    with pytest.raises(OverflowError):
        fitted.predict(blocks, discretization=(2, -1, 1))


def test_diagnostics_table(fitted):
    r = fitted.predict(TARGETS, diagnostics=True)
    table = pa.table(r.diagnostics)
    assert table.column_names == [
        "n_samples", "pass", "n_holes", "mean_distance", "max_samples_reached", "correction", "n_order_violations",
    ]
    assert all(table.schema.field(n).nullable for n in table.column_names)
    row = table.to_pylist()
    assert all(v is None for v in row[2].values())  # unestimated: null, not NaN
    assert row[0]["n_samples"] == 40.0 and row[0]["pass"] == 1.0
    np.testing.assert_array_equal(table.column("correction").to_numpy(zero_copy_only=False)[:2], r.correction[:2])
    full = pa.table(fitted.predict(TARGETS[:2], diagnostics=True).diagnostics)
    assert not any(f.nullable for f in full.schema)


def test_units_tag_value_arrays(vario, search, data):
    xy, values = data
    m = MultipleIndicatorKriging(vario, search, THRESHOLDS).fit(xy, UnitArray(values, "g/t"))
    r = m.predict(TARGETS, cutoffs=["1000 ppb", 1.5], quantiles=[0.5])
    assert r.cutoffs == pytest.approx([1.0, 1.5])
    for name in ("mean", "std", "mean_above", "quantile_values"):
        assert isinstance(getattr(r, name), UnitArray) and getattr(r, name).unit == "g/t"
    assert r.variance.unit == "(g/t)^2"
    for name in ("cdf", "probability_above", "correction"):
        assert isinstance(getattr(r, name), np.ndarray)
    meta = json.loads(r._state()[0])
    assert meta["unit"] == "g/t"
    plain = MultipleIndicatorKriging(vario, search, THRESHOLDS).fit(xy, values).predict(TARGETS)
    assert isinstance(plain.mean, np.ndarray) and isinstance(plain.variance, np.ndarray)
    assert "unit" not in json.loads(plain._state()[0])


def test_anisotropy_type_is_checked(fitted):
    with pytest.raises(TypeError):
        fitted.predict(TARGETS, anisotropy="north")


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
    assert thresholds == THRESHOLDS and cdf.shape == (n, 3)
    assert ((probability >= 0) & (probability <= 1)).all()
    # leave-one-out differs from the fitted data at each sample
    own = fitted.predict(data[0]).cdf
    assert not np.allclose(cdf, own)


def test_cross_validation_result(fitted):
    cv = fitted.cross_validate(folds=4)
    assert isinstance(cv, gralven.estimation.IndicatorCrossValidation)
    assert len(cv) == 40 and np.isfinite(cv.rmse)
    levels, share = cv.accuracy([0.5, 1.0])
    assert share[1] == 1.0 and 0.0 <= share[0] <= 1.0
    with pytest.raises(OverflowError):
        fitted.cross_validate(folds=-1)


# ---- persistence ---------------------------------------------------------------------------------


def test_fitted_round_trip(vario, search, data, tmp_path):
    xy, values = data
    w = np.linspace(1.0, 2.0, len(xy))
    m = MultipleIndicatorKriging(vario, [search, Search(1e7)], THRESHOLDS, simple=True, upper_tail=("power", 1.5))
    m.fit(xy, UnitArray(values, "g/t"), weights=w, holes=np.arange(len(xy)) % 5)
    path = tmp_path / "mik.parquet"
    assert m.to_parquet(path) is None
    loaded = MultipleIndicatorKriging.from_parquet(path)
    assert loaded._state() == m._state()
    a, b = m.predict(TARGETS, cutoffs=[1.0]), loaded.predict(TARGETS, cutoffs=[1.0])
    np.testing.assert_array_equal(a.cdf, b.cdf)
    assert b.mean.unit == "g/t"
    assert not np.isnan(b.mean[2])  # the second pass reaches the far target
    names = pq.read_schema(path).names
    assert names == ["x", "y", "z", "value", "hole", "error_variance", "domain", "weight"]


def test_unfitted_state(vario, search):
    m = MultipleIndicatorKriging(vario, search, THRESHOLDS, tails=(0.0, 10.0))
    meta, columns = m._state()
    assert columns is None
    doc = json.loads(meta)
    assert doc["type"] == "MultipleIndicatorKriging" and doc["fitted"] is False
    assert list(doc)[-2:] == ["model", "search"]
    loaded = MultipleIndicatorKriging._from_state(meta, None)
    assert loaded._state() == (meta, None)
    with pytest.raises(InvalidInput, match=exact(NOT_FITTED)):
        loaded.predict(TARGETS)


def edited(state, change):
    meta, columns = state
    doc = json.loads(meta)
    change(doc)
    return json.dumps(doc), columns


@pytest.mark.parametrize(
    "change, message",
    [
        (lambda d: d["model"].update(thresholds=[1.0, 1.0]), "invalid parameters: thresholds must be strictly increasing"),
        (lambda d: d.update(search=[]), "search needs at least one Search"),
        (lambda d: d.pop("search"), "missing field `search`"),
        (lambda d: d.pop("model"), "missing field `model`"),
        (lambda d: d["search"][0].update(max_samples=0), None),
        (lambda d: d["model"]["variograms"][0]["structures"][0].update(sill=0.0),
         "kriging needs a variogram with a total sill > 0"),
    ],
)
def test_saved_state_is_checked(fitted, change, message):
    meta, columns = edited(fitted._state(), change)
    with pytest.raises(InvalidInput, match=exact(message) if message else None):
        MultipleIndicatorKriging._from_state(meta, columns)


def test_saved_columns_are_checked(fitted):
    meta, columns = fitted._state()
    cols = dict(columns)

    def with_col(name, values):
        c = dict(cols)
        c[name] = values
        return list(c.items())

    n = len(cols["x"])
    with pytest.raises(InvalidInput, match="finite"):
        MultipleIndicatorKriging._from_state(meta, with_col("value", [float("nan")] * n))
    with pytest.raises(InvalidInput, match=exact("weights must be >= 0 and not all 0")):
        MultipleIndicatorKriging._from_state(meta, with_col("weight", [-1.0] * n))
    with pytest.raises(InvalidInput, match=exact("columns differ in length")):
        MultipleIndicatorKriging._from_state(meta, with_col("weight", [1.0]))
    # A null weight means no weights at all.
    loaded = MultipleIndicatorKriging._from_state(meta, with_col("weight", [None] + [1.0] * (n - 1)))
    assert "weight" not in dict(loaded._state()[1])


def test_summary_round_trip(fitted, tmp_path):
    r = fitted.predict(TARGETS, cutoffs=[1e-7, 2.0], quantiles=[0.1], diagnostics=True)
    path = tmp_path / "s.parquet"
    r.to_parquet(path)
    names = pq.read_schema(path).names
    assert names[:8] == ["mean", "variance", "correction", "cdf_0.5", "cdf_1", "cdf_2", "p_above_0.0000001", "mean_above_0.0000001"]
    assert names[8:11] == ["p_above_2", "mean_above_2", "q0.1"]
    back = IndicatorSummary.from_parquet(path)
    assert repr(back) == repr(r)
    for name in ("mean", "variance", "cdf", "probability_above", "mean_above", "quantile_values", "correction"):
        np.testing.assert_array_equal(np.asarray(getattr(back, name)), np.asarray(getattr(r, name)))
    assert pa.table(back.diagnostics).equals(pa.table(r.diagnostics))


@pytest.mark.parametrize(
    "drop, message",
    [("cdf_1", "missing column cdf_1"), ("pass", "missing column pass"), ("mean", "missing column mean"),
     ("n_samples", None)],
)
def test_summary_missing_columns(fitted, drop, message):
    meta, columns = fitted.predict(TARGETS, diagnostics=True)._state()
    columns = [c for c in columns if c[0] != drop]
    if message is None:
        assert IndicatorSummary._from_state(meta, columns).diagnostics is None
    else:
        with pytest.raises(InvalidInput, match=exact(message)):
            IndicatorSummary._from_state(meta, columns)


def test_summary_null_column(fitted):
    meta, columns = fitted.predict(TARGETS[:2])._state()
    columns = [(n, [None] + v[1:] if n == "cdf_2" else v) for n, v in columns]
    with pytest.raises(InvalidInput, match=exact("null in column cdf_2")):
        IndicatorSummary._from_state(meta, columns)


def test_summary_repr_and_no_constructor():
    r = MultipleIndicatorKriging(
        Variogram([("spherical", SILL, RANGE)]), Search(200.0), [0.5, 1.0]
    )
    r.fit(np.array([[0.0, 0.0], [10.0, 0.0], [0.0, 10.0]]), [0.2, 0.9, 1.4])
    s = r.predict(np.array([[1.0, 1.0], [2.0, 2.0], [3.0, 3.0]]), quantiles=[0.5])
    assert repr(s) == "IndicatorSummary(targets=3, thresholds=[0.5, 1.0], cutoffs=[], quantiles=[0.5])"
    with pytest.raises(TypeError):
        IndicatorSummary()
