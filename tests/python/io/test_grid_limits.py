"""Grids at the edge of the floating-point range: a file describing a grid
that reaches beyond the largest number is refused by its reader, naming the
axis, and every writer either refuses a grid the library accepts or writes a
file its reader reads back."""

import json
import os
import subprocess
import sys

import numpy as np
import pyarrow.parquet as pq
import pytest

import gralven
from gralven import BlockModel
from gralven.errors import FileError, InvalidInput

import tiff_bytes as tb

EXTENT = "the extent along {} \\(cell size times count\\) is beyond the largest number"
REACH = "the grid's coordinates along {} reach beyond the largest number"


def geotiff_file(path):
    # 20 x 10 float pixels, each finite and 1.1e308 tall (rows running
    # north, so that the origin is the finite tie point): ten are not.
    path.write_bytes(tb.build({256: (4, [20]), 257: (4, [10]), 258: (3, [32]), 277: (3, [1]), 278: (4, [10]),
                               339: (3, [3]), 33550: (12, [5.3e-315, -1.1e308, 0]), 33922: (12, [0] * 6)},
                              [bytes(20 * 10 * 4)]))
    return gralven.read_geotiff(path)


def vti_file(path):
    small = BlockModel((0, 0, 0), (1, 1, 1), (10, 1, 1), attributes={"v": np.arange(10.0)})
    gralven.write_vtk(path, small, ascii=True)
    path.write_text(path.read_text().replace('Spacing="1 1 1"', 'Spacing="1e308 1 1"'))
    return gralven.read_vtk(path)


def jpeg_file(path):
    small = BlockModel((0, 0, 0), (1, 1, 1), (10, 1, 1), attributes={"v": np.zeros(10, dtype="u1")})
    gralven.write_jpeg(path, small)
    path.with_suffix(".jgw").write_text("1e308\n0\n0\n-1\n0.5\n0.5\n")
    return gralven.read_jpeg(path)


def parquet_with(path, key, value):
    """A small block model's file with one entry of its grid metadata
    replaced, read back."""
    small = BlockModel((0, 0, 0), (1, 1, 1), (2, 10, 1), attributes={"v": np.arange(20.0)})
    gralven.write_parquet(path, small)
    table = pq.read_table(path)
    meta = json.loads(table.schema.metadata[b"gralven"])
    meta[key] = value
    pq.write_table(table.replace_schema_metadata({b"gralven": json.dumps(meta).encode()}), path,
                   compression="none")
    return gralven.read_parquet(path)


def parquet_file(path):
    return parquet_with(path, "size", [1.0, 1e308, 1.0])


@pytest.mark.parametrize("name, read, axis", [
    ("g.tif", geotiff_file, "y"),
    ("g.parquet", parquet_file, "y"),
    ("g.jpg", jpeg_file, "x"),
], ids=["geotiff", "parquet", "jpeg"])
def test_readers_refuse_a_grid_beyond_the_largest_number(tmp_path, name, read, axis):
    with pytest.raises((InvalidInput, FileError), match=EXTENT.format(axis)):
        read(tmp_path / name)


APART = "the cells along {} are too small to be told apart at the grid's coordinates"


def parquet_far_out(path):
    # Unit cells moved to 1e300, where neighbours are one number.
    return parquet_with(path, "origin", [0.0, 1e300, 0.0])


def geotiff_far_out(path):
    # 20 x 10 unit pixels tied to x = 1e300.
    path.write_bytes(tb.build({256: (4, [20]), 257: (4, [10]), 258: (3, [32]), 277: (3, [1]), 278: (4, [10]),
                               339: (3, [3]), 33550: (12, [1.0, 1.0, 0]), 33922: (12, [0, 0, 0, 1e300, 0, 0])},
                              [bytes(20 * 10 * 4)]))
    return gralven.read_geotiff(path)


@pytest.mark.parametrize("name, read, axis", [
    ("g.parquet", parquet_far_out, "y"),
    ("g.tif", geotiff_far_out, "x"),
], ids=["parquet", "geotiff"])
def test_readers_refuse_grids_whose_cells_are_not_apart(tmp_path, name, read, axis):
    with pytest.raises((InvalidInput, FileError), match=APART.format(axis)):
        read(tmp_path / name)


def test_image_data_whose_nodes_are_not_finite_is_refused(tmp_path):
    with pytest.raises(InvalidInput, match="^VTK: point coordinates along x must be finite$"):
        vti_file(tmp_path / "g.vti")


# Grids the constructor accepts, near the largest number: far out, in huge
# cells, turned.
ACCEPTED = [
    ((0, 0, 0), (1e307, 1e307, 1), (17, 17, 1), (0, 0, 0)),
    ((0, 0, 0), (1e308, 1e308, 1), (1, 1, 1), (30, 0, 0)),
    ((1.79e308, -1.79e308, 0), (1e300, 1e300, 1), (3, 3, 1), (0, 0, 0)),
    ((0, -8e307, 0), (5.3e-315, 1e307, 1), (20, 9, 1), (0, 0, 0)),
    ((0, 0, 0), (1e308, 1, 1e308), (1, 1, 1), (0, 30, 0)),
]


