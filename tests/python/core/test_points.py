import warnings

import numpy as np
import pyarrow as pa
import pytest

import gralven
import gralven.estimation
from gralven import _gralven
from gralven._units import UnitArray
from gralven.errors import InvalidInput, MissingColumn
from gralven import PointSet


@pytest.fixture
def clean_defaults():
    saved = _gralven._unit_defaults()
    _gralven._restore_unit_defaults({}, None)
    yield
    _gralven._restore_unit_defaults(*saved)


@pytest.fixture
def three():
    coords = np.array([[0.0, 1.0, 2.0], [3.0, 4.0, 5.0], [6.0, 7.0, 8.0]])
    return PointSet(coords, {"au": [1.0, 2.0, 3.0], "rock": ["a", "b", None]}, crs="EPSG:32719")


# --- construction -------------------------------------------------------------------------


def test_empty_point_set():
    p = PointSet(np.zeros((0, 3)))
    assert len(p) == 0 and p.bounds is None and p.coords.shape == (0, 3)
    assert p.attributes.num_rows == 0


def test_construction_basics(clean_defaults):
    p = PointSet(np.array([[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]]))
    np.testing.assert_array_equal(p.coords[:, 2], 0.0)
    assert p.coords.flags.c_contiguous and p.coords.dtype == np.float64
    assert repr(p) == "PointSet(3 points, crs: none)"
    assert p.crs is None and p.length_unit is None and p.units == {}


@pytest.mark.parametrize(
    "coords, message",
    [
        (np.zeros((2, 4)), "coordinates need 2 or 3 columns, got 4"),
        (np.array([[0.0, np.nan, 1.0]]), "coordinates must be finite"),
        (np.array([[0.0, np.inf, 1.0]]), "coordinates must be finite"),
        ([1.0, 2.0, 3.0], "coordinates must be a 2-D array of shape (n, 2) or (n, 3)"),
    ],
)
def test_bad_coordinates(coords, message):
    with pytest.raises(InvalidInput) as info:
        PointSet(coords)
    assert str(info.value) == message


def test_coordinates_are_copied():
    a = np.arange(6.0).reshape(2, 3)
    p = PointSet(a)
    a[0, 0] = 99.0
    assert p.coords[0, 0] == 0.0
    c = p.coords
    c[0, 0] = 42.0
    assert p.coords[0, 0] == 0.0


def test_attribute_rows_must_match():
    with pytest.raises(InvalidInput, match="^expected 2 rows, found 3$"):
        PointSet(np.zeros((2, 3)), {"a": [1.0, 2.0, 3.0]})


def test_repr_lists_columns(three):
    assert repr(three) == "PointSet(3 points, crs: EPSG:32719)\n  au: Float64\n  rock: Utf8"


@pytest.mark.parametrize(
    "kwargs, exc, text",
    [
        ({"crs": 5}, TypeError, "'int' object is not an instance of 'str'"),
        ({"length_unit": 1.0}, TypeError, "'float' object is not an instance of 'str'"),
        ({"color": "red"}, TypeError, "PointSet.__new__() got an unexpected keyword argument 'color'"),
        ({"length_unit": "kg"}, InvalidInput, None),
    ],
)
def test_construction_argument_errors(kwargs, exc, text):
    with pytest.raises(exc) as info:
        PointSet(np.zeros((1, 3)), **kwargs)
    if text:
        assert str(info.value) == text


def test_missing_coords_argument():
    with pytest.raises(TypeError, match=r"^PointSet.__new__\(\) missing 1 required positional argument: 'coords'$"):
        PointSet()


def test_not_subclassable():
    with pytest.raises(TypeError):
        type("Sub", (PointSet,), {})


def test_construction_fills_unit_defaults_and_length(clean_defaults):
    _gralven.set_units(columns={"au": "g/t"}, length="m")
    p = PointSet(np.zeros((1, 3)), {"au": [1.0], "cu": [2.0]})
    assert p.units == {"au": "g/t"} and p.length_unit == "m"
    q = PointSet(np.zeros((1, 3)), length_unit="ft")
    assert q.length_unit == "ft"
    # with_attributes does not fill the defaults
    assert p.with_attributes({"au": [1.0]}).units == {}


def test_bounds_skip_nan():
    table = pa.table({"X": [0.0, 2.0, 1.0], "Y": [5.0, -1.0, 0.0], "Z": [np.nan, 3.0, 1.0]})
    p = PointSet.from_table(table, z="Z")
    assert p.bounds == ([0.0, -1.0, 1.0], [2.0, 5.0, 3.0])


