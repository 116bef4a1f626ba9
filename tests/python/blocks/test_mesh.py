"""The Python Mesh: construction, accessors, copies and the per-point queries."""

import threading

import numpy as np
import pytest

import gralven
from gralven import _gralven
from gralven import BlockModel, Mesh, PointSet, Polylines
from gralven.errors import InvalidInput, MissingColumn

# Unit cube, vertex index = x + 2y + 4z, wound outward.
CUBE_V = np.array([[x, y, z] for z in (0.0, 1.0) for y in (0.0, 1.0) for x in (0.0, 1.0)])
CUBE_T = np.array([[0, 2, 3], [0, 3, 1], [4, 5, 7], [4, 7, 6], [0, 1, 5], [0, 5, 4],
                   [2, 6, 7], [2, 7, 3], [0, 4, 6], [0, 6, 2], [1, 3, 7], [1, 7, 5]])
# A 10 x 10 square at z = 5, two triangles facing up.
FLAT_V = np.array([[0.0, 0.0, 5.0], [10.0, 0.0, 5.0], [10.0, 10.0, 5.0], [0.0, 10.0, 5.0]])
FLAT_T = np.array([[0, 1, 2], [0, 2, 3]])


@pytest.fixture
def clean_defaults():
    saved = _gralven._unit_defaults()
    _gralven._restore_unit_defaults({}, None)
    yield
    _gralven._restore_unit_defaults(*saved)


@pytest.fixture
def cube(clean_defaults):
    return Mesh(CUBE_V, CUBE_T)


@pytest.fixture
def flat(clean_defaults):
    return Mesh(FLAT_V, FLAT_T)


def cube_at(shift, scale=1.0):
    return Mesh(CUBE_V * scale + np.asarray(shift, float), CUBE_T)


# --- construction and accessors -----------------------------------------------------------


def test_closed_cube_accessors(cube):
    assert len(cube) == 8
    assert cube.coords.dtype == np.float64 and cube.coords.shape == (8, 3)
    np.testing.assert_array_equal(cube.coords, CUBE_V)
    assert cube.triangles.dtype == np.int64
    np.testing.assert_array_equal(cube.triangles, CUBE_T)
    assert cube.bounds == ([0.0, 0.0, 0.0], [1.0, 1.0, 1.0])
    assert cube.is_closed is True
    assert cube.area == pytest.approx(6.0)
    assert cube.volume == pytest.approx(1.0)
    assert cube.crs is None and cube.length_unit is None
    assert repr(cube) == "Mesh(8 vertices, 12 triangles, closed)"
    assert cube.vertex_attributes.num_rows == 8 and cube.face_attributes.num_rows == 12
    # Each access is a new array: changing one leaves the mesh alone.
    cube.coords[0, 0] = 99.0
    assert cube.coords[0, 0] == 0.0


def test_inward_cube_has_negative_volume(clean_defaults):
    assert Mesh(CUBE_V, CUBE_T[:, ::-1]).volume == pytest.approx(-1.0)


def test_mesh_without_triangles(clean_defaults):
    m = Mesh(CUBE_V, np.zeros((0, 3), dtype=np.int64))
    assert m.is_closed is False and m.triangles.shape == (0, 3)
    assert repr(m) == "Mesh(8 vertices, 0 triangles, open, 0 boundary edges)"
    with pytest.raises(InvalidInput, match="^invalid geometry: volume needs a closed mesh$"):
        m.volume
    empty = Mesh(np.zeros((0, 3)), np.zeros((0, 3), dtype=np.int64))
    assert len(empty) == 0 and empty.bounds is None


def test_open_surface_counts_boundary_edges(flat):
    assert repr(flat) == "Mesh(4 vertices, 2 triangles, open, 4 boundary edges)"
    assert flat.area == pytest.approx(100.0)


