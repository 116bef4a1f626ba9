"""read_vtk and write_vtk: round trips of every container, the written XML
checked with xml.etree, hand-built files in every encoding, damaged files
and the arguments."""

import base64
import struct
import xml.etree.ElementTree as ET
import zlib

import numpy as np
import pyarrow as pa
import pytest

import gralven
from gralven import _gralven, BlockModel, Mesh, PointSet, Polylines, read_vtk, write_vtk
from gralven.errors import FileError, InvalidInput

DTYPES = {"Int8": "i1", "UInt8": "u1", "Int16": "i2", "UInt16": "u2", "Int32": "i4",
          "UInt32": "u4", "Int64": "i8", "UInt64": "u8", "Float32": "f4", "Float64": "f8"}


@pytest.fixture(autouse=True)
def clean_defaults():
    saved = _gralven._unit_defaults()
    _gralven._restore_unit_defaults({}, None)
    yield
    _gralven._restore_unit_defaults(*saved)


# --- Building files from the published layout ------------------------------------------

class Encoder:
    """DataArray elements in one encoding: "ascii", "binary" (inline base64),
    "appended" (raw), "appended64" (base64 appended section); optionally
    zlib-compressed, big-endian, with 4- or 8-byte headers."""

    def __init__(self, encoding="ascii", compressed=False, header="UInt64", big=False, block=64):
        self.encoding, self.compressed, self.header, self.big = encoding, compressed, header, big
        self.block = block
        self.appended = b""

    def uint(self, v):
        return struct.pack((">" if self.big else "<") + ("Q" if self.header == "UInt64" else "I"), v)

    def pack(self, data):
        if not self.compressed:
            return self.uint(len(data)) + data
        pieces = [data[i:i + self.block] for i in range(0, len(data), self.block)]
        blocks = [zlib.compress(p) for p in pieces]
        last = len(pieces[-1]) if pieces else 0
        head = self.uint(len(blocks)) + self.uint(self.block) + self.uint(last % self.block)
        return head + b"".join(self.uint(len(b)) for b in blocks) + b"".join(blocks)

    def array(self, type_, values, name=None, components=None, extra=""):
        attrs = f'type="{type_}"' + (f' Name="{name}"' if name is not None else "")
        if components is not None:
            attrs += f' NumberOfComponents="{components}"'
        attrs += extra
        if self.encoding == "ascii":
            text = " ".join(repr(float(v)) if type_.startswith("Float") else str(int(v)) for v in values)
            return f'<DataArray {attrs} format="ascii">{text}</DataArray>'
        data = np.asarray(values, dtype=(">" if self.big else "<") + DTYPES[type_]).tobytes()
        block = self.pack(data)
        if self.encoding == "binary":
            return f'<DataArray {attrs} format="binary">{base64.b64encode(block).decode()}</DataArray>'
        offset = len(self.appended)
        self.appended += base64.b64encode(block) if self.encoding == "appended64" else block
        return f'<DataArray {attrs} format="appended" offset="{offset}"/>'

    def document(self, kind, body, dataset_attrs=""):
        attrs = f'type="{kind}" version="1.0" byte_order="{"BigEndian" if self.big else "LittleEndian"}"'
        attrs += f' header_type="{self.header}"'
        if self.compressed:
            attrs += ' compressor="vtkZLibDataCompressor"'
        out = f'<?xml version="1.0"?>\n<VTKFile {attrs}>\n<{kind}{dataset_attrs}>\n{body}\n</{kind}>\n'.encode()
        if self.encoding.startswith("appended"):
            enc = "base64" if self.encoding == "appended64" else "raw"
            out += f'<AppendedData encoding="{enc}">\n   _'.encode() + self.appended + b"\n</AppendedData>\n"
        return out + b"</VTKFile>\n"


ENCODINGS = [
    Encoder("ascii"), Encoder("binary"), Encoder("appended"), Encoder("appended64"),
    Encoder("binary", compressed=True), Encoder("appended", compressed=True, block=16),
    Encoder("appended64", compressed=True, header="UInt32"), Encoder("appended", big=True),
    Encoder("binary", compressed=True, big=True, header="UInt32"),
]
ENCODING_IDS = ["ascii", "base64", "raw", "appended-base64", "zlib-base64", "zlib-raw",
                "zlib-appended-base64-u32", "raw-big-endian", "zlib-base64-big-u32"]


def fresh(enc):
    return Encoder(enc.encoding, enc.compressed, enc.header, enc.big, enc.block)


def cells_body(e, points, connectivity, offsets, types=None, point_data="", cell_data="",
               section="Cells", counts=""):
    n_cells = len(offsets)
    pieces = [f'<Piece NumberOfPoints="{len(points)}" NumberOfCells="{n_cells}"{counts}>',
              f"<PointData>{point_data}</PointData>", f"<CellData>{cell_data}</CellData>",
              "<Points>" + e.array("Float64", np.ravel(points), "Points", 3) + "</Points>",
              f"<{section}>", e.array("Int64", connectivity, "connectivity"),
              e.array("Int64", offsets, "offsets")]
    if types is not None:
        pieces.append(e.array("UInt8", types, "types"))
    pieces += [f"</{section}>", "</Piece>"]
    return "\n".join(pieces)


def write_file(tmp_path, name, data):
    path = tmp_path / name
    path.write_bytes(data)
    return path


def table(container, which="attributes"):
    return pa.table(getattr(container, which))


UNIT_CUBE = np.array([[x, y, z] for z in (0, 1) for y in (0, 1) for x in (0, 1)], float)
HEX = [0, 1, 3, 2, 4, 5, 7, 6]


def hexahedra(origins, size=1.0):
    """Points and connectivity of axis-aligned cubes at the given corners."""
    points = np.concatenate([np.asarray(o, float) + UNIT_CUBE * size for o in origins])
    conn = np.concatenate([8 * i + np.array(HEX) for i in range(len(origins))])
    return points, conn, 8 * np.arange(1, len(origins) + 1)


# --- Hand-built files in every encoding ---------------------------------------------------

