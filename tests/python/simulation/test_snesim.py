import json
import re
import threading

import numpy as np
import pytest

import gralven._memory
from gralven import (SNESIM, _gralven, BlockModel, CategoricalSummary, LocalAnisotropy, PointSet,
                     SimulationSummary, object_training_image)
from gralven.errors import InvalidInput, MissingColumn


def exact(text):
    return "^" + re.escape(text) + "$"


def grid(nx, ny, nz=1):
    return BlockModel((0.0, 0.0, 0.0), (1.0, 1.0, 1.0), (nx, ny, nz))


CHANNELS = dict(shape="channel", width=(3, 5), thickness=2.0, azimuth=(-20, 20),
                wavelength=40, amplitude=(0, 5), code=1, proportion=0.3)


@pytest.fixture(scope="module")
def channels():
    return object_training_image(grid(100, 100), [CHANNELS], background=0, seed=4)


@pytest.fixture(scope="module")
def stripes():
    # Codes 0, 1, 2 in vertical stripes three cells wide.
    x = np.arange(30 * 30) % 30
    return grid(30, 30).with_column("facies", (x // 3) % 3)


@pytest.fixture(scope="module")
def ramp():
    # A continuous image: values rising along x, with a little noise.
    rng = np.random.default_rng(1)
    x = np.arange(40 * 40) % 40
    return grid(40, 40).with_column("v", x + rng.uniform(0.0, 0.5, x.size))


def small(image, column="facies", **kw):
    kw.setdefault("template_size", 12)
    kw.setdefault("n_levels", 1)
    return SNESIM(image, column, **kw)


# ---- the simulation -------------------------------------------------------------------


def test_channels_reproduce_the_image_proportions_and_honour_the_data(channels):
    codes = np.asarray(channels["facies"])
    expected = np.bincount(codes.astype(int), minlength=2) / codes.size
    targets = grid(60, 60)
    # Data sampled from the image itself, at 40 cells of the targets.
    rng = np.random.default_rng(7)
    cells = rng.choice(60 * 60, 40, replace=False)
    xy = targets.coords[cells][:, :2]
    data = codes.reshape(100, 100)[xy[:, 1].astype(int), xy[:, 0].astype(int)]
    sim = SNESIM(channels, "facies", target_proportions=expected).fit(xy, data)
    r = sim.simulate(targets, n=20, seed=3, keep=True)
    assert isinstance(r, CategoricalSummary) and r.n == 20
    np.testing.assert_allclose(r.proportions.mean(axis=0), expected, atol=0.03)
    assert (r.realizations[:, cells] == data).all()
    assert sim.n_classes == 1


@pytest.mark.parametrize("image", ["stripes", "ramp"])
def test_realizations_depend_on_the_seed_only(image, request):
    column = {"stripes": "facies", "ramp": "v"}[image]
    make = lambda: small(request.getfixturevalue(image), column)  # noqa: E731
    targets = grid(20, 20)
    a = make().simulate(targets, n=3, seed=5, keep=True).realizations
    c = make().simulate(targets, n=3, seed=6, keep=True).realizations
    assert not np.array_equal(a, c)
    # Realization 1 does not depend on how many are drawn, nor on the threads
    # that build the trees and draw the realizations.
    limit = _gralven._testing.thread_count()
    try:
        _gralven._testing.thread_count(1)
        single = make().simulate(targets, n=3, seed=5, keep=True).realizations
        one = make().simulate(targets, n=2, seed=5, keep=[1]).realizations
    finally:
        _gralven._testing.thread_count(limit)
    np.testing.assert_array_equal(single, a)
    np.testing.assert_array_equal(one[0], a[1])


def test_continuous_image_gives_training_values_and_keeps_the_data(ramp):
    sim = SNESIM(ramp, "v", template_size=12, n_levels=1, cutoffs=[10.0, 20.0, 30.0])
    assert sim.categorical is False
    targets = grid(25, 25)
    sim.fit([[3.5, 4.5], [20.5, 11.5]], [2.25, 33.5])
    r = sim.simulate(targets, n=4, seed=1, keep=True)
    assert isinstance(r, SimulationSummary)
    cells = [4 * 25 + 3, 11 * 25 + 20]
    np.testing.assert_array_equal(r.realizations[:, cells], [[2.25, 33.5]] * 4)
    image = np.unique(np.asarray(ramp["v"], dtype=np.float32).astype(float))
    others = np.delete(r.realizations, cells, axis=1)
    assert np.isin(others, image).all()


def test_domains_pick_each_nodes_training_image():
    zeros = grid(12, 12).with_column("f", np.zeros(144))
    ones = grid(12, 12).with_column("f", np.ones(144))
    sim = SNESIM({1: (zeros, "f"), "ore": (ones, "f")}, template_size=8, n_levels=1)
    targets = grid(10, 10)
    west = targets.coords[:, 0] < 5
    labels = np.where(west, None, "ore").astype(object)
    labels[west] = 1.0  # labels compare by their JSON text: 1.0 is 1
    r = sim.simulate(targets, n=3, seed=2, keep=True, domains=labels)
    assert (r.realizations[:, west] == 0).all() and (r.realizations[:, ~west] == 1).all()
    with pytest.raises(InvalidInput, match=exact('domain "1" has no training image; ti has 1, "ore"')):
        sim.simulate(targets, n=1, domains="1")
    with pytest.raises(InvalidInput, match=exact('domain 2 has no training image; ti has 1, "ore"')):
        sim.simulate(targets.with_column("d", np.where(west, 1.0, 2.0)), n=1, domain_column="d")


def test_soft_probabilities_by_array_and_by_column_names(stripes):
    sim = small(stripes)
    targets = grid(12, 12)
    rows = np.tile([0.0, 1.0, 0.0], (144, 1))
    rows[:10] = np.nan  # no soft information on the first ten nodes
    a = sim.simulate(targets, n=3, seed=4, keep=True, soft=rows)
    named = targets.with_column("p0", rows[:, 0]).with_column("p1", rows[:, 1]).with_column(
        "p2", rows[:, 2])
    b = sim.simulate(named, n=3, seed=4, keep=True, soft=("p0", "p1", "p2"))
    np.testing.assert_array_equal(a.realizations, b.realizations)
    # Where the soft data are certain, every node takes that code.
    assert (a.realizations[:, 10:] == 1).all()


@pytest.mark.parametrize(
    "soft, message, error",
    [
        (["p0", "p1"], "soft names 2 columns; give 3, one per category in code order", InvalidInput),
        ("p0", None, ValueError),  # one name is not a list of names: NumPy refuses the text
        (np.full((16, 4), 0.25), "soft must have shape (16, 3): one row per target, one column per category",
         InvalidInput),
        (np.full((15, 3), 0.25), "soft must have shape (16, 3): one row per target, one column per category",
         InvalidInput),
        ("partial", "soft row 2 has some probabilities missing; give all or none", InvalidInput),
        ("negative", "invalid parameters: soft probabilities must be 3 finite, non-negative values, not all zero",
         InvalidInput),
        ("zeros", "invalid parameters: soft probabilities must be 3 finite, non-negative values, not all zero",
         InvalidInput),
        (["p0", "p1", "nope"], None, MissingColumn),
    ],
)
def test_soft_probabilities_are_checked(stripes, soft, message, error):
    targets = grid(4, 4).with_column("p0", np.full(16, 0.2)).with_column("p1", np.full(16, 0.3))
    rows = np.full((16, 3), 1 / 3)
    if isinstance(soft, str) and soft in EDITS:
        EDITS[soft](rows)
        soft = rows
    sim = small(stripes)
    with pytest.raises(error, match=exact(message) if message else None):
        sim.simulate(targets, n=1, soft=soft)


EDITS = {
    # A later row with a missing entry is not the one named.
    "partial": lambda r: (r.__setitem__((2, 1), np.nan), r.__setitem__((5, 0), np.nan)),
    "negative": lambda r: r.__setitem__(3, [0.5, -0.1, 0.6]),
    "zeros": lambda r: r.__setitem__(0, 0.0),
}


def test_local_anisotropy_sorts_the_nodes_into_template_classes(stripes, monkeypatch):
    # Azimuth 0 on the west half of the targets, 90 on the east half; each
    # node takes the angles of the nearest field location.
    field = LocalAnisotropy([[2.0, 5.0, 0.5], [8.0, 5.0, 0.5]], [[0.0, 0.0, 0.0], [90.0, 0.0, 0.0]],
                            [[0.5, 1.0], [0.5, 1.0]])
    targets = grid(10, 10)
    sim = small(stripes)
    sim.simulate(targets, n=1, anisotropy=field)
    assert sim.n_classes == 2
    wide = small(stripes, angle_step=200.0)
    wide.simulate(targets, n=1, anisotropy=field)
    assert wide.n_classes == 1
    monkeypatch.setattr(gralven._memory, "available", lambda: 10)
    with pytest.raises(InvalidInput, match=r"; widen angle_step \(now 10\) for fewer template "
                       r"classes, lower template_size \(now 12\)"):
        sim.simulate(targets, n=1, anisotropy=field)
    assert sim.n_classes == 2  # a refused call leaves the cached trees


def test_memory_budget_refuses_trees_that_do_not_fit(stripes, monkeypatch):
    monkeypatch.setattr(gralven._memory, "available", lambda: 10)
    sim = small(stripes)
    with pytest.raises(InvalidInput, match=r"^invalid parameters: the search trees of 1 template "
                       r"classes may need \d+\.\d\d GB of memory but 0\.00 GB is available; lower "
                       r"template_size \(now 12\) or n_levels \(now 1\), or use a smaller training "
                       r"image$"):
        sim.simulate(grid(8, 8), n=1)
    assert sim.n_classes == 0


def test_memory_refusal_reports_the_runs_need_whatever_the_budget(monkeypatch):
    rng = np.random.default_rng(0)
    sim = SNESIM(grid(200, 200).with_column("facies", rng.integers(0, 3, 40000)), "facies",
                 template_size=40, n_levels=2)
    needs = set()
    for available in (10, 4 * 10**6, 5 * 10**7):
        monkeypatch.setattr(gralven._memory, "available", lambda: available)
        with pytest.raises(InvalidInput) as refused:
            sim.simulate(grid(8, 8), n=1)
        needs.add(re.search(r"may need (\S+) GB", str(refused.value)).group(1))
    assert needs == {"0.09"}


def test_memory_budget_refuses_a_huge_template_before_mapping_its_offsets(monkeypatch):
    # Every offset of a 300 x 300 image (359,000) on four levels for 360
    # template classes would map 6 GB of offsets before the trees were sized.
    x = np.arange(300 * 300) % 300
    sim = SNESIM(grid(300, 300).with_column("facies", (x // 3) % 3), "facies",
                 template_size=10**6, angle_step=1.0)
    n = 360
    field = LocalAnisotropy(np.c_[np.arange(n) + 0.5, np.full(n, 0.5), np.full(n, 0.5)],
                            np.c_[np.arange(n, dtype=float), np.zeros(n), np.zeros(n)],
                            np.c_[np.full(n, 0.5), np.ones(n)])
    monkeypatch.setattr(gralven._memory, "available", lambda: 10**9)
    with pytest.raises(InvalidInput, match=r"^invalid parameters: the search trees of 360 template "
                       r"classes may need \d+\.\d\d GB of memory but 0\.70 GB is available; widen "
                       r"angle_step \(now 1\) for fewer template classes, lower template_size "
                       r"\(now 1000000\) or n_levels \(now 3\), or use a smaller training image$"):
        sim.simulate(grid(n, 1), n=1, anisotropy=field)
    assert sim.n_classes == 0


# ---- argument checks --------------------------------------------------------------------


def test_repr_properties_and_fit(stripes):
    sim = SNESIM(stripes, "facies")
    assert repr(sim) == "SNESIM(template_size=40, n_levels=3, categorical=true, fitted=false)"
    assert sim.n_classes == 0 and sim.categorical is True
    with pytest.raises(InvalidInput, match=exact("category 3 is not in the training image, whose codes are 0 to 2")):
        sim.fit([[0.0, 0.0], [1.0, 1.0]], [1.0, 3.0])
    with pytest.raises(InvalidInput, match=exact("category 1.5 is not in the training image, whose codes are 0 to 2")):
        sim.fit([[0.0, 0.0]], [1.5])
    with pytest.raises(InvalidInput, match=exact("values: expected 2 values, got 1")):
        sim.fit([[0.0, 0.0], [1.0, 1.0]], [1.0])
    assert repr(sim).endswith("fitted=false)")
    points = PointSet(np.array([[0.5, 0.5, 0.5]]), {"code": [2.0]})
    assert sim.fit(points, "code") is sim
    assert repr(sim).endswith("fitted=true)")
    # A refused fit keeps the data of the last one.
    with pytest.raises(InvalidInput):
        sim.fit([[0.0, 0.0]], [7.0])
    assert dict(sim._state()[1])["value"] == [2.0]


def test_categorical_none_falls_back_to_values():
    image = grid(8, 1).with_column("c", [0.0, 1.0, 2.5, 3.0, 4.0, 5.0, 6.0, 7.0])
    assert SNESIM(image, "c", template_size=2, n_levels=0).categorical is False
    with pytest.raises(InvalidInput, match=exact(
            'invalid parameters: training image column "c" holds 2.5; categorical codes are integers 0 to 254')):
        SNESIM(image, "c", categorical=True)


@pytest.mark.parametrize(
    "make, kwargs, message",
    [
        (lambda m: m, {}, "give the column of ti holding the codes"),
        (lambda m: {"a": (m, "facies")}, {"column": "facies"},
         "give column with one training image; a dict names each image's column"),
        (lambda m: {}, {}, "ti is an empty dict; give at least one training image"),
        (lambda m: {"ore": [m, "facies"]}, {}, "ti['ore'] must be a (BlockModel, column) pair"),
        (lambda m: {"ore": (m, 3)}, {}, "ti['ore'] must be a (BlockModel, column) pair"),
        (lambda m: {None: (m, "facies")}, {}, "domain None is not a string, finite number or boolean"),
        (lambda m: 5, {}, "ti must be a BlockModel or a dict {domain: (BlockModel, column)}"),
        (lambda m: m, {"column": "nope"}, 'invalid parameters: no column "nope"'),
        (lambda m: m, {"column": "facies", "template_size": 0},
         "invalid parameters: template_size must be at least 1"),
        (lambda m: m, {"column": "facies", "n_levels": 17}, "invalid parameters: n_levels is 17; at most 16"),
        (lambda m: m, {"column": "facies", "servo": 1.0}, "invalid parameters: servo is 1; it must be in [0, 1)"),
        (lambda m: m, {"column": "facies", "target_proportions": [0.5, 0.5]},
         "invalid parameters: give 3 target proportions, one per category of the training image, got 2"),
    ],
)
def test_constructor_refusals(stripes, make, kwargs, message):
    with pytest.raises(InvalidInput, match=exact(message)):
        SNESIM(make(stripes), **kwargs)


def test_simulate_refusals(stripes):
    sim = small(stripes)
    sub = BlockModel.subblocked((0, 0, 0), (2, 2, 2), (1, 1, 1), np.array([0, 0], dtype=np.uint64),
                                np.array([[0, 0, 0, 0.5, 1, 1], [0.5, 0, 0, 1, 1, 1]]))
    for targets in (PointSet(np.zeros((2, 3))), sub, np.zeros((4, 3))):
        with pytest.raises(InvalidInput, match=exact("SNESIM simulates on a regular or masked BlockModel")):
            sim.simulate(targets, n=1)
    targets = grid(4, 4).with_column("d", np.ones(16))
    cases = [
        ({"domains": 1, "domain_column": "d"}, "give one of domains or domain_column"),
        ({"domains": np.ones(16)},
         "domains pick a training image per domain; give ti as a dict {domain: (model, column)}"),
        ({"domain_column": "d"},
         "domains pick a training image per domain; give ti as a dict {domain: (model, column)}"),
        ({"n": 0}, "invalid parameters: need at least one realization"),
        ({"keep": "all"}, "keep must be a bool or realization indices"),
    ]
    for kwargs, message in cases:
        with pytest.raises(InvalidInput, match=exact(message)):
            sim.simulate(targets, **kwargs)
    zoned = SNESIM({"a": (stripes, "facies")}, template_size=8, n_levels=1)
    with pytest.raises(InvalidInput, match=exact("SNESIM has a training image per domain; give domains or domain_column")):
        zoned.simulate(targets, n=1)
    with pytest.raises(TypeError):
        sim.simulate(targets, n=1, anisotropy="north")


def test_masked_targets_simulate_their_active_cells(stripes):
    full = grid(12, 12)
    west = full.coords[:, 0] < 6
    masked = full.filter(west)
    sim = small(stripes)
    # A datum in an inactive cell is dropped; one in an active cell is kept.
    sim.fit([[2.5, 3.5], [9.5, 3.5]], [1.0, 2.0])
    rows = np.tile([1.0, 0.0, 0.0], (len(masked), 1))
    named = masked.with_column("a", rows[:, 0]).with_column("b", rows[:, 1]).with_column("c", rows[:, 2])
    r = sim.simulate(named, n=2, seed=1, keep=True, soft=["a", "b", "c"])
    assert r.realizations.shape == (2, len(masked))
    datum = 3 * 6 + 2  # row 3, column 2 of the six active columns
    assert (r.realizations[:, datum] == 1).all()
    assert (np.delete(r.realizations, datum, axis=1) == 0).all()


def test_soft_with_a_continuous_image_is_refused_before_it_is_read(ramp):
    sim = SNESIM(ramp, "v", template_size=8, n_levels=1)
    with pytest.raises(InvalidInput, match=exact("soft probabilities need a categorical training image")):
        sim.simulate(grid(4, 4), n=1, soft="not even an array")


# ---- saved state ------------------------------------------------------------------------


def test_categorical_state_round_trip_and_parquet(stripes, tmp_path):
    sim = small(stripes).fit([[2.5, 3.5], [10.5, 0.5]], [2.0, 0.0])
    meta, columns = sim._state()
    state = json.loads(meta)
    assert list(state)[:5] == ["type", "format", "fitted", "ti_dims", "ti_codes"]
    assert state["ti_dims"] == [30, 30, 1] and state["fitted"] is True
    assert state["target_proportions"] is None and "cutoffs" not in state
    assert [name for name, _ in columns] == ["x", "y", "z", "value"]
    targets = grid(15, 15)
    expected = sim.simulate(targets, n=3, seed=9, keep=True).realizations
    loaded = SNESIM._from_state(meta, columns)
    assert repr(loaded) == repr(sim) and loaded.n_classes == 0
    np.testing.assert_array_equal(loaded.simulate(targets, n=3, seed=9, keep=True).realizations, expected)
    path = tmp_path / "snesim.parquet"
    sim.to_parquet(path)
    again = SNESIM.from_parquet(path)
    np.testing.assert_array_equal(again.simulate(targets, n=3, seed=9, keep=True).realizations, expected)


def test_continuous_and_zoned_states(ramp, stripes):
    sim = SNESIM(ramp, "v", template_size=8, n_levels=1)
    meta, columns = sim._state()
    state = json.loads(meta)
    assert columns is None and state["fitted"] is False
    assert state["ti_codes"] == [] and len(state["ti_values"]) == 1600
    assert "cutoffs" not in state  # the quartiles are derived again on loading
    targets = grid(10, 10)
    loaded = SNESIM._from_state(meta, None)
    assert loaded.categorical is False and loaded._state()[0] == meta
    np.testing.assert_array_equal(loaded.simulate(targets, n=2, seed=1, keep=True).realizations,
                                  sim.simulate(targets, n=2, seed=1, keep=True).realizations)

    zoned = SNESIM({2.0: (stripes, "facies"), True: (ramp.with_column("facies", np.ones(1600)), "facies")},
                   template_size=8, n_levels=1)
    state = json.loads(zoned._state()[0])
    assert "ti_dims" not in state
    assert [(z["zone"], z["dims"]) for z in state["zone_images"]] == [(2, [30, 30, 1]), (True, [40, 40, 1])]
    loaded = SNESIM._from_state(zoned._state()[0], None)
    labels = np.full(100, True, dtype=object)
    labels[targets.coords[:, 1] < 5] = 2
    np.testing.assert_array_equal(
        loaded.simulate(targets, n=2, seed=3, keep=True, domains=labels).realizations,
        zoned.simulate(targets, n=2, seed=3, keep=True, domains=labels).realizations)


@pytest.mark.parametrize(
    "change, message",
    [
        (lambda c: c.__setitem__(3, ("value", [0.0, 1.0, 0.0, 2.0])), "value: expected 5 values, got 4"),
        (lambda c: c.__setitem__(3, ("value", [0.0, 7.0, 0.0, 2.0, 1.0])),
         "category 7 is not in the training image, whose codes are 0 to 2"),
        (lambda c: c.__setitem__(3, ("value", [0.0, None, 0.0, 2.0, 1.0])), "null in column value"),
        (lambda c: c.__delitem__(3), "missing column value"),
        (lambda c: c.__setitem__(0, ("x", [0.0, np.nan, 0.0, 1.0, 1.0])), "coordinates must be finite"),
    ],
)
def test_loading_refuses_bad_columns(stripes, change, message):
    xy = np.column_stack([np.arange(5.0), np.zeros(5)])
    meta, columns = small(stripes).fit(xy, [0.0, 1.0, 2.0, 0.0, 1.0])._state()
    change(columns)
    with pytest.raises(InvalidInput, match=exact(message)):
        SNESIM._from_state(meta, columns)


@pytest.mark.parametrize(
    "edit, message",
    [
        (lambda s: s.pop("servo"), "missing field `servo`"),
        (lambda s: s.update(template_size=-1), "invalid value: integer `-1`, expected usize"),
        (lambda s: s["ti_codes"].__setitem__(0, 256), "invalid value: integer `256`, expected u8"),
        (lambda s: s["ti_codes"].pop(), "expected 900 rows, found 899"),
        (lambda s: s.update(ti_dims=None), "invalid parameters: give at least one training image"),
        (lambda s: s.update(ti_dims=[-1, 30, 1]), "invalid value: integer `-1`, expected usize"),
        (lambda s: s.update(ti_dims=[30, 30]), "invalid length 2, expected an array of length 3"),
        (lambda s: (s.pop("ti_dims"), s.update(zone_images=[["a", [30, 2.5, 1]]])),
         "invalid type: floating point `2.5`, expected usize"),
        (lambda s: (s.pop("ti_dims"), s.update(zone_images=[5])),
         "invalid type: integer `5`, expected struct ZoneImage"),
        (lambda s: (s.pop("ti_dims"), s.update(zone_images=[[None, [30, 30, 1]]])),
         "domain null is not a string, finite number or boolean"),
        (lambda s: s.update(n_levels=17), "invalid parameters: n_levels is 17; at most 16"),
    ],
)
def test_loading_refuses_bad_state(stripes, edit, message):
    state = json.loads(small(stripes)._state()[0])
    edit(state)
    with pytest.raises(InvalidInput, match=exact(message)):
        SNESIM._from_state(json.dumps(state), None)


def test_state_without_optional_keys_reads_with_defaults(stripes):
    state = json.loads(small(stripes)._state()[0])
    for key in ("angle_step", "target_proportions"):
        del state[key]
    loaded = SNESIM._from_state(json.dumps(state), None)
    assert json.loads(loaded._state()[0]) == json.loads(small(stripes)._state()[0])
    # A zone image given as an array without codes or values has no cells.
    del state["ti_dims"], state["ti_codes"]
    state["zone_images"] = [[3, [2, 1, 1]]]
    with pytest.raises(InvalidInput, match=exact("expected 2 rows, found 0")):
        SNESIM._from_state(json.dumps(state), None)


def test_fit_during_simulate_is_refused(channels):
    sim = SNESIM(channels, "facies")
    errors = []
    t = threading.Thread(target=lambda: sim.simulate(grid(80, 80), n=16))
    t.start()
    try:
        # Fits that land before the run takes its hold succeed; once it holds
        # the object, a fit fails at once.
        while t.is_alive() and not errors:
            try:
                sim.fit([[0.5, 0.5]], [1.0])
            except RuntimeError as e:
                errors.append(str(e))
    finally:
        t.join()
    assert errors and "Already borrowed" in errors[0]
