"""Unfolding coordinates between a footwall and a hanging wall, and back."""

import json
import math

import numpy as np
import pytest

import gralven as g
from gralven.errors import InvalidInput

NAN = float("nan")


def grid_wall(z, n=11, lo=0.0, hi=100.0):
    """A surface over [lo, hi]^2 with elevation z(x, y) at the nodes."""
    xs = np.linspace(lo, hi, n)
    x, y = (a.ravel() for a in np.meshgrid(xs, xs, indexing="xy"))
    t = []
    for j in range(n - 1):
        for i in range(n - 1):
            a = i + n * j
            t += [[a, a + 1, a + n + 1], [a, a + n + 1, a + n]]
    return g.Mesh(np.column_stack([x, y, z(x, y)]), np.array(t))


FLAT_FW = grid_wall(lambda x, y: np.full_like(x, 100.0))
FLAT_HW = grid_wall(lambda x, y: np.full_like(x, 110.0))
TILT_FW = grid_wall(lambda x, y: 100.0 + 0.5 * x)
TILT_HW = grid_wall(lambda x, y: 110.0 + 0.5 * x)


def rows_equal(a, b):
    np.testing.assert_allclose(a, b, rtol=0, atol=1e-9, equal_nan=True)


@pytest.mark.parametrize("mode, extrapolate, z, w", [
    ("proportional", False, 105.0, 0.5),
    ("proportional", False, 100.0 - 1e-8, 0.0),  # within the tolerance: clamped onto the wall
    ("proportional", False, 100.0 - 1e-6, NAN),
    ("proportional", False, 111.0, NAN),
    ("proportional", True, 95.0, -0.5),
    ("footwall", False, 104.0, 4.0),
    ("footwall", True, 95.0, -5.0),
    ("hangingwall", False, 104.0, -6.0),
    ("hangingwall", True, 112.0, 2.0),
])
def test_w_by_mode(mode, extrapolate, z, w):
    u = g.Unfold(FLAT_FW, FLAT_HW, mode=mode, extrapolate=extrapolate)
    out = u.transform(np.array([[30.0, 40.0, z]]))
    expected = [NAN] * 3 if math.isnan(w) else [30.0, 40.0, w]
    rows_equal(out, [expected])
    if not math.isnan(w):
        rows_equal(u.inverse(out), [[30.0, 40.0, min(110.0, max(100.0, z)) if not extrapolate else z]])


def test_identical_walls():
    pts = np.array([[50.0, 50.0, 100.0], [50.0, 50.0, 100.1]])
    assert np.isnan(g.Unfold(FLAT_FW, FLAT_FW).transform(pts)).all()
    rows_equal(g.Unfold(FLAT_FW, FLAT_FW, mode="footwall").transform(pts),
               [[50.0, 50.0, 0.0], [NAN] * 3])


def test_nan_rows():
    u = g.Unfold(FLAT_FW, FLAT_HW, reference="footwall")
    pts = np.array([[150.0, 50.0, 105.0], [NAN, 50.0, 105.0], [50.0, 50.0, NAN], [50.0, 50.0, 105.0]])
    out = u.transform(pts)
    assert np.isnan(out[:3]).all() and not np.isnan(out[3]).any()
    assert np.isnan(u.inverse(np.array([[150.0, 50.0, 0.5]]))).all()
    # extrapolating, a NaN z still gives u and v
    rows_equal(g.Unfold(FLAT_FW, FLAT_HW, extrapolate=True).transform(pts[2:3]), [[50.0, 50.0, NAN]])
    # the hanging wall below the footwall accepts nothing
    assert np.isnan(g.Unfold(FLAT_HW, FLAT_FW).transform(pts[3:])).all()


def test_flat_reference_keeps_x_and_y():
    out = g.Unfold(FLAT_FW, FLAT_HW, reference="hangingwall").transform(np.array([[12.5, 77.0, 101.0]]))
    rows_equal(out, [[12.5, 77.0, 0.1]])


def test_inclined_reference_measures_arc_length_and_folds_back():
    u = g.Unfold(TILT_FW, TILT_HW, reference="footwall")
    rng = np.random.default_rng(3)
    xy = rng.uniform(0.0, 100.0, size=(200, 2))
    z = 100.0 + 0.5 * xy[:, 0] + rng.uniform(0.0, 10.0, 200)
    pts = np.column_stack([xy, z])
    out = u.transform(pts)
    # the wall rises 0.5 per unit x: u is x times hypot(1, 0.5); v follows y
    np.testing.assert_allclose(out[:, 0], xy[:, 0] * math.hypot(1.0, 0.5), rtol=1e-12, atol=1e-9)
    np.testing.assert_allclose(out[:, 1], xy[:, 1], atol=1e-9)
    np.testing.assert_allclose(out[:, 2], (z - 100.0 - 0.5 * xy[:, 0]) / 10.0, atol=1e-12)
    back = u.inverse(out)
    np.testing.assert_allclose(back, pts, rtol=0, atol=1e-8)


def test_fit_and_coordinate_forms():
    u = g.Unfold(FLAT_FW, FLAT_HW, mode="footwall", extrapolate=True)
    pts = np.array([[10.0, 10.0, 104.0]])
    assert u.fit(pts) is u
    np.testing.assert_array_equal(u.fit_transform(pts), u.transform(pts))
    rows_equal(u.transform(g.PointSet(pts)), [[10.0, 10.0, 4.0]])
    with pytest.raises(InvalidInput):
        u.transform(np.array([[10.0, math.inf, 0.0]]))


