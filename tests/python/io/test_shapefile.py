"""Shapefiles and their dBASE tables: files built here from the published
layout are read, written files are checked byte by byte, and malformed files
are refused."""

import os
import pathlib
import re
import struct

import numpy as np
import pyarrow as pa
import pytest
import shapely.geometry as sg

import gralven
from gralven import PointSet, Polylines
from gralven.errors import FileError, InvalidInput
from ring_cases import (TOUCHING, area2, assert_grouped, exact_area, exact_inside, nested_features, previous_depths,
                        winding_features)

# --- builders of the published layout -------------------------------------------------


def shp(records, shape_type, *, declared_length=None):
    """Main file bytes from record contents."""
    body = b"".join(struct.pack(">ii", i + 1, len(c) // 2) + c for i, c in enumerate(records))
    length = (100 + len(body)) // 2 if declared_length is None else declared_length
    header = struct.pack(">i5ii", 9994, 0, 0, 0, 0, 0, length) + struct.pack("<ii", 1000, shape_type)
    return header + bytes(64) + body


def point(x, y, t=1):
    return struct.pack("<i2d", t, x, y) + (struct.pack("<d", 0.0) if t == 21 else b"")


def point_z(x, y, z):
    return struct.pack("<i4d", 11, x, y, z, 0.0)


def multipoint(pts, t=8):
    c = struct.pack("<i4di", t, 0, 0, 0, 0, len(pts)) + b"".join(struct.pack("<2d", *p[:2]) for p in pts)
    if t == 18:
        c += struct.pack("<2d", 0, 0) + b"".join(struct.pack("<d", p[2]) for p in pts)
    return c


def poly(t, parts, starts=None, n=None):
    pts = [p for part in parts for p in part]
    if starts is None:
        starts, s = [], 0
        for part in parts:
            starts.append(s)
            s += len(part)
    n = len(pts) if n is None else n
    c = struct.pack("<i4dii", t, 0, 0, 0, 0, len(starts), n) + struct.pack(f"<{len(starts)}i", *starts)
    c += b"".join(struct.pack("<2d", *p[:2]) for p in pts)
    if t in (13, 15):
        c += struct.pack("<2d", 0, 0) + b"".join(struct.pack("<d", p[2]) for p in pts)
    return c


def dbf(fields, rows):
    """fields: (name, letter, width); rows: lists of cell texts."""
    header_len = 32 + 32 * len(fields) + 1
    rec_len = 1 + sum(w for _, _, w in fields)
    out = struct.pack("<B3BIHH20x", 3, 70, 1, 1, len(rows), header_len, rec_len)
    for name, letter, width in fields:
        out += name.encode().ljust(11, b"\0") + letter.encode() + bytes(4) + bytes([width, 0]) + bytes(14)
    out += b"\r"
    records = [b" " + b"".join((c if isinstance(c, bytes) else c.encode()).ljust(w)
                               for c, (_, _, w) in zip(row, fields)) for row in rows]
    return out + b"".join(records) + b"\x1a"


def write_set(base, main, table, prj=None):
    base.with_suffix(".shp").write_bytes(main)
    base.with_suffix(".dbf").write_bytes(table)
    if prj is not None:
        base.with_suffix(".prj").write_bytes(prj)
    return base.with_suffix(".shp")


def column(obj, name):
    return obj.attributes.to_pyarrow().column(name).to_pylist()


def empty_dbf(n):
    return dbf([], [[] for _ in range(n)])


# --- reading ---------------------------------------------------------------------------------


def test_point_file_with_attributes_and_prj(tmp_path):
    path = write_set(tmp_path / "site", shp([point(1, 2), point(3, 4), point(5, 6)], 1),
                     dbf([("ID", "N", 5), ("NAME", "C", 4), ("OK", "L", 1)],
                         [["1", "a", "T"], ["-999", "NA", "?"], ["3.5", "bb", "n"]]),
                     prj=b"\n  PROJCS[\"x\"]  \n")
    p = gralven.read_shapefile(path)
    assert isinstance(p, PointSet)
    np.testing.assert_array_equal(p.coords, [[1, 2, 0], [3, 4, 0], [5, 6, 0]])
    assert column(p, "ID") == [1.0, None, 3.5]
    assert column(p, "NAME") == ["a", None, "bb"]
    assert column(p, "OK") == [True, None, False]
    assert p.crs == 'PROJCS["x"]'
    # Without markers only blanks are null.
    q = gralven.read_shapefile(path, nodata=[])
    assert column(q, "ID") == [1.0, -999.0, 3.5] and column(q, "NAME") == ["a", "NA", "bb"]


@pytest.mark.parametrize("records, t, coords, rows", [
    ([multipoint([(0, 0), (1, 1)]), multipoint([(2, 2), (3, 3), (4, 4)])], 8,
     [[0, 0, 0], [1, 1, 0], [2, 2, 0], [3, 3, 0], [4, 4, 0]], [0, 0, 1, 1, 1]),
    ([point_z(1, 2, 3), point_z(4, 5, -6)], 11, [[1, 2, 3], [4, 5, -6]], [0, 1]),
    ([point(1, 2, 21)], 21, [[1, 2, 0]], [0]),
    ([multipoint([(0, 0, 7), (1, 1, 8)], 18)], 18, [[0, 0, 7], [1, 1, 8]], [0, 0]),
    ([point(1, 2), struct.pack("<i", 0), point(3, 4)], 1, [[1, 2, 0], [3, 4, 0]], [0, 2]),
])
def test_point_like_files(tmp_path, records, t, coords, rows):
    n = len(records)
    path = write_set(tmp_path / "p", shp(records, t),
                     dbf([("ROW", "N", 3)], [[str(i)] for i in range(n)]))
    p = gralven.read_shapefile(path)
    np.testing.assert_array_equal(p.coords, coords)
    assert column(p, "ROW") == [float(r) for r in rows]


def test_line_and_polygon_files(tmp_path):
    ring = [(0, 0), (0, 1), (1, 1), (1, 0), (0, 0)]
    hole = [(0.2, 0.2), (0.6, 0.2), (0.6, 0.6), (0.2, 0.2)]
    path = write_set(tmp_path / "poly", shp([poly(5, [ring, hole]), struct.pack("<i", 0)], 5),
                     empty_dbf(2), prj=b" \n ")
    g = gralven.read_shapefile(path)
    assert isinstance(g, Polylines) and g.crs is None
    parts = g.parts
    assert len(parts) == 2 and list(g.feature) == [0, 0]
    np.testing.assert_array_equal(parts[0], [[0, 0, 0], [0, 1, 0], [1, 1, 0], [1, 0, 0]])
    assert len(parts[1]) == 3 and all(g.closed)
    assert len(g.attributes.to_pyarrow()) == 2  # the null record is a feature without parts
    # A polyline whose ends coincide keeps both ends and stays open; a ring
    # differing from its start only in z keeps all its vertices.
    line = [(0, 0, 1), (1, 0, 1), (0, 0, 1)]
    zring = [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 0, 5)]
    path = write_set(tmp_path / "z", shp([poly(13, [line])], 13), empty_dbf(1))
    g = gralven.read_shapefile(path)
    assert len(g.parts[0]) == 3 and list(g.closed) == [False]
    path = write_set(tmp_path / "zr", shp([poly(15, [zring])], 15), empty_dbf(1))
    assert len(gralven.read_shapefile(path).parts[0]) == 4


def test_path_forms(tmp_path):
    write_set(tmp_path / "site", shp([point(1, 2)], 1), empty_dbf(1))
    for name in ["site.old", "site.dbf", "site", "site.shp"]:
        assert len(gralven.read_shapefile(tmp_path / name).coords) == 1
    (tmp_path / "site.dbf").unlink()
    with pytest.raises(FileError):
        gralven.read_shapefile(tmp_path / "site.shp")


def test_header_length_is_ignored_and_empty_file_reads(tmp_path):
    path = write_set(tmp_path / "a", shp([point(1, 2)], 1, declared_length=7), empty_dbf(1))
    assert len(gralven.read_shapefile(path).coords) == 1
    path = write_set(tmp_path / "e", shp([], 3), empty_dbf(0))
    g = gralven.read_shapefile(path)
    assert isinstance(g, Polylines) and g.parts == []


@pytest.mark.parametrize("main, table, message", [
    (b"\0\0\x27\x0b" + bytes(96), empty_dbf(0), "not a shapefile"),
    (b"\0\0\x27", empty_dbf(0), "file is truncated"),
    (shp([], 1)[:30], empty_dbf(0), "file is truncated"),
    (shp([point(1, 2)], 1)[:-5], empty_dbf(1), "file is truncated"),
    (shp([point(1, 2)], 1) + b"\0\0\0", empty_dbf(1), "file is truncated"),
    (shp([point(1, 2)], 1)[:100] + struct.pack(">ii", 1, -2), empty_dbf(1), "negative length"),
    (shp([point(1, 2)] * 4, 1), empty_dbf(5), "4 shapes but 5 attribute rows"),
    (shp([poly(3, [[(0, 0), (1, 1), (2, 2), (3, 3)]], starts=[0, 5])], 3), empty_dbf(1),
     "part offsets outside the points"),
    (shp([poly(3, [[(0, 0), (1, 1), (2, 2), (3, 3)]], starts=[0, 2, 1])], 3), empty_dbf(1),
     "part offsets outside the points"),
    (shp([poly(3, [[(0, 0), (1, 1)]], n=100000000)], 3), empty_dbf(1), "file is truncated"),
    (shp([poly(3, [[(0, 0), (1, 1)]], starts=[-1])], 3), empty_dbf(1), "negative length"),
    (shp([struct.pack("<i", 31) + bytes(40)], 31), empty_dbf(1), "MultiPatch shapes are not supported"),
    (shp([struct.pack("<i", 2)], 1), empty_dbf(1), "shape type 2 is not supported"),
    (shp([struct.pack("<i", -1)], 1), empty_dbf(1), "shape type -1 is not supported"),
    (shp([point(1, 2)], 1), b"\x03" * 11, "file is truncated"),
    (shp([point(1, 2)], 1), dbf([("A", "N", 4)], [["1"], ["2"]])[:-8], "attribute file is truncated"),
    (shp([point(1, 2)], 1), dbf([("A", "I", 4)], [["1"]]), "binary field type `I`"),
])
def test_malformed_files(tmp_path, main, table, message):
    path = write_set(tmp_path / "bad", main, table)
    with pytest.raises(InvalidInput, match="^shapefile: " + message + "$"):
        gralven.read_shapefile(path)


def test_short_line_part_is_a_core_error(tmp_path):
    path = write_set(tmp_path / "one", shp([poly(3, [[(0, 0)]])], 3), empty_dbf(1))
    with pytest.raises(InvalidInput, match="part 0 needs at least 2 vertices"):
        gralven.read_shapefile(path)


def test_dbf_reading_details(tmp_path):
    table = dbf([("N", "N", 6), ("T", "C", 5), ("D", "D", 8), ("L", "L", 1), ("X", "F", 6)],
                [[" -999 ", "-99", "20240102", "?", "12,5"], ["1e3", " b ", "", "y", "nan"],
                 ["", "\xff".encode("latin-1") + b"a", "x", "F", "inf"]])
    path = write_set(tmp_path / "d", shp([point(0, 0)] * 3, 1), table)
    p = gralven.read_shapefile(path)
    assert column(p, "N") == [None, 1000.0, None]
    assert column(p, "T") == [None, "b", "\ufffda"]
    assert column(p, "D") == ["20240102", None, "x"]
    assert column(p, "L") == [None, True, False]
    assert column(p, "X") == [None, None, float("inf")]  # "nan" is a default marker
    x = column(gralven.read_shapefile(path, nodata=[]), "X")
    assert x[0] is None and x[1] != x[1] and x[2] == float("inf")
    # A descriptor area without its terminator is read up to the header length.
    raw = bytearray(dbf([("A", "N", 3)], [["7"]]))
    raw[64] = ord(" ")
    assert column(gralven.read_shapefile(write_set(tmp_path / "t", shp([point(0, 0)], 1), bytes(raw))), "A") == [7.0]


# --- large sets: decoded on many threads -----------------------------------------------------

# Cells of each field type and what they read as with the default markers;
# row r of a large table holds case r % len(cases) of each.
NUMBER_CELLS = [(b"1.5", 1.5), (b"  -999 ", None), (b"12,5", None), (b"1e3", 1000.0), (b"", None),
                (b"-0.25", -0.25), (b"inf", float("inf"))]
TEXT_CELLS = [(b"granite", "granite"), (b"\xffa", "\ufffda"), ("\u00a0b\u3000".encode(), "b"), (b"NA", None),
              (b"  ", None), ("\u00e9t\u00e9".encode(), "\u00e9t\u00e9")]
LOGICAL_CELLS = [(b"T", True), (b"n", False), (b"?", None), (b" ", None), (b"y", True)]
LARGE = 120_000  # records: several MB in both files, past the sizes read on one thread


def test_large_sets_read_as_the_records_say(tmp_path):
    # Points, multipoints that repeat their row and null records that drop it.
    records, coords, rows = [], [], []
    for i in range(LARGE):
        if i % 11 == 5:
            records.append(struct.pack("<i", 0))
            continue
        pts = [(i, -i, 0.5 * i + k) for k in range(3 if i % 7 == 3 else 1)]
        records.append(point_z(*pts[0]) if len(pts) == 1 else multipoint(pts, 18))
        coords += pts
        rows += [i] * len(pts)
    cases = [NUMBER_CELLS, TEXT_CELLS, LOGICAL_CELLS]
    table = dbf([("N", "N", 8), ("T", "C", 12), ("L", "L", 1)],
                [[c[i % len(c)][0] for c in cases] for i in range(LARGE)])
    path = write_set(tmp_path / "big", shp(records, 11), table)
    assert path.stat().st_size > 4 << 20 and path.with_suffix(".dbf").stat().st_size > 1 << 20
    p = gralven.read_shapefile(path)
    np.testing.assert_array_equal(p.coords, coords)
    for name, c in zip("NTL", cases):
        assert column(p, name) == [c[r % len(c)][1] for r in rows], name


@pytest.mark.parametrize("bad, tail, message", [
    # The first failing record in file order decides, wherever the others are.
    ({70_000: struct.pack("<i", 99), 100_000: struct.pack("<i", 31) + bytes(40)}, b"",
     "shape type 99 is not supported"),
    ({100_000: struct.pack("<i", 31) + bytes(40)}, b"\0\0\0", "MultiPatch shapes are not supported"),
    ({LARGE - 1: poly(3, [[(0, 0), (1, 1)]], starts=[0, 5])}, b"", "part offsets outside the points"),
    ({}, b"\0\0\0", "file is truncated"),
    ({}, struct.pack(">ii", 1, -2), "negative length"),
])
def test_large_sets_fail_at_their_first_bad_record(tmp_path, bad, tail, message):
    records = [bad.get(i, point_z(i, i, i)) for i in range(LARGE)]
    path = write_set(tmp_path / "bad", shp(records, 11) + tail, empty_dbf(LARGE))
    with pytest.raises(InvalidInput, match="^shapefile: " + message + "$"):
        gralven.read_shapefile(path)


def test_large_polygon_sets_read_back_as_written(tmp_path):
    rng = np.random.default_rng(5)
    parts, features = [], []
    for f in range(12_000):
        n = int(rng.integers(3, 40))
        angles = -np.linspace(0, 2 * np.pi, n, endpoint=False)  # outer rings clockwise, as written
        centre = rng.uniform(0, 1e5, 2)
        parts.append(np.column_stack([centre[0] + 50 * np.cos(angles), centre[1] + 50 * np.sin(angles),
                                      rng.uniform(0, 10, n)]))
        features.append(f)
        if f % 3 == 0:
            parts.append(np.array([[*centre, 1.0], [centre[0] + 5, centre[1], 2.0], [centre[0], centre[1] + 5, 3.0]]))
            features.append(f)
    lines = Polylines(parts, closed=True, features=features, attributes={"f": np.arange(12_000.0)})
    gralven.write_shapefile(tmp_path / "rings", lines)
    assert (tmp_path / "rings.shp").stat().st_size > 4 << 20
    back = gralven.read_shapefile(tmp_path / "rings.shp")
    assert list(back.feature) == features and all(back.closed)
    np.testing.assert_array_equal(np.concatenate(back.parts), np.concatenate(parts))
    assert column(back, "f") == list(np.arange(12_000.0))


# --- writing ---------------------------------------------------------------------------------


def test_point_set_file_set(tmp_path):
    p = PointSet(np.array([[1.0, 2.0, 3.0], [-4.0, 5.0, 3.0]]))
    gralven.write_shapefile(tmp_path / "pts.shp", p)
    main = (tmp_path / "pts.shp").read_bytes()
    index = (tmp_path / "pts.shx").read_bytes()
    assert len(main) == 188 and struct.unpack(">i", main[24:28]) == (94,)
    assert struct.unpack("<ii", main[28:36]) == (1000, 11)
    assert struct.unpack("<4d", main[36:68]) == (-4.0, 2.0, 1.0, 5.0)
    assert struct.unpack("<4d", main[68:100]) == (3.0, 3.0, 0.0, 0.0)
    assert struct.unpack(">ii", main[100:108]) == (1, 18)
    assert struct.unpack("<i4d", main[108:144]) == (11, 1.0, 2.0, 3.0, 0.0)
    assert len(index) == 116 and struct.unpack(">i", index[24:28]) == (58,)
    assert struct.unpack(">4i", index[100:]) == (50, 18, 72, 18)
    assert (tmp_path / "pts.cpg").read_bytes() == b"UTF-8"
    assert not (tmp_path / "pts.prj").exists()
    table = (tmp_path / "pts.dbf").read_bytes()
    assert table[:4] == b"\x03\x46\x01\x01" and struct.unpack("<IHH", table[4:12]) == (2, 33, 1)
    assert table[32:] == b"\r  \x1a"
    back = gralven.read_shapefile(tmp_path / "pts.shp")
    np.testing.assert_array_equal(back.coords, p.coords)


def test_dbf_cells_written(tmp_path):
    attrs = {"i": pa.array([1, 22, None]), "f": pa.array([0.5, 1e-7, np.nan]),
             "s": pa.array(["ab", "", None]), "b": pa.array([True, False, None]),
             "dup": pa.array([1.0, 2.0, 3.0])}
    p = PointSet(np.zeros((3, 3)), pa.table(attrs))
    gralven.write_shapefile(tmp_path / "c", p)
    raw = (tmp_path / "c.dbf").read_bytes()
    fields = [(raw[32 + 32 * k:43 + 32 * k].rstrip(b"\0"), chr(raw[43 + 32 * k]), raw[48 + 32 * k],
               raw[49 + 32 * k]) for k in range(5)]
    assert fields == [(b"i", "N", 4, 1), (b"f", "N", 4, 1), (b"s", "C", 2, 0), (b"b", "L", 1, 0),
                      (b"dup", "N", 3, 1)]
    header, rec = struct.unpack("<HH", raw[8:12])
    records = [raw[header + r * rec: header + (r + 1) * rec] for r in range(3)]
    assert records == [b"  1.0 0.5abT1.0", b" 22.01e-7  F2.0", b" " * 12 + b"3.0"]
    back = gralven.read_shapefile(tmp_path / "c")
    assert column(back, "i") == [1.0, 22.0, None]
    assert column(back, "s") == ["ab", None, None]
    assert column(back, "b") == [True, False, None]


def test_no_columns_and_rows(tmp_path):
    gralven.write_shapefile(tmp_path / "n", PointSet(np.zeros((3, 3))))
    raw = (tmp_path / "n.dbf").read_bytes()
    # Bytes 16 to 23 carry the tag of the set, as bytes 4 to 11 of the main
    # and index files do; the rest is the plain layout.
    tag = raw[16:24]
    assert tag != bytes(8)
    assert raw[:16] + bytes(8) + raw[24:] == struct.pack("<B3BIHH20x", 3, 70, 1, 1, 3, 33, 1) + b"\r   \x1a"
    for ext in ("shp", "shx"):
        head = (tmp_path / f"n.{ext}").read_bytes()[:24]
        assert head[4:12] == tag and head[12:24] == bytes(12)


@pytest.mark.parametrize("attrs, message", [
    ({"abcdefghijk": [1.0]}, "column name `abcdefghijk` must be ASCII of at most 10 bytes"),
    ({"é": [1.0]}, "column name `é` must be ASCII of at most 10 bytes"),
    ({"d": pa.array([0], pa.date32())}, "column `d` has unsupported type Date32"),
    ({"s": ["x" * 255]}, "column `s` has values over 254 bytes"),
    ({"a": [1.0], "b": ["x" * 254]} | {f"c{i}": ["y" * 254] for i in range(300)},
     "attribute table is too large for dBASE"),
])
def test_dbf_refusals(tmp_path, attrs, message):
    with pytest.raises(InvalidInput, match="^shapefile: " + message + "$"):
        gralven.write_shapefile(tmp_path / "r", PointSet(np.zeros((1, 3)), pa.table(attrs)))
    assert list(tmp_path.iterdir()) == []


def parse_poly_records(main):
    out, pos = [], 100
    while pos < len(main):
        _, words = struct.unpack(">ii", main[pos:pos + 8])
        c = main[pos + 8:pos + 8 + 2 * words]
        t = struct.unpack("<i", c[:4])[0]
        if t == 0:
            out.append(None)
        else:
            k, n = struct.unpack("<ii", c[36:44])
            starts = struct.unpack(f"<{k}i", c[44:44 + 4 * k])
            xy = np.frombuffer(c[44 + 4 * k:44 + 4 * k + 16 * n]).reshape(n, 2)
            z = np.frombuffer(c[60 + 4 * k + 16 * n:60 + 4 * k + 24 * n])
            m = np.frombuffer(c[76 + 4 * k + 24 * n:76 + 4 * k + 32 * n])
            assert len(c) == 76 + 4 * k + 32 * n and not m.any()
            out.append((t, starts, np.column_stack([xy, z])))
        pos += 8 + 2 * words
    return out


def signed_area(ring):
    x, y = ring[:, 0], ring[:, 1]
    return float(np.sum(x * np.roll(y, -1) - np.roll(x, -1) * y))


def test_polygon_rings_oriented_and_closed(tmp_path):
    ccw = np.array([[0, 0, 1], [4, 0, 1], [4, 4, 1], [0, 4, 1.0]])
    hole_cw = np.array([[1, 1, 2], [1, 3, 2], [3, 3, 2], [3, 1, 2.0]])
    island_ccw = np.array([[1.5, 1.5, 3], [2.5, 1.5, 3], [2.5, 2.5, 3], [1.5, 2.5, 3.0]])
    lone_cw = ccw[::-1] + [10, 0, 0]
    g = Polylines([ccw, hole_cw, island_ccw, lone_cw], closed=True, features=[0, 0, 0, 1],
                  attributes={"k": [1.0, 2.0]}, crs="local")
    gralven.write_shapefile(tmp_path / "g.shp", g)
    recs = parse_poly_records((tmp_path / "g.shp").read_bytes())
    t, starts, pts = recs[0]
    assert t == 15 and starts == (0, 5, 10)
    rings = [pts[0:5], pts[5:10], pts[10:15]]
    assert all((r[0] == r[-1]).all() for r in rings)
    # outer clockwise, hole counter-clockwise, the island (depth 2) clockwise
    assert [np.sign(signed_area(r[:-1])) for r in rings] == [-1, 1, -1]
    np.testing.assert_array_equal(recs[1][2][:-1], lone_cw)  # already clockwise: unchanged
    assert (tmp_path / "g.prj").read_bytes() == b"local"
    back = gralven.read_shapefile(tmp_path / "g.shp")
    assert back.crs == "local" and column(back, "k") == [1.0, 2.0]
    assert list(back.feature) == [0, 0, 0, 1]
    np.testing.assert_array_equal(back.parts[0], rings[0][:-1])


def as_gis_readers_see(rings):
    """A polygon record as GIS readers assemble it: each clockwise ring is an
    outer ring, each counter-clockwise ring a hole of the outer ring covering it."""
    shells = [sg.Polygon(r) for r in rings if signed_area(r) < 0]
    holes = [r for r in rings if signed_area(r) > 0]
    polygons = [sg.Polygon(s.exterior.coords, [h for h in holes if s.covers(sg.Polygon(h))]) for s in shells]
    return polygons[0] if len(polygons) == 1 else sg.MultiPolygon(polygons)


@pytest.mark.parametrize("case", TOUCHING, ids=lambda c: c.name)
def test_rings_that_touch_are_wound_by_their_side(tmp_path, case):
    n = len(case.rings)
    gralven.write_shapefile(tmp_path / "t.shp", Polylines(list(case.rings), closed=True, features=[0] * n))
    ((_, starts, pts),) = parse_poly_records((tmp_path / "t.shp").read_bytes())
    rings = np.split(pts, starts[1:])
    # Outer rings clockwise, holes counter-clockwise.
    assert [np.sign(signed_area(r[:-1])) for r in rings] == [1 if k in case.holes else -1 for k in range(n)]
    (area,) = gralven.read_shapefile(tmp_path / "t.shp").area()
    assert case.has_area(area)
    assert_grouped(as_gis_readers_see([r[:-1, :2] for r in rings]), case, outer_ccw=False)


def test_rings_apart_are_wound_as_by_their_first_vertex(tmp_path):
    # Where no ring's first vertex lies on another ring, the written vertices
    # are those the first-vertex rule gives: byte for byte as ever, but for
    # vertices within rounding of an edge, whose side is now exact.
    features, _ = nested_features(np.random.default_rng(56), 40)
    g = Polylines([r for f in features for r in f], closed=True,
                  features=[k for k, f in enumerate(features) for _ in f])
    gralven.write_shapefile(tmp_path / "n.shp", g)
    assert any(previous_depths(f) != previous_depths(f, exact_inside) for f in features)
    for rings, (_, _, pts) in zip(features, parse_poly_records((tmp_path / "n.shp").read_bytes())):
        expected = []
        for ring, depth in zip(rings, previous_depths(rings, exact_inside)):
            s = area2(ring)
            ring = ring[::-1] if (s > 0.0 if depth % 2 == 0 else s <= 0.0) else ring
            expected += [ring, ring[:1]]
        np.testing.assert_array_equal(pts, np.vstack(expected))


def test_small_and_huge_rings_wound_by_their_true_sign(tmp_path):
    # Outer rings clockwise and holes counter-clockwise by the exact sign of
    # their area, for rings of millimetres at map coordinates and rings
    # whose coordinates' products overflow.
    features = winding_features()
    g = Polylines([r for f in features for r in f], closed=True, features=np.repeat(np.arange(len(features)), 2))
    gralven.write_shapefile(tmp_path / "w.shp", g)
    for (_, starts, pts), rings in zip(parse_poly_records((tmp_path / "w.shp").read_bytes()), features):
        outer, hole = np.split(pts, starts[1:])
        assert exact_area(outer[:-1]) < 0 < exact_area(hole[:-1])
        assert {tuple(v) for v in hole[:-1, :2]} == {tuple(v) for v in rings[1][:, :2]}


def test_open_lines_null_features_and_empty(tmp_path):
    # A feature without parts comes from a null record.
    line = [(0, 0, 0), (1, 1, 1)]
    write_set(tmp_path / "src", shp([struct.pack("<i", 0), poly(13, [line])], 13), empty_dbf(2))
    g = gralven.read_shapefile(tmp_path / "src")
    gralven.write_shapefile(tmp_path / "l", g)
    main = (tmp_path / "l.shp").read_bytes()
    assert struct.unpack("<i", main[32:36]) == (13,)
    recs = parse_poly_records(main)
    assert recs[0] is None and recs[1][0] == 13 and len(recs[1][2]) == 2
    assert struct.unpack(">ii", main[100:108]) == (1, 2)
    back = gralven.read_shapefile(tmp_path / "l")
    assert list(back.feature) == [1] and len(back.attributes.to_pyarrow()) == 2
    gralven.write_shapefile(tmp_path / "e", Polylines([]))
    main = (tmp_path / "e.shp").read_bytes()
    assert len(main) == 100 and struct.unpack("<i4d", main[32:68]) == (13, 0, 0, 0, 0)


def test_mixed_parts_refused_and_old_prj_removed(tmp_path):
    sq = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0.0]])
    with pytest.raises(InvalidInput, match=r"^shapefile: parts mix open and closed; split by `closed`$"):
        gralven.write_shapefile(tmp_path / "m", Polylines([sq, sq], closed=[True, False], features=[0, 1]))
    assert list(tmp_path.iterdir()) == []
    gralven.write_shapefile(tmp_path / "x", PointSet(np.zeros((1, 3)), crs="EPSG:4326"))
    assert (tmp_path / "x.prj").read_bytes() == b"EPSG:4326"
    gralven.write_shapefile(tmp_path / "x", PointSet(np.zeros((1, 3))))
    assert not (tmp_path / "x.prj").exists()
    with pytest.raises(InvalidInput, match="^data must be a PointSet or Polylines$"):
        gralven.write_shapefile(tmp_path / "t", {"x": [1.0]})