def reference_edges(vertices, triangles):
    """Boundary edges and closedness counted with NumPy: edges of the sound
    triangles (distinct corners, not collinear) by multiplicity."""
    t = np.asarray(triangles)
    a, b, c = (vertices[t[:, k]] for k in range(3))
    e1, e2 = b - a, c - a
    sound = (t[:, 0] != t[:, 1]) & (t[:, 1] != t[:, 2]) & (t[:, 0] != t[:, 2])
    sound &= ~(np.linalg.norm(e2, axis=1) * (np.linalg.norm(e1, axis=1) * 1e-10)
               >= np.linalg.norm(np.cross(e1, e2), axis=1))
    t = t[sound]
    edges = np.sort(np.stack([t, np.roll(t, -1, axis=1)], -1).reshape(-1, 2), axis=1)
    _, counts = np.unique(edges, axis=0, return_counts=True)
    return int((counts == 1).sum()), bool(len(t) > 0 and (counts == 2).all())


@pytest.mark.parametrize("case", ["grid", "grid with extra faces", "closed", "random"])
def test_edge_counts_of_large_meshes(clean_defaults, case):
    rng = np.random.default_rng(3)
    n = 120
    x, y = np.meshgrid(np.arange(n + 1.0), np.arange(n + 1.0))
    v = np.stack([x.ravel(), y.ravel(), rng.random(x.size)], 1)
    i = (np.arange(n)[:, None] * (n + 1) + np.arange(n)[None, :]).ravel()
    t = np.concatenate([np.stack([i, i + 1, i + n + 2], 1), np.stack([i, i + n + 2, i + n + 1], 1)])
    if case == "grid with extra faces":
        # Repeated faces (edges used three and four times), a degenerate one
        # and one with a repeated corner.
        t = np.concatenate([t, t[::97], [[0, 1, 0], [5, 5, 6]]])
    elif case == "closed":
        v, t = CUBE_V, CUBE_T
    elif case == "random":
        v = rng.random((300, 3))
        t = rng.integers(0, 300, (5000, 3))
    m = Mesh(v, t)
    boundary, closed = reference_edges(v, t)
    assert m.is_closed is closed
    if not closed:
        assert repr(m).endswith(f", open, {boundary} boundary edges)")


def test_two_column_vertices_get_zero_z(clean_defaults):
    m = Mesh(FLAT_V[:, :2], FLAT_T)
    np.testing.assert_array_equal(m.coords[:, 2], 0.0)


@pytest.mark.parametrize(
    "vertices, triangles, message",
    [
        (CUBE_V, np.zeros((2, 4), dtype=np.int64), "triangles must be (m, 3) non-negative indices"),
        (CUBE_V, [[0, 1, 2], [0, -1, 2]], "triangles must be (m, 3) non-negative indices"),
        (CUBE_V, [[0, 1, 2**32]], "triangles must be (m, 3) non-negative indices"),
        (CUBE_V, [0, 1, 2], "triangles must be an (m, 3) integer array"),
        (CUBE_V, [[0, 1, 8]], "invalid geometry: triangle index outside the vertices"),
        (np.array([[0.0, 0.0, np.nan], [1, 0, 0], [0, 1, 0]]), [[0, 1, 2]],
         "coordinates must be finite"),
    ],
)
def test_construction_errors(clean_defaults, vertices, triangles, message):
    with pytest.raises(InvalidInput) as e:
        Mesh(vertices, triangles)
    assert str(e.value) == message


def test_construction_argument_errors(clean_defaults):
    with pytest.raises(TypeError, match="'int' object is not an instance of 'str'"):
        Mesh(CUBE_V, CUBE_T, crs=4326)
    with pytest.raises(TypeError, match="'int' object is not an instance of 'str'"):
        Mesh(CUBE_V, CUBE_T, length_unit=1)
    with pytest.raises(TypeError):
        Mesh(CUBE_V, CUBE_T, "EPSG:4326")  # crs is keyword-only
    # numpy's own conversion error passes unchanged
    with pytest.raises(ValueError):
        Mesh(CUBE_V, [["a", "b", "c"]])


