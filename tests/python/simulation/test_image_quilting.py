import json
import re
import subprocess
import sys

import numpy as np
import pyarrow as pa
import pytest

from gralven import BlockModel, CategoricalSummary, ImageQuilting, SimulationSummary, _gralven
from gralven.errors import InvalidInput, MissingColumn


def exact(text):
    return "^" + re.escape(text) + "$"


def grid(nx, ny, nz, **columns):
    # NaN becomes a null cell.
    attributes = pa.table({k: pa.array(np.asarray(v, dtype=float), from_pandas=True)
                           for k, v in columns.items()}) if columns else None
    return BlockModel((0.0, 0.0, 0.0), (1.0, 1.0, 1.0), (nx, ny, nz), attributes=attributes)


def stripes(nx=40, ny=40):
    # Diagonal bands of codes 0, 1, 2, four cells wide.
    x, y = np.meshgrid(np.arange(nx), np.arange(ny))
    return (((x + y) // 4) % 3).ravel().astype(float)


def smooth(nx=80, ny=80, seed=0):
    # A continuous image with structure at several scales, all well inside
    # the image, and a skewed histogram.
    rng = np.random.default_rng(seed)
    x, y = np.meshgrid(np.arange(nx), np.arange(ny))
    field = np.sin(x / 2.5) + np.cos(y / 3.5) + 0.5 * np.sin((x + y) / 1.7) + 0.1 * rng.standard_normal(x.shape)
    return np.exp(field).ravel()


CAT_TI = grid(40, 40, 1, f=stripes())
CONT_TI = grid(80, 80, 1, v=smooth(), s=np.arange(6400) % 17)


def ks_distance(a, b):
    a, b = np.sort(a), np.sort(b)
    both = np.concatenate([a, b])
    fa = np.searchsorted(a, both, side="right") / a.size
    fb = np.searchsorted(b, both, side="right") / b.size
    return np.abs(fa - fb).max()


# ---- construction --------------------------------------------------------------------


@pytest.mark.parametrize("kwargs, shown, message", [
    (dict(patch_size=20), [20, 20, 20], None),
    (dict(patch_size=(20, 20, 1)), [20, 20, 1], None),
    (dict(patch_size=np.array([5, 6, 7])), [5, 6, 7], None),
    (dict(patch_size=(20, 20)), None, "patch_size must be an int or three ints"),
    (dict(patch_size=-1), None, "patch_size must be an int or three ints"),
    (dict(patch_size="20"), None, "patch_size must be an int or three ints"),
    (dict(overlap=(1, 2.5, 3)), None, "overlap must be an int or three ints"),
    (dict(patch_size=0), None,
     "invalid parameters: patch_size is [0, 0, 0]; it must be at least 1 cell along every axis"),
    (dict(overlap=21), None,
     "invalid parameters: overlap is [21, 21, 21], more than half of patch_size [40, 40, 40] along an axis"),
    (dict(overlap=20), [40, 40, 40], None),
    (dict(patch_size=(10, 10, 1), overlap=(5, 5, 9)), [10, 10, 1], None),
    (dict(n_best=0), None, "invalid parameters: n_best must be at least 1"),
    (dict(data_weight=0.0), [40, 40, 40], None),
    (dict(data_weight=-1), None, "invalid parameters: data_weight is -1; it must be finite and at least 0"),
    (dict(soft_weight=-0.5), None, "invalid parameters: soft_weight is -0.5; it must be finite and at least 0"),
    (dict(secondary_weight=float("nan")), None,
     "invalid parameters: secondary_weight is NaN; it must be finite and at least 0"),
])
def test_constructor_arguments(kwargs, shown, message):
    if message is None:
        iq = ImageQuilting(CAT_TI, "f", **kwargs)
        assert repr(iq) == (f"ImageQuilting(ti=[40, 40, 1], categorical=true, patch_size={shown}, "
                            "n_best=10, fitted=false)")
    else:
        with pytest.raises(InvalidInput, match=exact(message)):
            ImageQuilting(CAT_TI, "f", **kwargs)


@pytest.mark.parametrize("values, categorical, expect", [
    ([0.0, 1.0, 2.0], None, True),
    ([0.0, 1.0, 2.5], None, False),
    ([0.0, 1.0, 2.0], False, False),
    ([0.0, 1.0, 2.5], True,
     'invalid parameters: training image column "f" holds 2.5; categorical codes are integers 0 to 254'),
])
def test_the_kind_of_the_training_image(values, categorical, expect):
    ti = grid(6, 1, 1, f=values * 2)
    if isinstance(expect, str):
        with pytest.raises(InvalidInput, match=exact(expect)):
            ImageQuilting(ti, "f", categorical=categorical)
    else:
        assert ImageQuilting(ti, "f", categorical=categorical).categorical is expect


def test_a_missing_training_image_column():
    with pytest.raises(InvalidInput, match=exact('invalid parameters: no column "facies"')):
        ImageQuilting(CAT_TI, "facies")
    with pytest.raises(InvalidInput, match=exact('invalid parameters: no column "sec"')):
        ImageQuilting(CONT_TI, "v", secondary="sec")


# ---- fit -------------------------------------------------------------------------------


def test_fit_returns_self_and_replaces_the_data_only_on_success():
    iq = ImageQuilting(CAT_TI, "f", patch_size=(8, 8, 1))
    assert iq.fit(np.zeros((0, 2)), []) is iq
    assert "fitted=true" in repr(iq)
    iq.fit([[0.5, 0.5], [3.5, 2.5]], [2, 1])
    before = iq._state()
    with pytest.raises(InvalidInput, match=exact(
            "invalid parameters: hard datum 3 is not a code of the training image (0 to 2)")):
        iq.fit([[1.5, 1.5]], [3])
    with pytest.raises(InvalidInput):
        iq.fit([[1.5, 1.5]], [np.nan])
    assert iq._state() == before


def test_fit_reads_a_column_of_the_coordinates():
    iq = ImageQuilting(CAT_TI, "f", patch_size=(8, 8, 1))
    pts = grid(2, 1, 1, code=[1, 2])
    iq.fit(pts, "code")
    with pytest.raises(MissingColumn):
        iq.fit(pts, "nope")


# ---- simulation ------------------------------------------------------------------------


@pytest.fixture(scope="module")
def categorical():
    return ImageQuilting(CAT_TI, "f", patch_size=(10, 10, 1), n_best=4)


def test_categorical_realizations_honour_the_data_and_depend_on_the_seed_only(categorical):
    targets = grid(50, 30, 1)
    data = np.array([[0.5, 0.5], [10.5, 20.5], [49.5, 29.5], [25.5, 3.5]])
    codes = [2, 0, 1, 2]
    iq = ImageQuilting(CAT_TI, "f", patch_size=(10, 10, 1), n_best=4).fit(data, codes)
    r = iq.simulate(targets, n=10, seed=3, keep=True)
    assert isinstance(r, CategoricalSummary)
    cells = [int(x) + 50 * int(y) for x, y in data]
    np.testing.assert_array_equal(r.realizations[:, cells], np.tile(codes, (10, 1)))
    assert set(np.unique(r.realizations)) <= {0, 1, 2}
    # Patterns of the image: along a row a band of one code is at most four
    # cells long except where seams join patches, so long runs are rare.
    again = iq.simulate(targets, n=10, seed=3, keep=[3, 7])
    np.testing.assert_array_equal(again.realizations, r.realizations[[3, 7]])
    other = iq.simulate(targets, n=10, seed=4, keep=True)
    assert not np.array_equal(other.realizations, r.realizations)


def test_n_best_beyond_the_positions_draws_among_all_of_them():
    # More candidates than the image has positions hold no more than there are.
    targets = grid(30, 20, 1)
    runs = [ImageQuilting(CAT_TI, "f", patch_size=(10, 10, 1), n_best=n_best).simulate(targets, n=2, seed=5, keep=True)
            for n_best in (2000, 10**15)]
    np.testing.assert_array_equal(runs[0].realizations, runs[1].realizations)


def test_the_training_proportions_are_reproduced(categorical):
    r = categorical.simulate(grid(60, 60, 1), n=8, seed=1)
    np.testing.assert_allclose(r.proportions.mean(axis=0), np.bincount(stripes().astype(int)) / 1600, atol=0.05)


def test_a_continuous_image_reproduces_its_histogram():
    iq = ImageQuilting(CONT_TI, "v", patch_size=(12, 12, 1), n_best=3)
    r = iq.simulate(grid(100, 100, 1), n=4, seed=2, keep=True)
    assert isinstance(r, SimulationSummary)
    ti = smooth()
    assert ks_distance(r.realizations.ravel(), ti) < 0.05
    # Every value is a value of the image.
    assert np.isin(r.realizations.astype(np.float32), ti.astype(np.float32)).all()


def test_a_continuous_datum_keeps_its_full_precision():
    value = 1.2345678901234567
    iq = ImageQuilting(CONT_TI, "v", patch_size=(6, 6, 1)).fit([[2.5, 3.5]], [value])
    r = iq.simulate(grid(20, 20, 1), n=2, keep=True)
    assert (r.realizations[:, 2 + 20 * 3] == value).all()


def test_three_dimensional_targets_are_filled_and_seamed():
    ti = grid(16, 16, 16, f=(((np.arange(16 ** 3) % 16) // 3 + (np.arange(16 ** 3) // 256) // 4) % 2))
    iq = ImageQuilting(ti, "f", patch_size=6, n_best=3).fit([[0.5, 0.5, 0.5], [13.5, 13.5, 9.5]], [1, 0])
    r = iq.simulate(grid(14, 14, 10), n=3, seed=5, keep=True)
    assert r.realizations.shape == (3, 14 * 14 * 10)
    assert set(np.unique(r.realizations)) <= {0, 1}
    assert (r.realizations[:, 0] == 1).all() and (r.realizations[:, 13 + 14 * 13 + 196 * 9] == 0).all()


def test_a_masked_grid_fills_only_its_active_cells():
    full = grid(30, 20, 1)
    active = np.arange(600) % 3 != 0
    masked = full.filter(active)
    iq = ImageQuilting(CAT_TI, "f", patch_size=(8, 8, 1)).fit([[1.5, 0.5]], [2])
    r = iq.simulate(masked, n=2, keep=True)
    assert r.realizations.shape == (2, active.sum())
    # Cell 1 (x=1, y=0) is the first active cell.
    assert (r.realizations[:, 0] == 2).all()


def test_results_do_not_depend_on_the_thread_count(categorical):
    targets = grid(50, 50, 1)
    many = categorical.simulate(targets, n=6, seed=9, keep=True).realizations
    limit = _gralven._testing.thread_count()
    try:
        _gralven._testing.thread_count(1)
        one = categorical.simulate(targets, n=6, seed=9, keep=True).realizations
    finally:
        _gralven._testing.thread_count(limit)
    np.testing.assert_array_equal(many, one)


def test_soft_probabilities_steer_the_choice():
    # Blocks of 12 x 12 cells of one code: a patch can be of code 2 throughout.
    x, y = np.meshgrid(np.arange(48), np.arange(48))
    iq = ImageQuilting(grid(48, 48, 1, f=((x // 12 + y // 12) % 3).ravel()), "f", patch_size=(8, 8, 1),
                       n_best=2, soft_weight=50.0)
    targets = grid(24, 24, 1)
    soft = np.tile([0.0, 0.0, 1.0], (576, 1))
    soft[:288] = np.nan  # the lower half carries none
    r = iq.simulate(targets, n=4, seed=1, soft=soft)
    upper = r.probabilities[288:, 2].mean()
    assert upper > 0.8 and upper > r.probabilities[:288, 2].mean() + 0.2


def test_a_secondary_variable_steers_the_choice():
    # The secondary column is the code itself: known at the targets, it
    # decides the codes wherever the patches can follow it.
    ti = grid(40, 40, 1, f=stripes(), s=stripes() * 10.0)
    iq = ImageQuilting(ti, "f", patch_size=(8, 8, 1), n_best=1, secondary="s", secondary_weight=20.0)
    wanted = stripes(24, 24)
    r = iq.simulate(grid(24, 24, 1), n=2, secondary=wanted * 10.0, keep=True)
    assert (r.realizations == wanted).mean() > 0.9


@pytest.mark.parametrize("call, error, message", [
    (lambda iq, t: iq.simulate(np.zeros((3, 3))), InvalidInput, "targets must be a BlockModel"),
    (lambda iq, t: iq.simulate(BlockModel.subblocked((0, 0, 0), (1, 1, 1), (2, 1, 1), np.array([0, 1], np.uint64),
                                                     np.tile([0, 0, 0, 1, 1, 1.0], (2, 1)))),
     InvalidInput, "targets must be a regular or masked BlockModel"),
    (lambda iq, t: iq.simulate(t, soft=np.ones((100, 1))), InvalidInput,
     "soft probabilities need a categorical training image"),
    (lambda iq, t: iq.simulate(t, secondary=np.ones(100)), InvalidInput,
     "give secondary both to ImageQuilting, as a column of the training image, and to simulate, "
     "at the targets, or to neither"),
    (lambda iq, t: iq.simulate(t, n=0), InvalidInput, "invalid parameters: need at least one realization"),
    (lambda iq, t: iq.simulate(t, n=3, keep=[3]), InvalidInput,
     "invalid parameters: keep lists realization 3, but there are 3; indices start at 0"),
])
def test_continuous_simulate_messages(call, error, message):
    iq = ImageQuilting(CONT_TI, "v", patch_size=(5, 5, 1))
    with pytest.raises(error, match=exact(message)):
        call(iq, grid(10, 10, 1))


@pytest.mark.parametrize("kwargs, message", [
    (dict(soft=np.tile([0.5, -0.5, 1.0], (16, 1))),
     "invalid parameters: soft probabilities at node 0 are [0.5, -0.5, 1.0]; give 3, finite, at least 0 and not all 0"),
    (dict(soft=np.zeros((16, 3))),
     "invalid parameters: soft probabilities at node 0 are [0.0, 0.0, 0.0]; give 3, finite, at least 0 and not all 0"),
    (dict(soft=np.ones((15, 3))), "soft must have shape (16, 3): one row per target, one column per category"),
])
def test_categorical_simulate_messages(kwargs, message):
    iq = ImageQuilting(CAT_TI, "f", patch_size=(3, 3, 1))
    with pytest.raises(InvalidInput, match=exact(message)):
        iq.simulate(grid(4, 4, 1), **kwargs)


def test_secondary_checks():
    iq = ImageQuilting(CONT_TI, "v", secondary="s", patch_size=(4, 4, 1))
    t = grid(5, 2, 1, sec=np.arange(10.0))
    with pytest.raises(InvalidInput, match=exact(
            "give secondary both to ImageQuilting, as a column of the training image, and to simulate, "
            "at the targets, or to neither")):
        iq.simulate(t)
    with pytest.raises(InvalidInput, match=exact(
            "invalid parameters: secondary value 1000000000000000000000000000000000000000 at node 4 is not finite")):
        iq.simulate(t, secondary=[0, 1, 2, 3, 1e39, 5, 6, 7, 8, 9])
    with pytest.raises(MissingColumn):
        iq.simulate(t, secondary="nope")
    # NaN is unknown; a column of the targets is read.
    assert iq.simulate(t, n=2, secondary=[np.nan] * 10).n == 2
    assert iq.simulate(t, n=2, secondary="sec").n == 2


def test_no_place_for_a_patch_without_a_null():
    values = np.ones(100)
    values[::3] = np.nan
    iq = ImageQuilting(grid(10, 10, 1, v=values), "v", patch_size=(4, 4, 1))
    with pytest.raises(InvalidInput, match=exact(
            "insufficient data: no place in the training image holds a patch of [4, 4, 1] cells without a null; "
            "use a smaller patch_size")):
        iq.simulate(grid(8, 8, 1))


def test_ctrl_c_stops_a_long_simulation():
    import _thread
    import threading

    iq = ImageQuilting(CAT_TI, "f", patch_size=(6, 6, 1))
    targets = grid(400, 400, 1)
    timer = threading.Timer(0.3, _thread.interrupt_main)
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            iq.simulate(targets, n=10 ** 6)
    finally:
        timer.cancel()
    assert iq.simulate(grid(10, 10, 1), n=1).n == 1


# ---- stored form -----------------------------------------------------------------------


def test_parquet_round_trip_simulates_bit_identically(tmp_path):
    values = smooth(30, 30)
    values[17] = np.nan  # a null cell
    ti = grid(30, 30, 1, v=values, s=np.arange(900.0))
    iq = ImageQuilting(ti, "v", patch_size=(7, 7, 1), overlap=2, n_best=3, secondary="s",
                       data_weight=2.5).fit([[1.5, 2.5], [8.5, 8.5]], [0.25, 3.0])
    path = tmp_path / "iq.parquet"
    iq.to_parquet(path)
    back = ImageQuilting.from_parquet(path)
    assert repr(back) == repr(iq)
    meta, columns = back._state()
    assert (meta, columns) == iq._state()
    assert [name for name, _ in columns] == ["ti", "secondary"]
    assert dict(columns)["ti"][17] is None
    t = grid(20, 20, 1)
    sec = np.linspace(0, 900, 400)
    a = iq.simulate(t, n=3, seed=7, keep=True, secondary=sec)
    b = back.simulate(t, n=3, seed=7, keep=True, secondary=sec)
    np.testing.assert_array_equal(a.realizations, b.realizations)


def test_the_stored_json_fields():
    iq = ImageQuilting(CAT_TI, "f", patch_size=(8, 8, 1))
    meta, columns = iq._state()
    state = json.loads(meta)
    assert [k for k in state if k not in ("type", "format", "fitted")] == [
        "patch_size", "overlap", "n_best", "data_weight", "soft_weight", "secondary_weight",
        "categorical", "ti_dims", "secondary", "data"]
    assert state["fitted"] is True and state["overlap"] is None and state["data"] is None
    assert state["ti_dims"] == [40, 40, 1] and [n for n, _ in columns] == ["ti"]
    # A secondary column in the file is not read without "secondary".
    back = ImageQuilting._from_state(meta, columns + [("secondary", [None] * 1600)])
    assert back._state() == (meta, columns)


def edited(iq, **changes):
    meta, columns = iq._state()
    state = json.loads(meta)
    for key, value in changes.items():
        if value is KeyError:
            del state[key]
        else:
            state[key] = value
    return json.dumps(state), columns


@pytest.mark.parametrize("changes, columns, message", [
    (dict(categorical=KeyError), None, "missing field `categorical`"),
    (dict(patch_size=KeyError), None, "missing field `patch_size`"),
    (dict(n_best=-1), None, "invalid value: integer `-1`, expected usize"),
    (dict(n_best=2.5), None, "invalid type: floating point `2.5`, expected usize"),
    (dict(ti_dims=[40, 40]), None, "invalid length 2, expected an array of length 3"),
    (dict(n_best=0), None, "invalid parameters: n_best must be at least 1"),
    (dict(data_weight="x"), None, 'invalid type: string "x", expected f64'),
    (dict(data=[[[0.5, 0.5, 0.0]], [7.0]]), None,
     "invalid parameters: hard datum 7 is not a code of the training image (0 to 2)"),
    (dict(ti_dims=[40, 41, 1]), None, "expected 1640 rows, found 1600"),
    ({}, [("other", [1.0])], "missing column ti"),
    ({}, [("ti", [5.5] * 1600)], 'invalid parameters: training image column "ti" holds 5.5; '
                                 "categorical codes are integers 0 to 254"),
])
def test_malformed_states_are_refused(changes, columns, message):
    iq = ImageQuilting(CAT_TI, "f", patch_size=(8, 8, 1))
    meta, saved = edited(iq, **changes)
    with pytest.raises(InvalidInput, match=re.escape(message)):
        ImageQuilting._from_state(meta, saved if columns is None else columns)


def test_a_state_without_optional_keys_or_columns():
    iq = ImageQuilting(CAT_TI, "f", patch_size=(8, 8, 1))
    meta, columns = edited(iq, overlap=KeyError, secondary=KeyError, data=KeyError)
    back = ImageQuilting._from_state(meta, columns)
    assert back._state() == iq._state()
    empty = ImageQuilting._from_state(iq._state()[0], None)
    assert empty._state()[1] is None
    with pytest.raises(InvalidInput, match=exact("no training image")):
        empty.simulate(grid(5, 5, 1))
    with pytest.raises(InvalidInput, match=exact("no training image")):
        empty.fit([[0.5, 0.5]], [1])
