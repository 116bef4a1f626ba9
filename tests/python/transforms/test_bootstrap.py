import math
import re
from pathlib import Path

import numpy as np
import pyarrow as pa
import pytest

from gralven import PointSet, Table, Variogram, spatial_bootstrap
from gralven._units import UnitArray
from gralven.errors import InvalidInput, MissingColumn


@pytest.fixture
def samples():
    rng = np.random.default_rng(5)
    coords = rng.uniform(0, 100, (40, 2))
    au = rng.lognormal(0, 0.8, 40)
    return coords, au


def spherical(range_=30.0, nugget=0.2):
    return Variogram([("spherical", 1.0 - nugget, range_)], nugget=nugget)


def columns(table):
    t = pa.table(table)
    return t.column_names, {n: t.column(n).to_numpy() for n in t.column_names}


def test_columns_in_order_with_units(samples):
    coords, au = samples
    ps = PointSet(coords, {"au": UnitArray(au, "g/t"), "w": np.full(40, 2.0)})
    out = spatial_bootstrap(ps, "au", spherical(), n=7, quantiles=[0.1, 0.5, 0.9],
                            cutoffs=[1.5, 2.0], weights="w")
    assert isinstance(out, Table)
    names, cols = columns(out)
    assert names == ["mean", "P10", "P50", "P90", "above 1.5", "above 2"]
    assert all(len(c) == 7 for c in cols.values())
    assert out.units == {"mean": "g/t", "P10": "g/t", "P50": "g/t", "P90": "g/t",
                         "above 1.5": "ratio", "above 2": "ratio"}
    assert np.all(cols["P10"] <= cols["P50"]) and np.all(cols["P50"] <= cols["P90"])
    assert np.all(cols["above 2"] <= cols["above 1.5"])

    plain = spatial_bootstrap(coords, au, spherical(), n=4, cutoffs=[1.0])
    assert columns(plain)[0] == ["mean", "above 1"]
    assert plain.units == {"above 1": "ratio"}
    only_mean = spatial_bootstrap(coords, au, spherical(), n=3)
    assert columns(only_mean)[0] == ["mean"] and pa.table(only_mean).num_rows == 3
    # Probabilities that print alike still get a column each.
    twins = spatial_bootstrap(coords, au, spherical(), n=2, quantiles=[0.1, 0.1000000001])
    assert pa.table(twins).column_names == ["mean", "P10", "P10"]


def test_cutoff_quantities_are_converted(samples):
    coords, au = samples
    ps = PointSet(coords, {"au": UnitArray(au, "g/t")})
    out = spatial_bootstrap(ps, "au", spherical(), n=5, seed=3, cutoffs="1500 ppb")
    same = spatial_bootstrap(ps, "au", spherical(), n=5, seed=3, cutoffs=[1.5])
    assert columns(out)[0] == ["mean", "above 1.5"]
    np.testing.assert_array_equal(columns(out)[1]["above 1.5"], columns(same)[1]["above 1.5"])
    with pytest.raises(InvalidInput):
        spatial_bootstrap(coords, au, spherical(), n=5, cutoffs=["1 g/t"])


def test_seed_decides_the_realizations(samples):
    coords, au = samples
    a = columns(spatial_bootstrap(coords, au, spherical(), n=20, seed=9, quantiles=[0.5]))[1]
    b = columns(spatial_bootstrap(coords, au, spherical(), n=20, seed=9, quantiles=[0.5]))[1]
    c = columns(spatial_bootstrap(coords, au, spherical(), n=20, seed=10, quantiles=[0.5]))[1]
    np.testing.assert_array_equal(a["mean"], b["mean"])
    np.testing.assert_array_equal(a["P50"], b["P50"])
    assert not np.array_equal(a["mean"], c["mean"])


