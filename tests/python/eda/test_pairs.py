import math

import numpy as np
import pytest

from gralven import PointSet, paired_bias, pairs
from gralven.errors import InvalidInput

NAN = float("nan")
INF = float("inf")


def rows(t):
    return [(r["a"], r["b"], r["distance"]) for r in t.to_pyarrow().to_pylist()]


def brute(a, b, max_distance, unique, va=None, vb=None, ha=None, hb=None):
    """Reference selection over the full distance matrix."""
    a, b = np.asarray(a, float), np.asarray(b, float)
    d = np.sqrt(((a[:, None, :] - b[None, :, :]) ** 2).sum(axis=2))
    ok = d <= max_distance
    if va is not None:
        ok &= ~np.isnan(np.asarray(va))[:, None] & ~np.isnan(np.asarray(vb))[None, :]
    if ha is not None:
        ok &= np.asarray(ha)[:, None] != np.asarray(hb)[None, :]
    cands = sorted((d[i, j], i, j) for i, j in zip(*np.nonzero(ok)))
    chosen = {}
    if unique:
        used_b = set()
        for dist, i, j in cands:
            if i not in chosen and j not in used_b:
                chosen[i] = (i, j, dist)
                used_b.add(j)
    else:
        for dist, i, j in cands:
            chosen.setdefault(i, (i, j, dist))
    return [tuple((int(i), int(j), float(x))) for i, j, x in (chosen[k] for k in sorted(chosen))]


# ---- the selection rules ------------------------------------------------------------------


@pytest.mark.parametrize(
    "unique, expected",
    [
        (False, [(0, 0, 0.75), (1, 0, 0.25)]),
        (True, [(0, 1, 0.875), (1, 0, 0.25)]),
    ],
)
def test_one_to_one_and_nearest(unique, expected):
    a = [[0, 0, 0], [1, 0, 0]]
    b = [[0.75, 0, 0], [-0.875, 0, 0]]
    assert rows(pairs(a, b, 1, unique=unique)) == expected


@pytest.mark.parametrize("unique", [False, True])
def test_ties_go_to_smaller_rows(unique):
    # two samples of b equally far from a0: the smaller row of b wins
    got = rows(pairs([[0, 0, 0]], [[1, 0, 0], [-1, 0, 0]], 2, unique=unique))
    assert got == [(0, 0, 1.0)]
    # two samples of a equally far from one b: with unique the smaller row of a wins
    got = rows(pairs([[1, 0, 0], [-1, 0, 0]], [[0, 0, 0]], 2, unique=unique))
    assert got == ([(0, 0, 1.0)] if unique else [(0, 0, 1.0), (1, 0, 1.0)])


def test_zero_distance_pairs_identical_coordinates_only():
    a = [[0, 0, 0], [1, 1, 1], [2, 0, 0]]
    b = [[2, 0, 0], [1, 1, 1.000001], [-0.0, 0, 0]]
    assert rows(pairs(a, b, -0.0)) == [(0, 2, 0.0), (2, 0, 0.0)]
    assert rows(pairs(a, b, 0.0, unique=False)) == [(0, 2, 0.0), (2, 0, 0.0)]


def test_distance_equal_to_max_counts():
    assert rows(pairs([[0, 0, 0]], [[3, 4, 0]], 5)) == [(0, 0, 5.0)]
    assert rows(pairs([[0, 0, 0]], [[3, 4, 0]], 4.999999)) == []


@pytest.mark.parametrize("unique", [False, True])
@pytest.mark.parametrize("seed", [1, 2, 3])
def test_matches_brute_force(seed, unique):
    rng = np.random.default_rng(seed)
    a = rng.uniform(0, 20, (300, 3))
    b = rng.uniform(0, 20, (250, 3))
    b[:40] = a[:40]  # exact twins
    b[40:80] = np.round(b[40:80])  # lattice ties
    a[100:140] = np.round(a[100:140])
    va = rng.uniform(0, 5, len(a))
    vb = rng.uniform(0, 5, len(b))
    va[rng.random(len(a)) < 0.1] = NAN
    vb[rng.random(len(b)) < 0.1] = NAN
    ha = rng.integers(0, 8, len(a))
    hb = rng.integers(0, 8, len(b))
    for max_distance in (0.0, 1.5, 4.0):
        assert rows(pairs(a, b, max_distance, unique=unique)) == brute(a, b, max_distance, unique)
        got = pairs(a, b, max_distance, unique=unique, values=(va, vb), holes=(ha, hb))
        assert rows(got) == brute(a, b, max_distance, unique, va, vb, ha, hb)


def test_rows_ascend_by_a():
    # pairs are selected closest first (a2, then a0, then a1) but listed by a
    a = [[0, 0, 0], [10, 0, 0], [20, 0, 0]]
    b = [[20.1, 0, 0], [0.5, 0, 0], [11, 0, 0]]
    assert rows(pairs(a, b, 2)) == [(0, 1, 0.5), (1, 2, 1.0), (2, 0, pytest.approx(0.1))]


