"""Mesh booleans (merge, overlap, subtract) and the capped plane cut."""

import math

import numpy as np
import pyarrow as pa
import pytest

from gralven import _gralven
from gralven import BlockModel, Mesh
from gralven.errors import InvalidInput

# Box corners, vertex index = x + 2y + 4z, wound outward.
BOX_T = np.array([[0, 2, 3], [0, 3, 1], [4, 5, 7], [4, 7, 6], [0, 1, 5], [0, 5, 4],
                  [2, 6, 7], [2, 7, 3], [0, 4, 6], [0, 6, 2], [1, 3, 7], [1, 7, 5]])


@pytest.fixture(autouse=True)
def clean_defaults():
    saved = _gralven._unit_defaults()
    _gralven._restore_unit_defaults({}, None)
    yield
    _gralven._restore_unit_defaults(*saved)


def box(lo, hi, **kw):
    v = np.array([[x, y, z] for z in (lo[2], hi[2]) for y in (lo[1], hi[1]) for x in (lo[0], hi[0])],
                 float)
    return Mesh(v, BOX_T, **kw)


def icosphere(level, centre=(0.0, 0.0, 0.0), radius=1.0, angle=0.0):
    """A closed sphere of 20 * 4**level triangles, turned by `angle` about z."""
    t = (1 + 5 ** 0.5) / 2
    v = [[-1, t, 0], [1, t, 0], [-1, -t, 0], [1, -t, 0], [0, -1, t], [0, 1, t], [0, -1, -t],
         [0, 1, -t], [t, 0, -1], [t, 0, 1], [-t, 0, -1], [-t, 0, 1]]
    f = [[0, 11, 5], [0, 5, 1], [0, 1, 7], [0, 7, 10], [0, 10, 11], [1, 5, 9], [5, 11, 4],
         [11, 10, 2], [10, 7, 6], [7, 1, 8], [3, 9, 4], [3, 4, 2], [3, 2, 6], [3, 6, 8], [3, 8, 9],
         [4, 9, 5], [2, 4, 11], [6, 2, 10], [8, 6, 7], [9, 8, 1]]
    v = [np.array(p, float) / np.linalg.norm(p) for p in v]
    for _ in range(level):
        mids = {}

        def mid(a, b):
            key = (min(a, b), max(a, b))
            if key not in mids:
                m = v[a] + v[b]
                v.append(m / np.linalg.norm(m))
                mids[key] = len(v) - 1
            return mids[key]

        f = [tri for a, b, c in f
             for ab, bc, ca in [(mid(a, b), mid(b, c), mid(c, a))]
             for tri in ([a, ab, ca], [b, bc, ab], [c, ca, bc], [ab, bc, ca])]
    rot = np.array([[math.cos(angle), -math.sin(angle), 0], [math.sin(angle), math.cos(angle), 0],
                    [0, 0, 1]])
    return Mesh(np.array(v) @ rot.T * radius + np.asarray(centre), np.array(f))


def canonical(triangles):
    """The triangles as a set, each turned to start at its smallest corner."""
    return {tuple(np.roll(t, -int(np.argmin(t)))) for t in np.asarray(triangles)}


def volume(mesh):
    return mesh.volume if len(mesh.triangles) else 0.0


def assert_solid(mesh):
    """Closed, consistently wound, nothing for validation to report."""
    if len(mesh.triangles) == 0:
        return
    summary = mesh.validate().summary
    assert summary["is_closed"]
    for key in ("boundary_edges", "non_manifold_edges", "inconsistent_edges", "degenerate_faces",
                "duplicate_faces", "inward_shells", "self_intersections"):
        assert summary[key] == 0, key


# --- booleans of boxes: exact volumes ---------------------------------------------------

UNIT = ((0, 0, 0), (1, 1, 1))

# (second box, merge, overlap, subtract)
BOX_CASES = {
    "corner overlap": (((0.5, 0.5, 0.5), (1.5, 1.5, 1.5)), 1.875, 0.125, 0.875),
    "sharing a face": (((1, 0, 0), (2, 1, 1)), 2.0, 0.0, 1.0),
    "sharing part of a face": (((1, 0.25, 0.25), (2, 0.75, 0.75)), 1.25, 0.0, 1.0),
    "inside touching a face": (((0.25, 0.25, 0), (0.75, 0.75, 0.5)), 1.0, 0.125, 0.875),
    "inside touching two faces": (((0, 0, 0), (0.5, 1, 0.5)), 1.0, 0.25, 0.75),
    "strictly inside": (((0.25, 0.25, 0.25), (0.75, 0.75, 0.75)), 1.0, 0.125, 0.875),
    "identical": (UNIT, 1.0, 1.0, 0.0),
    "disjoint": (((3, 3, 3), (4, 4, 4)), 2.0, 0.0, 1.0),
    "sticking through": (((0.25, 0.25, -1), (0.75, 0.75, 2)), 1.5, 0.25, 0.75),
}


