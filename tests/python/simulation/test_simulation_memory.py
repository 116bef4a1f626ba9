"""Every simulator refuses up front a run whose nodes, summaries or kept
realizations cannot fit in the available memory, before building anything."""

import json

import numpy as np
import pytest

import gralven
import gralven._memory
from gralven import (DSS, PCA, SGS, SIS, SNESIM, BlockModel, ImageQuilting, MultivariateSimulation,
                     Plurigaussian, Search, TurningBands, Variogram)
from gralven.errors import InvalidInput

V = Variogram([("spherical", 1.0, 30.0)])
RNG = np.random.default_rng(0)
XY = RNG.uniform(0, 100, (50, 2))
VALUES = RNG.normal(size=50)
CODES = (VALUES > 0).astype(np.int64)


def search():
    return Search(30.0, max_samples=8)


SIMULATORS = {
    "SGS": lambda: SGS(V, search()).fit(XY, VALUES),
    "DSS": lambda: DSS(V, search()).fit(XY, VALUES),
    "TurningBands": lambda: TurningBands(V, search=search()).fit(XY, VALUES),
    "SIS": lambda: SIS([V, V], search()).fit(XY, CODES),
    "Plurigaussian": lambda: Plurigaussian(V, proportions=[0.5, 0.5]).fit(XY, CODES),
    "MultivariateSimulation": lambda: MultivariateSimulation(
        PCA(), [SGS(V, search()) for _ in range(2)]).fit(XY, np.column_stack([VALUES, VALUES ** 2])),
}


