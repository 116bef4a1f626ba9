import re
import threading

import numpy as np
import pytest

from gralven import SGS, BlockModel, PointSet, Search, SimulationSummary, Variogram, _realization_seed
from gralven.errors import InvalidInput

MASK = (1 << 64) - 1


def exact(text):
    return "^" + re.escape(text) + "$"


def mix(x):
    z = (x + 0x9E3779B97F4A7C15) & MASK
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
    return z ^ (z >> 31)


@pytest.fixture
def data():
    rng = np.random.default_rng(11)
    xy = rng.uniform(0, 100, (40, 2))
    values = rng.lognormal(0.0, 0.5, 40)
    return xy, values


@pytest.fixture
def sgs(data):
    xy, values = data
    return SGS(Variogram([("spherical", 1.0, 30.0)]), Search(50.0, max_samples=12)).fit(xy, values)


@pytest.fixture
def grid():
    g = np.arange(5.0, 100.0, 10.0)
    return np.column_stack([np.repeat(g, g.size), np.tile(g, g.size)])


# ---- _realization_seed -------------------------------------------------------------------


@pytest.mark.parametrize("seed, k", [(0, 0), (0, 1), (7, 3), (MASK, MASK), (2**63, 12345)])
def test_realization_seed_is_mix_of_mix_xor_k(seed, k):
    assert _realization_seed(seed, k) == mix(mix(seed) ^ k)


def test_realization_seed_differs_per_realization():
    assert len({_realization_seed(5, k) for k in range(1000)}) == 1000


@pytest.mark.parametrize("args", [(-1, 0), (0, -1), (1 << 64, 0)])
def test_realization_seed_refuses_out_of_range(args):
    with pytest.raises((TypeError, OverflowError)):
        _realization_seed(*args)


# ---- SGS: simulate ------------------------------------------------------------------------


def test_same_seed_same_summary_and_other_seed_differs(sgs, grid):
    kw = dict(n=12, cutoffs=[0.5, 1.0], quantiles=[0.1, 0.5, 0.9], tolerances=[0.2], keep=True)
    a = sgs.simulate(grid, seed=3, **kw)
    b = sgs.simulate(grid, seed=3, **kw)
    for name in ["mean", "variance", "probability_above", "mean_above", "quantile_values",
                 "precision", "realizations", "realization_mean", "realization_above"]:
        np.testing.assert_array_equal(getattr(a, name), getattr(b, name), err_msg=name)
    c = sgs.simulate(grid, seed=4, **kw)
    assert not np.array_equal(a.realizations, c.realizations)


def test_realizations_are_fixed_by_their_index(sgs, grid):
    # Realization k depends on the run seed and k alone, not on n.
    few = sgs.simulate(grid, n=3, seed=9, keep=[2])
    many = sgs.simulate(grid, n=10, seed=9, keep=[2, 7])
    np.testing.assert_array_equal(few.realizations[0], many.realizations[0])
    assert many.kept == [2, 7]


