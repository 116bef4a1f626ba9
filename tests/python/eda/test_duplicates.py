import math

import numpy as np
import pytest

from gralven import PointSet, duplicates
from gralven.errors import InvalidInput

NAN = float("nan")
INF = float("inf")
REPORT_COLUMNS = ["group", "n", "x", "y", "z", "spread"]


def rows(t):
    return t.to_pyarrow().to_pylist()


def attrs(points):
    return points.to_table().to_pyarrow().drop(["x", "y", "z"])


# ---- grouping ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "points, tolerance, expected",
    [
        ([[1, 2, 3], [4, 5, 6], [1, 2, 3]], 0.0, [0, -1, 0]),
        ([[0.0, 0, 0], [-0.0, 0, 0]], 0.0, [0, 0]),
        # a chain links its ends although they lie 1.6 apart
        ([[0, 0, 0], [0.8, 0, 0], [1.6, 0, 0]], 1.0, [0, 0, 0]),
        # a distance equal to the tolerance counts
        ([[0, 0, 0], [3, 4, 0]], 5.0, [0, 0]),
        ([[0, 0, 0], [3, 4, 0]], 4.999, [-1, -1]),
        # groups come in the order of their first row
        ([[9, 0, 0], [1, 0, 0], [7, 0, 0], [9, 0, 0], [5, 0, 0], [1, 0, 0]], 0.0,
         [0, 1, -1, 0, -1, 1]),
        ([[0, 0, 0], [1e300, 0, 0], [-5, 3, 2]], INF, [0, 0, 0]),
        # neighbouring cells: points on either side of a cell boundary
        ([[0.99, 0, 0], [1.01, 0, 0], [-0.01, 0, 0]], 0.05, [0, 0, -1]),
        ([[0, 0, 0], [0, 0, 0.9], [0, 0.9, 0.9], [5, 5, 5]], 1.0, [0, 0, 0, -1]),
        ([[1, 1], [1, 1], [2, 1]], 0.0, [0, 0, -1]),
    ],
)
def test_groups(points, tolerance, expected):
    report, group = duplicates(np.array(points, float), tolerance=tolerance)
    assert group.dtype == np.int64
    assert group.tolist() == expected
    assert report.column_names == REPORT_COLUMNS
    sizes = [expected.count(g) for g in range(max(expected) + 1)]
    assert [r["group"] for r in rows(report)] == list(range(len(sizes)))
    assert [r["n"] for r in rows(report)] == sizes


def test_report_columns_and_spread():
    report, group = duplicates(np.array([[0, 0, 0], [0.8, 0, 0], [1.6, 0, 0], [7, 8, 9]]),
                               tolerance=1)
    assert group.tolist() == [0, 0, 0, -1]
    arrow = report.to_pyarrow()
    assert [str(f.type) for f in arrow.schema] == ["uint64", "uint64", "double", "double",
                                                   "double", "double"]
    assert rows(report) == [{"group": 0, "n": 3, "x": 0.0, "y": 0.0, "z": 0.0, "spread": 1.6}]

    report, _ = duplicates(np.array([[1, 2, 3], [4, 5, 6], [1, 2, 3]], float))
    assert rows(report) == [{"group": 0, "n": 2, "x": 1.0, "y": 2.0, "z": 3.0, "spread": 0.0}]


def test_no_points():
    report, group = duplicates(np.zeros((0, 3)))
    assert report.column_names == REPORT_COLUMNS
    assert rows(report) == []
    assert group.tolist() == []


def test_grouping_matches_brute_force():
    rng = np.random.default_rng(7)
    pts = rng.integers(0, 6, size=(300, 3)).astype(float) * 0.5
    tol = 0.6
    # connected components of the "within tolerance" graph, by flooding
    d2 = ((pts[:, None, :] - pts[None, :, :]) ** 2).sum(-1)
    near = d2 <= tol * tol
    label = -np.ones(len(pts), int)
    for s in range(len(pts)):
        if label[s] >= 0:
            continue
        label[s] = s
        stack = [s]
        while stack:
            i = stack.pop()
            for j in np.nonzero(near[i] & (label < 0))[0]:
                label[j] = s
                stack.append(j)
    _, group = duplicates(pts, tolerance=tol)
    sizes = {s: int((label == s).sum()) for s in set(label.tolist())}
    for i in range(len(pts)):
        assert (group[i] == -1) == (sizes[label[i]] == 1)
        for j in range(i + 1, len(pts)):
            assert (group[i] >= 0 and group[i] == group[j]) == (label[i] == label[j])


@pytest.mark.parametrize("tolerance", [-1.0, NAN])
def test_bad_tolerance(tolerance):
    with pytest.raises(InvalidInput, match=r"^invalid input: tolerance must be >= 0$"):
        duplicates(np.zeros((2, 3)), tolerance=tolerance)


def test_argument_types():
    with pytest.raises(TypeError):
        duplicates(np.zeros((2, 3)), tolerance="0")
    with pytest.raises(TypeError):
        duplicates(np.zeros((2, 3)), merge=1)
    with pytest.raises(TypeError):
        duplicates()


