import math

import numpy as np
import pytest

import gralven
from gralven import PointSet
from gralven.errors import InvalidInput

api = getattr(gralven, "h_scatter")

LINE = np.array([[0, 0, 0], [1, 0, 0], [3, 0, 0]], float)


def reference(coords, values, lag, tol, direction=None, other=None):
    """Pairs by brute force in the documented order: tails by x (stable), heads by x."""
    coords = np.asarray(coords, float)
    values = np.asarray(values, float)
    tails = values if other is None else np.asarray(other, float)
    order = np.argsort(coords[:, 0], kind="stable")
    if direction is not None:
        az, dip, ang = (math.radians(a) for a in direction)
        u = np.array([math.sin(az) * math.cos(dip), math.cos(az) * math.cos(dip), -math.sin(dip)])
        k = math.cos(ang)
    head, tail = [], []
    for t in order:
        for h in order:
            if h == t:
                continue
            d = coords[h] - coords[t]
            s = math.sqrt(float(d @ d))
            if s == 0 or abs(s - lag) > tol:
                continue
            if direction is not None and k > float(d @ u) / s:
                continue
            if math.isnan(values[h]) or math.isnan(tails[t]):
                continue
            head.append(values[h])
            tail.append(tails[t])
    return head, tail


def pearson(h, t):
    n = len(h)
    if n < 2:
        return math.nan
    mh, mt = sum(h) / n, sum(t) / n
    sht = sum((a - mh) * (b - mt) for a, b in zip(h, t))
    shh = sum((a - mh) ** 2 for a in h)
    stt = sum((b - mt) ** 2 for b in t)
    return sht / math.sqrt(shh * stt) if shh * stt > 0 else math.nan


@pytest.mark.parametrize(
    "kwargs, head, tail, r",
    [
        ({}, [2.0, 1.0], [1.0, 2.0], -1.0),
        ({"azimuth": 90}, [2.0], [1.0], math.nan),
        ({"azimuth": 270}, [1.0], [2.0], math.nan),
        # east within a tolerance that still reaches the pair; north does not
        ({"azimuth": 60, "angle_tolerance": 31}, [2.0], [1.0], math.nan),
        ({"azimuth": 0}, [], [], math.nan),
        # at right angles the pair is out at 90 degrees (cos 90° rounds above 0), in just past
        ({"azimuth": 0, "angle_tolerance": 90}, [], [], math.nan),
        ({"azimuth": 0, "angle_tolerance": 91}, [2.0, 1.0], [1.0, 2.0], -1.0),
        # a dip is ignored without an azimuth
        ({"dip": 45}, [2.0, 1.0], [1.0, 2.0], -1.0),
        ({"other": [10.0, 20.0, 30.0]}, [2.0, 1.0], [10.0, 20.0], -1.0),
    ],
)
def test_line_of_three(kwargs, head, tail, r):
    h, t, rr = api(LINE, [1.0, 2.0, 3.0], 1, 0.5, **kwargs)
    assert isinstance(h, np.ndarray) and h.dtype == np.float64
    assert isinstance(t, np.ndarray) and t.dtype == np.float64
    assert type(rr) is float
    assert h.tolist() == head and t.tolist() == tail
    assert (math.isnan(rr) and math.isnan(r)) or rr == r


def test_dip_is_positive_downward():
    pts = np.array([[0, 0, 0], [0, 0, -2]], float)
    h, t, _ = api(pts, [1.0, 5.0], 2, 0, azimuth=0, dip=90)
    assert h.tolist() == [5.0] and t.tolist() == [1.0]
    h, t, _ = api(pts, [1.0, 5.0], 2, 0, azimuth=0, dip=-90)
    assert h.tolist() == [1.0] and t.tolist() == [5.0]


@pytest.mark.parametrize(
    "coords, values, lag, tol, head",
    [
        # coincident samples never pair, whatever the lag window
        ([[0, 0, 0], [0, 0, 0]], [1.0, 2.0], 0.5, 1, []),
        # tolerance 0 keeps only separations exactly equal to the lag
        ([[0, 0, 0], [2, 0, 0], [2.5, 0, 0]], [1.0, 2.0, 3.0], 2, 0, [2.0, 1.0]),
        # the ends of lag +- tolerance count
        ([[0, 0, 0], [1, 0, 0], [4, 0, 0]], [1.0, 2.0, 3.0], 2, 1, [2.0, 1.0, 3.0, 2.0]),
        # separation along y only: outside the x slab test yet within reach
        ([[0, 0, 0], [0, 1, 0], [0, 5, 0]], [1.0, 2.0, 3.0], 1, 0, [2.0, 1.0]),
        # a NaN at either end drops the pair
        ([[0, 0, 0], [1, 0, 0], [2, 0, 0]], [1.0, math.nan, 3.0], 1, 0, []),
        # -0.0 and +0.0 are one x for the window
        ([[-0.0, 0, 0], [1, 0, 0]], [1.0, 2.0], 1, 0, [2.0, 1.0]),
        # two-column coordinates
        ([[0, 0], [3, 4]], [1.0, 2.0], 5, 0, [2.0, 1.0]),
        ([[0, 0, 0], [10, 0, 0]], [1.0, 2.0], 1, 0.5, []),
    ],
)
def test_pair_selection(coords, values, lag, tol, head):
    h, t, r = api(np.array(coords, float), values, lag, tol)
    assert h.tolist() == head
    if not head:
        assert t.size == 0 and math.isnan(r)


