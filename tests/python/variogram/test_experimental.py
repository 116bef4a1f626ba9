"""Experimental variograms from Python: the function, its argument rules and
paths, the result class, sets of variables, realizations and dissemination."""

import math
import threading
import time

import numpy as np
import pytest

import gralven
from gralven import (BlockModel, ExperimentalVariogram, PointSet, VariogramSet, dissemination,
                     experimental_variogram, experimental_variograms)
from gralven._gralven import _realization_variograms, _testing
from gralven._units import UnitArray
from gralven.errors import InvalidInput, MissingColumn

# A transect along x with spacing 1.5: with lag 1 and max_lag 5 its pair
# distances 1.5, 3 and 4.5 fall in classes 1, 3 and 4, none on a boundary.
TRANSECT_X = np.arange(5) * 1.5
TRANSECT = np.c_[TRANSECT_X, np.zeros(5)]
TRANSECT_Z = np.array([1.0, 3.0, 2.0, 5.0, 4.0])


def message(excinfo):
    return str(excinfo.value)


def test_transect_gives_the_hand_computed_semivariances():
    e = experimental_variogram(TRANSECT, TRANSECT_Z, 1.0, 5.0)
    # d = 1.5: diffs 2, -1, 3, -1 -> 15 / (2 * 4); d = 3: 1, 2, 2 -> 9 / 6;
    # d = 4.5: 4, 1 -> 17 / 4. The pair at 6 lies beyond max_lag.
    np.testing.assert_allclose(e.lags, [1.5, 3.5, 4.5])
    np.testing.assert_allclose(e.gammas, [15 / 8, 9 / 6, 17 / 4], rtol=1e-15)
    np.testing.assert_array_equal(e.counts, [4, 3, 2])
    assert e.counts.dtype == np.float64
    assert e.covariances is None
    assert repr(e) == "ExperimentalVariogram(3 lags)"
    assert e.unit is None and e.length_unit is None


def test_directions_select_pairs():
    omni = experimental_variogram(TRANSECT, TRANSECT_Z, 1.0, 5.0)
    along = experimental_variogram(TRANSECT, TRANSECT_Z, 1.0, 5.0, azimuth=90.0, tolerance=10.0)
    np.testing.assert_array_equal(along.gammas, omni.gammas)
    across = experimental_variogram(TRANSECT, TRANSECT_Z, 1.0, 5.0, azimuth=0.0, tolerance=10.0)
    assert len(across.lags) == 0 and repr(across) == "ExperimentalVariogram(0 lags)"
    # Without an azimuth, dip, tolerance and bandwidth change nothing.
    same = experimental_variogram(TRANSECT, TRANSECT_Z, 1.0, 5.0, dip=45.0, tolerance=1.0, bandwidth=0.1)
    np.testing.assert_array_equal(same.gammas, omni.gammas)


@pytest.mark.parametrize("max_lag, lags, counts", [
    # A pair exactly max_lag apart falls in the last bin, reported at its centre.
    (3.0, [0.5, 2.5], [1, 1]),
    # Bin k is [k, k + 1): the pair 3 apart opens a fourth bin, which max_lag
    # cuts short and which still reports the full bin's centre.
    (3.2, [0.5, 3.5], [1, 2]),
    # Pairs beyond max_lag are left out.
    (2.5, [0.5], [1]),
])
def test_bins_are_half_open_but_the_last_is_closed_at_max_lag(max_lag, lags, counts):
    x = np.array([0.0, 0.0, 3.0])
    coords = np.c_[x, [0.0, 0.5, 0.0]]
    # Pair distances 0.5, 3 and about 3.04.
    e = experimental_variogram(coords, [0.0, 1.0, 3.0], 1.0, max_lag)
    np.testing.assert_allclose(e.lags, lags)
    np.testing.assert_array_equal(e.counts, counts)