# ---- values and holes -----------------------------------------------------------------------


def test_values_leave_out_missing_samples_and_fill_columns():
    a = [[0, 0, 0], [5, 0, 0], [9, 0, 0]]
    b = [[0.1, 0, 0], [0.2, 0, 0], [5, 0, 0], [9, 0, 0]]
    t = pairs(a, b, 1, values=([1.0, 2.0, NAN], [NAN, 4.0, 6.0, 7.0]))
    arrow = t.to_pyarrow()
    assert arrow.column_names == ["a", "b", "distance", "value_a", "value_b"]
    assert [str(f.type) for f in arrow.schema] == ["uint64", "uint64", "double", "double", "double"]
    assert arrow.to_pylist() == [
        {"a": 0, "b": 1, "distance": 0.2, "value_a": 1.0, "value_b": 4.0},
        {"a": 1, "b": 2, "distance": 0.0, "value_a": 2.0, "value_b": 6.0},
    ]
    assert arrow.column("value_a").null_count == 0


def test_values_and_holes_by_column_name():
    a = PointSet(np.array([[0, 0, 0], [5, 0, 0]], float), {"au": [1.0, 2.0], "hole": ["x", "7"]})
    b = PointSet(np.array([[0, 0, 0], [5, 0, 0]], float), {"au": [3.0, 4.0], "hole": ["y", "z"]})
    t = pairs(a, b, 1, values="au", holes="hole")
    assert t.to_pyarrow().to_pylist() == [
        {"a": 0, "b": 0, "distance": 0.0, "value_a": 1.0, "value_b": 3.0},
        {"a": 1, "b": 1, "distance": 0.0, "value_a": 2.0, "value_b": 4.0},
    ]
    # a pair of one column name and one array
    t = pairs(a, b, 1, values=("au", [NAN, 8.0]), holes=("hole", [7, "7"]))
    assert rows(t) == []


def test_same_hole_never_pairs_and_ids_compare_as_text():
    a = [[0, 0, 0], [3, 0, 0]]
    b = [[0, 0, 0], [3, 0, 0], [3.5, 0, 0]]
    # integer 7 and text "7" are one hole
    assert rows(pairs(a, b, 1, holes=([7, 1], ["7", "2", "1"]))) == [(1, 1, 0.0)]
    assert rows(pairs(a, b, 1, holes=([7, 2], ["7", "2", "1"]), unique=False)) == [(1, 2, 0.5)]


@pytest.mark.parametrize("values", [None, ([1.0], [NAN, NAN])])
def test_nothing_to_index_gives_empty_table(values):
    b = [[0, 0, 0], [1, 0, 0]] if values else np.zeros((0, 3))
    t = pairs([[0, 0, 0]], b, 5, values=values).to_pyarrow()
    assert t.num_rows == 0
    expected = ["a", "b", "distance"] + (["value_a", "value_b"] if values else [])
    assert t.column_names == expected


def test_two_dimensional_and_block_coordinates():
    assert rows(pairs([[0, 0]], [[3, 4]], 5)) == [(0, 0, 5.0)]


@pytest.mark.parametrize("which", [0, 1])
def test_non_finite_coordinates_are_refused(which):
    sets = [[[0, 0, 0]], [[0, 0, 0]]]
    sets[which] = [[NAN, 0, 0]]
    with pytest.raises(InvalidInput, match="coordinates must be finite"):
        pairs(*sets, 1)


# ---- failures -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"max_distance": -1}, "invalid input: max_distance must be finite and >= 0"),
        ({"max_distance": NAN}, "invalid input: max_distance must be finite and >= 0"),
        ({"max_distance": INF}, "invalid input: max_distance must be finite and >= 0"),
        ({"values": ([1.0], [1.0, 2.0])}, "invalid input: expected 2 values, got 1"),
        ({"values": ([1.0, 2.0], [1.0])}, "invalid input: expected 2 values, got 1"),
        ({"values": ([1.0, INF], [1.0, 2.0])}, "invalid input: values must be finite or NaN"),
        ({"values": [1.0, 2.0]}, "values must be a column name or a pair"),
        ({"values": ([1.0, 2.0],)}, "values must be a column name or a pair"),
        ({"holes": [1, 2]}, "holes must be a column name or a pair"),
        ({"holes": ([1, 2], [1])}, "holes: expected 2 values, got 1"),
        ({"holes": ("h", [1, 2])}, 'holes names column "h"; that needs a container'),
    ],
)
def test_failures(kwargs, message):
    args = {"max_distance": 1.0, **kwargs}
    d = args.pop("max_distance")
    with pytest.raises(InvalidInput) as e:
        pairs([[0, 0, 0], [1, 0, 0]], [[0, 0, 0], [1, 0, 0]], d, **args)
    assert str(e.value) == message


# ---- paired bias ----------------------------------------------------------------------------


