"""PolygonSelector: plan polygons with an inclusive elevation window."""

import numpy as np
import pytest

import gralven
from gralven import BlockModel, PointSet, Polylines
from gralven.errors import InvalidInput

api = getattr(gralven, "PolygonSelector", None) or gralven._gralven._testing.PolygonSelector

OUTER = np.array([[0.0, 0.0], [10.0, 0.0], [10.0, 10.0], [0.0, 10.0]])
INNER = np.array([[3.0, 3.0], [7.0, 3.0], [7.0, 7.0], [3.0, 7.0]])
BETWEEN, IN_HOLE, OUTSIDE = [1.0, 1.0], [5.0, 5.0], [11.0, 5.0]

NO_RING = "Invalid grid parameters: no ring with three or more vertices to select with"
NOT_CLOSED = "Invalid grid parameters: the string is not closed — its ends do not meet in plan view"


def closed(ring):
    return np.vstack([ring, ring[:1]])


def test_inner_ring_is_a_hole_but_a_separate_feature_is_not():
    pts = np.array([BETWEEN, IN_HOLE, OUTSIDE])
    raw = api([OUTER, INNER], closed=True)
    np.testing.assert_array_equal(raw.contains(pts), [True, False, False])
    lines = Polylines([OUTER, INNER], closed=True, features=[0, 1])
    np.testing.assert_array_equal(api(lines).contains(pts), [True, True, False])
    # two rings of one feature form a hole there too
    holed = Polylines([OUTER, INNER], closed=True, features=[0, 0])
    np.testing.assert_array_equal(api(holed).contains(pts), [True, False, False])
    assert raw.contains(pts).dtype == np.bool_


def test_open_parts_of_polylines_are_ignored():
    line = np.array([[20.0, 0.0], [30.0, 0.0], [30.0, 10.0], [20.0, 10.0]])
    lines = Polylines([OUTER, line], closed=[True, False], features=[0, 0])
    np.testing.assert_array_equal(api(lines).contains(np.array([BETWEEN, [25.0, 5.0]])),
                                  [True, False])
    with pytest.raises(InvalidInput, match=f"^{NO_RING}$"):
        api(Polylines([line], closed=False))


@pytest.mark.parametrize("z, expected", [(0.0, True), (10.0, True), (10.000001, False),
                                         (-1e-9, False), (5.0, True)])
def test_window_is_inclusive(z, expected):
    s = api([closed(OUTER)], z_min=0, z_max=10.0)
    assert s.contains(np.array([[5.0, 5.0, z]])).tolist() == [expected]


def test_two_columns_test_at_zero():
    s = api([OUTER], closed=True, z_min=1.0)
    assert not s.contains(np.array([[5.0, 5.0]])).any()
    assert s.contains(np.array([[5.0, 5.0, 1.0]])).all()


def test_edges_and_point_forms():
    s = api([OUTER], closed=True)
    pts = np.array([[0.0, 5.0, 0.0], [10.0, 5.0, 0.0], [5.0, 0.0, 0.0], [5.0, 10.0, 0.0]])
    np.testing.assert_array_equal(s.contains(pts), [True, False, True, False])
    np.testing.assert_array_equal(s.contains(PointSet(pts)), [True, False, True, False])
    model = BlockModel((0.0, 0.0, 0.0), (4.0, 4.0, 1.0), (3, 1, 1))  # centroids x = 2, 6, 10
    np.testing.assert_array_equal(s.contains(model), [True, True, False])
    assert s.contains(np.zeros((0, 3))).shape == (0,)


def test_closure_of_raw_rings():
    diagonal = 10.0 * np.sqrt(2.0)
    gap = closed(OUTER)
    gap[-1] = [0.0, 1e-3 * diagonal]
    with pytest.raises(InvalidInput, match=f"^{NOT_CLOSED}$"):
        api([gap])
    accepted = api([gap], closed=True)
    assert accepted.contains(np.array([[5.0, 5.0]])).all()
    with pytest.raises(InvalidInput, match=f"^{NOT_CLOSED}$"):
        api([OUTER])  # not closed and closed not asked for