def test_frame_arguments(tmp_path):
    write_set(tmp_path / "f", shp([point(1, 2)], 1), dbf([("A", "C", 2)], [["NA"]]))
    with pytest.raises(TypeError):
        gralven.read_shapefile(tmp_path / "f", nodata="NA")
    with pytest.raises(InvalidInput, match="^nodata must hold numbers or strings$"):
        gralven.read_shapefile(tmp_path / "f", nodata=[None])
    assert column(gralven.read_shapefile(tmp_path / "f", nodata=["X"]), "A") == ["NA"]
    p = gralven.read_shapefile(pathlib.Path(tmp_path / "f.shp"), length_unit="m")
    assert p.length_unit == "m"
    with pytest.raises(FileError):
        gralven.read_shapefile(tmp_path / "missing", length_unit="kg")


@pytest.mark.parametrize("record, t", [
    (point_z(1, float("nan"), 3), 11),
    (point_z(1, 2, float("inf")), 11),
    (multipoint([(0, 0), (float("-inf"), 1)]), 8),
])
def test_non_finite_point_coordinates_are_refused(tmp_path, record, t):
    path = write_set(tmp_path / "nf", shp([record], t), empty_dbf(1))
    with pytest.raises(InvalidInput, match="^shapefile: point coordinates must be finite$"):
        gralven.read_shapefile(path)


