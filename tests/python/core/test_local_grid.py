import json
import math

import numpy as np
import pyarrow as pa
import pytest

import gralven
from gralven import LocalGrid, PointSet
from gralven.errors import InvalidInput

DEFAULT_JSON = ('{"type":"LocalGrid","format":1,"scale":1.0,"rotation":0.0,"shift":[0.0,0.0],'
                '"z_shift":0.0,"crs":null}')


def forward(local, scale, rotation, shift, z_shift=0.0):
    r = math.radians(rotation)
    x, y, z = local[:, 0], local[:, 1], local[:, 2]
    return np.column_stack([
        shift[0] + scale * (x * math.cos(r) + y * math.sin(r)),
        shift[1] + scale * (-x * math.sin(r) + y * math.cos(r)),
        z + z_shift,
    ])


def test_default_grid():
    g = LocalGrid()
    assert repr(g) == "LocalGrid(scale=1, rotation=0, shift=(0, 0), z_shift=0, crs=none)"
    assert g.to_json() == DEFAULT_JSON
    pts = np.array([[1.5, -2.0, 7.0], [0.0, 0.0, -1.0]])
    np.testing.assert_array_equal(g.apply(pts), pts)
    assert (g.scale, g.rotation, g.shift, g.z_shift, g.crs) == (1.0, 0.0, (0.0, 0.0), 0.0, None)


def test_fit_recovers_a_similarity_from_square_corners():
    square = np.array([[0.0, 0.0, 0.0], [100.0, 0.0, 1.0], [100.0, 100.0, 2.0], [0.0, 100.0, 3.0]])
    projected = forward(square, 2.0, 30.0, (1000.0, 2000.0), 50.0)
    g = LocalGrid.fit(square, projected, crs="EPSG:32719")
    assert abs(g.scale - 2.0) < 1e-9 and abs(g.rotation - 30.0) < 1e-9
    assert abs(g.shift[0] - 1000.0) < 1e-9 and abs(g.shift[1] - 2000.0) < 1e-9
    assert abs(g.z_shift - 50.0) < 1e-9 and g.crs == "EPSG:32719"
    np.testing.assert_allclose(g.apply(square), projected, atol=1e-9)
    np.testing.assert_allclose(g.residuals(square, projected), 0.0, atol=1e-9)
    np.testing.assert_allclose(g.inverse(projected), square, atol=1e-9)
    assert LocalGrid.fit(square, projected, z=False).z_shift == 0.0


def test_fit_rotation_range_and_negative_zero():
    local = np.array([[-1.0, 0.0], [1.0, 0.0]])
    g = LocalGrid.fit(local, np.array([[9.0, 20.0], [11.0, 20.0]]))
    assert g.scale == 1.0 and g.shift == (10.0, 20.0)
    assert g.rotation == 0.0 and math.copysign(1.0, g.rotation) == -1.0
    assert repr(g) == "LocalGrid(scale=1, rotation=-0, shift=(10, 20), z_shift=0, crs=none)"
    turned = LocalGrid.fit(local, forward(np.c_[local, [0, 0]], 1.0, 300.0, (0, 0))[:, :2])
    assert abs(turned.rotation - 300.0) < 1e-9


def test_rotation_ninety_points_local_north_east():
    g = LocalGrid(rotation=90.0, shift=(5.0, 6.0), z_shift=2.0)
    np.testing.assert_allclose(g.apply([[0.0, 1.0]]), [[6.0, 6.0, 2.0]], atol=1e-12)
    np.testing.assert_allclose(g.inverse([[0.0, 1.0]])[0, 2], -2.0)


@pytest.mark.parametrize("shape", [(0, 2), (0, 3)])
def test_empty_arrays(shape):
    g = LocalGrid(scale=2.0)
    assert g.apply(np.zeros(shape)).shape == (0, 3)
    assert g.residuals(np.zeros(shape), np.zeros(shape)).shape == (0, 3)