@pytest.mark.parametrize("tolerance, count", [(20.0, 1), (10.0, 0)])
def test_tolerance_is_the_half_angle_of_the_cone(tolerance, count):
    # One pair, 15 degrees east of north, read along azimuth 0 in either sense.
    u = np.array([np.sin(np.radians(15.0)), np.cos(np.radians(15.0))])
    coords = np.array([[0.0, 0.0], 2.0 * u])
    for azimuth in (0.0, 180.0):
        e = experimental_variogram(coords, [0.0, 1.0], 1.0, 5.0, azimuth=azimuth, tolerance=tolerance)
        assert int(e.counts.sum()) == count


def test_cross_variogram_of_a_variable_with_itself_is_its_variogram():
    direct = experimental_variogram(TRANSECT, TRANSECT_Z, 1.0, 5.0)
    cross = experimental_variogram(TRANSECT, TRANSECT_Z, 1.0, 5.0, other=TRANSECT_Z)
    np.testing.assert_allclose(cross.gammas, direct.gammas, rtol=1e-14)
    opposite = experimental_variogram(TRANSECT, TRANSECT_Z, 1.0, 5.0, other=-TRANSECT_Z)
    np.testing.assert_allclose(opposite.gammas, -direct.gammas, rtol=1e-14)
    with pytest.raises(InvalidInput) as e:
        experimental_variogram(TRANSECT, TRANSECT_Z, 1.0, 5.0, other=TRANSECT_Z, estimator="madogram")
    assert message(e) == "invalid parameters: cross-variograms take the matheron or covariance estimator"


@pytest.mark.parametrize(
    "name, has_covariances",
    [("matheron", False), ("cressie-hawkins", False), ("cressie_hawkins", False), ("covariance", True),
     ("correlogram", True), ("pairwise-relative", False), ("pairwise_relative", False), ("madogram", False)],
)
def test_estimator_names(name, has_covariances):
    e = experimental_variogram(TRANSECT, TRANSECT_Z, 1.0, 5.0, estimator=name)
    assert (e.covariances is not None) == has_covariances
    if has_covariances:
        assert len(e.covariances) == len(e.lags)


def test_covariance_estimator_returns_variogram_form():
    e = experimental_variogram(TRANSECT, TRANSECT_Z, 1.0, 5.0, estimator="covariance")
    np.testing.assert_allclose(e.gammas, TRANSECT_Z.var() - e.covariances, rtol=1e-12)


@pytest.mark.parametrize("name", ["Matheron", "cressie hawkins", "madogram ", "covariance_", "variogram"])
def test_unknown_estimator_quotes_the_name(name):
    with pytest.raises(InvalidInput) as e:
        experimental_variogram(TRANSECT, TRANSECT_Z, 1.0, 5.0, estimator=name)
    assert message(e) == f'unknown estimator "{name}"'


def test_standardize_divides_by_the_variance():
    plain = experimental_variogram(TRANSECT, TRANSECT_Z, 1.0, 5.0)
    scaled = experimental_variogram(TRANSECT, TRANSECT_Z, 1.0, 5.0, standardize=True)
    np.testing.assert_allclose(scaled.gammas, plain.gammas / TRANSECT_Z.var(), rtol=1e-12)


# ---- argument order and refusals ------------------------------------------------------------