@pytest.mark.parametrize("enc", ENCODINGS, ids=ENCODING_IDS)
def test_unstructured_hexahedra_in_every_encoding(tmp_path, enc):
    e = fresh(enc)
    # Eight unit cubes of a 2 x 2 x 2 lattice in shuffled order.
    order = [5, 0, 7, 2, 1, 6, 3, 4]
    origins = [((c % 2), (c // 2) % 2, c // 4) for c in order]
    points, conn, offsets = hexahedra(origins)
    cell = (e.array("Float32", np.array(order, float) * 1.5, "grade")
            + e.array("Int16", [-1, 2, -3, 4, -5, 6, -7, 8], "code", 1)
            + e.array("Float64", np.arange(16.0), "v", 2))
    body = cells_body(e, points, conn, offsets, [12] * 8, cell_data=cell)
    model = read_vtk(write_file(tmp_path, "h.vtu", e.document("UnstructuredGrid", body)))
    assert isinstance(model, BlockModel)
    assert list(model.count) == [2, 2, 2] and list(model.size) == [1, 1, 1]
    assert model.index is None
    t = table(model)
    assert t.schema.field("grade").type == pa.float32()
    assert t.schema.field("code").type == pa.float64()
    # Rows follow the block numbers, not the file order.
    np.testing.assert_array_equal(t["grade"].to_numpy(), np.arange(8) * 1.5)
    inverse = np.argsort(order)
    np.testing.assert_array_equal(t["code"].to_numpy(), np.array([-1, 2, -3, 4, -5, 6, -7, 8])[inverse])
    np.testing.assert_array_equal(t["v_1"].to_numpy(), np.arange(1, 16, 2.0)[inverse])


@pytest.mark.parametrize("case", ["in order", "shuffled with holes", "one cell off the lattice"])
def test_many_hexahedra(tmp_path, case):
    # Enough cells that the lattice checks run in many pieces; the odd cell
    # sits far into the file.
    nx, ny, nz = 40, 30, 25
    cells = np.arange(nx * ny * nz)
    if case == "shuffled with holes":
        cells = np.random.default_rng(4).permutation(cells)[:-500]
    i, j, k = cells % nx, (cells // nx) % ny, cells // (nx * ny)
    corners = np.stack([i * 2.0 + 100, j * 3.0 - 50, k * 0.5], 1)
    if case == "one cell off the lattice":
        corners[25000] += 0.75
    points = (corners[:, None, :] + UNIT_CUBE[None, :, :] * [2.0, 3.0, 0.5]).reshape(-1, 3)
    conn = (8 * np.arange(len(cells))[:, None] + np.array(HEX)[None, :]).ravel()
    e = Encoder("appended")
    body = cells_body(e, points, conn, 8 * np.arange(1, len(cells) + 1), [12] * len(cells),
                      cell_data=e.array("Float64", cells * 1.0, "number"))
    got = read_vtk(write_file(tmp_path, "many.vtu", e.document("UnstructuredGrid", body)))
    if case == "one cell off the lattice":
        assert isinstance(got, PointSet) and len(got) == len(cells)
        np.testing.assert_allclose(got.coords[25000], corners[25000] + [1.0, 1.5, 0.25])
        return
    assert isinstance(got, BlockModel)
    assert list(got.count) == [nx, ny, nz] and list(got.size) == [2, 3, 0.5]
    assert list(got.origin) == [100, -50, 0]
    kept = np.sort(cells)
    np.testing.assert_array_equal(table(got)["number"].to_numpy(), kept)
    if case == "in order":
        assert got.index is None
    else:
        np.testing.assert_array_equal(np.asarray(got.index), kept)


def test_an_appended_array_two_columns_share(tmp_path):
    # Two columns naming the same raw appended block both read its values,
    # and so does a second read of the file.
    nx, ny, nz = 40, 30, 25
    cells = np.arange(nx * ny * nz)
    i, j, k = cells % nx, (cells // nx) % ny, cells // (nx * ny)
    corners = np.stack([i * 2.0, j * 3.0, k * 0.5], 1)
    points = (corners[:, None, :] + UNIT_CUBE[None, :, :] * [2.0, 3.0, 0.5]).reshape(-1, 3)
    conn = (8 * cells[:, None] + np.array(HEX)[None, :]).ravel()
    e = Encoder("appended")
    values = np.sin(cells * 0.01)
    first = e.array("Float64", values, "first")
    again = first.replace('Name="first"', 'Name="again"')
    body = cells_body(e, points, conn, 8 * (cells + 1), [12] * len(cells), cell_data=first + again)
    path = write_file(tmp_path, "twice.vtu", e.document("UnstructuredGrid", body))
    for _ in range(2):
        t = table(read_vtk(path))
        np.testing.assert_array_equal(t["first"].to_numpy(), values)
        np.testing.assert_array_equal(t["again"].to_numpy(), values)


@pytest.mark.parametrize("enc", ENCODINGS, ids=ENCODING_IDS)
def test_polydata_surface_in_every_encoding(tmp_path, enc):
    e = fresh(enc)
    points = [[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0], [2, 0, 0]]
    body = "\n".join([
        '<Piece NumberOfPoints="5" NumberOfVerts="1" NumberOfPolys="2">',
        "<PointData>" + e.array("UInt8", [1, 2, 3, 4, 255], "pd") + "</PointData>",
        "<CellData>" + e.array("Int32", [10, 20, 30], "cd") + "</CellData>",
        "<Points>" + e.array("Float32", np.ravel(points), "P", 3) + "</Points>",
        "<Verts>" + e.array("Int32", [4], "connectivity") + e.array("Int32", [1], "offsets") + "</Verts>",
        # A quad and a triangle.
        "<Polys>" + e.array("UInt32", [0, 1, 2, 3, 1, 4, 2], "connectivity")
        + e.array("UInt32", [4, 7], "offsets") + "</Polys>",
        "</Piece>"])
    mesh = read_vtk(write_file(tmp_path, "s.vtp", e.document("PolyData", body)))
    assert isinstance(mesh, Mesh)
    np.testing.assert_array_equal(mesh.triangles, [[0, 1, 2], [0, 2, 3], [1, 4, 2]])
    np.testing.assert_array_equal(mesh.coords, points)
    np.testing.assert_array_equal(table(mesh, "vertex_attributes")["pd"].to_numpy(), [1, 2, 3, 4, 255])
    # The vertex's row comes first; the faces take the rows after it.
    np.testing.assert_array_equal(table(mesh, "face_attributes")["cd"].to_numpy(), [20, 20, 30])


def test_image_data_rectilinear_and_structured_grids(tmp_path):
    e = Encoder("appended")
    cells = e.array("Float64", np.arange(6.0), "g")
    vti = e.document("ImageData", f'<Piece Extent="0 2 0 3 0 0"><CellData>{cells}</CellData></Piece>',
                     ' WholeExtent="0 2 0 3 0 0" Spacing="10 10 5"')
    m = read_vtk(write_file(tmp_path, "a.vti", vti))
    assert list(m.count) == [2, 3, 1] and list(m.size) == [10, 10, 5]
    assert list(m.origin) == [0, 0, -2.5] and list(m.rotation) == [0, 0, 0]
    np.testing.assert_array_equal(table(m)["g"].to_numpy(), np.arange(6.0))

    def vtr(xs):
        a = Encoder("ascii")
        coords = a.array("Float64", xs) + a.array("Float64", [0, 1]) + a.array("Float64", [5, 7])
        return a.document("RectilinearGrid",
                          f'<Piece Extent="0 {len(xs) - 1} 0 1 0 1"><Coordinates>{coords}</Coordinates>'
                          f'<CellData>{a.array("Float64", range(len(xs) - 1), "c")}</CellData></Piece>')
    m = read_vtk(write_file(tmp_path, "r.vtr", vtr([0, 1, 2])))
    assert isinstance(m, BlockModel) and list(m.size) == [1, 1, 2] and list(m.origin) == [0, 0, 5]
    # Uneven spacing is no lattice: the cell centres.
    p = read_vtk(write_file(tmp_path, "u.vtr", vtr([0, 1, 3])))
    assert isinstance(p, PointSet)
    np.testing.assert_allclose(p.coords, [[0.5, 0.5, 6], [2, 0.5, 6]])

    # A structured grid of a rotated 2 x 1 x 1 lattice (i along +y, j along -x).
    nodes = np.array([[-j, i, k] for k in (0, 1) for j in (0, 1) for i in (0, 1, 2)], float)
    vts = e.document("StructuredGrid",
                     '<Piece Extent="0 2 0 1 0 1"><Points>' + Encoder("ascii").array("Float64", nodes.ravel(), "p", 3)
                     + "</Points><CellData>" + Encoder("ascii").array("Float64", [4, 5], "c") + "</CellData></Piece>")
    m = read_vtk(write_file(tmp_path, "s.vts", vts))
    assert isinstance(m, BlockModel)
    np.testing.assert_allclose(m.rotation, [270, 0, 0])
    np.testing.assert_allclose(m.coords, [[-0.5, 0.5, 0.5], [-0.5, 1.5, 0.5]], atol=1e-12)


@pytest.mark.parametrize("direction,origin,expected", [
    ("0 -1 0 1 0 0 0 0 1", "0 0 0", "block"),  # i along +y, j along -x: azimuth 270
    ("1 0 0 0.5 1 0 0 0 1", "0 0 0", "centres"),  # not orthogonal
    # skewed by far more than the rounding of coordinates there
    ("1 0 0 1e-6 1 0 0 0 1", "7e6 7e6 0", "centres"),
])
def test_image_direction(tmp_path, direction, origin, expected):
    a = Encoder("ascii")
    doc = a.document("ImageData", f'<Piece><CellData>{a.array("Float64", [1, 2], "c")}</CellData></Piece>',
                     f' WholeExtent="0 2 0 1 0 1" Direction="{direction}" Origin="{origin}"')
    r = read_vtk(write_file(tmp_path, "d.vti", doc))
    if expected == "block":
        assert isinstance(r, BlockModel)
        np.testing.assert_allclose(r.rotation, [270, 0, 0])
        np.testing.assert_allclose(r.coords, [[-0.5, 0.5, 0.5], [-0.5, 1.5, 0.5]], atol=1e-12)
    else:
        assert isinstance(r, PointSet) and len(r.coords) == 2


def test_an_image_of_a_few_bytes_may_name_a_huge_lattice(tmp_path):
    # Nothing but its extent: 2 x 2 x 144444464 cells, read as the grid it
    # names without a look at its 1.3e9 nodes.
    a = Encoder("ascii")
    doc = a.document("ImageData", "<Piece></Piece>", ' WholeExtent="0 2 0 2 0 144444464" Origin="0 0 1e6"')
    m = read_vtk(write_file(tmp_path, "h.vti", doc))
    assert isinstance(m, BlockModel) and list(m.count) == [2, 2, 144444464]
    assert list(m.size) == [1, 1, 1] and list(m.origin) == [0, 0, 1e6]


def test_ghost_cells_give_a_masked_model(tmp_path):
    a = Encoder("ascii")
    cells = a.array("Float64", [1, 2, 3, 4], "g") + a.array("UInt8", [0, 32, 1, 33], "vtkGhostType")
    doc = a.document("ImageData", f"<Piece><CellData>{cells}</CellData></Piece>", ' WholeExtent="0 2 0 2 0 1"')
    m = read_vtk(write_file(tmp_path, "g.vti", doc))
    assert list(m.index) == [0, 2]
    assert table(m).column_names == ["g"]
    np.testing.assert_array_equal(table(m)["g"].to_numpy(), [1, 3])


def test_grid_point_data(tmp_path):
    a = Encoder("ascii")
    pd = a.array("Float64", range(8), "p")
    only_points = a.document("ImageData", f"<Piece><PointData>{pd}</PointData></Piece>", ' WholeExtent="0 1 0 1 0 1"')
    r = read_vtk(write_file(tmp_path, "p.vti", only_points))
    assert isinstance(r, PointSet) and len(r.coords) == 8
    np.testing.assert_array_equal(table(r)["p"].to_numpy(), range(8))
    cd = a.array("Float64", [9], "c")
    both = a.document("ImageData", f"<Piece><PointData>{pd}</PointData><CellData>{cd}</CellData></Piece>",
                      ' WholeExtent="0 1 0 1 0 1"')
    path = write_file(tmp_path, "b.vti", both)
    assert isinstance(read_vtk(path), BlockModel)
    nodes = read_vtk(path, point_data=np.bool_(True))
    assert isinstance(nodes, PointSet) and table(nodes).column_names == ["p"]


@pytest.mark.parametrize("cells,types,expect", [
    ([[0, 1, 2, 3, 4]], [6], [[0, 1, 2], [2, 1, 3], [2, 3, 4]]),  # strip
    ([[0, 1, 2, 3]], [8], [[0, 1, 3], [0, 3, 2]]),  # pixel
    ([[0, 1, 2, 3, 4]], [8], [[0, 1, 2], [0, 2, 3], [0, 3, 4]]),  # pixel of 5 points: a fan
    ([[0, 1]], [7], []),  # a polygon of two points: a mesh without triangles
    ([[0, 1, 2], [3, 4]], [5, 3], [[0, 1, 2]]),  # lines beside triangles vanish
    # Three points of any surface type: the one triangle of the points in order.
    ([[0, 1, 2], [2, 1, 3], [2, 3, 4], [3, 4, 0], [4, 0, 1]], [5, 6, 7, 8, 9],
     [[0, 1, 2], [2, 1, 3], [2, 3, 4], [3, 4, 0], [4, 0, 1]]),
])
def test_surface_cells(tmp_path, cells, types, expect):
    a = Encoder("ascii")
    pts = np.arange(15.0).reshape(5, 3)
    body = cells_body(a, pts, np.concatenate(cells), np.cumsum([len(c) for c in cells]), types)
    mesh = read_vtk(write_file(tmp_path, "c.vtu", a.document("UnstructuredGrid", body)))
    assert isinstance(mesh, Mesh) and len(mesh.coords) == 5
    np.testing.assert_array_equal(mesh.triangles.reshape(-1, 3), np.array(expect).reshape(-1, 3))


@pytest.mark.parametrize("cells,types", [
    ([[0]], [1]),  # vertices
    ([[0, 1, 2, 3]], [10]),  # a tetrahedron
    ([list(range(8)), [0, 1, 2, 3]], [12, 10]),  # hexahedron plus tetrahedron
    ([list(range(8)) + [0]], [12]),  # a hexahedron of 9 points
    ([], []),  # no cells
])
def test_other_cells_give_points(tmp_path, cells, types):
    a = Encoder("ascii")
    pts = np.concatenate([UNIT_CUBE, [[5, 5, 5]]])
    conn = np.concatenate(cells) if cells else []
    pd = a.array("Float64", range(9), "p")
    cd = a.array("Float64", range(len(cells)), "c")
    body = cells_body(a, pts, conn, np.cumsum([len(c) for c in cells]), types, point_data=pd, cell_data=cd)
    r = read_vtk(write_file(tmp_path, "o.vtu", a.document("UnstructuredGrid", body)))
    assert isinstance(r, PointSet)
    np.testing.assert_array_equal(r.coords, pts)
    assert table(r).column_names == ["p"]


def test_hexahedra_that_are_no_lattice_give_centres(tmp_path):
    a = Encoder("ascii")
    pts, conn, off = hexahedra([(0, 0, 0), (0, 0, 0)])  # two on one place
    body = cells_body(a, pts, conn, off, [12, 12], cell_data=a.array("Float64", [7, 8], "c"))
    r = read_vtk(write_file(tmp_path, "x.vtu", a.document("UnstructuredGrid", body)))
    assert isinstance(r, PointSet)
    np.testing.assert_array_equal(r.coords, [[0.5, 0.5, 0.5]] * 2)
    np.testing.assert_array_equal(table(r)["c"].to_numpy(), [7, 8])
    # Seven of eight lattice places: masked; the middle of a larger lattice: regular.
    origins = [(c % 2, (c // 2) % 2, c // 4) for c in range(7)]
    pts, conn, off = hexahedra(origins)
    m = read_vtk(write_file(tmp_path, "m.vtu", a.document("UnstructuredGrid", cells_body(a, pts, conn, off, [12] * 7))))
    assert list(m.index) == list(range(7))
    # Voxels list their corners x fastest; two of them in a row of a larger lattice.
    pts, _, off = hexahedra([(10, 20, 30), (12, 20, 30)], size=2.0)
    m = read_vtk(write_file(tmp_path, "n.vtu", a.document("UnstructuredGrid", cells_body(a, pts, range(16), off, [11, 11]))))
    assert isinstance(m, BlockModel) and m.index is None
    assert list(m.count) == [2, 1, 1] and list(m.size) == [2, 2, 2] and list(m.origin) == [10, 20, 30]


def test_lines_and_features(tmp_path):
    a = Encoder("ascii")
    pts = np.arange(18.0).reshape(6, 3)
    cells = [[0, 1, 2, 0], [3, 4], [4, 5], [1, 2], [2, 3]]
    feature = a.array("Float64", [7, 7, 0, 0, 7], "feature") + a.array("Float64", [1, 2, 3, 4, 5], "w")
    body = cells_body(a, pts, np.concatenate(cells), np.cumsum([len(c) for c in cells]), [4, 3, 4, 4, 4],
                      cell_data=feature)
    # The third and fourth cells carry nodata markers (0 is given as one).
    lines = read_vtk(write_file(tmp_path, "l.vtu", a.document("UnstructuredGrid", body)), nodata=[0.0])
    assert isinstance(lines, Polylines)
    assert list(lines.closed) == [True, False, False, False, False]
    assert list(lines.feature) == [0, 0, 1, 2, 3]
    assert table(lines).column_names == ["w"]
    np.testing.assert_array_equal(table(lines)["w"].to_numpy(), [1, 3, 4, 5])
    np.testing.assert_array_equal(lines.parts[0], pts[[0, 1, 2]])


def test_a_closed_line_needs_three_points(tmp_path):
    a = Encoder("ascii")
    body = cells_body(a, np.eye(3), [0, 1, 0], [3], [4])
    with pytest.raises(InvalidInput, match="part 0 needs at least 3 vertices"):
        read_vtk(write_file(tmp_path, "l.vtu", a.document("UnstructuredGrid", body)))


@pytest.mark.parametrize("enc", ENCODINGS, ids=ENCODING_IDS)
def test_attribute_columns(tmp_path, enc):
    a = fresh(enc)
    # 1e21 is no float32: the Float32 value nearest it matches the marker.
    pd = (a.array("Int32", [-999, 1, -99, 5], "n") + a.array("Float32", [1e21, 2, 3, np.nan], "f")
          + '<DataArray type="String" Name="s" format="ascii">a b c d</DataArray>'
          + a.array("Float64", [1, 2, 3, 4], "grade") + a.array("UInt8", [1, 0, 2, 1], "grade_valid")
          + a.array("UInt8", [1, 1, 1, 1], "lonely_valid") + a.array("Float64", [1, 2, 3, 4])
          + a.array("Float32", range(12), "v", 3) + a.array("Float64", [1, 2, 3, 4], "z", 0)
          # A mask over a column with its own missing values; the third mask
          # value is 1 only once narrowed to float32, as binary data holds it.
          + a.array("Float32", [-99, 2, 3, 4], "h") + a.array("Float32", [1, 1, 1.0000000001, 0], "h_valid"))
    body = cells_body(a, np.zeros((4, 3)), [], [], [], point_data=pd)
    p = read_vtk(write_file(tmp_path, "a.vtu", a.document("UnstructuredGrid", body)))
    t = table(p)
    assert t.column_names == ["n", "f", "grade", "lonely_valid", "array", "v_0", "v_1", "v_2", "z", "h"]
    assert t["n"].to_pylist() == [None, 1, None, 5]
    assert t["f"].to_pylist() == [None, 2, 3, None]
    assert t["grade"].to_pylist() == [1, None, None, 4]
    assert t["h"].to_pylist() == [None, 2, None if enc.encoding == "ascii" else 3, None]
    assert t.schema.field("v_1").type == pa.float32()
    assert t.schema.field("h").type == pa.float32()
    assert t["v_2"].to_pylist() == [2, 5, 8, 11]
    assert [t[c].null_count for c in ("lonely_valid", "array", "v_0", "z")] == [0] * 4
    # With no markers only NaN is null.
    t = table(read_vtk(tmp_path / "a.vtu", nodata=[]))
    assert t["n"].to_pylist() == [-999, 1, -99, 5]
    assert t["f"].to_pylist()[:1] == [pytest.approx(1e21, rel=1e-6)]
    assert t["f"].to_pylist()[1:] == [2, 3, None]


@pytest.mark.parametrize("enc", [Encoder("appended"), Encoder("appended", compressed=True, block=1 << 16),
                                 Encoder("binary", big=True), Encoder("ascii")],
                         ids=["raw", "zlib-raw", "base64-big-endian", "ascii"])
def test_long_columns_with_and_without_missing_values(tmp_path, enc):
    # More cells than one piece of work, missing values at and beside the
    # piece boundaries and in the last cell (the count is not a multiple of 8).
    n = 3 * 65536 + 13
    rng = np.random.default_rng(5)
    grade = rng.random(n) * 10
    gone = np.array([0, 7, 8, 4095, 4096, 65535, 65536, 65537, 131072, n - 1])
    grade[gone] = np.tile([np.nan, -99.0, -999.0, 1e21], 3)[:len(gone)]
    dense = grade.astype(np.float32)
    dense[gone[::3]] = 2.5
    clean = rng.random(n).astype(np.float32)
    code = rng.integers(-5, 5, n)
    code[gone[1::3]] = -999
    a = fresh(enc)
    cells = (a.array("Float64", grade, "grade") + a.array("Float32", dense, "dense")
             + a.array("Float32", clean, "clean") + a.array("Int16", code, "code"))
    doc = a.document("ImageData", f"<Piece><CellData>{cells}</CellData></Piece>", f' WholeExtent="0 {n} 0 1 0 1"')
    t = table(read_vtk(write_file(tmp_path, "long.vti", doc)))
    assert t.schema.types == [pa.float64(), pa.float32(), pa.float32(), pa.float64()]
    markers32 = [-99.0, -999.0, float(np.float32(1e21))]
    for name, values, markers in [("grade", grade, [-99.0, -999.0, 1e21]), ("dense", dense, markers32),
                                  ("clean", clean, markers32), ("code", code, [-99.0, -999.0])]:
        expected = np.asarray(values, dtype=float)
        missing = np.isnan(expected) | np.isin(expected, markers)
        assert missing.any() == (name != "clean")
        column = t[name].combine_chunks()
        assert column.null_count == missing.sum()
        np.testing.assert_array_equal(column.is_null().to_numpy(zero_copy_only=False), missing)
        # Missing cells hold 0 beneath the null flag.
        held = np.frombuffer(column.buffers()[1], column.type.to_pandas_dtype())[column.offset:column.offset + n]
        np.testing.assert_array_equal(held, np.where(missing, 0, expected))


# --- Round trips ------------------------------------------------------------------------------

def block_model(kind):
    rng = np.random.default_rng(3)
    if kind == "regular":
        n = 4 * 3 * 2
        return BlockModel((100, 200, -50), (2.5, 5, 1), (4, 3, 2), rotation=(30, 10, 5),
                          attributes={"au": rng.random(n), "f": rng.random(n).astype(np.float32),
                                      "gaps": np.where(np.arange(n) % 3, np.arange(n, dtype=float), np.nan)})
    index = np.array([0, 3, 5, 11], dtype=np.uint64)
    return BlockModel((0, 0, 0), (1, 2, 3), (3, 2, 2), index=index, attributes={"au": [1.5, 2.5, np.nan, 4.5]})


@pytest.mark.parametrize("ext", ["vti", "vtu"])
@pytest.mark.parametrize("kind", ["regular", "masked"])
@pytest.mark.parametrize("ascii", [False, True])
def test_block_model_round_trip(tmp_path, ext, kind, ascii):
    m = block_model(kind)
    path = tmp_path / f"m.{ext}"
    write_vtk(path, m, ascii=ascii)
    r = read_vtk(path)
    assert isinstance(r, BlockModel)
    assert list(r.count) == list(m.count)
    np.testing.assert_allclose(r.size, m.size, rtol=1e-12)
    np.testing.assert_allclose(r.origin, m.origin, atol=1e-9)
    np.testing.assert_allclose(r.rotation, m.rotation, atol=1e-9)
    if kind == "masked":
        assert list(r.index) == list(m.index)
    np.testing.assert_allclose(r.coords, m.coords, atol=1e-9)
    want, got = table(m), table(r)
    assert got.column_names == want.column_names
    for name in want.column_names:
        assert got[name].to_pylist() == want[name].to_pylist()
        assert got.schema.field(name).type == want.schema.field(name).type


@pytest.mark.parametrize("ext", ["vti", "vtu"])
@pytest.mark.parametrize("origin, size, rotation", [
    ((5e5, 7e6, 300), (0.5,) * 3, (45, 0, 0)),   # map coordinates, turned
    ((1.2e8, 0, 0), (1,) * 3, (45, 0, 0)),       # far from the origin
    ((1.2e8, 3e7, 0), (1, 2, 0.5), (30, 10, 5)),
])
def test_lattice_at_map_coordinates_comes_back_as_block_model(tmp_path, ext, origin, size, rotation):
    # The node coordinates round at the spacing of doubles there, more than
    # a fixed squareness tolerance on the small blocks allows.
    m = BlockModel(origin, size, (10, 10, 5), rotation=rotation,
                   attributes={"au": np.arange(500, dtype=float)})
    path = tmp_path / f"m.{ext}"
    write_vtk(path, m)
    r = read_vtk(path)
    assert isinstance(r, BlockModel)
    assert list(r.count) == [10, 10, 5]
    np.testing.assert_allclose(r.size, size, rtol=1e-6)
    np.testing.assert_allclose(r.rotation, rotation, atol=1e-6)
    np.testing.assert_allclose(r.coords, m.coords, rtol=0, atol=1e-6 * max(map(abs, origin)))
    assert table(r)["au"].to_pylist() == list(np.arange(500, dtype=float))


# Grids the constructor accepts whose cells are a few hundred roundings of
# their coordinates: the difference of two block corners is the cell only to
# a few of those roundings. .vti and Parquet store the origin and sizes as
# they are; a .vtu file would read back as another grid and is refused.
@pytest.mark.parametrize("origin, size, count, index", [
    ((1.759e7, 0, 0), (1e-6, 1e-6, 1e-6), (2, 2, 2), None),       # would read back as a PointSet
    ((1.759e11, 0, 0), (0.01, 0.01, 0.01), (2, 2, 2), None),      # with cells of 0.0100098
    ((1.759e11, 1.759e11, 0), (0.01, 1, 1), (3, 1, 1), None),
    ((1e7, -3e6, 0), (1e-6, 1e-6, 1e-6), (2, 2, 2), [1, 6]),       # masked, with cells of 1.00024e-6
])
@pytest.mark.parametrize("ascii", [False, True])
def test_vtu_refuses_cells_too_small_for_their_coordinates(tmp_path, origin, size, count, index, ascii):
    n = len(index) if index else int(np.prod(count))
    kw = {"index": np.array(index, dtype=np.uint64)} if index else {}
    m = BlockModel(origin, size, count, attributes={"v": np.arange(n, dtype=float)}, **kw)
    path = tmp_path / "m.vtu"
    message = (r"^VTK: the cells, .* by .* by .*, are too small beside their coordinates for a \.vtu file, whose "
               r"block corners would read back as another grid; write \.vti or Parquet$")
    with pytest.raises(InvalidInput, match=message):
        write_vtk(path, m, ascii=ascii)
    assert list(tmp_path.iterdir()) == []
    # The formats the message names give the grid back as it is.
    write_vtk(tmp_path / "m.vti", m, ascii=ascii)
    gralven.write_parquet(tmp_path / "m.parquet", m)
    for back in (read_vtk(tmp_path / "m.vti"), gralven.read_parquet(tmp_path / "m.parquet")):
        assert (back.origin, back.size, back.count) == (m.origin, m.size, m.count)


# Grids well inside what .vtu corners hold, some near where they stop: small
# cells at map coordinates, turned, masked with empty cells at the border
# (which read back as the part of the grid that holds blocks).
@pytest.mark.parametrize("origin, size, count, rotation, index", [
    ((512345.6, 7012345.6, 250), (0.01, 0.02, 0.5), (4, 4, 1), (33.3, 0, 0), [5, 6, 9, 10]),
    ((512345.6, 7012345.6, 250), (2.5, 2.5, 1), (4, 4, 1), (33.3, 10, 5), [5, 6, 9, 10]),
    ((512345.6, 7012345.6, 250), (0.003, 0.003, 0.003), (300, 2, 2), (33.3, 0, 0), None),
    ((1.2e8, 3e7, 0), (1, 2, 0.5), (10, 10, 5), (30, 10, 5), None),
    ((-2e5, 0, -1e3), (1e-4, 1e-4, 1e-4), (3, 3, 3), (0, 0, 0), None),
    ((0, 0, 0), (1e-9, 5, 1e-9), (7, 2, 3), (120, 0, 0), None),
])
@pytest.mark.parametrize("ascii", [False, True])
def test_vtu_grids_read_back_as_written(tmp_path, origin, size, count, rotation, index, ascii):
    kw = {"index": np.array(index, dtype=np.uint64)} if index else {}
    n = len(index) if index else int(np.prod(count))
    m = BlockModel(origin, size, count, rotation=rotation, attributes={"v": np.arange(n, dtype=float)}, **kw)
    path = tmp_path / "m.vtu"
    write_vtk(path, m, ascii=ascii)
    back = read_vtk(path)
    assert isinstance(back, BlockModel)
    # Sizes and axes to a millionth, which places every corner to a few
    # millionths of the grid's extent.
    np.testing.assert_allclose(back.size, m.size, rtol=1e-6, atol=0)
    extent = sum(c * d for c, d in zip(count, size))
    np.testing.assert_allclose(np.asarray(back.corners), np.asarray(m.corners), rtol=0, atol=4e-6 * extent)
    if index is None:
        assert back.count == m.count
        np.testing.assert_allclose(back.origin, m.origin, rtol=0, atol=1e-6 * min(size))
    np.testing.assert_array_equal(back["v"], m["v"])


def test_subblocked_model(tmp_path):
    m = BlockModel.subblocked((0, 0, 0), (2, 2, 2), (2, 1, 1), np.array([0, 0, 1], dtype=np.uint64),
                              np.array([[0, 0, 0, 0.5, 1, 1], [0.5, 0, 0, 1, 1, 1], [0, 0, 0, 1, 1, 1]]),
                              attributes={"a": [1.0, 2.0, 3.0]})
    with pytest.raises(InvalidInput, match="^VTK: sub-blocked models go to .vtu$"):
        write_vtk(tmp_path / "s.vti", m)
    assert not (tmp_path / "s.vti").exists()
    write_vtk(tmp_path / "s.vtu", m)
    # Sub-blocks of two sizes are no lattice: their centres come back.
    r = read_vtk(tmp_path / "s.vtu")
    assert isinstance(r, PointSet)
    np.testing.assert_allclose(r.coords, [[0.5, 1, 1], [1.5, 1, 1], [3, 1, 1]])
    assert table(r)["a"].to_pylist() == [1, 2, 3]


@pytest.mark.parametrize("ext,ascii", [("vtp", False), ("vtu", False), ("vtp", True)])
def test_mesh_round_trip(tmp_path, ext, ascii):
    v = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1], [0.1, 0.2, 1 / 3]])
    t = np.array([[0, 2, 1], [0, 1, 3], [1, 2, 3], [0, 3, 2]])
    mesh = (Mesh(v, t).with_vertex_column("h", np.array([1, np.nan, 3, 4, 5.0]))
            .with_face_column("rock", np.array([1, 2, 3, 4.5])))
    path = tmp_path / f"m.{ext}"
    write_vtk(path, mesh, ascii=ascii)
    r = read_vtk(path)
    assert isinstance(r, Mesh) and r.is_closed
    np.testing.assert_array_equal(r.coords, v)
    np.testing.assert_array_equal(r.triangles, t)
    assert table(r, "vertex_attributes")["h"].to_pylist() == [1, None, 3, 4, 5]
    assert table(r, "face_attributes")["rock"].to_pylist() == [1, 2, 3, 4.5]
    # With point_data the same file gives its points.
    p = read_vtk(path, point_data=True)
    assert isinstance(p, PointSet) and len(p.coords) == 5


def test_polylines_and_points_round_trip(tmp_path):
    lines = Polylines([np.array([[0, 0, 1], [1, 0, 1], [1, 1, 1.5]]), np.array([[5, 5], [6, 6.]]),
                       np.array([[9, 9], [8, 9]])],
                      closed=[True, False, False], features=[0, 0, 1],
                      attributes={"name_id": [3.0, np.nan], "feature": [9.0, 9.0]})
    for ascii in (False, True):
        write_vtk(tmp_path / "l.vtp", lines, ascii=ascii)
        r = read_vtk(tmp_path / "l.vtp")
        assert isinstance(r, Polylines)
        assert list(r.closed) == [True, False, False]
        assert list(r.feature) == [0, 0, 1]
        for a, b in zip(r.parts, lines.parts):
            np.testing.assert_array_equal(a, b)
        assert table(r).to_pydict() == {"name_id": [3.0, None]}
    pts = PointSet(np.array([[1.5, 2, 3], [4, 5, 6.25]]),
                   {"f": np.array([1, 2], dtype=np.float32), "b": np.array([True, False]), "i": np.array([7, 8])})
    write_vtk(tmp_path / "p.vtp", pts)
    r = read_vtk(tmp_path / "p.vtp")
    assert isinstance(r, PointSet)
    np.testing.assert_array_equal(r.coords, pts.coords)
    assert table(r).to_pydict() == {"f": [1.0, 2.0], "b": [1.0, 0.0], "i": [7.0, 8.0]}
    assert table(r).schema.field("f").type == pa.float32()


def test_empty_point_set(tmp_path):
    write_vtk(tmp_path / "e.vtp", PointSet(np.zeros((0, 3))), ascii=True)
    root = ET.parse(tmp_path / "e.vtp").getroot()
    piece = root.find("PolyData/Piece")
    assert {k: piece.get(k) for k in ("NumberOfPoints", "NumberOfVerts", "NumberOfLines", "NumberOfPolys")} == \
        {"NumberOfPoints": "0", "NumberOfVerts": "0", "NumberOfLines": "0", "NumberOfPolys": "0"}
    assert [a.get("Name") for a in piece.find("Polys")] == ["connectivity", "offsets"]
    r = read_vtk(tmp_path / "e.vtp")
    assert isinstance(r, PointSet) and len(r.coords) == 0


# --- The written XML ------------------------------------------------------------------------------

def parse_written(path):
    """The XML tree (the appended section cut off) and the appended bytes."""
    data = path.read_bytes()
    cut = data.find(b"<AppendedData")
    if cut < 0:
        return ET.fromstring(data), b""
    tree = ET.fromstring(data[:cut] + b"</VTKFile>")
    start = data.index(b"_", cut) + 1
    end = data.rindex(b"\n</AppendedData>")
    return tree, data[start:end]


def decoded(array, appended):
    dtype = "<" + DTYPES[array.get("type")]
    if array.get("format") == "ascii":
        return np.array(array.text.split(), dtype=float)
    offset = int(array.get("offset"))
    (size,) = struct.unpack_from("<Q", appended, offset)
    return np.frombuffer(appended, dtype=dtype, count=size // np.dtype(dtype).itemsize, offset=offset + 8)


def test_written_mesh_structure(tmp_path):
    mesh = Mesh(np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0]], float), np.array([[0, 1, 2]]))
    mesh = mesh.with_face_column("a<b", np.array([np.nan]))
    write_vtk(tmp_path / "m.vtu", mesh)
    root, appended = parse_written(tmp_path / "m.vtu")
    assert root.tag == "VTKFile"
    assert root.attrib == {"type": "UnstructuredGrid", "version": "1.0", "byte_order": "LittleEndian",
                           "header_type": "UInt64"}
    piece = root.find("UnstructuredGrid/Piece")
    assert piece.attrib == {"NumberOfPoints": "3", "NumberOfCells": "1"}
    cell = piece.findall("CellData/DataArray")
    assert [(a.get("Name"), a.get("type")) for a in cell] == [("a<b", "Float64"), ("a<b_valid", "UInt8")]
    assert np.isnan(decoded(cell[0], appended)).all() and list(decoded(cell[1], appended)) == [0]
    arrays = piece.findall(".//DataArray")
    # Offsets grow by the 8-byte header plus the previous array's bytes.
    offsets = [int(a.get("offset")) for a in arrays]
    sizes = [8 + len(decoded(a, appended)) * np.dtype(DTYPES[a.get("type")]).itemsize for a in arrays]
    assert offsets == list(np.cumsum([0] + sizes[:-1]))
    names = {a.get("Name"): a for a in arrays}
    np.testing.assert_array_equal(decoded(names["Points"], appended), np.ravel(mesh.coords))
    assert list(decoded(names["connectivity"], appended)) == [0, 1, 2]
    assert list(decoded(names["offsets"], appended)) == [3]
    assert list(decoded(names["types"], appended)) == [5]
    assert names["connectivity"].get("type") == "Int64"


def test_written_image_data(tmp_path):
    m = BlockModel((100, 200, 0), (0.5, 0.5, 2), (2, 2, 1), index=np.array([0, 3], dtype=np.uint64),
                   attributes={"vtkGhostType": [5.0, 6.0], "g": [1.0, 2.0]})
    write_vtk(tmp_path / "m.vti", m, ascii=True)
    root = ET.parse(tmp_path / "m.vti").getroot()
    image = root.find("ImageData")
    assert image.get("WholeExtent") == "0 2 0 2 0 1" and image.find("Piece").get("Extent") == "0 2 0 2 0 1"
    assert image.get("Origin") == "100 200 0" and image.get("Spacing") == "0.5 0.5 2"
    assert [float(x) for x in image.get("Direction").split()] == [1, 0, 0, 0, 1, 0, 0, 0, 1]
    assert image.find("Piece/PointData") is not None and len(image.find("Piece/PointData")) == 0
    arrays = image.findall("Piece/CellData/DataArray")
    # The ghost column replaces the model's own column of that name, in place.
    assert [(a.get("Name"), a.get("type")) for a in arrays] == [
        ("vtkGhostType", "UInt8"), ("g", "Float64"), ("g_valid", "UInt8")]
    assert arrays[0].text.split() == ["0", "32", "32", "0"]
    assert arrays[1].text.split() == ["1", "NaN", "NaN", "2"]
    assert arrays[2].text.split() == ["1", "0", "0", "1"]
    assert arrays[1].text.endswith(" \n")


def test_written_polylines_and_binary_ghost(tmp_path):
    lines = Polylines([np.array([[0, 0], [1, 0], [1, 1.]])], closed=True, attributes={"feature": [42.0]})
    write_vtk(tmp_path / "l.vtp", lines, ascii=True)
    piece = ET.parse(tmp_path / "l.vtp").getroot().find("PolyData/Piece")
    assert piece.get("NumberOfLines") == "1" and piece.get("NumberOfPolys") == "0"
    assert piece.find("Lines/DataArray[@Name='connectivity']").text.split() == ["0", "1", "2", "0"]
    assert piece.find("CellData/DataArray[@Name='feature']").text.split() == ["0"]
    # UInt8 saturates in binary and prints as given in ASCII.
    pts = PointSet(np.zeros((2, 3)), {"vtkGhostType": [300.0, -4.0]})
    write_vtk(tmp_path / "p.vtp", pts)
    root, appended = parse_written(tmp_path / "p.vtp")
    ghost = root.find(".//DataArray[@Name='vtkGhostType']")
    assert ghost.get("type") == "UInt8" and list(decoded(ghost, appended)) == [255, 0]
    write_vtk(tmp_path / "p.vtp", pts, ascii=True)
    assert ET.parse(tmp_path / "p.vtp").getroot().find(".//DataArray[@Name='vtkGhostType']").text.split() == ["300", "-4"]


# --- Refusals and damaged files ----------------------------------------------------------------------

@pytest.mark.parametrize("name,data,message", [
    ("a.vtp", PointSet(np.zeros((1, 3)), {"s": np.array(["x"])}), "column `s` is not numeric"),
    ("a.vtr", PointSet(np.zeros((1, 3))), ".vtr and .vts files are read only"),
    ("a.vts", PointSet(np.zeros((1, 3))), ".vtr and .vts files are read only"),
    ("a.vti", Mesh(np.eye(3), np.array([[0, 1, 2]])), ".vti files hold block models"),
    ("a.vtp", BlockModel((0, 0, 0), (1, 1, 1), (1, 1, 1)), "block models go to .vti or .vtu"),
    ("a.vtk", PointSet(np.zeros((1, 3))), "a.vtk: files must be .vtp, .vtu, .vti, .vtr or .vts"),
    ("a.vtpx", PointSet(np.zeros((1, 3))), "files must be"),
    ("a", PointSet(np.zeros((1, 3))), "files must be"),
])
def test_write_refusals(tmp_path, name, data, message):
    with pytest.raises(InvalidInput, match=message.replace(".", r"\.")):
        write_vtk(tmp_path / name, data)
    assert list(tmp_path.iterdir()) == []


def test_write_keeps_the_old_file_on_failure(tmp_path):
    path = tmp_path / "keep.vtp"
    path.write_bytes(b"old")
    with pytest.raises(InvalidInput):
        write_vtk(path, PointSet(np.zeros((1, 3)), {"s": np.array(["x"])}))
    assert path.read_bytes() == b"old"
    write_vtk(tmp_path / "UPPER.VTU", PointSet(np.zeros((1, 3))))
    assert isinstance(read_vtk(tmp_path / "UPPER.VTU"), PointSet)


def compressed_block(data, declared, cut=0):
    block = zlib.compress(data)
    block = block[:len(block) - cut]
    return struct.pack("<4Q", 1, declared, declared, len(block)) + block


def inline(type_, block, extra=""):
    return f'<DataArray type="{type_}" Name="x" format="binary"{extra}>{base64.b64encode(block).decode()}</DataArray>'


def points_file(array, root_extra="", n=1):
    if "header_type" not in root_extra:
        root_extra += ' header_type="UInt64"'
    return (f'<VTKFile type="PolyData"{root_extra}><PolyData><Piece NumberOfPoints="{n}">'
            f"<Points>{array}</Points></Piece></PolyData></VTKFile>").encode()


def appended_file(arrays, appended, root_extra=""):
    return (f'<VTKFile type="PolyData" header_type="UInt64"{root_extra}><PolyData><Piece NumberOfPoints="1">'
            f"<Points>{arrays}</Points></Piece></PolyData>").encode() + b'<AppendedData encoding="raw">_' + appended


ONE_POINT = struct.pack("<Q", 24) + np.array([1.0, 2, 3]).tobytes()

DAMAGED = [
    (b"<Foo/>", "no VTKFile element"),
    (b'<VTKFile type="PolyData"', "no VTKFile element"),
    (b'\xff<VTKFile type="PolyData">', "XML is not UTF-8"),
    (points_file("", ' header_type="UInt16"'), "header_type UInt16 is not supported"),
    (points_file("", ' compressor="vtkLZ4DataCompressor"'), "compressor vtkLZ4DataCompressor is not supported"),
    (b'<VTKFile type="PolyData"><PolyData></PolyData>', "files must hold exactly one Piece"),
    (b'<VTKFile type="PolyData"><PolyData><Piece></Piece><Piece></Piece></PolyData>', "files must hold exactly one Piece"),
    (b'<VTKFile type="PolyData"><PolyData><Piece NumberOfPoints="2"</PolyData>', "unterminated <Piece>"),
    (b'<VTKFile type="PolyData"><PolyData><Piece NumberOfPoints="2"></PolyData>', "no </Piece>"),
    (b'<VTKFile type="PolyData"><PolyData><Piece NumberOfPoints="5"></Piece></PolyData>', "no Points"),
    (b'<VTKFile type="PolyData"><PolyData><Piece NumberOfPoints="-1"></Piece></PolyData>', "`NumberOfPoints` must be a count"),
    (b'<VTKFile type="UnstructuredGrid">', "is not a PolyData file"),
    (points_file('<DataArray type="Float64">1 2</DataArray>'), "2 point coordinates, expected 3"),
    (points_file('<DataArray type="Float64">1 2 x</DataArray>'), "`x` is not a number"),
    (points_file('<DataArray type="Float16">1 2 3</DataArray>'), "array type Float16 is not supported"),
    (points_file('<DataArray type="Float64" format="Binary">1 2 3</DataArray>'), "format Binary is not supported"),
    (points_file('<DataArray type="Float64" format="binary">AAA-</DataArray>'), "invalid base64"),
    (points_file(inline("Float64", ONE_POINT[:-1])), "data block is truncated"),
    (points_file(inline("Float64", struct.pack("<Q", 1 << 62) + ONE_POINT[8:])), "data block is truncated"),
    (points_file(inline("Float64", b"\x01\x00")), "data block is truncated"),
    (points_file(inline("Float64", compressed_block(ONE_POINT[8:], 24, cut=3)), ' compressor="vtkZLibDataCompressor"'),
     "zlib: "),
    (points_file(inline("Float64", struct.pack("<4Q", 1, 24, 24, 9999) + b"x"), ' compressor="vtkZLibDataCompressor"'),
     "data block is truncated"),
    (points_file(inline("Float64", struct.pack("<4Q", 1, 24, 24, 4) + b"junk"), ' compressor="vtkZLibDataCompressor"'),
     "zlib: incorrect header check"),
    (points_file(inline("Float64", compressed_block(bytes(10 ** 6), 24)), ' compressor="vtkZLibDataCompressor"'),
     "data block inflates past its declared size"),
    (points_file(inline("Float64", struct.pack("<Q", (1 << 64) - 1) + bytes(40)), ' compressor="vtkZLibDataCompressor"'),
     "data block is truncated"),
    # Inflation stops where the document's counts end: 64 MiB of zeros for
    # one point is refused after 3 values, not inflated first.
    (points_file(inline("Float64", compressed_block(bytes(1 << 26), 1 << 26)), ' compressor="vtkZLibDataCompressor"'),
     "more than 3 point coordinates, expected 3"),
    (appended_file('<DataArray type="Float64" format="appended" offset="32"/>', ONE_POINT), "appended offset outside the data"),
    (appended_file('<DataArray type="Float64" format="appended" offset="x"/>', ONE_POINT), "`offset` must be a count"),
    (b'<VTKFile type="PolyData"><PolyData><Piece></Piece></PolyData><AppendedData encoding="raw"', "unterminated <AppendedData>"),
    (b'<VTKFile type="PolyData"><PolyData><Piece></Piece></PolyData><AppendedData encoding="raw">xyz', "no `_` in AppendedData"),
]


@pytest.mark.parametrize("data,message", DAMAGED, ids=[m for _, m in DAMAGED])
def test_damaged_files(tmp_path, data, message):
    with pytest.raises(InvalidInput) as info:
        read_vtk(write_file(tmp_path, "bad.vtp", data))
    assert str(info.value).startswith("VTK: ") and message in str(info.value)


# --- Documents the scan would misread ---------------------------------------------------

KINDS = ["vti", "vtu", "vtp", "vtr", "vts"]


def two_cells(kind, e, cell_data):
    """A hand-built file of the kind holding two cells side by side (two
    triangles in a .vtp), whose CellData holds `cell_data`: DataArray
    elements written by the encoder `e`, laid out as VTK's writers lay them
    out, names as they stand."""
    section = f"<CellData>\n{cell_data}\n</CellData>"
    if kind == "vti":
        return e.document("ImageData", f'<Piece Extent="0 2 0 1 0 1">\n<PointData>\n</PointData>\n{section}\n</Piece>',
                          ' WholeExtent="0 2 0 1 0 1" Origin="0 0 0" Spacing="1 1 1"')
    if kind == "vtu":
        points, conn, offsets = hexahedra([(0, 0, 0), (1, 0, 0)])
        return e.document("UnstructuredGrid", cells_body(e, points, conn, offsets, [12, 12], cell_data=cell_data))
    if kind == "vtp":
        square = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]], float)
        return e.document("PolyData", f'<Piece NumberOfPoints="4" NumberOfPolys="2">\n{section}\n'
                                      f'<Points>{e.array("Float64", square.ravel(), "Points", 3)}</Points>\n'
                                      f'<Polys>{e.array("Int64", [0, 1, 2, 0, 2, 3], "connectivity")}'
                                      f'{e.array("Int64", [3, 6], "offsets")}</Polys>\n</Piece>')
    if kind == "vtr":
        body = "<Coordinates>" + "".join(e.array("Float64", xs) for xs in ([0, 1, 2], [0, 1], [0, 1])) + "</Coordinates>"
    else:
        nodes = np.array([[i, j, k] for k in (0, 1) for j in (0, 1) for i in (0, 1, 2)], float)
        body = "<Points>" + e.array("Float64", nodes.ravel(), "p", 3) + "</Points>"
    dataset = {"vtr": "RectilinearGrid", "vts": "StructuredGrid"}[kind]
    return e.document(dataset, f'<Piece Extent="0 2 0 1 0 1">\n{body}\n{section}\n</Piece>')