def test_round_trip_apply_inverse():
    rng = np.random.default_rng(3)
    pts = rng.uniform(-1e4, 1e4, size=(100_000, 3))
    g = LocalGrid(scale=0.9996, rotation=12.5, shift=(350000.0, 7000000.0), z_shift=-12.0)
    np.testing.assert_allclose(g.inverse(g.apply(pts)), pts, atol=1e-6)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"scale": 0.0}, "scale must be positive"),
        ({"scale": -1.0}, "scale must be positive"),
        ({"scale": float("nan")}, "scale must be positive"),
        ({"scale": float("inf")}, "scale must be positive"),
        ({"rotation": float("inf")}, "rotation, shift and z_shift must be finite"),
        ({"shift": (0.0, float("nan"))}, "rotation, shift and z_shift must be finite"),
        ({"z_shift": float("-inf")}, "rotation, shift and z_shift must be finite"),
    ],
)
def test_constructor_refuses_bad_values(kwargs, message):
    with pytest.raises(InvalidInput) as info:
        LocalGrid(**kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "kwargs",
    [{"shift": [1.0, 2.0]}, {"shift": (1.0, 2.0, 3.0)}, {"scale": "2"}, {"crs": 4326}],
)
def test_constructor_type_errors(kwargs):
    with pytest.raises(TypeError):
        LocalGrid(**kwargs)


def test_constructor_is_keyword_only():
    with pytest.raises(TypeError):
        LocalGrid(2.0)


@pytest.mark.parametrize(
    "local, projected, message",
    [
        ([[0.0, 0.0]], [[1.0, 1.0]],
         "invalid geometry: need at least two control points at distinct local positions"),
        ([[0.0, 0.0, 1.0], [0.0, 0.0, 2.0]], [[1.0, 1.0, 0.0], [2.0, 2.0, 0.0]],
         "invalid geometry: need at least two control points at distinct local positions"),
        (np.zeros((3, 2)), np.zeros((4, 2)), "expected 3 rows, found 4"),
        ([[0.0, np.nan]], [[0.0, 0.0]], "coordinates must be finite"),
        # Far out on opposite sides: the shift, or the mean elevation, is
        # beyond the largest number.
        ([[8e307, 0.0], [8e307, 1.0]], [[-8e307, 0.0], [-8e307, 2.0]],
         "invalid geometry: control points give a shift beyond the largest number; move them nearer to zero"),
        ([[0.0, 0.0, 1.7e308], [1.0, 0.0, 1.7e308]], [[0.0, 0.0, 0.0], [1.0, 0.0, 0.0]],
         "invalid geometry: control points give a shift beyond the largest number; move them nearer to zero"),
    ],
)
def test_fit_failures(local, projected, message):
    with pytest.raises(InvalidInput) as info:
        LocalGrid.fit(local, projected)
    assert str(info.value) == message


def test_fit_refuses_collapsed_projected_points():
    # All projected points at one place would give scale 0, which has no inverse.
    with pytest.raises(InvalidInput, match="scale of 0"):
        LocalGrid.fit([[0.0, 0.0], [1.0, 0.0]], [[5.0, 5.0], [5.0, 5.0]])


def test_fit_z_must_be_bool():
    with pytest.raises(TypeError):
        LocalGrid.fit([[0.0, 0.0], [1.0, 0.0]], [[0.0, 0.0], [1.0, 0.0]], z=1)


def test_residuals_lengths():
    with pytest.raises(InvalidInput, match="^local and projected need the same number of points$"):
        LocalGrid().residuals(np.zeros((2, 3)), np.zeros((3, 3)))
    g = LocalGrid(shift=(1.0, 0.0))
    np.testing.assert_array_equal(g.residuals([[0.0, 0.0, 0.0]], [[2.0, 0.0, 1.0]]), [[1.0, 0.0, 1.0]])


