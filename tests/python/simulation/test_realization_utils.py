import re

import numpy as np
import pytest

from gralven import SGS, KernelDensity, Search, Variogram, correct_distribution, select_realizations
from gralven.errors import InvalidInput

MASK = (1 << 64) - 1


def exact(text):
    return "^" + re.escape(text) + "$"


def mix(x):
    z = (x + 0x9E3779B97F4A7C15) & MASK
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
    return z ^ (z >> 31)


def draw(seed, k):
    return ((mix(mix(seed) ^ k)) >> 11) * 2.0**-53


@pytest.fixture(scope="module")
def summary():
    rng = np.random.default_rng(3)
    xy = rng.uniform(0, 100, (30, 2))
    sgs = SGS(Variogram([("spherical", 1.0, 40.0)]), Search(60.0, max_samples=8)).fit(
        xy, rng.lognormal(0.0, 0.5, 30)
    )
    g = np.arange(5.0, 100.0, 20.0)
    grid = np.column_stack([np.repeat(g, g.size), np.tile(g, g.size)])
    return sgs, grid


# ---- correct_distribution ------------------------------------------------------------


def test_empirical_quantiles_interpolate_between_weight_midpoints():
    # Values 1, 2, 3 of equal weight have midpoints 1/6, 1/2, 5/6: three values
    # take those quantiles exactly, two take the quantiles at 1/4 and 3/4.
    ref = np.array([3.0, 1.0, 2.0])
    np.testing.assert_array_equal(correct_distribution([9.0, 7.0, 8.0], ref), [3.0, 1.0, 2.0])
    np.testing.assert_allclose(correct_distribution([5.0, -5.0], ref), [2.75, 1.25], rtol=1e-15)
    # One value beyond either end midpoint takes the end value.
    np.testing.assert_array_equal(correct_distribution([0.0] * 1, ref), [2.0])


def test_zero_weights_drop_values_and_nan_reference_values_drop_their_weights():
    ref = np.array([1.0, np.nan, 100.0, 3.0])
    out = correct_distribution([0.0, 1.0], ref, weights=[1.0, 5.0, 0.0, 1.0])
    # Kept: 1 and 3 with midpoints 1/4 and 3/4, exactly the targets of m = 2.
    np.testing.assert_array_equal(out, [1.0, 3.0])


@pytest.mark.parametrize("strength", [0.0, 0.25, 1.0])
def test_strength_moves_each_rank_towards_its_quantile(strength):
    rng = np.random.default_rng(1)
    values = rng.normal(size=(3, 40))
    ref = rng.lognormal(size=200)
    out = correct_distribution(values, ref, strength=strength)
    assert out.shape == values.shape
    q = np.sort(correct_distribution(np.arange(40.0), ref))  # the quantiles at (i + 0.5)/40
    for row, new in zip(values, out):
        order = np.argsort(row, kind="stable")
        np.testing.assert_allclose(new[order], (q - row[order]) * strength + row[order], rtol=1e-14)
    if strength == 0.0:
        np.testing.assert_array_equal(out, values)


def test_nan_stays_in_place_and_each_row_uses_its_own_count():
    ref = np.array([10.0, 20.0, 30.0, 40.0])
    values = np.array([[1.0, np.nan, 2.0, 3.0], [np.nan] * 4, [4.0, 3.0, 2.0, 1.0]])
    out = correct_distribution(values, ref)
    assert np.isnan(out[0, 1]) and np.isnan(out[1]).all()
    three = correct_distribution(np.array([1.0, 2.0, 3.0]), ref)
    np.testing.assert_array_equal(out[0, [0, 2, 3]], three)
    np.testing.assert_array_equal(out[2], correct_distribution([4.0, 3.0, 2.0, 1.0], ref))


def test_ties_take_successive_quantiles_and_negative_zero_ranks_first():
    ref = np.array([1.0, 2.0, 3.0])
    np.testing.assert_array_equal(correct_distribution([5.0, 5.0, 5.0], ref), [1.0, 2.0, 3.0])
    np.testing.assert_array_equal(correct_distribution([0.0, -0.0, 9.0], ref), [2.0, 1.0, 3.0])


def test_selection_corrects_only_listed_rows_once():
    ref = np.array([100.0, 200.0])
    values = np.array([[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]])
    out = correct_distribution(values, ref, realizations=[2, 2])
    np.testing.assert_array_equal(out[:2], values[:2])
    np.testing.assert_array_equal(out[2], [100.0, 200.0])
    np.testing.assert_array_equal(correct_distribution(values, ref, realizations=[]), values)


