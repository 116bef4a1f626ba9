import re
import threading

import numpy as np
import pytest

from gralven import SIS, BlockModel, CategoricalSummary, HighGrade, PointSet, Search, Variogram, _gralven
from gralven.errors import InvalidInput


def exact(text):
    return "^" + re.escape(text) + "$"


V = Variogram([("spherical", 0.2, 15.0)])


@pytest.fixture(scope="module")
def data():
    # A regular layout: the data proportions are the target proportions.
    rng = np.random.default_rng(0)
    d = np.arange(2.5, 100.0, 5.0)
    xy = np.column_stack([np.repeat(d, d.size), np.tile(d, d.size)])
    codes = rng.choice(3, len(xy), p=[0.5, 0.3, 0.2])
    return xy, codes


@pytest.fixture(scope="module")
def grid():
    g = np.arange(1.0, 100.0, 2.0)
    return np.column_stack([np.repeat(g, g.size), np.tile(g, g.size)])


@pytest.fixture(scope="module")
def sis(data):
    xy, codes = data
    return SIS([V, V, V], Search(30.0, max_samples=12)).fit(xy, codes)


# ---- the simulation -------------------------------------------------------------------


def test_proportions_match_the_data_and_data_are_honoured(sis, data, grid):
    xy, codes = data
    target = np.bincount(codes, minlength=3) / codes.size
    r = sis.simulate(grid, n=50, seed=1)
    assert r.n == 50 and r.proportions.shape == (50, 3)
    np.testing.assert_allclose(r.proportions.mean(axis=0), target, atol=0.02)
    np.testing.assert_allclose(r.probabilities.sum(axis=1), 1.0)
    # At the data locations every realization holds the datum's code.
    at_data = sis.simulate(xy, n=50, seed=2, keep=True)
    assert (at_data.realizations == codes).all()
    np.testing.assert_array_equal(at_data.most_likely, codes)
    np.testing.assert_array_equal(at_data.entropy, 0.0)
    np.testing.assert_array_equal(at_data.least_likely, -1)


def test_local_proportions_draw_each_node_towards_its_own(grid):
    # Category 2 is likely on the east half, absent from the west half; a
    # few data drawn from those proportions.
    def rows(points):
        east = points[:, 0] > 50.0
        return np.where(east[:, None], [0.2, 0.2, 0.6], [0.7, 0.3, 0.0])

    xy = np.array([[10.0, 10.0], [30.0, 80.0], [70.0, 20.0], [90.0, 60.0]])
    s = SIS([V, V, V], Search(30.0, max_samples=12)).fit(xy, [0, 1, 2, 2], proportions=rows(xy))
    r = s.simulate(grid, n=30, seed=3, proportions=rows(grid))
    west = grid[:, 0] < 30.0
    east = grid[:, 0] > 70.0
    assert r.probabilities[west, 2].mean() < 0.02
    np.testing.assert_allclose(r.probabilities[east].mean(axis=0), [0.2, 0.2, 0.6], atol=0.05)


def test_a_far_node_follows_its_neighbours_unless_proportions_anchor_it():
    # Ten code-1 samples by x = 0, ninety code-0 samples by x = 1000; the node
    # at x = 60 is beyond the range of all of them and its search reaches only
    # the code-1 cluster.
    rng = np.random.default_rng(0)
    xy = np.vstack([rng.uniform(-5, 5, (10, 2)), rng.uniform(-5, 5, (90, 2)) + [1000.0, 0.0]])
    codes = np.r_[np.ones(10, int), np.zeros(90, int)]
    node = [[60.0, 0.0]]
    s = SIS([V, V], Search(500.0))
    free = s.fit(xy, codes).simulate(node, n=50, seed=1)
    np.testing.assert_array_equal(free.probabilities, [[0.0, 1.0]])
    global_rows = np.tile([0.9, 0.1], (100, 1))
    anchored = s.fit(xy, codes, proportions=global_rows).simulate(node, n=400, seed=1,
                                                                  proportions=[[0.9, 0.1]])
    np.testing.assert_allclose(anchored.probabilities, [[0.9, 0.1]], atol=0.05)