def test_point_sets_and_crs():
    p = PointSet(np.array([[1.0, 2.0, 3.0]]), {"v": [1.0]}, length_unit="m")
    g = LocalGrid(shift=(100.0, 0.0), crs="EPSG:32719")
    moved = g.apply(p)
    assert isinstance(moved, PointSet) and moved.crs == "EPSG:32719" and moved.length_unit == "m"
    np.testing.assert_array_equal(moved.coords, [[101.0, 2.0, 3.0]])
    assert moved.attributes.column_names == ["v"]
    with pytest.raises(InvalidInput, match="^invalid geometry: the coordinates are already in EPSG:32719$"):
        g.apply(moved)
    back = g.inverse(moved)
    assert back.crs is None
    np.testing.assert_array_equal(back.coords, p.coords)
    other = PointSet(np.zeros((1, 3)), crs="EPSG:4326")
    with pytest.raises(InvalidInput, match="^invalid geometry: the coordinates are in EPSG:4326, not EPSG:32719$"):
        g.inverse(other)
    assert LocalGrid().apply(other).crs is None



def test_polylines_move_vertex_by_vertex():
    lines = gralven.Polylines([np.array([[0.0, 0, 1], [10, 0, 2]]), np.array([[0.0, 5, 0], [1, 5, 0]])],
                              closed=[False, False], attributes={"v": [1.0, 2.0]}, length_unit="m")
    g = LocalGrid(scale=2.0, rotation=90.0, shift=(100.0, 200.0), z_shift=5.0, crs="EPSG:32719")
    moved = g.apply(lines)
    assert isinstance(moved, gralven.Polylines)
    assert moved.crs == "EPSG:32719" and moved.length_unit == "m"
    assert moved.attributes.column_names == ["v"]
    expected = g.apply(np.vstack(lines.parts))
    np.testing.assert_allclose(np.vstack(moved.parts), expected, rtol=0, atol=1e-9)
    with pytest.raises(InvalidInput, match="^invalid geometry: the coordinates are already in EPSG:32719$"):
        g.apply(moved)
    back = g.inverse(moved)
    assert back.crs is None
    np.testing.assert_allclose(np.vstack(back.parts), np.vstack(lines.parts), rtol=0, atol=1e-9)


def test_json_round_trip():
    g = LocalGrid(scale=1.5, rotation=12.25, shift=(1e16, -3.0), z_shift=0.5, crs="EPSG:32719")
    text = g.to_json()
    assert list(json.loads(text)) == ["type", "format", "scale", "rotation", "shift", "z_shift", "crs"]
    back = LocalGrid.from_json(text)
    assert repr(back) == repr(g)
    assert repr(g) == ("LocalGrid(scale=1.5, rotation=12.25, shift=(10000000000000000, -3), "
                       "z_shift=0.5, crs=EPSG:32719)")
    minimal = LocalGrid.from_json('{"format":1,"type":"LocalGrid","scale":2,"rotation":0,'
                                  '"shift":[1,2],"z_shift":0,"extra":true}')
    assert minimal.crs is None and minimal.shift == (1.0, 2.0)


@pytest.mark.parametrize(
    "text, message",
    [
        ("[1]", "expected a JSON object"),
        ('{"type":"Variogram","format":1}', 'expected a LocalGrid, found "Variogram"'),
        ('{"format":1}', "expected a LocalGrid, found null"),
        ('{"type":"LocalGrid","format":-1}', "missing or invalid format number"),
        ('{"type":"LocalGrid"}', "missing or invalid format number"),
        ('{"type":"LocalGrid","format":2}',
         "format 2 is newer than this gralven reads (up to 1); upgrade gralven"),
        ('{"type":"LocalGrid","format":1,"scale":1,"rotation":0,"z_shift":0}', "missing field `shift`"),
        ('{"type":"LocalGrid","format":1,"scale":0,"rotation":0,"shift":[0,0],"z_shift":0}',
         "scale must be positive"),
    ],
)
def test_from_json_failures(text, message):
    with pytest.raises(InvalidInput) as info:
        LocalGrid.from_json(text)
    assert str(info.value) == message


def test_from_json_bad_shift_and_syntax():
    with pytest.raises(InvalidInput):
        LocalGrid.from_json('{"type":"LocalGrid","format":1,"scale":1,"rotation":0,"shift":[0],'
                            '"z_shift":0}')
    with pytest.raises(InvalidInput):
        LocalGrid.from_json("{")
    with pytest.raises(TypeError):
        LocalGrid.from_json(5)


