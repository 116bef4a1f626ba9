"""Data spacing, uncertainty curves and the required spacing."""

import math
import warnings

import numpy as np
import pytest

import gralven as g
from gralven import PointSet, Search, data_spacing, required_spacing, uncertainty_curve
from gralven.errors import InvalidInput

NAN = float("nan")

GRID = np.arange(0, 501, 25.0)


@pytest.fixture(scope="module")
def collars():
    x, y = np.meshgrid(GRID, GRID)
    return np.column_stack([x.ravel(), y.ravel(), np.zeros(x.size)])


@pytest.fixture(scope="module")
def interior():
    c = np.arange(112.5, 400, 25)
    x, y = np.meshgrid(c, c)
    return np.column_stack([x.ravel(), y.ravel(), np.full(x.size, -100.0)])


# --- data_spacing ----------------------------------------------------------------------

def test_plan_form_on_a_regular_pattern(collars, interior):
    s = data_spacing(interior, collars, None)
    assert s.shape == (len(interior),)
    np.testing.assert_allclose(s, 25, rtol=0.06)
    # Targets on the collars themselves, and in a block model of the same area.
    on = collars[(collars[:, 0] > 100) & (collars[:, 0] < 400) & (collars[:, 1] > 100) & (collars[:, 1] < 400)]
    np.testing.assert_allclose(data_spacing(on, collars, None), 25, rtol=0.06)
    model = g.BlockModel((100, 100, -110), (25, 25, 20), (12, 12, 1))
    np.testing.assert_allclose(data_spacing(model, collars, None), s)


def test_plan_form_counts_each_hole_once(collars, interior):
    # Vertical holes of 40 samples each give what their collars give alone;
    # an inclined hole keeps its own plan positions.
    depth = np.arange(40) * 2.5
    samples = np.repeat(collars, len(depth), axis=0)
    samples[:, 2] -= np.tile(depth, len(collars))
    ids = np.repeat(np.arange(len(collars)), len(depth))
    by_hole = data_spacing(interior, samples, None, holes=ids)
    np.testing.assert_array_equal(by_hole, data_spacing(interior, collars, None))
    samples[:40, 0] += depth  # hole 0 dips along x
    np.testing.assert_array_equal(data_spacing(interior, samples, None, holes=ids), by_hole)


def test_volume_form_on_a_regular_pattern(collars, interior):
    z = np.arange(-199, 0, 2.0)
    composites = np.repeat(collars, len(z), axis=0)
    composites[:, 2] = np.tile(z, len(collars))
    s = data_spacing(interior, composites, Search(60), composite_length=2)
    np.testing.assert_allclose(s, 25, rtol=0.06)


def test_plan_form_by_hand():
    samples = np.array([[0.0, 0, 0], [0, 0, -10], [10, 0, 0]])
    target = np.array([[0.0, 0, 5]])
    # Rank 1: the mean of the 1st and 2nd nearest distances, as the radius of a
    # circle holding one sample.
    assert data_spacing(target, samples, None, n=1)[0] == 0  # both samples of the hole at 0
    by_hole = data_spacing(target, samples, None, n=1, holes=["a", "a", "b"])
    assert by_hole[0] == pytest.approx(math.sqrt(math.pi * 25))
    both = data_spacing(target, samples, None, n=np.array([1, 2]))
    assert both[0] == pytest.approx((0 + math.sqrt(math.pi * 25 / 2)) / 2)
    # Fewer samples (or holes) than the largest rank + 1.
    assert math.isnan(data_spacing(target, samples, None, n=3)[0])
    assert math.isnan(data_spacing(target, samples, None, n=2, holes=[1, 1, 2])[0])
    assert np.isnan(data_spacing(target, samples, None)).all()


def test_volume_form_by_hand():
    samples = np.array([[0.0, 0, 0], [10, 0, 0], [30, 0, 0]])
    targets = np.array([[0.0, 0, 0], [100, 0, 0]])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        s = data_spacing(targets, samples, Search(10), composite_length=1.5)
    volume = 10 ** 3 * 4 * math.pi / 3
    # The sample exactly on the sphere counts; an empty sphere gives NaN.
    assert s[0] == pytest.approx(math.sqrt(volume / (2 * 1.5)))
    assert math.isnan(s[1])