def test_concurrent_simulations_match_serial(sgs, grid):
    expected = sgs.simulate(grid, n=8, seed=1, keep=True).realizations
    out = [None] * 4

    def run(i):
        out[i] = sgs.simulate(grid, n=8, seed=1, keep=True).realizations

    threads = [threading.Thread(target=run, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for r in out:
        np.testing.assert_array_equal(r, expected)


def test_conditioning_data_honoured_in_every_realization(data, sgs):
    xy, values = data
    targets = np.vstack([xy, [[50.5, 50.5], [3.0, 97.0]]])
    s = sgs.simulate(targets, n=6, seed=2, keep=True)
    np.testing.assert_allclose(s.realizations[:, :40], np.tile(values, (6, 1)), rtol=1e-12)
    np.testing.assert_allclose(s.variance[:40], 0.0, atol=1e-20)


def test_summary_statistics_agree_with_kept_realizations(sgs, grid):
    s = sgs.simulate(grid, n=15, seed=5, cutoffs=[1.0], quantiles=[0.0, 1.0], keep=True)
    r = s.realizations
    np.testing.assert_allclose(s.mean, r.mean(axis=0))
    np.testing.assert_allclose(s.variance, r.var(axis=0), atol=1e-12)
    np.testing.assert_allclose(s.std, np.sqrt(r.var(axis=0)), atol=1e-7)
    np.testing.assert_allclose(s.probability_above[:, 0], (r >= 1.0).mean(axis=0))
    np.testing.assert_allclose(s.quantile_values[:, 0], r.min(axis=0))
    np.testing.assert_allclose(s.quantile_values[:, 1], r.max(axis=0))
    np.testing.assert_allclose(s.realization_mean, r.mean(axis=1))
    np.testing.assert_allclose(s.realization_above[:, 0], (r >= 1.0).mean(axis=1))


def test_domains_keep_each_domain_within_its_values():
    rng = np.random.default_rng(3)
    xy = rng.uniform(0, 100, (60, 2))
    dom = np.where(xy[:, 0] < 50, "low", "high")
    values = np.where(dom == "low", rng.uniform(0, 1, 60), rng.uniform(10, 11, 60))
    s = SGS(Variogram([("spherical", 1.0, 30.0)]), Search(40.0, max_samples=8)).fit(
        xy, values, domains=dom
    )
    targets = np.array([[10.0, 10.0], [90.0, 90.0]])
    out = s.simulate(targets, n=10, seed=0, domains=["low", "high"], keep=True).realizations
    assert np.all(out[:, 0] <= 1.0) and np.all(out[:, 1] >= 10.0)
    # an (n, targets) array of simulated domains: row k serves realization k
    rows = np.array([["low", "high"], ["high", "low"]])
    out = s.simulate(targets, n=2, seed=0, domains=rows, keep=True).realizations
    assert out[0, 0] <= 1.0 and out[1, 0] >= 10.0


def test_values_from_a_pointset_column_and_units(data):
    xy, values = data
    ps = PointSet(xy, {"au": values})
    s = SGS(Variogram([("spherical", 1.0, 30.0)]), Search(50.0)).fit(ps, "au")
    r = s.simulate(xy[:3], n=2)
    assert isinstance(r.mean, np.ndarray)


def test_block_model_targets_use_block_centroids(sgs):
    bm = BlockModel((0, 0, 0), (10, 10, 1), (4, 4, 1))
    r = sgs.simulate(bm, n=2, seed=1)
    assert r.mean.shape == (16,)


# ---- SimulationSummary -------------------------------------------------------------------


def test_summary_without_cutoffs_or_keep(sgs, grid):
    s = sgs.simulate(grid, n=4)
    assert s.n == 4 and s.cutoffs == [] and s.quantiles == [] and s.tolerances == []
    assert s.probability_above.shape == (100, 0) and s.mean_above.shape == (100, 0)
    assert s.realization_above.shape == (4, 0) and s.quantile_values.shape == (100, 0)
    assert s.kept == [] and s.realizations is None and s.groups is None
    assert repr(s) == "SimulationSummary(n=4, targets=100, cutoffs=[], quantiles=[])"


def test_only_a_unit_sill_variogram_gives_the_unit_sill_realizations(data, grid):
    xy, values = data
    search = Search(50.0, max_samples=12)

    def run(variogram):
        s = SGS(variogram, search).fit(xy, values).simulate(grid, n=8, seed=5)
        return s.mean, s.variance

    unit = run(Variogram([("spherical", 1.0, 30.0)]))
    wide = Variogram([("spherical", 4.0, 30.0)])
    # The sill is not rescaled: another sill changes the realizations, and
    # standardized() gives back the unit-sill model's exactly.
    assert not np.array_equal(run(wide)[1], unit[1])
    for got, expected in zip(run(wide.standardized()), unit):
        np.testing.assert_array_equal(got, expected)


def test_summary_repr_numbers(sgs, grid):
    s = sgs.simulate(grid, n=2, cutoffs=[0.5, 1], quantiles=[0.00001])
    assert repr(s) == "SimulationSummary(n=2, targets=100, cutoffs=[0.5, 1.0], quantiles=[1e-5])"


def test_summary_is_read_only_and_returns_copies(sgs, grid):
    s = sgs.simulate(grid, n=3, keep=True)
    m = s.mean
    m[:] = -1.0
    assert np.all(s.mean != -1.0)
    with pytest.raises(AttributeError):
        s.mean = m
    with pytest.raises(TypeError):
        SimulationSummary()


def test_cv_is_nan_at_zero_mean_and_signed():
    # Data of zero spread on one side make the mean exactly 0 at a datum.
    xy = np.array([[0.0, 0.0], [30.0, 0.0], [60.0, 0.0], [90.0, 0.0]])
    values = np.array([0.0, -2.0, -1.0, -3.0])
    s = SGS(Variogram([("spherical", 1.0, 30.0)]), Search(100.0)).fit(xy, values)
    r = s.simulate(np.vstack([xy[:1], [[45.0, 0.0]]]), n=8, seed=1)
    assert r.mean[0] == 0.0 and np.isnan(r.cv[0])
    assert r.mean[1] < 0 and r.cv[1] < 0


# ---- messages ----------------------------------------------------------------------------


def test_not_fitted(grid):
    s = SGS(Variogram([("spherical", 1.0, 30.0)]), Search(50.0))
    with pytest.raises(InvalidInput, match=exact("simulator is not fitted; call fit first")):
        s.simulate(grid, n=2)


def test_bad_cutoff_text_fails_before_not_fitted(grid):
    s = SGS(Variogram([("spherical", 1.0, 30.0)]), Search(50.0))
    with pytest.raises(InvalidInput) as e:
        s.simulate(grid, n=2, cutoffs=["abc"])
    assert "not fitted" not in str(e.value)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(keep="all"), "keep must be a bool or realization indices"),
        (dict(keep=[-1]), "keep must be a bool or non-negative realization indices"),
        (dict(keep=1), "keep must be a bool or non-negative realization indices"),
        (dict(keep=[0.5]), "keep must be a bool or non-negative realization indices"),
        (dict(keep=[0, 0]), None),
        (dict(path="fast"), 'path must be \'shared\' or \'random\', got "fast"'),
        (dict(path="shared"),
         "path='shared' does not support targets that are not a regular or masked BlockModel; "
         "use path='random'"),
        (dict(n=0), "invalid parameters: need at least one realization"),
        (dict(quantiles=[1.5]), "invalid parameters: quantiles must be in [0, 1]"),
        (dict(tolerances=[-0.1]), "invalid parameters: tolerances must be finite and non-negative"),
        (dict(trend=[1.0] * 100), "trend at the targets needs trend at fit"),
        (dict(domains="a"), "fitted without domains; simulate takes none"),
        (dict(domains="a", domain_column="d"), "give one of domains or domain_column"),
        (dict(secondary=[1.0] * 100), "secondary at the targets needs secondary at fit"),
        (dict(density=2.7), "density, tonnage and categories go with grade_tonnage_cutoffs"),
        (dict(window=[10, 10], groups=[1] * 100), "give one of window or groups"),
    ],
)
def test_simulate_messages(sgs, grid, kwargs, message):
    with pytest.raises(InvalidInput) as e:
        sgs.simulate(grid, n=kwargs.pop("n", 3), **kwargs)
    if message is not None:
        assert str(e.value) == message