@pytest.mark.parametrize(
    "args, kwargs, text",
    [
        ((1.0, 1.0), {}, "need 0 < lag < max_lag"),
        ((0.0, 5.0), {}, "need 0 < lag < max_lag"),
        ((-1.0, 5.0), {}, "need 0 < lag < max_lag"),
        ((math.nan, 5.0), {}, "need 0 < lag < max_lag"),
        ((1.0, math.nan), {}, "need 0 < lag < max_lag"),
        # The lag test comes before the estimator name.
        ((2.0, 1.0), {"estimator": "nope"}, "need 0 < lag < max_lag"),
        ((1.0, 5.0), {"method": "Grid"}, 'unknown method "Grid"; use "pairs" or "grid"'),
        ((1.0, 5.0), {"method": "grid"}, 'method="grid" needs a regular or masked BlockModel'),
        ((1.0, 5.0), {"holes": ["a"] * 5, "method": "grid"},
         'method="grid" takes neither holes nor other_coords'),
        ((1.0, 5.0), {"other_coords": TRANSECT}, "other_coords needs other"),
        ((1.0, 5.0), {"holes": ["a"] * 5, "other": TRANSECT_Z}, "holes does not take other"),
        # The hole ids are read before other is refused.
        ((1.0, 5.0), {"holes": ["a"] * 4, "other": TRANSECT_Z}, "holes: expected 5 values, got 4"),
        ((1.0, 5.0), {"other": TRANSECT_Z[:3]}, "other: expected 5 values, got 3"),
        ((1.0, 5.0), {"other": TRANSECT_Z[:3], "other_coords": TRANSECT},
         "other: expected 5 values, got 3"),
        (("10 m", 100.0), {}, "lag is in m, but the data have no unit to convert it to; declare theirs"),
    ],
)
def test_refusals(args, kwargs, text):
    with pytest.raises(InvalidInput) as e:
        experimental_variogram(TRANSECT, TRANSECT_Z, *args, **kwargs)
    assert message(e) == text


def test_value_counts_and_finiteness():
    with pytest.raises(InvalidInput) as e:
        experimental_variogram(TRANSECT, TRANSECT_Z[:4], 1.0, 5.0)
    assert message(e) == "values: expected 5 values, got 4"
    with pytest.raises(InvalidInput, match="values must be finite"):
        experimental_variogram(TRANSECT, np.r_[TRANSECT_Z[:4], np.nan], 1.0, 5.0)
    # Values are read before the coordinates on the point paths.
    bad = TRANSECT.copy()
    bad[0, 0] = np.nan
    with pytest.raises(InvalidInput, match="values must be finite"):
        experimental_variogram(bad, np.r_[TRANSECT_Z[:4], np.nan], 1.0, 5.0, holes=["a"] * 5)


def test_unreadable_bandwidth_fails_even_without_azimuth():
    with pytest.raises(InvalidInput, match="^bandwidth: "):
        experimental_variogram(TRANSECT, TRANSECT_Z, 1.0, 5.0, bandwidth="ten metres please")


@pytest.mark.parametrize(
    "kwargs",
    [{"azimuth": "north"}, {"dip": None}, {"tolerance": "wide"}, {"estimator": 3}, {"standardize": 1},
     {"method": 2}, {"anisotropy": object()}, {"bandwidth": [1.0]}],
)
def test_argument_types(kwargs):
    with pytest.raises(TypeError):
        experimental_variogram(TRANSECT, TRANSECT_Z, 1.0, 5.0, **kwargs)


def test_signature_and_missing_arguments():
    with pytest.raises(TypeError) as e:
        experimental_variogram(TRANSECT, TRANSECT_Z, 1.0)
    assert "missing 1 required positional argument: 'max_lag'" in message(e)
    with pytest.raises(TypeError):
        experimental_variogram(TRANSECT, TRANSECT_Z, 1.0, 5.0, 0.0)  # azimuth is keyword-only


# ---- units, containers, grids and holes --------------------------------------------------------


def test_units_and_length_conversion():
    points = PointSet(TRANSECT, length_unit="m").with_column("au", UnitArray(TRANSECT_Z, "g/t"))
    e = experimental_variogram(points, "au", "100 cm", "5 m")
    assert e.unit == "g/t" and e.length_unit == "m"
    np.testing.assert_allclose(e.gammas, experimental_variogram(TRANSECT, TRANSECT_Z, 1.0, 5.0).gammas)
    # A unit-carrying array gives its unit; a cross-variogram keeps the unit of values.
    e = experimental_variogram(points, UnitArray(TRANSECT_Z, "%"), 1.0, 5.0, other="au")
    assert e.unit == "%" and e.length_unit == "m"
    with pytest.raises(MissingColumn):
        experimental_variogram(points, "ag", 1.0, 5.0)


