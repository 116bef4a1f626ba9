"""read_mesh and write_mesh for DXF and Gmsh MSH files."""

import numpy as np
import pytest

from gralven import _gralven, Mesh, read_mesh, write_mesh
from gralven.errors import FileError, InvalidInput

CUBE_V = np.array([[x, y, z] for z in (0.0, 1.0) for y in (0.0, 1.0) for x in (0.0, 1.0)])
CUBE_T = np.array([[0, 2, 3], [0, 3, 1], [4, 5, 7], [4, 7, 6], [0, 1, 5], [0, 5, 4],
                   [2, 6, 7], [2, 7, 3], [0, 4, 6], [0, 6, 2], [1, 3, 7], [1, 7, 5]])


@pytest.fixture(autouse=True)
def clean_defaults():
    saved = _gralven._unit_defaults()
    _gralven._restore_unit_defaults({}, None)
    yield
    _gralven._restore_unit_defaults(*saved)


@pytest.fixture
def cube():
    return Mesh(CUBE_V * 0.1 + [1e6, -2.5, 1 / 3], CUBE_T)


def columns(table):
    return table.to_pyarrow().to_pydict()


@pytest.mark.parametrize("name,kw", [
    ("c.dxf", {}), ("c.dxf", {"dxf_entity": "polyface"}),
    ("c.msh", {}), ("c.msh", {"ascii": True}),
])
def test_round_trip(tmp_path, cube, name, kw):
    path = tmp_path / name
    layer = ["ore"] * 4 + [None] * 2 + ["Wände €"] * 6
    m = cube.with_face_column("layer", layer).with_face_column("physical", layer)
    m = m.with_vertex_column("grade", [0.5, None, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0])
    write_mesh(path, m, **kw)
    back = read_mesh(path)
    assert back.is_closed and back.length_unit is None
    # Both formats keep the coordinates exactly; DXF welds the corners again.
    got = sorted(map(tuple, back.coords[back.triangles].reshape(-1, 9)))
    assert got == sorted(map(tuple, m.coords[m.triangles].reshape(-1, 9)))
    if name.endswith(".msh"):
        np.testing.assert_array_equal(back.coords, m.coords)
        np.testing.assert_array_equal(back.triangles, m.triangles)
        assert columns(back.face_attributes) == {"physical": layer}
        assert columns(back.vertex_attributes)["grade"] == [0.5, None, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0]
    else:
        got_layers = columns(back.face_attributes)["layer"]
        want = [x or "0" for x in layer]
        assert got_layers == (want if not kw else sorted(want, key=want.index))
        assert columns(back.vertex_attributes) == {}


def test_encodings_differ(tmp_path, cube):
    write_mesh(tmp_path / "b.msh", cube)
    write_mesh(tmp_path / "a.msh", cube, ascii=True)
    assert (tmp_path / "b.msh").read_bytes().startswith(b"$MeshFormat\n4.1 1 8\n\x01\x00\x00\x00\n")
    assert (tmp_path / "a.msh").read_bytes().startswith(b"$MeshFormat\n4.1 0 8\n$EndMeshFormat\n")
    dxf = tmp_path / "c.dxf"
    write_mesh(dxf, cube, ascii=True)
    text = dxf.read_bytes()
    assert b"AC1015" in text and text.count(b"\n") == text.count(b"\r\n")
    assert text.count(b"\r\n3DFACE\r\n") == 12


@pytest.mark.parametrize("name,column", [("bad.dxf", "layer"), ("bad.msh", "physical")])
def test_line_breaks_refused_and_file_kept(tmp_path, cube, name, column):
    path = tmp_path / name
    path.write_bytes(b"keep")
    m = cube.with_face_column(column, ["a\nb"] + ["x"] * 11)
    with pytest.raises(InvalidInput, match="must not contain line breaks"):
        write_mesh(path, m, ascii=True)
    assert path.read_bytes() == b"keep"


@pytest.mark.parametrize("name,content,message", [
    ("e.msh", b"", "invalid mesh file: MSH: no $MeshFormat"),
    ("v.msh", b"$MeshFormat\n4.0 0 8\n$EndMeshFormat\n", "invalid mesh file: MSH: version 4.0 ASCII is not read"),
    ("t.msh", b"$MeshFormat\n4.1 1 8\n\x01", "invalid mesh file: MSH: file ends early"),
    ("m.dxf", b"0\nSECTION\n2\nENTITIES\n0\nMESH\n92\n5\n0\nENDSEC\n0\nEOF\n", "invalid mesh file: malformed MESH entity"),
    ("n.dxf", b"not a drawing\n", None),
    ("f.dxf", b"0\nSECTION\n2\nENTITIES\n0\n3DFACE\n8\n0\n10\n1\n20\n2\n30\n3\n0\nENDSEC\n0\nEOF\n",
     "invalid mesh file: DXF line 5: 3DFACE has fewer than three corners"),
    ("g.dxf", b"0\nSECTION\n2\nENTITIES\n0\n3DFACE\n10\n0\n11\n1\n21\n1\n13\n5\n0\nEOF\n",
     "invalid mesh file: DXF line 5: 3DFACE has fewer than three corners"),
])
def test_damaged_files(tmp_path, name, content, message):
    path = tmp_path / name
    path.write_bytes(content)
    with pytest.raises(InvalidInput) as e:
        read_mesh(path)
    if message:
        assert str(e.value) == message
    with pytest.raises(FileError):
        read_mesh(tmp_path / ("missing" + name))


def test_truncated_files(tmp_path, cube):
    m = cube.with_face_column("physical", ["a"] * 6 + ["b"] * 6)
    for name, kw in [("c.msh", {}), ("c.dxf", {"dxf_entity": "polyface"})]:
        write_mesh(tmp_path / name, m, **kw)
        data = (tmp_path / name).read_bytes()
        for cut in range(0, len(data), max(1, len(data) // 97)):
            (tmp_path / ("cut" + name)).write_bytes(data[:cut])
            # Every cut of a DXF drawing loses its EOF marker; an MSH file cut
            # between sections may still read.
            try:
                read_mesh(tmp_path / ("cut" + name))
                assert name.endswith(".msh")
            except InvalidInput:
                pass