# --- from_table / to_table ---------------------------------------------------------------------


def test_from_table_round_trip(three):
    table = three.to_table()
    assert table.column_names == ["x", "y", "z", "au", "rock"]
    with pytest.raises(InvalidInput, match="^column `X` not found$"):
        PointSet.from_table(table)
    back = PointSet.from_table(table, x="x", y="y", z="z")
    np.testing.assert_array_equal(back.coords, three.coords)
    assert back.attributes.column_names == ["au", "rock"]


def test_from_table_without_z_and_bad_columns():
    p = PointSet.from_table({"X": [1, 2], "Y": [3, 4], "v": [0.5, 0.6]})
    np.testing.assert_array_equal(p.coords, [[1, 3, 0], [2, 4, 0]])
    assert p.attributes.column_names == ["v"]
    # A Z column is read only when z names it.
    flat = PointSet.from_table({"X": [1, 2], "Y": [3, 4], "Z": [7, 8]})
    assert list(flat.coords[:, 2]) == [0, 0] and flat.attributes.column_names == ["Z"]
    assert list(PointSet.from_table({"X": [1, 2], "Y": [3, 4], "Z": [7, 8]}, z="Z").coords[:, 2]) == [7, 8]
    null_x = pa.table({"X": pa.array([1.0, None]), "Y": [0.0, 1.0]})
    with pytest.raises(InvalidInput, match="^coordinate column `X` must be numeric without nulls$"):
        PointSet.from_table(null_x)
    with pytest.raises(TypeError):
        PointSet.from_table(null_x, x=1)


# Calls that take coordinates, each given a PointSet of x, y and au.
COORDINATE_TAKERS = {
    "OrdinaryKriging.fit": lambda p: gralven.estimation.OrdinaryKriging(
        gralven.Variogram([("spherical", 1.0, 5.0)]), gralven.Search(5.0)).fit(p, "au"),
    "experimental_variogram": lambda p: gralven.experimental_variogram(p, "au", lag=1.0,
                                                                       max_lag=3.0),
    "cell_declustering": lambda p: gralven.cell_declustering(p, "au", cell_size=1.0),
    "NaN allowed": _gralven._testing.coords_or_nan,
}


def samples_at(x):
    return PointSet.from_table({"X": [0.0, x, 2.0, 3.0], "Y": [0.0, 1.0, 0.0, 1.0],
                                "au": [1.0, 2.0, 3.0, 4.0]})


@pytest.mark.parametrize("call", COORDINATE_TAKERS)
@pytest.mark.parametrize("x", [np.inf, -np.inf])
def test_a_point_set_at_infinity_is_no_coordinates(call, x):
    # from_table keeps an infinite coordinate, which an array of coordinates
    # may not carry.
    p = samples_at(x)
    assert p.coords[1, 0] == x
    with pytest.raises(InvalidInput, match="^coordinates must be finite$"):
        COORDINATE_TAKERS[call](p)
    COORDINATE_TAKERS[call](samples_at(1.0))


def test_arrow_stream_export(three):
    t = pa.table(three)
    assert t.column_names == ["x", "y", "z", "au", "rock"]
    assert t.column("x").to_pylist() == [0.0, 3.0, 6.0]
    with pytest.raises(TypeError):
        three.__arrow_c_stream__(5)


# --- columns ------------------------------------------------------------------------------------


def test_subscription(three):
    np.testing.assert_array_equal(three["au"], [1.0, 2.0, 3.0])
    assert list(three["rock"]) == ["a", "b", None]
    with pytest.raises(MissingColumn):
        three["AU2"]
    with pytest.raises(TypeError):
        three[0]


def test_with_column_values_and_units(three):
    p = three.with_column("w", [1.0, np.nan, 3.0])
    assert p.attributes._dtypes() == ["Float64", "Utf8", "Float64"]
    assert np.isnan(p["w"][1])
    q = three.with_column("t", ["x", None, "z"])
    assert list(q["t"]) == ["x", None, "z"] and q.attributes._dtypes()[-1] == "Utf8"
    with pytest.raises(InvalidInput, match="^values: expected 3 values, got 2$"):
        three.with_column("w", [1.0, 2.0])
    tagged = three.with_column("au", UnitArray(np.array([1.0, 2.0, 3.0]), "g/t"))
    assert tagged.units == {"au": "g/t"} and tagged.attributes.column_names == ["au", "rock"]
    assert three.with_column("au", UnitArray(np.array([1.0, 2.0, 3.0]), "g/t"), unit="%").units == {"au": "%"}
    # replacing keeps the position and drops the unit
    assert tagged.with_column("au", [4.0, 5.0, 6.0]).units == {}
    assert three.units == {}
    with pytest.raises(InvalidInput):
        three.with_column("w", [1.0, 2.0, 3.0], unit="kgg")


