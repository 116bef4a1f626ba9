"""Convex hulls, TINs with leave-one-out residuals, and grid surfaces."""

import numpy as np
import pytest
from scipy.spatial import ConvexHull, Delaunay

import gralven
from gralven import BlockModel, Mesh, PointSet
from gralven.errors import InvalidInput, MissingColumn


class Api:
    def __getattr__(self, name):
        if hasattr(gralven, name):
            return getattr(gralven, name)
        return getattr(gralven._gralven._testing, name)


@pytest.fixture
def api():
    return Api()


CUBE = np.array([[i & 1, (i >> 1) & 1, i >> 2] for i in range(8)], dtype=float)


# --- convex hull ---------------------------------------------------------------

@pytest.mark.parametrize("seed", [0, 1, 2])
def test_hull_matches_scipy(api, seed):
    pts = np.random.default_rng(seed).normal(size=(400, 3))
    mesh = api.convex_hull(pts)
    ref = ConvexHull(pts)
    assert isinstance(mesh, Mesh)
    assert mesh.is_closed
    assert mesh.volume == pytest.approx(ref.volume, rel=1e-12)
    assert len(mesh.triangles) == len(ref.simplices)
    # vertices are the corner points in input order
    np.testing.assert_array_equal(mesh.coords, pts[np.sort(ref.vertices)])
    assert mesh.contains(pts.mean(axis=0, keepdims=True)).all()
    assert not mesh.contains(pts.max(axis=0, keepdims=True) + 1.0).any()


def test_hull_of_cube_with_inner_points(api):
    pts = np.vstack([[[0.5, 0.5, 0.5]], CUBE, [[0.2, 0.9, 0.1]]])
    mesh = api.convex_hull(PointSet(pts))
    np.testing.assert_array_equal(mesh.coords, CUBE)
    assert len(mesh.triangles) == 12
    assert mesh.volume == pytest.approx(1.0)


def test_hull_of_block_centroids(api):
    model = BlockModel((0.0, 0.0, 0.0), (1.0, 1.0, 1.0), (3, 3, 3))
    mesh = api.convex_hull(model)
    assert mesh.is_closed
    assert mesh.volume == pytest.approx(8.0)
    # Coplanar faces are not merged: face and edge centres inserted before
    # the corners that cover them stay as corners, but the centre never does.
    corners = {tuple(p) for p in model.coords if set(p) <= {0.5, 2.5}}
    assert corners <= {tuple(p) for p in mesh.coords}
    assert (1.5, 1.5, 1.5) not in {tuple(p) for p in mesh.coords}


@pytest.mark.parametrize("points, message", [
    (np.zeros((0, 3)), "Invalid mesh: no points"),
    (np.ones((1, 3)), "Invalid mesh: points are collinear or coplanar"),
    (CUBE[:3], "Invalid mesh: points are collinear or coplanar"),
    (np.outer(np.arange(6.0), [1.0, 2.0, 3.0]), "Invalid mesh: points are collinear or coplanar"),
    (np.random.default_rng(3).random((20, 2)), "Invalid mesh: points are collinear or coplanar"),
])
def test_hull_refusals(api, points, message):
    with pytest.raises(InvalidInput) as err:
        api.convex_hull(points)
    assert str(err.value) == message


def test_hull_refuses_non_finite(api):
    with pytest.raises(InvalidInput):
        api.convex_hull(np.array([[0.0, 0.0, np.nan], [1.0, 0.0, 0.0]]))


# --- TIN -----------------------------------------------------------------------

def plane(xy):
    return 2.0 * xy[:, 0] - 3.0 * xy[:, 1] + 5.0


def test_tin_matches_scipy_and_reproduces_plane(api):
    xy = np.random.default_rng(4).random((300, 2)) * 100.0
    pts = np.column_stack([xy, plane(xy)])
    mesh = api._tin(pts)
    np.testing.assert_array_equal(mesh.coords, pts)
    tris = np.asarray(mesh.triangles)
    ref = Delaunay(xy)
    assert sorted(map(tuple, np.sort(tris, axis=1))) == sorted(map(tuple, np.sort(ref.simplices, axis=1)))
    # clockwise seen from above
    a, b, c = xy[tris[:, 0]], xy[tris[:, 1]], xy[tris[:, 2]]
    cross = (b[:, 0] - a[:, 0]) * (c[:, 1] - a[:, 1]) - (b[:, 1] - a[:, 1]) * (c[:, 0] - a[:, 0])
    assert (cross < 0).all()
    probe = np.column_stack([xy[:50] * 0.5 + 25.0, np.zeros(50)])
    np.testing.assert_allclose(mesh.vertical_distance(probe), -plane(probe), atol=1e-9)

    residuals = api._tin_residuals(pts)
    assert residuals.dtype == np.float64 and residuals.shape == (300,)
    np.testing.assert_allclose(residuals, 0.0, atol=1e-9)


