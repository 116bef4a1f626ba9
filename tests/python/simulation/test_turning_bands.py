import json
import re

import numpy as np
import pytest

from gralven import Search, SimulationSummary, TurningBands, Variogram
from gralven.errors import InvalidInput


def exact(text):
    return "^" + re.escape(text) + "$"


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(3)
    xy = rng.uniform(0, 100, (40, 2))
    return xy, rng.lognormal(0.0, 0.5, 40)


@pytest.fixture(scope="module")
def grid():
    g = np.arange(5.0, 100.0, 10.0)
    return np.column_stack([np.repeat(g, g.size), np.tile(g, g.size)])


def model(**kw):
    kw.setdefault("bands", 60)
    return TurningBands(Variogram([("spherical", 1.0, 30.0)]), **kw)


# ---- construction and fit ----------------------------------------------------------------


def test_constructor_refuses_a_calibrated_search():
    with pytest.raises(InvalidInput, match=exact(
            "TurningBands does not take target_slope or target_efficiency; they calibrate the "
            "ordinary, simple, indicator, universal, external-drift and block kriging estimators")):
        model(search=Search(50.0, target_slope=0.9))


@pytest.mark.parametrize("kw", [dict(bands="many"), dict(step="1"), dict(search=3), dict(classes=-1)])
def test_constructor_argument_types(kw):
    with pytest.raises((TypeError, OverflowError)):
        model(**kw)


def test_fit_returns_the_object_and_soft_needs_domains(data, grid):
    xy, values = data
    tb = model()
    assert tb.fit(xy, values) is tb
    assert isinstance(TurningBands(Variogram([("spherical", 1.0, 30.0)])).fit(xy, values).simulate(
        grid, n=2), SimulationSummary)
    soft = model(search=Search(50.0, soft=10.0))
    with pytest.raises(InvalidInput, match="soft"):
        soft.fit(xy, values)


def test_simulate_needs_fit(grid):
    with pytest.raises(InvalidInput, match=exact("simulator is not fitted; call fit first")):
        model().simulate(grid, n=1)


# ---- simulate ------------------------------------------------------------------------------------


def test_realizations_honour_the_data_and_vary_between_them(data, grid):
    xy, values = data
    targets = np.vstack([xy, grid])
    s = model().fit(xy, values).simulate(targets, n=6, seed=4, keep=True)
    reals = np.asarray(s.realizations)
    assert reals.shape == (6, len(targets))
    np.testing.assert_allclose(reals[:, :40], np.broadcast_to(values, (6, 40)), rtol=1e-9)
    assert np.all(np.std(reals[:, 40:], axis=0) > 0)
    # Back-transformed values stay within the data range.
    assert reals.min() >= values.min() - 1e-12 and reals.max() <= values.max() + 1e-12


def test_only_the_shape_of_the_variogram_counts(data, grid):
    # Unit-variance bands and sill-free simple-kriging weights: scaling every
    # sill together leaves the realizations as they are.
    xy, values = data

    def reals(scale):
        v = Variogram([("spherical", 0.6 * scale, 30.0), ("exponential", 0.3 * scale, 60.0)],
                      nugget=0.1 * scale)
        tb = TurningBands(v, bands=60, search=Search(50.0, max_samples=8)).fit(xy, values)
        return np.asarray(tb.simulate(grid, n=3, seed=5, keep=True).realizations)

    unit = reals(1.0)
    for scale in (0.25, 4.0):
        np.testing.assert_allclose(reals(scale), unit, rtol=1e-9, atol=1e-12)


def test_realization_k_does_not_depend_on_n(data, grid):
    xy, values = data
    tb = model().fit(xy, values)
    ten = np.asarray(tb.simulate(grid, n=10, seed=9, keep=True).realizations)
    twenty = np.asarray(tb.simulate(grid, n=20, seed=9, keep=list(range(10))).realizations)
    np.testing.assert_array_equal(ten, twenty)
    other = np.asarray(tb.simulate(grid, n=10, seed=10, keep=True).realizations)
    assert not np.array_equal(ten, other)


def test_summary_statistics_and_cutoffs(data, grid):
    xy, values = data
    s = model().fit(xy, values).simulate(grid, n=30, seed=1, cutoffs=[1.0], quantiles=[0.5],
                                         keep=True)
    reals = np.asarray(s.realizations)
    np.testing.assert_allclose(s.mean, reals.mean(axis=0), rtol=1e-12)
    np.testing.assert_allclose(np.asarray(s.probability_above)[:, 0], (reals >= 1.0).mean(axis=0))


def test_quantiles_refuse_text(data, grid):
    xy, values = data
    with pytest.raises(TypeError):
        model().fit(xy, values).simulate(grid, n=2, quantiles="0.5")


def test_domains_condition_each_domain_on_its_own(data, grid):
    xy, values = data
    labels = np.where(xy[:, 0] < 50, "west", "east")
    vals = np.where(labels == "west", values, values + 100.0)
    tb = model().fit(xy, vals, domains=labels)
    target_labels = np.where(grid[:, 0] < 50, "west", "east")
    reals = np.asarray(tb.simulate(grid, n=4, domains=target_labels, keep=True).realizations)
    west = target_labels == "west"
    assert reals[:, west].max() < 100.0 and reals[:, ~west].min() > 100.0
    # Simulated domains: realization k takes row k modulo the rows.
    rows = np.array([["west"] * len(grid), ["east"] * len(grid)])
    sim = np.asarray(tb.simulate(grid, n=2, domains=rows, keep=True).realizations)
    assert sim[0].max() < 100.0 and sim[1].min() > 100.0
    with pytest.raises(InvalidInput):
        tb.simulate(grid, n=2)


