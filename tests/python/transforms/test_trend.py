import json
import re

import numpy as np
import pytest

from gralven import Categories, PointSet, Trend, detrend
from gralven.errors import InvalidInput


@pytest.fixture
def plane():
    rng = np.random.default_rng(7)
    xyz = rng.uniform(0, 100, size=(40, 3))
    values = 3.0 + 0.5 * xyz[:, 0] - 0.25 * xyz[:, 1] + 2.0 * xyz[:, 2]
    return xyz, values


@pytest.fixture
def clusters():
    # Two clusters far apart: category "a" on the west, "b" on the east.
    xyz = np.array([[x, y, 0.0] for x in (0.0, 1.0, 2.0) for y in (0.0, 1.0)]
                   + [[x, y, 0.0] for x in (100.0, 101.0, 102.0) for y in (0.0, 1.0)])
    labels = ["a"] * 6 + ["b"] * 6
    return xyz, labels


def test_degree_one_reproduces_a_plane(plane):
    xyz, values = plane
    trend, residuals = detrend(xyz, values)
    assert trend.degree == 1
    np.testing.assert_allclose(trend.coefficients, [3.0, 0.5, -0.25, 2.0], atol=1e-9)
    np.testing.assert_allclose(residuals, 0.0, atol=1e-9)
    targets = np.array([[10.0, 20.0, 30.0], [-5.0, 0.0, 1.0]])
    expected = 3.0 + 0.5 * targets[:, 0] - 0.25 * targets[:, 1] + 2.0 * targets[:, 2]
    np.testing.assert_allclose(trend.predict(targets), expected, rtol=1e-12)
    assert trend.bandwidth is None and trend.bandwidths is None
    assert trend.scores is None and trend.categories is None


def test_residuals_are_data_minus_trend(plane):
    xyz, values = plane
    trend, residuals = detrend(xyz, values, degree=0)
    assert trend.degree == 0
    np.testing.assert_allclose(trend.coefficients, [values.mean()])
    np.testing.assert_allclose(residuals, values - values.mean())
    np.testing.assert_allclose(values - trend.predict(xyz), residuals)


def test_polynomial_json_round_trip(plane):
    xyz, values = plane
    trend, _ = detrend(xyz, values)
    doc = json.loads(trend.to_json())
    assert list(doc) == ["type", "format", "degree", "coeffs"]
    assert doc["type"] == "Trend" and doc["format"] == 1 and doc["degree"] == 1
    assert len(doc["coeffs"]) == 4
    back = Trend.from_json(trend.to_json())
    assert back.degree == 1
    np.testing.assert_array_equal(back.coefficients, trend.coefficients)
    np.testing.assert_array_equal(back.predict(xyz), trend.predict(xyz))


def test_kernel_bandwidth_candidates(plane):
    xyz, values = plane
    trend, residuals = detrend(xyz, values, bandwidth=[20, 40, 80])
    np.testing.assert_array_equal(trend.bandwidths, [20.0, 40.0, 80.0])
    assert len(trend.scores) == 3
    assert trend.bandwidth in (20.0, 40.0, 80.0)
    assert trend.bandwidth == trend.bandwidths[int(np.argmin(trend.scores))]
    assert trend.degree is None and trend.coefficients is None and trend.categories is None
    np.testing.assert_allclose(residuals, values - trend.predict(xyz), atol=1e-9)

    single, _ = detrend(xyz, values, bandwidth=50)
    np.testing.assert_array_equal(single.bandwidths, [50.0])
    assert single.bandwidth == 50.0


def test_kernel_trend_is_absent_far_from_samples(clusters):
    xyz, _ = clusters
    values = np.arange(12.0)
    trend, residuals = detrend(xyz, values, bandwidth=1.0)
    out = trend.predict([[1.0, 0.5, 0.0], [50.0, 0.0, 0.0]])
    assert np.isfinite(out[0]) and np.isnan(out[1])
    assert np.isfinite(residuals).all()
    # A lone sample of weight zero has no trend, so no residual.
    lone = np.vstack([xyz, [[500.0, 0.0, 0.0]]])
    weights = np.append(np.ones(12), 0.0)
    _, res = detrend(lone, np.arange(13.0), bandwidth=1.0, weights=weights)
    assert np.isfinite(res[:12]).all() and np.isnan(res[12])