def stripes():
    x, y = np.meshgrid(np.arange(30), np.arange(30))
    return BlockModel((0, 0, 0), (1, 1, 1), (30, 30, 1), attributes={"f": (((x + y) // 4) % 3).ravel().astype(float)})


GRID_SIMULATORS = {
    "SNESIM": lambda: SNESIM(stripes(), "f", template_size=8, n_levels=1),
    "ImageQuilting": lambda: ImageQuilting(stripes(), "f", patch_size=(6, 6, 1), n_best=4),
}


@pytest.mark.parametrize("name", GRID_SIMULATORS)
def test_grid_simulators_refuse_before_building_anything(name, monkeypatch):
    simulator = GRID_SIMULATORS[name]()
    model = BlockModel((0, 0, 0), (1, 1, 1), (10**5, 10**5, 1))
    monkeypatch.setattr(gralven._memory, "available", lambda: 1_000_000)
    with pytest.raises(InvalidInput, match=rf"^{name} of 10000000000 blocks needs \d+\.\d GB of memory, "
                                           r"more than the 1\.0 MB available; simulate the model in parts"):
        simulator.simulate(model, n=2)
    # 2000 realizations kept whole on 10^4 nodes: some 160 MB.
    grid = BlockModel((0, 0, 0), (1, 1, 1), (100, 100, 1))
    monkeypatch.setattr(gralven._memory, "available", lambda: 100_000_000)
    for keep in (True, list(range(2000))):
        with pytest.raises(InvalidInput, match=r" or keep fewer realizations$"):
            simulator.simulate(grid, n=2000, keep=keep)
    # Nothing kept, the same run fits; a small one runs whatever the figure.
    monkeypatch.setattr(gralven._memory, "available", lambda: 1)
    summary = simulator.simulate(BlockModel((0, 0, 0), (1, 1, 1), (12, 12, 1)), n=2)
    assert summary.n == 2


@pytest.mark.parametrize("name", SIMULATORS)
def test_a_block_model_beyond_available_memory_is_refused(name, monkeypatch):
    simulator = SIMULATORS[name]()
    model = BlockModel((0, 0, 0), (1, 1, 1), (10**5, 10**5, 1))  # 10^10 blocks, no rows built
    monkeypatch.setattr(gralven._memory, "available", lambda: 1_000_000)
    with pytest.raises(InvalidInput, match=rf"^{name} of 10000000000 blocks needs \d+\.\d GB of memory, "
                                           r"more than the 1\.0 MB available; simulate the model in parts"):
        simulator.simulate(model, n=2)


# 2000 realizations kept whole at 10^4 targets: some 160 MB.
@pytest.mark.parametrize("name", SIMULATORS)
def test_kept_realizations_beyond_available_memory_are_refused(name, monkeypatch):
    simulator = SIMULATORS[name]()
    targets = RNG.uniform(0, 100, (10**4, 2))
    monkeypatch.setattr(gralven._memory, "available", lambda: 100_000_000)
    with pytest.raises(InvalidInput, match=rf"^{name} of 10000 targets needs \d+\.\d MB of memory, more than "
                                           r"the 100\.0 MB available; simulate fewer targets at a time"
                                           r"(, | or )keep fewer realizations"):
        simulator.simulate(targets, n=2000, keep=True)


def test_quantiles_over_many_realizations_count_every_value(monkeypatch):
    sgs = SIMULATORS["SGS"]()
    targets = RNG.uniform(0, 100, (10**4, 2))
    monkeypatch.setattr(gralven._memory, "available", lambda: 100_000_000)
    with pytest.raises(InvalidInput, match=r"or drop quantiles and tolerances$"):
        sgs.simulate(targets, n=2000, quantiles=[0.5])
    # Without quantiles or kept realizations, the same run holds one round at a time.
    monkeypatch.setattr(gralven._memory, "available", lambda: 1)
    summary = sgs.simulate(targets[:20], n=3)
    assert summary.n == 3 and np.all(np.isfinite(summary.mean))


# The Gibbs sampler holds an n-by-n precision matrix per Gaussian field: 3,000
# data make each one 72 MB.
MANY_XY = RNG.uniform(0, 1000, (3000, 2))
MANY_CODES = (RNG.normal(size=3000) > 0).astype(np.int64)


@pytest.mark.parametrize("call, refused", [
    (lambda: Plurigaussian(V, proportions=[0.5, 0.5]).fit(MANY_XY, MANY_CODES).simulate(XY[:5], n=1),
     r"^Plurigaussian of 3000 data needs 144\.0 MB of memory, more than the 100\.0 MB available; "
     r"condition on fewer data$"),
    (lambda: gralven.gibbs(MANY_XY, np.tile([0.0, np.inf], (3000, 1)), V),
     r"^gibbs of 3000 points needs 144\.0 MB of memory, more than the 100\.0 MB available; "
     r"sample fewer points at a time$"),
])
def test_gibbs_precision_beyond_available_memory_is_refused(call, refused, monkeypatch):
    monkeypatch.setattr(gralven._memory, "available", lambda: 100_000_000)
    with pytest.raises(InvalidInput, match=refused):
        call()


def with_copies(simulator, member, count):
    """The saved state of `simulator` with its `member` list repeated `count` times, loaded back."""
    meta, columns = simulator._state()
    state = json.loads(meta)
    node = state
    for key in member[:-1]:
        node = node[key]
    node[member[-1]] = node[member[-1]] * count
    return type(simulator)._from_state(json.dumps(state), columns)


# Each search pass of a sequential run indexes every node: 1000 passes at 10^4
# targets hold about 1.3 GB.
@pytest.mark.filterwarnings("ignore:.*no draw reaches")
@pytest.mark.parametrize("name, passes", [
    ("SGS", ["search"]), ("DSS", ["search"]), ("MultivariateSimulation", ["factors", 1, "sgs", 1]),
])
def test_loaded_states_with_many_search_passes_are_charged_their_indexes(name, passes, monkeypatch):
    simulator = with_copies(SIMULATORS[name](), passes, 1000)
    targets = RNG.uniform(0, 100, (10**4, 2))
    monkeypatch.setattr(gralven._memory, "available", lambda: 1_000_000_000)
    with pytest.raises(InvalidInput, match=rf"^{name} of 10000 targets needs 1\.\d GB of memory, more than "
                                           r"the 1\.0 GB available; simulate fewer targets at a time$"):
        simulator.simulate(targets, n=1, path="random") if name == "SGS" else simulator.simulate(targets, n=1)
    # One pass over the same targets fits.
    single = with_copies(SIMULATORS[name](), passes, 1)
    result = single.simulate(targets[:500], n=1)
    summaries = result if isinstance(result, list) else [result]
    assert [s.mean.shape for s in summaries] == [(500,)] * len(summaries)


# The band factors and bands of a thousand structures over a 100 m box: some
# 660 MB.
def test_loaded_states_with_many_structures_are_charged_their_bands(monkeypatch):
    simulator = with_copies(SIMULATORS["TurningBands"](), ["variogram", "structures"], 1000)
    monkeypatch.setattr(gralven._memory, "available", lambda: 300_000_000)
    with pytest.raises(InvalidInput, match=r"^TurningBands bands of 1000 structures needs \d+\.\d MB of memory, "
                                           r"more than the 300\.0 MB available; give a larger step, fewer "
                                           r"bands or fewer structures$"):
        simulator.simulate(XY[:20], n=1)
    single = with_copies(SIMULATORS["TurningBands"](), ["variogram", "structures"], 1)
    assert single.simulate(XY[:20], n=1).mean.shape == (20,)