def test_search_limits_the_conditioning(data):
    xy, values = data
    far = np.array([[1000.0, 1000.0], [1000.5, 1000.0]])
    near = model(search=Search(5.0, max_samples=8))
    s = near.fit(xy, values).simulate(np.vstack([xy[:1], far]), n=20, keep=True)
    reals = np.asarray(s.realizations)
    np.testing.assert_allclose(reals[:, 0], values[0], rtol=1e-9)
    assert np.std(reals[:, 1]) > 0


@pytest.mark.parametrize("kw, message", [
    (dict(step=0.0), "invalid parameters: the band step is 0; give a positive step or structures "
                     "of positive range"),
    (dict(step=0.0001, bands=100000),
     "invalid parameters: turning bands with a step of 0.0001 over this box need about"),
])
def test_engine_refusals_are_raised(data, grid, kw, message):
    xy, values = data
    with pytest.raises(InvalidInput, match="^" + re.escape(message)):
        model(**kw).fit(xy, values).simulate(grid, n=2)


# ---- persistence -----------------------------------------------------------------------------


@pytest.mark.parametrize("kw, fit_kw", [
    (dict(), dict()),
    (dict(step=0.5, search=Search(40.0, max_samples=10), classes=4),
     dict(weights=np.linspace(0.5, 1.5, 40), holes=np.repeat(np.arange(8), 5))),
    (dict(), dict(domains=np.where(np.arange(40) < 20, "north", "south"))),
])
def test_saved_simulator_simulates_identically(data, grid, tmp_path, kw, fit_kw):
    xy, values = data
    tb = model(**kw).fit(xy, values, **fit_kw)
    sim_kw = dict(n=3, seed=5, keep=True)
    if "domains" in fit_kw:
        sim_kw["domains"] = np.where(grid[:, 1] < 50, "north", "south")
    expected = np.asarray(tb.simulate(grid, **sim_kw).realizations)
    meta, columns = tb._state()
    np.testing.assert_array_equal(
        np.asarray(TurningBands._from_state(meta, columns).simulate(grid, **sim_kw).realizations),
        expected)
    path = tmp_path / "tb.parquet"
    tb.to_parquet(path)
    loaded = TurningBands.from_parquet(path)
    np.testing.assert_array_equal(np.asarray(loaded.simulate(grid, **sim_kw).realizations), expected)
    assert loaded._state()[0] == meta


def test_state_keys_and_unfitted_round_trip(data, grid):
    xy, values = data
    members = json.loads(model().fit(xy, values)._state()[0])
    assert [k for k in members if k not in ("type", "format", "fitted")] == [
        "variogram", "bands", "step", "search", "classes", "coords_crs"]
    assert members["type"] == "TurningBands" and members["step"] is None
    meta, columns = model(classes=4)._state()
    assert columns is None and json.loads(meta)["fitted"] is False
    again = TurningBands._from_state(meta, None)
    assert json.loads(again._state()[0])["classes"] == 4
    with pytest.raises(InvalidInput, match=exact("simulator is not fitted; call fit first")):
        again.simulate(grid, n=1)


def test_state_reader_refusals():
    meta = json.loads(model()._state()[0])
    cases = []
    missing = dict(meta)
    del missing["bands"]
    cases.append((missing, "missing field `bands`"))
    calibrated = dict(meta)
    calibrated["search"] = json.loads(model(search=Search(50.0))._state()[0])["search"]
    calibrated["search"]["calibration"] = {"slope": 0.9}
    cases.append((calibrated, "TurningBands does not take target_slope"))
    for m, message in cases:
        with pytest.raises(InvalidInput, match=re.escape(message)):
            TurningBands._from_state(json.dumps(m), None)
    extra = dict(meta)
    extra["other"] = 1
    del extra["classes"]
    assert json.loads(TurningBands._from_state(json.dumps(extra), None)._state()[0])["classes"] == 10
    text = model()._state()[0].replace('"bands":60', '"bands":60,"bands":61')
    with pytest.raises(InvalidInput, match=re.escape("duplicate field `bands`")):
        TurningBands._from_state(text, None)


@pytest.mark.parametrize("key", ["bands", "classes"])
@pytest.mark.parametrize("value, message", [
    (-1, "invalid value: integer `-1`, expected usize"),
    (2.5, "invalid type: floating point `2.5`, expected usize"),
])
def test_state_reader_reads_counts(key, value, message):
    members = json.loads(model()._state()[0])
    members[key] = value
    with pytest.raises(InvalidInput, match="^" + re.escape(message)):
        TurningBands._from_state(json.dumps(members), None)


def test_length_units_of_samples_and_targets(data, grid):
    xy, values = data
    from gralven import PointSet
    samples = PointSet(np.column_stack([xy, np.zeros(40)]), {"v": values}, length_unit="m")
    targets = PointSet(np.column_stack([grid, np.zeros(len(grid))]), length_unit="ft")
    tb = model().fit(samples, "v")
    # The samples' length unit is saved: a loaded object checks it too.
    for simulator in (tb, TurningBands._from_state(*tb._state())):
        with pytest.raises(InvalidInput, match=exact(
                "samples are in m and targets in ft; convert one with to_length_unit('m')")):
            simulator.simulate(targets, n=1)
