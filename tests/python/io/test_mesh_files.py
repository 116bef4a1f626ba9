"""read_mesh and write_mesh: round trips per format, arguments, damaged files."""

import os
import pathlib
import struct

import numpy as np
import pyarrow as pa
import pytest

import gralven
from gralven import _gralven, Mesh, read_mesh, write_mesh
from gralven.errors import FileError, InvalidInput

# Unit cube, wound outward.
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
    # Non-integer coordinates check the exact decimal text of the writers.
    return Mesh(CUBE_V * 0.1 + [1e6, -2.5, 1 / 3], CUBE_T)


@pytest.mark.parametrize("ext,ascii,exact", [
    ("obj", False, True), ("off", False, True), ("ply", False, True), ("ply", True, True),
    ("stl", False, False), ("stl", True, False),
])
def test_round_trip(tmp_path, cube, ext, ascii, exact):
    path = tmp_path / f"cube.{ext}"
    write_mesh(path, cube, ascii=ascii)
    back = read_mesh(str(path))
    assert isinstance(back, Mesh)
    assert back.triangles.shape == (12, 3)
    if exact:
        np.testing.assert_array_equal(back.coords, cube.coords)
        np.testing.assert_array_equal(back.triangles, cube.triangles)
        assert back.volume == cube.volume
    else:
        # STL travels in single precision and renumbers by first appearance.
        got = back.coords[back.triangles]
        want = cube.coords[cube.triangles].astype(np.float32).astype(np.float64)
        np.testing.assert_array_equal(got, want)
    assert back.is_closed
    assert back.length_unit is None


def test_binary_and_ascii_differ(tmp_path, cube):
    for ext in ("stl", "ply"):
        write_mesh(tmp_path / f"b.{ext}", cube)
        write_mesh(tmp_path / f"a.{ext}", cube, ascii=True)
        binary = (tmp_path / f"b.{ext}").read_bytes()
        text = (tmp_path / f"a.{ext}").read_bytes()
        assert binary != text
        text.decode("ascii")
    assert (tmp_path / "b.stl").stat().st_size == 84 + 50 * 12
    assert (tmp_path / "a.ply").read_bytes().startswith(b"ply\nformat ascii 1.0\n")


def test_attributes_travel_in_obj_and_ply(tmp_path, cube):
    groups = ["ore"] * 4 + ["waste"] * 8
    m = cube.with_face_column("group", groups).with_vertex_column("grade", np.arange(8.0))
    write_mesh(tmp_path / "g.obj", m)
    assert read_mesh(tmp_path / "g.obj").face_attributes.to_pyarrow().column("group").to_pylist() == groups
    write_mesh(tmp_path / "g.ply", m)
    back = read_mesh(tmp_path / "g.ply")
    assert back.vertex_attributes.to_pyarrow().column("grade").to_pylist() == list(np.arange(8.0))
    # Text columns are not PLY properties.
    assert back.face_attributes.to_pyarrow().num_columns == 0


def test_length_unit(tmp_path, cube):
    path = tmp_path / "c.off"
    write_mesh(path, cube)
    assert read_mesh(path, length_unit="ft").length_unit == "ft"
    _gralven._restore_unit_defaults({}, "m")
    assert read_mesh(path).length_unit == "m"
    with pytest.raises(InvalidInput):
        read_mesh(path, length_unit="kg")
    # A file error wins over a refused unit.
    with pytest.raises(FileError):
        read_mesh(tmp_path / "missing.off", length_unit="kg")


def test_arguments(tmp_path, cube):
    path = tmp_path / "c.obj"
    with pytest.raises(TypeError):
        write_mesh(path, "not a mesh")
    with pytest.raises(TypeError):
        write_mesh(path, cube, ascii=1)
    write_mesh(path, cube, ascii=np.bool_(True))
    with pytest.raises(TypeError):
        read_mesh(b"c.obj")
    with pytest.raises(InvalidInput, match=r"^dxf_entity must be '3dface' or 'polyface', got '3DFACE'$"):
        write_mesh(tmp_path / "new.obj", cube, dxf_entity="3DFACE")
    assert not (tmp_path / "new.obj").exists()
    write_mesh(tmp_path / "new.obj", cube, dxf_entity="polyface")
    assert (tmp_path / "new.obj").read_text() == path.read_text()


@pytest.mark.parametrize("name", ["mesh.obj.gz", "mesh", ".obj", "mesh.", "mesh.objx"])
def test_extension_refused(tmp_path, cube, name):
    path = tmp_path / name
    message = f"invalid mesh file: {path}: mesh files must be .obj, .stl, .dxf, .ply, .off or .msh"
    with pytest.raises(InvalidInput) as e:
        write_mesh(path, cube)
    assert str(e.value) == message
    assert not path.exists()
    with pytest.raises(InvalidInput):
        read_mesh(path)


def test_extension_case_ignored(tmp_path, cube):
    write_mesh(tmp_path / "shell.StL", cube)
    assert read_mesh(tmp_path / "shell.StL").triangles.shape == (12, 3)
    assert (tmp_path / "shell.StL").read_bytes()[:7] == b"gralven"