def cell_columns(read):
    """The columns of the cells of what `two_cells` files read as."""
    return table(read, "face_attributes") if isinstance(read, Mesh) else table(read)


def well_formed(tmp_path, kind, ascii):
    """A file of the kind holding the column `c`, written by write_vtk where
    it writes the kind."""
    path = tmp_path / f"good.{kind}"
    if kind in ("vtr", "vts"):
        e = Encoder("ascii" if ascii else "appended")
        path.write_bytes(two_cells(kind, e, e.array("Float64", [4, 5], "c")))
    else:
        data = (PointSet(np.eye(3), attributes={"c": [4.0, 5, 6]}) if kind == "vtp"
                else BlockModel((0, 0, 0), (1, 1, 1), (2, 1, 1), attributes={"c": [4.0, 5]}))
        write_vtk(path, data, ascii=ascii)
    return path


def at_piece(text, insert, where):
    """`insert` right after the name of the first "<Piece" ("name"), before
    the ">" of its start tag ("tag") or right after it ("content")."""
    start = text.index(b"<Piece")
    gt = text.index(b">", start)
    i = {"name": start + len(b"<Piece"), "tag": gt, "content": gt + 1}[where]
    return text[:i] + insert + text[i:]


# A Piece nested in the Piece, whose tags the scan took for the piece's own:
# right after its name, inside its start tag, or in its content.
MISREAD = [
    ("after the name", b"<Piece></Piece>", "name", "malformed <Piece> start tag"),
    ("in the start tag", b" <Piece></Piece>", "tag", "malformed <Piece> start tag"),
    ("in the content", b"<Piece></Piece>", "content", "<Piece> inside another <Piece>"),
    ("self-closing in the content", b"<Piece/>", "content", "<Piece> inside another <Piece>"),
]