def test_volume_form_warns_on_sparse_searches():
    samples = np.array([[0.0, 0, 0], [1, 0, 0]])
    with pytest.warns(UserWarning, match="^1 of 1 targets have fewer than 4 composites inside the "
                                         "search; enlarge it$"):
        data_spacing([[0.0, 0, 0]], samples, Search(1), composite_length=1)
    dense = np.column_stack([np.zeros(50), np.zeros(50), np.arange(50) * 0.1])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        data_spacing([[0.0, 0, 2.5]], dense, Search(3), composite_length=0.1)


def test_drillholes_give_the_composite_length():
    collar = {"HOLE_ID": np.array(["A", "B", "C"]), "X": np.array([0.0, 20, 0]),
              "Y": np.array([0.0, 0, 20]), "Z": np.array([0.0, 0, 0])}
    survey = {"HOLE_ID": np.array([], object), "DEPTH": np.array([]), "AZIMUTH": np.array([]),
              "DIP": np.array([])}
    ids = np.repeat(["A", "B", "C"], 10).astype(object)
    froms = np.tile(np.arange(10) * 2.0, 3)
    intervals = {"HOLE_ID": ids, "FROM": froms, "TO": froms + 2}
    intervals["TO"][0] = 3.0  # lengths 3 once, 2 otherwise: the median is 2
    db = g.Drillholes(collar, survey, intervals)
    target = [[5.0, 5, -10]]
    mids = db.samples()
    assert data_spacing(target, db, Search(15))[0] == data_spacing(
        target, mids, Search(15), composite_length=2)[0]
    plan = data_spacing(target, db, None, n=1, holes="HOLE_ID")
    assert plan[0] == pytest.approx(math.sqrt(math.pi * ((math.hypot(5, 5) + math.hypot(5, 15)) / 2) ** 2))


def test_hull_masks_targets_outside_the_data(collars):
    targets = np.array([[250.0, 250, -50], [600, 250, 0], [250, -1, 0]])
    s = data_spacing(targets, collars, None, hull=True)
    assert np.isfinite(s[0]) and np.isnan(s[1:]).all()
    assert np.isfinite(data_spacing(targets, collars, None)).all()


@pytest.mark.parametrize("kwargs, message", [
    (dict(n=[4, 0]), "invalid input: n must be at least 1"),
    (dict(n="4"), "n must be an int or a sequence of int"),
    (dict(n=2.5), "n must be an int or a sequence of int"),
    (dict(search=Search(10), holes=[1, 2, 3], composite_length=1), "invalid input: holes apply to the plan form only"),
    (dict(search=Search(10)), "composite_length is required unless data is a Drillholes"),
    (dict(search=Search(10), composite_length=0), "invalid input: composite_length must be finite and > 0"),
    (dict(holes=[1, 2]), "holes: expected 3 values, got 2"),
])
def test_data_spacing_errors(kwargs, message):
    args = dict(targets=[[0.0, 0, 0]], data=PointSet(np.eye(3)), search=None)
    args.update(kwargs)
    with pytest.raises(InvalidInput, match="^" + message + "$"):
        data_spacing(**args)
    with pytest.raises(TypeError):
        data_spacing([[0.0, 0, 0]], np.eye(3), "search")


# --- uncertainty_curve ------------------------------------------------------------------

def test_curve_columns_and_automatic_bins():
    s = np.arange(1.0, 9.0)
    u = s / 10
    t = uncertainty_curve(s, u, min_count=0, threshold=0.35)
    assert t.column_names == ["spacing", "n", "P50", "P90", "share"]
    # Quartiles 2.5 and 6.5 give the width 2 * 4 / cbrt(8) = 4: two bins.
    assert list(t["spacing"]) == [2.5, 6.5]
    assert list(t["n"]) == [4, 4]
    assert list(t["share"]) == [0.75, 0]
    one = uncertainty_curve([5.0] * 10, np.linspace(0, 1, 10), quantiles=[0.5], min_count=0)
    assert list(one["n"]) == [10] and list(one["spacing"]) == [5]


