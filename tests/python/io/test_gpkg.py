"""GeoPackage geometry blobs: encoded blobs checked byte by byte, blobs built
here from the published layout decoded, and malformed blobs refused."""

import struct

import numpy as np
import pytest
import shapely
import shapely.geometry as sg

import gralven
from gralven import PointSet, Polylines
from gralven.errors import InvalidInput
from ring_cases import TOUCHING, assert_grouped, exact_inside, nested_features, previous_inside, previous_polygons

decode = gralven._decode_geometries
encode = gralven._encode_geometries


def gp(wkb, flags=0x01, envelope=b""):
    return b"GP\x00" + bytes([flags]) + struct.pack("<i", 4326) + envelope + wkb


def wkb_line(points, code=2, bo="<"):
    dims = len(points[0]) if points else 2
    body = b"".join(struct.pack(bo + "d" * dims, *p) for p in points)
    return (b"\x01" if bo == "<" else b"\x00") + struct.pack(bo + "II", code, len(points)) + body


def wkb_polygon(rings, code=3):
    out = b"\x01" + struct.pack("<II", code, len(rings))
    for ring in rings:
        out += struct.pack("<I", len(ring)) + b"".join(struct.pack("<dd", *p) for p in ring)
    return out


def wkb_multi(code, members):
    return b"\x01" + struct.pack("<II", code, len(members)) + b"".join(members)


def wkb_point(x, y, code=1):
    return b"\x01" + struct.pack("<Idd", code, x, y)


def test_point_blob_bytes():
    kind, blobs = encode(PointSet(np.array([[1.0, 2.0, 3.0]])), -1)
    assert kind == "POINT"
    assert blobs == [b"GP\x00\x01" + struct.pack("<i", -1) + b"\x01" + struct.pack("<I3d", 1001, 1, 2, 3)]
    assert len(blobs[0]) == 37
    kinds, v, offsets, rows, closed = decode(blobs)
    assert kinds == [1] and offsets == [0, 1] and rows == [0] and closed == [False]
    np.testing.assert_array_equal(v, [[1, 2, 3]])


def test_line_blob_bytes():
    line = np.array([[0, 0, 5], [2, 1, 7.0]])
    kind, (blob,) = encode(Polylines([line]), 7)
    assert kind == "MULTILINESTRING"
    assert blob[:8] == b"GP\x00\x05" + struct.pack("<i", 7)
    assert struct.unpack("<6d", blob[8:56]) == (0, 2, 0, 1, 5, 7)
    assert blob[56:] == b"\x01" + struct.pack("<II", 1005, 1) + b"\x01" + struct.pack("<II", 1002, 2) + \
        line.astype("<f8").tobytes()


def test_polygons_grouped_and_oriented():
    cw = np.array([[0, 0, 0], [0, 4, 0], [4, 4, 0], [4, 0, 0.0]])
    hole_ccw = np.array([[1, 1, 0], [2, 1, 0], [2, 2, 0], [1, 2, 0.0]])
    inner = np.array([[1.2, 1.2, 0], [1.8, 1.2, 0], [1.8, 1.8, 0.0]])
    far = cw + [10, 0, 0]
    g = Polylines([cw, hole_ccw, inner, far], closed=True, features=[0, 0, 0, 1])
    kind, blobs = encode(g, 0)
    assert kind == "MULTIPOLYGON"
    kinds, v, offsets, rows, closed = decode(blobs)
    assert kinds == [6, 6] and rows == [0, 0, 0, 1] and all(closed)
    rings = [v[offsets[k]:offsets[k + 1], :2] for k in range(4)]
    assert [len(r) for r in rings] == [4, 4, 3, 4]
    # The outer and the inner ring come out counter-clockwise, the hole clockwise.
    assert [sg.LinearRing(r).is_ccw for r in rings] == [True, False, True, True]
    # Three nested rings: the outer with its hole, then the inner ring alone.
    wkb = blobs[0][56:]
    assert struct.unpack("<I", wkb[5:9]) == (2,)
    assert sg.Polygon(rings[0]).equals(sg.Polygon(cw[:, :2]))