def test_other_is_looked_up_in_other_coords():
    here = PointSet(TRANSECT).with_column("au", TRANSECT_Z)
    there = PointSet(TRANSECT + [0.1, 0.0]).with_column("cu", 2 * TRANSECT_Z)
    e = experimental_variogram(here, "au", 1.0, 5.0, other="cu", other_coords=there, estimator="covariance")
    assert e.covariances is not None and len(e.lags) > 0
    with pytest.raises(InvalidInput) as err:
        experimental_variogram(here, "au", 1.0, 5.0, other="cu", other_coords=there)
    assert message(err) == ("invalid parameters: the cross-variogram needs co-located values; "
                            "use the covariance estimator")


@pytest.fixture(params=["regular", "masked"])
def block_model(request):
    if request.param == "regular":
        return BlockModel((0, 0, 0), (2, 3, 1), (12, 9, 2))
    index = np.sort(np.random.default_rng(3).choice(12 * 9 * 2, 150, replace=False)).astype(np.uint64)
    return BlockModel((0, 0, 0), (2, 3, 1), (12, 9, 2), index=index)


def test_grid_sweep_matches_point_pairs(block_model):
    z = np.random.default_rng(4).normal(size=len(block_model))
    for kwargs in [{}, {"azimuth": 30.0, "tolerance": 30.0}, {"estimator": "covariance"}]:
        grid = experimental_variogram(block_model, z, 1.5, 12.0, **kwargs)
        pairs = experimental_variogram(block_model, z, 1.5, 12.0, method="pairs", **kwargs)
        np.testing.assert_array_equal(grid.counts, pairs.counts)
        np.testing.assert_allclose(grid.gammas, pairs.gammas, rtol=1e-12, atol=1e-15)
    with pytest.raises(InvalidInput) as e:
        experimental_variogram(block_model, z[:-1], 1.5, 12.0)
    assert message(e) == f"values: expected {len(z)} values, got {len(z) - 1}"


def test_subblocked_model_refuses_the_grid_sweep():
    m = BlockModel.subblocked((0, 0, 0), (1, 1, 1), (2, 2, 2), np.array([0, 0, 3], dtype=np.uint64),
                              np.array([[0, 0, 0, 0.5, 1, 1], [0.5, 0, 0, 1, 1, 1], [0, 0, 0, 1, 1, 1]]))
    z = np.array([1.0, 2.0, 4.0])
    assert len(experimental_variogram(m, z, 0.2, 3.0).lags) > 0
    with pytest.raises(InvalidInput) as e:
        experimental_variogram(m, z, 0.2, 3.0, method="grid")
    assert message(e) == 'method="grid" needs a regular or masked BlockModel'


def test_downhole_counts_only_pairs_within_a_hole():
    depth = np.arange(6.0)
    coords = np.r_[np.c_[np.zeros(6), np.zeros(6), -depth], np.c_[np.full(6, 0.5), np.zeros(6), -depth]]
    z = np.r_[np.arange(6.0), 10 + np.arange(6.0) * 2]
    holes = ["A"] * 6 + ["B"] * 6
    e = experimental_variogram(coords, z, 1.0, 3.5, holes=holes)
    # Lag k gathers the pairs within half a lag of k and reports their mean distance.
    np.testing.assert_allclose(e.lags, [1.0, 2.0, 3.0])
    np.testing.assert_array_equal(e.counts, [10, 8, 6])
    np.testing.assert_allclose(e.gammas, [(1 + 4) / 4, (4 + 16) / 4, (9 + 36) / 4])
    # Hole ids may name a column; an unknown method text is accepted on this path.
    points = PointSet(coords).with_column("z", z).with_column("hole", np.repeat([1.0, 2.0], 6))
    again = experimental_variogram(points, "z", 1.0, 3.5, holes="hole", method="whatever")
    np.testing.assert_array_equal(again.gammas, e.gammas)
    assert e.nugget(lags=3) == pytest.approx(0.0, abs=1e-12)


