"""The DisjunctiveKriging class: checks, the kriged Hermite factors turned into
grades and proportions, and persistence."""

import json
import math

import numpy as np
import pytest

from gralven import DisjunctiveKriging, HermiteAnamorphosis, HighGrade, PointSet, Search, Variogram
from gralven.errors import InvalidInput

NOT_FITTED = "DisjunctiveKriging is not fitted; call fit first"


@pytest.fixture
def data():
    rng = np.random.default_rng(11)
    xy = rng.uniform(0, 100, (60, 2))
    values = np.exp(np.sin(xy[:, 0] / 25.0) + 0.4 * rng.normal(size=60))
    return xy, values


@pytest.fixture
def anam(data):
    return HermiteAnamorphosis(degree=12).fit(data[1])


def gaussian_variogram(nugget=0.0):
    return Variogram([("spherical", 1.0 - nugget, 50.0)], nugget=nugget)


def search():
    return Search(80.0, max_samples=16)


def targets():
    return np.array([[12.0, 30.0], [50.0, 50.0], [88.0, 71.0]])


def test_grade_at_a_sample_is_its_expansion(data, anam):
    # Without nugget the factors at a sample reproduce its Hermite values,
    # so the grade is the anamorphosis of its Gaussian value.
    xy, values = data
    dk = DisjunctiveKriging(anam, gaussian_variogram(), search(), order=12).fit(xy, values)
    got = dk.predict(xy[:5])
    expected = anam.inverse_transform(anam.transform(values[:5]))
    np.testing.assert_allclose(got, expected, rtol=1e-7)


def test_order_zero_gives_global_figures(data, anam):
    xy, values = data
    dk = DisjunctiveKriging(anam, gaussian_variogram(), search(), order=0).fit(xy, values)
    np.testing.assert_allclose(dk.predict(targets()), anam.mean_, rtol=1e-12)
    cutoff = float(np.median(values))
    y = float(anam.transform([cutoff])[0])
    upper = 0.5 * math.erfc(y / math.sqrt(2.0))
    np.testing.assert_allclose(dk.predict_tonnage(targets(), cutoff), upper, rtol=1e-9)


def test_tonnage_bounds_and_units(data, anam):
    xy, values = data
    dk = DisjunctiveKriging(anam, gaussian_variogram(0.1), search()).fit(xy, values)
    below = dk.predict_tonnage(targets(), float(values.min()) - 1.0)
    above = dk.predict_tonnage(targets(), float(values.max()) + 1.0)
    assert below.unit == "ratio"
    np.testing.assert_array_equal(np.asarray(below), 1.0)
    np.testing.assert_array_equal(np.asarray(above), 0.0)
    mid = np.asarray(dk.predict_tonnage(targets(), float(np.median(values))))
    assert ((mid >= 0.0) & (mid <= 1.0)).all() and ((mid > 0.0) & (mid < 1.0)).any()
    # Without a unit the grades are a plain array.
    assert type(dk.predict(targets())) is np.ndarray


def test_order_above_degree_changes_only_tonnage(data, anam):
    xy, values = data
    low = DisjunctiveKriging(anam, gaussian_variogram(0.1), search(), order=12).fit(xy, values)
    high = DisjunctiveKriging(anam, gaussian_variogram(0.1), search(), order=25).fit(xy, values)
    np.testing.assert_allclose(high.predict(targets()), low.predict(targets()), rtol=1e-12)
    cutoff = float(np.median(values))
    assert not np.allclose(high.predict_tonnage(targets(), cutoff),
                           low.predict_tonnage(targets(), cutoff))


def test_values_beyond_the_range_take_the_nearest_bound(data, anam):
    xy, values = data
    fitted = json.loads(anam.to_json())["fitted"]
    at_bounds = values.copy()
    at_bounds[values.argmax()] = fitted["z_max"]
    at_bounds[values.argmin()] = fitted["z_min"]
    base = DisjunctiveKriging(anam, gaussian_variogram(0.1), search()).fit(xy, at_bounds)
    wild = values.copy()
    wild[values.argmax()] = fitted["z_max"] * 100.0
    wild[values.argmin()] = -1e6
    other = DisjunctiveKriging(anam, gaussian_variogram(0.1), search()).fit(xy, wild)
    np.testing.assert_allclose(other.predict(targets()), base.predict(targets()), rtol=1e-12)


def test_a_variogram_without_sill_is_refused(anam):
    # No factor can be kriged with it: refused up front, not NaN everywhere.
    flat = Variogram([("spherical", 0.0, 50.0)])
    with pytest.raises(InvalidInput, match="^kriging needs a variogram with a total sill > 0$"):
        DisjunctiveKriging(anam, flat, search())


def test_unestimated_targets_are_nan(data, anam):
    xy, values = data
    far = DisjunctiveKriging(anam, gaussian_variogram(), Search(1.0, min_samples=2)).fit(xy, values)
    assert np.isnan(far.predict_tonnage(targets(), 1.0)).all()