@pytest.mark.parametrize("case", TOUCHING, ids=lambda c: c.name)
def test_rings_that_touch_are_grouped_by_their_side(case):
    _, (blob,) = encode(Polylines(list(case.rings), closed=True, features=[0] * len(case.rings)), 0)
    assert_grouped(shapely.from_wkb(blob[56:]), case)


def blob_of(polygons, srs_id):
    """A MultiPolygon Z blob with its envelope, by the published layout."""
    v = np.vstack([r for p in polygons for r in p])
    lo, hi = v.min(axis=0), v.max(axis=0)
    out = b"GP\x00\x05" + struct.pack("<i6d", srs_id, lo[0], hi[0], lo[1], hi[1], lo[2], hi[2])
    out += b"\x01" + struct.pack("<II", 1006, len(polygons))
    for p in polygons:
        out += b"\x01" + struct.pack("<II", 1003, len(p))
        for r in p:
            out += struct.pack("<I", len(r)) + r.astype("<f8").tobytes()
    return out


def test_rings_apart_are_grouped_as_by_their_first_vertex():
    # Where no ring's first vertex lies on another ring, the blobs are those
    # the first-vertex rule gives, byte for byte as ever; where it lies
    # within rounding of an edge, on the side it exactly lies, as `contains`
    # puts it, and no longer on the side the former arithmetic gave.
    features, near = nested_features(np.random.default_rng(56), 40)
    assert any(previous_inside(ring, p) != Polylines([ring], closed=True).contains([p])[0] for ring, p in near)
    assert all(exact_inside(ring, p) == Polylines([ring], closed=True).contains([p])[0] for ring, p in near)
    g = Polylines([r for f in features for r in f], closed=True,
                  features=[k for k, f in enumerate(features) for _ in f])
    _, blobs = encode(g, 3)
    assert blobs == [blob_of(previous_polygons(rings, exact_inside), 3) for rings in features]
    assert blobs != [blob_of(previous_polygons(rings), 3) for rings in features]


@pytest.mark.parametrize("code", [2, 1002, 2002, 3002, 0x80000002])
def test_line_type_codes(code):
    dims = {2: 2, 1002: 3, 2002: 3, 3002: 4, 0x80000002: 3}[code]
    pts = [tuple(float(i * 10 + d) for d in range(dims)) for i in range(2)]
    kinds, v, *_ = decode([gp(wkb_line(pts, code))])
    assert kinds == [2]
    z = [p[2] if code in (1002, 3002, 0x80000002) else 0.0 for p in pts]
    np.testing.assert_array_equal(v, [[p[0], p[1], zz] for p, zz in zip(pts, z)])


@pytest.mark.parametrize("flags, skip", [(0x03, 32), (0x05, 48), (0x07, 48), (0x09, 64)])
def test_envelope_sizes_and_big_endian(flags, skip):
    pts = [(1.0, 2.0), (3.0, 4.0)]
    little = decode([gp(wkb_line(pts), flags, bytes(skip))])
    big = decode([gp(wkb_line(pts, bo=">"), flags, bytes(skip))])
    assert little[0] == big[0] == [2]
    np.testing.assert_array_equal(little[1], big[1])


