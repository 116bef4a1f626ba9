"""Ctrl-C during long engine calls: KeyboardInterrupt soon after, objects intact."""

import os
import signal
import threading
import time

import numpy as np
import pytest

import gralven
from gralven import (SGS, MultigaussianKriging, MultipleIndicatorKriging, Search, Variogram,
                     _Estimator)

RNG = np.random.default_rng(0)
XY = RNG.uniform(0, 100, (200, 2))
Z = RNG.normal(size=200)
VARIO = Variogram([("spherical", 1.0, 30.0)])
TARGETS = RNG.uniform(0, 100, (50, 2))


def sgs():
    return SGS(VARIO, Search(30.0, max_samples=8)).fit(XY, Z)


# A search over every one of 20,000 samples: each target solves a system of 200.
MANY_XY = RNG.uniform(0, 100, (20_000, 2))
MANY_Z = RNG.normal(size=20_000)
WIDE = Search(1e9, max_samples=200)
MANY_TARGETS = RNG.uniform(0, 100, (10**6, 2))


def wide(cls, *args):
    return lambda: cls(VARIO, WIDE, *args).fit(MANY_XY, MANY_Z if args else np.exp(MANY_Z))


def block_estimator():
    return _Estimator("block", Search(50.0, max_samples=8), VARIO, size=(5, 5),
                      discretization=(100, 100, 100)).fit(XY, Z)


# Each case: a builder of the object (or None), the call that would run for
# hours, and a short call on the same object that must still work afterwards.
CASES = {
    "sgs": (sgs, lambda s: s.simulate(TARGETS, n=10**9),
            lambda s: s.simulate(TARGETS, n=2, seed=3).mean),
    # A block of 10^6 points takes 10^12 covariances: no block is short, so
    # the fitted state stands in for a call.
    "block_kriging": (block_estimator, lambda e: e.predict(RNG.uniform(0, 100, (10**4, 2))),
                      lambda e: np.append(e.values, len(e._state()[0]))),
    "multigaussian_kriging": (wide(MultigaussianKriging),
                              lambda m: m.predict(MANY_TARGETS),
                              lambda m: m.predict(TARGETS[:5]).mean),
    "indicator_kriging": (wide(MultipleIndicatorKriging, [-0.5, 0.0, 0.5]),
                          lambda m: m.predict(MANY_TARGETS),
                          lambda m: m.predict(TARGETS[:5]).mean),
    "cross_validation": (lambda: _Estimator("ordinary", WIDE, VARIO).fit(MANY_XY, MANY_Z),
                         lambda e: e.cross_validate(),
                         lambda e: e.predict(TARGETS[:5])),
    "weight_declustering": (lambda: _Estimator("ordinary", WIDE, VARIO),
                            lambda e: e._declustering(MANY_XY, MANY_Z, MANY_TARGETS),
                            lambda e: e._declustering(XY, Z, TARGETS).weights),
    "cell_declustering": (lambda: None,
                          lambda _: gralven.cell_declustering(XY, Z, cell_size=10.0, offsets=10**9),
                          lambda _: gralven.cell_declustering(XY, Z, cell_size=10.0, offsets=3).weights),
    "experimental_variogram": (
        lambda: (RNG.uniform(0, 1000, (300_000, 2)), RNG.normal(size=300_000)),
        lambda d: gralven.experimental_variogram(d[0], d[1], 0.01, 655.36),  # 65,536 lags
        lambda d: gralven.experimental_variogram(d[0][:500], d[1][:500], 10.0, 100.0).gammas),
    # Every pair of 300,000 points lies within the lags.
    "variogram_map": (
        lambda: (RNG.uniform(0, 1000, (300_000, 2)), RNG.normal(size=300_000)),
        lambda d: gralven.variogram_map(d[0], d[1], 50.0, 2000.0),
        lambda d: gralven.variogram_map(d[0][:500], d[1][:500], 50.0, 500.0).gammas),
    "variogram_volume": (
        lambda: (RNG.uniform(0, 1000, (300_000, 3)), RNG.normal(size=300_000)),
        lambda d: gralven.variogram_volume(d[0], d[1], 100.0, 2000.0),
        lambda d: gralven.variogram_volume(d[0][:500], d[1][:500], 50.0, 500.0).ranges),
    "experimental_transiogram": (
        lambda: (RNG.uniform(0, 1000, (300_000, 3)), RNG.integers(0, 3, 300_000)),
        lambda d: gralven.experimental_transiogram(d[0], d[1], 50.0, 2000.0),
        lambda d: gralven.experimental_transiogram(d[0][:500], d[1][:500], 50.0, 500.0)[2]),
}


@pytest.mark.parametrize("name", list(CASES))
def test_ctrl_c_stops_a_long_call(name):
    build, long_call, short_call = CASES[name]
    obj = build()
    before = np.asarray(short_call(obj))
    sent = []

    def interrupt():
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    timer = threading.Timer(0.3, interrupt)
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            long_call(obj)
        raised = time.monotonic()
    finally:
        timer.cancel()
    # Well under a second on an idle machine; the margin is for loaded ones.
    assert sent and raised - sent[0] < 2.0
    # The interruption leaves nothing behind: the next call gives what it gave before.
    np.testing.assert_array_equal(np.asarray(short_call(obj)), before)
