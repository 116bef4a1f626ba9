import numpy as np
import pytest

import gralven
from gralven import BlockModel
from gralven.errors import InvalidInput


def line(*xs):
    return np.array([[x, 0.0, 0.0] for x in xs])


@pytest.mark.parametrize(
    "xs, snap, origin, nx",
    [
        ((3, 27), False, 3.0, 3),
        ((3, 27), True, 0.0, 3),
        ((0, 30), False, 0.0, 4),  # the far point needs a cell of its own
    ],
)
def test_extent_along_x(xs, snap, origin, nx):
    m = BlockModel.from_extents(line(*xs), size=(10, 10, 10), snap=snap)
    assert type(m) is BlockModel
    assert m.origin[0] == origin and m.count[0] == nx
    assert len(m) == m.count[0] * m.count[1] * m.count[2]
    assert m.attributes.column_names == []


def test_a_model_passed_back_gives_the_same_grid():
    m = BlockModel((5, 6, 7), (1, 1, 1), (10, 10, 10))
    again = BlockModel.from_extents(m, size=(1, 1, 1))
    assert again.origin == m.origin and again.count == m.count


@pytest.mark.parametrize("size", [(10, 10), (10, 10, None)])
def test_flat_grid_spans_the_z_range(size):
    pts = np.array([[0.0, 0, 1], [15, 15, 4]])
    m = BlockModel.from_extents(pts, size=size)
    assert m.count == [2, 2, 1]
    assert m.origin[2] == 1.0
    assert m.size[2] == pytest.approx(3 * 1.000000001)
    # All points on one z: a unit layer starting there, centroids half-way up.
    plane = BlockModel.from_extents(np.array([[0.0, 0], [5, 5]]), size=size)
    assert plane.size[2] == 1.0 and set(plane.coords[:, 2]) == {0.5}


@pytest.mark.parametrize("size", [(None, 10, 5), (10,), (10, 10, 10, 10), (10, None)])
def test_bad_size_forms(size):
    with pytest.raises(InvalidInput, match=r"^size needs dx, dy and an optional dz$"):
        BlockModel.from_extents(line(0, 1), size=size)


def test_size_units_choose_the_model_unit():
    pts = line(0, 100)
    m = BlockModel.from_extents(pts, size=("10 m", 10, 5))
    assert m.length_unit == "m" and m.size == [10.0, 10.0, 5.0]
    ft = BlockModel.from_extents(pts, size=("10 m", 10, 5), length_unit="ft")
    assert ft.length_unit == "ft"
    assert ft.size[0] == pytest.approx(10 / 0.3048) and ft.size[1:] == [10.0, 5.0]
    with pytest.raises(InvalidInput, match=r"^size: "):
        BlockModel.from_extents(pts, size=("10 kg", 10, 5), length_unit="m")
    with pytest.raises(InvalidInput, match=r"^coordinates need a length unit such as m or ft"):
        BlockModel.from_extents(pts, size=("10 kg", 10, 5))


@pytest.mark.parametrize(
    "buffer, message",
    [
        ((5,), "buffer needs 2 or 3 values"),
        (-1, "invalid geometry: buffer and snap must be non-negative"),
    ],
)
def test_bad_buffers(buffer, message):
    with pytest.raises(InvalidInput) as e:
        BlockModel.from_extents(line(0, 10), size=(1, 1, 1), buffer=buffer)
    assert str(e.value) == message


def test_buffer_forms():
    pts = np.array([[0.0, 0, 0], [10, 10, 10]])
    m = BlockModel.from_extents(pts, size=(1, 1, 1), buffer=(5, 5))
    assert m.origin == [-5.0, -5.0, 0.0] and m.count == [20, 20, 11]
    m = BlockModel.from_extents(pts, size=(1, 1, 1), buffer="2 m")
    assert m.origin == [-2.0, -2.0, -2.0] and m.length_unit == "m"