def test_tin_three_points(api):
    pts = np.array([[0.0, 0.0, 1.0], [3.0, 0.0, 2.0], [0.0, 1.0, 4.0]])
    assert len(api._tin(pts).triangles) == 1
    r = api._tin_residuals(pts)
    for j in range(3):
        others = [i for i in range(3) if i != j]
        w = 1.0 / ((pts[others, :2] - pts[j, :2]) ** 2).sum(axis=1)
        assert r[j] == pytest.approx(pts[j, 2] - (w * pts[others, 2]).sum() / w.sum(), rel=1e-14)


def test_tin_repeated_plan_position(api):
    pts = np.array([[0, 0, 0], [2, 0, 2], [0, 2, 4], [2, 2, 6], [1, 1, 10], [1, 1, 3.0]])
    mesh = api._tin(pts)
    assert len(mesh.coords) == 6
    assert 5 not in np.asarray(mesh.triangles)
    assert api._tin_residuals(pts)[5] == pytest.approx(3.0 - 10.0)


@pytest.mark.parametrize("name", ["_tin", "_tin_residuals"])
def test_tin_refuses_points_on_a_line(api, name):
    pts = np.array([[0.0, 0.0, 0.0], [1.0, 1.0, 5.0], [2.0, 2.0, 1.0], [3.0, 3.0, 2.0]])
    with pytest.raises(InvalidInput, match="^Invalid mesh: a surface needs three points not on one line in plan$"):
        getattr(api, name)(pts)


# --- grid surface --------------------------------------------------------------

def grid_model(nx=3, ny=3, nz=1, values=None, **kw):
    model = BlockModel((100.0, 200.0, 0.0), (10.0, 20.0, 5.0), (nx, ny, nz), **kw)
    if values is None:
        values = np.arange(float(nx * ny * nz))
    return model.with_column("z", values)


def test_grid_surface_faces_up(api):
    model = grid_model(crs="EPSG:32633", length_unit="m")
    mesh = api.grid_surface(model, "z")
    assert len(mesh.coords) == 9 and len(mesh.triangles) == 8
    np.testing.assert_allclose(mesh.coords[4], [115.0, 230.0, 4.0])
    v = mesh.coords[np.asarray(mesh.triangles)]
    normal_z = ((v[:, 1, 0] - v[:, 0, 0]) * (v[:, 2, 1] - v[:, 0, 1])
                - (v[:, 1, 1] - v[:, 0, 1]) * (v[:, 2, 0] - v[:, 0, 0]))
    assert (normal_z > 0).all()
    assert mesh.crs == model.crs and mesh.length_unit == model.length_unit
    assert not mesh.is_closed
    with pytest.raises(InvalidInput, match="^mesh is not closed; this needs a solid$"):
        mesh.contains(np.zeros((1, 3)))


def test_grid_surface_missing_corner_and_strip(api):
    values = np.arange(9.0)
    values[0] = np.nan
    mesh = api.grid_surface(model=grid_model(values=values), column="z")
    assert len(mesh.coords) == 8 and len(mesh.triangles) == 7
    strip = api.grid_surface(grid_model(nx=1, ny=4), "z")
    assert len(strip.coords) == 4 and len(strip.triangles) == 0


@pytest.mark.parametrize("model, message", [
    (grid_model(nz=2), "Invalid mesh: needs a regular or masked 2D block model"),
    (grid_model(values=[0, 1, 2, np.inf, 4, 5, 6, 7, 8]), "invalid geometry: mesh vertices must be finite"),
])
def test_grid_surface_refusals(api, model, message):
    with pytest.raises(InvalidInput) as err:
        api.grid_surface(model, "z")
    assert str(err.value) == message


def test_grid_surface_arguments(api):
    with pytest.raises(TypeError, match="model"):
        api.grid_surface(np.zeros((3, 3)), "z")
    with pytest.raises(TypeError, match="column"):
        api.grid_surface(grid_model(), 3)
    with pytest.raises(MissingColumn):
        api.grid_surface(grid_model(), "elevation")