# ---- the result class ---------------------------------------------------------------------


def test_result_class_has_no_constructor_and_copies_on_read():
    e = experimental_variogram(TRANSECT, TRANSECT_Z, 1.0, 5.0)
    assert ExperimentalVariogram.__module__ == "gralven"
    with pytest.raises(TypeError):
        ExperimentalVariogram()
    a, b = e.lags, e.lags
    assert a is not b
    a[0] = 99.0
    assert e.lags[0] == 1.5
    with pytest.raises(AttributeError):
        e.lags = a


def test_nugget_extrapolation():
    # gamma = 0.2 + 0.01 h on every lag: the intercept is 0.2.
    lags = np.array([5.0, 10.0, 15.0, 20.0])
    e = _testing.experimental(lags, 0.2 + 0.01 * lags, [10, 20, 30, 40])
    assert e.nugget() == pytest.approx(0.2, rel=1e-12)
    assert e.nugget(lags=10) == pytest.approx(0.2, rel=1e-12)
    # A line that would cross zero above the origin gives 0, never less.
    steep = _testing.experimental(lags, -0.5 + 0.1 * lags, [10, 10, 10, 10])
    assert steep.nugget(lags=4) == 0.0
    for lags_arg in [0, 1]:
        with pytest.raises(InvalidInput) as err:
            e.nugget(lags=lags_arg)
        assert message(err) == "model fitting failed: the nugget needs at least two lags"
    for bad in [-1, 2.5, "3"]:
        with pytest.raises((TypeError, OverflowError)) as err:
            e.nugget(lags=bad)
        assert "lags" in "".join(getattr(err.value, "__notes__", [])) or "lags" in message(err)
    with pytest.raises(TypeError):
        e.nugget(3)  # keyword-only


# ---- sets -----------------------------------------------------------------------------------


@pytest.fixture
def two_variables():
    rng = np.random.default_rng(7)
    coords = rng.uniform(0, 50, (120, 2))
    a = rng.normal(size=120)
    b = a + 0.5 * rng.normal(size=120)
    points = PointSet(coords, length_unit="m").with_column("a", UnitArray(a, "g/t")).with_column("b", b)
    return coords, a, b, points


def test_set_entries_match_single_variograms(two_variables):
    coords, a, b, points = two_variables
    s = experimental_variograms(points, ["a", b], 5.0, 30.0)
    assert isinstance(s, VariogramSet) and VariogramSet.__module__ == "gralven"
    assert s.nvar == 2 and s.names == ["a", None] and s.directions is None
    assert repr(s) == "VariogramSet(2 variables, omnidirectional)"
    np.testing.assert_allclose(s[0, 0].gammas, experimental_variogram(coords, a, 5.0, 30.0).gammas, rtol=1e-13)
    np.testing.assert_allclose(s[1, 0].gammas,
                               experimental_variogram(coords, a, 5.0, 30.0, other=b).gammas, rtol=1e-13)
    np.testing.assert_array_equal(s[0, 1].gammas, s[1, 0].gammas)
    np.testing.assert_array_equal(s["a", 1].gammas, s[0, 1].gammas)
    # Entries carry the coordinates' length unit and no value unit.
    assert s[0, 0].unit is None and s[0, 0].length_unit == "m"


def test_set_with_directions(two_variables):
    coords, a, b, _ = two_variables
    s = experimental_variograms(coords, [a, b], 5.0, 30.0, directions=[(0.0, 0.0), (90.0, 0.0)], tolerance=30.0)
    assert repr(s) == "VariogramSet(2 variables, 2 directions)"
    assert s.directions == [(0.0, 0.0), (90.0, 0.0)]
    entry = s[1, 1]
    assert isinstance(entry, list) and len(entry) == 2
    east = experimental_variogram(coords, b, 5.0, 30.0, azimuth=90.0, tolerance=30.0)
    np.testing.assert_allclose(entry[1].gammas, east.gammas, rtol=1e-13)
    empty = experimental_variograms(coords, [a], 5.0, 30.0, directions=[])
    assert empty.directions == [] and repr(empty) == "VariogramSet(1 variables, 0 directions)"
    assert len(empty[0, 0]) == 1
    np.testing.assert_allclose(empty[0, 0][0].gammas, experimental_variogram(coords, a, 5.0, 30.0).gammas)


