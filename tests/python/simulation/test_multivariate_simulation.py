import json
import re
import subprocess
import sys
import warnings

import numpy as np
import pytest

from gralven import (
    MAF,
    PCA,
    PPMT,
    SGS,
    BlockModel,
    GaussianImputer,
    KernelDensity,
    LocalAnisotropy,
    MultivariateSimulation,
    PointSet,
    Search,
    StepwiseConditional,
    Variogram,
    _realization_seed,
)
from gralven.errors import InvalidInput

VARIO = Variogram([("exponential", 1.0, 30.0)])


def exact(text):
    return "^" + re.escape(text) + "$"


def sgs(search=None):
    return SGS(VARIO, search or Search(40.0, max_samples=16))


def ks(a, b):
    a, b = np.sort(a), np.sort(b)
    x = np.concatenate([a, b])
    fa = np.searchsorted(a, x, side="right") / a.size
    fb = np.searchsorted(b, x, side="right") / b.size
    return np.max(np.abs(fa - fb))


def correlated_grades(n=600, seed=5):
    """Three skewed grades with strong cross-correlation and an exponential spatial structure."""
    rng = np.random.default_rng(seed)
    xy = rng.uniform(0, 100, (n, 2))
    d = np.linalg.norm(xy[:, None] - xy[None], axis=2)
    spatial = np.linalg.cholesky(np.exp(-3 * d / 30.0) + 1e-9 * np.eye(n))
    mixing = np.linalg.cholesky(np.array([[1, 0.85, 0.7], [0.85, 1, 0.75], [0.7, 0.75, 1]]))
    z = (spatial @ rng.standard_normal((n, 3))) @ mixing.T
    return xy, np.exp(z * [0.6, 0.4, 0.5]) * [1.0, 2.0, 3.0]


@pytest.fixture(scope="module")
def grades():
    return correlated_grades()


@pytest.fixture(scope="module")
def grid():
    g = np.arange(2.5, 100, 5.0)
    return np.column_stack([np.repeat(g, g.size), np.tile(g, g.size)])


@pytest.fixture
def small():
    rng = np.random.default_rng(3)
    xy = rng.uniform(0, 50, (60, 2))
    base = rng.standard_normal(60)
    data = np.column_stack([base + 0.3 * rng.standard_normal(60), np.exp(base), base**2])
    return xy, data


# ---- reproduction --------------------------------------------------------------------------------


@pytest.mark.parametrize("transform", [PCA, PPMT], ids=["pca", "ppmt"])
def test_joint_simulation_reproduces_correlations_and_histograms(grades, grid, transform):
    xy, data = grades
    ms = MultivariateSimulation(transform(), [sgs() for _ in range(3)]).fit(xy, data)
    out = ms.simulate(grid, n=20, seed=1, keep=True)
    assert len(out) == 3
    pooled = np.column_stack([s.realizations.ravel() for s in out])
    np.testing.assert_allclose(np.corrcoef(pooled.T), np.corrcoef(data.T), atol=0.05)
    for v in range(3):
        assert ks(pooled[:, v], data[:, v]) < 0.05


def test_realization_is_factor_simulations_back_transformed(small, grid):
    # Factor j of realization k is an SGS realization seeded child(child(seed, k), j), i.e.
    # realization j of an SGS run seeded child(seed, k); the variables are its PCA inverse.
    xy, data = small
    seed, k = 17, 2
    ms = MultivariateSimulation(PCA(), [sgs(), sgs(Search(30.0, max_samples=8)), sgs()]).fit(xy, data)
    out = ms.simulate(grid, n=3, seed=seed, keep=[k])
    pca = PCA().fit(data)
    factors = pca.transform(data)
    searches = [Search(40.0, max_samples=16), Search(30.0, max_samples=8), Search(40.0, max_samples=16)]
    sims = []
    for j in range(3):
        run = SGS(VARIO, searches[j]).fit(xy, factors[:, j])
        sims.append(run.simulate(grid, n=j + 1, seed=_realization_seed(seed, k), keep=[j]).realizations[0])
    expected = pca.inverse_transform(np.column_stack(sims))
    for v in range(3):
        np.testing.assert_allclose(out[v].realizations[0], expected[:, v], rtol=1e-12, atol=1e-12)