def test_length_unit_default_and_check(clean_defaults):
    assert Mesh(CUBE_V, CUBE_T).length_unit is None
    assert Mesh(CUBE_V, CUBE_T, length_unit="m", crs="EPSG:32633").length_unit == "m"
    _gralven._restore_unit_defaults({}, "ft")
    m = Mesh(CUBE_V, CUBE_T, crs="whatever")
    assert m.length_unit == "ft" and m.crs == "whatever"  # the CRS text is kept unchecked
    with pytest.raises(InvalidInput):
        Mesh(CUBE_V, CUBE_T, length_unit="kg")


def test_class_signature_and_docs():
    assert Mesh.__text_signature__ == "(vertices, triangles, *, crs=None, length_unit=None)"
    assert Mesh.__doc__ == "Triangulated surface or solid with per-vertex and per-face attributes."
    assert Mesh.volume.__doc__ == "Enclosed volume of a closed mesh, positive when wound outward."
    with pytest.raises(TypeError):
        gralven.MeshReport()


def test_registration_order():
    names = _gralven.__all__
    order = [names.index(n) for n in ("Mesh", "MeshReport", "point_in_polygon", "polygon_distance")]
    assert order == sorted(order)
    assert names.index("Mesh") > names.index("Polylines")


# --- columns ----------------------------------------------------------------------------


def test_columns_and_indexing(cube):
    m = cube.with_vertex_column("height", CUBE_V[:, 2] * 10)
    m = m.with_face_column("rock", ["a", None] * 6)
    np.testing.assert_array_equal(np.asarray(m["height"]), CUBE_V[:, 2] * 10)
    assert list(m["rock"]) == ["a", None] * 6
    assert repr(m) == "Mesh(8 vertices, 12 triangles, closed)\n  height: Float64\n  rock: Utf8"
    assert m.vertex_attributes.column_names == ["height"]
    assert m.face_attributes.column_names == ["rock"]
    # Replacing keeps the column's place and the geometry.
    m2 = m.with_vertex_column("height", np.zeros(8))
    np.testing.assert_array_equal(np.asarray(m2["height"]), 0.0)
    assert m2.is_closed and m2.volume == pytest.approx(1.0)
    with pytest.raises(MissingColumn):
        m["heigth"]
    with pytest.raises(TypeError):
        m[0]


def test_name_in_both_tables(cube):
    m = cube.with_vertex_column('a"b', np.zeros(8)).with_face_column('a"b', np.ones(12))
    with pytest.raises(InvalidInput) as e:
        m['a"b']
    assert str(e.value) == ('"a\\"b" is both a vertex and a face column; '
                            "use vertex_attributes or face_attributes")
    np.testing.assert_array_equal(np.asarray(m.face_attributes['a"b']), 1.0)


def test_column_count_errors(clean_defaults):
    m = Mesh(CUBE_V, CUBE_T[:3])
    t = m.with_face_column("kind", ["x", "y", None])
    assert list(t["kind"]) == ["x", "y", None]
    with pytest.raises(InvalidInput, match=r"^values: expected 3 values, got 2$"):
        m.with_face_column("kind", [1.0, 2.0])
    with pytest.raises(InvalidInput, match=r"^values: expected 8 values, got 3$"):
        m.with_vertex_column("v", [1.0, 2.0, 3.0])


def test_columns_from_arrow_arrays(clean_defaults):
    # Arrow arrays, chunked arrays and the series of polars and pandas are
    # taken by their Arrow type, as a table's columns are.
    pa = pytest.importorskip("pyarrow")
    pl = pytest.importorskip("polars")
    pd = pytest.importorskip("pandas")
    m = Mesh(CUBE_V, CUBE_T[:3])
    texts = ["x", None, "z"]
    for values, kind, expected in [
        (pa.array(texts), "string", texts),
        (pa.array(texts, pa.large_string()), "string", texts),
        (pa.chunked_array([["x"], [None, "z"]]), "string", texts),
        (pa.array(["x", "y", "x"]).dictionary_encode(), "string", ["x", "y", "x"]),
        (pa.array([None, None, None]), "string", [None] * 3),
        (pl.Series(texts), "string", texts),
        (pd.Series(["x", np.nan, "z"], dtype=object), "string", texts),
        (pa.array([1, None, 3]), "double", [1.0, None, 3.0]),
        (pa.chunked_array([[1.5, float("nan")], [1.0]]), "double", [1.5, None, 1.0]),
        (pa.array([True, False, None]), "double", [1.0, 0.0, None]),
        (pl.Series([1, None, 3]), "double", [1.0, None, 3.0]),
    ]:
        column = m.with_face_column("c", values).face_attributes.to_pyarrow().column("c")
        assert (str(column.type), column.to_pylist()) == (kind, expected)
    assert gralven.Table({"a": np.zeros(3)}).with_column("c", pa.array(texts)).to_pyarrow()["c"].to_pylist() == texts
    with pytest.raises(InvalidInput, match=r"^values: expected 8 values, got 3$"):
        m.with_vertex_column("v", pa.array(texts))
    with pytest.raises(InvalidInput, match=r"^values must be text or numbers, not Timestamp\(Second\)$"):
        m.with_face_column("t", pa.array([1, 2, 3], pa.timestamp("s")))