def bias_rows(t):
    return [tuple(r.values()) for r in t.to_pyarrow().to_pylist()]


def test_paired_bias_equal_bins():
    table = {
        "distance": [0.0, 1.0, 2.0, 4.0, 3.9, NAN],
        "value_a": [1.0, 3.0, 2.0, 4.0, NAN, 1.0],
        "value_b": [2.0, 3.0, 4.0, 2.0, 1.0, 1.0],
    }
    t = paired_bias(table, 2)
    arrow = t.to_pyarrow()
    assert arrow.column_names == ["from", "to", "n", "mean_a", "mean_b", "bias"]
    assert str(arrow.schema.field("n").type) == "uint64"
    # top 4: bins [0, 2) and [2, 4], the last edge inside the last bin
    assert bias_rows(t) == [
        (0.0, 2.0, 2, 2.0, 2.5, 0.25),
        (2.0, 4.0, 2, 3.0, 3.0, 0.0),
    ]


def test_paired_bias_edges_and_empty_bins():
    table = {"distance": [0.5, 0.7, 9.0], "value_a": [0.0, 0.0, 1.0], "value_b": [1.0, 2.0, 1.0]}
    got = bias_rows(paired_bias(table, [0, 1, 2, 3]))
    # mean_a 0 gives an infinite bias (null); an empty bin has null means
    assert got == [(0.0, 1.0, 2, 0.0, 1.5, None), (1.0, 2.0, 0, None, None, None),
                   (2.0, 3.0, 0, None, None, None)]


@pytest.mark.parametrize("distance, top", [([0.0, 0.0], 1.0), ([NAN], 1.0), ([0.3, 0.1], 0.3)])
def test_paired_bias_top_edge(distance, top):
    table = {"distance": distance, "value_a": [1.0] * len(distance), "value_b": [1.0] * len(distance)}
    got = bias_rows(paired_bias(table, 3))
    assert [r[:2] for r in got] == [(i * top / 3, (i + 1) * top / 3) for i in range(3)]


def test_paired_bias_from_pairs():
    a = [[0, 0, 0], [10, 0, 0]]
    b = [[1, 0, 0], [10, 3, 0]]
    t = pairs(a, b, 5, values=([2.0, 4.0], [3.0, 4.0]))
    assert bias_rows(paired_bias(t, [0, 2, 4])) == [(0.0, 2.0, 1, 2.0, 3.0, 0.5),
                                                      (2.0, 4.0, 1, 4.0, 4.0, 0.0)]


@pytest.mark.parametrize(
    "table, bins, message",
    [
        ({"value_a": [1.0], "value_b": [1.0]}, 2, "pairs need a 'distance' column; give pairs values"),
        ({"distance": [1.0], "value_b": [1.0]}, 2, "pairs need a 'value_a' column; give pairs values"),
        ({"distance": [1.0], "value_a": [1.0]}, 2, "pairs need a 'value_b' column; give pairs values"),
        ({"distance": [1.0], "value_a": [1.0], "value_b": [1.0]}, 0, "bins must be positive"),
        ({"distance": [1.0], "value_a": [1.0], "value_b": [1.0]}, -1, "bins must be a 1-D numeric array"),
        ({"distance": [1.0], "value_a": [1.0, 2.0], "value_b": [1.0]}, 2,
         "invalid input: expected 1 values, got 2"),
        ({"distance": [1.0], "value_a": [1.0], "value_b": [1.0, 2.0]}, 2,
         "invalid input: expected 1 values, got 2"),
        ({"distance": [1.0], "value_a": [INF], "value_b": [1.0]}, 2,
         "invalid input: values must be finite or NaN"),
        ({"distance": [1.0], "value_a": [1.0], "value_b": [-INF]}, 2,
         "invalid input: values must be finite or NaN"),
        ({"distance": [1.0, INF], "value_a": [1.0, 1.0], "value_b": [1.0, 1.0]}, 2,
         "invalid input: edges must be at least 2 finite increasing values"),
        ({"distance": [1.0], "value_a": [1.0], "value_b": [1.0]}, [1.0],
         "invalid input: edges must be at least 2 finite increasing values"),
        ({"distance": [1.0], "value_a": [1.0], "value_b": [1.0]}, [0.0, 1.0, 1.0],
         "invalid input: edges must be at least 2 finite increasing values"),
        ({"distance": [1.0], "value_a": [1.0], "value_b": [1.0]}, [0.0, NAN],
         "invalid input: edges must be at least 2 finite increasing values"),
    ],
)
def test_paired_bias_failures(table, bins, message):
    with pytest.raises(InvalidInput) as e:
        paired_bias(table, bins)
    assert str(e.value) == message


def test_paired_bias_without_values_names_value_a():
    t = pairs([[0, 0, 0]], [[0, 0, 0]], 1)
    with pytest.raises(InvalidInput, match="pairs need a 'value_a' column; give pairs values"):
        paired_bias(t, 2)