# --- the file set as a whole ---------------------------------------------------------------


def points(n, value):
    return PointSet(np.arange(3.0 * n).reshape(n, 3) + value, pa.table({"v": pa.array([value] * n, pa.float64())}))


def test_parts_of_two_writes_are_refused(tmp_path):
    base = tmp_path / "s"
    gralven.write_shapefile(base, points(3, 1.0))
    old_table = base.with_suffix(".dbf").read_bytes()
    gralven.write_shapefile(base, points(3, 2.0))
    assert column(gralven.read_shapefile(base), "v") == [2.0] * 3
    # A new main file beside the table of an earlier write, as a stop
    # between the renames would leave it, does not read as one set.
    base.with_suffix(".dbf").write_bytes(old_table)
    with pytest.raises(InvalidInput, match="^shapefile: the .shp and .dbf files are from different writes$"):
        gralven.read_shapefile(base)
    # Files without tags (other software writes zeros there) still read.
    write_set(tmp_path / "plain", shp([point(1, 2)], 1), dbf([("A", "N", 3)], [["1"]]))
    assert column(gralven.read_shapefile(tmp_path / "plain"), "A") == [1.0]


def test_a_failing_part_leaves_the_old_set_whole(tmp_path):
    base = tmp_path / "s"
    gralven.write_shapefile(base, points(2, 1.0))
    before = {p.name: p.read_bytes() for p in tmp_path.iterdir()}
    # The projection file cannot be written: nothing of the set is replaced.
    base.with_suffix(".prj").mkdir()
    with pytest.raises(FileError):
        gralven.write_shapefile(base, PointSet(np.zeros((5, 3)), crs="EPSG:4326"))
    base.with_suffix(".prj").rmdir()
    assert {p.name: p.read_bytes() for p in tmp_path.iterdir()} == before
    assert column(gralven.read_shapefile(base), "v") == [1.0, 1.0]


