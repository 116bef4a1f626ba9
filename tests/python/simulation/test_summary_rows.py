import re

import numpy as np
import pytest

from gralven import SGS, BlockModel, Search, Variogram, _summary_rows
from gralven.errors import InvalidInput


def exact(text):
    return "^" + re.escape(text) + "$"


@pytest.fixture
def grid():
    # 3 x 3 blocks of 10 m, one level.
    return BlockModel((0.0, 0.0, 0.0), (10.0, 10.0, 10.0), (3, 3, 1))


def neighbour_mean(values, nx, ny, half):
    v = values.reshape(ny, nx)
    out = np.empty_like(v)
    for j in range(ny):
        for i in range(nx):
            out[j, i] = np.nanmean(v[max(0, j - half):j + half + 1, max(0, i - half):i + half + 1])
    return out.ravel()


# ---- windows ------------------------------------------------------------------------


@pytest.mark.parametrize("size, half", [((30.0, 30.0), 1), ((20.0, 20.0, 0.0), 1), ((19.99, 19.99), 0),
                                        ((1e6, 1e6, 1e6), 5)])
def test_grid_window_averages_whole_cells(grid, size, half):
    values = np.arange(9.0) ** 2
    out, labels = _summary_rows(grid, values[None, :], window=list(size))
    assert labels is None
    np.testing.assert_allclose(out[0], neighbour_mean(values, 3, 3, half), rtol=1e-14)


def test_grid_window_leaves_out_nan_and_absent_cells():
    bm = BlockModel((0.0, 0.0, 0.0), (10.0, 10.0, 10.0), (3, 3, 1))
    masked = bm.filter(np.array([True] * 8 + [False]))
    values = np.array([1.0, 2.0, np.nan, 4.0, 5.0, 6.0, 7.0, 8.0])
    out, _ = _summary_rows(masked, values[None, :], window=[30.0, 30.0])
    full = np.append(values, np.nan)
    np.testing.assert_allclose(out[0], neighbour_mean(full, 3, 3, 1)[:8], rtol=1e-14)
    only_nan, _ = _summary_rows(bm, np.full((1, 9), np.nan), window=[30.0, 30.0])
    assert np.isnan(only_nan).all()


def test_point_window_is_a_closed_box():
    pts = np.array([[0.0, 0.0, 0.0], [5.0, 0.0, 0.0], [10.0001, 0.0, 0.0], [5.0, 0.0, 1.0]])
    out, _ = _summary_rows(pts, np.array([[1.0, 2.0, 4.0, 8.0]]), window=[10.0, 10.0])
    # dz = 0: only rows at exactly the same z share a box.
    np.testing.assert_allclose(out[0], [1.5, 1.5, 4.0, 8.0])


def test_subblocked_window_weighs_by_volume():
    # Cell 0 split in halves along x (centroids at x = 2.5 and 7.5), cell 1
    # whole (centroid at 15); 10 m cells.
    sub = BlockModel.subblocked((0.0, 0.0, 0.0), (10.0, 10.0, 10.0), (2, 1, 1),
                                np.array([0, 0, 1], dtype=np.uint64),
                                np.array([[0, 0, 0, 0.5, 1, 1], [0.5, 0, 0, 1, 1, 1], [0, 0, 0, 1, 1, 1]],
                                         dtype=np.float64))
    values = np.array([[1.0, 3.0, 10.0]])
    # Half-width 7.5: the box around 7.5 reaches both neighbours, the others one.
    out, _ = _summary_rows(sub, values, window=[15.0, 1.0, 1.0])
    np.testing.assert_allclose(out[0], [2.0, (500.0 + 1500.0 + 10000.0) / 2000.0, 11500.0 / 1500.0])


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(window=[-1.0, 1.0]), "invalid parameters: window sizes must be finite and non-negative"),
        (dict(window=[float("nan"), 1.0]), "invalid parameters: window sizes must be finite and non-negative"),
        (dict(window=[1.0]), "window needs 2 or 3 values"),
        (dict(window=[1.0, 1.0], groups=[1] * 9), "give one of window or groups"),
        (dict(groups="zone"), None),
        (dict(groups=5), "groups must be a sequence of labels or a column name"),
        (dict(groups=[1, 2]), "groups: expected 9 values, got 2"),
        (dict(groups=[float("inf")] * 9), "labels must be strings, finite numbers or booleans, not inf"),
    ],
)
def test_summary_rows_messages(grid, kwargs, message):
    with pytest.raises((InvalidInput, KeyError)) as e:
        _summary_rows(grid, np.zeros((1, 9)), **kwargs)
    if message is not None:
        assert str(e.value) == message


