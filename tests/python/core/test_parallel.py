"""Parallel loops give bit-identical results whatever the thread count."""

import math

import numpy as np
import pytest

from gralven import _gralven

t = _gralven._testing


@pytest.fixture(scope="module")
def values():
    # Magnitudes spread over many decades, so that any change in the order of
    # the additions shows in the last bits of the sum.
    rng = np.random.default_rng(0)
    return rng.standard_normal(300_001) * 10.0 ** rng.integers(0, 12, 300_001)


@pytest.mark.parametrize("grain", [1, 1000, 4096])
def test_fold_is_independent_of_threads(values, grain):
    one = t.parallel_sum(values, 1, grain)
    assert t.parallel_sum(values, 8, grain) == one
    assert t.parallel_sum(values, 3, grain) == one
    # The partial sums of chunks of `grain` are added in chunk order.
    terms = [math.sin(x) * x for x in values.tolist()]
    expected = 0.0
    for start in range(0, len(terms), grain):
        s = 0.0
        for x in terms[start:start + grain]:
            s += x
        expected += s
    assert one == expected


def test_map_is_independent_of_threads(values):
    one = t.parallel_map(values, 1, 11)
    eight = t.parallel_map(values, 8, 11)
    assert one.tobytes() == eight.tobytes()
    # Each item draws from its own stream child(seed, i).
    z0 = t.normal(t.realization_seed(11, 0), 1)[0]
    x = float(values[0])
    assert one[0] == math.sin(x) * x + z0


def test_empty_input():
    empty = np.zeros(0)
    assert t.parallel_sum(empty, 4) == 0.0
    assert t.parallel_map(empty, 4).size == 0


def test_thread_limit_holds_until_lifted():
    pool = t.thread_count()
    assert pool >= 1
    try:
        assert t.thread_count(2) == min(2, pool)
        assert t.thread_count() == min(2, pool)
        assert t.thread_count(0) == 1
        assert t.thread_count() == 1
    finally:
        assert t.thread_count(pool) == pool
    assert t.thread_count() == pool