# --- conversions --------------------------------------------------------------------------


def test_to_crs_matches_point_set(clean_defaults):
    v = CUBE_V * 100 + [500000.0, 7000000.0, 0.0]
    m = Mesh(v, CUBE_T, crs="EPSG:32719", length_unit="m").to_crs("EPSG:4326")
    expected = PointSet(v, crs="EPSG:32719", length_unit="m").to_crs("EPSG:4326")
    np.testing.assert_array_equal(m.coords, expected.coords)
    assert m.crs == "EPSG:4326"
    np.testing.assert_array_equal(m.triangles, CUBE_T)
    with pytest.raises(InvalidInput, match="CRS"):
        Mesh(v, CUBE_T).to_crs("EPSG:4326")


def test_to_length_unit(clean_defaults):
    m = Mesh(CUBE_V, CUBE_T, length_unit="m").with_face_column("f", np.arange(12.0))
    ft = m.to_length_unit("ft")
    assert ft.length_unit == "ft"
    np.testing.assert_allclose(ft.coords, CUBE_V / 0.3048)
    np.testing.assert_array_equal(np.asarray(ft["f"]), np.arange(12.0))
    assert ft.volume == pytest.approx(1 / 0.3048**3)
    with pytest.raises(InvalidInput):
        Mesh(CUBE_V, CUBE_T).to_length_unit("ft")  # nothing to convert from
    with pytest.raises(InvalidInput):
        Mesh(CUBE_V, CUBE_T, length_unit="m", crs="EPSG:32633").to_length_unit("ft")


# --- point queries ------------------------------------------------------------------------

GRID = np.array([[x, y, z] for x in (-0.5, 0.25, 0.75, 1.5) for y in (0.1, 0.9)
                 for z in (-2.0, 0.5, 3.0)])
GRID_INSIDE = np.all((GRID > 0) & (GRID < 1), axis=1)


def cube_distance(p):
    """Exact distance from points to the unit cube's surface."""
    outside = np.linalg.norm(np.maximum(np.maximum(-p, p - 1), 0), axis=1)
    inside = np.min(np.minimum(p, 1 - p), axis=1)
    return np.where(np.all((p >= 0) & (p <= 1), axis=1), inside, outside)


def test_contains_and_winding_number(cube):
    np.testing.assert_array_equal(cube.contains(GRID), GRID_INSIDE)
    assert cube.contains(GRID).dtype == np.bool_
    w = cube.winding_number(GRID)
    np.testing.assert_allclose(w, GRID_INSIDE.astype(float), atol=1e-12)
    np.testing.assert_allclose(cube.winding_number([[0.5, 0.5]]), [0.5])  # (n, 2): on the z = 0 face
    empty = Mesh(CUBE_V, np.zeros((0, 3), dtype=np.int64))
    np.testing.assert_array_equal(empty.winding_number(GRID), 0.0)
    assert cube.contains(np.zeros((0, 3))).shape == (0,)


def test_distance_signed_and_unsigned(cube):
    d = cube.distance(GRID)
    np.testing.assert_allclose(d, cube_distance(GRID), rtol=1e-12)
    s = cube.distance(GRID, signed=True)
    inside = cube.contains(GRID)
    np.testing.assert_array_equal(s, np.where(inside, -d, d))
    with pytest.raises(TypeError):
        cube.distance(GRID, signed=1)


