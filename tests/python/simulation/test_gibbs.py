import re

import numpy as np
import pytest

from gralven import PointSet, Variogram, gibbs
from gralven.errors import InvalidInput


def exact(text):
    return "^" + re.escape(text) + "$"


V = Variogram([("spherical", 2.0, 10.0)])
XY = np.array([[0.0, 0.0], [3.0, 0.0], [6.0, 0.0], [9.0, 0.0]])


def test_every_value_stays_within_its_bounds():
    bounds = np.array([[0.0, np.inf], [-np.inf, -0.5], [0.5, 0.5], [-1.0, 1.0]])
    for seed in range(20):
        x = gibbs(XY, bounds, V, seed=seed)
        assert x.dtype == np.float64 and x.shape == (4,)
        assert np.all(x >= bounds[:, 0]) and np.all(x <= bounds[:, 1])
        assert x[2] == 0.5


def test_far_tail_gives_the_nearest_bound():
    # The interval (10, inf) of a standard Gaussian carries under 1e-12.
    x = gibbs(XY[:1], [[10.0, np.inf]], V)
    assert x[0] == 10.0


def test_unbounded_draws_follow_the_correlation():
    # Two points at lag 3 of a spherical range 10: correlation 1 - 1.5*0.3 + 0.5*0.027.
    rho = 1 - 1.5 * 0.3 + 0.5 * 0.3**3
    draws = np.array([gibbs(XY[:2], [[-np.inf, np.inf]] * 2, V, iterations=1, burn_in=0, seed=s)
                      for s in range(3000)])
    assert abs(draws.mean()) < 0.05
    np.testing.assert_allclose(draws.std(axis=0), 1.0, atol=0.05)
    assert abs(np.corrcoef(draws.T)[0, 1] - rho) < 0.05


def test_same_seed_same_draw_other_seed_other_draw():
    bounds = [[-np.inf, np.inf]] * 4
    a = gibbs(XY, bounds, V, seed=5)
    np.testing.assert_array_equal(gibbs(PointSet(XY), bounds, V, seed=5), a)
    assert not np.array_equal(gibbs(XY, bounds, V, seed=6), a)
    # Zero iterations still run one sweep: the start alone would differ.
    assert not np.array_equal(gibbs(XY, bounds, V, iterations=0, burn_in=0, seed=5),
                              gibbs(XY, bounds, V, iterations=0, burn_in=1, seed=5))


def test_coincident_points_with_a_pure_nugget_are_sampled():
    nugget = Variogram([], nugget=1.0)
    x = gibbs([[0.0, 0.0], [0.0, 0.0]], [[0.0, np.inf], [0.0, np.inf]], nugget)
    assert np.all(x >= 0.0)


@pytest.mark.parametrize(
    "coords, bounds, message",
    [
        (XY, np.zeros((4, 3)), "bounds must have shape (n, 2)"),
        (XY, np.zeros((3, 2)), "bounds: expected 4 values, got 3"),
        (XY, [[1.0, 0.0]] * 4, "invalid parameters: bound hi < lo"),
        (XY, [[np.nan, 0.0]] * 4, "invalid parameters: bounds must not be NaN"),
        (np.zeros((0, 2)), np.zeros((0, 2)), "insufficient data: no sites"),
        ([[0.0, np.nan]], [[0.0, 1.0, 2.0]], "coordinates must be finite"),
    ],
)
def test_errors(coords, bounds, message):
    with pytest.raises(InvalidInput, match=exact(message)):
        gibbs(coords, bounds, V)


@pytest.mark.parametrize("name", ["iterations", "burn_in", "seed"])
def test_negative_counts_are_refused(name):
    with pytest.raises((TypeError, OverflowError, InvalidInput), match=name):
        gibbs(XY, [[-1.0, 1.0]] * 4, V, **{name: -1})


@pytest.mark.parametrize("iterations, burn_in", [(2**64 - 1, 50), (2**63, 2**63), (0, 2**64 - 1)])
def test_sweeps_beyond_the_largest_count_are_refused(iterations, burn_in):
    # Their sum would wrap round to a handful of sweeps; iterations 0 counts as 1.
    with pytest.raises(InvalidInput, match=exact(
            "invalid parameters: iterations (at least 1) + burn_in must be below 2^64; give fewer sweeps")):
        gibbs(XY, [[-1.0, 1.0]] * 4, V, iterations=iterations, burn_in=burn_in)


def test_points_in_another_length_unit_than_the_ranges_are_refused():
    feet = Variogram([("spherical", 2.0, 10.0)], length_unit="ft")
    points = PointSet(np.c_[XY, np.zeros(4)], length_unit="m")
    bounds = [[-1.0, 1.0]] * 4
    with pytest.raises(InvalidInput, match=exact(
            "the variogram and search lengths are in ft and samples in m; "
            "convert one with to_length_unit('ft')")):
        gibbs(points, bounds, feet)
    # One unit on both sides, or none on either, draws as before.
    same = gibbs(PointSet(np.c_[XY, np.zeros(4)], length_unit="ft"), bounds, feet, seed=3)
    assert np.array_equal(same, gibbs(XY, bounds, V, seed=3))