def test_pure_nugget_is_the_classical_bootstrap(samples):
    coords, au = samples
    means = columns(spatial_bootstrap(coords, au, Variogram([], nugget=1.0), n=3000, seed=1))[1]
    expected = au.std() / np.sqrt(len(au))
    assert means["mean"].std(ddof=1) == pytest.approx(expected, rel=0.07)
    assert means["mean"].mean() == pytest.approx(au.mean(), abs=4 * expected / np.sqrt(3000))


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        (dict(values=np.ones(39)), InvalidInput, "values: expected 40 values, got 39"),
        (dict(values="nope"), MissingColumn, None),
        (dict(quantiles=[1.5]), InvalidInput, "invalid parameters: quantiles must be within [0, 1]"),
        (dict(cutoffs=[float("nan")]), InvalidInput, "invalid parameters: cutoffs must not be NaN"),
        (dict(weights=np.zeros(40)), InvalidInput,
         "invalid parameters: weights must match values, be >= 0 and sum above 0"),
        (dict(weights=np.full(40, -1.0)), InvalidInput,
         "invalid parameters: weights must match values, be >= 0 and sum above 0"),
        (dict(variogram=Variogram([("power", 1.0, 1.0)])), InvalidInput,
         "invalid parameters: the variogram needs a finite, positive sill"),
        (dict(variogram="spherical"), TypeError, None),
        (dict(n=-1), (TypeError, ValueError, OverflowError), None),
        (dict(quantiles="0.5"), TypeError, None),
    ],
)
def test_refuses_bad_arguments(samples, kwargs, error, message):
    coords, au = samples
    ps = PointSet(coords, {"au": au})
    args = dict(values="au", variogram=spherical()) | kwargs
    values, variogram = args.pop("values"), args.pop("variogram")
    with pytest.raises(error) as info:
        spatial_bootstrap(ps, values, variogram, **args)
    if message is not None:
        assert str(info.value) == message


def test_values_must_be_finite(samples):
    coords, au = samples
    au = au.copy()
    au[3] = np.nan
    with pytest.raises(InvalidInput):
        spatial_bootstrap(coords, au, spherical())


def refusal(call, n, budget):
    """The count a memory refusal of n samples advises, checking its wording."""
    with pytest.raises(InvalidInput) as info:
        call()
    found = re.fullmatch(
        rf"invalid parameters: the spatial bootstrap of {n} samples needs ([0-9.]+) MB of memory but "
        rf"{budget / 1e6:.1f} MB are available; decluster or thin them to at most (\d+) samples first",
        str(info.value))
    assert found, str(info.value)
    return float(found[1]) * 1e6, int(found[2])


@pytest.fixture(scope="module")
def midpoints():
    # Real sample spacing: the Tom Zone interval midpoints, 1 cm to hundreds of metres apart.
    d = np.load(Path(__file__).parents[1] / "modeling" / "data" / "tom_zone_unit.npz")
    rng = np.random.default_rng(12)
    return d["points"], rng.lognormal(0, 0.8, len(d["points"]))


def available_readings(monkeypatch, first, later):
    """gralven's memory figure: `first` at the first reading, `later` from then on."""
    import gralven._memory
    readings = [first]
    monkeypatch.setattr(gralven._memory, "available", lambda: readings.pop() if readings else later)


def test_a_dense_factor_beyond_the_memory_budget_is_refused_first(samples, monkeypatch):
    available = 10_000_000
    available_readings(monkeypatch, available, available)
    rng = np.random.default_rng(2)
    n = 1500
    coords = rng.uniform(0, 1000, (n, 3))
    au = rng.lognormal(0, 0.8, n)
    budget = available // 10 * 7
    need, fits = refusal(lambda: spatial_bootstrap(coords, au, spherical(300.0), n=5), n, budget)
    assert need >= 8 * n * n
    # Thinned to that many, the same samples run.
    assert pa.table(spatial_bootstrap(coords[:fits], au[:fits], spherical(300.0), n=5)).num_rows == 5
    # Argument errors still come first.
    with pytest.raises(InvalidInput, match=r"quantiles must be within \[0, 1\]$"):
        spatial_bootstrap(coords, au, spherical(300.0), quantiles=[2.0])