def test_solid_only_queries_refuse_open_meshes(flat):
    pts = np.array([[5.0, 5.0, 6.0]])
    for call in (lambda: flat.contains(pts), lambda: flat.distance(pts, signed=True),
                 lambda: flat.proportion(pts, size=(1, 1, 1))):
        with pytest.raises(InvalidInput) as e:
            call()
        assert str(e.value) == "mesh is not closed; this needs a solid"
    np.testing.assert_allclose(flat.distance(pts), [1.0])
    np.testing.assert_allclose(flat.winding_number([[5.0, 5.0, 5.0 + 1e-9]]), [-0.5], atol=1e-6)


def test_distance_error_is_kept(clean_defaults):
    m = Mesh(CUBE_V, np.zeros((0, 3), dtype=np.int64))
    for _ in range(2):
        with pytest.raises(InvalidInput) as e:
            m.distance(GRID)
        assert str(e.value) == "Invalid mesh: mesh has no triangles"
    # The copy carries the stored outcome along.
    with pytest.raises(InvalidInput, match="^Invalid mesh: mesh has no triangles$"):
        m.with_vertex_column("v", np.zeros(8)).distance(GRID)


def test_distance_from_many_threads(clean_defaults):
    v, t = CUBE_V * 3.0, CUBE_T
    mesh = Mesh(v, t)
    pts = np.random.default_rng(1).uniform(-1, 4, (20000, 3))
    results = [None] * 6

    def run(i):
        results[i] = mesh.distance(pts, signed=True)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(6)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    expected = Mesh(v, t).distance(pts, signed=True)
    for r in results:
        np.testing.assert_array_equal(r, expected)
    # the tree built above survives the copy and gives the same answers
    np.testing.assert_array_equal(mesh.with_vertex_column("v", np.zeros(8)).distance(pts, signed=True),
                                  expected)


def test_vertical_distance(flat):
    pts = np.array([[5.0, 5.0, 7.0], [1.0, 9.0, 2.0], [20.0, 5.0, 0.0], [np.nan, 5.0, 1.0]])
    d = flat.vertical_distance(pts)
    np.testing.assert_allclose(d[:2], [2.0, -3.0])
    assert np.isnan(d[2]) and np.isnan(d[3])
    with pytest.raises(InvalidInput, match="finite|infinit"):
        flat.vertical_distance(np.array([[np.inf, 0.0, 0.0]]))
    with pytest.raises(InvalidInput, match="^Invalid mesh: mesh has no triangles$"):
        Mesh(FLAT_V, np.zeros((0, 3), dtype=np.int64)).vertical_distance(pts)


def test_points_must_share_units_and_crs(clean_defaults):
    m = Mesh(CUBE_V, CUBE_T, length_unit="m", crs="EPSG:32633")
    ft = PointSet(np.array([[0.5, 0.5, 0.5]]), length_unit="ft")
    for call in (m.contains, m.distance, m.vertical_distance):
        with pytest.raises(InvalidInput) as e:
            call(ft)
        assert str(e.value) == ("mesh vertices are in m and points in ft; "
                                "convert one with to_length_unit('m')")
    with pytest.raises(InvalidInput, match="^mesh vertices are in m and targets in ft"):
        m.proportion(ft, size=(1, 1, 1))
    other = PointSet(np.array([[0.5, 0.5, 0.5]]), length_unit="m", crs="EPSG:32719")
    with pytest.raises(InvalidInput, match="^mesh vertices are in CRS EPSG:32633 and points in "):
        m.contains(other)
    same = PointSet(np.array([[0.5, 0.5, 0.5]]), length_unit="m", crs="EPSG:32633")
    np.testing.assert_array_equal(m.contains(same), [True])
    np.testing.assert_array_equal(m.contains(np.array([[0.5, 0.5, 0.5]])), [True])
    # winding_number makes no check
    np.testing.assert_allclose(m.winding_number(ft), [1.0])