@pytest.mark.parametrize("key, shown", [((5, 0), "5"), (("0", 0), "0"), ((0, -1), "-1"), ((0, 1.0), "1.0"),
                                        (("c", 0), "c"), ((None, 0), "None")])
def test_set_key_errors(two_variables, key, shown):
    coords, a, b, _ = two_variables
    s = experimental_variograms(coords, [a, b], 5.0, 30.0)
    with pytest.raises(KeyError) as e:
        s[key]
    assert e.value.args[0] == f"no variable {shown} in the set"


@pytest.mark.parametrize("key", [0, [0, 1], (0, 1, 1), "a"])
def test_set_key_must_be_a_pair(two_variables, key):
    s = experimental_variograms(two_variables[0], [two_variables[1]], 5.0, 30.0)
    with pytest.raises(TypeError):
        s[key]


def test_set_same_name_twice_finds_the_first(two_variables):
    *_, points = two_variables
    s = experimental_variograms(points, ["a", "a", "b"], 5.0, 30.0)
    assert s.names == ["a", "a", "b"]
    np.testing.assert_array_equal(s["a", "b"].gammas, s[0, 2].gammas)
    assert s[np.int64(2), 2].lags.size > 0


@pytest.mark.parametrize(
    "values, kwargs, text",
    [
        ([], {}, "insufficient data: no variables"),
        (["a", "b"], {"estimator": "madogram"},
         "invalid parameters: cross-variograms take the matheron or covariance estimator"),
        (["a", np.zeros(3)], {}, "values: expected 120 values, got 3"),
        (["a"], {"lag": 5.0, "max_lag": 5.0}, "need 0 < lag < max_lag"),
        (["a"], {"estimator": "Madogram"}, 'unknown estimator "Madogram"'),
        (["a"], {"method": "grid"}, 'method="grid" needs a regular or masked BlockModel'),
    ],
)
def test_set_refusals(two_variables, values, kwargs, text):
    *_, points = two_variables
    lag = kwargs.pop("lag", 5.0)
    max_lag = kwargs.pop("max_lag", 30.0)
    with pytest.raises(InvalidInput) as e:
        experimental_variograms(points, values, lag, max_lag, **kwargs)
    assert message(e) == text


def test_set_single_madogram_and_conversions(two_variables):
    *_, points = two_variables
    assert experimental_variograms(points, ["a"], 5.0, 30.0, estimator="madogram").nvar == 1
    for kwargs in [{"directions": [[0.0, 0.0]]}, {"lag": "5 m"}]:
        with pytest.raises(TypeError):
            experimental_variograms(points, ["a"], kwargs.pop("lag", 5.0), 30.0, **kwargs)
    with pytest.raises(TypeError):
        experimental_variograms(points, "a", 5.0, 30.0)


def test_set_on_a_grid(block_model):
    rng = np.random.default_rng(5)
    a, b = rng.normal(size=(2, len(block_model)))
    s = experimental_variograms(block_model, [a, b], 1.5, 12.0)
    pairs = experimental_variograms(block_model, [a, b], 1.5, 12.0, method="pairs")
    np.testing.assert_allclose(s[0, 1].gammas, pairs[0, 1].gammas, rtol=1e-12)


# ---- experimentals matrix reader ------------------------------------------------------------