@pytest.mark.parametrize("kind", ["vti", "vtu", "vtp", "vtr", "vts"])
@pytest.mark.parametrize("ascii", [False, True], ids=["binary", "ascii"])
@pytest.mark.parametrize("insert,where,message", [m[1:] for m in MISREAD], ids=[m[0] for m in MISREAD])
def test_a_nested_piece_is_refused_naming_the_file(tmp_path, kind, ascii, insert, where, message):
    good = well_formed(tmp_path, kind, ascii)
    assert table(read_vtk(good))["c"].to_pylist()[:2] == [4, 5]
    bad = write_file(tmp_path, f"bad.{kind}", at_piece(good.read_bytes(), insert, where))
    with pytest.raises(InvalidInput) as info:
        read_vtk(bad)
    assert str(info.value) == f"VTK: {bad}: {message}"


# Names of grades below detection as VTK's writers and meshio write them,
# "<", ">" and "&" as they stand, and one escaped as XML writers escape it:
# (as written, as read).
BELOW_DETECTION = [("Cu_<DL", "Cu_<DL"), ("As (ppm) <5", "As (ppm) <5"), ("Au_g/t<0.5", "Au_g/t<0.5"),
                   ("Au>0.5 & x", "Au>0.5 & x"), ("'<5'/>", "'<5'/>"), ("Ag &lt;DL&gt;", "Ag <DL>")]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("enc", ENCODINGS, ids=ENCODING_IDS)
