"""Indicator, categorical and multigaussian kriging of targets that share every
sample as their neighbours: the targets are kriged together and each gets
what it gets when predicted alone."""

import numpy as np
import pytest

from gralven import (CategoricalIndicatorKriging, MultigaussianKriging, MultipleIndicatorKriging, Search,
                     Variogram)

EVERY = Search(1e6, max_samples=200)


@pytest.fixture
def data():
    # More samples than the small-system path takes.
    rng = np.random.default_rng(8)
    xy = rng.uniform(0, 100, (90, 2))
    values = np.exp(np.sin(xy[:, 0] / 20.0) + rng.normal(0, 0.4, 90))
    targets = rng.uniform(0, 100, (150, 2))
    return xy, values, targets


def vario(sill=1.0, nugget=0.05):
    return Variogram([("spherical", sill, 40.0)], nugget=nugget)


CASES = [
    ("ordinary indicators", lambda: MultipleIndicatorKriging(vario(0.2), EVERY, [0.8, 1.2, 2.0]),
     lambda v: v, ("mean", "variance", "cdf")),
    ("simple indicators, one variogram per threshold",
     lambda: MultipleIndicatorKriging([vario(0.2, 0.01), vario(0.25), vario(0.2, 0.02)], EVERY,
                                      [0.8, 1.2, 2.0], simple=True),
     lambda v: v, ("mean", "variance", "cdf")),
    ("categories", lambda: CategoricalIndicatorKriging(vario(0.2), EVERY),
     lambda v: (v // 1.0).clip(0, 2).astype(np.int64), ("probabilities",)),
    ("multigaussian", lambda: MultigaussianKriging(vario(0.95), EVERY), lambda v: v, ("mean", "variance")),
]


@pytest.mark.parametrize("name, make, coded, fields", CASES, ids=[c[0] for c in CASES])
def test_targets_kriged_together_match_each_alone(data, name, make, coded, fields):
    xy, values, targets = data
    m = make().fit(xy, coded(values))
    together = m.predict(targets)
    for field in fields:
        assert np.isfinite(np.asarray(getattr(together, field), dtype=float)).all(), field
    for i in range(0, len(targets), 11):
        alone = m.predict(targets[i:i + 1])
        for field in fields:
            np.testing.assert_allclose(np.asarray(getattr(together, field))[i],
                                       np.asarray(getattr(alone, field))[0], atol=1e-9, err_msg=field)
