"""point_in_polygon and polygon_distance against one plan ring."""

import numpy as np
import pytest

from gralven import PointSet, Polylines, point_in_polygon, polygon_distance
from gralven.errors import InvalidInput

SQUARE = np.array([[0.0, 0.0], [10.0, 0.0], [10.0, 10.0], [0.0, 10.0]])
INNER = np.array([[3.0, 3.0], [7.0, 3.0], [7.0, 7.0], [3.0, 7.0]])


def test_inside_and_edges():
    pts = np.array([[5.0, 5.0], [0.0, 5.0], [10.0, 5.0], [5.0, 0.0], [5.0, 10.0], [11.0, 5.0],
                    [-1e-9, 5.0]])
    # left and bottom edges inside, right and top edges outside
    np.testing.assert_array_equal(point_in_polygon(pts, SQUARE),
                                  [True, True, False, True, False, False, False])
    assert point_in_polygon(pts, SQUARE).dtype == np.bool_


def test_agrees_with_polylines_contains():
    # A star ring, with points at its vertices, on and next to its edges and
    # scattered: one crossing rule decides both calls, also on the boundary.
    rng = np.random.default_rng(3)
    angles = np.sort(rng.uniform(0.0, 2 * np.pi, 200))
    ring = np.column_stack([np.cos(angles), np.sin(angles)]) * rng.uniform(0.3, 1.0, (200, 1)) * 1e3
    t = rng.uniform(0.0, 1.0, (200, 1))
    on_edges = ring + t * (np.roll(ring, -1, axis=0) - ring)
    pts = np.vstack([ring, on_edges, np.nextafter(on_edges, np.inf), rng.uniform(-1e3, 1e3, (5000, 2))])
    expected = Polylines([ring], closed=True).contains(pts)
    np.testing.assert_array_equal(point_in_polygon(pts, ring), expected)
    assert 0 < expected.sum() < len(pts)


def test_ring_forms():
    pts = np.array([[5.0, 5.0, 100.0], [20.0, 5.0, 0.0]])
    three = np.column_stack([SQUARE, [1.0, 2.0, 3.0, 4.0]])  # the third column is ignored
    np.testing.assert_array_equal(point_in_polygon(pts, three), [True, False])
    np.testing.assert_array_equal(point_in_polygon(pts, SQUARE[:2]), [False, False])
    np.testing.assert_array_equal(point_in_polygon(pts, np.zeros((0, 2))), [False, False])
    # a triangle whose last vertex repeats the first still works
    closed = np.vstack([SQUARE, SQUARE[:1]])
    np.testing.assert_array_equal(point_in_polygon(pts, closed), [True, False])
    np.testing.assert_array_equal(point_in_polygon(PointSet(pts), SQUARE.tolist()), [True, False])


@pytest.mark.parametrize(
    "polygon, message",
    [
        (np.array([[1.0], [2.0], [3.0]]), "polygon must be (n, 2)"),
        (np.array([1.0, 2.0, 3.0]), "polygon must be a 2-D numeric array"),
    ],
)
def test_ring_errors(polygon, message):
    for call in (lambda: point_in_polygon([[0.0, 0.0]], polygon),
                 lambda: polygon_distance([[0.0, 0.0]], polygon)):
        with pytest.raises(InvalidInput) as e:
            call()
        assert str(e.value) == message


def test_points_must_be_finite():
    with pytest.raises(InvalidInput, match="^coordinates must be finite$"):
        point_in_polygon([[np.nan, 0.0]], SQUARE)
    with pytest.raises(InvalidInput, match="^coordinates must be finite$"):
        polygon_distance([[np.inf, 0.0]], SQUARE)


def test_distance_unsigned_and_signed():
    pts = np.array([[5.0, 5.0], [1.0, 2.0], [13.0, 14.0], [0.0, 5.0], [10.0, 5.0]])
    d = polygon_distance(pts, SQUARE)
    np.testing.assert_allclose(d, [5.0, 1.0, 5.0, 0.0, 0.0])
    s = polygon_distance(pts, SQUARE, signed=True)
    np.testing.assert_allclose(s, [-5.0, -1.0, 5.0, 0.0, 0.0])
    assert s.dtype == np.float64
    # a segment (2 vertices) is measured, never inside
    np.testing.assert_allclose(polygon_distance([[5.0, 3.0]], SQUARE[:2], signed=True), [3.0])
    with pytest.raises(TypeError):
        polygon_distance(pts, SQUARE, signed=1)
    with pytest.raises(TypeError):
        polygon_distance(pts, SQUARE, True)


def test_distance_needs_two_vertices():
    with pytest.raises(InvalidInput) as e:
        polygon_distance([[0.0, 0.0]], SQUARE[:1])
    assert str(e.value) == "Invalid mesh: polygon needs ≥ 2 vertices"
    # without points nothing is measured and nothing fails
    assert polygon_distance(np.zeros((0, 2)), SQUARE[:1]).shape == (0,)


def test_polylines_go_to_their_own_methods():
    lines = Polylines([SQUARE, INNER], closed=True, features=[0, 0])
    pts = np.array([[1.0, 1.0], [5.0, 5.0], [20.0, 20.0]])
    np.testing.assert_array_equal(point_in_polygon(pts, lines), lines.contains(pts))
    np.testing.assert_array_equal(point_in_polygon(pts, lines), [True, False, False])
    np.testing.assert_array_equal(polygon_distance(pts, lines, signed=True),
                                  lines.distance(pts, signed=True))
    np.testing.assert_array_equal(polygon_distance(pts, lines), lines.distance(pts))


def test_many_points_match_a_direct_loop():
    rng = np.random.default_rng(3)
    angles = np.sort(rng.uniform(0, 2 * np.pi, 40))
    ring = np.column_stack([np.cos(angles), np.sin(angles)]) * rng.uniform(0.5, 1.5, (40, 1))
    pts = rng.uniform(-2, 2, (5000, 2))
    inside = point_in_polygon(pts, ring)
    d = polygon_distance(pts, ring, signed=True)
    # crossing-number test written out in NumPy
    x, y = pts[:, 0:1], pts[:, 1:2]
    xi, yi = ring[:, 0], ring[:, 1]
    xj, yj = np.roll(xi, 1), np.roll(yi, 1)
    with np.errstate(divide="ignore", invalid="ignore"):
        cross = ((y < yi) != (y < yj)) & (x < (y - yi) * (xj - xi) / (yj - yi) + xi)
    np.testing.assert_array_equal(inside, cross.sum(axis=1) % 2 == 1)
    np.testing.assert_array_equal(d < 0, inside)
    np.testing.assert_array_equal(np.abs(d), polygon_distance(pts, ring))


def test_docstrings_open_with_the_signature():
    assert point_in_polygon.__text_signature__ == "(points, polygon)"
    assert point_in_polygon.__doc__.startswith("Whether each point lies inside")
    assert polygon_distance.__text_signature__ == "(points, polygon, *, signed=False)"
    assert polygon_distance.__doc__.startswith("Plan distance")
