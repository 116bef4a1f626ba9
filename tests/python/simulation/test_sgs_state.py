import json
import re

import numpy as np
import pytest

from gralven import SGS, Search, Variogram
from gralven.errors import InvalidInput


def exact(text):
    return "^" + re.escape(text) + "$"


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(21)
    xy = rng.uniform(0, 100, (40, 2))
    return xy, rng.lognormal(0.0, 0.5, 40)


@pytest.fixture(scope="module")
def grid():
    g = np.arange(5.0, 100.0, 10.0)
    return np.column_stack([np.repeat(g, g.size), np.tile(g, g.size)])


def model(**kw):
    return SGS(Variogram([("spherical", 1.0, 30.0)]),
               [Search(15.0, min_samples=2, max_samples=8), Search(60.0, max_samples=12)], **kw)


def columns_of(state):
    return dict(state[1])


@pytest.mark.parametrize("fit_kw", [
    dict(),
    dict(weights=np.linspace(0.5, 1.5, 40), holes=np.repeat(np.arange(8), 5)),
    dict(domains=np.where(np.arange(40) < 20, "north", "south")),
])
def test_saved_simulator_simulates_bit_identically(data, grid, tmp_path, fit_kw):
    xy, values = data
    sgs = model().fit(xy, values, **fit_kw)
    sim_kw = dict(n=3, seed=5, keep=True)
    if "domains" in fit_kw:
        sim_kw["domains"] = np.where(grid[:, 1] < 50, "north", "south")
    expected = np.asarray(sgs.simulate(grid, **sim_kw).realizations)
    meta, columns = sgs._state()
    again = SGS._from_state(meta, columns)
    np.testing.assert_array_equal(np.asarray(again.simulate(grid, **sim_kw).realizations), expected)
    path = tmp_path / "sgs.parquet"
    sgs.to_parquet(path)
    loaded = SGS.from_parquet(path)
    np.testing.assert_array_equal(np.asarray(loaded.simulate(grid, **sim_kw).realizations), expected)
    assert loaded._state()[0] == meta


def test_stored_columns_and_keys(data):
    xy, values = data
    meta, columns = model().fit(xy, values)._state()
    members = json.loads(meta)
    assert list(members)[:3] == ["type", "format", "fitted"]
    assert [k for k in members if k not in ("type", "format", "fitted")] == [
        "variogram", "search", "classes", "coords_crs"]
    cols = columns_of((meta, columns))
    assert list(cols) == ["x", "y", "z", "value", "weight", "hole"]
    # Fitted without weights and holes: columns of nulls, read back as none.
    assert cols["weight"] == [None] * 40 and cols["hole"] == [None] * 40


def test_unfitted_state_round_trips(grid):
    meta, columns = model(classes=4)._state()
    assert columns is None and json.loads(meta)["classes"] == 4
    again = SGS._from_state(meta, None)
    with pytest.raises(InvalidInput, match=exact("simulator is not fitted; call fit first")):
        again.simulate(grid, n=1)


def edit(state, meta=None, **cols):
    m, columns = state
    members = json.loads(m)
    if meta:
        members.update(meta)
    columns = [(k, cols.pop(k, v)) for k, v in columns]
    columns += list(cols.items())
    return json.dumps(members), [(k, v) for k, v in columns if v is not None]


@pytest.mark.parametrize(
    "meta, cols, message",
    [
        (None, dict(x=None), "missing column x"),
        (None, dict(value=[None] + [1.0] * 39), "null in column value"),
        (None, dict(weight=None), "missing column weight"),
        (None, dict(domain=[2.5] * 40), "2.5 is not an index"),
        (None, dict(domain=[-1.0] * 40), "-1 is not an index"),
        (None, dict(hole=[4294967295.0] * 40), "4294967295 is not an index"),
        (None, dict(domain=[0.0] * 40), "domain codes need their labels"),
        ({"domains": ["a"]}, {}, "domain labels need a domain column"),
        ({"domains": ["a"]}, dict(domain=[1.0] * 40), "domain codes need their labels"),
        ({"search": 5}, {}, "data did not match any variant of untagged enum Form"),
        ({"correlation": 2.0}, {}, "invalid parameters: correlation 2 outside [-1, 1]"),
    ],
)
def test_loading_refuses_what_fit_would(data, meta, cols, message):
    xy, values = data
    state = edit(model().fit(xy, values)._state(), meta, **cols)
    with pytest.raises(InvalidInput) as e:
        SGS._from_state(*state)
    assert message in str(e.value)


