import math

import numpy as np
import pytest

from gralven import BlockModel, grade_tonnage
from gralven._units import UnitArray
from gralven.errors import InvalidInput

NAN = float("nan")
INF = float("inf")


def numpy_curve(values, tonnes, cutoffs):
    ok = ~np.isnan(values)
    v, t = values[ok], tonnes[ok]
    above = v[None, :] >= np.asarray(cutoffs)[:, None]
    tonnage = (above * t).sum(axis=1)
    metal = (above * (v * t)).sum(axis=1)
    with np.errstate(invalid="ignore", divide="ignore"):
        mean = np.where(tonnage > 0, metal / tonnage, np.nan)
    return tonnage, mean, metal


def test_basic_curve_with_null_mean_grade():
    t = grade_tonnage([1, 2, 3], [0, 2, 2.5, INF])
    assert t.column_names == ["cutoff", "tonnage", "mean_grade", "metal"]
    assert list(t["cutoff"]) == [0, 2, 2.5, INF]
    assert list(t["tonnage"]) == [3, 2, 1, 0]
    assert list(t["metal"]) == [6, 5, 3, 0]
    arrow = t.to_pyarrow()
    assert arrow.column("mean_grade").to_pylist() == [2, 2.5, 3, None]
    assert t.units == {}


def test_cutoff_order_kept_and_empty_cutoffs():
    t = grade_tonnage([1, 2, 3, NAN], [2, 1, 2, -INF])
    assert list(t["tonnage"]) == [2, 3, 2, 3]
    assert list(t["metal"]) == [5, 6, 5, 6]
    empty = grade_tonnage([1, 2], [])
    assert empty.num_rows == 0 and empty.column_names == ["cutoff", "tonnage", "mean_grade", "metal"]


def test_against_numpy_with_weights_density_and_categories():
    rng = np.random.default_rng(11)
    n = 4000
    v = rng.lognormal(0, 0.8, n)
    v[::13] = NAN
    w = rng.uniform(0, 2, n)
    d = rng.uniform(2.5, 3.0, n)
    cats = rng.choice([2, 10, 7], n)
    cutoffs = np.linspace(0, 4, 9)
    t = grade_tonnage(v, cutoffs, weights=w, density=d, categories=cats)
    assert list(t["category"]) == [c for c in ["10", "2", "7", "all"] for _ in cutoffs]
    groups = [cats == 10, cats == 2, cats == 7, np.ones(n, bool)]
    for g, mask in enumerate(groups):
        rows = slice(g * len(cutoffs), (g + 1) * len(cutoffs))
        tonnage, mean, metal = numpy_curve(v[mask], (w * d)[mask], cutoffs)
        np.testing.assert_allclose(t["tonnage"][rows], tonnage, rtol=1e-12)
        np.testing.assert_allclose(t["metal"][rows], metal, rtol=1e-12)
        np.testing.assert_allclose(t["mean_grade"][rows], mean, rtol=1e-12)


def test_weights_times_density_and_nan_category():
    t = grade_tonnage([1, 2, NAN], [0], weights=[2, 2, 2], density=1.5, categories=["a", "a", "b"])
    assert list(t["category"]) == ["a", "b", "all"]
    assert list(t["tonnage"]) == [6, 0, 6]
    assert t.to_pyarrow().column("mean_grade").to_pylist() == [1.5, None, 1.5]


@pytest.mark.parametrize("values, cutoffs, kwargs, message", [
    ([1, 2], [NAN], {}, "invalid input: cutoffs must not be NaN"),
    ([1, INF], [0], {}, "invalid input: values must be finite or NaN"),
    ([NAN, NAN], [0], {}, "invalid input: no valid values with positive weight"),
    ([1, 2], [0], {"weights": [0, 0]}, "invalid input: no valid values with positive weight"),
    ([1, 2], [0], {"density": -1}, "invalid input: weights must be finite and >= 0"),
    ([1, 2], [0], {"weights": [1e300, 1], "density": [1e300, 1]},
     "invalid input: weights must be finite and >= 0"),
    ([1, 2], [0], {"density": [1, 2, 3]}, "density: expected 2 values, got 3"),
    ([1, 2], 0.5, {}, "cutoffs must be numbers or texts such as '0.5 g/t'"),
    ([1, 2], [0], {"categories": [1]}, "categories must be a 1-D sequence of labels"),
])
def test_failures(values, cutoffs, kwargs, message):
    with pytest.raises(InvalidInput) as e:
        grade_tonnage(values, cutoffs, **kwargs)
    assert str(e.value) == message


def test_block_model_units():
    m = BlockModel((0, 0, 0), (10, 10, 10), (2, 2, 1), length_unit="m",
                   attributes={"au": [1.0, 2.0, 3.0, 4.0], "rho": [2.5] * 4})
    m = m.with_units({"au": "g/t", "rho": "t/m^3"})
    t = grade_tonnage("au", [0, "2500 ppb"], density="rho", data=m)
    # 1000 m^3 blocks at 2.5 t/m^3: 2.5 kt each.
    assert t.units == {"cutoff": "g/t", "tonnage": "kt", "mean_grade": "g/t", "metal": "kg metal"}
    np.testing.assert_allclose(t["cutoff"], [0, 2.5])
    np.testing.assert_allclose(t["tonnage"], [10, 5])
    np.testing.assert_allclose(t["metal"], [25, 17.5])
    # The unit is chosen per call: smaller blocks answer in t.
    small = BlockModel((0, 0, 0), (1, 1, 1), (2, 2, 1), length_unit="m",
                       attributes={"au": [1.0, 2.0, 3.0, 4.0], "rho": [2.5] * 4})
    small = small.with_units({"au": "g/t", "rho": "t/m^3"})
    t_small = grade_tonnage("au", [0], density="rho", data=small)
    assert t_small.units["tonnage"] == "t" and list(t_small["tonnage"]) == [10]
    # A density without a unit gives no tonnes unit.
    plain = grade_tonnage("au", [0], density=2.5, data=m)
    assert plain.units == {"cutoff": "g/t", "mean_grade": "g/t"}
    assert list(plain["tonnage"]) == [10000]


def test_cutoff_texts_convert_into_the_value_unit():
    t = grade_tonnage(UnitArray([0.5, 1.5], "g/t"), ["1000 ppb", "0.1 g/t"])
    assert list(t["tonnage"]) == [1, 2]
    with pytest.raises(InvalidInput, match="^cutoffs"):
        grade_tonnage([0.5, 1.5], ["1 g/t"])
    assert math.isnan(grade_tonnage([1.0], [2])["mean_grade"][0])