def test_curve_edges_nans_and_monotone_quantiles():
    s = [10, 10, 20, 20, 30, 30, NAN, 40, math.inf]
    u = [0.3, 0.3, 0.1, 0.1, 0.5, 0.5, 0.0, 0.0, 0.0]
    t = uncertainty_curve(s, u, bins=[10, 20, 30], quantiles=[0.5], min_count=1)
    # 30 equals the last edge and falls in the last bin; 40 lies outside.
    assert list(t["n"]) == [2, 4]
    assert list(t["P50"]) == [0.3, pytest.approx(0.3)]  # the raw 0.1 is raised
    # Three equal bins over [10, 40]; 40 falls in the last; min_count drops the others.
    assert list(uncertainty_curve(s, u, bins=np.int64(3), min_count=0)["n"]) == [2, 2, 3]
    counted = uncertainty_curve(s, u, bins=3, quantiles=[0.9], min_count=3)
    assert list(counted["n"]) == [3] and list(counted["spacing"]) == [pytest.approx(100 / 3)]
    # Many more bins than rows: only the two occupied ones remain.
    many = uncertainty_curve([1.0, 2.0], [0.1, 0.2], bins=10**7, min_count=0)
    assert list(many["spacing"]) == [1, 2] and list(many["n"]) == [1, 1]
    empty = uncertainty_curve(s, u, min_count=100)
    assert empty.num_rows == 0 and empty.column_names == ["spacing", "n", "P50", "P90", "share"]


@pytest.mark.parametrize("kwargs, message", [
    (dict(bins=0), "invalid input: bins must be positive"),
    (dict(bins=[1, 1, 2]), "invalid input: edges must be at least 2 finite increasing values"),
    (dict(bins=[1]), "invalid input: edges must be at least 2 finite increasing values"),
    (dict(threshold=NAN), "invalid input: threshold must be finite"),
    (dict(quantiles=[2]), r"invalid input: probabilities must be in \[0, 1\]"),
    (dict(uncertainty=[0.1]), "invalid input: expected 2 uncertainty values, got 1"),
    (dict(spacing=[NAN, NAN]), "invalid input: no finite spacing and uncertainty pairs"),
    (dict(bins=-1), "bins must be a 1-D numeric array"),
    (dict(bins=2**40), "invalid input: bins must be at most 4294967296"),
    (dict(bins="x"), "bins must be a 1-D numeric array"),
    (dict(bins=["a", "b"]), "bins must be a 1-D numeric array"),
    (dict(bins={1: 2}), "bins must be a 1-D numeric array"),
])
def test_curve_errors(kwargs, message):
    args = dict(spacing=[1.0, 2.0], uncertainty=[0.1, 0.2])
    args.update(kwargs)
    with pytest.raises(InvalidInput, match="^" + message + "$"):
        uncertainty_curve(**args)


# --- required_spacing -------------------------------------------------------------------

def test_required_spacing_interpolates_at_the_crossing():
    assert required_spacing({"spacing": [50, 100], "P90": [0.1, 0.2]}) == 75
    curve = {"spacing": [25, NAN, 50, 100], "P50": [0.05, 0.9, NAN, 0.25]}
    # Rows with a NaN are skipped: the crossing lies between 25 and 100.
    assert required_spacing(curve, column="P50", threshold=0.15) == pytest.approx(62.5)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert math.isnan(required_spacing({"spacing": [50, 100], "P90": [0.3, 0.4]}))


def test_required_spacing_beyond_the_tested_range():
    with pytest.warns(UserWarning, match=r"^P90 stays at or below 0.15 up to the largest spacing 100; "
                                         "the required spacing lies beyond the tested range$"):
        assert required_spacing({"spacing": [50, 100], "P90": [0.1, 0.12]}) == 100


@pytest.mark.parametrize("threshold", [NAN, math.inf, -math.inf])
def test_required_spacing_refuses_a_non_finite_threshold(threshold):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(InvalidInput, match="^invalid input: threshold must be finite$"):
            required_spacing({"spacing": [50, 100], "P90": [0.1, 0.12]}, threshold=threshold)


def test_required_spacing_on_a_curve_table():
    s = np.repeat([20.0, 40, 60, 80], 10)
    u = np.repeat([0.05, 0.1, 0.2, 0.3], 10)
    curve = uncertainty_curve(s, u, bins=[10, 30, 50, 70, 90])
    assert required_spacing(curve) == pytest.approx(50)
    with pytest.raises(InvalidInput, match="^curve needs a 'P95' column$"):
        required_spacing(curve, column="P95")