def test_same_seed_same_summaries_other_seed_differs(small, grid):
    xy, data = small
    ms = MultivariateSimulation(PPMT(), [sgs() for _ in range(3)]).fit(xy, data)
    a = ms.simulate(grid, n=4, seed=9, quantiles=[0.5], cutoffs=[1.0])
    b = ms.simulate(grid, n=4, seed=9, quantiles=[0.5], cutoffs=[1.0])
    c = ms.simulate(grid, n=4, seed=10, quantiles=[0.5], cutoffs=[1.0])
    for x, y, z in zip(a, b, c):
        np.testing.assert_array_equal(x.mean, y.mean)
        np.testing.assert_array_equal(x.quantile_values, y.quantile_values)
        np.testing.assert_array_equal(x.probability_above, y.probability_above)
        assert not np.array_equal(x.mean, z.mean)


def test_results_do_not_depend_on_thread_count(tmp_path):
    script = """
import numpy as np, sys
from gralven import _gralven, MultivariateSimulation, PCA, SGS, Search, Variogram
_gralven._testing.thread_count(int(sys.argv[1]))
rng = np.random.default_rng(1)
xy = rng.uniform(0, 50, (40, 2)); base = rng.standard_normal(40)
data = np.column_stack([base, base + rng.standard_normal(40)])
sims = [SGS(Variogram([("spherical", 1.0, 20.0)]), Search(30.0, max_samples=8)) for _ in range(2)]
ms = MultivariateSimulation(PCA(), sims).fit(xy, data)
g = np.arange(1.0, 50, 4.0); t = np.column_stack([np.repeat(g, g.size), np.tile(g, g.size)])
out = ms.simulate(t, n=7, seed=4, keep=True)
np.save(sys.argv[2], np.stack([s.realizations for s in out]))
"""
    results = []
    for threads in (1, 3):
        path = tmp_path / f"r{threads}.npy"
        subprocess.run([sys.executable, "-c", script, str(threads), str(path)], check=True)
        results.append(np.load(path))
    np.testing.assert_array_equal(results[0], results[1])


