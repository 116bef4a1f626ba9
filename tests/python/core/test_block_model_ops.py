import math

import numpy as np
import pyarrow as pa
import pytest

import gralven
from gralven import BlockModel
from gralven._gralven import _testing
from gralven.errors import InvalidInput, MissingColumn


def frame(angles):
    # Columns: world directions of the grid's x, y, z axes.
    r = _testing.rotation_matrix(*angles)
    return np.column_stack([-r[1], r[0], r[2]])


def cell_ijk(n, count):
    nx, ny, _ = count
    return n % nx, (n // nx) % ny, n // (nx * ny)


def unit_cube(n=10, **kw):
    return BlockModel((0, 0, 0), (1, 1, 1), (n, n, n), **kw)


def numpy_row_at(points, origin, size, count, angles):
    # Regular model: floor division in the grid frame.
    local = (points - np.asarray(origin)) @ frame(angles)
    ijk = np.floor(local / np.asarray(size)).astype(np.int64)
    inside = np.all((ijk >= 0) & (ijk < np.asarray(count)), axis=1)
    rows = ijk[:, 0] + count[0] * (ijk[:, 1] + count[1] * ijk[:, 2])
    return np.where(inside, rows, -1)


# --- text form ------------------------------------------------------------------

def test_repr_of_a_unit_cube():
    assert repr(unit_cube()) == (
        "BlockModel(regular, 1000 of 1000 cells, count [10, 10, 10], size [1.0, 1.0, 1.0], "
        "rotation [0.0, 0.0, 0.0])")


def test_repr_lists_columns_and_writes_small_and_large_floats_with_exponents():
    # Dipped, not turned: turned by an azimuth, the long y extent would
    # carry both cells to one x and one y.
    m = BlockModel((0, 0), (2.5e-5, 1e16), (2, 1), rotation=(0, 0.25, 0),
                   attributes={"au": [1.0, 2.0], "rock": ["a", None]})
    assert repr(m) == (
        "BlockModel(regular, 2 of 2 cells, count [2, 1, 1], size [2.5e-5, 1e16, 1.0], "
        "rotation [0.0, 0.25, 0.0])\n  au: Float64\n  rock: Utf8")


# --- properties -------------------------------------------------------------------

def test_centroids_and_corners_of_a_rotated_model():
    angles = (30.0, 20.0, 10.0)
    origin, size, count = np.array([100.0, 200.0, -50.0]), np.array([2.0, 3.0, 4.0]), (3, 4, 5)
    m = BlockModel(tuple(origin), tuple(size), count, rotation=angles)
    f = frame(angles)
    n = np.arange(len(m))
    ijk = np.stack(cell_ijk(n, count), axis=1).astype(float)
    np.testing.assert_allclose(m.coords, origin + ((ijk + 0.5) * size) @ f.T, rtol=0, atol=1e-9)
    corners = m.corners
    assert corners.shape == (60, 8, 3)
    for v in range(8):
        bits = np.array([(v >> a) & 1 for a in range(3)], dtype=float)
        np.testing.assert_allclose(corners[:, v], origin + ((ijk + bits) * size) @ f.T,
                                   rtol=0, atol=1e-9)
    lo, hi = m.bounds
    np.testing.assert_allclose(lo, corners.reshape(-1, 3).min(axis=0))
    np.testing.assert_allclose(hi, corners.reshape(-1, 3).max(axis=0))


def test_volumes_of_cells_and_sub_blocks():
    np.testing.assert_array_equal(BlockModel((0, 0), (2, 3), (2, 1)).volumes, [6.0, 6.0])
    m = BlockModel.subblocked((0, 0, 0), (2, 2, 2), (1, 1, 1), np.array([0, 0], dtype=np.uint64),
                              np.array([[0, 0, 0, 0.5, 1, 1], [0.5, 0, 0, 1, 0.5, 0.25]]))
    np.testing.assert_allclose(m.volumes, [4.0, 0.5])
    np.testing.assert_allclose(m.coords, [[0.5, 1, 1], [1.5, 0.5, 0.25]])


def test_item_access_reads_a_column():
    m = BlockModel((0, 0), (1, 1), (2, 1), attributes={"au": [1.0, math.nan]})
    a = m["au"]
    assert np.isnan(a[1]) and a[0] == 1.0
    with pytest.raises(MissingColumn):
        m["ag"]
    with pytest.raises(TypeError):
        m[0]


# --- filter -----------------------------------------------------------------------

def test_all_true_filter_of_a_regular_model_is_masked():
    m = unit_cube(3, attributes={"v": np.arange(27.0)})
    f = m.filter(np.ones(27, dtype=bool))
    assert repr(f).startswith("BlockModel(masked, 27 of 27 cells,")
    np.testing.assert_array_equal(f.index, np.arange(27))
    np.testing.assert_array_equal(f["v"], np.arange(27.0))


def test_filter_of_a_masked_model_keeps_cell_indices_and_strides():
    m = unit_cube(2, index=np.array([1, 3, 6], dtype=np.uint64))
    mask = np.array([True, False, False, True, True, False])[::2]  # strided view
    assert list(m.filter(mask).index) == [1, 6]


def test_filter_errors():
    m = unit_cube(2)
    with pytest.raises(InvalidInput, match=r"^expected 7 rows, found 8$"):
        m.filter(np.ones(7, dtype=bool))
    with pytest.raises(TypeError):
        m.filter([True] * 8)
    with pytest.raises(TypeError):
        m.filter(np.ones(8, dtype=np.int8))


def test_all_false_filter_of_a_sub_blocked_model():
    m = BlockModel.subblocked((0, 0, 0), (1, 1, 1), (2, 1, 1), np.array([0, 1], dtype=np.uint64),
                              np.array([[0, 0, 0, 1, 1, 1]] * 2), subgrid=(2, 2, 2))
    f = m.filter(np.zeros(2, dtype=bool))
    assert len(f) == 0 and f.bounds is None
    assert f.extents.shape == (0, 0)
    assert repr(f).startswith("BlockModel(sub-blocked, 0 sub-blocks in 2 cells,")


# --- row_at -----------------------------------------------------------------------

def test_row_at_faces_masks_and_nan():
    m = unit_cube()
    rows = m.row_at(np.array([[0.5, 0.5, 0.5], [10.0, 5, 5], [0.0, 0.0, 0.0], [9.99, 9.99, 9.99]]))
    assert rows.dtype == np.int64
    assert list(rows) == [0, -1, 0, 999]
    masked = unit_cube(2, index=np.array([0, 7], dtype=np.uint64))
    assert list(masked.row_at(np.array([[0.5, 0.5], [1.5, 1.5]]))) == [0, -1]
    assert list(masked.row_at(np.array([[1.5, 1.5, 1.5]]))) == [1]
    with pytest.raises(InvalidInput, match=r"^coordinates must be finite$"):
        m.row_at(np.array([[0.5, math.nan, 0.5]]))


def test_row_at_sub_blocks_first_holder():
    m = BlockModel.subblocked((0, 0, 0), (1, 1, 1), (1, 1, 1), np.array([0, 0], dtype=np.uint64),
                              np.array([[0, 0, 0, 0.5, 1, 1], [0.5, 0, 0, 1, 1, 1]]))
    assert list(m.row_at(np.array([[0.25, 0.5, 0.5], [0.5, 0.5, 0.5], [0.75, 1.0, 0.5]]))) == [0, 1, -1]


def test_row_at_of_a_rotated_model_matches_floor_division():
    # Enough points for the parallel path without the interpreter lock.
    angles = (35.0, 15.0, -5.0)
    origin, size, count = (10.0, -20.0, 5.0), (2.0, 3.0, 1.5), (20, 15, 10)
    m = BlockModel(origin, size, count, rotation=angles)
    rng = np.random.default_rng(3)
    pts = rng.uniform(-60, 80, size=(200_000, 3))
    np.testing.assert_array_equal(m.row_at(pts), numpy_row_at(pts, origin, size, count, angles))
    # The centroids come back to their own rows.
    np.testing.assert_array_equal(m.row_at(m), np.arange(len(m)))


# --- tables and streams ---------------------------------------------------------------

def test_to_table_and_stream():
    m = BlockModel((0, 0), (2, 2), (2, 1), attributes={"au": [1.0, 2.0]}, crs="EPSG:32719")
    t = m.to_table()
    assert t.column_names == ["x", "y", "z", "au"]
    np.testing.assert_array_equal(t["x"], [1.0, 3.0])
    back = pa.table(m)
    assert back.column_names == ["x", "y", "z", "au"]
    assert back.column("au").to_pylist() == [1.0, 2.0]
    with pytest.raises(TypeError):
        m.__arrow_c_stream__(5)
    with pytest.raises(TypeError):
        m.to_table(1)


# --- discretize ------------------------------------------------------------------------

def test_discretize_splits_x_and_y_of_a_flat_model():
    m = BlockModel((0, 0), (2, 2), (2, 1), length_unit="m")
    d = m.discretize(2)
    assert d.count == [4, 2, 1] and d.size == [1.0, 1.0, 1.0]
    assert len(d) == 8 and d.length_unit == "m"
    np.testing.assert_array_equal(d["block"], [0, 0, 1, 1, 0, 0, 1, 1])
    d3 = m.discretize((2, 2, 2))
    assert d3.count == [4, 2, 2] and len(d3) == 16


TAKES = "n must be a non-negative integer, or a sequence of 2 or 3 of them, not {}"


@pytest.mark.parametrize(
    "n, error, message, note",
    [
        (0, InvalidInput, "invalid geometry: discretization must be positive", None),
        ((4,), InvalidInput, "n needs 2 or 3 values", None),
        ("4", TypeError, "Can't extract `str` to `Vec`", TAKES.format("str")),
        (2.5, TypeError, "'float' object is not iterable", TAKES.format("float")),
        (-1, OverflowError, "n must be a non-negative integer below 2^64, got -1", None),
    ],
)
def test_discretize_errors(n, error, message, note):
    with pytest.raises(error) as e:
        unit_cube(2).discretize(n)
    assert str(e.value) == message
    if note is not None:
        assert note in getattr(e.value, "__notes__", [])


def test_discretize_takes_a_bool_as_the_count_it_is():
    for flag, count in [(True, 1), (False, 0)]:
        model = unit_cube(2)
        if count:
            assert len(model.discretize(flag)) == len(model.discretize(count))
        else:
            with pytest.raises(InvalidInput, match="discretization must be positive"):
                model.discretize(flag)


# --- regularize and to_regular -------------------------------------------------------------

def test_regularize_identical_models():
    values = np.arange(8.0)
    src = unit_cube(2, attributes={"v": values, "rock": list("abcdefgh")})
    out = src.regularize(unit_cube(2))
    np.testing.assert_array_equal(out["fraction"], np.ones(8))
    np.testing.assert_array_equal(out["v"], values)
    assert list(out["rock"]) == list("abcdefgh")


def test_min_fraction_nulls_partly_covered_blocks():
    # The source covers half of the one target block.
    src = BlockModel((0, 0, 0), (1, 2, 2), (1, 1, 1), attributes={"v": [3.0]})
    target = BlockModel((0, 0, 0), (2, 2, 2), (1, 1, 1))
    half = src.regularize(target, min_fraction=0.6)
    assert half["fraction"][0] == pytest.approx(0.5)
    assert np.isnan(half["v"][0])
    assert src.regularize(target)["v"][0] == 3.0
    # Fully covered blocks survive min_fraction = 1.
    full = unit_cube(2, attributes={"v": np.arange(8.0)})
    np.testing.assert_array_equal(full.regularize(unit_cube(2), min_fraction=1.0)["v"], np.arange(8.0))


def test_regularize_averages_sub_blocks_by_volume():
    src = BlockModel.subblocked((0, 0, 0), (1, 1, 1), (1, 1, 1), np.array([0, 0], dtype=np.uint64),
                                np.array([[0, 0, 0, 0.25, 1, 1], [0.25, 0, 0, 1, 1, 1]]),
                                attributes={"v": [4.0, 0.0]})
    out = src.regularize(BlockModel((0, 0, 0), (1, 1, 1), (1, 1, 1)))
    assert out["v"][0] == pytest.approx(1.0) and out["fraction"][0] == pytest.approx(1.0)
    merged = src.to_regular()
    assert len(merged) == 1 and merged["v"][0] == pytest.approx(1.0)
    assert "fraction" not in merged.attributes.column_names


def test_regularize_errors():
    m = unit_cube(2)
    with pytest.raises(InvalidInput, match=r"^invalid geometry: min_fraction must be in \[0, 1\]$"):
        m.regularize(m, min_fraction=1.5)
    with pytest.raises(TypeError):
        m.regularize(m.to_table())


def test_to_regular_of_a_masked_model_fills_nulls():
    m = unit_cube(2, index=np.array([1, 6], dtype=np.uint64), attributes={"v": [1.0, 6.0]})
    r = m.to_regular()
    assert len(r) == 8 and r.index is None
    v = r["v"]
    assert v[1] == 1.0 and v[6] == 6.0 and np.isnan(v[0])



@pytest.mark.parametrize("layout", ["masked", "sub-blocked"])
def test_to_regular_refuses_a_grid_too_large_for_memory(layout):
    # 10^18 cells: filling them all could never be allocated.
    count = (10**6, 10**6, 10**6)
    if layout == "masked":
        m = BlockModel((0, 0, 0), (1, 1, 1), count, index=np.array([5], dtype=np.uint64),
                       attributes={"v": [1.0]})
    else:
        m = BlockModel.subblocked((0, 0, 0), (1, 1, 1), count, np.array([5], dtype=np.uint64),
                                  np.array([[0, 0, 0, 0.5, 1, 1]]), attributes={"v": [1.0]})
    with pytest.raises(InvalidInput, match=r"^invalid geometry: a regular model of 1000000000000000000 "
                                           r"cells does not fit in memory"):
        m.to_regular()


def test_discretize_reports_a_too_fine_sub_grid_first():
    m = BlockModel.subblocked((0, 0, 0), (1, 1, 1), (2, 1, 1), np.array([0, 1], dtype=np.uint64),
                              np.array([[0, 0, 0, 0.5, 1, 1], [0, 0, 0, 1, 1, 1]]), subgrid=(2, 1, 1))
    with pytest.raises(InvalidInput, match=r"^invalid geometry: sub-grid too fine$"):
        m.discretize((2**32, 2**32, 1))
    with pytest.raises(InvalidInput, match=r"^invalid geometry: too many cells$"):
        unit_cube(2).discretize((2**32, 2**32, 1))


# --- attributes ------------------------------------------------------------------------------

def test_with_column_units_and_replacement():
    m = BlockModel((0, 0), (1, 1), (2, 1), attributes={"a": [1.0, 2.0], "b": [3.0, 4.0]})
    m2 = m.with_column("a", [5.0, math.nan], unit="g/t")
    assert m2.attributes.column_names == ["a", "b"]
    assert m2.units == {"a": "g/t"}
    assert np.isnan(m2["a"][1])
    assert m.units == {}  # the original is unchanged
    m3 = m2.with_column("a", ["x", None])
    assert m3.units == {} and list(m3["a"]) == ["x", None]
    with pytest.raises(InvalidInput, match=r"^values: expected 2 values, got 3$"):
        m.with_column("c", [1.0, 2.0, 3.0])


def test_with_columns_units_and_attributes():
    m = BlockModel((0, 0), (1, 1), (2, 1), attributes={"a": [1.0, 2.0]})
    field = pa.field("t", pa.float64(), metadata={"unit": "t"})
    data = pa.table([pa.array([1.0, 2.0])], schema=pa.schema([field]))
    assert m.with_columns(data).units == {"t": "t"}
    w = m.with_units({"a": "g/t"})
    assert w.units == {"a": "g/t"}
    c = w.convert_units("a", to="%")
    assert c["a"][0] == pytest.approx(1e-4)
    assert m.with_attributes({"z": [0.0, 1.0]}).attributes.column_names == ["z"]
    with pytest.raises(InvalidInput, match=r"^expected 2 rows, found 3$"):
        m.with_attributes({"z": [0.0, 1.0, 2.0]})


def test_to_length_unit_scales_origin_and_sizes():
    m = BlockModel((1, 2, 3), (10, 10, 5), (2, 2, 2), rotation=(10, 0, 0), length_unit="m")
    f = m.to_length_unit("ft")
    assert f.length_unit == "ft" and f.count == [2, 2, 2] and f.rotation == [10.0, 0.0, 0.0]
    np.testing.assert_allclose(f.origin, np.array([1, 2, 3]) / 0.3048)
    np.testing.assert_allclose(f.size, np.array([10, 10, 5]) / 0.3048)
    with pytest.raises(InvalidInput):
        BlockModel((0, 0), (1, 1), (2, 2)).to_length_unit("ft")
    with_crs = BlockModel((0, 0), (1, 1), (2, 2), crs="EPSG:32719", length_unit="m")
    with pytest.raises(InvalidInput):
        with_crs.to_length_unit("ft")


def test_to_crs():
    m = BlockModel((300000, 7000000), (10, 10), (2, 2), crs="EPSG:32719", length_unit="m",
                   attributes={"v": [1.0, 2.0, 3.0, 4.0]})
    same = m.to_crs("epsg:32719")
    assert isinstance(same, BlockModel) and same.crs == "EPSG:32719"
    assert same.origin == m.origin
    pts = m.to_crs("EPSG:4326")
    assert isinstance(pts, gralven.PointSet) and len(pts) == 4
    np.testing.assert_array_equal(pts["v"], [1.0, 2.0, 3.0, 4.0])
    with pytest.raises(InvalidInput):
        BlockModel((0, 0), (1, 1), (2, 2)).to_crs("EPSG:4326")
    with pytest.raises(TypeError):
        m.to_crs(4326)


def test_block_model_is_coordinates_for_point_sets():
    m = BlockModel((0, 0), (2, 2), (2, 1))
    np.testing.assert_array_equal(gralven.PointSet(m).coords, [[1, 1, 0.5], [3, 1, 0.5]])
