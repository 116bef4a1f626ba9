import inspect

import numpy as np
import pyarrow as pa
import pytest

import gralven
from gralven import _gralven
from gralven._gralven import _testing as t
from gralven._units import UnitArray
from gralven.errors import InvalidInput


@pytest.fixture(autouse=True)
def clean_defaults():
    saved = _gralven._unit_defaults()
    _gralven._restore_unit_defaults({}, None)
    yield
    _gralven._restore_unit_defaults(*saved)


# --- module functions ----------------------------------------------------------------


@pytest.mark.parametrize(
    "source, target, factor",
    [
        ("t/m3", "t/m^3", 1.0),
        ("t/m3", "t·m^-3", 1.0),
        ("t/m³", "t*m^-3", 1.0),
        ("kg/m^3", "t/m3", 0.001),
        ("ft", "in", 12.0),
        ("m", "ft", 3.28083989501312),
        ("m", "cm", 100.0),
        ("ppm", "%", 0.0001),
        ("t·%", "kg metal", 10.0),
        (" g / t ", "g/t", 1.0),
        ("kUSD", "USD", 1000.0),
    ],
)
def test_conversion_factors(source, target, factor):
    assert _gralven._conversion(source, target) == factor


@pytest.mark.parametrize(
    "source, target, message",
    [
        ("Kg", "t", "unknown unit `Kg`; did you mean `mg`?"),
        ("kgs", "t", "unknown unit `kgs`; did you mean `kg`?"),
        ("m", "mmol", "unknown unit `mmol`"),
        ("m", "kg", "cannot convert length (m) to mass (kg)"),
        ("t/m3", "m", "cannot convert density (t/m3) to length (m)"),
        ("USD/t", "EUR/t", "cannot convert mass^-1·USD (USD/t) to mass^-1·EUR (EUR/t)"),
        ("g/t metal", "t", "`metal` follows a mass unit, as in `kg metal`; got `g/t metal`"),
    ],
)
def test_conversion_errors(source, target, message):
    with pytest.raises(InvalidInput) as info:
        _gralven._conversion(source, target)
    assert str(info.value) == message


def test_conversion_binding():
    assert _gralven._conversion(from_="m", to="km") == 0.001
    assert str(inspect.signature(_gralven._conversion)) == "(from_, to)"
    with pytest.raises(TypeError, match=r"^_conversion\(\) missing 1 required positional argument: 'to'$"):
        _gralven._conversion("m")
    with pytest.raises(TypeError, match="'int' object is not an instance of 'str'"):
        _gralven._conversion(1, "m")


@pytest.mark.parametrize(
    "text, result",
    [(" 50 m ", (50.0, "m")), ("1e3 USD", (1000.0, "USD")), ("-2.5e-1%", (-0.25, "%")),
     ("5 g / t", (5.0, "g / t"))],
)
def test_quantity(text, result):
    assert _gralven._quantity(text) == result


@pytest.mark.parametrize(
    "text, message",
    [("50", "`50` has no unit"), ("m 50", "`m 50` is not a number followed by a unit"),
     ("5 kgg", "unknown unit `kgg`; did you mean `kg`?")],
)
def test_quantity_errors(text, message):
    with pytest.raises(InvalidInput) as info:
        _gralven._quantity(text)
    assert str(info.value) == message


def test_same_crs():
    assert _gralven._same_crs(("points", "EPSG:4326"), ("targets", None)) is None
    assert _gralven._same_crs(("points", "epsg: 4326"), ("targets", " EPSG:4326")) is None
    with pytest.raises(InvalidInput) as info:
        _gralven._same_crs(("points", "EPSG:4326"), ("targets", "EPSG:32633"))
    assert str(info.value) == ("points are in CRS EPSG:4326 and targets in EPSG:32633; "
                               "give them one CRS")
    with pytest.raises(TypeError):
        _gralven._same_crs("points", ("targets", None))


# --- project defaults ----------------------------------------------------------------------


def test_defaults_start_empty_and_list_in_name_order():
    assert _gralven._unit_defaults() == ({}, None)
    gralven.set_units(columns={"b": "m", "a": "t"}, length="m")
    columns, length = _gralven._unit_defaults()
    assert list(columns.items()) == [("a", "t"), ("b", "m")] and length == "m"
    gralven.set_units(columns={"a": None, "zz": None})
    assert _gralven._unit_defaults() == ({"b": "m"}, "m")
    gralven.set_units(length="ft")  # None columns leave the column defaults alone
    assert _gralven._unit_defaults() == ({"b": "m"}, "ft")


