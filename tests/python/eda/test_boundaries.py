"""Contact profiles, soft boundaries and along-hole transition matrices."""

import math

import numpy as np
import pytest

from gralven import Categories, PointSet, contact, soft_boundary, transition_matrix
from gralven.errors import InvalidInput

NAN = float("nan")


def vertical_hole(depths, x=0.0):
    return np.column_stack([np.full(len(depths), x), np.zeros(len(depths)), -np.asarray(depths)])


# --- contact --------------------------------------------------------------------------

@pytest.fixture
def one_hole():
    depths = np.arange(10) + 0.5
    labels = ["in"] * 5 + ["out"] * 5
    return vertical_hole(depths), depths, labels


@pytest.mark.parametrize("max_distance, distances, counts", [
    (3, [-2.5, -1.5, 1.5, 2.5], [2, 1, 1, 2]),
    # m = 3 bins, the last one ending at 2.5: centres ±(2.5 + 2) / 2.
    (2.5, [-2.25, -1.5, 1.5, 2.25], [1, 1, 1, 1]),
    # One bin per side, centred at half the range.
    (0.5, [], []),
    (1, [-0.5, 0.5], [1, 1]),
])
def test_contact_bins_by_distance_to_the_other_side(one_hole, max_distance, distances, counts):
    coords, depths, labels = one_hole
    t = contact(coords, depths, domains=labels, holes=["h"] * 10, inside="in", outside="out",
                max_distance=max_distance, bin=1)
    assert t.column_names == ["distance", "mean", "n"]
    assert list(t["distance"]) == distances
    assert list(t["n"]) == counts


def test_contact_means_third_domains_nan_values_and_holes(one_hole):
    coords, depths, labels = one_hole
    values = depths.copy()
    values[4] = NAN  # the sample at 4.5 is not counted but still marks the contact
    # A third domain in between, and a hole with one side only, change nothing.
    coords = np.vstack([coords, vertical_hole([4.9]), vertical_hole([1.0, 2.0], x=50)])
    values = np.concatenate([values, [100.0, 7.0, 8.0]])
    labels = labels + ["mid", "in", "in"]
    holes = ["h"] * 11 + [7, "7"]  # ids 7 and "7" are one hole
    t = contact(coords, values, domains=labels, holes=holes, inside="in", outside="out",
                max_distance=3, bin=1)
    # Inside bin 1 held only the NaN sample; outside 5.5 still sits 1 from it.
    assert list(t["distance"]) == [-2.5, 1.5, 2.5]
    assert list(t["n"]) == [2, 1, 2]
    assert list(t["mean"]) == [(3.5 + 2.5) / 2, 5.5, (6.5 + 7.5) / 2]


def test_contact_labels_from_a_column_and_as_numbers():
    coords = vertical_hole([0.5, 1.5])
    p = PointSet(coords, {"v": [1.0, 2.0], "dom": ["x", "y"], "hole": ["a", "a"]})
    t = contact(p, "v", domain_column="dom", holes="hole", inside="x", outside="y", max_distance=2,
                bin=1)
    assert list(t["mean"]) == [1, 2]
    t = contact(coords, [1.0, 2.0], domains=np.array([1, 2]), holes=[0, 0], inside=1, outside=2,
                max_distance=2, bin=1)
    assert list(t["distance"]) == [-1.5, 1.5]
    floats = PointSet(coords, {"v": [1.0, 2.0], "dom": [1.0, 2.0], "hole": ["a", "a"]})
    with pytest.raises(InvalidInput, match="^no sample in domain 1$"):
        contact(floats, "v", domain_column="dom", holes="hole", inside=1, outside=2,
                max_distance=2, bin=1)


@pytest.mark.parametrize("kwargs, message", [
    (dict(inside="a", outside="a"), "invalid input: inside and outside must differ"),
    (dict(bin=0), "invalid input: bin and max_distance must be positive"),
    (dict(max_distance=NAN), "invalid input: bin and max_distance must be positive"),
    (dict(outside="zz"), "no sample in domain zz"),
    (dict(domain_column="d"), "give one of domains or domain_column"),
    (dict(domains=None), "give one of domains or domain_column"),
    (dict(domains=["a"]), "domains must be a 1-D sequence of labels"),
    (dict(holes=["h"]), "holes: expected 2 values, got 1"),
    (dict(values=[1.0, math.inf]), "invalid input: values must be finite or NaN"),
    (dict(values=[1.0]), "invalid input: expected 2 values, got 1"),
])
def test_contact_errors(kwargs, message):
    args = dict(coords=vertical_hole([0.5, 1.5]), values=[1.0, 2.0], domains=["a", "b"],
                holes=["h", "h"], inside="a", outside="b", max_distance=2, bin=1)
    args.update(kwargs)
    with pytest.raises(InvalidInput, match="^" + message.replace("(", r"\(") + "$"):
        contact(**args)


