"""VTK XML files: write_vtk and read_vtk of a 10^7-block model (.vti) and a
10^6-triangle mesh (.vtp), appended raw binary, against a plain NumPy and
xml.etree writer and reader of the same layout written here; then write and
read of the 10^7 blocks as hexahedra and the mesh as triangles in .vtu files
against meshio, which reads our files to check that both agree.
BENCH_VTK_BLOCKS sets the number of blocks (default 10^7); the comparison
with meshio runs at BENCH_VTK_MESHIO_BLOCKS (default 4 * 10^6, see
against_meshio for why)."""

import os
import tempfile
import xml.etree.ElementTree as ET

import numpy as np

try:
    import meshio
except ImportError:  # the comparison with meshio is skipped without it
    meshio = None

import gralven
from common import best_of, report


# --- The reference: the published layout with NumPy buffers and xml.etree ---------------

class Appended:
    def __init__(self):
        self.blocks, self.offset = [], 0

    def add(self, parent, name, array, components=1, type_name=None):
        array = np.ascontiguousarray(array)
        type_name = type_name or {"float64": "Float64", "float32": "Float32", "int64": "Int64",
                                  "uint8": "UInt8"}[array.dtype.name]
        ET.SubElement(parent, "DataArray", type=type_name, Name=name,
                      NumberOfComponents=str(components), format="appended", offset=str(self.offset))
        header = np.array([array.nbytes], dtype="<u8").tobytes()
        self.blocks += [header, array.astype(array.dtype.newbyteorder("<"), copy=False).tobytes()]
        self.offset += 8 + array.nbytes


def numpy_write(path, kind, dataset_attrs, build):
    root = ET.Element("VTKFile", type=kind, version="1.0", byte_order="LittleEndian", header_type="UInt64")
    dataset = ET.SubElement(root, kind, **dataset_attrs)
    appended = Appended()
    build(dataset, appended)
    head = ET.tostring(root)
    head = head[: head.rindex(b"</VTKFile>")]
    with open(path, "wb") as f:
        f.write(b'<?xml version="1.0"?>\n' + head + b'<AppendedData encoding="raw">\n_')
        for block in appended.blocks:
            f.write(block)
        f.write(b"\n</AppendedData>\n</VTKFile>\n")


