import json
import math
import re
import warnings

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import gralven
import gralven.estimation
from gralven import (
    Categories,
    CategoricalIndicatorKriging,
    CategoricalIndicatorSummary,
    HighGrade,
    Search,
    Variogram,
)
from gralven.errors import InvalidInput

NOT_FITTED = "CategoricalIndicatorKriging is not fitted; call fit first"
DIAGNOSTICS = [
    "n_samples",
    "pass",
    "n_holes",
    "mean_distance",
    "max_samples_reached",
    "correction",
    "n_order_violations",
]


def exact(text):
    return "^" + re.escape(text) + "$"


@pytest.fixture
def vario():
    return Variogram([("spherical", 0.2, 40.0)])


@pytest.fixture
def search():
    return Search(200.0, max_samples=30)


@pytest.fixture
def data():
    rng = np.random.default_rng(1)
    xy = rng.uniform(0, 100, (30, 2))
    codes = (xy[:, 0] // 34).astype(np.int64)  # three bands along x
    return xy, codes


@pytest.fixture
def fitted(vario, search, data):
    return CategoricalIndicatorKriging(vario, search).fit(*data)


TARGETS = np.array([[50.0, 50.0], [5.0, 50.0], [1e6, 1e6]])  # the last beyond every search


def summary_of(probabilities, correction=None, diagnostics=None, scheme=None):
    """A summary built from its saved state, for exact probabilities."""
    probabilities = [list(map(float, row)) for row in probabilities]  # per category
    n = len(probabilities[0]) if probabilities else 0
    meta = {"type": "CategoricalIndicatorSummary", "format": 1, "fitted": True,
            "categories": len(probabilities), "proportions": [1.0 / len(probabilities)] * len(probabilities)}
    if scheme is not None:
        meta["scheme"] = json.loads(scheme.to_json())
    cols = [("correction", correction if correction is not None else [0.0] * n)]
    cols += [(f"p_{j}", row) for j, row in enumerate(probabilities)]
    cols += list((diagnostics or {}).items())
    return CategoricalIndicatorSummary._from_state(json.dumps(meta), cols)


# ---- construction ----------------------------------------------------------------------------


def test_construction_errors(vario, search):
    three = Categories(["a", "b", "c"])
    cases = [
        (([], search), {}, "invalid parameters: need at least one category"),
        (([vario, vario], search), {"scheme": three},
         "invalid parameters: need one variogram, or one per category"),
        (("spherical", search), {}, "variograms must be a Variogram or a sequence of Variogram"),
        (([vario, "x"], search), {}, "variograms must be a Variogram or a sequence of Variogram"),
        ((vario, []), {}, "search needs at least one Search"),
        ((vario, Search(100.0, target_slope=0.9)), {},
         "CategoricalIndicatorKriging does not take target_slope or target_efficiency; they "
         "calibrate the ordinary, simple, indicator, universal, external-drift and block kriging "
         "estimators"),
    ]
    for args, kwargs, message in cases:
        with pytest.raises(InvalidInput, match=exact(message)):
            CategoricalIndicatorKriging(*args, **kwargs)
    with pytest.raises(TypeError):
        CategoricalIndicatorKriging(vario, search, scheme=["a", "b"])
    with pytest.raises(TypeError):
        CategoricalIndicatorKriging(vario, search, simple=1)


def test_names_follow_variograms_scheme_and_fit(vario, search):
    assert CategoricalIndicatorKriging([vario] * 3, search).names == ["0", "1", "2"]
    scheme = Categories(["ore", "waste"], other="other")
    m = CategoricalIndicatorKriging(vario, search, scheme=scheme)
    assert m.names == ["ore", "waste", "other"]
    assert m.scheme == scheme and m.scheme is not m.scheme
    one = CategoricalIndicatorKriging(vario, search)
    assert one.names == ["0"] and one.scheme is None
    one.fit([[0, 0], [10, 0], [20, 0]], [0, 2, 2])
    assert one.names == ["0", "1", "2"]


# ---- fit -------------------------------------------------------------------------------------


XY3 = [[0.0, 0.0], [10.0, 0.0], [20.0, 0.0]]


@pytest.mark.parametrize(
    "categories, kwargs, message",
    [
        ([0, 1, 3], {}, "invalid parameters: category codes must be integers in 0..categories"),
        ([0, -1, 2], {}, "categories must be non-negative integers"),
        ([0, 1], {}, "categories: expected 3 values, got 2"),
        ([0, 1, 2], {"weights": [0.0, 0.0, 0.0]},
         "invalid parameters: weights must be finite, >= 0 and not all 0"),
        ([0, 1, 2], {"weights": [1.0, math.nan, 1.0]},
         "weights must be finite; drop missing values first"),
        ([0, 1, 2], {"weights": [1.0, 1.0]}, "weights: expected 3 values, got 2"),
        ([0, 1, 2], {"domains": ["a"] * 3, "domain_column": "d"},
         "give one of domains or domain_column"),
    ],
)
def test_fit_errors(vario, search, categories, kwargs, message):
    m = CategoricalIndicatorKriging([vario] * 3, search)
    with pytest.raises(InvalidInput, match=exact(message)):
        m.fit(XY3, categories, **kwargs)


def test_fit_without_rows_and_soft_without_domains(vario, search):
    with pytest.raises(InvalidInput, match=exact("insufficient data: no samples")):
        CategoricalIndicatorKriging([vario] * 2, search).fit(np.zeros((0, 2)), [])
    soft = CategoricalIndicatorKriging(vario, Search(100.0, soft=5.0))
    with pytest.raises(InvalidInput, match=exact("Search.soft needs domains at fit")):
        soft.fit(XY3, [0, 1, 1])
    soft.fit(XY3, [0, 1, 1], domains=["a", "a", "b"])  # accepted with domains


def test_whole_float_codes_are_read_as_integers(vario, search):
    m = CategoricalIndicatorKriging(vario, search).fit(XY3, np.array([0.0, 2.0, 1.0]))
    assert m.names == ["0", "1", "2"]
    assert dict(m._state()[1])["value"] == [0.0, 2.0, 1.0]


@pytest.mark.parametrize("codes", [
    [0.0, 1.7, 1.0],                      # a fractional code is not truncated
    np.array([0.0, 0.5, 1.0]),
    np.array([0.0, np.nan, 1.0]),
    ["a", "b", "c"],                      # texts without a scheme
    np.array(["0", "1", "1"]),
    np.array([0, "x", 1.5], dtype=object),
])
def test_codes_that_are_not_whole_are_refused(vario, search, codes):
    m = CategoricalIndicatorKriging(vario, search).fit(XY3, [0, 1, 1])
    before = m._state()
    with pytest.raises(InvalidInput, match=exact("categories must be non-negative integers")):
        m.fit(XY3, codes)
    assert m._state() == before


def test_loading_refuses_fractional_codes(vario, search):
    meta, columns = CategoricalIndicatorKriging(vario, search).fit(XY3, [0, 1, 1])._state()
    columns = [(n, [0.0, 1.5, 1.0] if n == "value" else v) for n, v in columns]
    with pytest.raises(InvalidInput, match="category codes must be integers"):
        CategoricalIndicatorKriging._from_state(meta, columns)


def test_scheme_labels(vario, search):
    scheme = Categories(["1", "2"])
    m = CategoricalIndicatorKriging(vario, search, scheme=scheme).fit(XY3, [1, 1.0, "2"])
    assert dict(m._state()[1])["value"] == [0.0, 0.0, 1.0]
    with pytest.raises(InvalidInput, match=exact("categories must not be null")):
        m.fit(XY3, ["1", None, "2"])
    with pytest.raises(InvalidInput):
        m.fit(XY3, ["1", "3", "2"])  # not a category, and no `other`
    with pytest.raises(InvalidInput, match=exact("categories must be a sequence of labels")):
        m.fit(XY3, 5)
    catch = CategoricalIndicatorKriging(vario, search, scheme=Categories(["1", "2"], other="rest"))
    catch.fit(XY3, ["1", "3", "2"])
    assert dict(catch._state()[1])["value"] == [0.0, 2.0, 1.0]


def test_colocated_samples(vario, search):
    xy = [[0.0, 0.0], [0.0, 0.0], [10.0, 0.0]]
    m = CategoricalIndicatorKriging(vario, search)
    with pytest.warns(UserWarning):
        m.fit(xy, [0, 1, 1])
    assert len(dict(m._state()[1])["x"]) == 2
    assert dict(m._state()[1])["value"] == [0.0, 1.0]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        m.fit(xy, [0, 1, 1], domains=["a", "b", "b"])
    assert len(dict(m._state()[1])["x"]) == 3


def test_failed_fit_keeps_everything(vario, search, data):
    xy, codes = data
    m = CategoricalIndicatorKriging(vario, search).fit(xy, codes, domains=["d"] * len(codes))
    before = m._state()
    # A one-category fit that then fails must not shrink k under the stored samples.
    with pytest.raises(InvalidInput, match="weights: expected"):
        m.fit(XY3, [0, 0, 0], weights=[1.0, 1.0])
    assert m._state() == before
    assert m.names == ["0", "1", "2"]
    assert m.predict(TARGETS, domains="d").probabilities.shape == (3, 3)


def test_columns_by_name(vario, search, data):
    xy, codes = data
    pts = gralven.PointSet(xy, {"cat": codes, "w": np.ones(len(codes)), "dom": ["a"] * len(codes)})
    m = CategoricalIndicatorKriging(vario, search).fit(pts, "cat", weights="w", domain_column="dom")
    ref = CategoricalIndicatorKriging(vario, search).fit(xy, codes, weights=np.ones(len(codes)),
                                                          domains="a")
    assert m._state() == ref._state()


# ---- predict ---------------------------------------------------------------------------------


def test_predict(fitted):
    s = fitted.predict(TARGETS)
    p = s.probabilities
    assert p.shape == (3, 3)
    np.testing.assert_allclose(p[:2].sum(axis=1), 1.0)
    assert ((p[:2] >= 0) & (p[:2] <= 1)).all()
    assert np.isnan(p[2]).all()
    assert s.most_likely[1] == 0.0  # the target in the first band
    assert np.isnan(s.most_likely[2]) and np.isnan(s.entropy[2]) and np.isnan(s.correction[2])
    np.testing.assert_allclose(s.proportions.sum(), 1.0)
    assert s.diagnostics is None
    assert repr(s) == 'CategoricalIndicatorSummary(targets=3, categories=["0", "1", "2"])'
    # Each access builds a new array.
    p[0, 0] = 99.0
    assert s.probabilities[0, 0] != 99.0


def test_predict_diagnostics_table(fitted):
    table = fitted.predict(TARGETS, diagnostics=True).diagnostics
    batch = pa.record_batch(table)
    assert batch.schema.names == DIAGNOSTICS
    assert batch.column("n_samples").null_count == 1  # the unestimated target
    assert batch.column("n_samples")[0].as_py() == 30.0
    full = pa.record_batch(fitted.predict(TARGETS[:2], diagnostics=True).diagnostics)
    assert all(not f.nullable for f in full.schema)


def test_predict_errors(vario, search, fitted, data):
    with pytest.raises(InvalidInput, match=exact(NOT_FITTED)):
        CategoricalIndicatorKriging(vario, search).predict(TARGETS)
    with pytest.raises(InvalidInput, match=exact(NOT_FITTED)):
        CategoricalIndicatorKriging(vario, search).cross_validate()
    with pytest.raises(InvalidInput, match=exact("fitted without domains; predict takes none")):
        fitted.predict(TARGETS, domains="a")
    xy, codes = data
    dom = CategoricalIndicatorKriging(vario, search).fit(xy, codes, domains="a")
    with pytest.raises(InvalidInput, match=exact("fitted with domains; predict needs domains too")):
        dom.predict(TARGETS)
    with pytest.raises(InvalidInput, match=exact("give one of domains or domain_column")):
        dom.predict(TARGETS, domains="a", domain_column="d")
    clamp = CategoricalIndicatorKriging(
        vario, Search(200.0, high_grade=HighGrade(1.0, 10.0, mode="clamp"))).fit(xy, codes)
    with pytest.raises(InvalidInput, match=exact(
            "invalid parameters: categorical kriging does not clamp high grades; use mode drop")):
        clamp.predict(TARGETS)
    with pytest.raises(TypeError):
        fitted.predict(TARGETS, anisotropy="x")


def test_predict_domains(vario, search, data):
    xy, codes = data
    doms = np.where(xy[:, 1] < 50, "south", "north")
    m = CategoricalIndicatorKriging(vario, search).fit(xy, codes, domains=doms)
    s = m.predict(TARGETS[:2], domains=["south", "east"])
    assert not np.isnan(s.probabilities[0]).any()
    assert np.isnan(s.probabilities[1]).all()  # a label not seen at fit


def test_single_category_has_zero_entropy(vario, search):
    s = CategoricalIndicatorKriging(vario, search).fit(XY3, [0, 0, 0]).predict([[5.0, 5.0]])
    assert s.probabilities.tolist() == [[1.0]]
    assert s.entropy.tolist() == [0.0]
    assert s.most_likely.tolist() == [0.0]


def test_summary_with_scheme(vario, search):
    scheme = Categories(["a", "b", "c"])
    m = CategoricalIndicatorKriging([vario] * 3, search, scheme=scheme)
    s = m.fit(XY3, ["a", "b", "c"]).predict(np.zeros((0, 2)))
    assert s.probabilities.shape == (0, 3)
    assert s.most_likely.shape == (0,) and s.entropy.shape == (0,)
    assert s.names == ["a", "b", "c"] and s.scheme == scheme
    assert repr(s) == 'CategoricalIndicatorSummary(targets=0, categories=["a", "b", "c"])'


# ---- summary values --------------------------------------------------------------------------


def test_most_likely_ties_and_entropy():
    s = summary_of([[0.4, 1.0, math.nan], [0.4, 0.0, math.nan], [0.2, 0.0, math.nan]])
    np.testing.assert_array_equal(s.most_likely, [0.0, 0.0, math.nan])
    h = -(2 * 0.4 * math.log(0.4) + 0.2 * math.log(0.2)) / math.log(3)
    np.testing.assert_allclose(s.entropy[:2], [h, 0.0])
    assert math.isnan(s.entropy[2])
    assert np.isnan(s.probabilities[2]).all()


def test_summary_repr_escapes_names():
    s = summary_of([[1.0]], scheme=Categories(['say "hi"']))
    assert repr(s) == r'CategoricalIndicatorSummary(targets=1, categories=["say \"hi\""])'


# ---- cross-validation ------------------------------------------------------------------------


def test_cross_validate_calls_python_class(fitted, monkeypatch):
    calls = []

    def record(*args):
        calls.append(args)
        return "result"

    monkeypatch.setattr(gralven.estimation, "CategoricalCrossValidation", record)
    assert fitted.cross_validate(folds=3) == "result"
    (values, probabilities, names), = calls
    assert values.shape == (30,) and probabilities.shape == (30, 3)
    assert names == ["0", "1", "2"]
    assert set(values.tolist()) == {0.0, 1.0, 2.0}


def test_cross_validation_result(fitted):
    cv = fitted.cross_validate()
    assert isinstance(cv, gralven.estimation.CategoricalCrossValidation)
    assert len(cv) == 30 and cv.estimated.all()
    assert 0.5 < cv.accuracy <= 1.0
    assert cv.confusion().sum() == 30


# ---- persistence -----------------------------------------------------------------------------


def test_kriging_round_trip(vario, search, data, tmp_path):
    xy, codes = data
    scheme = Categories(["a", "b", "c"])
    labels = np.array(["a", "b", "c"])[codes]
    doms = ["south" if y < 50 else 7 for y in xy[:, 1]]
    m = CategoricalIndicatorKriging([vario] * 3, [search, Search(1e4)], simple=True, scheme=scheme)
    m.fit(xy, labels, weights=np.linspace(1, 2, 30), holes=np.arange(30) % 4, domains=doms)
    path = tmp_path / "cik.parquet"
    m.to_parquet(path)
    back = CategoricalIndicatorKriging.from_parquet(path)
    assert back._state() == m._state()
    assert back.names == ["a", "b", "c"] and back.scheme == scheme
    targets_doms = ["south", 7, "south"]
    np.testing.assert_array_equal(back.predict(TARGETS, domains=targets_doms).probabilities,
                                  m.predict(TARGETS, domains=targets_doms).probabilities)
    # Without the weight column the samples load without weights.
    table = pq.read_table(path)
    pq.write_table(table.drop(["weight"]).replace_schema_metadata(table.schema.metadata), path,
                   compression="zstd")
    cols = dict(CategoricalIndicatorKriging.from_parquet(path)._state()[1])
    assert "weight" not in cols
    unfitted = CategoricalIndicatorKriging(vario, search)
    meta, columns = unfitted._state()
    assert columns is None and json.loads(meta)["fitted"] is False
    assert CategoricalIndicatorKriging._from_state(meta, None).names == ["0"]


def test_kriging_state_is_checked(vario, search, data):
    xy, codes = data
    meta, cols = CategoricalIndicatorKriging(vario, search).fit(xy, codes, domains="a")._state()
    doc = json.loads(meta)

    def load(doc, cols):
        return CategoricalIndicatorKriging._from_state(json.dumps(doc), cols)

    no_model = {k: v for k, v in doc.items() if k != "model"}
    with pytest.raises(InvalidInput, match=exact("missing field `model`")):
        load(no_model, cols)
    zero = json.loads(meta)
    zero["model"]["categories"] = 0
    with pytest.raises(InvalidInput, match=exact("invalid parameters: need at least one category")):
        load(zero, cols)
    small = json.loads(meta)
    small["model"]["categories"] = 2  # below the stored codes
    with pytest.raises(InvalidInput, match="category codes must be integers"):
        load(small, cols)
    bad_domain = [(n, [5.0] * len(v) if n == "domain" else v) for n, v in cols]
    with pytest.raises(InvalidInput, match=exact("sample domain codes must name a domain")):
        load(doc, bad_domain)
    text = meta.replace('"fitted":true,', '"fitted":true,"search":[],')
    with pytest.raises(InvalidInput, match="duplicate field `search`"):
        CategoricalIndicatorKriging._from_state(text, cols)


def test_summary_round_trip(fitted, tmp_path):
    for diagnostics in (False, True):
        s = fitted.predict(TARGETS, diagnostics=diagnostics)
        path = tmp_path / f"s{diagnostics}.parquet"
        s.to_parquet(path)
        names = pq.read_table(path).schema.names
        assert names[:4] == ["correction", "p_0", "p_1", "p_2"]
        saved = [n for n in DIAGNOSTICS if n != "correction"]
        assert names[4:] == (saved if diagnostics else [])
        back = CategoricalIndicatorSummary.from_parquet(path)
        np.testing.assert_array_equal(back.probabilities, s.probabilities)
        np.testing.assert_array_equal(back.correction, s.correction)
        np.testing.assert_array_equal(back.proportions, s.proportions)
        assert back.names == s.names and back.scheme is None
        if diagnostics:
            assert pa.record_batch(back.diagnostics).equals(pa.record_batch(s.diagnostics))
        else:
            assert back.diagnostics is None


def test_summary_state_errors(fitted):
    meta, cols = fitted.predict(TARGETS, diagnostics=True)._state()
    assert json.loads(meta)["fitted"] is True
    load = CategoricalIndicatorSummary._from_state
    without = lambda name: [c for c in cols if c[0] != name]  # noqa: E731
    with pytest.raises(InvalidInput, match=exact("missing column p_1")):
        load(meta, without("p_1"))
    with pytest.raises(InvalidInput, match=exact("missing column pass")):
        load(meta, without("pass"))
    assert load(meta, without("n_samples")).diagnostics is None
    nulled = [(n, [None] + v[1:] if n == "p_0" else v) for n, v in cols]
    with pytest.raises(InvalidInput, match=exact("null in column p_0")):
        load(meta, nulled)
    doc = json.loads(meta)
    del doc["proportions"]
    with pytest.raises(InvalidInput, match=exact("missing field `proportions`")):
        load(json.dumps(doc), cols)
    huge = json.loads(meta)
    huge["categories"] = 2**62  # bounded by the stored proportions, never allocated
    with pytest.raises(InvalidInput):
        load(json.dumps(huge), cols)
    with pytest.raises(InvalidInput):
        gralven.IndicatorSummary._from_state(meta, cols)
    with pytest.raises(TypeError):
        CategoricalIndicatorSummary()