def test_abandoned_temporaries_are_removed_by_the_next_write(tmp_path):
    import os
    # A writer killed mid-write leaves its temporaries; a live writer's stay.
    dead = [tmp_path / f".s.{ext}.999999999.0123456789ab.tmp" for ext in ("shp", "dbf")]
    live = tmp_path / f".s.shp.{os.getpid()}.0123456789ac.tmp"
    other = tmp_path / ".t.shp.999999999.0123456789ab.tmp"
    for p in dead + [live, other]:
        p.write_bytes(b"x" * 100)
    gralven.write_shapefile(tmp_path / "s", points(1, 1.0))
    left = sorted(p.name for p in tmp_path.iterdir() if p.name.startswith("."))
    assert left == sorted([live.name, other.name])


# --- replacing a set: stops part way and concurrent writers ----------------------------------

def marker_of(base):
    return base.parent / f".{base.name}.shp.writing"


def half(base):
    """The refusal of a set a stopped write left at `base`: it names the marker
    the write left and how to clear it."""
    return ("^shapefile: a write of this set stopped part way; write the set again, or, if the set "
            "is whole \\(restored from a backup, say\\), delete " + re.escape(str(marker_of(base))) + "$")


def set_state(base):
    """What a reader makes of the set at `base`, with the code page beside it."""
    p = gralven.read_shapefile(base)
    cpg = base.with_suffix(".cpg")
    return (p.coords.tolist(), column(p, "v"), p.crs, cpg.read_bytes() if cpg.exists() else None)


