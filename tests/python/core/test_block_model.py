import math

import numpy as np
import pyarrow as pa
import pytest

import gralven
from gralven import BlockModel
from gralven.errors import InvalidInput


def test_two_values_give_a_flat_regular_model():
    m = BlockModel((0, 0), (10, 10), (5, 4))
    assert m.origin == [0.0, 0.0, 0.0]
    assert m.size == [10.0, 10.0, 1.0]
    assert m.count == [5, 4, 1]
    # The origin is the grid's corner: the first centroid is half a block in.
    np.testing.assert_array_equal(m.coords[0], [5.0, 5.0, 0.5])
    assert m.rotation == [0.0, 0.0, 0.0]
    assert len(m) == 20
    assert m.index is None and m.extents is None
    assert m.crs is None and m.length_unit is None
    assert m.attributes.column_names == []


def test_mask_index_makes_a_masked_model():
    m = BlockModel((0, 0, 0), (1, 1, 1), (2, 2, 2), index=np.array([1, 5], dtype=np.uint64))
    assert len(m) == 2
    assert m.index.dtype == np.uint64 and list(m.index) == [1, 5]
    assert repr(m).startswith("BlockModel(masked, 2 of 8 cells,")
    # A strided view is read in index order.
    strided = np.array([0, 9, 3, 9, 6], dtype=np.uint64)[::2]
    assert list(BlockModel((0, 0), (1, 1), (3, 3), index=strided).index) == [0, 3, 6]


@pytest.mark.parametrize(
    "index, message",
    [
        ([5, 1], "invalid geometry: mask index must be strictly increasing"),
        ([1, 1], "invalid geometry: mask index must be strictly increasing"),
        ([1, 8], "invalid geometry: mask index outside the grid"),
    ],
)
def test_bad_mask_index(index, message):
    with pytest.raises(InvalidInput) as e:
        BlockModel((0, 0, 0), (1, 1, 1), (2, 2, 2), index=np.array(index, dtype=np.uint64))
    assert str(e.value) == message


@pytest.mark.parametrize("index", [np.array([1, 5], dtype=np.int64), [1, 5],
                                   np.array([[1, 5]], dtype=np.uint64)])
def test_index_is_never_converted(index):
    with pytest.raises(TypeError):
        BlockModel((0, 0, 0), (1, 1, 1), (2, 2, 2), index=index)


ROTATION_NOTES = ["while processing 'rotation'",
                  "rotation takes a tuple of three numbers: azimuth, dip and rake in degrees, "
                  "e.g. (30.0, 0.0, 0.0)"]


@pytest.mark.parametrize("rotation", [30.0, [0, 0, 0], None, "0, 0, 0", (0, "a", 0)])
@pytest.mark.parametrize("make", [
    lambda r: BlockModel((0, 0), (1, 1), (2, 2), rotation=r),
    lambda r: BlockModel.subblocked((0, 0, 0), (1, 1, 1), (1, 1, 1), [0], [[0, 0, 0, 1, 1, 1]], rotation=r),
], ids=["constructor", "subblocked"])
def test_rotation_must_be_a_tuple(rotation, make):
    # The interpreter's message names the types; the notes name the argument
    # and what it takes.
    with pytest.raises(TypeError) as e:
        make(rotation)
    assert e.value.__notes__ == ROTATION_NOTES


def test_rotation_tuple_of_two():
    with pytest.raises(ValueError, match=r"^expected tuple of length 3, but got tuple of length 2$"):
        BlockModel((0, 0), (1, 1), (2, 2), rotation=(1.0, 2.0))


def test_rotation_is_kept():
    assert BlockModel((0, 0), (1, 1), (2, 2), rotation=(30, 10, 5)).rotation == [30.0, 10.0, 5.0]