def test_failed_set_units_changes_nothing():
    gralven.set_units(columns={"Au": "g/t"}, length="m")
    with pytest.raises(InvalidInput) as info:
        gralven.set_units(length="kg")
    assert str(info.value) == "coordinates need a length unit such as m or ft, got mass (kg)"
    with pytest.raises(InvalidInput, match="^unknown unit `kgg`; did you mean `kg`\\?$"):
        gralven.set_units(columns={"Cu": "%", "Ag": "kgg"}, length="ft")
    assert _gralven._unit_defaults() == ({"Au": "g/t"}, "m")


def test_set_units_binding():
    with pytest.raises(TypeError, match=r"^set_units\(\) takes 0 positional arguments but 1 was given$"):
        gralven.set_units({"Au": "g/t"})
    with pytest.raises(TypeError, match="'list' object is not an instance of 'dict'"):
        gralven.set_units(columns=[("Au", "g/t")])
    with pytest.raises(TypeError, match="'int' object is not an instance of 'str'"):
        gralven.set_units(length=5)
    assert gralven.set_units.__text_signature__ == "(*, columns=None, length=None)"
    assert "See Also\n--------\nunits : The same, for a ``with`` block." in gralven.set_units.__doc__


def test_units_context_restores_the_defaults():
    gralven.set_units(columns={"Au": "g/t"}, length="m")
    with gralven.units(columns={"Cu": "%", "Au": None}, length="ft"):
        assert _gralven._unit_defaults() == ({"Cu": "%"}, "ft")
        assert gralven.Table({"Cu": [1.0]}).units == {"Cu": "%"}
    assert _gralven._unit_defaults() == ({"Au": "g/t"}, "m")
    # Restored after a refused unit (partly merged) and after an error in the block.
    with pytest.raises(InvalidInput):
        with gralven.units(columns={"Ag": "g/t", "Zn": "kgg"}):
            pass
    with pytest.raises(KeyError):
        with gralven.units(length="ft"):
            raise KeyError("x")
    assert _gralven._unit_defaults() == ({"Au": "g/t"}, "m")
    assert "units" in gralven.__all__ and "units" not in _gralven.__all__


def test_restore_unit_defaults():
    _gralven._restore_unit_defaults({"x": "not a unit"}, "whatever")
    assert _gralven._unit_defaults() == ({"x": "not a unit"}, "whatever")
    _gralven._restore_unit_defaults({}, None)
    assert _gralven._unit_defaults() == ({}, None)
    with pytest.raises(TypeError, match="'None' is not an instance of 'str'") as info:
        _gralven._restore_unit_defaults({"x": None}, None)
    assert "while processing 'columns'" in getattr(info.value, "__notes__", ["while processing 'columns'"])


def test_fill_units_explicit_beats_default_and_labels_are_kept():
    gralven.set_units(columns={"Au": "g/t", "Cu": "%"})
    src = pa.table({"Au": [1.0], "Cu": [1.0], "Ag": [1.0]})
    field = src.schema.field("Cu").with_metadata({"unit": "ppm"})
    src = src.set_column(1, field, src.column(1))
    plain = t.fill_units(gralven.Table({"x": [1.0]}).with_columns(src))
    assert plain.units == {"Au": "g/t", "Cu": "ppm"}
    explicit = t.fill_units(gralven.Table({"x": [1.0]}).with_columns(src), {"Au": "ppm", "Ag": "g/t"})
    assert explicit.units == {"Au": "ppm", "Cu": "ppm", "Ag": "g/t"}
    with pytest.raises(InvalidInput, match="unknown unit `kgg`"):
        t.fill_units(gralven.Table({"x": [1.0]}).with_columns({"Zn": [1.0]}), {"Zn": "kgg"})


def test_length_unit_default_and_explicit():
    assert t.length_unit() is None
    gralven.set_units(length="ft")
    assert t.length_unit() == "ft"
    assert t.length_unit("m") == "m"
    with pytest.raises(InvalidInput, match=r"^coordinates need a length unit such as m or ft, got grade \(g/t\)$"):
        t.length_unit("g/t")


# --- quantities from Python values --------------------------------------------------------