def test_names_holding_angle_brackets_read_back(tmp_path, kind, enc):
    e = fresh(enc)
    arrays = "\n".join(e.array("Float64", [k + 0.25, -k - 0.5], written)
                       for k, (written, _) in enumerate(BELOW_DETECTION))
    got = cell_columns(read_vtk(write_file(tmp_path, f"n.{kind}", two_cells(kind, e, arrays))))
    assert got.column_names == [name for _, name in BELOW_DETECTION]
    assert got.to_pydict() == {name: [k + 0.25, -k - 0.5] for k, (_, name) in enumerate(BELOW_DETECTION)}


@pytest.mark.parametrize("binary,compression", [(False, None), (True, None), (True, "zlib")],
                         ids=["ascii", "base64", "zlib-base64"])
def test_names_holding_angle_brackets_from_meshio(tmp_path, binary, compression):
    import meshio
    square = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]], float)
    triangles = np.array([[0, 1, 2], [0, 2, 3]])
    names = [name for name, _ in BELOW_DETECTION[:4]]
    cells = {name: [np.array([k + 0.25, -k - 0.5])] for k, name in enumerate(names)}
    path = tmp_path / "m.vtu"
    meshio.write(path, meshio.Mesh(square, [("triangle", triangles)], point_data={"As <5": np.arange(4.0)},
                                   cell_data=cells), binary=binary, compression=compression)
    mesh = read_vtk(path)
    assert isinstance(mesh, Mesh)
    np.testing.assert_array_equal(mesh.triangles, triangles)
    assert table(mesh, "vertex_attributes").to_pydict() == {"As <5": [0, 1, 2, 3]}
    faces = table(mesh, "face_attributes")
    assert faces.column_names == names
    assert faces.to_pydict() == {name: list(v[0]) for name, v in cells.items()}