@pytest.mark.parametrize("name", BOX_CASES)
def test_box_booleans_exact_volumes(name):
    second, merge, overlap, subtract = BOX_CASES[name]
    a, b = box(*UNIT), box(*second)
    for op, expected in (("merge", merge), ("overlap", overlap), ("subtract", subtract)):
        result = getattr(a, op)(b)
        assert_solid(result)
        assert volume(result) == pytest.approx(expected, abs=1e-12), op


def test_identical_and_disjoint_results_keep_the_first_mesh():
    a = box(*UNIT)
    for same in (a.merge(a), a.overlap(a)):
        np.testing.assert_array_equal(same.coords, a.coords)
        assert canonical(same.triangles) == canonical(a.triangles)
    assert len(a.subtract(a).triangles) == 0
    far = box((3, 3, 3), (4, 4, 4))
    assert len(a.merge(far).triangles) == 24
    assert len(a.overlap(far).triangles) == 0


def test_subtract_of_an_inner_solid_leaves_an_inward_cavity():
    outer, inner = box((0, 0, 0), (3, 3, 3)), box((1, 1, 1), (2, 2, 2))
    shell = outer.subtract(inner)
    assert_solid(shell)
    assert shell.validate().summary["shells"] == 2
    assert shell.volume == pytest.approx(26.0, abs=1e-12)
    assert not shell.contains(np.array([[1.5, 1.5, 1.5]]))[0]
    assert shell.contains(np.array([[0.5, 1.5, 1.5]]))[0]
    assert outer.merge(inner).volume == pytest.approx(27.0, abs=1e-12)


def test_solids_meeting_along_an_edge_are_refused():
    with pytest.raises(InvalidInput, match="the result meets itself along an edge"):
        box(*UNIT).merge(box((1, 1, 0), (2, 2, 1)))


# --- booleans of spheres ----------------------------------------------------------------

CENTRE = (0.7, 0.2, 0.1)


def lens(d, r=1.0):
    """Volume of the intersection of two balls of radius r, centres d apart."""
    return math.pi * (4 * r + d) * (2 * r - d) ** 2 / 12


def sphere_booleans(level):
    a = icosphere(level)
    b = icosphere(level, centre=CENTRE, angle=0.3)
    return a, b, {op: getattr(a, op)(b) for op in ("merge", "overlap", "subtract")}


def test_sphere_booleans_inclusion_exclusion_and_closed():
    a, b, r = sphere_booleans(5)
    assert len(a.triangles) == 20480
    for mesh in r.values():
        assert_solid(mesh)
    va, vb = a.volume, b.volume
    vu, vi, vd = (r[op].volume for op in ("merge", "overlap", "subtract"))
    assert vu == pytest.approx(va + vb - vi, rel=1e-9)
    assert vd == pytest.approx(va - vi, rel=1e-9)


def test_sphere_overlap_converges_to_the_analytic_lens():
    exact = lens(float(np.linalg.norm(CENTRE)))
    errors = []
    for level in (3, 4, 5):
        a, b, r = sphere_booleans(level)
        # The inscribed polyhedra lose volume as the balls do: compare the
        # relative loss of the lens with that of a whole ball.
        ball_loss = 1 - a.volume / (4 / 3 * math.pi)
        lens_loss = 1 - r["overlap"].volume / exact
        assert 0 < lens_loss < 3 * ball_loss
        errors.append(lens_loss)
    # Each subdivision quarters the error of the chords.
    assert errors[1] < errors[0] / 3 and errors[2] < errors[1] / 3
    assert errors[-1] < 2e-3


# --- checks and columns -----------------------------------------------------------------


@pytest.mark.parametrize("pair", ["spheres", "boxes sharing part of a face",
                                  "boxes inside touching two faces", "sphere and its copy"])