def test_class_surface():
    assert LocalGrid.__module__ == "gralven"
    assert LocalGrid.__text_signature__ == "(*, scale=1.0, rotation=0.0, shift=..., z_shift=0.0, crs=None)"
    assert LocalGrid.__doc__.startswith("Similarity transform from a local mine grid")
    with pytest.raises(TypeError):
        type("Sub", (LocalGrid,), {})


def test_block_models_move_as_a_grid():
    from gralven import BlockModel
    from gralven._gralven import _testing

    dipping = BlockModel((0.0, 0.0, 0.0), (10.0, 10.0, 5.0), (2, 2, 1), rotation=(350.0, 10.0, 0.0))
    with pytest.raises(InvalidInput, match="^invalid geometry: a dipping or raked block model needs a local grid of scale 1$"):
        LocalGrid(scale=2.0).apply(dipping)
    g = LocalGrid(scale=1 + 1e-13, rotation=20.0, shift=(100.0, 50.0), crs="EPSG:32719")
    moved = g.apply(dipping)
    assert moved.crs == "EPSG:32719" and "rotation [10.0, 10.0, 0.0]" in repr(moved)
    np.testing.assert_allclose(_testing.coords_arg(moved), g.apply(_testing.coords_arg(dipping)), atol=1e-9)
    back = g.inverse(moved)
    assert back.crs is None
    np.testing.assert_allclose(_testing.coords_arg(back), _testing.coords_arg(dipping), atol=1e-9)


def _tetra():
    v = np.array([[0.0, 0, 0], [10, 0, 0], [0, 10, 0], [0, 0, 10]])
    t = np.array([[0, 2, 1], [0, 1, 3], [0, 3, 2], [1, 2, 3]])
    return gralven.Mesh(v, t, length_unit="m").with_face_column("f", [1, 2, 3, 4])


def _holes():
    c = {"HOLE_ID": np.array(["A", "B"]), "X": np.array([0.0, 50.0]), "Y": np.array([0.0, 10.0]),
         "Z": np.array([500.0, 480.0])}
    s = {"HOLE_ID": np.array(["A", "A", "B"], dtype=object), "DEPTH": np.array([0.0, 100.0, 0.0]),
         "AZIMUTH": np.array([30.0, 45.0, 0.0]), "DIP": np.array([-60.0, -70.0, -90.0])}
    iv = {"HOLE_ID": np.array(["A", "B"], dtype=object), "FROM": np.array([0.0, 0.0]),
          "TO": np.array([10.0, 5.0]), "cu": np.array([1.0, 2.0])}
    return gralven.Drillholes(c, s, iv)


def _mesh_coords(m):
    return m.coords


def _hole_coords(d):
    t = d.paths()
    return np.column_stack([np.asarray(t.column(c)) for c in ("x", "y", "z")])


@pytest.mark.parametrize("make, coords", [(_tetra, _mesh_coords), (_holes, _hole_coords)],
                         ids=["mesh", "drillholes"])
def test_meshes_and_drillholes_move_and_come_back(make, coords):
    obj = make()
    g = LocalGrid(scale=1.5, rotation=37.0, shift=(1000.0, 2000.0), z_shift=-30.0, crs="EPSG:32719")
    moved = g.apply(obj)
    assert type(moved) is type(obj) and moved.crs == "EPSG:32719"
    np.testing.assert_allclose(coords(moved), g.apply(coords(obj)), rtol=0, atol=1e-9)
    with pytest.raises(InvalidInput, match="^invalid geometry: the coordinates are already in EPSG:32719$"):
        g.apply(moved)
    with pytest.raises(InvalidInput, match="^invalid geometry: the coordinates are in EPSG:32719, not EPSG:4326$"):
        LocalGrid(crs="EPSG:4326").inverse(moved)
    back = g.inverse(moved)
    assert back.crs is None
    np.testing.assert_allclose(coords(back), coords(obj), rtol=0, atol=1e-9)
    assert coords(obj).shape == coords(back).shape