def test_decoded_shapes():
    square = [(0, 0), (1, 0), (1, 1), (0, 1), (0, 0)]
    open_ring = [(0, 0), (1, 0), (1, 1)]
    blobs = [
        None,
        gp(wkb_point(float("nan"), float("nan"))),
        gp(wkb_multi(6, [])),
        gp(wkb_line([])),
        gp(wkb_multi(6, [wkb_polygon([square, open_ring]), wkb_polygon([square, square])])),
        gp(wkb_multi(4, [wkb_point(1, 2), wkb_point(3, 4)])),
        gp(wkb_polygon([square]) + b"trailing"),
    ]
    blobs[1] = blobs[1][:3] + b"\x11" + blobs[1][4:]  # the empty flag changes nothing
    kinds, v, offsets, rows, closed = decode(blobs)
    assert kinds == [0, 1, 6, 2, 6, 4, 3]
    assert rows == [3, 4, 4, 4, 4, 5, 5, 6]
    assert closed == [False, True, True, True, True, False, False, True]
    assert np.diff(offsets).tolist() == [0, 4, 3, 4, 4, 1, 1, 4]
    empty = decode([])
    assert empty[0] == [] and empty[1].shape == (0, 3) and empty[2:] == ([0], [], [])


@pytest.mark.parametrize("blob, message", [
    (b"GP\x00\x01\x00\x00\x00", "not a GeoPackage geometry"),
    (b"XY\x00\x01\x00\x00\x00\x00" + wkb_point(1, 2), "not a GeoPackage geometry"),
    (gp(wkb_point(1, 2), 0x20), "extended geometry types are not supported"),
    (gp(wkb_point(1, 2), 0x0A), "invalid envelope code"),
    (gp(b"", 0x05, bytes(48)), "geometry is truncated"),
    (gp(wkb_line([(0, 0), (1, 1)])[:-3]), "geometry is truncated"),
    (gp(b"\x01" + struct.pack("<II", 2, 0xFFFFFFFF)), "geometry is truncated"),
    (gp(b"\x02" + struct.pack("<I", 1)), "invalid WKB byte order"),
    (gp(wkb_multi(7, [])), "WKB geometry type 7 is not supported"),
    (gp(wkb_multi(0x80000007, [])), "WKB geometry type 2147483655 is not supported"),
    (gp(wkb_multi(4, [wkb_line([(0, 0), (1, 1)])])), "multi-geometry member of the wrong type"),
    # Vertices every container refuses; only x and y both NaN (the empty point) pass.
    (gp(wkb_line([(0, 0), (float("nan"), 1)])), "coordinates must be finite"),
    (gp(wkb_line([(0, 0, 0), (1, 1, float("-inf"))], code=1002)), "coordinates must be finite"),
    (gp(wkb_polygon([[(0, 0), (1, 0), (float("inf"), 1), (0, 0)]])), "coordinates must be finite"),
    (gp(wkb_point(float("nan"), 2)), "coordinates must be finite"),
    (gp(b"\x01" + struct.pack("<I3d", 1001, 1, 2, float("nan"))), "coordinates must be finite"),
    (gp(wkb_multi(4, [wkb_point(1, 2), wkb_point(3, float("inf"))])), "coordinates must be finite"),
])
def test_malformed_blobs(blob, message):
    with pytest.raises(InvalidInput, match="^GeoPackage: " + message + "$"):
        decode([None, blob])


def test_deeply_nested_members_do_not_exhaust_the_stack():
    blob = wkb_multi(4, [b""]) * 1000000 + wkb_point(0, 0)
    with pytest.raises(InvalidInput, match="multi-geometry member of the wrong type"):
        decode([gp(blob)])


def test_encoder_arguments():
    assert encode(PointSet(np.zeros((0, 3))), 1) == ("POINT", [])
    assert encode(Polylines([]), 1) == ("MULTILINESTRING", [])
    tri = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0.0]])
    with pytest.raises(InvalidInput, match="^parts mix open and closed; split by `closed`$"):
        encode(Polylines([tri, tri], closed=[True, False]), 1)
    with pytest.raises(InvalidInput, match="^data must be a PointSet or Polylines$"):
        encode(tri, 1)
    with pytest.raises(OverflowError):
        encode(Polylines([tri]), 2**31)
    with pytest.raises(TypeError):
        encode(Polylines([tri]), 1.5)
    for bad in ["abc", 5, [bytearray(b"GP")], [1]]:
        with pytest.raises(TypeError):
            decode(bad)