# ---- merging --------------------------------------------------------------------------------


def pair_set(columns, extra=None):
    xyz = [[0, 0, 0], [5, 5, 5], [0, 0, 0]]
    return PointSet(np.array(xyz, float), columns, crs="EPSG:32633", length_unit="m")


@pytest.mark.parametrize(
    "values, merge, weights, expected",
    [
        ([1.0, 9.0, 3.0], "mean", None, [2.0, 9.0]),
        ([1.0, 9.0, 3.0], "mean", [1.0, 7.0, 3.0], [2.5, 9.0]),
        ([1.0, 9.0, NAN], "mean", [1.0, 7.0, 3.0], [1.0, 9.0]),
        ([NAN, 9.0, NAN], "mean", None, [None, 9.0]),
        ([1.0, 9.0, 3.0], "mean", [0.0, 1.0, 0.0], [None, 9.0]),
        ([NAN, 9.0, NAN], "max", None, [None, 9.0]),
        ([1.0, 9.0, 3.0], "max", None, [3.0, 9.0]),
        ([NAN, 9.0, 4.0], "max", None, [4.0, 9.0]),
        ([NAN, 9.0, 4.0], "first", None, [None, 9.0]),
        ([2.0, 9.0, 4.0], "first", None, [2.0, 9.0]),
    ],
)
def test_merge_values(values, merge, weights, expected):
    out = duplicates(pair_set({"au": values}), merge=merge, weights=weights)
    assert isinstance(out, PointSet)
    np.testing.assert_array_equal(out.coords, [[0, 0, 0], [5, 5, 5]])
    t = attrs(out)
    assert t.column_names == ["au", "n"]
    assert str(t.schema.field("au").type) == "double"
    assert str(t.schema.field("n").type) == "uint64"
    assert t.column("au").to_pylist() == expected
    assert t.column("n").to_pylist() == [2, 1]
    assert out.crs == "EPSG:32633" and out.length_unit == "m"


def test_merge_column_kinds_and_weights_by_name():
    p = PointSet(
        np.array([[0, 0, 0], [1, 1, 1], [0, 0, 0], [1, 1, 1], [2, 2, 2]], float),
        {"code": ["a", "b", "c", "d", "e"], "k": np.array([1, 2, 3, 4, 5], np.int32),
         "w": [1.0, 1.0, 3.0, 1.0, 1.0]},
    )
    out = duplicates(p, merge="mean", weights="w")
    t = attrs(out)
    assert t.column_names == ["code", "k", "w", "n"]
    assert t.column("code").to_pylist() == ["a", "b", "e"]
    assert str(t.schema.field("k").type) == "double"
    assert t.column("k").to_pylist() == [2.5, 3.0, 5.0]
    assert t.column("n").to_pylist() == [2, 2, 1]
    np.testing.assert_array_equal(out.coords, [[0, 0, 0], [1, 1, 1], [2, 2, 2]])
    # the input is unchanged
    assert p.to_table().to_pyarrow().num_rows == 5


def test_merge_keeps_first_sample_position_within_tolerance():
    p = PointSet(np.array([[0, 0, 0], [0.5, 0, 0], [9, 0, 0]], float), {"au": [1.0, 3.0, 5.0]})
    out = duplicates(p, tolerance=1.0, merge="max")
    np.testing.assert_array_equal(out.coords, [[0, 0, 0], [9, 0, 0]])
    assert attrs(out).column("au").to_pylist() == [3.0, 5.0]


@pytest.mark.parametrize(
    "coords, kwargs, message",
    [
        (np.zeros((2, 3)), {"weights": [1.0, 1.0]}, "weights are only used with merge='mean'"),
        ("set", {"merge": "median"}, "merge must be 'mean', 'first' or 'max'"),
        (np.zeros((2, 3)), {"merge": "mean"}, "merge needs a PointSet"),
        ("set", {"merge": "max", "weights": [1.0, 1.0, 1.0]},
         "weights are only used with merge='mean'"),
        ("set", {"merge": "first", "weights": 2.0}, "weights are only used with merge='mean'"),
        ("n", {"merge": "mean"}, "coords already have a column 'n'"),
        ("inf", {"merge": "first"}, "column au: invalid input: values must be finite or NaN"),
        ("set", {"merge": "mean", "weights": [1.0, -1.0, 1.0]},
         "column au: invalid input: weights must be finite and >= 0"),
        ("set", {"merge": "mean", "weights": [1.0, 1.0]}, "weights: expected 3 values, got 2"),
    ],
)
def test_failures(coords, kwargs, message):
    sets = {
        "set": pair_set({"au": [1.0, 2.0, 3.0]}),
        "n": pair_set({"n": [1.0, 2.0, 3.0]}),
        "inf": pair_set({"au": [1.0, INF, 3.0]}),
    }
    target = sets[coords] if isinstance(coords, str) else coords
    with pytest.raises(InvalidInput) as e:
        duplicates(target, **kwargs)
    assert str(e.value) == message


def test_array_coords_refuse_non_finite():
    with pytest.raises(InvalidInput):
        duplicates(np.array([[0, 0, NAN], [0, 0, 0]]))