def old_by_gralven(base, crs):
    gralven.write_shapefile(base, points(3, 1.0) if crs is None else PointSet(
        points(3, 1.0).coords, points(3, 1.0).attributes.to_pyarrow(), crs=crs))


def old_by_other_software(base, crs):
    # Untagged files as other writers leave them, with a code page of their own.
    write_set(base, shp([point(1, 2), point(3, 4), point(5, 6)], 1),
              dbf([("v", "N", 4)], [["1"], ["1"], ["1"]]), None if crs is None else crs.encode())
    base.with_suffix(".cpg").write_bytes(b"LATIN1")


def new_points(crs):
    return PointSet(points(4, 2.0).coords, points(4, 2.0).attributes.to_pyarrow(), crs=crs)


@pytest.mark.parametrize("old", [old_by_gralven, old_by_other_software], ids=["gralven", "other"])
@pytest.mark.parametrize("old_crs,new_crs", [("OLD", None), (None, "NEW"), ("OLD", "NEW")])
@pytest.mark.parametrize("stop", range(1, 8))
def test_a_write_stopped_at_any_replacement_leaves_a_set_whole_or_refused(tmp_path, old, old_crs, new_crs, stop):
    from gralven import _gralven
    base = tmp_path / "s"
    old(base, old_crs)
    before = set_state(base)
    gralven.write_shapefile(tmp_path / "n", new_points(new_crs))
    after = set_state(tmp_path / "n")
    _gralven._testing.stop_shapefile_commit_at(stop)
    with pytest.raises(InvalidInput, match="^shapefile: stopped for a test$"):
        gralven.write_shapefile(base, new_points(new_crs))
    try:
        state = set_state(base)
    except InvalidInput as e:
        assert re.match(half(base), str(e)), e
        state = None
    # Stopped before the first replacement: the old set; once the first has
    # begun, refused until a write completes, even when only the marker of
    # the last step is left, since a reader cannot tell which steps ran.
    assert state == (before if stop == 1 else None)
    # The next write replaces the set whole.
    gralven.write_shapefile(base, new_points(new_crs))
    assert set_state(base) == after
    assert not [p for p in tmp_path.iterdir() if p.name.startswith(".")]


