"""smooth_classes, remove_small_units, contact_distance, buffer_domains and block_shell."""

import math

import numpy as np
import pytest

import gralven
from gralven import BlockModel
from gralven.errors import InvalidInput, MissingColumn

NAMES = ["smooth_classes", "remove_small_units", "contact_distance", "buffer_domains",
         "block_shell"]


class Api:
    """The public functions, or the test hooks until the module registers them."""

    def __getattr__(self, name):
        if hasattr(gralven, name):
            return getattr(gralven, name)
        return getattr(gralven._gralven._testing, name)


@pytest.fixture
def api():
    return Api()


def grid(nx, ny=1, nz=1, size=(1.0, 1.0, 1.0), **kw):
    return BlockModel((0, 0, 0), size, (nx, ny, nz), **kw)


# --- smooth_classes ---------------------------------------------------------------

def test_smooth_labels_round_trip(api):
    m = grid(3, 3, attributes={"rock": [1.0, 1, 2, 1, 1, 2, 2, 2, 0]})
    texts = np.array(["b", "b", "c", "b", "a", "c", "b", "c", "c"])
    out = api.smooth_classes(m, texts)
    assert out.dtype == texts.dtype and out[4] == "b"  # b and c hold four each: b first
    np.testing.assert_array_equal(api.smooth_classes(m, texts, iterations=0), texts)
    # column name: numeric labels come back as the distinct-label dtype
    by_column = api.smooth_classes(m, "rock")
    assert by_column.dtype == np.float64 and by_column[4] == 1.0


def test_smooth_domains_and_window(api):
    m = grid(3, attributes={"d": [0.0, 1.0, 0.0]})
    labels = ["x", "y", "x"]
    np.testing.assert_array_equal(api.smooth_classes(m, labels, window=(3, 1, 1)), ["x"] * 3)
    for kw in ({"domains": ["p", "q", "p"]}, {"domain_column": "d"}):
        np.testing.assert_array_equal(api.smooth_classes(m, labels, window=(3, 1, 1), **kw),
                                      labels)


@pytest.mark.parametrize("kw, exc, message", [
    ({"window": (3, 2, 1)}, InvalidInput, "^Invalid grid parameters: window sizes must be odd$"),
    ({"window": (0, 1, 1)}, InvalidInput, "^Invalid grid parameters: window sizes must be odd$"),
    ({"domains": "one"}, InvalidInput, "^Invalid grid parameters: one domain per block$"),
    ({"domains": [0, 0, 0], "domain_column": "d"}, InvalidInput,
     "^give one of domains or domain_column$"),
    ({"domain_column": "nope"}, MissingColumn, None),
    ({"window": (3, -1, 1)}, OverflowError, None),
    ({"iterations": 1.5}, TypeError, None),
    ({"window": 3}, TypeError, None),
])
def test_smooth_errors(api, kw, exc, message):
    m = grid(3, attributes={"d": [0.0, 1.0, 0.0]})
    with pytest.raises(exc, match=message):
        api.smooth_classes(m, ["x", "y", "x"], **kw)


def test_smooth_argument_errors(api):
    m = grid(3)
    with pytest.raises(InvalidInput, match="^Invalid grid parameters: one class per block$"):
        api.smooth_classes(m, ["x", "y"])
    with pytest.raises(MissingColumn):
        api.smooth_classes(m, "rock")
    with pytest.raises(TypeError, match="BlockModel"):
        api.smooth_classes([[0, 0, 0]], ["x"])


# --- remove_small_units -----------------------------------------------------------