def test_booleans_give_the_same_mesh_on_one_thread_as_on_the_pool(pair):
    # Coplanar faces and shared vertices go through the exact path of the
    # pair tests; neither they nor the order of the pool's welds may depend
    # on how the work is shared out.
    a, b = {
        "spheres": lambda: (icosphere(4), icosphere(4, centre=CENTRE, angle=0.3)),
        "boxes sharing part of a face": lambda: (box(*UNIT), box((1, 0.25, 0.25), (2, 0.75, 0.75))),
        "boxes inside touching two faces": lambda: (box(*UNIT), box((0, 0, 0), (0.5, 1, 0.5))),
        "sphere and its copy": lambda: (icosphere(3), icosphere(3)),
    }[pair]()
    threads = _gralven._testing.thread_count()
    pooled = {op: getattr(a, op)(b) for op in ("merge", "overlap", "subtract")}
    try:
        _gralven._testing.thread_count(1)
        alone = {op: getattr(a, op)(b) for op in ("merge", "overlap", "subtract")}
    finally:
        _gralven._testing.thread_count(threads)
    for op in pooled:
        np.testing.assert_array_equal(alone[op].coords, pooled[op].coords)
        np.testing.assert_array_equal(alone[op].triangles, pooled[op].triangles)


def test_boolean_input_errors():
    a = box(*UNIT)
    sheet = Mesh(np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0.0]]), np.array([[0, 1, 2]]))
    with pytest.raises(InvalidInput, match="^Invalid mesh: mesh is not closed; this needs a solid$"):
        a.merge(sheet)
    with pytest.raises(InvalidInput, match="^Invalid mesh: mesh is not closed; this needs a solid$"):
        sheet.overlap(a)
    with pytest.raises(InvalidInput, match="give them one CRS"):
        box(*UNIT, crs="EPSG:32633").subtract(box((0.5, 0.5, 0.5), (2, 2, 2), crs="EPSG:32634"))
    with pytest.raises(TypeError, match="Mesh"):
        a.merge(np.zeros((8, 3)))


def test_boolean_columns_and_crs():
    a = box(*UNIT).with_face_column("rock", np.arange(12, dtype=np.int64))
    a = a.with_vertex_column("w", np.arange(8, dtype=np.float64))
    b = box((0.5, 0.5, 0.5), (1.5, 1.5, 1.5), crs="EPSG:32633")
    b = b.with_face_column("zone", np.full(12, 7, dtype=np.int64))
    b = b.with_vertex_column("w", np.full(8, 100.0))
    r = a.merge(b)
    assert r.crs == b.crs
    faces = r.face_attributes
    rock = faces.column("rock")
    zone = faces.column("zone")
    # Every face comes from exactly one of the two meshes.
    np.testing.assert_array_equal(np.isnan(rock), ~np.isnan(zone))
    assert set(zone[~np.isnan(zone)]) == {7}
    w = r.vertex_attributes.column("w")
    coords = r.coords
    for p, value in zip(coords, w):
        on_a = np.all((p == 0) | (p == 1))
        on_b = np.all((p == 0.5) | (p == 1.5))
        if on_a:
            assert value == np.nonzero(np.all(box(*UNIT).coords == p, axis=1))[0][0]
        elif on_b:
            assert value == 100.0
        else:
            assert np.isnan(value)  # made where the surfaces cross
    bad = box((0.5, 0.5, 0.5), (1.5, 1.5, 1.5)).with_face_column("rock", ["x"] * 12)
    with pytest.raises(InvalidInput, match="column `rock` is Float64 in one mesh and Utf8 in the other"):
        a.overlap(bad)


# --- plane cut ---------------------------------------------------------------------------


def test_cut_box_through_the_middle():
    a = box(*UNIT).with_face_column("f", np.arange(12, dtype=np.int64))
    a = a.with_vertex_column("v", np.arange(8, dtype=np.float64))
    half = a.cut((0, 0, 0.5), (0, 0, 2))
    assert_solid(half)
    assert half.volume == pytest.approx(0.5, abs=1e-15)
    assert half.coords[:, 2].max() == 0.5
    caps = np.isnan(half["f"])
    # The cut side faces keep their rows; the cap covers the 1 x 1 square.
    assert set(half["f"][~caps]) == set(range(12)) - {2, 3}
    assert half.area - a.cut((0, 0, 0.5), (0, 0, 1)).area == 0
    cap_area = 0.0
    for t in half.triangles[caps]:
        p = half.coords[t]
        n = np.cross(p[1] - p[0], p[2] - p[0])
        assert n[2] > 0 and np.all(p[:, 2] == 0.5)  # the cap faces along the normal
        cap_area += 0.5 * np.linalg.norm(n)
    assert cap_area == pytest.approx(1.0, abs=1e-15)
    for p, value in zip(half.coords, half["v"]):
        assert np.isnan(value) == (p[2] == 0.5)
    np.testing.assert_array_equal(half.triangles, a.cut((0, 0, 0.5), (0, 0, 0.5)).triangles)