# Comments holding markup, where XML allows them: (id, where, the tag it
# goes before or after, the comment). None of them changes what is read.
COMMENTS = [
    ("a root before the root", "before", b"<VTKFile", b'<!-- <VTKFile type="PolyData" header_type="UInt16"> -->\n'),
    ("a writer's note in the root", "after", b"<VTKFile", b"\n<!-- <{dataset}> written by a writer -->"),
    ("a piece before the piece", "before", b"<Piece", b'<!-- <Piece Extent="0 0 0 0 0 0"></Piece> -->'),
    ("a piece in the piece", "after", b"<Piece", b"<!--<Piece/>-->"),
    ("a section before the section", "before", b"<CellData",
     b'<!-- <CellData><DataArray type="Float64" Name="old" format="ascii">9 9</DataArray></CellData> -->'),
    ("an array and an end tag in the section", "after", b"<CellData",
     b'<!-- <DataArray type="Float64" Name="old" format="ascii">9 9</DataArray></CellData> -- -->'),
    ("a marker before the appended data", "after", b"<AppendedData", b"\n<!-- _ -->"),
]


def insert_at(doc, where, tag, text):
    """`text` right before the first start tag `tag`, or right after its ">"."""
    start = doc.index(tag)
    i = start if where == "before" else doc.index(b">", start) + 1
    return doc[:i] + text + doc[i:]