def test_small_units_labels(api):
    m = grid(7)
    labels = np.array(["a", "a", "b", "c", "c", "c", "c"])
    np.testing.assert_array_equal(api.remove_small_units(m, labels, min_blocks=3),
                                  ["a", "a", "a", "c", "c", "c", "c"])
    np.testing.assert_array_equal(api.remove_small_units(m, labels, min_blocks=4), ["c"] * 7)
    np.testing.assert_array_equal(api.remove_small_units(m, labels, min_volume=0.0), labels)
    # a single domain label puts every block in one domain
    np.testing.assert_array_equal(api.remove_small_units(m, labels, min_blocks=4, domains="all"),
                                  ["c"] * 7)
    # the b block alone in its domain has no neighbour to join
    dom = ["p", "p", "q", "p", "p", "p", "p"]
    np.testing.assert_array_equal(api.remove_small_units(m, labels, min_blocks=2, domains=dom),
                                  labels)


def test_small_units_connectivity(api):
    m = grid(3, 3)
    labels = [0, 1, 1, 1, 0, 1, 1, 1, 1]  # two 0s touching by an edge
    np.testing.assert_array_equal(api.remove_small_units(m, labels, min_blocks=2), [1] * 9)
    np.testing.assert_array_equal(
        api.remove_small_units(m, labels, min_blocks=2, connectivity=26), labels)


@pytest.mark.parametrize("kw, exc, message", [
    ({}, InvalidInput, "^give one of min_volume or min_blocks$"),
    ({"min_volume": 1.0, "min_blocks": 1}, InvalidInput, "^give one of min_volume or min_blocks$"),
    ({"min_blocks": 1, "connectivity": 18}, InvalidInput,
     "^Invalid grid parameters: connectivity must be 6 or 26$"),
    ({"min_volume": -1.0}, InvalidInput,
     "^Invalid grid parameters: min volume must be finite and not negative$"),
    ({"min_volume": math.nan}, InvalidInput,
     "^Invalid grid parameters: min volume must be finite and not negative$"),
    ({"min_blocks": 1, "domains": [0, 1], "domain_column": "d"}, InvalidInput,
     "^give one of domains or domain_column$"),
    ({"min_blocks": 1, "domains": [0, 1]}, InvalidInput, "domains: expected 3 values, got 2"),
    ({"min_blocks": -1}, OverflowError, None),
    ({"min_volume": "big"}, TypeError, None),
])
def test_small_units_errors(api, kw, exc, message):
    m = grid(3, attributes={"d": [0.0, 1.0, 0.0]})
    with pytest.raises(exc, match=message):
        api.remove_small_units(m, ["x", "y", "x"], **kw)


def test_small_units_checks_minimum_before_classes(api):
    with pytest.raises(InvalidInput, match="^give one of min_volume or min_blocks$"):
        api.remove_small_units(grid(3), "missing")


# --- contact_distance and buffer_domains -----------------------------------------

def test_contact_two_blocks(api):
    m = grid(2, size=(10.0, 10.0, 10.0))
    np.testing.assert_array_equal(api.contact_distance(m, ["A", "B"], target="A"), [-10.0, 10.0])
    np.testing.assert_array_equal(api.contact_distance(m, ["A", "B"], target="A", signed=False),
                                  [10.0, 10.0])
    np.testing.assert_array_equal(api.contact_distance(m, ["A", "B"]), [10.0, 10.0])


@pytest.mark.parametrize("labels, target", [
    (["A", "A", "A"], None),
    (["A", "A", "A"], "A"),
    (["A", "B", "A"], 1),      # a number never equals a text label
    ([1, 2, 1], "1"),
])
def test_contact_nan_where_nothing_to_measure(api, labels, target):
    d = api.contact_distance(grid(3), labels, target=target)
    assert d.dtype == np.float64 and np.isnan(d).all()


def test_contact_without_target_is_nearest_other_class(api):
    rng = np.random.default_rng(5)
    m = grid(5, 4, 3, size=(2.0, 1.0, 3.0), rotation=(30.0, 10.0, 0.0))
    labels = rng.integers(0, 3, len(m))
    c = m.coords
    d = api.contact_distance(m, labels)
    for i in range(len(m)):
        other = np.linalg.norm(c[labels != labels[i]] - c[i], axis=1).min()
        assert d[i] == pytest.approx(other, rel=1e-12)
    assert (d >= 0).all()