WRITER = """
import sys
import numpy as np, pyarrow as pa
import gralven
k, path, rounds = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
n = 2 + k
data = gralven.PointSet(np.full((n, 3), float(k)), pa.table({"v": [float(k)] * n}),
                        crs=None if k == 0 else "EPSG:%d" % (4000 + k))
for _ in range(rounds):
    gralven.write_shapefile(path, data)
"""


def test_concurrent_writers_and_readers_see_whole_sets(tmp_path):
    import subprocess
    import sys
    base = tmp_path / "s.shp"
    writers = [subprocess.Popen([sys.executable, "-c", WRITER, str(k), str(base), "40"],
                                stderr=subprocess.PIPE, text=True) for k in range(4)]
    bad = []

    def check():
        p = gralven.read_shapefile(base)
        k = int(column(p, "v")[0])
        whole = (column(p, "v") == [float(k)] * (2 + k) and p.coords.tolist() == [[float(k)] * 3] * (2 + k)
                 and p.crs == (None if k == 0 else f"EPSG:{4000 + k}"))
        if not whole:
            bad.append((k, column(p, "v"), p.crs))

    while any(w.poll() is None for w in writers):
        if base.exists():
            try:
                check()
            except (InvalidInput, FileError) as e:
                bad.append(str(e))
    for w in writers:
        assert w.wait() == 0, w.stderr.read()
    check()
    assert [b for b in bad if not isinstance(b, str)] == []
    assert bad == []
    assert not [p for p in tmp_path.iterdir() if p.name.startswith(".")]