DATASETS = {"vti": "ImageData", "vtu": "UnstructuredGrid", "vtp": "PolyData", "vtr": "RectilinearGrid",
            "vts": "StructuredGrid"}


# Inline and appended data, raw and base64, compressed; an appended section
# only where there is one.
COMMENTED = [pytest.param(ENCODINGS[i], *c[1:], id=f"{ENCODING_IDS[i]}-{c[0]}")
             for i in (0, 1, 2, 6) for c in COMMENTS
             if c[2] != b"<AppendedData" or ENCODINGS[i].encoding.startswith("appended")]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("enc,where,tag,comment", COMMENTED)
def test_comments_are_skipped(tmp_path, kind, enc, where, tag, comment):
    e = fresh(enc)
    doc = two_cells(kind, e, e.array("Float64", [4, 5], "c<1") + e.array("Float64", [6, 7], "c>2"))
    commented = insert_at(doc, where, tag, comment.replace(b"{dataset}", DATASETS[kind].encode()))
    got = cell_columns(read_vtk(write_file(tmp_path, f"c.{kind}", commented)))
    assert got.column_names == ["c<1", "c>2"]
    assert got.to_pydict() == {"c<1": [4, 5], "c>2": [6, 7]}


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("where,tag", [("before", b"<VTKFile"), ("after", b"<Piece"), ("before", b"</CellData>")])
def test_an_unterminated_comment_is_refused_naming_the_file(tmp_path, kind, where, tag):
    e = Encoder("ascii")
    doc = insert_at(two_cells(kind, e, e.array("Float64", [4, 5], "c")), where, tag, b"<!-- </Piece> --")
    path = write_file(tmp_path, f"u.{kind}", doc)
    with pytest.raises(InvalidInput) as info:
        read_vtk(path)
    assert str(info.value) == f"VTK: {path}: unterminated comment"


@pytest.mark.parametrize("piece,message", [
    ('<Cells><DataArray type="Int32" Name="connectivity">0</DataArray>'
     '<DataArray type="Int32" Name="offsets">1</DataArray></Cells>', "no `types` array"),
    ('<Cells><DataArray type="Int32" Name="connectivity">0 1</DataArray>'
     '<DataArray type="Int32" Name="offsets">1 2</DataArray><DataArray type="UInt8" Name="types">1</DataArray></Cells>',
     "one cell type per cell expected"),
    ('<Cells><DataArray type="Int32" Name="connectivity">0 1 0</DataArray>'
     '<DataArray type="Int32" Name="offsets">3 2</DataArray><DataArray type="UInt8" Name="types">1 1</DataArray></Cells>',
     "cell offsets outside the connectivity"),
    ('<Cells><DataArray type="Int32" Name="connectivity">0 2</DataArray>'
     '<DataArray type="Int32" Name="offsets">2</DataArray><DataArray type="UInt8" Name="types">3</DataArray></Cells>',
     "cell point index outside the points"),
    ('<PointData><DataArray type="Float64" Name="p">1 2 3</DataArray></PointData>', "array `p` has more than 2 values, expected 2"),
    ('<PointData><DataArray type="Float64" Name="p">1</DataArray></PointData>', "array `p` has 1 values, expected 2"),
    # Truncating or clamping an index would join the cell to another point.
    ('<Cells><DataArray type="Int32" Name="connectivity">-1 1</DataArray>'
     '<DataArray type="Int32" Name="offsets">2</DataArray><DataArray type="UInt8" Name="types">3</DataArray></Cells>',
     "cell point index must be a non-negative whole number, got -1"),
    ('<Cells><DataArray type="Float64" Name="connectivity">0 1.7</DataArray>'
     '<DataArray type="Int32" Name="offsets">2</DataArray><DataArray type="UInt8" Name="types">3</DataArray></Cells>',
     "cell point index must be a non-negative whole number, got 1.7"),
])
def test_damaged_cells(tmp_path, piece, message):
    doc = ('<VTKFile type="UnstructuredGrid"><UnstructuredGrid><Piece NumberOfPoints="2">'
           '<Points><DataArray type="Float64">0 0 0 1 1 1</DataArray></Points>'
           f"{piece}</Piece></UnstructuredGrid></VTKFile>").encode()
    with pytest.raises(InvalidInput, match=message):
        read_vtk(write_file(tmp_path, "bad.vtu", doc))
    # With point_data the cells are still checked; CellData is not read.
    if "outside the points" in message:
        with pytest.raises(InvalidInput, match=message):
            read_vtk(tmp_path / "bad.vtu", point_data=True)


def wide_points(enc, components, rows):
    """`rows` points whose one PointData array has `components` zeros per point."""
    e = fresh(enc)
    data = e.array("Float32", np.zeros(components * rows), "w", components)
    points = e.array("Float64", np.zeros(3 * rows), "Points", 3)
    return e.document("PolyData", f'<Piece NumberOfPoints="{rows}"><PointData>{data}</PointData>'
                                  f"<Points>{points}</Points></Piece>")


# A component count is only a number in the text: with few rows each
# component is a column costing far more than the bytes of its values, so the
# columns a file may give are bounded by its size, before any is built.
@pytest.mark.parametrize("enc,components,rows", [
    (Encoder("ascii"), 10**6, 1),
    (Encoder("binary", compressed=True, block=1 << 16), 10**6, 1),
    (Encoder("ascii"), 10**12, 0),
], ids=["ascii", "zlib", "no-rows"])
def test_components_beyond_the_file_budget_are_refused(tmp_path, enc, components, rows):
    path = write_file(tmp_path, "wide.vtp", wide_points(enc, components, rows))
    with pytest.raises(InvalidInput, match=rf"^VTK: array `w` has {components} components: the file's "
                                           r"columns would take more than 1073741824 bytes$"):
        read_vtk(path, point_data=True)


@pytest.mark.parametrize("enc", [Encoder("ascii"), Encoder("binary", compressed=True)], ids=["ascii", "zlib"])
def test_many_components_within_the_budget_are_read(tmp_path, enc):
    points = read_vtk(write_file(tmp_path, "wide.vtp", wide_points(enc, 2000, 3)), point_data=True)
    t = table(points)
    assert t.num_columns == 2000 and t.num_rows == 3
    assert t.column_names[:2] == ["w_0", "w_1"] and t.column("w_1999").to_pylist() == [0.0] * 3


@pytest.mark.parametrize("attrs,message", [
    (' WholeExtent="0 1 0 1"', "`Extent` must hold 6 numbers"),
    ("", "`Extent` must hold 6 numbers"),
    (' WholeExtent="0 1 0 1 0 1" Origin="0 0 x"', "`Origin` must hold numbers"),
    (' WholeExtent="0 100000 0 100000 0 100000"', "too many grid nodes"),
    (' WholeExtent="0 1000 0 1000 0 1000" Direction="1 0 0 1 1 0 0 0 1"', "too many grid nodes"),
    # 75 million centres that no array backs: 1.8 GB from a few bytes
    (' WholeExtent="0 500 0 500 0 300" Direction="1 0 0 1 1 0 0 0 1"', "too many grid nodes"),
    (' WholeExtent="0 1 3 2 0 1"', "`Extent` ranges must run from low to high"),
    (' WholeExtent="0 1 0 1 nan 1"', "`Extent` ranges must run from low to high"),
])
def test_damaged_image_data(tmp_path, attrs, message):
    doc = f'<VTKFile type="ImageData"><ImageData{attrs}><Piece></Piece></ImageData></VTKFile>'.encode()
    with pytest.raises(InvalidInput, match=message):
        read_vtk(write_file(tmp_path, "bad.vti", doc))