def test_realizations_must_match_the_targets(grid):
    with pytest.raises(InvalidInput, match=exact("realizations: expected 9 values, got 4")):
        _summary_rows(grid, np.zeros((2, 4)))
    out, labels = _summary_rows(grid, np.zeros((0, 9)))
    assert out.shape == (0, 0) and labels is None


# ---- groups ---------------------------------------------------------------------------


def test_group_codes_order_numbers_before_texts_and_merge_true_with_one():
    pts = np.column_stack([np.arange(6.0), np.zeros(6), np.zeros(6)])
    values = np.array([[1.0, 2.0, 4.0, 8.0, 16.0, 32.0]])
    out, labels = _summary_rows(pts, values, groups=[3, "b", 1, True, "a", None])
    assert labels == [1, 3, "a", "b"]
    assert isinstance(labels[0], int) and not isinstance(labels[0], bool)
    np.testing.assert_allclose(out[0], [6.0, 1.0, 16.0, 2.0])
    _, first_true = _summary_rows(pts[:2], values[:, :2], groups=[True, 1])
    assert first_true == [True]


def test_groups_on_a_block_model_weigh_rows_by_volume():
    bm = BlockModel((0.0, 0.0, 0.0), (10.0, 10.0, 10.0), (2, 1, 1))
    out, labels = _summary_rows(bm, np.array([[1.0, 3.0]]), groups=["x", "x"])
    assert labels == ["x"]
    np.testing.assert_allclose(out[0], [2.0])


# ---- blocks ---------------------------------------------------------------------------


def test_blocks_average_the_nodes_they_hold():
    fine = BlockModel((0.0, 0.0, 0.0), (5.0, 5.0, 10.0), (4, 2, 1))
    coarse = BlockModel((0.0, 0.0, 0.0), (10.0, 10.0, 10.0), (2, 1, 1))
    values = np.arange(8.0)[None, :]
    out, _ = _summary_rows(fine, values, blocks=coarse)
    # Fine cells (i, j) with i < 2 fall in the first coarse block.
    np.testing.assert_allclose(out[0], [np.mean([0, 1, 4, 5]), np.mean([2, 3, 6, 7])])


# ---- simulators report on the same rows --------------------------------------------------


@pytest.fixture(scope="module")
def fitted():
    rng = np.random.default_rng(4)
    xy = rng.uniform(0, 40, (25, 2))
    xyz = np.column_stack([xy, np.full(25, 5.0)])
    sgs = SGS(Variogram([("spherical", 1.0, 25.0)]), Search(40.0, max_samples=8)).fit(
        xyz, rng.lognormal(0.0, 0.4, 25)
    )
    fine = BlockModel((0.0, 0.0, 0.0), (5.0, 5.0, 10.0), (8, 8, 1))
    return sgs, fine


@pytest.mark.parametrize(
    "kwargs",
    [
        dict(blocks=BlockModel((0.0, 0.0, 0.0), (20.0, 20.0, 10.0), (2, 2, 1))),
        dict(window=[15.0, 15.0]),
        dict(groups=(np.arange(64) % 3).tolist()),
    ],
)
def test_simulate_reports_on_the_summary_rows(fitted, kwargs):
    sgs, fine = fitted
    nodes = sgs.simulate(fine, n=4, seed=9, keep=True, path="random")
    rows = sgs.simulate(fine, n=4, seed=9, keep=True, path="random", **kwargs)
    expected, labels = _summary_rows(fine, np.asarray(nodes.realizations), **kwargs)
    np.testing.assert_array_equal(np.asarray(rows.realizations), expected)
    assert rows.groups == labels
    np.testing.assert_allclose(rows.mean, expected.mean(axis=0), rtol=1e-12)


def test_simulate_grade_tonnage_by_density(fitted):
    sgs, fine = fitted
    s = sgs.simulate(fine, n=5, seed=1, path="random", grade_tonnage_cutoffs=[0.0, 1.0], density=2.0)
    table = s.grade_tonnage()
    cutoff = np.asarray(table["cutoff"])
    tonnage = np.asarray(table["tonnage"])
    # At a cutoff of 0 every block counts: 64 blocks of 250 m3 at 2 t/m3.
    np.testing.assert_allclose(tonnage[cutoff == 0.0], 64 * 250.0 * 2.0)
    with pytest.raises(InvalidInput, match=exact("give one of density or tonnage")):
        sgs.simulate(fine, n=2, grade_tonnage_cutoffs=[1.0])
    with pytest.raises(InvalidInput, match=exact("categories do not go with groups")):
        sgs.simulate(fine, n=2, grade_tonnage_cutoffs=[1.0], density=2.0,
                     categories=["a"] * 64, groups=[1] * 64)