EMPTY = g.Mesh(np.array([[0.0, 0, 0], [1, 0, 0], [0, 1, 0]]), np.zeros((0, 3), dtype=np.int64))


@pytest.mark.parametrize("args, kwargs, message", [
    ((FLAT_FW, FLAT_HW), dict(mode="Proportional"),
     "mode must be 'proportional', 'footwall' or 'hangingwall', got \"Proportional\""),
    ((FLAT_FW, FLAT_HW), dict(mode="x", reference="y"),
     "mode must be 'proportional', 'footwall' or 'hangingwall', got \"x\""),
    ((FLAT_FW, FLAT_HW), dict(reference="top"),
     "reference must be 'footwall' or 'hangingwall', got \"top\""),
    ((EMPTY, EMPTY), dict(), "Invalid mesh: mesh has no triangles"),
])
def test_constructor_failures(args, kwargs, message):
    with pytest.raises(InvalidInput) as e:
        g.Unfold(*args, **kwargs)
    assert str(e.value) == message


@pytest.mark.parametrize("kwargs, name", [
    (dict(footwall=1), "footwall"), (dict(extrapolate=1), "extrapolate"), (dict(mode=None), "mode"),
])
def test_argument_types(kwargs, name):
    args = dict(footwall=FLAT_FW, hangingwall=FLAT_HW)
    args.update(kwargs)
    fw, hw = args.pop("footwall"), args.pop("hangingwall")
    with pytest.raises(TypeError, match=name):
        g.Unfold(fw, hw, **args)


def test_json_round_trip_and_order():
    u = g.Unfold(TILT_FW, TILT_HW, mode="hangingwall", reference="hangingwall", extrapolate=True)
    text = u.to_json()
    assert " " not in text
    assert text.startswith('{"type":"Unfold","format":1,"mode":"hangingwall","extrapolate":true,'
                           '"reference":"hangingwall","footwall":{"vertices":[[0.0,0.0,100.0],')
    back = g.Unfold.from_json(text)
    assert back.to_json() == text
    pts = np.array([[20.0, 30.0, 115.0], [200.0, 0.0, 0.0]])
    np.testing.assert_array_equal(back.transform(pts), u.transform(pts))
    assert '"reference":null' in g.Unfold(FLAT_FW, FLAT_HW).to_json()


def small_wall(z):
    return {"vertices": [[0.0, 0.0, z], [10.0, 0.0, z], [0.0, 10.0, z]], "triangles": [[0, 1, 2]]}


def saved(**changes):
    d = {"type": "Unfold", "format": 1, "mode": "proportional", "extrapolate": False,
         "reference": None, "footwall": small_wall(0.0), "hangingwall": small_wall(1.0)}
    d.update(changes)
    return {k: v for k, v in d.items() if v is not ...}


@pytest.mark.parametrize("changes, w", [
    (dict(reference=...), 0.5),                  # no "reference" key: no reference
    (dict(mode={"footwall": None}), 0.5),        # the map form of a variant
    (dict(comment="kept aside"), 0.5),           # other keys are ignored
    (dict(mode="hangingwall"), -0.5),
])
def test_from_json_reads(changes, w):
    u = g.Unfold.from_json(json.dumps(saved(**changes)))
    rows_equal(u.transform(np.array([[1.0, 1.0, 0.5]])), [[1.0, 1.0, w]])


@pytest.mark.parametrize("changes, message", [
    (dict(footwall={"vertices": small_wall(0.0)["vertices"], "triangles": [[0, 1, 5]]}),
     "triangle index outside the vertices"),
    (dict(footwall={"vertices": small_wall(0.0)["vertices"], "triangles": []}),
     "Invalid mesh: mesh has no triangles"),
    (dict(mode="sideways"), "unknown variant `sideways`"),
    (dict(reference="top"), "unknown variant `top`"),
    (dict(hangingwall=...), "missing field `hangingwall`"),
    (dict(type="PolygonSelector"), "expected a Unfold"),
])
def test_from_json_failures(changes, message):
    with pytest.raises(InvalidInput, match=message):
        g.Unfold.from_json(json.dumps(saved(**changes)))


@pytest.mark.parametrize("mode, extrapolate, unfolded, folded", [
    # z = 0 lies 100 below the footwall; w = 0 is on the footwall
    ("footwall", True, [[10.0, 10.0, -100.0], [20.0, 30.0, -100.0]],
     [[10.0, 10.0, 100.0], [20.0, 30.0, 100.0]]),
    ("proportional", False, [[NAN] * 3] * 2, [[10.0, 10.0, 100.0], [20.0, 30.0, 100.0]]),
])
def test_two_columns_read_at_zero_elevation(mode, extrapolate, unfolded, folded):
    u = g.Unfold(FLAT_FW, FLAT_HW, mode=mode, extrapolate=extrapolate)
    xy = np.array([[10.0, 10.0], [20.0, 30.0]])
    assert u.fit(xy) is u
    rows_equal(u.transform(xy), unfolded)
    rows_equal(u.fit_transform(xy), unfolded)
    rows_equal(u.inverse(xy), folded)