def test_compressed_and_big_endian_details(tmp_path):
    # Zero blocks give no values; a Float64 block of 10 bytes gives one.
    empty = points_file(inline("Float64", struct.pack("<4Q", 0, 0, 0, 0)), ' compressor="vtkZLibDataCompressor"', n=0)
    assert len(read_vtk(write_file(tmp_path, "z.vtp", empty)).coords) == 0
    ten = struct.pack("<Q", 10) + np.array([1.5]).tobytes() + b"\x01\x02"
    doc = (b'<VTKFile type="PolyData" header_type="UInt64"><PolyData><Piece NumberOfPoints="1"><Points>'
           b'<DataArray type="Float64">0 0 0</DataArray></Points><PointData>'
           + inline("Float64", ten).encode() + b"</PointData></Piece></PolyData></VTKFile>")
    assert table(read_vtk(write_file(tmp_path, "t.vtp", doc)))["x"].to_pylist() == [1.5]
    big = struct.pack(">I", 4) + b"\x3f\x80\x00\x00"
    doc = points_file('<DataArray type="Float64">0 0 0</DataArray></Points><PointData>'
                      + inline("Float32", big) + "</PointData><Points>", ' header_type="UInt32" byte_order="BigEndian"')
    assert table(read_vtk(write_file(tmp_path, "b.vtp", doc)))["x"].to_pylist() == [1.0]


def test_shared_appended_offsets(tmp_path):
    data = appended_file('<DataArray type="Float64" format="appended" offset="0"/>'
                         '</Points><PointData><DataArray type="Float64" Name="a" NumberOfComponents="3" '
                         'format="appended" offset="0"/></PointData><Points>', ONE_POINT + b"\n</AppendedData>\n</VTKFile>")
    p = read_vtk(write_file(tmp_path, "s.vtp", data))
    np.testing.assert_array_equal(p.coords, [[1, 2, 3]])
    assert table(p).to_pydict() == {"a_0": [1.0], "a_1": [2.0], "a_2": [3.0]}


# --- Arguments -------------------------------------------------------------------------------------

def test_read_arguments(tmp_path):
    write_vtk(tmp_path / "p.vtp", PointSet(np.zeros((1, 3)), {"v": [-999.0]}))
    with pytest.raises(TypeError, match="point_data"):
        read_vtk(tmp_path / "p.vtp", point_data=1)
    with pytest.raises(TypeError):
        read_vtk(tmp_path / "p.vtp", nodata="-999")
    with pytest.raises(TypeError):
        read_vtk(tmp_path / "p.vtp", nodata=["x"])
    with pytest.raises(TypeError):
        read_vtk(b"p.vtp")
    # A unit that is not a length is refused before the file is looked at.
    with pytest.raises(InvalidInput):
        read_vtk(tmp_path / "missing.vtp", length_unit="kg")
    with pytest.raises(FileError):
        read_vtk(tmp_path / "missing.vtp")
    with pytest.raises(InvalidInput, match="files must be"):
        read_vtk(tmp_path / "missing.vtk")
    assert read_vtk(str(tmp_path / "p.vtp"), length_unit="m").length_unit == "m"
    assert read_vtk(tmp_path / "p.vtp").length_unit is None
    gralven.set_units(length="ft")
    assert read_vtk(tmp_path / "p.vtp").length_unit == "ft"
    assert table(read_vtk(tmp_path / "p.vtp", nodata=np.array([-5.0])))["v"].to_pylist() == [-999]


def test_write_arguments(tmp_path):
    with pytest.raises(InvalidInput, match="^data must be a PointSet, Polylines, Mesh or BlockModel$"):
        write_vtk(tmp_path / "t.vtp", gralven.Table({"a": [1.0]}))
    with pytest.raises(TypeError, match="ascii"):
        write_vtk(tmp_path / "t.vtp", PointSet(np.zeros((1, 3))), ascii="yes")
    with pytest.raises(FileError):
        write_vtk(tmp_path / "missing" / "t.vtp", PointSet(np.zeros((1, 3))))
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("extent,ghost,expect", [
    ("0 2 0 1 0 1", [32, 33], ("masked", 0)),  # every cell hidden: a masked model without blocks
    ("0 2 0 0 0 0", None, ("points", [[0.5, 0, 0], [1.5, 0, 0]])),  # two flat axes: cell centres
    ("0 0 0 0 0 0", None, ("points", [[0, 0, 0]])),  # a single node
])
def test_degenerate_lattices(tmp_path, extent, ghost, expect):
    a = Encoder("ascii")
    lo, hi = [int(x) for x in extent.split()][::2], [int(x) for x in extent.split()][1::2]
    cells = int(np.prod([max(h - l, 1) for l, h in zip(lo, hi)]))
    data = a.array("Float64", range(cells), "c")
    if ghost:
        data += a.array("UInt8", ghost, "vtkGhostType")
    doc = a.document("ImageData", f"<Piece><CellData>{data}</CellData></Piece>", f' WholeExtent="{extent}"')
    r = read_vtk(write_file(tmp_path, "d.vti", doc))
    if expect[0] == "masked":
        assert isinstance(r, BlockModel) and len(r.index) == expect[1] and table(r).num_rows == 0
    else:
        assert isinstance(r, PointSet)
        np.testing.assert_allclose(r.coords, expect[1])


def test_polydata_without_points(tmp_path):
    doc = b'<VTKFile type="PolyData"><PolyData><Piece NumberOfPoints="0"></Piece></PolyData></VTKFile>'
    r = read_vtk(write_file(tmp_path, "e.vtp", doc))
    assert isinstance(r, PointSet) and len(r.coords) == 0
    with pytest.raises(InvalidInput, match="^VTK: .*e.vtu is not a UnstructuredGrid file$"):
        read_vtk(write_file(tmp_path, "e.vtu", doc))


@pytest.mark.parametrize("enc", [Encoder("appended", compressed=True, block=16), Encoder("binary")],
                         ids=["zlib-raw", "base64"])
def test_every_truncation_fails_cleanly(tmp_path, enc):
    e = fresh(enc)
    points, conn, offsets = hexahedra([(0, 0, 0), (1, 0, 0)])
    body = cells_body(e, points, conn, offsets, [12, 12], cell_data=e.array("Float64", [1, 2], "g"))
    data = e.document("UnstructuredGrid", body)
    path = tmp_path / "t.vtu"
    outcomes = set()
    for cut in range(0, len(data), 7):
        path.write_bytes(data[:cut])
        try:
            read_vtk(path)
            outcomes.add("read")
        except InvalidInput as err:
            assert str(err).startswith("VTK: ")
            outcomes.add("refused")
    assert "refused" in outcomes


def test_compressed_cell_data_stops_at_the_cell_count(tmp_path):
    array = inline("Float64", compressed_block(bytes(1 << 26), 1 << 26))
    doc = ('<VTKFile type="ImageData" header_type="UInt64" compressor="vtkZLibDataCompressor">'
           f'<ImageData WholeExtent="0 1 0 1 0 1"><Piece><CellData>{array}'
           '</CellData></Piece></ImageData></VTKFile>').encode()
    with pytest.raises(InvalidInput, match="array `x` has more than 1 values, expected 1"):
        read_vtk(write_file(tmp_path, "z.vti", doc))


# Every reader builds its point sets as the PointSet constructor does:
# coordinates must be finite.
NON_FINITE = [
    ("p.vtp", "y", lambda a: a.document("PolyData", '<Piece NumberOfPoints="1"><Points>'
                                        + a.array("Float64", [0, float("nan"), 0], components=3) + "</Points></Piece>")),
    ("p.vtu", "y", lambda a: a.document("UnstructuredGrid", '<Piece NumberOfPoints="1"><Points>'
                                        + a.array("Float64", [0, float("inf"), 0], components=3) + "</Points></Piece>")),
    ("g.vti", "x", lambda a: a.document("ImageData", "<Piece><CellData>" + a.array("Float64", [1, 2], "c")
                                        + "</CellData></Piece>", ' WholeExtent="0 2 0 0 0 0" Origin="nan 0 0"')),
    # A spacing that is not finite spoils the axis it spaces, not x.
    ("g.vti", "y", lambda a: a.document("ImageData", "<Piece><CellData>" + a.array("Float64", [1, 2, 3, 4], "c")
                                        + "</CellData></Piece>", ' WholeExtent="0 2 0 2 0 0" Spacing="1 inf 1"')),
    ("g.vti", "z", lambda a: a.document("ImageData", "<Piece><CellData>" + a.array("Float64", [1, 2], "c")
                                        + "</CellData></Piece>", ' WholeExtent="0 2 0 1 0 1" Spacing="1 1 nan"')),
    ("g.vtr", "x", lambda a: a.document("RectilinearGrid", "<Piece><Coordinates>" + a.array("Float64", [0, float("inf")])
                                        + a.array("Float64", [0, 1]) + a.array("Float64", [0, 1])
                                        + "</Coordinates><CellData>" + a.array("Float64", [1], "c")
                                        + "</CellData></Piece>", ' WholeExtent="0 1 0 1 0 1"')),
    ("g.vts", "z", lambda a: a.document("StructuredGrid", "<Piece><Points>"
                                        + a.array("Float64", [0, 0, 0, 1, 0, float("nan")], components=3)
                                        + "</Points><PointData>" + a.array("Float64", [1, 2], "p")
                                        + "</PointData></Piece>", ' WholeExtent="0 1 0 0 0 0"')),
]


@pytest.mark.parametrize("name,axis,make", NON_FINITE, ids=[f"{n}-{a}" for n, a, _ in NON_FINITE])
def test_non_finite_coordinates_are_refused(tmp_path, name, axis, make):
    doc = make(Encoder("ascii"))
    message = f"^VTK: point coordinates along {axis} must be finite$"
    with pytest.raises(InvalidInput, match=message):
        read_vtk(write_file(tmp_path, name, doc), point_data=True)
    if name.startswith("g"):
        with pytest.raises(InvalidInput, match=message):
            read_vtk(tmp_path / name)


@pytest.mark.parametrize("ext,ascii", [("vtu", False), ("vtu", True)])
def test_writing_a_model_too_large_for_memory_is_refused_first(tmp_path, ext, ascii):
    # 10^12 blocks: eight corners each would never fit; nothing is allocated.
    model = BlockModel((0, 0, 0), (1, 1, 1), (10_000, 10_000, 10_000))
    path = tmp_path / f"big.{ext}"
    with pytest.raises(InvalidInput, match="of memory, more than the .* available"):
        write_vtk(path, model, ascii=ascii)
    assert list(tmp_path.iterdir()) == []
