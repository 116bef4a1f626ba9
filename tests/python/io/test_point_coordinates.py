"""Points with missing or infinite coordinates: every point writer either
writes what its own reader reads back equal, or refuses before any file
exists, naming the first such point and a mask that drops those rows."""

import re

import numpy as np
import pyarrow as pa
import pytest

import gralven
from gralven import PointSet
from gralven.errors import InvalidInput

NAN = float("nan")
INF = float("inf")

# name: (suffix, writer, reader, files the writer makes, message prefix)
WRITERS = {
    "parquet": (".parquet", gralven.write_parquet, gralven.read_parquet, [".parquet"], None),
    "shapefile": (".shp", gralven.write_shapefile, gralven.read_shapefile,
                  [".shp", ".shx", ".dbf", ".cpg", ".prj"], "shapefile: "),
    "geojson": (".geojson", gralven.write_geojson, gralven.read_geojson, [".geojson"], "GeoJSON: "),
    "vtp": (".vtp", gralven.write_vtk, gralven.read_vtk, [".vtp"], "VTK: "),
    "vtu": (".vtu", gralven.write_vtk, gralven.read_vtk, [".vtu"], "VTK: "),
}

FINITE_MASK = "data.filter(numpy.isfinite(data.coords).all(axis=1))"
PLAN_MASK = "data.filter(numpy.isfinite(data.coords[:, :2]).all(axis=1) & ~numpy.isinf(data.coords[:, 2]))"


def points(axis, value, row=1):
    """Three points through from_table, which keeps `value` at `row` along `axis`."""
    cols = {"x": [10.0, 11.0, 12.0], "y": [20.0, 21.0, 22.0], "z": [1.0, 2.0, 3.0]}
    cols[axis][row] = value
    cols["grade"] = [0.5, 1.5, 2.5]
    return PointSet.from_table(pa.table(cols), x="x", y="y", z="z", length_unit="m")


def shown(value):
    return "NaN" if np.isnan(value) else "inf" if value > 0 else "-inf"


def assert_same_points(back, points_):
    assert isinstance(back, PointSet)
    np.testing.assert_array_equal(back.coords, points_.coords)
    np.testing.assert_array_equal(back["grade"], points_["grade"])


# The points each format's reader refuses: refused by the writer with the
# first such row named. A NaN z is a point without elevation, which a PointZ
# record holds and reads back; an infinite z it cannot.
REFUSED = [(writer, axis, NAN) for writer in ("geojson", "vtp", "vtu") for axis in "xyz"] + [
    ("geojson", "x", -INF),
    ("vtp", "y", INF),
    ("shapefile", "x", NAN),
    ("shapefile", "y", NAN),
    ("shapefile", "y", -INF),
    ("shapefile", "z", INF),
]


@pytest.mark.parametrize("writer, axis, value", REFUSED)
def test_refused_before_any_file_exists(tmp_path, writer, axis, value):
    suffix, write, _, made, prefix = WRITERS[writer]
    mask = PLAN_MASK if writer == "shapefile" else FINITE_MASK
    data = points(axis, value)
    message = f"^{re.escape(prefix)}point 1 has {axis} = {shown(value)}; keep the others with `{re.escape(mask)}`$"
    # A target that does not exist is not created, nor any file of its set.
    with pytest.raises(InvalidInput, match=message):
        write(tmp_path / f"new{suffix}", data)
    assert sorted(p.name for p in tmp_path.iterdir()) == []
    # An existing target and the rest of its set keep their bytes.
    old = {tmp_path / f"old{ext}": f"old {ext}".encode() for ext in made}
    for path, content in old.items():
        path.write_bytes(content)
    with pytest.raises(InvalidInput, match=message):
        write(tmp_path / f"old{suffix}", data)
    assert {p: p.read_bytes() for p in tmp_path.iterdir()} == old


@pytest.mark.parametrize("writer, axis, value", REFUSED)
def test_the_advice_drops_those_rows(tmp_path, writer, axis, value):
    suffix, write, read, _, _ = WRITERS[writer]
    data = points(axis, value)
    with pytest.raises(InvalidInput) as refused:
        write(tmp_path / f"p{suffix}", data)
    advice = re.search(r"`([^`]+)`$", str(refused.value)).group(1)
    kept = eval(advice, {"numpy": np, "data": data})
    assert len(kept) == 2
    write(tmp_path / f"p{suffix}", kept)
    back = read(tmp_path / f"p{suffix}")
    np.testing.assert_array_equal(back.coords, data.coords[[0, 2]])


# What the reader takes as from_table does comes back equal: the Parquet
# container keeps any coordinate, a shapefile a NaN z.
ACCEPTED = [("parquet", axis, value) for axis in "xyz" for value in (NAN, INF, -INF)] + [
    ("shapefile", "z", NAN),
]


@pytest.mark.parametrize("writer, axis, value", ACCEPTED)
def test_accepted_points_read_back_equal(tmp_path, writer, axis, value):
    suffix, write, read, _, _ = WRITERS[writer]
    data = points(axis, value)
    write(tmp_path / f"p{suffix}", data)
    assert_same_points(read(tmp_path / f"p{suffix}"), data)


def test_points_without_elevation_read_back_from_a_shapefile(tmp_path):
    data = PointSet.from_table(pa.table({"x": [1.0, 2.0], "y": [3.0, 4.0], "z": [NAN, NAN]}), x="x", y="y", z="z")
    gralven.write_shapefile(tmp_path / "flat.shp", data)
    back = gralven.read_shapefile(tmp_path / "flat.shp")
    np.testing.assert_array_equal(back.coords, data.coords)


def test_parquet_keeps_crs_and_units_with_missing_coordinates(tmp_path):
    data = PointSet.from_table(pa.table({"x": [NAN, 5.0], "y": [1.0, 2.0], "z": [0.0, INF], "grade": [1.0, 2.0]}),
                               x="x", y="y", z="z", crs="EPSG:32633", length_unit="m")
    gralven.write_parquet(tmp_path / "p.parquet", data)
    back = gralven.read_parquet(tmp_path / "p.parquet")
    assert (back.crs, back.length_unit) == ("EPSG:32633", "m")
    assert_same_points(back, data)


# GeoPackage blobs: x and y both NaN is the empty point, which decodes as a
# point without parts; any other missing or infinite coordinate is refused
# before a blob is made, as the decoder would refuse it.
@pytest.mark.parametrize("axis, value", [("x", NAN), ("y", NAN), ("z", NAN), ("z", -INF)])
def test_geometry_blobs_refuse_what_the_decoder_refuses(axis, value):
    data = points(axis, value)
    with pytest.raises(InvalidInput, match=f"^GeoPackage: point 1 has {axis} = {shown(value)}; keep the others with "
                                           f"`{re.escape(FINITE_MASK)}`$"):
        gralven._encode_geometries(data, 4326)


def test_geometry_blobs_keep_the_empty_point():
    data = PointSet.from_table(pa.table({"x": [1.0, NAN], "y": [2.0, NAN], "z": [3.0, NAN]}), x="x", y="y", z="z")
    kind, blobs = gralven._encode_geometries(data, 4326)
    kinds, vertices, offsets, rows, _ = gralven._decode_geometries(blobs)
    assert kind == "POINT" and kinds == [1, 1] and rows == [0] and offsets == [0, 1]
    np.testing.assert_array_equal(vertices, [[1.0, 2.0, 3.0]])