@pytest.mark.parametrize("sphere, origin, normal", [
    ((4, (0.1, -0.2, 0.3)), (0.2, 0.0, 0.25), (0.3, -0.4, 1.0)),
    ((4, (0.1, -0.2, 0.3)), (0.1, -0.2, 0.3), (1, 0, 0)),
    # Vertices on the plane and within rounding of it: no slivers, no gaps.
    ((5, (0.0, 0.0, 0.0)), (0, 0, 0), (0, 0, 1)),
    ((5, (0.0, 0.0, 0.0)), (0, 0, 0), (1, 1, 1)),
])
def test_cut_pieces_sum_to_the_whole(sphere, origin, normal):
    s = icosphere(sphere[0], centre=sphere[1])
    lower, upper = s.cut(origin, normal), s.cut(origin, tuple(-x for x in normal))
    assert_solid(lower)
    assert_solid(upper)
    assert lower.volume + upper.volume == pytest.approx(s.volume, rel=1e-12)
    assert lower.volume > 0.5 and upper.volume > 0.5


@pytest.mark.parametrize("normal, kept", [((0, 0, 1), 12), ((0, 0, -1), 0)])
def test_cut_plane_missing_the_mesh(normal, kept):
    a = box(*UNIT)
    r = a.cut((0, 0, 2 if normal[2] > 0 else 1), normal)
    assert len(r.triangles) == kept
    if kept:
        np.testing.assert_array_equal(r.triangles, a.triangles)
        np.testing.assert_array_equal(r.coords, a.coords)
    else:
        assert len(r) == 0


def test_cut_through_a_face_plane_and_a_vertex():
    a = box(*UNIT)
    # The top face lies in the plane: cut away, the cap takes its place.
    r = a.cut((0, 0, 1), (0, 0, 1))
    assert_solid(r)
    assert r.volume == pytest.approx(1.0) and len(r) == 8
    assert r.face_attributes.num_rows == 12
    # A plane through three corners cuts off the fourth; the corners on the
    # plane are reused, new vertices come only where face diagonals cross it.
    r = a.cut((1, 1, 0), (1, 1, 1))
    assert_solid(r)
    assert r.volume == pytest.approx(5.0 / 6.0, abs=1e-15)
    assert not np.any(np.all(r.coords == 1.0, axis=1))
    assert len(np.unique(r.coords, axis=0)) == len(r) == 7 + 3


def test_cut_shell_with_cavity_keeps_the_cavity():
    shell = box((0, 0, 0), (3, 3, 3)).subtract(box((1, 1, 1), (2, 2, 2)))
    r = shell.cut((0, 0, 1.5), (0, 0, 1))
    assert_solid(r)
    assert r.volume == pytest.approx(13.0, abs=1e-12)
    assert not r.contains(np.array([[1.5, 1.5, 1.25]]))[0]


def test_cut_inward_mesh_and_open_surface():
    a = box(*UNIT)
    inward = Mesh(a.coords, a.triangles[:, ::-1])
    r = inward.cut((0, 0, 0.5), (0, 0, 1))
    assert r.validate().summary["is_closed"]
    assert r.volume == pytest.approx(-0.5, abs=1e-15)
    sheet = Mesh(np.array([[0, 0, 0], [2, 0, 0], [2, 2, 0], [0, 2, 0.0]]),
                 np.array([[0, 1, 2], [0, 2, 3]]))
    trimmed = sheet.cut((1, 0, 0), (1, 0, 0))
    assert trimmed.coords[:, 0].max() == 1.0
    assert trimmed.area == pytest.approx(2.0)


@pytest.mark.parametrize("origin, normal", [((0, 0, 0), (0, 0, 0)), ((0, 0, math.nan), (0, 0, 1)),
                                            ((0, 0, 0), (math.inf, 0, 0))])