def test_batch_has_no_effect_on_the_random_path(sgs):
    bm = BlockModel((0.0, 0.0, 0.0), (10.0, 10.0, 10.0), (10, 10, 1))
    a = sgs.simulate(bm, n=2, seed=3, path="random", batch=1, keep=True)
    b = sgs.simulate(bm, n=2, seed=3, path="random", keep=True)
    np.testing.assert_array_equal(a.realizations, b.realizations)


def test_keep_forms(sgs, grid):
    assert sgs.simulate(grid, n=3, keep=True).kept == [0, 1, 2]
    for keep in [False, None, []]:
        assert sgs.simulate(grid, n=3, keep=keep).realizations is None


def test_quantiles_refuse_text(sgs, grid):
    with pytest.raises(TypeError):
        sgs.simulate(grid, n=2, quantiles="0.5")


def test_domain_messages():
    xy = np.array([[0.0, 0.0], [10.0, 0.0], [20.0, 0.0], [30.0, 0.0]])
    s = SGS(Variogram([("spherical", 1.0, 30.0)]), Search(50.0)).fit(
        xy, [1.0, 2.0, 3.0, 4.0], domains=["a", "a", 2, 2]
    )
    t = xy[:2]
    cases = [
        (None, "fitted with domains; simulate needs domains too"),
        ("b", 'domain "b" has no samples'),
        (3, "domain 3 has no samples"),
        (np.array([["a", "a"]]), "domains: expected 3 realizations of domains, got 1"),
    ]
    for domains, message in cases:
        with pytest.raises(InvalidInput, match=exact(message)):
            s.simulate(t, n=3, domains=domains)
    # with n = 1 a one-row array of simulated domains is valid
    assert s.simulate(t, n=1, domains=np.array([["a", "a"]])).n == 1