EITHER_CRS_WRITER = """
import sys, time
import numpy as np
import gralven
k, path, rounds, seconds = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
data = gralven.PointSet(np.full((2, 3), float(k)), crs=None if k % 2 == 0 else "EPSG:4326")
end = time.monotonic() + seconds
for _ in range(rounds):
    gralven.write_shapefile(path, data)
    if time.monotonic() > end:
        break
"""


@pytest.fixture
def quick_folder(tmp_path):
    """A folder in memory where there is one (writes there take microseconds,
    so concurrent writers meet often), else the test's own."""
    import shutil
    import tempfile
    shm = pathlib.Path("/dev/shm")
    if not (shm.is_dir() and os.access(shm, os.W_OK)):
        yield tmp_path
        return
    folder = pathlib.Path(tempfile.mkdtemp(dir=shm))
    yield folder
    shutil.rmtree(folder)


def test_writers_with_and_without_a_crs_replace_the_projection_file_in_turn(quick_folder):
    # Writes without a CRS remove the set's projection file while writes
    # with one stage theirs: a write never finds the file it is about to
    # replace gone (it once failed with FileNotFoundError for the .prj).
    import subprocess
    import sys
    base = quick_folder / "s.shp"
    writers = [subprocess.Popen([sys.executable, "-c", EITHER_CRS_WRITER, str(k), str(base), "3000", "15"],
                                stderr=subprocess.PIPE, text=True) for k in range(4)]
    failures = [w.stderr.read() for w in writers if w.wait() != 0]
    assert failures == []
    last = gralven.read_shapefile(base)
    assert last.crs == (None if last.coords[0, 0] % 2 == 0 else "EPSG:4326")
    assert base.with_suffix(".prj").exists() == (last.crs is not None)
    assert not [p for p in quick_folder.iterdir() if p.name.startswith(".")]