def test_experimentals_matrix(two_variables):
    coords, a, b, _ = two_variables
    s = experimental_variograms(coords, [a, b], 5.0, 30.0, directions=[(0.0, 0.0)])
    assert _testing.experimentals_matrix(s) == ([[1, 1], [None, 1]], [(0.0, 0.0)])
    with pytest.raises(InvalidInput) as e:
        _testing.experimentals_matrix(s, [(0.0, 0.0)])
    assert message(e) == "a VariogramSet carries its own directions"
    e0 = s[0, 0][0]
    # Below the diagonal anything goes; None leaves an entry absent.
    assert _testing.experimentals_matrix([[e0, None], ["junk", e0]]) == ([[1, None], [None, 1]], None)
    assert _testing.experimentals_matrix([[[e0, e0]]], [(0.0, 0.0), (90.0, 0.0)]) == (
        [[2]], [(0.0, 0.0), (90.0, 0.0)])
    cases = [
        (([[e0, e0]],), "experimentals must be an nvar x nvar matrix"),
        (([],), "experimentals must be an nvar x nvar matrix"),
        (([[e0, "junk"], [None, e0]],), "without directions, give one variogram per pair"),
        (([[[e0]]],), "without directions, give one variogram per pair"),
        (([[e0]], [(0.0, 0.0)]), "with directions, give one variogram per direction"),
        (([[[e0, 3]]], [(0.0, 0.0)]), "with directions, give one variogram per direction"),
    ]
    for args, text in cases:
        with pytest.raises(InvalidInput) as err:
            _testing.experimentals_matrix(*args)
        assert message(err) == text
    for bad in ["ab", [e0], 3]:
        with pytest.raises(TypeError):
            _testing.experimentals_matrix(bad)


@pytest.mark.parametrize("numbers, rows, pieces",
                         [(range(6), 2, [[0, 1, 2], [3, 4, 5]]), (range(6), 0, [list(range(6))]),
                          ([], 3, []), (range(7), 2, [[0, 1, 2], [3, 4, 5], [6]]), (range(2), 5, [[0], [1]])])
def test_grid_pieces(numbers, rows, pieces):
    got = _testing.vario_grid(np.array(list(numbers), dtype=float), rows)
    assert [list(p) for p in got] == pieces


# ---- realizations ---------------------------------------------------------------------------


def test_realization_variograms(two_variables):
    coords, a, b, _ = two_variables
    rows = np.vstack([a, b, -a])
    out = _realization_variograms(PointSet(coords, length_unit="m"), rows, 5.0, 30.0)
    assert len(out) == 3 and all(len(r) == 1 for r in out)
    for row, (e,) in zip(rows, out):
        np.testing.assert_allclose(e.gammas, experimental_variogram(coords, row, 5.0, 30.0).gammas, rtol=1e-13)
        assert e.unit is None and e.length_unit is None
    two = _realization_variograms(coords, rows, 5.0, 30.0, directions=[(0.0, 0.0), (90.0, 0.0)])
    assert [len(r) for r in two] == [2, 2, 2]
    assert _realization_variograms(coords, np.zeros((0, 120)), 5.0, 30.0) == []


def test_realization_refusals(two_variables):
    coords, a, b, _ = two_variables
    bad = np.vstack([a[:10], b[:10]])
    bad[1, 3] = np.nan
    with pytest.raises(InvalidInput) as e:
        _realization_variograms(coords, bad, 5.0, 30.0)  # NaN is reported before the count
    assert message(e) == "realizations must be finite"
    with pytest.raises(InvalidInput) as e:
        _realization_variograms(coords, np.vstack([a[:10]]), 5.0, 30.0)
    assert message(e) == "realizations: expected 120 values, got 10"
    with pytest.raises(InvalidInput) as e:
        _realization_variograms(coords, np.vstack([a]), 30.0, 5.0)
    assert message(e) == "need 0 < lag < max_lag"
    with pytest.raises(InvalidInput, match="realizations must be a 2-D numeric array"):
        _realization_variograms(coords, a, 5.0, 30.0)


# ---- dissemination --------------------------------------------------------------------------