def test_fitted_density_is_the_reference_and_weights_are_ignored():
    data = np.random.default_rng(5).normal(10.0, 2.0, 300)
    kd = KernelDensity().fit(data)
    values = np.linspace(-1.0, 1.0, 9)
    out = correct_distribution(values, kd, weights=[1.0])  # wrong length, not read
    np.testing.assert_allclose(out, kd.quantile((np.arange(9) + 0.5) / 9), rtol=1e-12)


def test_summary_realizations_are_corrected(summary):
    sgs, grid = summary
    kept = sgs.simulate(grid, n=3, seed=2, keep=True)
    out = correct_distribution(kept, np.array([1.0, 2.0]), strength=0.0)
    np.testing.assert_array_equal(out, np.asarray(kept.realizations))
    with pytest.raises(InvalidInput, match=exact("the summary holds no realizations; simulate with keep=")):
        correct_distribution(sgs.simulate(grid, n=2, seed=2), [1.0])


@pytest.mark.parametrize(
    "values, reference, kwargs, message",
    [
        ([1.0], [np.nan], {}, "invalid parameters: the reference needs values"),
        ([1.0], [1.0, np.inf], {}, "invalid parameters: reference values must be finite"),
        ([1.0], [1.0, 2.0], dict(weights=[1.0]), "weights: expected 2 values, got 1"),
        ([1.0], [1.0, 2.0], dict(weights=[1.0, -1.0]),
         "invalid parameters: weights must be finite and non-negative"),
        ([1.0], [1.0, 2.0], dict(weights=[0.0, 0.0]), "invalid parameters: weights must not sum to 0"),
        ([1.0], [1.0], dict(strength=1.5), "invalid parameters: strength must be in [0, 1]"),
        ([1.0], [1.0], dict(strength=float("nan")), "invalid parameters: strength must be in [0, 1]"),
        ([[1.0], [np.inf]], [1.0], dict(realizations=[0]),
         "invalid parameters: realizations must be finite or NaN"),
        ([[1.0], [2.0], [3.0]], [1.0], dict(realizations=[5]),
         "invalid parameters: realization index out of range"),
    ],
)
def test_correct_distribution_messages(values, reference, kwargs, message):
    with pytest.raises(InvalidInput, match=exact(message)):
        correct_distribution(np.array(values), np.array(reference), **kwargs)


# ---- select_realizations ---------------------------------------------------------------


def test_clusters_of_realizations_give_one_central_medoid_each():
    rng = np.random.default_rng(7)
    centres = np.array([-10.0, 0.0, 10.0])
    sizes = [6, 4, 2]
    rows = np.concatenate([c + rng.normal(0, 0.5, (s, 25)) for c, s in zip(centres, sizes)])
    chosen = select_realizations(rows, 3, seed=4)
    assert chosen.dtype == np.int64
    d = np.sqrt(((rows[:, None, :] - rows[None, :, :]) ** 2).sum(-1))
    start = 0
    for k, s in enumerate(sizes):  # largest cluster first
        members = np.arange(start, start + s)
        best = members[np.argmin(d[np.ix_(members, members)].sum(1))]
        assert chosen[k] == best
        start += s


def test_one_medoid_minimises_the_total_distance():
    rows = np.random.default_rng(2).normal(size=(15, 8))
    d = np.sqrt(((rows[:, None, :] - rows[None, :, :]) ** 2).sum(-1))
    for seed in (0, 1, 99):
        assert select_realizations(rows, 1, seed=seed)[0] == np.argmin(d.sum(1))


def test_every_realization_when_n_is_m_ordered_by_cluster_size():
    rows = np.array([[0.0, 0.0], [5.0, 5.0], [5.0, 5.0]])
    # Row 2 coincides with row 1, so it falls in row 1's cluster.
    np.testing.assert_array_equal(select_realizations(rows, 3), [1, 0, 2])


def test_identical_realizations_take_the_seeded_first_then_smallest_indices():
    rows = np.ones((5, 4))
    for seed in (0, 3, 12):
        first = min(int(5 * draw(seed, 0)), 4)
        others = [i for i in range(5) if i != first][:1]
        np.testing.assert_array_equal(select_realizations(rows, 2, seed=seed), sorted([first] + others))


def test_targets_not_finite_everywhere_are_ignored():
    rows = np.random.default_rng(9).normal(size=(10, 6))
    with_gaps = np.column_stack([rows, np.full(10, np.nan)])
    with_gaps[3, 0] = np.inf
    ref = select_realizations(rows[:, 1:], 3, seed=5)
    np.testing.assert_array_equal(select_realizations(with_gaps, 3, seed=5), ref)


def test_summary_with_kept_realizations(summary):
    sgs, grid = summary
    kept = sgs.simulate(grid, n=6, seed=8, keep=True)
    np.testing.assert_array_equal(
        select_realizations(kept, 2, seed=1),
        select_realizations(np.asarray(kept.realizations), 2, seed=1),
    )
    with pytest.raises(InvalidInput, match=exact("the summary holds no realizations; simulate with keep=")):
        select_realizations(sgs.simulate(grid, n=2, seed=2), 1)