def test_no_spread_gives_nan():
    _, _, r = api(LINE, [4.0, 4.0, 4.0], 1, 0.5)
    assert math.isnan(r)


@pytest.mark.parametrize("direction", [None, (30.0, 0.0, 22.5), (200.0, 20.0, 45.0), (0.0, 90.0, 10.0)])
@pytest.mark.parametrize("with_other", [False, True])
def test_matches_brute_force(direction, with_other):
    rng = np.random.default_rng(7)
    n = 700  # several worker tasks
    # repeated x values: ties keep row order
    coords = np.column_stack([rng.integers(0, 40, n).astype(float), rng.random(n) * 10, rng.random(n) * 3])
    values = rng.normal(size=n)
    values[rng.random(n) < 0.05] = np.nan
    other = rng.normal(size=n) if with_other else None
    kwargs = {}
    if direction is not None:
        kwargs = dict(azimuth=direction[0], dip=direction[1], angle_tolerance=direction[2])
    if with_other:
        kwargs["other"] = other
    h, t, r = api(coords, values, 3.0, 1.0, **kwargs)
    eh, et = reference(coords, values, 3.0, 1.0, direction, other)
    assert len(eh) > 40
    assert h.tolist() == eh and t.tolist() == et
    assert r == pytest.approx(pearson(eh, et), rel=1e-12, abs=1e-15)
    if direction is None and not with_other:
        # every pair in both orientations: the two lists hold the same values
        assert sorted(h.tolist()) == sorted(t.tolist())


def test_columns_of_a_point_set():
    p = PointSet(LINE, {"au": [1.0, 2.0, 3.0], "cu": [10.0, 20.0, 30.0]})
    h, t, r = api(p, "au", 1, 0.5, other="cu")
    assert h.tolist() == [2.0, 1.0] and t.tolist() == [10.0, 20.0] and r == -1.0
    with pytest.raises(KeyError):
        api(p, "ag", 1, 0.5)
    with pytest.raises(KeyError):
        api(p, "au", 1, 0.5, other="ag")


@pytest.mark.parametrize(
    "values, lag, tol, kwargs, message",
    [
        ([1.0, 2.0], 1, 0.5, {}, "expected 3 values, got 2"),
        ([1.0, 2.0, 3.0], 1, 0.5, {"other": [1.0, 2.0, 3.0, 4.0]}, "expected 3 values, got 4"),
        ([1.0, math.inf, 3.0], 1, 0.5, {}, "values must be finite or NaN"),
        ([1.0, 2.0, 3.0], 1, 0.5, {"other": [1.0, -math.inf, 3.0]}, "values must be finite or NaN"),
        ([1.0, 2.0, 3.0], 0, 0.5, {}, "lag must be positive and tolerance >= 0"),
        ([1.0, 2.0, 3.0], -1, 0.5, {}, "lag must be positive and tolerance >= 0"),
        ([1.0, 2.0, 3.0], math.nan, 0.5, {}, "lag must be positive and tolerance >= 0"),
        ([1.0, 2.0, 3.0], 1, -0.1, {}, "lag must be positive and tolerance >= 0"),
        ([1.0, 2.0, 3.0], 1, math.nan, {}, "lag must be positive and tolerance >= 0"),
        ([1.0, 2.0, 3.0], 1, 0.5, {"azimuth": 90.0, "angle_tolerance": -5.0},
         "angle_tolerance must be between 0 and 180 degrees"),
        ([1.0, 2.0, 3.0], 1, 0.5, {"azimuth": 90.0, "angle_tolerance": math.nan},
         "angle_tolerance must be between 0 and 180 degrees"),
        ([1.0, 2.0, 3.0], 1, 0.5, {"azimuth": 90.0, "angle_tolerance": 181.0},
         "angle_tolerance must be between 0 and 180 degrees"),
        ([1.0, 2.0, 3.0], 1, 0.5, {"azimuth": math.nan}, "azimuth and dip must be finite"),
        ([1.0, 2.0, 3.0], 1, 0.5, {"azimuth": 0.0, "dip": math.inf}, "azimuth and dip must be finite"),
    ],
)
def test_invalid_input(values, lag, tol, kwargs, message):
    with pytest.raises(InvalidInput) as e:
        api(LINE, values, lag, tol, **kwargs)
    assert str(e.value) == "invalid input: " + message


def test_arguments():
    assert api.__text_signature__ == (
        "(coords, values, lag, tolerance, *, azimuth=None, dip=0.0, angle_tolerance=22.5, other=None)"
    )
    with pytest.raises(TypeError):
        api(LINE, [1.0, 2.0, 3.0], 1, 0.5, 90)
    with pytest.raises(InvalidInput):
        api(np.array([[0, 0, 0], [math.nan, 0, 0]]), [1.0, 2.0], 1, 0.5)