@pytest.mark.parametrize("available", [6_000_000, 20_000_000])
@pytest.mark.parametrize("realizations", [5, 300])
def test_the_advised_sample_count_runs_when_followed(midpoints, monkeypatch, available, realizations):
    # The figure of available memory moves between two calls (workers start,
    # the caller thins its copy): here by the 0.6 % a refusal at 80,000
    # samples and its follow-up once saw. The advice leaves room for that and
    # for all the call holds besides the matrix.
    points, au = midpoints
    available_readings(monkeypatch, available, int(available * 0.994))
    budget = available // 10 * 7
    vario = spherical(300.0)
    _, fits = refusal(lambda: spatial_bootstrap(points, au, vario, n=realizations, quantiles=[0.5]),
                      len(points), budget)
    assert 0 < fits < len(points)
    out = spatial_bootstrap(points[:fits], au[:fits], vario, n=realizations, quantiles=[0.5])
    assert pa.table(out).num_rows == realizations
    # A matrix that alone fills the budget leaves nothing for the draws and
    # the results: refused, with fewer samples advised.
    filled = math.isqrt(int(available * 0.994) // 10 * 7 // 8)
    _, fewer = refusal(lambda: spatial_bootstrap(points[:filled], au[:filled], vario, n=realizations),
                       filled, int(available * 0.994) // 10 * 7)
    assert fewer < filled


@pytest.mark.parametrize("realizations", [200_000, 10**12])
def test_results_beyond_the_budget_name_the_realizations_that_fit(monkeypatch, realizations):
    available_readings(monkeypatch, 1_000_000, 1_000_000)
    coords, values = [[0.0, 0.0], [5.0, 0.0]], [1.0, 2.0]
    with pytest.raises(InvalidInput) as info:
        spatial_bootstrap(coords, values, spherical(), n=realizations, quantiles=[0.1, 0.9])
    found = re.search(r"are available; give a smaller n: at most (\d+) realizations$", str(info.value))
    assert found, str(info.value)
    fits = int(found[1])
    assert 1000 < fits < 200_000
    # Followed, the advice runs.
    out = pa.table(spatial_bootstrap(coords, values, spherical(), n=fits, quantiles=[0.1, 0.9]))
    assert out.num_rows == fits


def test_uncorrelated_samples_need_no_dense_matrix():
    rng = np.random.default_rng(8)
    # The correlation matrix of this many samples would take 80 GB.
    n = 100_000
    coords = rng.uniform(0, 1e4, (n, 3))
    values = rng.lognormal(0, 1, n)
    means = columns(spatial_bootstrap(coords, values, Variogram([], nugget=1.0), n=200, seed=4))[1]
    expected = values.std() / np.sqrt(n)
    assert means["mean"].std(ddof=1) == pytest.approx(expected, rel=0.15)

    # Samples farther apart than every range draw exactly what a pure nugget
    # draws, whether the model has no structure or structures out of reach.
    grid = np.stack(np.meshgrid(np.arange(20.0), np.arange(20.0), np.arange(5.0)), -1).reshape(-1, 3)
    au = rng.lognormal(0, 0.8, len(grid))
    runs = [columns(spatial_bootstrap(10.0 * grid, au, v, n=30, seed=6, quantiles=[0.5],
                                      cutoffs=[1.0]))[1]
            for v in (Variogram([], nugget=1.0), Variogram([("spherical", 0.0, 50.0)], nugget=2.0),
                      Variogram([("spherical", 1.0, 9.0)]))]
    for other in runs[1:]:
        for name, column in runs[0].items():
            np.testing.assert_array_equal(other[name], column)

    # Two samples at one place are one sample under any model: they draw
    # together, never one value each.
    together = columns(spatial_bootstrap([[0.0, 0.0], [0.0, 0.0]], [0.0, 1.0],
                                         Variogram([], nugget=1.0), n=200, seed=2))[1]
    assert set(together["mean"]) == {0.0, 1.0}
