"""Mesh.validate and the MeshReport it returns."""

import numpy as np
import pyarrow as pa
import pytest

from gralven import Mesh, MeshReport
from gralven.errors import InvalidInput

CUBE_V = np.array([[x, y, z] for z in (0.0, 1.0) for y in (0.0, 1.0) for x in (0.0, 1.0)])
CUBE_T = np.array([[0, 2, 3], [0, 3, 1], [4, 5, 7], [4, 7, 6], [0, 1, 5], [0, 5, 4],
                   [2, 6, 7], [2, 7, 3], [0, 4, 6], [0, 6, 2], [1, 3, 7], [1, 7, 5]])

KEYS = ["degenerate_faces", "duplicate_faces", "duplicate_vertices", "boundary_edges",
        "non_manifold_edges", "non_manifold_vertices", "inconsistent_edges", "shells",
        "inward_shells", "self_intersections", "is_closed"]
KIND_ORDER = ["degenerate_face", "duplicate_face", "duplicate_vertex", "boundary_edge",
              "non_manifold_edge", "non_manifold_vertex", "inconsistent_winding", "inward_shell",
              "self_intersection"]


def rows(report):
    return pa.table(report.problems).to_pylist()


def test_clean_solid():
    r = Mesh(CUBE_V, CUBE_T).validate()
    assert isinstance(r, MeshReport)
    assert repr(r) == "MeshReport(0 problems, 1 shells, closed)"
    s = r.summary
    assert list(s) == KEYS
    assert s == dict.fromkeys(KEYS[:-1], 0) | {"shells": 1, "is_closed": True}
    assert type(s["shells"]) is int and type(s["is_closed"]) is bool
    table = pa.table(r.problems)
    assert table.num_rows == 0
    assert table.schema.names == ["kind", "face", "vertex", "edge", "other"]
    assert [str(t) for t in table.schema.types] == ["string", "int64", "int64", "int64", "int64"]


def test_open_triangle():
    tri = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0]], float)
    r = Mesh(tri, [[0, 2, 1]]).validate()
    # sorted by kind, face, vertex, edge, other: the vertex decides before the edge
    assert rows(r) == [
        {"kind": "boundary_edge", "face": 0, "vertex": 0, "edge": 0, "other": None},
        {"kind": "boundary_edge", "face": 0, "vertex": 1, "edge": 2, "other": None},
        {"kind": "boundary_edge", "face": 0, "vertex": 2, "edge": 1, "other": None},
    ]
    assert r.summary["boundary_edges"] == 3 and r.summary["is_closed"] is False
    assert repr(r) == "MeshReport(3 problems, 1 shells, open)"


def test_summary_is_a_new_dict():
    r = Mesh(CUBE_V, CUBE_T).validate()
    s = r.summary
    s["shells"] = 99
    s.clear()
    assert r.summary["shells"] == 1
    assert r.problems is not r.problems


def test_problems_come_in_kind_order():
    # The cube plus a repeated face (after the others) and a degenerate face
    # (last): the degenerate row comes first all the same.
    v = np.vstack([CUBE_V, [[0.5, 0.0, 0.0]]])
    t = np.vstack([CUBE_T, CUBE_T[:1], [[0, 1, 8]]])
    r = Mesh(v, t).validate()
    kinds = [row["kind"] for row in rows(r)]
    assert kinds == sorted(kinds, key=KIND_ORDER.index)
    assert kinds[0] == "degenerate_face"
    assert "duplicate_face" in kinds
    dup = next(row for row in rows(r) if row["kind"] == "duplicate_face")
    assert dup["face"] == 12 and dup["other"] == 0
    assert r.summary["degenerate_faces"] == 1 and r.summary["duplicate_faces"] == 1


def test_inconsistent_winding_and_inward_shell():
    flipped = CUBE_T.copy()
    flipped[0] = flipped[0, ::-1]
    r = Mesh(CUBE_V, flipped).validate()
    assert r.summary["inconsistent_edges"] == 3
    assert {row["kind"] for row in rows(r)} == {"inconsistent_winding"}
    inward = Mesh(CUBE_V, CUBE_T[:, ::-1]).validate()
    assert inward.summary["inward_shells"] == 1
    assert rows(inward) == [{"kind": "inward_shell", "face": 0, "vertex": None, "edge": None,
                             "other": None}]


def test_tolerance_finds_close_vertices():
    v = np.vstack([CUBE_V, CUBE_V[:1] + 1e-7])
    m = Mesh(v, CUBE_T)
    assert m.validate().summary["duplicate_vertices"] == 0
    r = m.validate(tolerance=1e-6)
    assert r.summary["duplicate_vertices"] == 1
    assert [row for row in rows(r) if row["kind"] == "duplicate_vertex"] == [
        {"kind": "duplicate_vertex", "face": None, "vertex": 8, "edge": None, "other": 0}]


@pytest.mark.parametrize("tolerance", [-1.0, float("nan"), float("inf")])
def test_bad_tolerance(tolerance):
    with pytest.raises(InvalidInput) as e:
        Mesh(CUBE_V, CUBE_T).validate(tolerance=tolerance)
    assert str(e.value) == "invalid geometry: tolerance must be finite and >= 0"


def test_tolerance_argument():
    m = Mesh(CUBE_V, CUBE_T)
    with pytest.raises(TypeError):
        m.validate(0.1)
    with pytest.raises(TypeError):
        m.validate(tolerance="0.1")
    assert m.validate(tolerance=1).summary["is_closed"] is True