def test_with_columns_with_units_and_convert(three):
    p = three.with_columns({"cu": UnitArray(np.array([1.0, 2.0, 3.0]), "%")})
    assert p.units == {"cu": "%"}
    q = p.with_units({"au": "g/t", "cu": None})
    assert q.units == {"au": "g/t"}
    r = q.convert_units("au", to="ppm")
    assert r.units == {"au": "ppm"}
    np.testing.assert_allclose(r["au"], [1.0, 2.0, 3.0])
    with pytest.raises(TypeError):
        q.with_units([("au", "g/t")])
    with pytest.raises(InvalidInput):
        q.with_units({"nope": "m"})


def test_with_attributes_row_count(three):
    with pytest.raises(InvalidInput, match="^expected 3 rows, found 2$"):
        three.with_attributes({"a": [1.0, 2.0]})


# --- filter and conversions -------------------------------------------------------------------------


def test_filter(three):
    kept = three.filter(np.array([True, False, True]))
    np.testing.assert_array_equal(kept.coords, three.coords[[0, 2]])
    assert list(kept["rock"]) == ["a", None] and kept.crs == "EPSG:32719"
    strided = three.filter(np.array([False, True, True, True, True, False])[::2])
    np.testing.assert_array_equal(strided.coords, three.coords[[1, 2]])
    none = three.filter(np.zeros(3, dtype=bool))
    assert len(none) == 0 and none.attributes.column_names == ["au", "rock"]
    with pytest.raises(TypeError):
        three.filter([True, False, True])
    with pytest.raises(InvalidInput, match="^mask: expected 3 values, got 2$"):
        three.filter(np.array([True, False]))


def test_to_length_unit():
    p = PointSet(np.array([[1.0, 2.0, 3.0]]), length_unit="m")
    q = p.to_length_unit("ft")
    assert q.length_unit == "ft"
    np.testing.assert_allclose(q.coords, [[1 / 0.3048, 2 / 0.3048, 3 / 0.3048]])
    with pytest.raises(InvalidInput):
        PointSet(np.zeros((1, 3))).to_length_unit("ft")


def test_to_crs():
    p = PointSet(np.array([[-70.0, -30.0, 100.0]]), crs="EPSG:4326")
    q = p.to_crs("EPSG:32719")
    assert q.crs == "EPSG:32719" and q.coords[0, 2] == 100.0
    back = q.to_crs("EPSG:4326")
    np.testing.assert_allclose(back.coords, p.coords, atol=1e-7)
    with pytest.raises(InvalidInput):
        PointSet(np.zeros((1, 3))).to_crs("EPSG:4326")


def test_docstrings():
    assert PointSet.__doc__ == "Scattered samples: coordinates plus an attribute table."
    assert PointSet.__text_signature__ == "(coords, attributes=None, *, crs=None, length_unit=None)"
    assert "Splits coordinate columns out of an Arrow-compatible table." in PointSet.from_table.__doc__
    assert PointSet.__module__ == "gralven"


@pytest.mark.parametrize("name", ["x", "y", "z"])
def test_attribute_named_like_a_coordinate_is_refused_on_output(tmp_path, name):
    # The table and file forms hold the coordinates in x, y and z: such an
    # attribute would be dropped on the way back, so it is refused there.
    p = PointSet(np.zeros((2, 3))).with_column(name, [1.0, 2.0])
    path = tmp_path / "p.parquet"
    with pytest.raises(InvalidInput, match=f"^invalid geometry: attribute `{name}` is reserved for the coordinates$"):
        gralven.write_parquet(path, p)
    assert not path.exists()
    back = PointSet(np.zeros((2, 3))).with_column("X", [1.0, 2.0])
    gralven.write_parquet(path, back)
    assert gralven.read_parquet(path)["X"].tolist() == [1.0, 2.0]