def test_same_seed_same_realizations_whatever_the_threads(sis, grid):
    one = sis.simulate(grid[:400], n=6, seed=9, keep=True).realizations
    limit = _gralven._testing.thread_count()
    try:
        _gralven._testing.thread_count(1)
        single = sis.simulate(grid[:400], n=6, seed=9, keep=True).realizations
    finally:
        _gralven._testing.thread_count(limit)
    np.testing.assert_array_equal(one, single)
    other = sis.simulate(grid[:400], n=6, seed=10, keep=True).realizations
    assert not np.array_equal(one, other)


def test_blocks_take_the_majority_ties_to_the_smaller_code():
    # Two nodes in one block, at data coded 2 and 1: equal volumes tie.
    xy = np.array([[2.5, 5.0], [7.5, 5.0]])
    s = SIS([V, V, V], Search(30.0)).fit(xy, [2, 1])
    nodes = BlockModel((0.0, 0.0, 0.0), (5.0, 10.0, 1.0), (2, 1, 1))
    blocks = BlockModel((0.0, 0.0, 0.0), (10.0, 10.0, 1.0), (1, 1, 1))
    r = s.simulate(nodes, n=3, blocks=blocks, keep=True)
    np.testing.assert_array_equal(r.realizations, [[1], [1], [1]])


def test_categories_from_a_column_and_holes():
    xy = np.array([[0.0, 0.0], [10.0, 0.0], [20.0, 0.0], [30.0, 0.0]])
    ps = PointSet(xy, {"facies": [0, 1, 1, 0], "hole": ["a", "a", "b", "b"]})
    s = SIS([V, V], Search(50.0, max_per_hole=1)).fit(ps, "facies", holes="hole")
    r = s.simulate(xy, n=2, keep=True)
    np.testing.assert_array_equal(r.realizations, [[0, 1, 1, 0]] * 2)


def test_duplicate_location_keeps_the_first_sample():
    xy = np.array([[0.0, 0.0], [0.0, 0.0], [50.0, 0.0]])
    with pytest.warns(UserWarning, match="kept the first"):
        s = SIS([V, V], Search(80.0)).fit(xy, [1, 0, 0])
    r = s.simulate(xy[:1], n=4, keep=True)
    np.testing.assert_array_equal(r.realizations, [[1]] * 4)


def test_k_stays_the_number_of_variograms():
    s = SIS([V, V], Search(80.0)).fit([[0.0, 0.0], [5.0, 0.0]], [0, 0])
    r = s.simulate([[1.0, 1.0]], n=2)
    assert r.probabilities.shape == (1, 2)
    np.testing.assert_array_equal(r.probabilities, [[1.0, 0.0]])


def test_single_category_has_zero_entropy():
    s = SIS([V], Search(80.0)).fit([[0.0, 0.0], [5.0, 0.0]], [0, 0])
    r = s.simulate([[1.0, 1.0], [60.0, 0.0]], n=3)
    np.testing.assert_array_equal(r.entropy, 0.0)
    np.testing.assert_array_equal(r.least_likely, -1)
    assert repr(r) == "CategoricalSummary(n=3, targets=2, categories=1)"


# ---- errors ----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "search, message",
    [
        (Search(50.0, target_slope=0.9),
         "SIS does not take target_slope or target_efficiency; they calibrate the ordinary, simple, "
         "indicator, universal, external-drift and block kriging estimators"),
        (Search(50.0, soft=5.0),
         "SIS does not take domains; Search.soft works with SGS, TurningBands and the kriging, "
         "inverse-distance, nearest-neighbor and interpolation estimators"),
    ],
)
def test_constructor_refuses_calibrated_and_soft_searches(search, message):
    with pytest.raises(InvalidInput, match=exact(message)):
        SIS([V, V], search)