def test_buffer_domains(api):
    m = grid(5, attributes={"rock": [0.0, 0, 1, 1, 1]})
    out = api.buffer_domains(m, ["a", "a", "b", "b", "b"], distance=1.0)
    np.testing.assert_array_equal(out, ["a", "contact", "contact", "b", "b"])
    # distance 0 relabels nothing; the dtype follows NumPy's where
    np.testing.assert_array_equal(api.buffer_domains(m, ["a", "a", "b", "b", "b"], distance=0.0),
                                  ["a", "a", "b", "b", "b"])
    out = api.buffer_domains(m, "rock", distance=2.0, label=-1, target=1.0)
    np.testing.assert_array_equal(out, [-1, -1, -1, -1, 1])
    np.testing.assert_array_equal(api.buffer_domains(m, "rock", distance=5.0, label=-1, target=7),
                                  [0, 0, 1, 1, 1])


@pytest.mark.parametrize("distance", [-1.0, math.nan])
def test_buffer_negative_distance_before_classes(api, distance):
    with pytest.raises(InvalidInput, match="^distance must not be negative$"):
        api.buffer_domains(grid(2), "missing", distance=distance)


def test_contact_errors(api):
    with pytest.raises(InvalidInput, match="^Invalid grid parameters: one class per block$"):
        api.contact_distance(grid(2), ["a"])
    with pytest.raises(TypeError):
        api.contact_distance(grid(2), ["a", "b"], signed=1)
    with pytest.raises(TypeError):
        api.buffer_domains(grid(2), ["a", "b"])
    with pytest.raises(MissingColumn):
        api.contact_distance(grid(2), "rock")


# --- block_shell ------------------------------------------------------------------

def test_shell_one_and_two_blocks(api):
    one = api.block_shell(grid(1, size=(2.0, 3.0, 4.0)))
    assert (len(one.coords), len(one.triangles)) == (24, 12)
    assert one.face_attributes.column_names == []
    two = api.block_shell(grid(2, attributes={"au": [1.5, 2.5]}), column="au")
    assert len(two.triangles) == 20
    values = np.asarray(two.face_attributes["value"])
    assert sorted(values.tolist()) == [1.5] * 10 + [2.5] * 10
    # each face's value is that of the block whose side it is
    centres = two.coords[two.triangles].mean(axis=1)
    np.testing.assert_array_equal(values[centres[:, 0] < 1.0], 1.5)
    np.testing.assert_array_equal(values[centres[:, 0] > 1.0], 2.5)


def test_shell_rotated_model_corners(api):
    m = BlockModel((10, 20, 5), (2, 1, 3), (3, 2, 2), rotation=(30.0, 20.0, 10.0),
                   index=np.array([0, 1, 2, 4, 7, 9, 11], dtype=np.uint64))
    shell = api.block_shell(m)
    corners = np.asarray(m.corners).reshape(-1, 3)
    gap = np.linalg.norm(shell.coords[:, None, :] - corners[None, :, :], axis=2).min(axis=1)
    assert gap.max() < 1e-9


def test_shell_errors(api):
    m = grid(2, attributes={"au": [1.0, math.nan]})
    with pytest.raises(InvalidInput, match="^column must be finite; drop missing values first$"):
        api.block_shell(m, column="au")
    with pytest.raises(MissingColumn):
        api.block_shell(m, column="ag")
    empty = BlockModel((0, 0, 0), (1, 1, 1), (2, 1, 1), index=np.array([], dtype=np.uint64))
    with pytest.raises(InvalidInput, match="^Invalid grid parameters: block model is empty$"):
        api.block_shell(empty)
    with pytest.raises(TypeError):
        api.block_shell(m, column=3)