@pytest.mark.parametrize(
    "rows, n, message",
    [
        (np.zeros((3, 2)), 0, "invalid parameters: n must be in 1..=3, got 0"),
        (np.zeros((3, 2)), 4, "invalid parameters: n must be in 1..=3, got 4"),
        (np.full((3, 2), np.nan), 1, "insufficient data: no target is finite in every realization"),
        (np.array([[0.0, 1e200], [0.0, -1e200]]), 1,
         "invalid parameters: distances between realizations overflow; rescale the values"),
    ],
)
def test_select_realizations_messages(rows, n, message):
    with pytest.raises(InvalidInput, match=exact(message)):
        select_realizations(rows, n)


# ---- localize -----------------------------------------------------------------------------

from gralven import BlockModel, localize  # noqa: E402


def smu_model(ranks, nx=2, size=5.0):
    return BlockModel((0.0, 0.0, 0.0), (size, 10.0, 10.0), (nx, 1, 1)).with_column("rank", ranks)


PANEL = BlockModel((0.0, 0.0, 0.0), (10.0, 10.0, 10.0), (1, 1, 1))


def localized(model):
    return np.asarray(model["localized"], dtype=float)


@pytest.mark.parametrize(
    "ranks, expected",
    [
        ([2.0, 1.0], [3.5, 1.5]),   # pooled (1, 2, 3, 4): chunks (1, 2) and (3, 4)
        ([1.0, 1.0], [1.5, 3.5]),   # equal ranks: the lower row counts as lower
        ([0.0, -0.0], [3.5, 1.5]),  # -0 ranks below +0
    ],
)
def test_blocks_take_chunk_means_in_rank_order(ranks, expected):
    out = localize(smu_model(ranks), "rank", PANEL, np.array([[1.0, 4.0], [2.0, 3.0]]))
    np.testing.assert_array_equal(localized(out), expected)


def test_partial_panels_single_blocks_and_blocks_outside():
    # Three SMUs of 5 m along x over one 10 m panel: the third lies outside.
    smus = smu_model([1.0, None, None], nx=3)
    smus = smus.with_column("rank", np.array([1.0, 2.0, np.nan]))
    real = np.array([[1.0, 2.0, 9.0], [3.0, 6.0, 9.0], [2.0, 7.0, 9.0]])
    out = localize(smus, "rank", PANEL, real, name="grade")
    values = np.asarray(out["grade"], dtype=float)
    assert np.isnan(values[2])  # outside every panel: null, whatever its rank
    assert values[:2].mean() == pytest.approx(real[:, :2].mean())
    one = localize(smu_model([1.0], nx=1, size=10.0), "rank", PANEL, np.array([[1.0], [4.0]]))
    np.testing.assert_array_equal(localized(one), [2.5])
    # An existing column of the same name is replaced.
    again = localize(out, "rank", PANEL, real, name="grade")
    assert again.to_table().column_names.count("grade") == 1


@pytest.mark.parametrize(
    "smus, realizations, message",
    [
        (smu_model([1.0, 2.0]), np.zeros((0, 2)), "invalid parameters: need at least one realization"),
        (smu_model([1.0, 2.0]), np.zeros((2, 3)),
         "invalid parameters: every realization needs one value per selective block"),
        (smu_model([1.0, 2.0]), np.array([[1.0, np.inf]]), "invalid parameters: realizations must be finite"),
        (smu_model([1.0, np.nan]), np.ones((1, 2)),
         "transform error: invalid parameters: a null rank in an estimated panel"),
    ],
)
def test_localize_messages(smus, realizations, message):
    with pytest.raises(InvalidInput, match=exact(message)):
        localize(smus, "rank", PANEL, realizations)


def test_null_rank_inside_a_panel_and_grids_that_do_not_nest():
    smus = BlockModel((0.0, 0.0, 0.0), (5.0, 10.0, 10.0), (2, 1, 1)).with_column(
        "rank", [1.0, None])
    with pytest.raises(InvalidInput, match="a null rank in an estimated panel"):
        localize(smus, "rank", PANEL, np.ones((1, 2)))
    odd = BlockModel((0.0, 0.0, 0.0), (3.0, 10.0, 10.0), (2, 1, 1)).with_column("rank", [1.0, 2.0])
    with pytest.raises(InvalidInput, match="^transform error: "):
        localize(odd, "rank", PANEL, np.ones((1, 2)))
    with pytest.raises(TypeError):
        localize(np.zeros((2, 3)), "rank", PANEL, np.ones((1, 2)))