@pytest.mark.parametrize("scheme_names", [None, ["b", "a"]])
def test_categorical_proportions(clusters, scheme_names):
    xyz, labels = clusters
    scheme = Categories(scheme_names) if scheme_names else None
    trend, residuals = detrend(xyz, labels, bandwidth=2.0, categorical=True, scheme=scheme)
    names = scheme_names or ["a", "b"]
    assert trend.categories == names
    assert residuals.column_names == names
    table = trend.predict([[1.0, 0.5, 0.0], [101.0, 0.5, 0.0], [50.0, 0.0, 0.0]])
    assert table.column_names == names
    pa = pytest.importorskip("pyarrow")
    t = pa.table(table)
    np.testing.assert_allclose(t["a"].to_pylist()[:2], [1.0, 0.0], atol=1e-12)
    np.testing.assert_allclose(t["b"].to_pylist()[:2], [0.0, 1.0], atol=1e-12)
    assert t["a"][2].as_py() is None and t["b"][2].as_py() is None
    r = pa.table(residuals)
    np.testing.assert_allclose(r["a"].to_pylist(), 0.0, atol=1e-12)

    back = Trend.from_json(trend.to_json())
    assert back.categories == names and back.bandwidth == 2.0
    assert pa.table(back.predict([[1.0, 0.5, 0.0]])).to_pydict() == pa.table(
        trend.predict([[1.0, 0.5, 0.0]])).to_pydict()


def test_categorical_fields_are_nullable_only_where_a_target_is_uncovered():
    # Three categories in three clusters, each within reach of the others.
    xyz = np.array([[x, 0.0, 0.0] for x in (0.0, 1.0, 2.0, 3.0, 4.0, 5.0)])
    labels = ["a", "a", "b", "b", "c", "c"]
    trend, residuals = detrend(xyz, labels, bandwidth=2.0, categorical=True)
    pa = pytest.importorskip("pyarrow")
    covered = pa.table(trend.predict([[1.0, 0.0, 0.0], [4.0, 0.0, 0.0]]))
    assert [f.nullable for f in covered.schema] == [False, False, False]
    assert [f.nullable for f in pa.table(residuals).schema] == [False, False, False]
    # A target beyond four bandwidths of every sample: null in each column.
    far = pa.table(trend.predict([[1.0, 0.0, 0.0], [100.0, 0.0, 0.0]]))
    assert [f.nullable for f in far.schema] == [True, True, True]
    assert [far[n][1].as_py() for n in ["a", "b", "c"]] == [None, None, None]


def test_kernel_json_keys(plane):
    xyz, values = plane
    trend, _ = detrend(xyz, values, bandwidth=30.0)
    doc = json.loads(trend.to_json())
    assert list(doc) == ["type", "format", "kernel", "categories"]
    assert doc["categories"] is None
    assert list(doc["kernel"]) == ["bandwidth", "rotation", "ratios", "locations", "values",
                                   "weights", "bandwidths", "scores"]
    back = Trend.from_json(trend.to_json())
    assert back.degree is None and back.categories is None
    np.testing.assert_array_equal(back.predict(xyz), trend.predict(xyz))


@pytest.mark.parametrize("kwargs, message", [
    ({"scheme": "S"}, "scheme needs categorical=True"),
    ({"scheme": "S", "bandwidth": 10.0}, "scheme needs categorical=True"),
    ({"weights": 1.0}, "weights and categorical need a bandwidth"),
    ({"categorical": True}, "weights and categorical need a bandwidth"),
    ({"bandwidth": "50"}, "bandwidth must be a number or a sequence of numbers"),
    ({"bandwidth": [10.0, "x"]}, "bandwidth must be a number or a sequence of numbers"),
    ({"bandwidth": object()}, "bandwidth must be a number or a sequence of numbers"),
    ({"degree": 3}, "invalid parameters: degree must be 0, 1, or 2"),
])
def test_detrend_errors(plane, kwargs, message):
    xyz, values = plane
    if kwargs.get("scheme") == "S":
        kwargs = dict(kwargs, scheme=Categories(["a"]))
    with pytest.raises(InvalidInput) as e:
        detrend(xyz, values, **kwargs)
    assert str(e.value) == message


def test_categorical_missing_label(clusters):
    xyz, labels = clusters
    labels = list(labels)
    labels[3] = None
    with pytest.raises(InvalidInput, match="^values must not be null; drop missing values first$"):
        detrend(xyz, labels, bandwidth=2.0, categorical=True)


def test_argument_types_and_lengths(plane):
    xyz, values = plane
    with pytest.raises(TypeError):
        detrend(xyz, values, bandwidth=10.0, rotation=[0.0, 0.0, 0.0])
    with pytest.raises(TypeError):
        detrend(xyz, values, degree="1")
    with pytest.raises(InvalidInput, match="values: expected 40 values, got 39"):
        detrend(xyz, values[:-1], bandwidth=10.0)
    with pytest.raises(TypeError):
        Trend()