@pytest.mark.parametrize(
    "fit_kwargs, message",
    [
        (dict(correlation=0.5), "correlation needs secondary"),
        (dict(weights=[1.0, 2.0]), "weights: expected 4 values, got 2"),
        (dict(weights=[1.0, np.nan, 1.0, 1.0]), "weights must be finite; drop missing values first"),
        (dict(trend=[1.0]), "trend: expected 4 values, got 1"),
        (dict(domains=["a"] * 4, domain_column="d"), "give one of domains or domain_column"),
    ],
)
def test_fit_messages_and_failed_fit_keeps_state(fit_kwargs, message):
    xy = np.array([[0.0, 0.0], [10.0, 0.0], [20.0, 0.0], [30.0, 0.0]])
    s = SGS(Variogram([("spherical", 1.0, 30.0)]), Search(50.0)).fit(xy, [1.0, 2.0, 3.0, 4.0])
    before = s.simulate(xy, n=2, seed=1, keep=True).realizations
    with pytest.raises(InvalidInput, match=exact(message)):
        s.fit(xy, [5.0, 6.0, 7.0, 8.0], **fit_kwargs)
    np.testing.assert_array_equal(s.simulate(xy, n=2, seed=1, keep=True).realizations, before)


def test_fit_count_and_colocation():
    xy = np.arange(20.0).reshape(10, 2)
    s = SGS(Variogram([("spherical", 1.0, 30.0)]), Search(50.0))
    with pytest.raises(InvalidInput, match=exact("values: expected 10 values, got 8")):
        s.fit(xy, np.arange(8.0))
    dup = np.array([[0.0, 0.0], [0.0, 0.0], [5.0, 5.0]])
    with pytest.warns(UserWarning):
        s.fit(dup, [1.0, 2.0, 3.0])
    r = s.simulate(dup[:1], n=2, keep=True).realizations
    np.testing.assert_array_equal(r, [[1.0], [1.0]])


def test_fit_returns_self_and_correlation_none(data):
    xy, values = data
    s = SGS(Variogram([("spherical", 1.0, 30.0)]), [Search(20.0), Search(60.0)], classes=5)
    assert s.fit(xy, values) is s and s.correlation is None


def test_constructor_messages():
    v = Variogram([("spherical", 1.0, 30.0)])
    with pytest.raises(InvalidInput, match="SGS does not take target_slope or target_efficiency"):
        SGS(v, Search(50.0, target_slope=0.9))


def test_unit_tags_follow_the_values(data, grid):
    from gralven._units import UnitArray

    xy, values = data
    s = SGS(Variogram([("spherical", 1.0, 30.0)]), Search(50.0)).fit(xy, UnitArray(values, "g/t"))
    r = s.simulate(grid, n=3, cutoffs=["500 g/t", 1.0], keep=[0])
    assert r.cutoffs == [pytest.approx(500.0), 1.0]
    for name in ["mean", "std", "mean_above", "quantile_values", "realizations", "realization_mean"]:
        assert getattr(r, name).unit == "g/t", name
    assert r.variance.unit == "(g/t)^2"
    for name in ["cv", "probability_above", "precision", "realization_above"]:
        assert isinstance(getattr(r, name), np.ndarray), name