def test_snap_forms():
    pts = np.array([[3.0, 7, 12], [27, 27, 13]])
    flat = BlockModel.from_extents(pts, size=(10, 10), snap=True)
    assert flat.origin == [0.0, 0.0, 12.0]
    five = BlockModel.from_extents(pts, size=(10, 10, 10), snap=5.0)
    assert five.origin == [0.0, 5.0, 10.0]
    one = BlockModel.from_extents(pts + 0.5, size=(10, 10, 10), snap=1)
    assert one.origin == [3.0, 7.0, 12.0]
    pair = BlockModel.from_extents(pts, size=(10, 10, 10), snap=(5, 5))
    assert pair.origin == [0.0, 5.0, 12.0]
    with pytest.raises(InvalidInput, match=r"^snap needs 2 or 3 values$"):
        BlockModel.from_extents(pts, size=(10, 10, 10), snap=(5,))
    with pytest.raises(TypeError, match=r"^failed to extract enum Snap \('Flag \| Step'\)"):
        BlockModel.from_extents(pts, size=(10, 10, 10), snap="5")


def test_rotated_grid_moves_its_low_edges_by_a_hair():
    pts = np.array([[0.0, 0, 0], [10, 20, 30]])
    m = BlockModel.from_extents(pts, size=(1, 1, 1), rotation=(90, 0, 0))
    # Azimuth 90: grid x is world -y, grid y world x.
    inner = np.array([[0.5, 0.5, 0.5]])
    assert (m.row_at(pts) >= 0).all()
    assert m.count == [21, 11, 31]
    assert m.row_at(inner)[0] >= 0
    # Frame extents: x from -20 to 0, y from 0 to 10, z from 0 to 30. Each low
    # edge moves down, never by more than (max(|mn|, |mx|) + 1) * 1e-9.
    frame_low = np.array([-m.origin[1], m.origin[0], m.origin[2]])
    moved = np.array([-20.0, 0.0, 0.0]) - frame_low
    assert (moved > 0).all()
    assert (moved <= np.array([21e-9, 11e-9, 31e-9])).all()


@pytest.mark.parametrize("rotation", [(30.0, 0.0, 0.0), (30.0, 10.0, 5.0), (347.5, -20.0, 33.0)])
@pytest.mark.parametrize(
    "origin, size",
    [((100.0, 200.0, 300.0), (10.0, 10.0, 5.0)), ((512345.6, 7123456.7, 850.0), (25.0, 25.0, 10.0)),
     ((-3.0, 4.0, 0.0), (1.0, 2.0, 0.5))],
)
def test_a_rotated_model_passed_back_gives_the_same_grid(rotation, origin, size):
    m = BlockModel(origin, size, (7, 5, 3), rotation=rotation)
    again = BlockModel.from_extents(m, size=size, rotation=rotation)
    assert again.count == m.count
    np.testing.assert_allclose(again.origin, m.origin, rtol=0, atol=1e-6)
    assert (again.row_at(m.coords) == np.arange(len(m))).all()


def test_polylines_give_their_vertices():
    lines = gralven.Polylines([np.array([[0.0, 0, 0], [25, 5, 0]]), np.array([[3.0, -4, 2], [8, 9, 7]])],
                              crs="EPSG:32719", length_unit="m")
    m = BlockModel.from_extents(lines, size=(10, 10, 10))
    assert m.origin == [0.0, -4.0, 0.0]
    assert m.count == [3, 2, 1]
    assert m.crs == "EPSG:32719" and m.length_unit == "m"


def test_size_form_is_checked_before_snap_steps():
    with pytest.raises(InvalidInput, match=r"^size needs dx, dy and an optional dz$"):
        BlockModel.from_extents(line(0, 1), size=(10,), snap=(1, 2, 3, 4))


def test_crs_must_agree():
    a = BlockModel((0, 0), (1, 1), (2, 2), crs="EPSG:4326")
    b = BlockModel((0, 0), (1, 1), (2, 2), crs="EPSG:32719")
    msg = r"^another object are in CRS EPSG:32719 and the grid and objects in EPSG:4326; give them one CRS$|" \
          r"^the grid and objects are in CRS EPSG:4326 and another object in EPSG:32719; give them one CRS$"
    with pytest.raises(InvalidInput, match=msg):
        BlockModel.from_extents(a, b, size=(1, 1))
    assert BlockModel.from_extents(a, line(0, 1), size=(1, 1)).crs == "EPSG:4326"
    with pytest.raises(InvalidInput, match="give them one CRS"):
        BlockModel.from_extents(a, size=(1, 1), crs="EPSG:32719")