def test_quantity_argument():
    assert t.quantity_from(50) == (True, 50.0, None, 50.0)
    assert t.quantity_from("50 m", "ft") == (False, 50.0, "m", 50 * 3.28083989501312)
    assert t.quantity_from("2 ft", "m")[3] == pytest.approx(0.6096, abs=0, rel=1e-15)
    with pytest.raises(InvalidInput) as info:
        t.quantity_from("50 m")
    assert str(info.value) == ("value is in m, but the data have no unit to convert it to; "
                               "declare theirs")
    with pytest.raises(InvalidInput, match=r"^value: cannot convert length \(m\) to grade \(g/t\)$"):
        t.quantity_from("50 m", "g/t")
    with pytest.raises(InvalidInput, match="^value: unknown unit `furlongs`$"):
        t.quantity_from("50 furlongs", "m")
    with pytest.raises(TypeError, match="'list' object is not an instance of 'float | str'"):
        t.quantity_from([1.0])


def test_quantity_lists():
    assert t.quantities([1.0, None, 2]) == [1.0, None, 2.0]
    with pytest.raises(InvalidInput, match="^values is in m, but the data have no unit"):
        t.quantities([1.0, "3 m"])


@pytest.mark.parametrize(
    "value, result",
    [(1.5, (1.5, None)), (2, (2.0, None)), (np.float32(0.5), (0.5, None)),
     ("150 ft", (150.0, "ft"))],
)
def test_given(value, result):
    assert t.given(value, "cutoff") == result


@pytest.mark.parametrize(
    "value, message",
    [("5", "cutoff: `5` has no unit"), (None, "cutoff must be a number or text such as '150 ft'"),
     ([1.0], "cutoff must be a number or text such as '150 ft'")],
)
def test_given_errors(value, message):
    with pytest.raises(InvalidInput) as info:
        t.given(value, "cutoff")
    assert str(info.value) == message


def test_value_never_uses_a_quantity_as_a_bare_number():
    assert t.value("2 ft", "m", "radius") == 2 * 0.3048
    assert t.value(2.0, "m", "radius") == 2.0
    with pytest.raises(InvalidInput, match=r"^radius: cannot convert mass \(kg\) to length \(m\)$"):
        t.value("2 kg", "m", "radius")


def test_values():
    assert t.values([0.5, 1.0], "g/t", "cutoffs") == [0.5, 1.0]
    assert t.values(np.array([0.5, 1.0]), "g/t", "cutoffs") == [0.5, 1.0]
    assert t.values([1.5, "2 %"], "g/t", "cutoffs") == [1.5, 20000.0]
    assert t.values("0.5 g/t", "g/t", "cutoffs") == [0.5]
    assert t.values(("1 %",), "%", "cutoffs") == [1.0]
    for bad in (3, None):
        with pytest.raises(InvalidInput, match="^cutoffs must be numbers or texts such as '0.5 g/t'$"):
            t.values(bad, "g/t", "cutoffs")
    with pytest.raises(InvalidInput, match="^cutoffs: `2` has no unit$"):
        t.values([1.0, "2"], "g/t", "cutoffs")


def test_per_row_reads_quantity_texts():
    assert t.is_quantity("150 ft") and not t.is_quantity("150") and not t.is_quantity(150)
    np.testing.assert_array_equal(t.per_row(None, "150 ft", 3, "density"), [150.0] * 3)


# --- units of values and results --------------------------------------------------------


def test_unit_of():
    data = gralven.Table({"au": [1.0]}).with_units({"au": "g/t"})
    assert t.unit_of(UnitArray([1.0], "g/t")) == "g/t"
    assert t.unit_of("au", data) == "g/t"
    assert t.unit_of("cu", data) is None
    assert t.unit_of("50 m", data) == "m"
    assert t.unit_of("au") is None
    assert t.unit_of(np.array([1.0])) is None
    assert t.unit_of("au", object()) is None

    class Broken:
        @property
        def units(self):
            raise RuntimeError("boom")

    with pytest.raises(RuntimeError, match="boom"):
        t.unit_of("au", Broken())


def test_tags():
    a = np.array([1.0, 2.0])
    assert t.tag(a, None) is a
    tagged = t.tag(a, "g/t")
    assert isinstance(tagged, UnitArray) and tagged.unit == "g/t"
    est, var = t.tag_estimates((a, a), "g/t")
    assert (est.unit, var.unit) == ("g/t", "(g/t)^2")
    whole = t.tag_estimates((a, a, a), "g/t")
    assert isinstance(whole, UnitArray) and whole.unit == "g/t"
    pair = (a, a)
    assert t.tag_estimates(pair, None) is pair


