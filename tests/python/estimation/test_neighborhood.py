import math
import re

import numpy as np
import pytest

import gralven
from gralven import PointSet, Search, Variogram, compare, hole_distance, neighborhood_stats
from gralven.errors import InvalidInput, MissingColumn


def exact(text):
    return "^" + re.escape(text) + "$"


# ---- registration -----------------------------------------------------------------


def test_registration_order_and_signatures():
    names = gralven._gralven.__all__
    order = [n for n in names if n in ("hole_distance", "compare", "Search", "HighGrade", "neighborhood_stats")]
    assert order == ["hole_distance", "compare", "Search", "HighGrade", "neighborhood_stats"]
    assert compare.__text_signature__ == "(estimate, truth, *, data=None)"
    assert hole_distance.__text_signature__ == (
        "(targets, coords, holes, n, *, search=None, domains=None, domain_column=None)"
    )
    assert neighborhood_stats.__text_signature__ == (
        "(targets, coords, values, *, k=8, radius=..., variogram=None, holes=None)"
    )


# ---- compare ------------------------------------------------------------------------


def test_compare_skips_non_finite_pairs():
    r = compare([1, 2, math.nan], [1, 3, 5])
    assert list(r) == ["n", "mean_error", "rmse", "correlation", "slope"]
    assert r["n"] == 2 and type(r["n"]) is int
    assert r["mean_error"] == pytest.approx(-0.5)
    assert r["rmse"] == pytest.approx(math.sqrt(0.5))
    r = compare([1, 2, 3, math.inf], [2, 4, 6, 1])
    assert r["n"] == 3 and r["correlation"] == pytest.approx(1.0) and r["slope"] == pytest.approx(2.0)


def test_compare_empty():
    r = compare([], [])
    assert r["n"] == 0
    assert all(math.isnan(r[k]) for k in ["mean_error", "rmse", "correlation", "slope"])


def test_compare_columns():
    data = {"est": np.array([1.0, 2.0, 4.0]), "true": np.array([1.0, 2.0, 3.0])}
    assert compare("est", "true", data=data)["rmse"] == pytest.approx(1 / math.sqrt(3))
    with pytest.raises(InvalidInput, match="needs a container"):
        compare("est", [1.0])
    with pytest.raises(MissingColumn):
        compare("estimate", "true", data=data)


def test_compare_refusals():
    with pytest.raises(InvalidInput, match=exact("invalid parameters: 2 estimates for 3 true values")):
        compare([1, 2], [1, 2, 3])
    with pytest.raises(InvalidInput, match=exact("estimate must be a 1-D numeric array")):
        compare([[1, 2]], [1, 2])
    with pytest.raises(TypeError):
        compare([1], [1], [1])


# ---- hole_distance -------------------------------------------------------------------


@pytest.fixture
def holes_line():
    # Three holes along x, two samples each; hole "b" has a sample nearer the origin.
    coords = np.array([[10.0, 0, 0], [10.0, 0, -5], [20.0, 0, 0], [3.0, 4, 0], [40.0, 0, 0], [40.0, 0, 1]])
    holes = ["a", "a", "b", "b", "c", "c"]
    return coords, holes


def test_hole_distance_means_of_nearest_holes(holes_line):
    coords, holes = holes_line
    t = np.array([[0.0, 0.0, 0.0]])
    assert hole_distance(t, coords, holes, 1).tolist() == [5.0]
    d = hole_distance(t, coords, holes, [1, 2, 3])
    assert d.shape == (1, 3)
    np.testing.assert_allclose(d[0], [5.0, 7.5, 55.0 / 3.0])
    assert hole_distance(t, coords, holes, 4).tolist() == [math.inf]
    assert hole_distance(np.zeros((2, 2)), coords, holes, 2).shape == (2,)


def test_hole_distance_search_reach_and_ellipsoid(holes_line):
    coords, holes = holes_line
    t = np.array([[0.0, 0.0, 0.0]])
    assert hole_distance(t, coords, holes, 2, search=Search(9)).tolist() == [math.inf]
    assert hole_distance(t, coords, holes, 2, search=Search(12)).tolist() == [7.5]
    # Major axis east, semi-major four times shorter: hole b's sample at (3, 4)
    # lies 16.28 away and hole a becomes the nearest.
    squeezed = Search(100, rotation=(90, 0, 0), ratios=(0.25, 1.0))
    d = hole_distance(t, coords, holes, [1, 2], search=squeezed)
    np.testing.assert_allclose(d[0], [10.0, (10.0 + math.hypot(3.0, 16.0)) / 2])