def test_cut_refuses_a_bad_plane(origin, normal):
    with pytest.raises(InvalidInput, match="origin must be finite and normal finite and non-zero"):
        box(*UNIT).cut(origin, normal)


# --- proportions of a block model ---------------------------------------------------------

ROTATION = (30.0, 20.0, 10.0)


def centred_grid(size, count, **kw):
    """Origin of a rotated grid whose centre lies at the coordinate origin."""
    probe = BlockModel((0.0, 0.0, 0.0), size, count, rotation=ROTATION)
    return tuple(-probe.coords.mean(axis=0))


def test_proportion_of_rotated_subblocked_model_matches_the_mesh_volume():
    sphere = icosphere(4)
    size, count = (0.25, 0.25, 0.25), (10, 10, 10)
    origin = centred_grid(size, count)
    cells = np.repeat(np.arange(1000, dtype=np.uint64), 2)
    extents = np.tile([[0, 0, 0, 1, 1, 0.5], [0, 0, 0.5, 1, 1, 1]], (1000, 1))
    sub = BlockModel.subblocked(origin, size, count, cells, extents, rotation=ROTATION)
    p = sphere.proportion(sub)
    assert p.shape == (2000,) and p.min() == 0.0 and p.max() == 1.0
    assert np.sum(p * sub.volumes) == pytest.approx(sphere.volume, rel=5e-3)
    # Four points along z in the whole cell are two in each half.
    whole = BlockModel(origin, size, count, rotation=ROTATION)
    halves = sphere.proportion(sub, discretization=(4, 4, 2)).reshape(-1, 2).mean(axis=1)
    np.testing.assert_allclose(halves, sphere.proportion(whole), atol=1e-12)
    # The blocks are rotated: against the faces of a box, axis-aligned blocks
    # at the same centroids give other proportions.
    cube = box((-0.7, -0.7, -0.7), (0.7, 0.7, 0.7))  # within the grid
    rotated = cube.proportion(whole)
    fine = cube.proportion(whole, discretization=8)
    assert np.sum(fine * whole.volumes) == pytest.approx(cube.volume, rel=5e-3)
    assert np.max(np.abs(cube.proportion(whole, size=size) - rotated)) > 0.1


def test_proportion_of_block_model_needs_a_solid():
    sheet = Mesh(np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0.0]]), np.array([[0, 1, 2]]))
    with pytest.raises(InvalidInput, match="^mesh is not closed; this needs a solid$"):
        sheet.proportion(BlockModel((0.0, 0.0, 0.0), (1.0, 1.0, 1.0), (2, 2, 2)))


# --- interruption -------------------------------------------------------------------------


def uv_sphere(n, centre):
    th = np.pi * np.arange(1, n) / n
    ph = 2 * np.pi * np.arange(n) / n
    ring = np.stack([np.outer(np.sin(th), np.cos(ph)), np.outer(np.sin(th), np.sin(ph)),
                     np.outer(np.cos(th), np.ones(n))], -1).reshape(-1, 3)
    v = np.vstack([[0, 0, 1], ring, [0, 0, -1]]) + np.asarray(centre)

    def at(i, j):
        return 1 + (i - 1) * n + (j % n)

    j = np.arange(n)
    i = np.arange(1, n - 1)[:, None]
    tris = np.vstack([
        np.stack([np.zeros(n, int), at(1, j), at(1, j + 1)], 1),
        np.stack([at(i, j), at(i + 1, j), at(i + 1, j + 1)], -1).reshape(-1, 3),
        np.stack([at(i, j), at(i + 1, j + 1), at(i, j + 1)], -1).reshape(-1, 3),
        np.stack([np.full(n, len(v) - 1), at(n - 1, j + 1), at(n - 1, j)], 1),
    ])
    return Mesh(v, tris)


def test_interrupted_boolean_raises_keyboard_interrupt_and_leaves_the_inputs():
    import _thread
    import threading

    a, b = uv_sphere(400, (0, 0, 0)), uv_sphere(400, (0.6, 0.2, 0.1))
    coords, triangles = a.coords.copy(), a.triangles.copy()
    timer = threading.Timer(0.05, _thread.interrupt_main)
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            a.merge(b)
            timer.join()  # the boolean ended first: the interrupt still arrives here
    finally:
        timer.cancel()
    np.testing.assert_array_equal(a.coords, coords)
    np.testing.assert_array_equal(a.triangles, triangles)
    assert a.overlap(b).validate().summary["is_closed"]