def test_set_and_label():
    base = gralven.Table({"x": [1.0, 2.0]})
    assert t.set_unit(base, "x", np.array([1.0, 2.0]), None).units == {}
    assert t.set_unit(base, "x", UnitArray([1.0, 2.0], "not a unit"), None).units == {"x": "not a unit"}
    assert t.set_unit(base, "x", UnitArray([1.0, 2.0], "ppm"), "g/t").units == {"x": "g/t"}
    with pytest.raises(InvalidInput, match="^unknown unit `kgg`; did you mean `kg`\\?$"):
        t.set_unit(base, "x", [1.0, 2.0], "kgg")
    assert t.label(base, [("x", "m"), ("x", None)]).units == {"x": "m"}
    with pytest.raises(InvalidInput, match="^column `y` not found$"):
        t.label(base, [("y", "m")])


def gt_table(**columns):
    return gralven.Table({k: np.asarray(v, dtype=float) for k, v in columns.items()})


def test_grade_tonnage_rescales_tonnage_metal_and_benefit():
    table = gt_table(cutoff=[0.0, 1.0, 2.0], tonnage=[2.5e6, 2.0e6, 3.0e6],
                     mean_grade=[1.0, 1.5, 2.0], metal=[1000.0, 3000.0, 5000.0],
                     benefit=[100.0, 200.0, 300.0])
    out = t.grade_tonnage(table, "t", "%", [])
    assert out.units == {"cutoff": "%", "tonnage": "Mt", "mean_grade": "%", "metal": "t metal",
                         "benefit": "t metal"}
    assert out["tonnage"].values.tolist() == [2.5, 2.0, 3.0]
    np.testing.assert_allclose(out["metal"].values, [10.0, 30.0, 50.0], rtol=1e-15)
    np.testing.assert_allclose(out["benefit"].values, [1.0, 2.0, 3.0], rtol=1e-15)


def test_grade_tonnage_ignores_a_grade_unit_that_is_not_a_grade():
    table = gt_table(cutoff=[0.0], tonnage=[40000.0], mean_grade=[1.0], metal=[7.0],
                     probability=[0.5])
    out = t.grade_tonnage(table, "t", "m", ["probability", "absent"])
    assert out.units == {"tonnage": "kt", "probability": "ratio"}
    assert out["metal"].tolist() == [7.0]
    assert out["tonnage"].values.tolist() == [40.0]
    # Without a tonnage unit nothing is rescaled.
    assert t.grade_tonnage(table, None, "g/t", []).units == {"cutoff": "g/t", "mean_grade": "g/t"}


class Container:
    def __init__(self, length_unit=None, crs=None):
        self.length_unit = length_unit
        self.crs = crs


def test_check_against():
    t.check_against("m", "EPSG:32633", Container("m", "epsg:32633"), "polyline vertices", "points")
    t.check_against("m", "EPSG:32633", object(), "polyline vertices", "points")
    t.check_against(None, None, Container("ft", "EPSG:4326"), "polyline vertices", "points")
    with pytest.raises(InvalidInput) as info:
        t.check_against("m", "EPSG:32633", Container("ft", "EPSG:4326"), "polyline vertices", "points")
    assert str(info.value) == ("polyline vertices are in m and points in ft; "
                               "convert one with to_length_unit('m')")
    with pytest.raises(InvalidInput) as info:
        t.check_against("m", "EPSG:32633", Container("m", "EPSG:32634"), "polyline vertices", "points")
    assert str(info.value) == ("polyline vertices are in CRS EPSG:32633 and points in EPSG:32634; "
                               "give them one CRS")


def test_common_length():
    assert t.common_length(None, [None]) is None
    assert t.common_length("m", [None, "m"]) == "m"
    assert t.common_length(None, ["ft"]) == "ft"
    assert t.common_length("m", [Container("m"), Container(None), object()]) == "m"
    with pytest.raises(InvalidInput) as info:
        t.common_length("m", ["ft"])
    assert str(info.value) == "the variogram and search lengths are in m and ft; give them one length unit"
    with pytest.raises(InvalidInput):
        t.common_length("m", [Container("ft")])