def test_blocks_average_back_transformed_node_values(small):
    xy, data = small
    ms = MultivariateSimulation(PCA(), [sgs() for _ in range(3)]).fit(xy, data)
    fine = BlockModel((0.0, 0.0, 0.0), (5.0, 5.0, 1.0), (10, 10, 1))
    coarse = BlockModel((0.0, 0.0, 0.0), (25.0, 25.0, 1.0), (2, 2, 1))
    nodes = ms.simulate(fine, n=2, seed=5, keep=True)
    blocks = ms.simulate(fine, n=2, seed=5, keep=True, blocks=coarse)
    centres = fine.coords
    unit = (centres[:, 0] // 25).astype(int) * 2 + (centres[:, 1] // 25).astype(int)
    order = coarse.coords
    order_unit = (order[:, 0] // 25).astype(int) * 2 + (order[:, 1] // 25).astype(int)
    for v in range(3):
        node_values = nodes[v].realizations
        expected = np.array([[r[unit == u].mean() for u in order_unit] for r in node_values])
        np.testing.assert_allclose(blocks[v].realizations, expected, rtol=1e-12)


def test_units_follow_named_columns(small, grid):
    xy, data = small
    pts = PointSet(xy, {"a": data[:, 0], "b": data[:, 1], "c": data[:, 2]}).with_units({"a": "%", "c": "g/t"})
    named = MultivariateSimulation(PCA(), [sgs() for _ in range(3)]).fit(pts, ["a", "b", "c"])
    assert [getattr(s.mean, "unit", None) for s in named.simulate(grid, n=1)] == ["%", None, "g/t"]
    assert json.loads(named._state()[0])["units"] == ["%", None, "g/t"]
    loaded = MultivariateSimulation._from_state(*named._state())
    assert [getattr(s.mean, "unit", None) for s in loaded.simulate(grid, n=1)] == ["%", None, "g/t"]
    plain = MultivariateSimulation(PCA(), [sgs() for _ in range(3)]).fit(xy, data)
    assert "units" not in json.loads(plain._state()[0])
    assert [getattr(s.mean, "unit", None) for s in plain.simulate(grid, n=1)] == [None, None, None]


# ---- construction, fit and simulate errors ---------------------------------------------------------


@pytest.mark.parametrize(
    "transform, simulators, message",
    [
        (PCA(), [], "need one simulator per factor"),
        (KernelDensity(), [], "transform must be a PCA, MAF, StepwiseConditional or PPMT"),
        (PCA(), [VARIO], "simulators must be SGS or TurningBands"),
        (
            PCA(),
            [SGS(VARIO, Search(50.0, soft=10.0))],
            "MultivariateSimulation does not take domains; Search.soft works with SGS, TurningBands "
            "and the kriging, inverse-distance, nearest-neighbor and interpolation estimators",
        ),
    ],
)
def test_construction_errors(transform, simulators, message):
    with pytest.raises(InvalidInput, match=exact(message)):
        MultivariateSimulation(transform, simulators)


@pytest.mark.parametrize("simulators", ["SGS", 3])
def test_simulators_must_be_a_sequence(simulators):
    with pytest.raises(TypeError):
        MultivariateSimulation(PCA(), simulators)


def test_repr_and_factors_copied_at_construction(small):
    ms = MultivariateSimulation(MAF(lag=5.0), [sgs(), sgs(), sgs()])
    assert repr(ms) == "MultivariateSimulation(factors=3, fitted=false)"
    xy, data = small
    assert repr(ms.fit(xy, data)) == "MultivariateSimulation(factors=3, fitted=true)"


@pytest.mark.parametrize(
    "coords, data, kwargs, message",
    [
        (np.zeros((4, 2)), np.ones((4, 3)), {}, "data must have 2 columns, one per simulator"),
        (np.zeros((4, 2)), np.ones((5, 2)), {}, "data: expected 4 values, got 5"),
        (np.zeros((4, 2)), np.ones((4, 2)), {"impute": 1}, "impute must be a bool or a GaussianImputer"),
        (np.zeros((4, 2)), np.ones((4, 2)), {"weights": [1.0, np.nan, 1.0, 1.0]},
         "weights must be finite; drop missing values first"),
        (np.zeros((4, 2)), np.ones((4, 2)), {"weights": [1.0, 1.0, 1.0]}, "weights: expected 4 values, got 3"),
    ],
)
def test_fit_errors_leave_the_object_unchanged(small, coords, data, kwargs, message):
    xy, good = small
    ms = MultivariateSimulation(PCA(), [sgs(), sgs()]).fit(xy, good[:, :2])
    before = ms._state()
    with pytest.raises(InvalidInput, match=exact(message)):
        ms.fit(coords, data, **kwargs)
    assert ms._state() == before


def test_missing_values_dropped_or_imputed(small):
    xy, data = small
    data = data.copy()
    data[3, 1] = np.nan
    ms = MultivariateSimulation(PCA(), [sgs() for _ in range(3)])
    with pytest.warns(UserWarning, match=exact("1 samples miss a variable; dropped them")):
        ms.fit(xy, data)
    assert len(ms._state()[1][0][1]) == 59
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        ms.fit(xy, data, impute=True)
    assert len(ms._state()[1][0][1]) == 60
    data[5] = np.nan
    with pytest.warns(UserWarning, match=exact("1 samples miss every variable; dropped them")):
        ms.fit(xy, data, impute=GaussianImputer(components=1, seed=3))
    assert len(ms._state()[1][0][1]) == 59


def test_infinite_values_count_as_missing(small):
    xy, data = small
    data = data.copy()
    data[:3, 2] = np.inf
    ms = MultivariateSimulation(PCA(), [sgs() for _ in range(3)])
    with pytest.warns(UserWarning, match=exact("3 samples miss a variable; dropped them")):
        ms.fit(xy, data)
    ms.fit(xy, data, impute=True)
    assert dict(ms._state()[1])["variable_2"][:3] == [np.inf] * 3  # stored as given
    out = ms.simulate(xy[:3], n=2, seed=1, keep=True)
    assert np.isfinite(out[2].realizations).all()


def test_warning_turned_error_makes_fit_raise(small):
    xy, data = small
    data = data.copy()
    data[0, 0] = np.nan
    ms = MultivariateSimulation(PCA(), [sgs() for _ in range(3)])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning):
            ms.fit(xy, data)
    assert repr(ms) == "MultivariateSimulation(factors=3, fitted=false)"


def test_imputation_of_realization_k_uses_the_stream_after_the_factors(small):
    # Simulated at the samples themselves, realization k returns each sample's row with its
    # gaps filled by an imputation seeded child(child(seed, k), n), n = 3 factors.
    xy, data = small
    data = data.copy()
    data[:10, 2] = np.nan
    ms = MultivariateSimulation(PCA(), [sgs() for _ in range(3)]).fit(xy, data, impute=True)
    seed = 4
    out = ms.simulate(xy, n=3, seed=seed, keep=True)
    filled = []
    for k in range(3):
        s = _realization_seed(_realization_seed(seed, k), 3)
        filled.append(GaussianImputer(components=1, seed=s).fit(data).transform(data))
    for k in range(3):
        for v in range(3):
            np.testing.assert_allclose(out[v].realizations[k], filled[k][:, v], rtol=1e-12, atol=1e-12)
    assert not np.allclose(filled[0][:10, 2], filled[1][:10, 2])


def test_simulate_errors(small, grid):
    xy, data = small
    ms = MultivariateSimulation(PCA(), [sgs() for _ in range(3)])
    with pytest.raises(InvalidInput, match=exact("simulator is not fitted; call fit first")):
        ms.simulate(grid, n=2)
    ms.fit(xy, data)
    with pytest.raises(InvalidInput, match=exact("invalid parameters: need at least one realization")):
        ms.simulate(grid, n=0)
    with pytest.raises(TypeError):
        ms.simulate(grid, quantiles="0.5")


def test_local_anisotropy_is_used(small, grid):
    xy, data = small
    ms = MultivariateSimulation(PCA(), [sgs() for _ in range(3)]).fit(xy, data)
    field = LocalAnisotropy(grid, np.tile([30.0, 0.0, 0.0], (len(grid), 1)), np.tile([1.0, 0.2], (len(grid), 1)))
    plain = ms.simulate(grid, n=2, seed=1, keep=True)
    local = ms.simulate(grid, n=2, seed=1, keep=True, anisotropy=field)
    assert not np.array_equal(plain[0].realizations, local[0].realizations)


# ---- stored form -----------------------------------------------------------------------------------


def test_unfitted_state_round_trip(tmp_path):
    ms = MultivariateSimulation(StepwiseConditional(classes=4), [sgs(), sgs()])
    meta, columns = ms._state()
    state = json.loads(meta)
    assert columns is None
    assert list(state) == ["type", "format", "fitted", "transform", "factors"]
    assert state["fitted"] is False
    assert state["transform"]["type"] == "StepwiseConditional"
    assert list(state["factors"][0]) == ["sgs"] and len(state["factors"][0]["sgs"]) == 2
    ms.to_parquet(tmp_path / "m.parquet")
    loaded = MultivariateSimulation.from_parquet(tmp_path / "m.parquet")
    assert repr(loaded) == "MultivariateSimulation(factors=2, fitted=false)"
    with pytest.raises(InvalidInput, match=exact("simulator is not fitted; call fit first")):
        loaded.simulate(np.zeros((1, 2)), n=1)


@pytest.mark.parametrize("impute", [False, True])
@pytest.mark.parametrize("transform", [PCA, PPMT], ids=["pca", "ppmt"])
def test_parquet_round_trip_simulates_identically(small, grid, tmp_path, transform, impute):
    xy, data = small
    data = data.copy()
    if impute:
        data[:5, 1] = np.nan
    w = np.linspace(0.5, 1.5, len(xy))
    ms = MultivariateSimulation(transform(), [sgs() for _ in range(3)]).fit(
        xy, data, weights=w, holes=np.arange(len(xy)) % 7, impute=impute
    )
    meta, columns = ms._state()
    state = json.loads(meta)
    names = [c[0] for c in columns]
    family = "variable" if impute else "factor"
    assert names == ["x", "y", "z", f"{family}_0", f"{family}_1", f"{family}_2", "weight", "hole"]
    assert ("imputer" in state) is impute
    assert list(state["decorrelation"]) == ["ppmt" if transform is PPMT else "pca"]
    if impute:
        assert dict(columns)["variable_1"][:5] == [None] * 5
    path = tmp_path / "m.parquet"
    ms.to_parquet(path)
    loaded = MultivariateSimulation.from_parquet(path)
    assert loaded._state() == ms._state()
    a = ms.simulate(grid, n=3, seed=8, keep=True)
    b = loaded.simulate(grid, n=3, seed=8, keep=True)
    for x, y in zip(a, b):
        np.testing.assert_array_equal(x.realizations, y.realizations)


def test_state_checks_on_loading(small):
    xy, data = small
    ms = MultivariateSimulation(PCA(), [sgs(), sgs(), sgs()]).fit(xy, data)
    meta, columns = ms._state()
    state = json.loads(meta)

    def load(change=None, cols=columns):
        s = json.loads(meta)
        if change:
            change(s)
        return MultivariateSimulation._from_state(json.dumps(s), cols)

    cases = [
        (lambda s: s.update(factors=[]), "need one simulator per factor"),
        (lambda s: s.pop("decorrelation"), "fitted without a fitted transform"),
        (lambda s: s.pop("factors"), "missing field `factors`"),
        (lambda s: s.pop("transform"), "missing field `transform`"),
        (lambda s: s["factors"].append({"sgs": 3}), "invalid type: integer `3`, expected tuple variant Factor::Sgs"),
        (lambda s: s.update(decorrelation={"pca": state["decorrelation"]["pca"], "maf": 1}),
         "invalid value: map, expected map with a single key"),
        (lambda s: s.update(decorrelation="pca"), "invalid type: unit variant, expected newtype variant"),
        (lambda s: s.update(factors=s["factors"][:2]), "the fitted transform maps 3 variables, not one per factor (2)"),
    ]
    for change, message in cases:
        with pytest.raises(InvalidInput, match=re.escape(message)):
            load(change)
    with pytest.raises(InvalidInput, match="unknown variant `pcb`"):
        load(lambda s: s.update(decorrelation={"pcb": 1}))
    # A null in the weight column loads as a fit without weights.
    cols = [(n, list(v)) for n, v in columns]
    cols[-2] = ("weight", [1.0] * (len(xy) - 1) + [None])
    loaded = load(cols=cols)
    assert all(v is None for v in dict(loaded._state()[1])["weight"])


OVERFLOWS = "invalid parameters: the values are too large: their covariance overflows"


@pytest.mark.parametrize("transform, source", [
    (lambda: PPMT(marginal=False), "data"),  # fit refuses the datum itself
    (PCA, "data"),  # PCA's fit refuses it as well
    (PCA, "saved"),  # a saved factor of that size
    (PPMT, "saved"),
])
def test_values_whose_variance_overflows_are_refused(small, transform, source):
    xy, data = small
    simulators = [sgs(), sgs(), sgs()]
    if source == "data":
        huge = data.copy()
        huge[0] = 1e308
        with pytest.raises(InvalidInput, match=exact(OVERFLOWS)):
            MultivariateSimulation(transform(), simulators).fit(xy, huge)
        return
    meta, columns = MultivariateSimulation(transform(), simulators).fit(xy, data)._state()
    edited = [(n, [1e308] + list(v[1:]) if n == "factor_1" else v) for n, v in columns]
    with pytest.raises(InvalidInput, match=exact(OVERFLOWS)):
        MultivariateSimulation._from_state(meta, edited)


def _perturb(matrix):
    """A dense matrix of the saved state with one entry doubled (or set when zero)."""
    if isinstance(matrix, dict):
        key = next(k for k, v in matrix.items() if isinstance(v, list))
        _perturb(matrix[key])
    elif isinstance(matrix[0], list):
        _perturb(matrix[0])
    else:
        matrix[0] = matrix[0] * 2.0 if matrix[0] != 0 else 1.0


@pytest.mark.parametrize(
    "transform, path",
    [
        (PCA, ["pca", "map", "inverse"]),
        (lambda: MAF(lag=5.0), ["maf", "map", "inverse"]),
        (PPMT, ["ppmt", "dewhiten"]),
    ],
    ids=["pca", "maf", "ppmt"],
)
def test_loading_refuses_an_inverse_that_does_not_undo_the_transform(small, transform, path):
    xy, data = small
    ms = MultivariateSimulation(transform(), [sgs(), sgs(), sgs()]).fit(xy, data)
    meta, columns = ms._state()
    assert MultivariateSimulation._from_state(meta, columns)._state() == (meta, columns)
    state = json.loads(meta)
    node = state["decorrelation"]
    for key in path[:-1]:
        node = node[key]
    _perturb(node[path[-1]])
    with pytest.raises(InvalidInput, match=exact("the inverse of the fitted transform does not undo it")):
        MultivariateSimulation._from_state(json.dumps(state), columns)


def test_loading_refuses_ppmt_steps_its_settings_do_not_make(small):
    xy, data = small
    meta, columns = MultivariateSimulation(PPMT(iterations=3), [sgs(), sgs(), sgs()]).fit(xy, data)._state()
    state = json.loads(meta)
    steps = state["decorrelation"]["ppmt"]["steps"]
    steps.extend(list(steps))
    with pytest.raises(InvalidInput, match=exact("the fitted PPMT model has 6 projection steps, not the 3 of its iterations")):
        MultivariateSimulation._from_state(json.dumps(state), columns)


def test_loading_refuses_a_transform_of_another_shape(small):
    xy, data = small
    meta, columns = MultivariateSimulation(PCA(), [sgs(), sgs(), sgs()]).fit(xy, data)._state()
    # The same variables mapped to two factors: the forward map loses a row.
    other, _ = MultivariateSimulation(PCA(), [sgs(), sgs()]).fit(xy, data[:, :2])._state()
    state = json.loads(meta)
    state["decorrelation"]["pca"]["map"]["forward"] = json.loads(other)["decorrelation"]["pca"]["map"]["forward"]
    with pytest.raises(InvalidInput, match=exact("the inverse of the fitted transform does not undo it")):
        MultivariateSimulation._from_state(json.dumps(state), columns)


def test_cutoffs_none_is_refused(small):
    xy, data = small
    ms = MultivariateSimulation(PCA(), [sgs(), sgs(), sgs()]).fit(xy, data)
    with pytest.raises(TypeError, match=r"is not an instance of 'Sequence\[float\]'"):
        ms.simulate(xy[:3], n=1, cutoffs=None)


@pytest.mark.parametrize("field, value, message", [
    ("n_bands", -1, "invalid value: integer `-1`, expected usize"),
    ("n_bands", 2.5, "invalid type: floating point `2.5`, expected usize"),
    ("seed", -1, "invalid value: integer `-1`, expected u64"),
])
def test_saved_counts_are_read_as_counts(small, field, value, message):
    xy, data = small
    ms = MultivariateSimulation(PCA(), [bands(Search(40.0, max_samples=8)) for _ in range(3)]).fit(xy, data)
    meta, columns = ms._state()
    state = json.loads(meta)
    params = state["factors"][0]["bands"][1]
    (params if field in params else params["search"])[field] = value
    with pytest.raises(InvalidInput, match=exact(message)):
        MultivariateSimulation._from_state(json.dumps(state), columns)


def test_stepwise_decorrelation_reads_back(small):
    xy, data = small
    ms = MultivariateSimulation(StepwiseConditional(classes=3), [sgs(), sgs(), sgs()]).fit(xy, data)
    meta, columns = ms._state()
    assert list(json.loads(meta)["decorrelation"]) == ["stepwise"]
    assert MultivariateSimulation._from_state(meta, columns)._state() == (meta, columns)


# ---- turning-bands factors ---------------------------------------------------------------


def bands(search=None):
    from gralven import TurningBands
    return TurningBands(VARIO, bands=200, search=search or Search(40.0, max_samples=16))


def test_turning_bands_factors_reproduce_correlations(grades, grid):
    xy, data = grades
    ms = MultivariateSimulation(PCA(), [bands(), sgs(), bands()]).fit(xy, data)
    out = ms.simulate(grid, n=20, seed=1, keep=True)
    pooled = np.column_stack([s.realizations.ravel() for s in out])
    np.testing.assert_allclose(np.corrcoef(pooled.T), np.corrcoef(data.T), atol=0.06)
    for v in range(3):
        assert ks(pooled[:, v], data[:, v]) < 0.06


def test_turning_bands_factor_is_a_turning_bands_realization(small, grid):
    xy, data = small
    seed, k = 5, 1
    ms = MultivariateSimulation(PCA(), [bands() for _ in range(3)]).fit(xy, data)
    out = ms.simulate(grid, n=2, seed=seed, keep=[k])
    pca = PCA().fit(data)
    factors = pca.transform(data)
    # Factor j of realization k is one turning-bands field seeded child(child(seed, k), j).
    factor_seed = [_realization_seed(_realization_seed(seed, k), j) for j in range(3)]
    sims = [bands().fit(xy, factors[:, j]).simulate(grid, n=1, seed=factor_seed[j],
                                                     keep=True).realizations[0] for j in range(3)]
    expected = pca.inverse_transform(np.column_stack(sims))
    for v in range(3):
        np.testing.assert_allclose(out[v].realizations[0], expected[:, v], rtol=1e-10, atol=1e-10)


def test_turning_bands_factors_refuse_anisotropy_and_round_trip(small, grid, tmp_path):
    from gralven import LocalAnisotropy
    xy, data = small
    ms = MultivariateSimulation(PCA(), [bands(), sgs(), bands()]).fit(xy, data)
    expected = [s.mean for s in ms.simulate(grid, n=3, seed=2)]
    ms.to_parquet(tmp_path / "ms.parquet")
    loaded = MultivariateSimulation.from_parquet(tmp_path / "ms.parquet")
    for a, b in zip(loaded.simulate(grid, n=3, seed=2), expected):
        np.testing.assert_array_equal(a.mean, b)
    field = LocalAnisotropy(grid, np.tile([30.0, 0.0, 0.0], (len(grid), 1)), np.tile([1.0, 0.2], (len(grid), 1)))
    with pytest.raises(InvalidInput, match=exact("anisotropy needs SGS for every factor")):
        ms.simulate(grid, n=1, anisotropy=field)