def test_non_finite_points_are_refused(cube):
    for call in (cube.contains, cube.distance, cube.winding_number):
        with pytest.raises(InvalidInput, match="^coordinates must be finite$"):
            call(np.array([[0.5, np.nan, 0.5]]))


# --- proportions ---------------------------------------------------------------------------


def test_proportion_of_boxes(cube):
    centres = np.array([[1.0, 0.5, 0.5], [0.5, 0.5, 0.5], [5.0, 5.0, 5.0], [1.0, 1.0, 1.0]])
    p = cube.proportion(centres, size=(1, 1, 1))
    # four points per axis: half of the x layers, all, none, one eighth
    np.testing.assert_array_equal(p, [0.5, 1.0, 0.0, 0.125])
    np.testing.assert_array_equal(cube.proportion(centres, size=[1, 1, 1], discretization=2),
                                  cube.proportion(centres, size=(1, 1, 1), discretization=(2, 2, 2)))
    # x = 0.6, 0.8, 1.0, 1.2, 1.4: the point on the face x = 1 is outside, as
    # a point moved a little along x would be
    np.testing.assert_array_equal(
        cube.proportion(centres[:1], size=(1.0, 1.0, 1.0), discretization=(5, 1, 1)), [0.4])


def test_proportion_of_block_model_centroids_with_size(cube):
    model = BlockModel((0.0, 0.0, 0.0), (0.5, 0.5, 0.5), (3, 2, 2))
    p = cube.proportion(model, size=(0.5, 0.5, 0.5))
    np.testing.assert_array_equal(p, cube.proportion(model.coords, size=(0.5, 0.5, 0.5)))
    # blocks of the first two columns lie inside the cube, the third column outside
    np.testing.assert_array_equal(p, np.where(model.coords[:, 0] < 1.0, 1.0, 0.0))


def test_isosurface_solid_at_its_own_lattice(clean_defaults):
    # The vertices of a closed isosurface lie on the lattice of the model's
    # centroids, where rays from the centroids and from the sub-points of a
    # proportion meet vertices and edges. Answers are the winding number's.
    rng = np.random.default_rng(3)
    samples = rng.uniform([0, 0, 0], [100, 80, 40], (300, 3))
    middle = 20 + 6 * np.sin(samples[:, 0] / 17) * np.cos(samples[:, 1] / 23)
    field = gralven.ImplicitModel().fit(samples, 9 - np.abs(samples[:, 2] - middle))
    model = BlockModel((0.0, 0.0, 0.0), (10.0, 10.0, 5.0), (10, 8, 8))
    solid = field.isosurface(model, closed=True)
    assert solid.is_closed and len(solid.triangles) > 1000

    centroids = model.coords
    inside = solid.contains(centroids)
    np.testing.assert_array_equal(inside, np.abs(solid.winding_number(centroids)) > 0.5)
    assert 0 < inside.sum() < len(inside)

    # 2 x 2 x 2 sub-points, at quarter-block offsets, block by block
    steps = np.array([[x, y, z] for x in (-1, 1) for y in (-1, 1) for z in (-1, 1)]) / 4
    sub = (centroids[:, None, :] + steps * model.size).reshape(-1, 3)
    expected = (np.abs(solid.winding_number(sub)) > 0.5).reshape(len(centroids), 8).mean(axis=1)
    share = solid.proportion(model, discretization=2)
    np.testing.assert_array_equal(share, expected)
    cut = BlockModel.from_meshes((0.0, 0.0, 0.0), (10.0, 10.0, 5.0), (10, 8, 8),
                                 [(solid, "inside", "ore")], 2)
    assert np.sum(cut.volumes) == pytest.approx(np.sum(expected) * 500.0, rel=1e-12)


def binary_solids(codes):
    """The surface of the 1s of a block-code field, one code per lattice node
    (i, j, k) m, by marching tetrahedra at 0.5, wound outward and inward. Its
    faces cut every lattice edge halfway, on planes through the centres and
    quarter points of the lattice cells."""
    vertices, triangles = _gralven._testing.marching_tetrahedra(
        codes.ravel(order="F").astype(float), codes.shape, 0.5)
    triangles = triangles.astype(np.int64)
    return Mesh(vertices, triangles), Mesh(vertices, triangles[:, [0, 2, 1]])