def test_construction_and_predict_refusals(data, anam):
    xy, values = data
    with pytest.raises(InvalidInput, match="HermiteAnamorphosis is not fitted; call fit first"):
        DisjunctiveKriging(HermiteAnamorphosis(), gaussian_variogram(), search())
    with pytest.raises(TypeError, match="anamorphosis"):
        DisjunctiveKriging(gaussian_variogram(), gaussian_variogram(), search())
    with pytest.raises(TypeError, match="order"):
        DisjunctiveKriging(anam, gaussian_variogram(), search(), order=2.5)
    with pytest.raises(InvalidInput, match="DisjunctiveKriging does not take target_slope"):
        DisjunctiveKriging(anam, gaussian_variogram(), Search(80.0, target_slope=0.9))
    dk = DisjunctiveKriging(anam, gaussian_variogram(), search())
    with pytest.raises(InvalidInput, match=NOT_FITTED):
        dk.predict(targets())
    with pytest.raises(InvalidInput, match=NOT_FITTED):
        dk.predict_tonnage(targets(), 1.0)
    with pytest.raises(InvalidInput, match="values: expected 60 values, got 2"):
        dk.fit(xy, [1.0, 2.0])
    with pytest.raises(InvalidInput, match="values must be finite"):
        dk.fit(xy[:2], [1.0, np.nan])
    clamp = Search(80.0, high_grade=HighGrade(1.0, 5.0, mode="clamp"))
    clamped = DisjunctiveKriging(anam, gaussian_variogram(), clamp).fit(xy, values)
    with pytest.raises(InvalidInput,
                       match="disjunctive kriging does not clamp high grades; use mode drop"):
        clamped.predict(targets())


@pytest.mark.parametrize("order, ok", [(10000, True), (10001, False), (2**31, False)])
def test_order_is_capped_as_the_hermite_degree(anam, order, ok):
    if ok:
        DisjunctiveKriging(anam, gaussian_variogram(), search(), order=order)
        return
    with pytest.raises(InvalidInput, match="^invalid parameters: order must be ≤ 10000$"):
        DisjunctiveKriging(anam, gaussian_variogram(), search(), order=order)


def test_failed_fit_keeps_samples(data, anam):
    xy, values = data
    dk = DisjunctiveKriging(anam, gaussian_variogram(0.1), search()).fit(xy, values)
    before = dk.predict(targets())
    with pytest.raises(InvalidInput):
        dk.fit(xy, values[:3])
    np.testing.assert_array_equal(dk.predict(targets()), before)


def test_duplicates_keep_the_first(anam):
    pts = np.array([[0.0, 0.0], [5.0, 5.0], [0.0, 0.0]])
    dk = DisjunctiveKriging(anam, gaussian_variogram(), search())
    with pytest.warns(UserWarning, match="rows 0, 2"):
        dk.fit(pts, [1.0, 2.0, 3.0])
    assert dict(dk._state()[1])["value"] == [1.0, 2.0]


def test_state_round_trip(data, anam, tmp_path):
    xy, values = data
    dk = DisjunctiveKriging(anam, gaussian_variogram(0.1), search(), order=8)
    meta, cols = dk._state()
    assert cols is None
    assert list(json.loads(meta)) == ["type", "format", "fitted", "engine", "variogram", "search",
                                      "order"]
    pts = PointSet(xy, {"au": values}).with_units({"au": "g/t"})
    dk.fit(pts, "au")
    assert dk.predict(targets()).unit == "g/t"
    meta, cols = dk._state()
    assert json.loads(meta)["unit"] == "g/t" and json.loads(meta)["order"] == 8
    assert [c[0] for c in cols] == ["x", "y", "z", "value", "hole", "error_variance", "domain"]
    back = DisjunctiveKriging._from_state(meta, cols)
    np.testing.assert_array_equal(back.predict(targets()), dk.predict(targets()))
    path = tmp_path / "dk.parquet"
    dk.to_parquet(path)
    again = DisjunctiveKriging.from_parquet(path)
    np.testing.assert_array_equal(again.predict_tonnage(targets(), 1.2),
                                  dk.predict_tonnage(targets(), 1.2))


@pytest.mark.parametrize("edit, message", [
    (lambda m: m.pop("order"), "missing field `order`"),
    (lambda m: m["engine"]["anam"].update(coefficients=[]), None),
    (lambda m: m["search"].update(min_samples=50, max_samples=2), None),
    (lambda m: m.update(order=2**31), "^invalid parameters: order must be ≤ 10000$"),
    (lambda m: m["variogram"]["structures"][0].update(sill=0.0),
     "^kriging needs a variogram with a total sill > 0$"),
])
def test_saved_state_is_checked(data, anam, edit, message):
    xy, values = data
    meta, cols = DisjunctiveKriging(anam, gaussian_variogram(), search()).fit(xy, values)._state()
    m = json.loads(meta)
    edit(m)
    with pytest.raises(InvalidInput, match=message):
        DisjunctiveKriging._from_state(json.dumps(m), cols)


def test_saved_samples_are_checked(data, anam):
    xy, values = data
    meta, cols = DisjunctiveKriging(anam, gaussian_variogram(), search()).fit(xy, values)._state()
    bad = [(n, [np.nan] + v[1:] if n == "value" else v) for n, v in cols]
    with pytest.raises(InvalidInput, match="values must be finite"):
        DisjunctiveKriging._from_state(meta, bad)
    holed = [(n, [3.0] + v[1:] if n == "hole" else v) for n, v in cols]
    with pytest.raises(InvalidInput, match="hole"):
        DisjunctiveKriging._from_state(meta, holed)