@pytest.mark.parametrize(
    "rings, kw, message",
    [
        ([OUTER], {"closed": True, "z_min": 5, "z_max": 2.5},
         "Invalid grid parameters: RL window is inverted (5 > 2.5)"),
        ([OUTER[:2], OUTER[1:3]], {}, NO_RING),
        ([], {}, NO_RING),
        ([np.array([[0.0, 0.0], [1.0, np.nan], [1.0, 1.0]])], {"closed": True},
         "coordinates must be finite"),
    ],
)
def test_construction_errors(rings, kw, message):
    with pytest.raises(InvalidInput, match="^" + message.replace("(", r"\(").replace(")", r"\)")):
        api(rings, **kw)


@pytest.mark.parametrize("kw, name", [({"closed": 1}, "closed"), ({"z_min": "a"}, "z_min"),
                                      ({"z_max": [1.0]}, "z_max")])
def test_argument_types(kw, name):
    with pytest.raises(TypeError) as e:
        api([OUTER], **kw)
    assert name in str(e.value) + " ".join(getattr(e.value, "__notes__", []))


def test_rings_must_be_a_sequence():
    with pytest.raises(TypeError, match="not an instance of 'Sequence'"):
        api(5)


def test_short_rings_beside_one_ring_hold_nothing():
    s = api([OUTER[:2], closed(INNER)])
    np.testing.assert_array_equal(s.contains(np.array([BETWEEN, IN_HOLE])), [False, True])


def test_saved_form():
    s = api([closed(OUTER)], z_max=250)
    text = s.to_json()
    assert text == ('{"type":"PolygonSelector","format":1,"features":[[[[0.0,0.0],[10.0,0.0],'
                    '[10.0,10.0],[0.0,10.0]]]],"rl_min":null,"rl_max":250.0}')
    back = api.from_json(text)
    assert back.to_json() == text
    grid = np.array([[x, y, z] for x in np.linspace(-1, 11, 13) for y in (0.0, 5.0, 10.0)
                     for z in (0.0, 250.0, 251.0)])
    np.testing.assert_array_equal(back.contains(grid), s.contains(grid))
    assert isinstance(back, api)


def test_infinite_limit_reads_back_as_none():
    s = api([OUTER], closed=True, z_min=-np.inf, z_max=np.inf)
    assert s.to_json().endswith('"rl_min":null,"rl_max":null}')
    assert api.from_json(s.to_json()).contains(np.array([[5.0, 5.0, 1e300]])).all()


HEAD = '{"type":"PolygonSelector","format":1,'
RING = '[[[[0,0],[4,0],[4,4]]]]'


@pytest.mark.parametrize(
    "text, message",
    [
        (HEAD + '"rl_min":1}', "missing field `features`"),
        (HEAD + '"features":' + RING + ',"rl_max":"x"}', 'invalid type: string "x", expected f64'),
        (HEAD + '"features":[[[[0,0],null,[4,4]]]]}', "invalid type: null"),
        (HEAD + '"features":[[[[0,0],[4,0]]],[]]}', NO_RING),
        (HEAD + '"features":' + RING + ',"rl_min":3,"rl_max":1}',
         "Invalid grid parameters: RL window is inverted (3 > 1)"),
        ('{"type":"Mesh","format":1}', 'expected a PolygonSelector, found "Mesh"'),
        ('{"type":"PolygonSelector","format":2}', "format 2 is newer than this gralven reads"),
        ("[1]", "expected a JSON object"),
    ],
)
def test_reading_errors(text, message):
    with pytest.raises(InvalidInput) as e:
        api.from_json(text)
    assert str(e.value).startswith(message)


def test_read_rings_are_taken_as_written():
    text = HEAD + '"features":[[[[0,0],[4,0],[4,4],[0,4],[0,0]]]],"other":1,"rl_max":null}'
    s = api.from_json(text)
    assert "[0.0,4.0],[0.0,0.0]]" in s.to_json()
    assert s.contains(np.array([[1.0, 1.0]])).all()
