import re

import numpy as np
import pytest

from gralven import SGS, BlockModel, Search, Variogram
from gralven.errors import InvalidInput


def exact(text):
    return "^" + re.escape(text) + "$"


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(12)
    xy = rng.uniform(0, 100, (40, 2))
    values = rng.lognormal(0.0, 0.5, 40)
    secondary = np.log(values) + rng.normal(0.0, 0.3, 40)
    return xy, values, secondary


@pytest.fixture(scope="module")
def grid():
    return BlockModel((0.0, 0.0, 0.0), (5.0, 5.0, 1.0), (20, 20, 1))


def simulator():
    return SGS(Variogram([("spherical", 1.0, 30.0)]), Search(50.0, max_samples=8))


def test_correlation_is_given_or_measured_on_the_scores(data):
    xy, values, secondary = data
    assert simulator().fit(xy, values, secondary=secondary, correlation=0.5).correlation == 0.5
    measured = simulator().fit(xy, values, secondary=secondary).correlation
    assert 0.8 < measured <= 1.0
    # Ranks decide normal scores: a monotone change of the secondary keeps the correlation.
    assert simulator().fit(xy, values, secondary=np.exp(secondary)).correlation == pytest.approx(
        measured, abs=1e-12)
    assert simulator().fit(xy, values).correlation is None


@pytest.mark.parametrize("path", ["shared", "random"])
def test_a_secondary_that_does_not_vary_carries_no_correlation(data, grid, path):
    # Sorted data: ties broken by data order would line the secondary's
    # scores up with the primary's and claim a correlation of 1.
    xy, values, _ = data
    order = np.argsort(values)
    s = simulator().fit(xy[order], values[order], secondary=np.full(len(values), 2.0))
    assert s.correlation == 0.0
    kept = np.asarray(s.simulate(grid, n=3, seed=1, secondary=np.full(400, 2.0), keep=True,
                                 path=path).realizations)
    assert all(np.std(r) > 0.1 for r in kept)
    assert not np.array_equal(kept[0], kept[1])


@pytest.mark.parametrize("path", ["shared", "random"])
def test_full_correlation_copies_the_secondary_score(data, grid, path):
    xy, values, secondary = data
    s = simulator().fit(xy, values, secondary=secondary, correlation=1.0)
    a, b = np.sin(grid.coords[:, 0] / 10.0), np.cos(grid.coords[:, 1] / 10.0)
    rows = np.vstack([a, b, a, b])
    kept = np.asarray(s.simulate(grid, n=4, seed=3, secondary=rows, keep=True, path=path).realizations)
    # Realization k takes row k; with rho = 1 nothing is random.
    np.testing.assert_array_equal(kept[0], kept[2])
    np.testing.assert_array_equal(kept[1], kept[3])
    assert not np.array_equal(kept[0], kept[1])
    again = np.asarray(s.simulate(grid, n=1, seed=99, secondary=a, keep=True, path=path).realizations)
    np.testing.assert_array_equal(again[0], kept[0])


@pytest.mark.parametrize("path", ["shared", "random"])
def test_simulated_values_follow_the_secondary(data, grid, path):
    xy, values, secondary = data
    s = simulator().fit(xy, values, secondary=secondary, correlation=0.8)
    field = np.sin(grid.coords[:, 0] / 15.0)
    kept = np.log(np.asarray(s.simulate(grid, n=10, seed=1, secondary=field, keep=True,
                                        path=path).realizations))
    r = np.corrcoef(kept.ravel(), np.tile(field, 10))[0, 1]
    assert r > 0.5


@pytest.mark.parametrize(
    "fit_kw, sim_kw, message",
    [
        (dict(correlation=0.5), None, "correlation needs secondary"),
        (dict(secondary=True, correlation=1.5), None, "invalid parameters: correlation 1.5 outside [-1, 1]"),
        (dict(secondary=True), dict(), "fitted with a secondary; give secondary at the targets"),
        (dict(secondary=True), dict(secondary=np.zeros((3, 400))), "secondary: expected 4 realizations, got 3"),
        (dict(secondary=True), dict(secondary=np.zeros(399)), "secondary: expected 400 values, got 399"),
        (dict(secondary=True), dict(secondary=np.full(400, np.nan)), "secondary must be finite at every target"),
        (dict(), dict(secondary=np.zeros(400)), "secondary at the targets needs secondary at fit"),
    ],
)
def test_secondary_messages(data, grid, fit_kw, sim_kw, message):
    xy, values, secondary = data
    if fit_kw.get("secondary") is True:
        fit_kw = dict(fit_kw, secondary=secondary)
    with pytest.raises(InvalidInput, match=exact(message)):
        s = simulator().fit(xy, values, **fit_kw)
        s.simulate(grid, n=4, **sim_kw)


def test_saved_cosimulation_simulates_bit_identically(data, grid, tmp_path):
    xy, values, secondary = data
    s = simulator().fit(xy, values, secondary=secondary)
    field = np.sin(grid.coords[:, 0] / 15.0)
    expected = np.asarray(s.simulate(grid, n=3, seed=2, secondary=field, keep=True).realizations)
    s.to_parquet(tmp_path / "co.parquet")
    loaded = SGS.from_parquet(tmp_path / "co.parquet")
    assert loaded.correlation == s.correlation
    got = np.asarray(loaded.simulate(grid, n=3, seed=2, secondary=field, keep=True).realizations)
    np.testing.assert_array_equal(got, expected)
