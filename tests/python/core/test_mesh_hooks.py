"""The triangle-mesh engine through its test hooks: measures, validation,
repair, sections and the point queries on NumPy vertices and triangles."""

import numpy as np
import pytest

from gralven import errors
from gralven._gralven import _testing as t

TETRA_V = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]], dtype=float)
TETRA_T = np.array([[0, 2, 1], [0, 1, 3], [0, 3, 2], [1, 2, 3]], dtype=np.uint32)


def uv_sphere(rings, sectors, radius=1.0, centre=(0.0, 0.0, 0.0)):
    th = np.pi * np.arange(1, rings) / rings
    ph = 2 * np.pi * np.arange(sectors) / sectors
    ring = np.stack([np.outer(np.sin(th), np.cos(ph)), np.outer(np.sin(th), np.sin(ph)),
                     np.outer(np.cos(th), np.ones(sectors))], -1).reshape(-1, 3)
    v = np.vstack([[0, 0, 1], ring, [0, 0, -1]]) * radius + np.asarray(centre)

    def at(i, j):
        return 1 + (i - 1) * sectors + (j % sectors)

    j = np.arange(sectors)
    i = np.arange(1, rings - 1)[:, None]
    south = len(v) - 1
    tris = np.vstack([
        np.stack([np.zeros(sectors, int), at(1, j), at(1, j + 1)], 1),
        np.stack([at(i, j), at(i + 1, j), at(i + 1, j + 1)], -1).reshape(-1, 3),
        np.stack([at(i, j), at(i + 1, j + 1), at(i, j + 1)], -1).reshape(-1, 3),
        np.stack([np.full(sectors, south), at(rings - 1, j + 1), at(rings - 1, j)], 1),
    ])
    return v, tris.astype(np.int64)


def winding_brute(v, tris, pts):
    """Generalized winding number by the solid-angle formula, in NumPy."""
    a = v[tris[:, 0]][None] - pts[:, None]
    b = v[tris[:, 1]][None] - pts[:, None]
    c = v[tris[:, 2]][None] - pts[:, None]
    la, lb, lc = (np.linalg.norm(x, axis=-1) for x in (a, b, c))
    num = np.einsum("pti,pti->pt", a, np.cross(b, c))
    den = (la * lb * lc + np.einsum("pti,pti->pt", a, b) * lc
           + np.einsum("pti,pti->pt", a, c) * lb + np.einsum("pti,pti->pt", b, c) * la)
    return (2 * np.arctan2(num, den)).sum(axis=1) / (4 * np.pi)


def distance_brute(v, tris, pts):
    """Distance to the nearest triangle: the plane inside a face, else the
    nearest of its three edges."""
    a, b, c = (v[tris[:, k]][None] for k in range(3))
    p = pts[:, None]
    n = np.cross(b - a, c - a)
    n = n / np.linalg.norm(n, axis=-1, keepdims=True)
    h = np.einsum("pti,pti->pt", p - a, n)
    q = p - h[..., None] * n
    inside = np.ones(h.shape, bool)
    for s, e in ((a, b), (b, c), (c, a)):
        inside &= np.einsum("pti,pti->pt", np.cross(e - s, q - s), n) >= 0
    best = np.where(inside, np.abs(h), np.inf)
    for s, e in ((a, b), (b, c), (c, a)):
        d = e - s
        u = np.clip(np.einsum("pti,pti->pt", p - s, d) / np.einsum("pti,pti->pt", d, d), 0, 1)
        best = np.minimum(best, np.linalg.norm(p - (s + u[..., None] * d), axis=-1))
    return best.min(axis=1)


@pytest.mark.parametrize("flip, sign", [(False, 1.0), (True, -1.0)])
def test_tetra_volume_sign(flip, sign):
    tris = TETRA_T[:, [0, 2, 1]] if flip else TETRA_T
    facts = t.mesh_facts(TETRA_V, tris)
    assert facts["is_closed"] and facts["boundary_edges"] == 0
    assert facts["volume"] == pytest.approx(sign / 6.0, rel=1e-15)
    assert t.mesh_volume(TETRA_V, tris.astype(np.int64)) == facts["volume"]