@pytest.mark.parametrize(
    "objects, message",
    [
        ((), "invalid geometry: no points to size the grid from"),
        ((np.array([[0.0, np.inf, 0]]),), "coordinates must be finite"),
        ((np.array([[0.0, np.nan, 0]]),), "coordinates must be finite"),
        ((np.array([[0.0, 0], [1e4, 1e4]]),), "invalid geometry: too many cells for the extents"),
    ],
)
def test_extent_failures(objects, message):
    with pytest.raises(InvalidInput) as e:
        BlockModel.from_extents(*objects, size=(0.001, 0.001, 0.001))
    assert str(e.value) == message


def test_size_is_required():
    with pytest.raises(TypeError, match="missing 1 required keyword argument: 'size'"):
        BlockModel.from_extents(line(0, 1))


def test_objects_in_other_length_units_are_converted():
    feet = gralven.PointSet(line(0, 100), length_unit="ft")
    metres = gralven.PointSet(line(0, 10), length_unit="m")
    m = BlockModel.from_extents(feet, metres, size=(1, 1, 1), length_unit="m")
    assert m.length_unit == "m"
    assert m.count[0] == 31  # 100 ft is 30.48 m
    # Without a unit of its own the grid takes the objects' one unit.
    assert BlockModel.from_extents(feet, size=(1, 1, 1)).length_unit == "ft"
    with pytest.raises(InvalidInput, match="convert one with to_length_unit"):
        BlockModel.from_extents(feet, metres, size=(1, 1, 1))
    located = gralven.PointSet(line(0, 100), length_unit="ft", crs="EPSG:32719")
    with pytest.raises(InvalidInput, match="convert one with to_length_unit"):
        BlockModel.from_extents(located, size=(1, 1, 1), length_unit="m")


def tetra(scale, crs=None, length_unit=None):
    v = np.array([[0.0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]]) * scale
    t = np.array([[0, 2, 1], [0, 1, 3], [0, 3, 2], [1, 2, 3]])
    return gralven.Mesh(v + 3.0, t, crs=crs, length_unit=length_unit)


def vertical_hole(length_unit=None):
    collar = {"HOLE_ID": np.array(["A"]), "X": np.array([12.0]), "Y": np.array([-7.0]),
              "Z": np.array([100.0])}
    survey = {"HOLE_ID": np.array(["A", "A"], dtype=object), "DEPTH": np.array([0.0, 50.0]),
              "AZIMUTH": np.array([0.0, 0.0]), "DIP": np.array([90.0, 90.0])}
    intervals = {"HOLE_ID": np.array(["A"], dtype=object), "FROM": np.array([0.0]),
                 "TO": np.array([50.0])}
    return gralven.Drillholes(collar, survey, intervals, length_unit=length_unit)


def test_a_mesh_gives_its_vertices():
    m = BlockModel.from_extents(tetra(18.0, crs="EPSG:32719", length_unit="m"), size=(5, 5, 5))
    assert m.origin == [3.0, 3.0, 3.0] and m.count == [4, 4, 4]
    assert m.crs == "EPSG:32719" and m.length_unit == "m"


def test_a_drillhole_database_gives_its_path_points():
    d = vertical_hole(length_unit="m")
    m = BlockModel.from_extents(d, size=(10, 10, 10))
    assert m.origin == [12.0, -7.0, 50.0]
    assert m.count == [1, 1, 6]  # the collar at z 100 lies on the far face
    assert m.length_unit == "m"
    # Mixed with other objects, every object's points count.
    both = BlockModel.from_extents(d, tetra(20.0), size=(10, 10, 10))
    assert both.origin == [3.0, -7.0, 3.0]