@pytest.mark.parametrize("body, message", [
    ({"kernel_missing": 1}, "data did not match any variant of untagged enum TrendModel"),
    ({"degree": 1, "coeffs": [1.0]}, "coeffs must hold 4 values for degree 1"),
    ({"degree": 5, "coeffs": [1.0]}, "degree must be 0, 1, or 2"),
])
def test_from_json_refuses_bad_state(body, message):
    text = json.dumps({"type": "Trend", "format": 1, **body})
    with pytest.raises(InvalidInput) as e:
        Trend.from_json(text)
    assert str(e.value) == message


def test_from_json_refuses_kernel_rows_narrower_than_categories(clusters):
    xyz, labels = clusters
    trend, _ = detrend(xyz, labels, bandwidth=2.0, categorical=True)
    doc = json.loads(trend.to_json())
    doc["categories"].append("c")
    with pytest.raises(InvalidInput):
        Trend.from_json(json.dumps(doc))
    with pytest.raises(InvalidInput, match="expected a Trend"):
        Trend.from_json(json.dumps({"type": "BoxCox", "format": 1}))


@pytest.mark.parametrize("degree", [1, 2])
@pytest.mark.parametrize("tilt", [(0.0, 0.0), (0.3, -0.2)], ids=["level", "tilted"])
def test_samples_on_a_plane_give_no_gradient_across_it(degree, tilt):
    # A plane of samples at UTM coordinates: the trend follows the data along
    # the plane and stays constant across it.
    rng = np.random.default_rng(3)
    d = rng.uniform(0, 1000, size=(50, 2))
    zx, zy = tilt
    xyz = np.c_[500000 + d[:, 0], 7000000 + d[:, 1], 250 + zx * d[:, 0] + zy * d[:, 1]]
    values = 2 + 0.01 * d[:, 0] - 0.02 * d[:, 1] + rng.normal(0, 0.5, 50)
    trend, residuals = detrend(xyz, values, degree=degree)
    normal = np.array([-zx, -zy, 1.0]) / np.sqrt(zx * zx + zy * zy + 1)
    at = trend.predict(xyz)
    np.testing.assert_allclose(residuals, values - at, atol=1e-9)
    for t in (-50.0, 50.0):
        np.testing.assert_allclose(trend.predict(xyz + t * normal), at, atol=1e-6)
    assert abs(residuals.sum()) < 1e-6


# ---- the samples' length unit and CRS ------------------------------------------------------

FRAME = {"length_unit": "m", "crs": "EPSG:32633"}
IN_FT = "samples are in m and coords in ft; convert one with to_length_unit('m')"
IN_CRS = "samples are in CRS EPSG:32633 and coords in EPSG:32634; give them one CRS"
TRENDS = {
    "polynomial": lambda c, v: detrend(c, v),
    "kernel": lambda c, v: detrend(c, v, bandwidth=30.0),
    "categorical": lambda c, v: detrend(c, (v > np.median(v)).astype(int), bandwidth=30.0,
                                        categorical=True),
}


@pytest.mark.parametrize("kind", TRENDS)
def test_predict_refuses_coords_in_another_length_unit_or_crs(plane, kind):
    xyz, values = plane
    trend, _ = TRENDS[kind](PointSet(xyz, **FRAME), values)
    doc = json.loads(trend.to_json())
    assert (doc["coords_length_unit"], doc["coords_crs"]) == ("m", "EPSG:32633")
    for state, t in (("detrend", trend), ("from_json", Trend.from_json(trend.to_json()))):
        with pytest.raises(InvalidInput, match="^" + re.escape(IN_FT) + "$"):
            t.predict(PointSet(xyz[:3], length_unit="ft"))
        with pytest.raises(InvalidInput, match="^" + re.escape(IN_CRS) + "$"):
            t.predict(PointSet(xyz[:3], crs="EPSG:32634"))
        # Coordinates in the samples' frame, or with none, run.
        for frame in (FRAME, {}):
            assert len(t.predict(PointSet(xyz[:3], **frame))) == 3, state
        assert len(t.predict(xyz[:3])) == 3


@pytest.mark.parametrize("kind", TRENDS)
def test_the_frame_in_json_is_checked_and_may_be_absent(plane, kind):
    xyz, values = plane
    plain, _ = TRENDS[kind](xyz, values)
    assert "coords_length_unit" not in json.loads(plain.to_json())
    trend, _ = TRENDS[kind](PointSet(xyz, **FRAME), values)
    doc = json.loads(trend.to_json())
    # JSON written before the frame was kept checks no coordinates.
    old = Trend.from_json(json.dumps({k: v for k, v in doc.items() if not k.startswith("coords_")}))
    assert len(old.predict(PointSet(xyz[:3], length_unit="ft", crs="EPSG:32634"))) == 3
    with pytest.raises(InvalidInput, match="^coordinates need a length unit"):
        Trend.from_json(json.dumps(dict(doc, coords_length_unit="kg")))
    with pytest.raises(InvalidInput):
        Trend.from_json(json.dumps(dict(doc, coords_crs=5)))
