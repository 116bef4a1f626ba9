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