@pytest.mark.parametrize(
    "origin, size, count, message",
    [
        ((0, 0), (0, 1), (2, 2), "invalid geometry: cell sizes must be positive"),
        ((0, 0), (-1, 1), (2, 2), "invalid geometry: cell sizes must be positive"),
        ((0, 0), (math.nan, 1), (2, 2), "invalid geometry: cell sizes must be positive"),
        ((0, 0), (math.inf, 1), (2, 2), "invalid geometry: cell sizes must be positive"),
        ((0, 0), (1, 1), (2, 0), "invalid geometry: cell counts must be positive"),
        ((math.nan, 0), (1, 1), (2, 2), "invalid geometry: origin and rotation must be finite"),
        ((0, 0, 0), (1e308, 1e308, 1), (10, 10, 1), "invalid geometry: the extent along x (cell size times "
         "count) is beyond the largest number; use fewer or smaller cells"),
        ((0, 0), (1, 1e300), (2, 10**9), "invalid geometry: the extent along y (cell size times count) is beyond "
         "the largest number; use fewer or smaller cells"),
        ((0, 0, 1e308), (1, 1, 1e308), (1, 1, 1), "invalid geometry: the grid's coordinates along z reach beyond "
         "the largest number; move the origin or make the grid smaller"),
        ((1e308, 0, 0), (1, 1, 1), (2, 2, 1), "invalid geometry: the cells along x are too small to be told apart "
         "at the grid's coordinates; make them larger or move the origin nearer to zero"),
        ((1e300, 0, 0), (5e-324, 5e-324, 5e-324), (2, 2, 1), "invalid geometry: the cells along x are too small to "
         "be told apart at the grid's coordinates; make them larger or move the origin nearer to zero"),
        ((0, 3.5e6, 0), (1, 1e-10), (2, 2), "invalid geometry: the cells along y are too small to be told apart "
         "at the grid's coordinates; make them larger or move the origin nearer to zero"),
        ((0, 0, 0), (1, 1, 5e-324), (1, 1, 3), "invalid geometry: the cells along z are too small to be told apart "
         "at the grid's coordinates; make them larger or move the origin nearer to zero"),
        ((0,), (1, 1), (2, 2), "origin needs 2 or 3 values"),
        ((0, 0), (1, 1, 1, 1), (2, 2), "size needs 2 or 3 values"),
        ((0, 0), (1, 1), (2, 2, 2, 2), "count needs 2 or 3 values"),
    ],
)
def test_bad_geometry(origin, size, count, message):
    with pytest.raises(InvalidInput) as e:
        BlockModel(origin, size, count)
    assert str(e.value) == message


# At the edge of the check on cells told apart: one cell along an axis has
# no neighbour to be told from, cells of a few thousand of the smallest
# numbers are apart near zero, and micrometre cells at map coordinates.
@pytest.mark.parametrize("origin, size, count", [
    ((1e300, 0, 0), (1, 1, 1), (1, 2, 1)),
    ((0, 0, 0), (1e-320, 1e-320, 1e-320), (3, 3, 3)),
    ((3.5e5, 7.1e6, 0), (1e-6, 1e-6, 1), (4, 4, 1)),
])
def test_cells_apart_at_their_coordinates_are_accepted(origin, size, count):
    m = BlockModel(origin, size, count)
    assert len(np.unique(m.coords, axis=0)) == count[0] * count[1] * count[2]


def test_negative_count_and_text_origin_fail_in_conversion():
    with pytest.raises(OverflowError):
        BlockModel((0, 0), (1, 1), (2, -1))
    with pytest.raises(TypeError):
        BlockModel("00", (1, 1), (2, 2))


def test_missing_argument_is_a_type_error():
    with pytest.raises(TypeError, match=r"^BlockModel\(\) missing 1 required positional argument: 'count'$"):
        BlockModel((0, 0), (1, 1))


def test_attributes_must_match_the_rows():
    with pytest.raises(InvalidInput, match=r"^expected 8 rows, found 3$"):
        BlockModel((0, 0, 0), (1, 1, 1), (2, 2, 2), attributes={"a": [1.0, 2.0, 3.0]})
    with pytest.raises(InvalidInput, match=r"^expected 2 rows, found 3$"):
        BlockModel((0, 0, 0), (1, 1, 1), (2, 2, 2), index=np.array([1, 5], dtype=np.uint64),
                   attributes={"a": [1.0, 2.0, 3.0]})


def test_attributes_from_arrow_keep_their_units():
    field = pa.field("au", pa.float64(), metadata={"unit": "g/t"})
    table = pa.table([pa.array([1.0, 2.0, 3.0, 4.0])], schema=pa.schema([field]))
    m = BlockModel((0, 0), (1, 1), (2, 2), attributes=table)
    assert m.units == {"au": "g/t"}
    np.testing.assert_array_equal(np.asarray(m["au"]), [1, 2, 3, 4])


def test_crs_is_stored_unparsed_and_length_unit_checked():
    m = BlockModel((0, 0), (1, 1), (2, 2), crs="anything", length_unit="ft")
    assert m.crs == "anything" and m.length_unit == "ft"
    with pytest.raises(InvalidInput, match=r"^coordinates need a length unit such as m or ft, got mass \(kg\)$"):
        BlockModel((0, 0), (1, 1), (2, 2), length_unit="kg")


def test_project_length_default_applies_only_without_an_argument():
    saved = gralven._unit_defaults()
    try:
        gralven.set_units(length="ft")
        assert BlockModel((0, 0), (1, 1), (2, 2)).length_unit == "ft"
        assert BlockModel((0, 0), (1, 1), (2, 2), length_unit="m").length_unit == "m"
    finally:
        gralven._restore_unit_defaults(*saved)