def test_hole_distance_column_of_container():
    ps = PointSet(np.array([[1.0, 0, 0], [2.0, 0, 0], [0.0, 3, 0]]))
    ps = ps.with_column("hole", ["x", "x", "y"])
    d = hole_distance(np.zeros((1, 3)), ps, "hole", [1, 2])
    np.testing.assert_allclose(d[0], [1.0, 2.0])


def test_hole_distance_domains(holes_line):
    coords, holes = holes_line
    t = np.array([[0.0, 0.0, 0.0], [0.0, 0.0, 0.0]])
    labels = ["a", "a", "c", "c", "a", "a"]
    d = hole_distance(t, coords, holes, 1, domains=(["a", "b"], labels))
    assert d.tolist() == [10.0, math.inf]
    # Labels compare as NumPy texts: 1 and "1" agree, 1 and 1.0 do not.
    c1 = hole_distance(t[:1], coords, holes, 1, domains=([1], ["1"] * 6))
    assert c1.tolist() == [5.0]
    c2 = hole_distance(t[:1], coords, holes, 1, domains=(np.array([1]), np.array([1.0] * 6)))
    assert c2.tolist() == [math.inf]


def test_hole_distance_domain_column():
    samples = PointSet(np.array([[1.0, 0, 0], [5.0, 0, 0]])).with_column("dom", ["p", "q"])
    targets = PointSet(np.zeros((2, 3))).with_column("dom", ["q", "p"])
    assert hole_distance(targets, samples, [1, 2], 1, domain_column="dom").tolist() == [5.0, 1.0]
    with pytest.raises(InvalidInput, match=exact("give one of domains or domain_column")):
        hole_distance(targets, samples, [1, 2], 1, domains=(["a", "b"], ["a", "b"]), domain_column="dom")


@pytest.mark.parametrize(
    "n, message",
    [
        (0, "invalid parameters: n must be at least 1"),
        ([1, 0], "invalid parameters: n must be at least 1"),
        (-1, "n must be a positive integer or a sequence of them"),
        ("2", "n must be a positive integer or a sequence of them"),
        (1.5, "n must be a positive integer or a sequence of them"),
        ([1, -2], "n must be a positive integer or a sequence of them"),
    ],
)
def test_hole_distance_counts(holes_line, n, message):
    coords, holes = holes_line
    with pytest.raises(InvalidInput, match=exact(message)):
        hole_distance(np.zeros((1, 3)), coords, holes, n)


def test_hole_distance_refusals(holes_line):
    coords, holes = holes_line
    t = np.zeros((1, 3))
    with pytest.raises(InvalidInput, match="holes: expected 6 values, got 2"):
        hole_distance(t, coords, ["a", "b"], 1)
    with pytest.raises(InvalidInput, match=exact("domains must be two 1-D sequences of labels")):
        hole_distance(t, coords, holes, 1, domains=(["a", "b"], ["a"] * 6))
    with pytest.raises(InvalidInput, match=exact("coordinates must be finite")):
        hole_distance(np.array([[math.nan, 0.0]]), coords, holes, 1)
    with pytest.raises(TypeError):
        hole_distance(t, coords, holes, 1, search=5.0)
    with pytest.raises(TypeError):
        hole_distance(t, coords, holes, 1, domains=[["a"], ["a"] * 6])


def test_hole_distance_point_set_targets_keep_nan():
    # A two-dimensional point set has NaN z; the targets are taken as stored.
    ps = PointSet(np.array([[0.0, 0.0], [1.0, 1.0]]))
    d = hole_distance(ps, np.array([[0.0, 0.0, 0.0]]), ["h"], 1)
    assert d.shape == (2,)


# ---- neighborhood_stats -----------------------------------------------------------

COLUMNS = [
    "n_within", "n_holes", "nearest_dist", "mean_dist_knn", "max_dist_knn", "value_mean", "value_var",
    "value_min", "value_max", "value_idw",
]