# --- soft_boundary ---------------------------------------------------------------------

def test_soft_boundary_folds_in_samples_within_the_buffer():
    coords = np.array([[0.0, 0, 0], [10, 0, 0], [12, 0, 0], [12.0000001, 0, 0], [0, 3, 0], [50, 0, 0]])
    values = [1.0, NAN, 5.0, 7.0, NAN, 9.0]
    domains = ["t", "t", "o", "o", "o", "o"]
    # Row 1 has a NaN value but still counts as a target position: row 2 is 2 away.
    added, t = soft_boundary(coords, values, domains=domains, target="t", buffer=2, quantiles=[0.5])
    assert added.dtype == bool
    assert added.tolist() == [True, False, False, False]
    assert t.column_names == ["kind", "n", "mean", "variance", "std", "cv", "min", "max", "P50"]
    assert list(t["kind"]) == ["hard", "soft"]
    assert list(t["n"]) == [1, 2]
    assert list(t["mean"]) == [1, 3]
    assert list(t["max"]) == [1, 5]
    # Row 4 lies 3 away: folded with a buffer of 3, but its NaN changes nothing.
    added3, t3 = soft_boundary(coords, values, domains=domains, target="t", buffer=3)
    assert added3.tolist() == [True, True, True, False]
    assert list(t3["n"]) == [1, 3]
    assert t3.column_names[-5:] == ["P10", "P25", "P50", "P75", "P90"]


def test_soft_boundary_agrees_with_a_direct_search():
    rng = np.random.default_rng(3)
    coords = rng.uniform(0, 100, (400, 3))
    domains = rng.integers(0, 3, 400)
    values = rng.lognormal(size=400)
    weights = rng.uniform(0.5, 2, 400)
    added, t = soft_boundary(coords, values, domains=domains, target=1, buffer=8, weights=weights)
    target = domains == 1
    d = np.sqrt(((coords[~target][:, None, :] - coords[target][None, :, :]) ** 2).sum(-1)).min(1)
    np.testing.assert_array_equal(added, d <= 8)
    soft = target.copy()
    soft[np.flatnonzero(~target)[added]] = True
    for row, mask in [(0, target), (1, soft)]:
        assert t["n"][row] == mask.sum()
        assert t["mean"][row] == pytest.approx(np.average(values[mask], weights=weights[mask]))


def test_soft_boundary_edge_cases():
    coords = np.array([[0.0, 0, 0], [1, 0, 0]])
    added, t = soft_boundary(coords, [1.0, 2.0], domains=[2, 2], target=2, buffer=1)
    assert added.size == 0 and list(t["mean"]) == [1.5, 1.5]
    _, t = soft_boundary(coords, [1.0, 2.0], domains=["a", "b"], target="a", buffer=1, quantiles=[])
    assert t.column_names[-1] == "max"


@pytest.mark.parametrize("kwargs, message", [
    (dict(buffer=0), "invalid input: buffer must be positive"),
    (dict(buffer=-1), "invalid input: buffer must be positive"),
    (dict(values=[NAN, 2.0]), "invalid input: no valid values with positive weight"),
    (dict(quantiles=[1.5]), r"invalid input: probabilities must be in \[0, 1\]"),
    (dict(domains=[2.0, 3.0]), "no sample in domain 2"),
    (dict(weights=[1, -1]), "invalid input: weights must be finite and >= 0"),
])
def test_soft_boundary_errors(kwargs, message):
    args = dict(coords=np.array([[0.0, 0, 0], [1, 0, 0]]), values=[1.0, 2.0], domains=[2, 3],
                target=2, buffer=1)
    args.update(kwargs)
    with pytest.raises(InvalidInput, match="^" + message + "$"):
        soft_boundary(**args)


# --- transition_matrix -----------------------------------------------------------------------

def direct_counts(depth, classes, holes, lag, tolerance, names):
    counts = {(a, b): 0 for a in names for b in names}
    for i in range(len(depth)):
        for j in range(len(depth)):
            if i == j or holes[i] != holes[j] or classes[i] is None or classes[j] is None:
                continue
            t = depth[i] + lag
            if t - tolerance <= depth[j] <= tolerance + t:
                counts[classes[i], classes[j]] += 1
    return counts


def test_transition_matrix_small_hole():
    t = transition_matrix([1, 2, 3], ["a", "b", "a"], ["h"] * 3, lag=1)
    assert t.column_names == ["from", "to", "count", "frequency"]
    assert list(zip(t["from"], t["to"])) == [("a", "a"), ("a", "b"), ("b", "a"), ("b", "b")]
    assert list(t["count"]) == [0, 1, 1, 0]
    assert list(t["frequency"]) == [0, 1, 1, 0]