def test_dissemination(two_variables):
    coords, a, *_ = two_variables
    mad = experimental_variogram(coords, a, 5.0, 30.0, estimator="madogram")
    var = experimental_variogram(coords, a, 5.0, 30.0)
    d = dissemination(mad, var)
    np.testing.assert_allclose(d, 1.7724538509055159 * mad.gammas / np.sqrt(var.gammas), rtol=1e-14)
    other = experimental_variogram(coords, a, 5.0, 25.0)
    with pytest.raises(InvalidInput) as e:
        dissemination(mad, other)
    assert message(e) == "invalid parameters: the madogram and the variogram need the same lags and pairs"
    with pytest.raises(TypeError):
        dissemination(mad, "variogram")
    flat = np.ones(5)
    zero = dissemination(experimental_variogram(TRANSECT, flat, 1.0, 5.0, estimator="madogram"),
                         experimental_variogram(TRANSECT, flat, 1.0, 5.0))
    assert np.isnan(zero).all() and len(zero) == 3


# ---- registration and the interpreter lock ---------------------------------------------------


def test_registration_order():
    names = gralven.__all__
    start = names.index("Structure")
    assert names[start:start + 4] == ["Structure", "Variogram", "ExperimentalVariogram", "VariogramSet"]
    functions = [n for n in names if n in {"experimental_variogram", "experimental_variograms", "dissemination",
                                           "_realization_variograms"}]
    assert functions == ["experimental_variogram", "experimental_variograms", "dissemination",
                         "_realization_variograms"]
    assert names.index("VariogramSet") < names.index("experimental_variogram")


def test_the_sweep_releases_the_interpreter_lock():
    # While a long sweep runs on another thread, this thread must keep
    # running: with the lock held it would run only after the call returned.
    rng = np.random.default_rng(11)
    coords = rng.uniform(0, 1000, (60000, 3))
    z = rng.normal(size=60000)
    span = {}
    started = threading.Event()

    def work():
        started.set()
        t0 = time.perf_counter()
        experimental_variogram(coords, z, 10.0, 400.0)
        span["call"] = (t0, time.perf_counter())

    thread = threading.Thread(target=work)
    thread.start()
    started.wait()
    ticks = []
    while thread.is_alive():
        ticks.append(time.perf_counter())
        time.sleep(0.001)
    thread.join()
    t0, t1 = span["call"]
    during = [t for t in ticks if t0 < t < t1]
    assert t1 - t0 > 0.05, "the sweep was too short to tell"
    assert during and during[-1] - during[0] > 0.5 * (t1 - t0)


@pytest.mark.parametrize("kwargs, message", [
    ({"tolerance": -10.0}, "invalid parameters: tolerance must be between 0 and 90 degrees, got -10"),
    ({"tolerance": float("nan")}, "invalid parameters: tolerance must be between 0 and 90 degrees, got NaN"),
    ({"tolerance": 120.0}, "invalid parameters: tolerance must be between 0 and 90 degrees, got 120"),
    ({"bandwidth": -1.0}, "invalid parameters: bandwidth must be >= 0, got -1"),
])
def test_direction_cone_that_selects_nothing_sensible_is_refused(kwargs, message):
    # A negative or NaN tolerance would take every pair, a negative bandwidth none.
    with pytest.raises(InvalidInput) as info:
        experimental_variogram(TRANSECT, TRANSECT_Z, 1.0, 5.0, azimuth=90.0, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize("tolerance", [-10.0, float("nan"), 120.0])
@pytest.mark.parametrize("call", [
    lambda t: experimental_variogram(TRANSECT, TRANSECT_Z, 1.0, 5.0, tolerance=t),
    lambda t: experimental_variograms(TRANSECT, [TRANSECT_Z], 1.0, 5.0, tolerance=t),
    lambda t: _realization_variograms(TRANSECT, np.array([TRANSECT_Z]), 1.0, 5.0, tolerance=t),
])
def test_tolerance_no_cone_could_take_is_refused_without_a_direction_too(call, tolerance):
    with pytest.raises(InvalidInput) as info:
        call(tolerance)
    assert str(info.value).startswith("invalid parameters: tolerance must be between 0 and 90 degrees, got ")
