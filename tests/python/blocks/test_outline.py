"""Concave outlines of point groups."""

import math

import numpy as np
import pytest

import gralven
from gralven import BlockModel, PointSet
from gralven.errors import InvalidInput


@pytest.fixture
def api():
    return getattr(gralven, "_outline", None) or gralven._gralven._testing._outline


def area(ring, axes=(0, 1)):
    u, v = ring[:, axes[0]], ring[:, axes[1]]
    return 0.5 * float(np.sum(u * np.roll(v, -1) - np.roll(u, -1) * v))


def c_shape():
    """A 7 x 7 unit grid without the block 2 <= x <= 6, 2 <= y <= 4."""
    return np.array([[i, j, 1.0] for j in range(7) for i in range(7)
                     if not (i >= 2 and 2 <= j <= 4)])


def buffered(api, *args, **kwargs):
    return api(*args, **kwargs)


SQUARE = np.array([[0.0, 0.0, 0.0], [0.0, 2.0, 1.0], [2.0, 2.0, 2.0], [2.0, 0.0, 3.0]])


@pytest.mark.parametrize("coords", [SQUARE, PointSet(SQUARE), SQUARE.tolist()])
def test_square_gives_one_counter_clockwise_ring(api, coords):
    rings = api(coords)
    assert isinstance(rings, list) and len(rings) == 1
    ring = rings[0]
    assert ring.dtype == np.float64 and ring.shape == (4, 3)
    assert area(ring) == pytest.approx(4.0)
    assert {tuple(p) for p in ring[:, :2]} == {(0, 0), (0, 2), (2, 2), (2, 0)}
    np.testing.assert_array_equal(ring[:, 2], 1.5)


def test_two_columns_and_block_centroids(api):
    ring, = api(SQUARE[:, :2])
    np.testing.assert_array_equal(ring[:, 2], 0.0)
    model = BlockModel((0.0, 0.0, 0.0), (1.0, 1.0, 1.0), (3, 2, 1))
    ring, = api(model)
    assert area(ring) == pytest.approx(2.0)
    np.testing.assert_array_equal(ring[:, 2], 0.5)


def test_convex_and_concave(api):
    pts = c_shape()
    for kwargs in ({}, {"max_edge": 100.0}, {"max_edge": math.inf}):
        ring, = api(pts, **kwargs)
        assert area(ring) == pytest.approx(36.0)
    # 16 unit squares and the half squares at the two inner corners
    ring, = api(pts, max_edge=1.5)
    assert area(ring) == pytest.approx(17.0)
    edges = np.linalg.norm(np.roll(ring, -1, axis=0) - ring, axis=1)
    assert edges.max() <= 1.5
    assert len({tuple(p) for p in ring}) == len(ring)


def test_nothing_peeled_ends_at_the_smallest_hull_index(api):
    pts = np.array([[1, 1, 0], [0, 0, 0], [3, 0, 0], [3, 2, 0], [0, 2, 0]], dtype=float)
    ring, = api(pts, max_edge=10.0)
    assert len(ring) == 4 and area(ring) > 0
    np.testing.assert_array_equal(ring[-1], [0, 0, 0])


def test_planes(api):
    plan, = api(SQUARE)
    turned, = api(SQUARE, plane=(90.0, 0.0))
    np.testing.assert_allclose(turned, plan, atol=1e-12)
    # A vertical north-south face is one line in plan, a rectangle in (0, 90).
    face = np.array([[5, 0, 0], [5, 2, 0], [5, 0, 3], [5, 2, 3], [5, 1, 1]], dtype=float)
    with pytest.raises(InvalidInput, match="^an outline needs three points not on one line$"):
        api(face)
    ring, = api(face, plane=(0, 90))
    assert len(ring) == 4
    np.testing.assert_allclose(ring[:, 0], 5.0, atol=1e-12)
    assert area(ring, axes=(1, 2)) == pytest.approx(6.0)


@pytest.mark.parametrize("kwargs, message", [
    ({"max_edge": 0.0}, "max_edge must be positive"),
    ({"max_edge": -1}, "max_edge must be positive"),
    ({"max_edge": math.nan}, "max_edge must be positive"),
    ({"buffer": math.inf}, "points and buffer must be finite"),
    ({"buffer": math.nan}, "points and buffer must be finite"),
])
def test_refused_values(api, kwargs, message):
    with pytest.raises(InvalidInput) as e:
        api(SQUARE, **kwargs)
    assert str(e.value) == message


def test_refused_points(api):
    with pytest.raises(InvalidInput, match="^an outline needs three points not on one line$"):
        api([[0, 0, 0], [1, 1, 5], [3, 3, 1]], max_edge=1.0)
    with pytest.raises(InvalidInput, match="^coordinates must be finite$"):
        api([[0, 0, 0], [1, 0, math.nan], [0, 1, 0]])


@pytest.mark.parametrize("kwargs, name", [
    ({"max_edge": "1"}, "max_edge"),
    ({"buffer": None}, "buffer"),
    ({"plane": 5.0}, "plane"),
    ({"plane": (1.0, 2.0, 3.0)}, "plane"),
    ({"plane": ("a", 2.0)}, "plane"),
])
def test_wrong_types_name_the_argument(api, kwargs, name):
    with pytest.raises(TypeError) as e:
        api(SQUARE, **kwargs)
    assert name in str(e.value) + "".join(getattr(e.value, "__notes__", []))


def test_keywords_only(api):
    with pytest.raises(TypeError):
        api(SQUARE, 1.0)
    assert api.__text_signature__ == "(coords, *, max_edge=None, buffer=0.0, plane=None)"


def test_buffer(api):
    square = np.array([[0, 0, 7], [0, 1, 7], [1, 1, 7], [1, 0, 7]], dtype=float)
    ring, = api(square, buffer=0.0)
    assert len(ring) == 4
    ring, = buffered(api, square, buffer=0.5)
    assert not np.array_equal(ring[0], ring[-1])
    assert area(ring) == pytest.approx(3.0 + math.pi / 4, abs=2e-3)
    np.testing.assert_array_equal(ring[:, 2], 7.0)
    ring, = buffered(api, square, buffer=-0.25)
    assert area(ring) == pytest.approx(0.25)
    for b, text in [(-5.0, "-5"), (-0.75, "-0.75")]:
        with pytest.raises(InvalidInput) as e:
            buffered(api, square, buffer=b)
        assert str(e.value) == f"a buffer of {text} erases the outline"


def test_buffer_returns_every_contour(api):
    # Two 4 x 4 squares joined by a bar 1 wide: shrinking cuts the bar.
    bell = np.array([[i, j, 0] for j in range(5) for i in range(13)
                     if i <= 4 or i >= 8 or j in (2, 3)], dtype=float)
    rings = buffered(api, bell, max_edge=1.5, buffer=-0.75)
    assert len(rings) == 2
    left = [bool(ring[0, 0] < 6) for ring in rings]
    assert sorted(left) == [False, True]
    for ring, is_left in zip(rings, left):
        assert ((ring[:, 0] < 6) == is_left).all()
        assert 6.25 < area(ring) < 8.0
