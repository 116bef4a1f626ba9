import json
import re
import warnings

import numpy as np
import pytest

from gralven import DSS, Search, Variogram
from gralven.errors import InvalidInput


def exact(text):
    return "^" + re.escape(text) + "$"


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(5)
    xy = rng.uniform(0, 100, (150, 2))
    values = rng.lognormal(0.0, 0.6, 150)
    return xy, values


@pytest.fixture(scope="module")
def grid():
    g = np.arange(2.5, 100.0, 5.0)
    return np.column_stack([np.repeat(g, g.size), np.tile(g, g.size)])


def dss(**kw):
    return DSS(Variogram([("spherical", 1.0, 30.0)]), Search(40.0, max_samples=12), **kw)


def run(sim, grid, **kw):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        return sim.simulate(grid, **kw)


def test_realizations_reproduce_the_data_histogram_in_data_units(data, grid):
    xy, values = data
    # A range short against the field keeps the fluctuation between realizations small.
    short = DSS(Variogram([("spherical", 1.0, 10.0)]), Search(40.0, max_samples=12))
    s = run(short.fit(xy, values), grid, n=20, seed=3, keep=True)
    sim = np.sort(np.asarray(s.realizations).ravel())
    q = np.linspace(0.02, 0.98, 49)
    data_cdf = np.searchsorted(np.sort(values), np.quantile(sim, q), side="right") / len(values)
    assert np.max(np.abs(data_cdf - q)) < 0.05
    assert abs(sim.mean() - values.mean()) < 0.1 * values.mean()


def test_data_at_targets_are_honoured_and_runs_repeat(data):
    xy, values = data
    s = dss().fit(xy, values)
    a = run(s, xy[:10], n=3, seed=7, keep=True)
    np.testing.assert_array_equal(np.asarray(a.realizations), np.tile(values[:10], (3, 1)))
    g = xy[:10] + 1.0
    np.testing.assert_array_equal(run(s, g, n=2, seed=1, keep=True).realizations,
                                  run(s, g, n=2, seed=1, keep=True).realizations)


def test_unreached_pairs_warn_with_their_share(data, grid):
    xy, values = data
    # A short range and a tiny search leave many nodes with extreme kriged pairs.
    s = DSS(Variogram([("spherical", 1.0, 80.0)]), Search(60.0, max_samples=3)).fit(xy, values)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        s.simulate(grid, n=5, seed=2)
    messages = [str(w.message) for w in caught if issubclass(w.category, UserWarning)]
    for m in messages:
        assert re.fullmatch(r"\d+\.\d\d% of simulated nodes had a kriged mean and variance no draw "
                            r"reaches; drew them from the nearest reachable pair; a skewed grade "
                            r"simulates better as its logarithm, or with SGS", m)
    if messages:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with pytest.raises(UserWarning):
                s.simulate(grid, n=5, seed=2)


@pytest.mark.parametrize(
    "structures, nugget, message",
    [
        ([("spherical", 0.0, 30.0)], 0.0, "DSS needs a variogram with a finite positive sill"),
        ([("power", 1.0, 1.0)], 0.0, "DSS needs a variogram with a finite positive sill"),
    ],
)
def test_constructor_refuses_variograms_without_a_sill(structures, nugget, message):
    with pytest.raises(InvalidInput, match=exact(message)):
        DSS(Variogram(structures, nugget=nugget), Search(10.0))
    assert DSS(Variogram([], nugget=1.0), Search(10.0)) is not None  # a pure nugget


def test_constant_domain_fails_at_simulate(grid):
    xy = np.random.default_rng(1).uniform(0, 100, (20, 2))
    s = dss().fit(xy, np.full(20, 2.0))
    with pytest.raises(InvalidInput, match=exact("insufficient data: the values of domain 0 do not vary")):
        s.simulate(grid, n=1)


def test_secondary_with_zero_correlation_is_plain_dss(data, grid):
    xy, values = data
    sec = np.log(values)
    plain = run(dss().fit(xy, values), grid, n=2, seed=4, keep=True)
    co = dss().fit(xy, values, secondary=sec, correlation=0.0)
    assert co.correlation == 0.0
    got = run(co, grid, n=2, seed=4, keep=True, secondary=np.zeros(len(grid)))
    np.testing.assert_array_equal(got.realizations, plain.realizations)
    measured = dss().fit(xy, values, secondary=sec).correlation
    assert 0.8 < measured <= 1.0
    with pytest.raises(InvalidInput, match=exact("fitted with a secondary; give secondary at the targets")):
        co.simulate(grid, n=1)
    with pytest.raises(InvalidInput, match=exact("correlation needs secondary")):
        dss().fit(xy, values, correlation=0.5)
    with pytest.raises(InvalidInput, match=exact("insufficient data: the secondary does not vary at the data")):
        dss().fit(xy, values, secondary=np.ones(len(values)))


def test_saved_simulator_simulates_bit_identically(data, grid, tmp_path):
    xy, values = data
    s = dss().fit(xy, values, domains=np.where(xy[:, 0] < 50, "w", "e"), secondary=np.log(values))
    kw = dict(n=2, seed=9, keep=True, domains=np.where(grid[:, 0] < 50, "w", "e"),
              secondary=np.sin(grid[:, 0] / 20.0))
    expected = np.asarray(run(s, grid, **kw).realizations)
    s.to_parquet(tmp_path / "dss.parquet")
    loaded = DSS.from_parquet(tmp_path / "dss.parquet")
    assert loaded.correlation == s.correlation
    np.testing.assert_array_equal(np.asarray(run(loaded, grid, **kw).realizations), expected)
    meta, columns = s._state()
    members = json.loads(meta)
    assert "classes" not in members and isinstance(members["search"], list)
    members["search"] = members["search"][0]  # one object: refused by this reader
    with pytest.raises(InvalidInput):
        DSS._from_state(json.dumps(members), columns)


def test_passes(data, grid):
    xy, values = data
    p = dss().fit(xy, values).passes(np.vstack([grid, [[1e4, 1e4]]]))
    assert (p[:-1] == 1.0).all() and np.isnan(p[-1])