def test_open_mesh_and_bad_input():
    facts = t.mesh_facts(TETRA_V, TETRA_T[:3])
    assert not facts["is_closed"] and facts["boundary_edges"] == 3 and facts["volume"] is None
    with pytest.raises(errors.InvalidInput, match="volume needs a closed mesh"):
        t.mesh_volume(TETRA_V, TETRA_T[:3])
    with pytest.raises(errors.InvalidInput, match="triangle index outside the vertices"):
        t.mesh_facts(TETRA_V, np.array([[0, 1, 4]]))
    with pytest.raises(ValueError, match="mesh vertices must be finite"):
        t.mesh_facts(np.array([[0, 0, np.nan], [1, 0, 0], [0, 1, 0]]), np.array([[0, 1, 2]]))
    with pytest.raises(errors.InvalidInput, match="tolerance must be finite and >= 0"):
        t.mesh_validate(TETRA_V, TETRA_T, tolerance=-1.0)
    with pytest.raises(errors.InvalidInput, match=r"^Invalid mesh: mesh is not closed; this needs a solid$"):
        t.mesh_contains(TETRA_V, TETRA_T[:3], np.zeros((1, 3)))


def test_validate_lists_problems_sorted():
    # A tetrahedron wound inward, a duplicate of its first face, and a
    # vertex repeated at the position of vertex 1.
    v = np.vstack([TETRA_V, TETRA_V[1]])
    tris = np.vstack([TETRA_T[:, [0, 2, 1]], [[0, 1, 2]]])
    r = t.mesh_validate(v, tris)
    kinds = [p[0] for p in r["problems"]]
    assert kinds == sorted(kinds, key=["degenerate_face", "duplicate_face", "duplicate_vertex",
                                       "boundary_edge", "non_manifold_edge", "non_manifold_vertex",
                                       "inconsistent_winding", "inward_shell",
                                       "self_intersection"].index)
    assert ("duplicate_face", 4, None, None, 0) in r["problems"]
    assert ("duplicate_vertex", None, 4, None, 1) in r["problems"]
    assert r["duplicate_faces"] == 1 and r["duplicate_vertices"] == 1 and r["shells"] == 1
    # Every edge of the duplicate is a third use of a tetrahedron edge.
    assert r["non_manifold_edges"] == 3 and not r["is_closed"]

    clean = t.mesh_validate(TETRA_V, TETRA_T)
    assert clean["problems"] == [] and clean["is_closed"] and clean["shells"] == 1
    inward = t.mesh_validate(TETRA_V, TETRA_T[:, [0, 2, 1]])
    assert inward["problems"] == [("inward_shell", 0, None, None, None)]


def test_validate_is_independent_of_threads():
    v, tris = uv_sphere(24, 32)
    inner_v, inner_t = uv_sphere(8, 12, radius=0.5, centre=(0.05, 0.0, 0.0))
    # An outward cavity, a triangle that pierces the shell, and a separate
    # pair of triangles that run their common edge the same way.
    n = len(v)
    v = np.vstack([v, inner_v, [[-2, 0.01, -0.5], [2, 0.03, -0.4], [0.1, 0.02, 2]],
                   [[5, 0, 0], [6, 0, 0], [5, 1, 0], [5, -1, 0]]])
    m = len(v)
    tris = np.vstack([tris, inner_t + n, [[m - 7, m - 6, m - 5]],
                      [[m - 4, m - 3, m - 2], [m - 4, m - 3, m - 1]]])
    reports = [t.mesh_validate(v, tris, threads=n) for n in (1, 3, 8)]
    assert reports[0]["inconsistent_edges"] == 1
    assert reports[0]["inward_shells"] == 1
    assert reports[0]["self_intersections"] > 0
    assert reports[1] == reports[0] and reports[2] == reports[0]


