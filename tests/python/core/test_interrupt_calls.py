"""Ctrl-C stops the long calls of fields, trends, transforms and block tools."""

import os
import signal
import threading
import time

import numpy as np
import pytest

import gralven
from gralven import PPMT, LocalAnisotropy, detrend

RNG = np.random.default_rng(1)
# Every point within reach of every other: each location gathers all of them.
CLOUD = RNG.uniform(0, 100, (60_000, 3))
SMALL = RNG.uniform(0, 100, (300, 3))


def field():
    return LocalAnisotropy.from_points(SMALL, k=10)


def kernel_trend():
    values = SMALL[:, 0] + RNG.normal(size=len(SMALL))
    return detrend(SMALL, values, bandwidth=[5.0, 20.0])[0]


def ppmt():
    return PPMT(iterations=20_000, candidates=1).fit(RNG.normal(size=(200, 3)))


# Each case: a builder of the object (or None), the call that would run for
# minutes or more, and a short call on the same object that must still work
# afterwards and give what it gave before.
CASES = {
    "field_from_points": (lambda: None,
                          lambda _: LocalAnisotropy.from_points(CLOUD, k=len(CLOUD)),
                          lambda _: LocalAnisotropy.from_points(SMALL, k=10).angles),
    "field_smooth": (field, lambda f: f.at(CLOUD).smooth(1e9), lambda f: f.smooth(10.0).angles),
    "kernel_trend_fit": (lambda: np.linspace(1e3, 1e6, 64),
                         lambda widths: detrend(CLOUD, CLOUD[:, 0], bandwidth=widths),
                         lambda _: detrend(SMALL, SMALL[:, 0], bandwidth=[5.0, 20.0])[1]),
    "kernel_trend_predict": (kernel_trend, lambda t: t.predict(CLOUD[:, :3].repeat(50, 0)),
                             lambda t: t.predict(SMALL[:5])),
    "ppmt_transform": (ppmt, lambda p: p.transform(RNG.normal(size=(200_000, 3))),
                       lambda p: p.transform(SMALL[:5] / 100)),
    "ppmt_inverse": (ppmt, lambda p: p.inverse_transform(RNG.normal(size=(200_000, 3))),
                     lambda p: p.inverse_transform(SMALL[:5] / 100)),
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