def table_columns(table):
    return {name: np.asarray(table[name], dtype=float) for name in COLUMNS}


def test_stats_of_three_samples():
    coords = np.array([[1.0, 0.0], [0.0, 2.0], [3.0, 0.0]])
    values = [1.0, 2.0, 6.0]
    t = neighborhood_stats(np.zeros((1, 2)), coords, values)
    assert t.column_names == COLUMNS
    assert repr(t).count("Float64") == 10
    c = table_columns(t)
    assert c["n_within"][0] == 3 and c["n_holes"][0] == 3
    assert c["nearest_dist"][0] == 1.0
    assert c["max_dist_knn"][0] == 3.0
    assert c["mean_dist_knn"][0] == pytest.approx(2.0)
    assert c["value_mean"][0] == pytest.approx(3.0)
    assert c["value_var"][0] == pytest.approx(14.0 / 3.0)
    assert (c["value_min"][0], c["value_max"][0]) == (1.0, 6.0)
    w = np.array([1.0, 0.25, 1.0 / 9.0])
    assert c["value_idw"][0] == pytest.approx(float(np.dot(w, values) / w.sum()))


def test_stats_radius_holes_and_k():
    coords = np.array([[1.0, 0.0, 0.0], [2.0, 0.0, 0.0], [0.0, 0.0, 0.0], [10.0, 0.0, 0.0]])
    values = [1.0, 2.0, 3.0, 4.0]
    c = table_columns(neighborhood_stats(np.zeros((1, 3)), coords, values, k=2, radius=2.0, holes=[7, 7, 8, 9]))
    assert c["n_within"][0] == 3 and c["n_holes"][0] == 2
    assert c["max_dist_knn"][0] == 1.0 and c["value_idw"][0] == 3.0
    c0 = table_columns(neighborhood_stats(np.zeros((1, 3)), coords, values, radius=0))
    assert c0["n_within"][0] == 1


@pytest.mark.parametrize("case", ["k0", "empty"])
def test_stats_without_samples(case):
    if case == "k0":
        t = neighborhood_stats(np.zeros((2, 3)), np.ones((3, 3)), [1.0, 2.0, 3.0], k=0, radius=5.0)
    else:
        t = neighborhood_stats(np.zeros((2, 3)), np.zeros((0, 3)), [])
    c = table_columns(t)
    for name in COLUMNS[:2]:
        assert c[name].tolist() == [0.0, 0.0]
    for name in COLUMNS[2:5]:
        assert c[name].tolist() == [math.inf, math.inf]
    for name in COLUMNS[5:]:
        assert np.isnan(c[name]).all()


def test_stats_variogram_anisotropy():
    v = Variogram([("spherical", 1.0, 10.0)], rotation=(0, 0, 0), ratios=(0.5, 1.0))
    # The semi-major axis runs along x at azimuth 0: distances along x double.
    coords = np.array([[3.0, 0.0, 0.0]])
    iso = table_columns(neighborhood_stats(np.zeros((1, 3)), coords, [1.0]))
    ani = table_columns(neighborhood_stats(np.zeros((1, 3)), coords, [1.0], variogram=v))
    assert iso["nearest_dist"][0] == 3.0
    assert ani["nearest_dist"][0] == pytest.approx(6.0)


def test_stats_values_column_and_refusals():
    ps = PointSet(np.array([[1.0, 0, 0], [2.0, 0, 0]])).with_column("grade", [5.0, 7.0])
    c = table_columns(neighborhood_stats(np.zeros((1, 3)), ps, "grade", k=1))
    assert c["value_mean"][0] == 5.0
    coords = np.zeros((5, 3))
    with pytest.raises(InvalidInput, match=exact("values: expected 5 values, got 4")):
        neighborhood_stats(np.zeros((1, 3)), coords, [1.0] * 4)
    with pytest.raises(InvalidInput, match="values must be finite"):
        neighborhood_stats(np.zeros((1, 3)), coords, [1.0, 2, 3, 4, math.nan])
    with pytest.raises(TypeError):
        neighborhood_stats(np.zeros((1, 3)), coords, [1.0] * 5, variogram=Search(1))
    with pytest.raises((TypeError, OverflowError)):
        neighborhood_stats(np.zeros((1, 3)), coords, [1.0] * 5, k=-1)