def written(model, path):
    """What the writer for `path` leaves and its reader reads back."""
    suffix = path.suffix
    if suffix == ".tif":
        gralven.write_geotiff(path, model)
        return gralven.read_geotiff(path)
    if suffix in (".vti", ".vtu"):
        gralven.write_vtk(path, model)
        return gralven.read_vtk(path)
    if suffix == ".parquet":
        gralven.write_parquet(path, model)
        return gralven.read_parquet(path)
    if suffix == ".jpg":
        gralven.write_jpeg(path, model.with_column("v", np.zeros(int(np.prod(model.count)), dtype="u1")))
        return gralven.read_jpeg(path)
    gralven.write_segy(path, model, column="v")
    return gralven.read_segy(path)


@pytest.mark.parametrize("suffix", [".tif", ".vti", ".vtu", ".parquet", ".jpg", ".sgy"])
@pytest.mark.parametrize("origin, size, count, rotation", ACCEPTED)
def test_writers_refuse_or_write_what_reads_back(tmp_path, suffix, origin, size, count, rotation):
    n = count[0] * count[1] * count[2]
    model = BlockModel(origin, size, count, rotation=rotation, attributes={"v": np.arange(n, dtype="f4")})
    path = tmp_path / ("m" + suffix)
    try:
        back = written(model, path)
    except (InvalidInput, FileError) as e:
        # A refusal comes from the writer, before anything is left behind.
        assert not path.exists(), str(e)
        return
    assert back.count == model.count
    # Coordinates keep their precision relative to the largest of them.
    corners = model.corners
    np.testing.assert_allclose(back.corners, corners, rtol=0, atol=1e-9 * np.abs(corners).max())


# Image data stores the origin and the spacing as they are: they read back
# as the same numbers however far out the grid lies, turned or not.
@pytest.mark.parametrize("origin, size, count, rotation", ACCEPTED + [
    ((1e308, 0, 0), (1e307, 1, 1), (2, 2, 1), (0, 0, 0)),
    ((1e300, 0, 0), (1e287, 3e-300, 0.1), (2, 2, 2), (0, 0, 0)),
    ((1e300, 0, 0), (1, 1, 1), (1, 2, 1), (0, 0, 0)),
    ((3.5e5, 7.1e6, 1200.25), (0.1, 0.3, 0.7), (4, 3, 2), (33.3, 0, 0)),
    ((3.5e5, 7.1e6, 1200.25), (2.5, 2.5, 1), (4, 3, 2), (33.3, 10, 20)),
])
@pytest.mark.parametrize("ascii", [False, True])
def test_image_data_reads_back_the_origin_and_size_written(tmp_path, origin, size, count, rotation, ascii):
    n = count[0] * count[1] * count[2]
    model = BlockModel(origin, size, count, rotation=rotation, attributes={"v": np.arange(n, dtype="f4")})
    path = tmp_path / "m.vti"
    gralven.write_vtk(path, model, ascii=ascii)
    back = gralven.read_vtk(path)
    assert isinstance(back, BlockModel)
    assert (back.origin, back.size, back.count) == (model.origin, model.size, model.count)
    np.testing.assert_array_equal(back["v"], model["v"])


# A few bytes of image extent name tens of millions of nodes: read under an
# address-space limit far below their list, the refusal of a direction that
# sends them beyond the largest number must come before any list is made.
HUGE_IMAGE_UNDER_LIMIT = """
import resource, sys
import gralven

def mapped():
    for line in open("/proc/self/status"):
        if line.startswith("VmSize:"):
            return int(line.split()[1]) * 1024

resource.setrlimit(resource.RLIMIT_AS, (mapped() + (256 << 20), resource.RLIM_INFINITY))
try:
    gralven.read_vtk(sys.argv[1], point_data=sys.argv[2] == "points")
except Exception as e:
    print(type(e).__name__, e)
else:
    print("read")
"""


@pytest.mark.skipif(not sys.platform.startswith("linux") or "libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="needs an address-space limit, which AddressSanitizer cannot run under")
@pytest.mark.parametrize("read, top", [("cells", 15_000_000), ("points", 7_000_000)])
def test_a_huge_image_whose_nodes_are_not_finite_is_refused_before_they_are_listed(tmp_path, read, top):
    # 3 x 3 x (top + 1) nodes, (2 x 2 x top cells): 60 or 63 million, within
    # what a read may list, the third node along x beyond the largest number.
    path = tmp_path / "g.vti"
    path.write_text('<?xml version="1.0"?>\n<VTKFile type="ImageData" version="1.0" byte_order="LittleEndian">'
                    f'<ImageData WholeExtent="0 2 0 2 0 {top}" Origin="0 0 0" Spacing="1 2 3" '
                    'Direction="1e308 0 0 0 1 0 0 0 1"><Piece Extent="0 2 0 2 0 '
                    f'{top}"><PointData></PointData><CellData></CellData></Piece></ImageData></VTKFile>\n')
    run = subprocess.run([sys.executable, "-c", HUGE_IMAGE_UNDER_LIMIT, str(path), read],
                         capture_output=True, text=True, timeout=120)
    assert run.stdout.strip() == "InvalidInput VTK: point coordinates along x must be finite", run.stderr