def test_repair_turns_an_inward_sphere_outward():
    v, tris = uv_sphere(12, 16)
    # Inward, with a second copy of every vertex used by every other face.
    tris = tris[:, [0, 2, 1]]
    v2 = np.vstack([v, v])
    tris2 = tris.copy()
    tris2[::2] += len(v)
    assert not t.mesh_facts(v2, tris2)["is_closed"]
    rv, rt = t.mesh_repair(v2, tris2)
    assert rv.shape == v.shape and rt.dtype == np.uint32 and len(rt) == len(tris)
    facts = t.mesh_facts(rv, rt)
    assert facts["is_closed"]
    assert facts["volume"] == pytest.approx(t.mesh_facts(v, tris[:, [0, 2, 1]])["volume"])
    assert facts["volume"] > 0
    assert t.mesh_validate(rv, rt)["problems"] == []


def test_contains_agrees_with_winding_number():
    v, tris = uv_sphere(16, 24)
    rng = np.random.default_rng(7)
    pts = rng.uniform(-1.2, 1.2, size=(2000, 3))
    # Points right below vertices and on the surface take the fallback.
    pts[:50] = v[rng.integers(0, len(v), 50)] * np.array([1, 1, 0.5])
    pts[50:100] = v[rng.integers(0, len(v), 50)]
    brute = winding_brute(v, tris, pts)
    wn = t.mesh_winding_number(v, tris, pts)
    np.testing.assert_allclose(wn, brute, atol=1e-9)
    inside = t.mesh_contains(v, tris, pts)
    assert inside.dtype == np.bool_ and inside.shape == (2000,)
    np.testing.assert_array_equal(inside[100:], np.abs(brute[100:]) > 0.5)
    # Wound inward, the same answers.
    np.testing.assert_array_equal(t.mesh_contains(v, tris[:, [0, 2, 1]], pts), inside)
    np.testing.assert_array_equal(t.mesh_contains(v, tris, pts, threads=1), inside)


def test_distance_signed_and_vertical():
    v, tris = uv_sphere(12, 16)
    rng = np.random.default_rng(3)
    pts = np.vstack([rng.uniform(-2, 2, size=(400, 3)), v[:20], v[tris[:20]].mean(axis=1)])
    d = t.mesh_distance(v, tris, pts)
    np.testing.assert_allclose(d, distance_brute(v, tris, pts), rtol=1e-12, atol=1e-12)
    assert np.all(d[400:] <= 1e-15)
    s = t.mesh_distance(v, tris, pts, signed=True)
    np.testing.assert_array_equal(np.abs(s), d)
    np.testing.assert_array_equal(s[:400] < 0, t.mesh_contains(v, tris, pts[:400]))
    np.testing.assert_array_equal(t.mesh_distance(v, tris, pts, threads=1), d)
    with pytest.raises(errors.InvalidInput, match="mesh has no triangles"):
        t.mesh_distance(v, np.zeros((0, 3), dtype=np.int64), pts)

    flat_v = np.array([[0, 0, 1], [2, 0, 1], [0, 2, 1], [2, 2, 1]], dtype=float)
    flat_t = np.array([[0, 1, 3], [0, 3, 2]])
    vd = t.mesh_vertical_distance(flat_v, flat_t, np.array([[1, 1, 3], [0.5, 1.5, -2], [3, 1, 0]]))
    np.testing.assert_array_equal(vd[:2], [2.0, -3.0])
    assert np.isnan(vd[2])


def test_section_of_a_cube_gives_closed_loops():
    v = np.array([[i & 1, (i >> 1) & 1, (i >> 2) & 1] for i in range(8)], dtype=float)
    tris = np.array([[0, 2, 3], [0, 3, 1], [4, 5, 7], [4, 7, 6], [0, 1, 5], [0, 5, 4],
                     [2, 6, 7], [2, 7, 3], [0, 4, 6], [0, 6, 2], [1, 3, 7], [1, 7, 5]])
    lines = t.mesh_section(v, tris, (0, 0, 0), (0, 0, 2), [0.25, 0.5, 2.0])
    assert [(closed, offset) for _, closed, offset in lines] == [(True, 0.25), (True, 0.5)]
    for pts, _, offset in lines:
        assert np.all(pts[:, 2] == offset)
        x, y = pts[:, 0], pts[:, 1]
        # Counter-clockwise seen from above: positive shoelace area 1.
        assert 0.5 * np.sum(x * np.roll(y, -1) - np.roll(x, -1) * y) == pytest.approx(1.0)