@pytest.mark.parametrize("classes, message", [
    (-1, "invalid value: integer `-1`, expected usize"),
    (2.5, "invalid type: floating point `2.5`, expected usize"),
    ("10", 'invalid type: string "10", expected usize'),
])
def test_loading_reads_classes_as_a_count(classes, message):
    members = json.loads(model()._state()[0])
    members["classes"] = classes
    with pytest.raises(InvalidInput, match="^" + re.escape(message)):
        SGS._from_state(json.dumps(members), None)


def test_loading_accepts_one_search_object_and_an_empty_label_list(data, grid):
    xy, values = data
    meta, columns = model().fit(xy, values)._state()
    members = json.loads(meta)
    members["search"] = members["search"][1]
    members["domains"] = []
    loaded = SGS._from_state(json.dumps(members), columns)
    assert np.isfinite(loaded.simulate(grid, n=1).mean).all()


def test_loading_checks_the_searches(data):
    xy, values = data
    meta, columns = model().fit(xy, values)._state()
    members = json.loads(meta)
    members["search"][0]["radius"] = -5.0
    with pytest.raises(InvalidInput):
        SGS._from_state(json.dumps(members), columns)


def test_passes_report_the_first_pass_that_finds_enough_samples(data, grid):
    xy, values = data
    sgs = model().fit(xy, values)
    passes = sgs.passes(grid)
    assert passes.shape == (len(grid),)
    d = np.sqrt(((grid[:, None, :] - xy[None, :, :]) ** 2).sum(-1))
    near = (d <= 15.0).sum(1)
    wide = (d <= 60.0).sum(1)
    expected = np.where(near >= 2, 1.0, np.where(wide >= 1, 2.0, np.nan))
    np.testing.assert_array_equal(passes, expected)
    far = np.array([[1000.0, 1000.0]])
    assert np.isnan(sgs.passes(far)).all()
    with pytest.raises(InvalidInput, match=exact("simulator is not fitted; call fit first")):
        model().passes(grid)


@pytest.mark.parametrize("path", ["shared", "random"])
def test_trend_conditioning_carries_the_trend_into_the_realizations(path):
    from gralven import BlockModel
    rng = np.random.default_rng(2)
    xy = rng.uniform(0, 100, (200, 2))
    xyz = np.column_stack([xy, np.full(200, 5.0)])
    trend = xy[:, 0] / 100.0
    values = np.exp(2.0 * trend + rng.normal(0.0, 0.3, 200))
    sgs = SGS(Variogram([("spherical", 1.0, 20.0)]), Search(25.0, max_samples=8)).fit(
        xyz, values, trend=trend)
    bm = BlockModel((0.0, 0.0, 0.0), (10.0, 10.0, 10.0), (10, 10, 1))
    node_trend = bm.coords[:, 0] / 100.0
    s = sgs.simulate(bm, n=10, seed=1, trend=node_trend, path=path)
    east, west = s.mean[bm.coords[:, 0] > 70].mean(), s.mean[bm.coords[:, 0] < 30].mean()
    assert east > 2.0 * west
    meta, columns = sgs._state()
    assert "trend" in dict(columns)
    again = SGS._from_state(meta, columns).simulate(bm, n=10, seed=1, trend=node_trend, path=path)
    np.testing.assert_array_equal(again.mean, s.mean)