def test_moved_mesh_keeps_topology_and_attributes():
    m = _tetra()
    moved = LocalGrid(scale=2.0, rotation=90.0, shift=(5.0, 5.0)).apply(m)
    np.testing.assert_array_equal(moved.triangles, m.triangles)
    assert list(moved.face_attributes.column("f")) == [1, 2, 3, 4]
    assert moved.length_unit == "m" and moved.crs is None
    assert moved.is_closed
    assert moved.volume == pytest.approx(m.volume * 4.0, rel=1e-12)


def test_moved_drillholes_keep_depths_and_intervals():
    d = _holes()
    moved = LocalGrid(rotation=90.0, shift=(5.0, 5.0)).apply(d)
    a, b = d.paths().to_pyarrow().to_pydict(), moved.paths().to_pyarrow().to_pydict()
    assert a["HOLE_ID"] == b["HOLE_ID"] and a["depth"] == b["depth"]
    assert moved.holes == d.holes
    assert list(moved.samples().attributes.column("cu")) == [1.0, 2.0]


MAPPED = ("^invalid geometry: mapped coordinates along {} must be finite; the grid carries these points beyond "
          "the largest number$")


def _points():
    return PointSet(_tetra().coords)


def _lines():
    return gralven.Polylines([_tetra().coords], closed=[False])


def _array():
    return _tetra().coords


def _blocks():
    return gralven.BlockModel((10.0, 0.0, 0.0), (1.0, 1.0, 1.0), (2, 2, 1))


def _vertical_hole():
    # Its stations lie at x 10, y 0, like the mesh's first vertex off the origin.
    c = {"HOLE_ID": np.array(["A"]), "X": np.array([10.0]), "Y": np.array([0.0]), "Z": np.array([500.0])}
    s = {"HOLE_ID": np.array(["A", "A"], dtype=object), "DEPTH": np.array([0.0, 100.0]),
         "AZIMUTH": np.array([0.0, 0.0]), "DIP": np.array([-90.0, -90.0])}
    return gralven.Drillholes(c, s)


# Every container and array a grid moves: a result beyond the largest number
# is refused, naming its axis, as no container may hold one.
@pytest.mark.parametrize("make", [_points, _lines, _tetra, _vertical_hole, _array, _blocks],
                         ids=["points", "polylines", "mesh", "drillholes", "array", "block model"])
@pytest.mark.parametrize("grid, forward, axis", [
    (LocalGrid(scale=1e308), True, "x"),
    (LocalGrid(scale=1e308, rotation=90.0), True, "y"),
    (LocalGrid(scale=0.5, shift=(1.7e308, 0.0)), False, "x"),
    (LocalGrid(scale=1e-200), False, "x"),
], ids=["scale", "turned", "shift", "tiny scale inverse"])
def test_results_beyond_the_largest_number_are_refused(make, grid, forward, axis):
    obj = make()
    with pytest.raises(InvalidInput, match=MAPPED.format(axis)):
        grid.apply(obj) if forward else grid.inverse(obj)


@pytest.mark.parametrize("forward", [True, False])
def test_elevations_beyond_the_largest_number_are_refused(forward):
    g = LocalGrid(z_shift=1.5e308 if forward else -1.5e308)
    points = np.array([[0.0, 0.0, 1e308]])
    with pytest.raises(InvalidInput, match=MAPPED.format("z")):
        g.apply(points) if forward else g.inverse(points)


def test_moved_cell_sizes_beyond_the_largest_number_are_refused():
    model = gralven.BlockModel((0.0, 0.0, 0.0), (1.0, 1e10, 1.0), (1, 1, 1))
    with pytest.raises(InvalidInput, match="^invalid geometry: mapped cell sizes along y must be finite; the grid's "
                                           "scale makes them larger than the largest number$"):
        LocalGrid(scale=1e300).apply(model)


def test_missing_coordinates_still_move():
    # NaN in is NaN out, not a coordinate carried beyond the largest number.
    table = pa.table({"X": [1.0, 2.0], "Y": [5.0, np.nan], "Z": [np.nan, 3.0]})
    p = PointSet.from_table(table, z="Z")
    moved = LocalGrid(scale=2.0, shift=(10.0, 0.0)).apply(p)
    np.testing.assert_array_equal(moved.coords, [[12.0, 10.0, np.nan], [np.nan, np.nan, 3.0]])
