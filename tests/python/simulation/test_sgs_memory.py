"""SGS refuses up front a simulation whose nodes cannot fit in memory."""

import numpy as np
import pytest

import gralven._memory
from gralven import SGS, BlockModel, Search, Variogram
from gralven.errors import InvalidInput


def test_block_model_beyond_available_memory_is_refused_before_any_work(monkeypatch):
    rng = np.random.default_rng(0)
    sgs = SGS(Variogram([("spherical", 1.0, 30.0)]), Search(30.0, max_samples=8)).fit(
        rng.uniform(0, 100, (50, 2)), rng.normal(size=50))
    model = BlockModel((0, 0, 0), (1, 1, 1), (10**5, 10**5, 1))  # 10^10 blocks, no rows built
    with pytest.raises(InvalidInput, match=r"^SGS of 10000000000 blocks needs \d+\.\d GB of memory, more than "
                                           r"the 1\.0 MB available; simulate the model in parts"):
        monkeypatch.setattr(gralven._memory, "available", lambda: 1_000_000)
        sgs.simulate(model, n=2)


@pytest.mark.parametrize("path, refused", [("shared", None), (None, None), ("random", r"^SGS of 500000 blocks needs \d+\.\d MB of memory")])
def test_each_path_is_charged_its_own_need(monkeypatch, path, refused):
    # 500,000 nodes: the shared path needs about 36 bytes a node, within the
    # 40 MB; the random path holds a realization per thread in flight, more
    # than 80 bytes a node on any thread count.
    rng = np.random.default_rng(0)
    sgs = SGS(Variogram([("spherical", 1.0, 30.0)]), Search(30.0, max_samples=4)).fit(
        rng.uniform(0, 1000, (30, 2)), rng.normal(size=30))
    model = BlockModel((0, 0, 0), (1, 1, 1), (1000, 500, 1))
    monkeypatch.setattr(gralven._memory, "available", lambda: 40_000_000)
    if refused is None:
        assert sgs.simulate(model, n=1, path=path).mean.shape == (500_000,)
    else:
        with pytest.raises(InvalidInput, match=refused):
            sgs.simulate(model, n=1, path=path)


@pytest.mark.parametrize("domains", [
    ["a"] * 500_000,                            # fixed domains
    np.array([["a"] * 500_000]),                # one simulated row for the one realization
])
def test_one_row_of_domains_is_charged_as_fixed_domains(monkeypatch, domains):
    # A single row of domains does not rule out the shared path, so it is
    # charged the shared path's need, within the 40 MB, not the random one's.
    rng = np.random.default_rng(0)
    sgs = SGS(Variogram([("spherical", 1.0, 30.0)]), Search(30.0, max_samples=4)).fit(
        rng.uniform(0, 1000, (30, 2)), rng.normal(size=30), domains="a")
    model = BlockModel((0, 0, 0), (1, 1, 1), (1000, 500, 1))
    monkeypatch.setattr(gralven._memory, "available", lambda: 40_000_000)
    assert sgs.simulate(model, n=1, domains=domains).mean.shape == (500_000,)