@pytest.mark.parametrize("shape, seed", [((10, 9, 8), 4), ((14, 14, 14), 5)])
def test_points_on_a_binary_solid_take_one_side_either_way(clean_defaults, shape, seed):
    codes = np.zeros(shape, dtype=np.int8)
    interior = np.random.default_rng(seed).random(np.subtract(shape, 2)) < 0.6
    codes[1:-1, 1:-1, 1:-1] = interior
    outward, inward = binary_solids(codes)
    assert outward.is_closed and outward.volume > 0 > inward.volume
    # The lattice cells as blocks; their centres and the points of a 2 x 2 x 2
    # split, many of them on the surface.
    model = BlockModel((0.0, 0.0, 0.0), (1.0, 1.0, 1.0), tuple(np.subtract(shape, 1)))
    steps = np.array([[x, y, z] for x in (-1, 1) for y in (-1, 1) for z in (-1, 1)]) / 4
    sub = (model.coords[:, None, :] + steps).reshape(-1, 3)
    points = np.concatenate([model.coords, sub])
    inside = outward.contains(points)
    np.testing.assert_array_equal(inward.contains(points), inside)
    on = outward.distance(points) < 1e-9
    assert on.sum() > 100
    # A point on the surface takes the side of the point moved a little along
    # x, then y, then z; the faces' normals are small whole numbers, so the
    # moves below keep that order.
    moved = points[on] + [1e-6, 1e-8, 1e-10]
    np.testing.assert_array_equal(inside[on], np.abs(outward.winding_number(moved)) > 0.5)
    assert 0 < inside[on].sum() < on.sum()
    np.testing.assert_array_equal(inside[~on], np.abs(outward.winding_number(points[~on])) > 0.5)

    # The solid of the 0s inside the border shares the faces between 0s and
    # 1s: no point is in both, and each point of a shared face is in one.
    rest = np.zeros(shape, dtype=np.int8)
    rest[1:-1, 1:-1, 1:-1] = ~interior
    other, other_inward = binary_solids(rest)
    theirs = other.contains(points)
    np.testing.assert_array_equal(other_inward.contains(points), theirs)
    assert not (inside & theirs).any()
    # Between the inner nodes every face of either solid is a shared one.
    shared = on & ((points > 1) & (points < np.subtract(shape, 2))).all(axis=1)
    assert shared.sum() > 50
    np.testing.assert_array_equal(other.distance(points[shared]) < 1e-9, True)
    np.testing.assert_array_equal(inside[shared] ^ theirs[shared], True)

    share = outward.proportion(model, discretization=2)
    np.testing.assert_array_equal(inward.proportion(model, discretization=2), share)
    np.testing.assert_array_equal(share, outward.contains(sub).reshape(-1, 8).mean(axis=1))
    np.testing.assert_array_equal(
        inward.proportion(model.coords, size=(1.0, 1.0, 1.0), discretization=2), share)


def test_proportion_argument_errors(cube):
    pts = np.array([[0.5, 0.5, 0.5]])
    with pytest.raises(InvalidInput) as e:
        cube.proportion(pts)
    assert str(e.value) == "give size for plain centroids"
    with pytest.raises(ValueError, match="expected sequence of length 3"):
        cube.proportion(pts, size=(1, 1))
    with pytest.raises(TypeError, match="'Discretization'.*All.*Axes"):
        cube.proportion(pts, size=(1, 1, 1), discretization=-1)
    with pytest.raises(TypeError, match="'Discretization'"):
        cube.proportion(pts, size=(1, 1, 1), discretization=(2, 2))
    with pytest.raises(TypeError, match="'Discretization'"):
        cube.proportion(pts, size=(1, 1, 1), discretization=2.0)
    # counts whose product would never finish are refused before any work
    for counts in (101, (10**7, 1, 1), (2**40, 2**40, 2**40)):
        with pytest.raises(InvalidInput) as e:
            cube.proportion(pts, size=(1, 1, 1), discretization=counts)
        assert str(e.value) == "discretization must give at most 1000000 points per block"
    np.testing.assert_array_equal(cube.proportion(pts, size=(1, 1, 1), discretization=(0, 0, 0)),
                                  [1.0])