def test_high_grade_clamp_is_refused_at_simulate():
    s = SIS([V, V], Search(50.0, high_grade=HighGrade(0.5, 10.0, mode="clamp")))
    s.fit([[0.0, 0.0], [5.0, 0.0]], [0, 1])
    with pytest.raises(InvalidInput, match=exact("invalid parameters: categories cannot be clamped "
                                                 "at a high-grade threshold")):
        s.simulate([[1.0, 1.0]], n=1)


@pytest.mark.parametrize(
    "fit_args, message",
    [
        (([[0.0, 0.0], [1.0, 0.0], [2.0, 0.0]], [0, 1, 2]),
         "every category needs a variogram; codes run from 0 to 1"),
        (([[0.0, 0.0], [1.0, 0.0]], [0, -1]), "categories must be non-negative integers"),
        (([[0.0, 0.0], [1.0, 0.0]], 3), "categories must be non-negative integers"),
        # A fractional code is no category: NumPy's cast would make 1.7 a 1.
        (([[0.0, 0.0], [1.0, 0.0]], [0.0, 1.7]), "categories must be non-negative integers"),
        (([[0.0, 0.0], [1.0, 0.0]], [0.0, np.nan]), "categories must be non-negative integers"),
        (([[0.0, 0.0], [1.0, 0.0]], np.array([0, 0.5], dtype=object)), "categories must be non-negative integers"),
        (([[0.0, 0.0], [1.0, 0.0]], ["a", "b"]), "categories must be non-negative integers"),
        (([[0.0, 0.0], [1.0, 0.0]], [0, 1, 1]), "categories: expected 2 values, got 3"),
    ],
)
def test_fit_errors_leave_the_object_unfitted(fit_args, message):
    s = SIS([V, V], Search(50.0))
    with pytest.raises(InvalidInput, match=exact(message)):
        s.fit(*fit_args)
    with pytest.raises(InvalidInput, match=exact("simulator is not fitted; call fit first")):
        s.simulate([[0.0, 0.0]])


def test_whole_float_codes_are_codes():
    s = SIS([V, V], Search(50.0)).fit([[0.0, 0.0], [9.0, 0.0]], [0.0, 1.0])
    r = s.simulate([[0.0, 0.0], [9.0, 0.0]], n=1, keep=True)
    np.testing.assert_array_equal(r.realizations, [[0, 1]])


@pytest.mark.parametrize(
    "rows, message",
    [
        (np.full((4, 3), 1 / 3), "proportions: expected 5 values, got 4"),
        (np.full((5, 2), 0.5), "proportions must have shape (n, 3)"),
        ([[1, 0, 0]] * 4 + [[0.0, 0.0, 0.0]], "proportions must not all be zero"),
        ([[1, 0, 0]] * 4 + [[np.nan, 0.5, 0.5]], "proportions must be finite and non-negative"),
        ([[1, 0, 0]] * 4 + [[-0.1, 0.5, 0.5]], "proportions must be finite and non-negative"),
    ],
)
def test_proportion_rows_are_checked(rows, message):
    xy = np.column_stack([np.arange(5.0), np.zeros(5)])
    s = SIS([V, V, V], Search(50.0))
    with pytest.raises(InvalidInput, match=exact(message)):
        s.fit(xy, [0, 1, 2, 0, 1], proportions=rows)


def test_negative_zero_proportion_is_accepted():
    xy = np.column_stack([np.arange(3.0), np.zeros(3)])
    rows = [[0.0, -0.0, 1.0]] * 3
    SIS([V, V, V], Search(50.0)).fit(xy, [2, 2, 2], proportions=rows)


