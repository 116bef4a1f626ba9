"""Estimating at a block model whose rows cannot fit in the available memory is
refused up front, before its centroids are built."""

import numpy as np
import pytest

import gralven._memory
from gralven import BlockModel, DualKriging, Search, Variogram, _Estimator
from gralven.errors import InvalidInput

V = Variogram([("spherical", 1.0, 30.0)])
RNG = np.random.default_rng(0)
XY = RNG.uniform(0, 100, (40, 2))
VALUES = RNG.normal(size=40)

ESTIMATORS = {
    "ordinary": (lambda: _Estimator("ordinary", Search(30.0, max_samples=8), V).fit(XY, VALUES), "predict"),
    "nearest": (lambda: _Estimator("nearest", Search(30.0, max_samples=8)).fit(XY, VALUES), "predict"),
    "dual": (lambda: DualKriging(V).fit(XY, VALUES), "DualKriging.predict"),
}


@pytest.mark.parametrize("name", ESTIMATORS)
def test_block_model_beyond_available_memory_is_refused(name, monkeypatch):
    make, what = ESTIMATORS[name]
    estimator = make()
    huge = BlockModel((0, 0, 0), (1, 1, 1), (10**5, 10**5, 1))  # 10^10 blocks, no rows built
    monkeypatch.setattr(gralven._memory, "available", lambda: 1_000_000)
    with pytest.raises(InvalidInput, match=rf"^{what} at 10000000000 blocks needs \d+\.\d GB of memory, more "
                                           r"than the 1\.0 MB available; estimate the model in parts"):
        estimator.predict(huge)
    # A model that fits is estimated as before.
    monkeypatch.setattr(gralven._memory, "available", lambda: 10**12)
    small = BlockModel((0, 0, 0), (10, 10, 1), (10, 10, 1))
    values = np.asarray(estimator.predict(small))
    assert values.shape[0] == 100 and np.isfinite(values).any()