def test_transition_matrix_matches_a_direct_count():
    rng = np.random.default_rng(5)
    n = 120
    depth = np.round(rng.uniform(0, 30, n) * 2) / 2
    classes = [str(c) for c in rng.choice(["x", "y", "z"], n)]
    classes[7] = None
    holes = rng.integers(0, 4, n)
    order = rng.permutation(n)  # the row order does not matter
    t = transition_matrix(depth[order], [classes[i] for i in order], holes[order], lag=1.5,
                          tolerance=0.5)
    expected = direct_counts(depth, classes, holes, 1.5, 0.5, ["x", "y", "z"])
    got = {(a, b): c for a, b, c in zip(t["from"], t["to"], t["count"])}
    assert got == expected
    f = np.asarray(t["frequency"]).reshape(3, 3)
    np.testing.assert_allclose(f.sum(axis=1), 1.0)


def test_transition_matrix_windows_and_floating_point():
    # 0.1 + 0.2 is not 0.3 in double precision.
    assert list(transition_matrix([0.1, 0.3], ["a", "b"], [1, 1], lag=0.2)["count"]) == [0, 0, 0, 0]
    # Both ends of the window are inside it.
    t = transition_matrix([0, 1.5, 2.5], ["a", "b", "c"], [1, 1, 1], lag=2, tolerance=0.5)
    assert dict(zip(zip(t["from"], t["to"]), t["count"]))[("a", "b")] == 1
    assert dict(zip(zip(t["from"], t["to"]), t["count"]))[("a", "c")] == 1
    # Different holes never pair.
    assert sum(transition_matrix([1, 2], ["a", "b"], [1, 2], lag=1)["count"]) == 0


def test_transition_matrix_with_a_scheme():
    scheme = Categories(["b", "a", "c"])
    t = transition_matrix([1, 2, 3], ["a", "b", None], ["h"] * 3, lag=1, scheme=scheme)
    assert t.num_rows == 9
    assert list(t["from"])[:3] == ["b", "b", "b"]
    counts = dict(zip(zip(t["from"], t["to"]), t["count"]))
    assert counts[("a", "b")] == 1 and sum(t["count"]) == 1
    # Numeric classes are the scheme's codes; a NaN depth on a null class is never read.
    t = transition_matrix([1, 2, NAN], [1, 0, NAN], ["h"] * 3, lag=1, scheme=scheme)
    assert dict(zip(zip(t["from"], t["to"]), t["count"]))[("a", "b")] == 1
    # Classes that never start a pair (b and c) have null frequencies.
    f = np.asarray(t["frequency"])
    assert np.isnan(f[[0, 1, 2, 6, 7, 8]]).all() and list(f[3:6]) == [1, 0, 0]
    empty = transition_matrix([1, 2], [None, None], ["h"] * 2, lag=1, scheme=scheme)
    assert empty.num_rows == 9 and sum(empty["count"]) == 0
    assert all(math.isnan(f) for f in empty["frequency"])


def test_transition_matrix_columns_of_data():
    data = {"d": [1.0, 2.0], "c": ["a", "b"], "h": [1, 1]}
    t = transition_matrix("d", "c", "h", lag=1, data=data)
    assert list(t["count"]) == [0, 1, 0, 0]


@pytest.mark.parametrize("args, kwargs, message", [
    (([1, 2], ["a", "b"], [1, 1]), dict(lag=0), "invalid input: lag must be positive and tolerance >= 0"),
    (([1, 2], ["a", "b"], [1, 1]), dict(lag=1, tolerance=-1),
     "invalid input: lag must be positive and tolerance >= 0"),
    (([1, NAN], ["a", "b"], [1, 1]), dict(lag=1), "invalid input: depth must be finite"),
    (([1], ["a", "b"], [1, 1]), dict(lag=1), "depth: expected 2 values, got 1"),
    (([1, 2], ["a", "b"], [1]), dict(lag=1), "holes: expected 2 values, got 1"),
    (([1, 2], [2, 0], [1, 1]), dict(lag=1, scheme=Categories(["a", "b"])), "2 is not a code of the scheme"),
    (([1, 2], [1.5, 0], [1, 1]), dict(lag=1, scheme=Categories(["a", "b"])), "1.5 is not a code of the scheme"),
    (([1, 2], [-1, 0], [1, 1]), dict(lag=1, scheme=Categories(["a", "b"])), "-1 is not a code of the scheme"),
    (([1, 2], [0], [1, 1]), dict(lag=1, scheme=Categories(["a", "b"])), "depth: expected 1 values, got 2"),
    (([1, 2], [None, None], [1, 1]), dict(lag=1), "no labels with positive weight"),
    (([1, 2], "c", [1, 1]), dict(lag=1), 'categories names column "c"; that needs a container'),
])
def test_transition_matrix_errors(args, kwargs, message):
    with pytest.raises(InvalidInput, match=message):
        transition_matrix(*args, **kwargs)