def test_proportions_at_both_or_neither_and_after_loading():
    xy = np.column_stack([np.arange(3.0), np.zeros(3)])
    rows = np.full((3, 2), 0.5)
    message = exact("give local proportions at both fit and simulate, or at neither")
    with_rows = SIS([V, V], Search(50.0)).fit(xy, [0, 1, 0], proportions=rows)
    with pytest.raises(InvalidInput, match=message):
        with_rows.simulate(xy)
    without = SIS([V, V], Search(50.0)).fit(xy, [0, 1, 0])
    with pytest.raises(InvalidInput, match=message):
        without.simulate(xy, proportions=rows)
    # Saved state carries no proportions.
    loaded = SIS._from_state(*with_rows._state())
    assert loaded.simulate(xy, n=1).n == 1
    with pytest.raises(InvalidInput, match=message):
        loaded.simulate(xy, proportions=rows)


# ---- saved state ------------------------------------------------------------------------


def test_state_round_trip_and_parquet(sis, grid, tmp_path):
    meta, columns = sis._state()
    assert [name for name, _ in columns] == ["x", "y", "z", "category", "hole"]
    assert all(v is None for v in dict(columns)["hole"])
    loaded = SIS._from_state(meta, columns)
    a = sis.simulate(grid[:200], n=4, seed=5, keep=True).realizations
    np.testing.assert_array_equal(loaded.simulate(grid[:200], n=4, seed=5, keep=True).realizations, a)
    path = tmp_path / "sis.parquet"
    sis.to_parquet(path)
    np.testing.assert_array_equal(SIS.from_parquet(path).simulate(grid[:200], n=4, seed=5, keep=True).realizations, a)
    unfitted_meta, unfitted_columns = SIS([V], Search(10.0))._state()
    assert unfitted_columns is None
    with pytest.raises(InvalidInput, match="not fitted"):
        SIS._from_state(unfitted_meta, None).simulate([[0.0, 0.0]])


def test_holes_are_saved_as_codes():
    xy = np.column_stack([np.arange(3.0), np.zeros(3)])
    s = SIS([V, V], Search(50.0, max_per_hole=1)).fit(xy, [0, 1, 0], holes=["b", "a", "b"])
    assert dict(s._state()[1])["hole"] == [0.0, 1.0, 0.0]


@pytest.mark.parametrize(
    "change, message",
    [
        (lambda c: c.__setitem__(3, ("category", [0.0, 2.0, 0.0])), "category out of range"),
        (lambda c: c.__setitem__(3, ("category", [0.0, 1.5, 0.0])), "1.5 is not an index"),
        (lambda c: c.__setitem__(3, ("category", [0.0, None, 0.0])), "null in column category"),
        (lambda c: c.__delitem__(3), "missing column category"),
        (lambda c: c.__setitem__(0, ("x", [0.0, np.inf, 0.0])), "coordinates must be finite"),
    ],
)
def test_loading_refuses_bad_columns(change, message):
    xy = np.column_stack([np.arange(3.0), np.zeros(3)])
    meta, columns = SIS([V, V], Search(50.0)).fit(xy, [0, 1, 0])._state()
    change(columns)
    with pytest.raises(InvalidInput, match=exact(message)):
        SIS._from_state(meta, columns)


@pytest.mark.parametrize(
    "edit, message",
    [
        (lambda m: m.replace('"search":', '"other":'), "missing field `search`"),
        (lambda m: m.replace('"min_samples"', '"calibration":{"slope":0.5},"min_samples"'),
         "SIS does not take target_slope"),
    ],
)
def test_loading_refuses_bad_metadata(edit, message):
    meta, columns = SIS([V, V], Search(50.0))._state()
    with pytest.raises(InvalidInput, match=message):
        SIS._from_state(edit(meta), columns)


def test_fit_during_simulate_is_refused(data, grid):
    xy, codes = data
    sis = SIS([V, V, V], Search(30.0, max_samples=12)).fit(xy, codes)
    errors = []
    t = threading.Thread(target=lambda: sis.simulate(grid, n=64))
    t.start()
    try:
        # Fits that land before the run takes its hold succeed; once it
        # holds the object, a fit fails at once.
        while t.is_alive() and not errors:
            try:
                sis.fit(xy, codes)
            except RuntimeError as e:
                errors.append(str(e))
    finally:
        t.join()
    assert errors and "Already borrowed" in errors[0]