# --- geometry methods ----------------------------------------------------------------------


def test_section_of_cube(cube):
    lines = cube.section((0.0, 0.0, 0.5), (0.0, 0.0, 1.0))
    assert isinstance(lines, Polylines) and len(lines) == 1
    np.testing.assert_array_equal(lines["offset"], [0.0])
    assert lines.closed.tolist() == [True]
    ring = lines.parts[0]
    np.testing.assert_allclose(ring[:, 2], 0.5)
    assert np.allclose(lines.area(), [1.0])
    several = cube.section([0, 0, 0], [0, 0, 2], offsets=[0.25, 0.75, 5.0])
    np.testing.assert_array_equal(several["offset"], [0.25, 0.75])


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        (((0, 0, 0), (0, 0, 0)), {}, InvalidInput,
         "invalid geometry: origin must be finite and normal finite and non-zero"),
        (((0, 0, 0), (0, 0, 1)), {"offsets": [np.nan]}, InvalidInput,
         "invalid geometry: offsets must be finite"),
        (((0, 0), (0, 0, 1)), {}, ValueError, "expected sequence of length 3, but got sequence of length 2"),
        (("abc", (0, 0, 1)), {}, TypeError, "'str' object is not an instance of 'Sequence'"),
        (((0, 0, 0), (0, 0, 1)), {"offsets": 1.0}, TypeError,
         "'float' object is not an instance of 'Sequence'"),
    ],
)
def test_section_errors(cube, args, kwargs, error, message):
    with pytest.raises(error) as e:
        cube.section(*args, **kwargs)
    assert str(e.value) == message


def test_section_reserved_offset_column(cube):
    m = cube.with_face_column("offset", np.zeros(12))
    with pytest.raises(InvalidInput, match="^invalid geometry: face attribute `offset` is reserved"):
        m.section((0, 0, 0.5), (0, 0, 1))


def test_repair_turns_and_welds(clean_defaults):
    # Every face split off onto its own three vertices, half of them reversed.
    v = CUBE_V[CUBE_T.ravel()] + 1e-9 * np.arange(36)[:, None]
    t = np.arange(36).reshape(12, 3)
    t[::2] = t[::2, ::-1]
    broken = Mesh(v, t).with_face_column("id", np.arange(12.0))
    assert not broken.is_closed
    fixed = broken.repair(tolerance=1e-6)
    assert fixed.is_closed and len(fixed) == 8
    assert fixed.volume == pytest.approx(1.0)
    assert sorted(np.asarray(fixed["id"]).tolist()) == list(np.arange(12.0))
    np.testing.assert_array_equal(fixed.contains([[0.5, 0.5, 0.5]]), [True])  # tester rebuilt
    assert not broken.repair().is_closed  # without a tolerance nothing is welded
    with pytest.raises(InvalidInput, match="^invalid geometry: tolerance must be finite and >= 0$"):
        broken.repair(tolerance=-1.0)
    with pytest.raises(TypeError):
        broken.repair(1e-6)  # keyword-only


def test_fill_holes(clean_defaults):
    open_box = Mesh(CUBE_V, CUBE_T[[0, 1, 4, 5, 6, 7, 8, 9, 10, 11]]).with_face_column(
        "id", np.arange(10.0))
    assert not open_box.is_closed
    with pytest.raises(InvalidInput, match="needs a solid"):
        open_box.contains([[0.5, 0.5, 0.5]])
    closed = open_box.fill_holes()
    assert closed.is_closed and closed.volume == pytest.approx(1.0)
    ids = np.asarray(closed["id"])
    assert len(ids) == 12 and np.isnan(ids[10:]).all()
    np.testing.assert_array_equal(closed.contains([[0.5, 0.5, 0.5]]), [True])