def numpy_read(path):
    data = open(path, "rb").read()
    cut = data.index(b"<AppendedData")
    root = ET.fromstring(data[:cut] + b"</VTKFile>")
    start = data.index(b"_", cut) + 1
    raw = memoryview(data)[start:]
    dtypes = {"Float64": "<f8", "Float32": "<f4", "Int64": "<i8", "UInt8": "u1"}
    arrays = {}
    for a in root.iter("DataArray"):
        offset = int(a.get("offset"))
        size = int(np.frombuffer(raw, "<u8", 1, offset)[0])
        dtype = np.dtype(dtypes[a.get("type")])
        arrays[a.get("Name")] = np.frombuffer(raw, dtype, size // dtype.itemsize, offset + 8)
    return root, arrays


# --- Cases ----------------------------------------------------------------------------------

def grid_surface(n):
    x, y = np.meshgrid(np.linspace(0, 1000, n + 1), np.linspace(0, 1000, n + 1))
    z = 50 * np.sin(x / 97.0) * np.cos(y / 131.0)
    v = np.stack([x.ravel(), y.ravel(), z.ravel()], 1)
    i = np.arange(n)[:, None] * (n + 1) + np.arange(n)[None, :]
    a, b, c, d = i, i + 1, i + n + 2, i + n + 1
    t = np.concatenate([np.stack([a, b, c], -1).reshape(-1, 3), np.stack([a, c, d], -1).reshape(-1, 3)])
    return v, t


def main():
    rng = np.random.default_rng(0)
    blocks = int(float(os.environ.get("BENCH_VTK_BLOCKS", "1e7")))
    side = round(blocks ** (1 / 3))
    count = (side, side, max(1, round(blocks / side / side)))  # about 10^7 blocks
    n = int(np.prod(count))
    grade = rng.random(n)
    density = rng.random(n).astype(np.float32)
    model = gralven.BlockModel((1000.0, 2000.0, 0.0), (5.0, 5.0, 2.5), count,
                               attributes={"grade": grade, "density": density})
    v, t = grid_surface(708)  # about 10^6 triangles
    elevation = v[:, 2].copy()
    mesh = gralven.Mesh(v, t).with_vertex_column("elevation", elevation)

    with tempfile.TemporaryDirectory() as d:
        ours, theirs = os.path.join(d, "ours.vti"), os.path.join(d, "theirs.vti")

        def write_model():
            def build(dataset, appended):
                piece = ET.SubElement(dataset, "Piece", Extent=extent)
                ET.SubElement(piece, "PointData")
                cells = ET.SubElement(piece, "CellData")
                appended.add(cells, "grade", grade)
                appended.add(cells, "density", density)
            extent = f"0 {count[0]} 0 {count[1]} 0 {count[2]}"
            numpy_write(theirs, "ImageData", {"WholeExtent": extent, "Origin": "1000 2000 0",
                                              "Spacing": "5 5 2.5", "Direction": "1 0 0 0 1 0 0 0 1"}, build)

        w_ours, _ = best_of(lambda: gralven.write_vtk(ours, model))
        w_theirs, _ = best_of(write_model)
        size = os.path.getsize(ours) / 1e6
        report(f"write_vtk .vti ({n} blocks, 2 columns)", w_ours, w_theirs, "numpy+etree", f"{size:.0f} MB")

        def read_model():
            root, arrays = numpy_read(theirs)
            return arrays["grade"].copy(), arrays["density"].copy()
        r_ours, read = best_of(lambda: gralven.read_vtk(ours))
        r_theirs, _ = best_of(read_model)
        assert list(read.count) == list(count)
        report(f"read_vtk .vti ({n} blocks, 2 columns)", r_ours, r_theirs, "numpy+etree")

        ours, theirs = os.path.join(d, "ours.vtp"), os.path.join(d, "theirs.vtp")

        def write_mesh():
            def build(dataset, appended):
                piece = ET.SubElement(dataset, "Piece", NumberOfPoints=str(len(v)), NumberOfVerts="0",
                                      NumberOfLines="0", NumberOfStrips="0", NumberOfPolys=str(len(t)))
                appended.add(ET.SubElement(piece, "PointData"), "elevation", elevation)
                ET.SubElement(piece, "CellData")
                appended.add(ET.SubElement(piece, "Points"), "Points", v, 3)
                polys = ET.SubElement(piece, "Polys")
                appended.add(polys, "connectivity", t.astype(np.int64).ravel())
                appended.add(polys, "offsets", 3 * np.arange(1, len(t) + 1, dtype=np.int64))
            numpy_write(theirs, "PolyData", {}, build)

        w_ours, _ = best_of(lambda: gralven.write_vtk(ours, mesh))
        w_theirs, _ = best_of(write_mesh)
        size = os.path.getsize(ours) / 1e6
        report(f"write_vtk .vtp ({len(t)} triangles)", w_ours, w_theirs, "numpy+etree", f"{size:.0f} MB")

        def read_mesh():
            root, arrays = numpy_read(theirs)
            return (arrays["Points"].reshape(-1, 3).copy(), arrays["connectivity"].reshape(-1, 3).copy(),
                    arrays["elevation"].copy())
        r_ours, read = best_of(lambda: gralven.read_vtk(ours))
        r_theirs, _ = best_of(read_mesh)
        assert read.triangles.shape == t.shape
        report(f"read_vtk .vtp ({len(t)} triangles)", r_ours, r_theirs, "numpy+etree")

        w_ours, _ = best_of(lambda: gralven.write_vtk(ours, mesh, ascii=True), repeat=1)
        r_ours, _ = best_of(lambda: gralven.read_vtk(ours), repeat=1)
        print(f"{'write_vtk / read_vtk .vtp ascii (' + str(len(t)) + ' triangles)':<48} gralven "
              f"{w_ours * 1e3:10.2f} ms / {r_ours * 1e3:10.2f} ms", flush=True)

        del read
        if meshio is not None:
            del model, grade, density
            against_meshio(d, n, v, t, elevation)


def against_meshio(d, blocks, v, t, elevation):
    """Write then read, each side its own files, one run each (the files are
    large); meshio reads our files too, and the values must agree.

    The block case runs at BENCH_VTK_MESHIO_BLOCKS blocks (default 4 * 10^6,
    never more than BENCH_VTK_BLOCKS): meshio's write and read of hexahedra
    peak at about 1.35 kB per block (5.4 GB at 4 * 10^6, so some 13.5 GB at
    10^7, beside the bench's own corner arrays), which a 24 GB machine shared
    with other work does not hold; gralven peaks at about a third of that.
    Each side's arrays are built just before its turn and dropped after it."""
    import gc
    blocks = min(blocks, int(float(os.environ.get("BENCH_VTK_MESHIO_BLOCKS", "4e6"))))
    side = round(blocks ** (1 / 3))
    count = (side, side, max(1, round(blocks / side / side)))
    n = int(np.prod(count))
    rng = np.random.default_rng(1)
    grade = rng.random(n)
    density = rng.random(n).astype(np.float32)
    model = gralven.BlockModel((1000.0, 2000.0, 0.0), (5.0, 5.0, 2.5), count,
                               attributes={"grade": grade, "density": density})

    def block_mesh():
        # Hexahedra of the blocks, corners in the order VTK numbers them.
        corners = np.asarray(model.corners).reshape(-1, 3)
        hexahedra = (8 * np.arange(n)[:, None] + np.array([0, 1, 3, 2, 4, 5, 7, 6])[None, :]).astype(np.int64)
        return meshio.Mesh(corners, [("hexahedron", hexahedra)], cell_data={"grade": [grade], "density": [density]})

    cases = [
        (f"write+read .vtu ({n} blocks as hexahedra)", model, block_mesh,
         lambda r: np.testing.assert_array_equal(np.asarray(r.attributes.to_pyarrow().column("grade")), grade)),
        (f"write+read .vtu ({len(t)} triangles)", gralven.Mesh(v, t).with_vertex_column("elevation", elevation),
         lambda: meshio.Mesh(v, [("triangle", t.astype(np.int64))], point_data={"elevation": elevation}),
         lambda r: np.testing.assert_array_equal(np.asarray(r.triangles), t)),
    ]
    for name, ours_value, theirs_build, check in cases:
        ours, theirs = os.path.join(d, "ours.vtu"), os.path.join(d, "theirs.vtu")
        try:
            gc.collect()
            w_ours, _ = best_of(lambda: gralven.write_vtk(ours, ours_value), repeat=1)
            r_ours, back = best_of(lambda: gralven.read_vtk(ours), repeat=1)
            check(back)
            del back
            gc.collect()
            theirs_value = theirs_build()
            w_theirs, _ = best_of(lambda: meshio.write(theirs, theirs_value, binary=True, compression=None),
                                  repeat=1)
            expected_points, expected_cells = theirs_value.points, theirs_value.cells[0].data
            del theirs_value
            gc.collect()
            r_theirs, _ = best_of(lambda: meshio.read(theirs), repeat=1)
            del _
            gc.collect()
            # meshio reads what we wrote as we do.
            other = meshio.read(ours)
            np.testing.assert_allclose(other.points, expected_points)
            np.testing.assert_array_equal(other.cells[0].data, expected_cells)
            del other, expected_points, expected_cells
        finally:
            for f in (ours, theirs):
                if os.path.exists(f):
                    os.remove(f)
        ratio = (w_theirs + r_theirs) / (w_ours + r_ours)
        print(f"{name:<48} gralven {w_ours * 1e3:9.1f} + {r_ours * 1e3:9.1f} ms   meshio "
              f"{w_theirs * 1e3:9.1f} + {r_theirs * 1e3:9.1f} ms   meshio / gralven {ratio:5.2f}", flush=True)


if __name__ == "__main__":
    main()