def test_failed_write_keeps_old_file(tmp_path, cube):
    path = tmp_path / "keep.obj"
    path.write_text("old")
    bad = cube.with_face_column("group", ["a\nf 1 1 1"] + ["b"] * 11)
    with pytest.raises(InvalidInput, match="line breaks"):
        write_mesh(path, bad)
    assert path.read_text() == "old"
    assert os.listdir(tmp_path) == ["keep.obj"]


def test_write_to_missing_directory(tmp_path, cube):
    with pytest.raises(FileError):
        write_mesh(tmp_path / "no" / "such.stl", cube)


DAMAGED = {
    "stl": [b"", b"solid\nvertex 1 2\n", b"\x00" * 80 + struct.pack("<I", 10**6) + b"\x00" * 10,
            b"\xff" * 200],
    "ply": [b"", b"ply\n", b"ply\nformat binary_little_endian 1.0\nelement vertex 4294967295\n"
            b"property float x\nproperty float y\nproperty float z\nend_header\n\x00\x00",
            b"ply\nformat ascii 1.0\nelement face 1\nproperty list uint int vertex_indices\n"
            b"end_header\n4294967295 1\n",
            b"ply\nformat ascii 1.0\nelement vertex 1\nproperty int64 x\nend_header\n"],
    "off": [b"", b"OFF\n", b"OFF 99999999999 1\n0 0 0\n", b"OFF 3 1\n0 0 0\n1 0 0\n0 1 0\n3 0 1 7\n"],
    "obj": [b"v 1 2\n", b"f 1 2 3\n", b"v 0 0 0\nf 1 1 0\n", b"v nan 0 0\n"],
}


@pytest.mark.parametrize("ext,content", [(e, c) for e, cs in DAMAGED.items() for c in cs])
def test_damaged_files_raise(tmp_path, ext, content):
    path = tmp_path / f"bad.{ext}"
    path.write_bytes(content)
    with pytest.raises(InvalidInput):
        read_mesh(path)


def test_non_utf8_obj_is_file_error(tmp_path):
    path = tmp_path / "bad.obj"
    path.write_bytes(b"v 0 0 0 \xff\n")
    with pytest.raises(FileError, match="stream did not contain valid UTF-8"):
        read_mesh(path)


def test_truncated_files_never_crash(tmp_path, cube):
    m = cube.with_vertex_column("grade", np.arange(8.0))
    for ext, ascii in (("stl", False), ("stl", True), ("ply", False), ("ply", True), ("off", False),
                       ("obj", False)):
        full = tmp_path / f"full.{ext}"
        write_mesh(full, m, ascii=ascii)
        data = full.read_bytes()
        cut = tmp_path / f"cut.{ext}"
        for n in range(0, len(data), max(1, len(data) // 40)):
            cut.write_bytes(data[:n])
            try:
                read_mesh(cut)
            except (InvalidInput, FileError):
                pass


PLY_HEAD = ("ply\nformat {fmt} 1.0\nelement vertex 3\nproperty float x\nproperty float y\n"
            "property float z\nelement face 1\nproperty list {count} {index} vertex_indices\nend_header\n")
PLY_VERTICES = [(0.0, 0.0, 0.0), (1.0, 0.0, 0.0), (0.0, 1.0, 0.0)]


def ply_bytes(ascii, count, index, face):
    head = PLY_HEAD.format(fmt="ascii" if ascii else "binary_little_endian", count=count,
                           index=index).encode()
    if ascii:
        body = "".join(f"{x} {y} {z}\n" for x, y, z in PLY_VERTICES)
        return head + (body + " ".join(str(v) for v in face) + "\n").encode()
    codes = {"char": "b", "uchar": "B", "int": "i", "uint": "I", "float": "f"}
    body = b"".join(struct.pack("<3f", *v) for v in PLY_VERTICES)
    return head + body + struct.pack("<" + codes[count], face[0]) + struct.pack(
        "<" + codes[index] * (len(face) - 1), *face[1:])


@pytest.mark.parametrize("ascii", [True, False])
@pytest.mark.parametrize("count,index,face,message", [
    ("uchar", "int", [3, 0, 1, -5], "PLY vertex index must be a non-negative whole number, got -5"),
    ("uchar", "float", [3, 0, 1, 1.5], "PLY vertex index must be a non-negative whole number, got 1.5"),
    ("char", "int", [-3, 0, 1, 2], "PLY list count must not be negative, got -3"),
    ("uchar", "int", [3, 0, 1, 2], None),
])
def test_ply_face_indices_are_never_clamped(tmp_path, ascii, count, index, face, message):
    path = tmp_path / "f.ply"
    path.write_bytes(ply_bytes(ascii, count, index, face))
    if message is None:
        assert read_mesh(path).triangles.tolist() == [[0, 1, 2]]
        return
    with pytest.raises(InvalidInput) as info:
        read_mesh(path)
    assert str(info.value) == "invalid mesh file: " + message


@pytest.mark.parametrize("triangles,ok", [
    ([[0, 1, 2.7]], False),
    ([[0, 1, float("nan")]], False),
    ([[0, 1, 2.0]], True),
    (np.array([[0, 1, 2]], dtype=np.uint8), True),
])
def test_mesh_triangles_are_whole_indices(triangles, ok):
    if ok:
        assert Mesh(np.eye(3), triangles).triangles.tolist() == [[0, 1, 2]]
    else:
        with pytest.raises(InvalidInput, match="triangles must be an \\(m, 3\\) integer array"):
            Mesh(np.eye(3), triangles)