@pytest.mark.parametrize("writing", [False, True], ids=["read", "write"])
def test_waiting_for_the_set_gives_way_to_ctrl_c(tmp_path, writing):
    import fcntl
    import os
    import signal
    import threading
    base = tmp_path / "s"
    gralven.write_shapefile(base, points(2, 1.0))
    before = {p.name: p.read_bytes() for p in tmp_path.iterdir()}
    # Another process reading the set holds its lock shared, one writing it
    # exclusively: the call waits for it until Ctrl-C.
    held = os.open(tmp_path, os.O_RDONLY)
    fcntl.flock(held, fcntl.LOCK_SH if writing else fcntl.LOCK_EX)
    timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            if writing:
                gralven.write_shapefile(base, points(4, 2.0))
            else:
                gralven.read_shapefile(base)
    finally:
        timer.cancel()
        os.close(held)
    assert {p.name: p.read_bytes() for p in tmp_path.iterdir()} == before
    assert column(gralven.read_shapefile(base), "v") == [1.0, 1.0]


def test_a_set_written_whole_by_other_software_after_a_stop_reads(tmp_path):
    import os
    import time
    from gralven import _gralven
    base = tmp_path / "s"
    gralven.write_shapefile(base, points(3, 1.0))
    _gralven._testing.stop_shapefile_commit_at(5)
    with pytest.raises(InvalidInput, match="^shapefile: stopped for a test$"):
        gralven.write_shapefile(base, points(4, 2.0))
    with pytest.raises(InvalidInput, match=half(base)):
        gralven.read_shapefile(base)
    marker = next(p for p in tmp_path.iterdir() if p.name.startswith("."))
    # Other software rewrites only the table: still half of a stopped write.
    later = time.time_ns() + 10**9
    base.with_suffix(".dbf").write_bytes(dbf([("v", "N", 4)], [["7"]] * 3))
    os.utime(base.with_suffix(".dbf"), ns=(later, later))
    with pytest.raises(InvalidInput, match=half(base)):
        gralven.read_shapefile(base)
    # Then the main file as well: the set is its own, whole.
    base.with_suffix(".shp").write_bytes(shp([point(1, 2), point(3, 4), point(5, 6)], 1))
    os.utime(base.with_suffix(".shp"), ns=(later, later))
    assert column(gralven.read_shapefile(base), "v") == [7.0] * 3
    assert marker.exists()


READ_IN_READ_ONLY_FOLDER = """
import os, sys
import gralven
folder, base = sys.argv[1], sys.argv[2]
try:
    open(os.path.join(folder, "probe"), "w")
    print("writable")
except OSError:
    try:
        gralven.read_shapefile(base)
        print("read")
    except Exception as e:
        print(type(e).__name__, e)
"""


def read_in_read_only_folder(folder, base):
    """What a reader in another process makes of the set at `base` while it
    cannot write to `folder`: the folder is mounted read-only in a mount
    namespace of the reader's own, or, where namespaces are not allowed,
    made read-only by its permissions for a user they bind."""
    import os
    import shutil
    import subprocess
    import sys
    run = [sys.executable, "-c", READ_IN_READ_ONLY_FOLDER, str(folder), str(base)]
    if shutil.which("unshare"):
        done = subprocess.run(["unshare", "-rm", "sh", "-c", 'mount --bind -o ro "$1" "$1" && shift && exec "$@"',
                               "sh", str(folder), *run], capture_output=True, text=True)
        if done.returncode == 0:
            return done.stdout.strip()
    os.chmod(folder, 0o555)
    try:
        done = subprocess.run(run, capture_output=True, text=True, check=True)
    finally:
        os.chmod(folder, 0o755)
    if done.stdout.strip() == "writable":
        pytest.skip("no way here to make a folder read-only for a reader")
    return done.stdout.strip()


def test_the_refusal_after_a_stop_names_the_marker_that_clears_it(tmp_path):
    import shutil
    from gralven import _gralven
    folder = tmp_path / "set"
    folder.mkdir()
    base = folder / "s"
    gralven.write_shapefile(base, points(3, 1.0))
    backup = tmp_path / "backup"
    shutil.copytree(folder, backup)  # keeps the file times
    _gralven._testing.stop_shapefile_commit_at(4)
    with pytest.raises(InvalidInput, match="^shapefile: stopped for a test$"):
        gralven.write_shapefile(base, points(4, 2.0))
    marker = marker_of(base)
    assert marker.exists()
    with pytest.raises(InvalidInput, match=half(base)):
        gralven.read_shapefile(base)
    # Restored from the backup with its old times: still refused, and the
    # message says what to delete.
    for f in backup.iterdir():
        shutil.copy2(f, folder / f.name)
    with pytest.raises(InvalidInput, match=half(base)):
        gralven.read_shapefile(base)
    # A reader that cannot write to the folder is refused the same way.
    assert re.match("^InvalidInput " + half(base)[1:], read_in_read_only_folder(folder, base))
    # Deleting the marker, as the message says, clears the refusal.
    marker.unlink()
    assert column(gralven.read_shapefile(base), "v") == [1.0] * 3