def test_constructor_honours_a_subclass_and_methods_return_the_base():
    class Mine(BlockModel):
        pass

    m = Mine((0, 0), (1, 1), (2, 2))
    assert type(m) is Mine
    assert type(m.filter(np.ones(4, dtype=bool))) is BlockModel


# --- sub-blocked -------------------------------------------------------------

def subblocked(parent, extents, **kw):
    return BlockModel.subblocked((0, 0, 0), (1, 1, 1), (2, 2, 2),
                                 np.array(parent, dtype=np.uint64),
                                 np.array(extents, dtype=np.float64), **kw)


def test_subblocked_accepts_shared_parents():
    m = subblocked([3, 3, 4], [[0, 0, 0, 0.5, 1, 1], [0.5, 0, 0, 1, 1, 1], [0, 0, 0, 1, 1, 1]])
    assert type(m) is BlockModel
    assert len(m) == 3 and list(m.index) == [3, 3, 4]
    np.testing.assert_array_equal(m.extents[1], [0.5, 0, 0, 1, 1, 1])
    assert repr(m).startswith("BlockModel(sub-blocked, 3 sub-blocks in 8 cells,")


@pytest.mark.parametrize(
    "parent, extents, kw, message",
    [
        ([4, 3], [[0, 0, 0, 1, 1, 1]] * 2, {}, "invalid geometry: parent indices must be sorted"),
        ([3], [[0, 0, 0, 1, 1, 1]] * 2, {}, "invalid geometry: one extent per sub-block"),
        ([8], [[0, 0, 0, 1, 1, 1]], {}, "invalid geometry: parent index outside the grid"),
        ([0], [[0.5, 0, 0, 0.5, 1, 1]], {}, "invalid geometry: extents must satisfy 0 <= min < max <= 1"),
        ([0], [[0, 0, 0, 0.5, 1, 1]], {"subgrid": (3, 3, 3)}, "invalid geometry: corners must lie on the sub-grid"),
        ([0], [[0, 0, 0, 1, 1, 1]], {"subgrid": (0, 3, 3)}, "invalid geometry: sub-grid counts must be positive"),
        ([0], [[0, 0, 0, 1, 1]], {}, "extents must have shape (n, 6)"),
        ([0, 1], [[0, 0, 0, 1, 1, 1]] * 2, {"attributes": {"a": [1.0]}}, "expected 2 rows, found 1"),
        # Overlapping sub-blocks in one parent would count the same volume twice.
        ([2, 2], [[0, 0, 0, 1, 1, 1]] * 2, {}, "invalid geometry: sub-blocks 0 and 1 overlap in parent cell 2"),
        ([1, 1, 1], [[0.5, 0, 0, 1, 1, 1], [0, 0, 0, 0.5, 1, 1], [0.25, 0.5, 0.5, 0.75, 0.75, 0.75]], {},
         "invalid geometry: sub-blocks 1 and 2 overlap in parent cell 1"),
    ],
)
def test_subblocked_errors(parent, extents, kw, message):
    with pytest.raises(InvalidInput) as e:
        subblocked(parent, extents, **kw)
    assert str(e.value) == message


def test_subblocks_that_only_touch_are_accepted():
    # Eight octants of one parent, and an octant of the next parent.
    octants = [[u, v, w, u + 0.5, v + 0.5, w + 0.5] for w in (0, 0.5) for v in (0, 0.5) for u in (0, 0.5)]
    m = subblocked([0] * 8 + [1], octants + [octants[0]], attributes={"t": np.ones(9)})
    assert len(m) == 9
    # Thirds computed by division touch within rounding.
    thirds = [[k / 3, 0, 0, (k + 1) / 3, 1, 1] for k in range(3)]
    assert len(subblocked([5] * 3, thirds)) == 3


def test_subblocked_subgrid_forms():
    m = subblocked([0], [[0, 0, 0, 0.5, 1, 1]], subgrid=(4, 4, 4))
    assert len(m) == 1
    with pytest.raises(ValueError, match=r"^expected a sequence of length 3 \(got 2\)$"):
        subblocked([0], [[0, 0, 0, 1, 1, 1]], subgrid=(4, 4))
    with pytest.raises(TypeError):
        subblocked([0], [[0, 0, 0, 1, 1, 1]], rotation=None)


def test_coords_beyond_available_memory_are_refused_up_front(monkeypatch):
    import gralven._memory
    m = BlockModel((0, 0, 0), (1, 1, 1), (256, 256, 32))  # 2^21 cells, 96 MiB of coordinates
    monkeypatch.setattr(gralven._memory, "available", lambda: 50_000_000)
    with pytest.raises(InvalidInput, match=r"^coords of 2097152 blocks needs 100\.7 MB of memory, more than "
                                           r"the 50\.0 MB available; read the model in chunks"):
        m.coords
    monkeypatch.setattr(gralven._memory, "available", lambda: 10**12)
    assert m.coords.shape == (2097152, 3)
