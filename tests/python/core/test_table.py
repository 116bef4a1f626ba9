import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pyarrow as pa
import pytest

import gralven
from gralven import _gralven
from gralven._units import UnitArray
from gralven.errors import InvalidInput, MissingColumn


@pytest.fixture
def clean_defaults():
    saved = _gralven._unit_defaults()
    _gralven._restore_unit_defaults({}, None)
    yield
    _gralven._restore_unit_defaults(*saved)


def with_unit(table, name, unit):
    i = table.schema.get_field_index(name)
    field = table.schema.field(i).with_metadata({"unit": unit})
    return table.set_column(i, field, table.column(i))


# --- import from dicts -------------------------------------------------------------


def test_dict_of_integers_is_one_float64_column():
    t = gralven.Table({"x": [1, 2, 3]})
    assert len(t) == 3 and t.num_rows == 3
    assert repr(t) == "Table(3 rows)\n  x: Float64"
    field = pa.table(t).schema.field("x")
    assert field.type == pa.float64() and not field.nullable


@pytest.mark.parametrize(
    "value, dtype, nulls",
    [
        (np.array([1.5, np.nan], dtype=np.float32), pa.float32(), 1),
        (np.array([1.5, np.inf], dtype=np.float32), pa.float32(), 0),
        (np.array([1.5, 2.0], dtype=np.float16), pa.float64(), 0),
        (np.array([1, 2], dtype=np.int32), pa.float64(), 0),
        (["a", None], pa.utf8(), 1),
        (np.array(["a", "b"]), pa.utf8(), 0),
        ([True, False], pa.bool_(), 0),
    ],
)
def test_dict_column_types(value, dtype, nulls):
    column = pa.table(gralven.Table({"a": value})).column("a")
    assert column.type == dtype
    assert column.null_count == nulls
    assert pa.table(gralven.Table({"a": value})).schema.field("a").nullable == (nulls > 0)


@pytest.mark.parametrize(
    "value, message",
    [
        ([1.0, None], "column a is not a 1-D array of text"),
        ([[True, False], [False, True]], "column a is not a 1-D array of booleans"),
        ([[1.0, 2.0], [3.0, 4.0]], "column a is not a 1-D numeric array"),
        (5, "column a is not a 1-D numeric array"),
        # Dates and durations are refused rather than turned into numbers of days.
        (np.array(["2024-01-01", "2024-01-02"], "datetime64[D]"),
         "column a holds dates or times: give it in an Arrow table to keep its type, "
         "or convert it to numbers"),
        (pa.array([19723, None], pa.date32()),
         "column a holds dates or times: give it in an Arrow table to keep its type, "
         "or convert it to numbers"),
        (np.array([1, 2], "timedelta64[s]"),
         "column a holds dates or times: give it in an Arrow table to keep its type, "
         "or convert it to numbers"),
    ],
)
def test_dict_values_that_are_not_columns(value, message):
    with pytest.raises(InvalidInput, match=f"^{message}$"):
        gralven.Table({"a": value})


def test_arrow_table_keeps_dates_as_dates():
    days = pa.array([19723, None], pa.date32())
    points = gralven.PointSet(np.zeros((2, 3)), pa.table({"d": days}))
    assert pa.table(points.attributes).column("d").type == pa.date32()


@pytest.mark.parametrize("data, message", [
    ({"a": [1.0, 2.0], "b": [1.0, 2.0, 3.0]}, 'columns differ in length: "a" has 2 values, "b" has 3'),
    ({"a": [1.0], "b": [2.0], "c c": ["x", None]},
     'columns differ in length: "a" has 1 value, "c c" has 2'),
    ({"a": [], "b": [True]}, 'columns differ in length: "a" has 0 values, "b" has 1'),
])
@pytest.mark.parametrize("take", [
    gralven.Table,
    lambda d: gralven.PointSet(np.zeros((2, 3)), d),
    lambda d: gralven.Table({"t": [1.0, 2.0]}).with_columns(d),
])
def test_a_ragged_dict_names_its_columns_and_lengths(take, data, message):
    with pytest.raises(InvalidInput, match="^" + re.escape(message) + "$"):
        take(data)


def test_a_table_of_an_empty_dict_is_refused():
    with pytest.raises(InvalidInput, match="^the dict holds no columns: a table needs at least one$"):
        gralven.Table({})


def test_dict_key_that_is_no_text():
    with pytest.raises(TypeError):
        gralven.Table({5: [1.0]})


@pytest.mark.parametrize("bad", [[1, 2], "text", 5, None, object()])
def test_not_a_table(bad):
    with pytest.raises(InvalidInput, match="^expected an Arrow-compatible table or a dict of arrays$"):
        gralven.Table(bad)


def test_unit_of_a_dict_value_is_kept_unparsed():
    t = gralven.Table({"m": UnitArray([1.0, 2.0], "kg metal"), "x": [1.0, 2.0]})
    assert t.units == {"m": "kg metal"}


# --- import from exporters, export -------------------------------------------------


def test_pyarrow_round_trip_keeps_units_and_metadata():
    field = pa.field("au", pa.float64(), metadata={"unit": "g/t"})
    src = pa.table([pa.array([1.0, None])], schema=pa.schema([field], metadata={b"k": b"v"}))
    t = gralven.Table(src)
    assert t.units == {"au": "g/t"}
    for back in (pa.table(t), t.to_pyarrow(), pa.table(gralven.Table(t))):
        assert back.equals(src, check_metadata=True)


def test_export_and_import_share_the_buffers():
    src = pa.table({"x": np.arange(1000, dtype=np.float64), "n": np.arange(1000)})
    t = gralven.Table(src)
    back = pa.table(t)
    for name in ("x", "n"):
        assert back.column(name).chunk(0).buffers()[1].address == \
            src.column(name).chunk(0).buffers()[1].address
    # The array export shares them too.
    batch = pa.record_batch(t)
    assert batch.column(0).buffers()[1].address == src.column("x").chunk(0).buffers()[1].address


def test_batches_are_concatenated():
    src = pa.Table.from_batches([pa.record_batch({"a": [float(i)]}) for i in range(3)])
    t = gralven.Table(src)
    assert len(t) == 3
    assert t["a"].tolist() == [0.0, 1.0, 2.0]
    assert len(pa.table(t).to_batches()) == 1


def test_polars_and_pandas_frames_import_with_the_same_values():
    pl = pytest.importorskip("polars")
    pd = pytest.importorskip("pandas")
    data = {"x": [1.5, 2.5, None], "rock": ["a", None, "c"]}
    for frame in (pl.DataFrame(data), pd.DataFrame(data)):
        t = gralven.Table(frame)
        assert t.column_names == ["x", "rock"]
        np.testing.assert_array_equal(t["x"], [1.5, 2.5, np.nan])
        assert t["rock"].tolist() == ["a", None, "c"]
    t = gralven.Table({"x": [1.5, 2.5, np.nan], "rock": ["a", None, "c"]})
    assert t.to_polars()["rock"].to_list() == ["a", None, "c"]
    assert t.to_pandas()["x"].tolist()[:2] == [1.5, 2.5]


def test_missing_data_frame_library_raises_import_error(monkeypatch):
    monkeypatch.setitem(sys.modules, "pandas", None)
    t = gralven.Table({"x": [1.0]})
    with pytest.raises(ImportError) as info:
        t.to_pandas()
    assert str(info.value) == ("Table.to_pandas needs pandas pyarrow: pip install pandas pyarrow "
                               "or conda install -c conda-forge pandas pyarrow")
    assert isinstance(info.value.__cause__, ImportError)


def test_requested_schema():
    t = gralven.Table({"x": [1.0, 2.0]})
    wanted = pa.schema([pa.field("x", pa.float32())])
    out = pa.table(t).cast(wanted)  # reference
    got = pa.RecordBatchReader._import_from_c_capsule(
        t.__arrow_c_stream__(wanted.__arrow_c_schema__())).read_all()
    assert got.schema.field("x").type == pa.float32() and got.equals(out)
    # A type the struct cannot be cast to at all exports the data unchanged.
    got = pa.RecordBatchReader._import_from_c_capsule(
        t.__arrow_c_stream__(pa.int64().__arrow_c_schema__())).read_all()
    assert got.equals(pa.table(t))
    # A cast that Arrow admits but that fails is raised as a plain Exception.
    other = pa.schema([pa.field("x", pa.list_(pa.int8()))])
    with pytest.raises(Exception, match="Unsupported cast"):
        t.__arrow_c_array__(other.__arrow_c_schema__())
    with pytest.raises(TypeError, match="'int' object is not an instance of 'PyCapsule'"):
        t.__arrow_c_array__(5)


def test_table_without_columns():
    src = pa.table({"a": [1.0] * 5}).drop_columns(["a"])
    t = gralven.Table(src)
    assert (len(t), t.column_names, t.units, repr(t)) == (5, [], {}, "Table(5 rows)")


# An empty dict of attributes is no attributes, as None is, wherever a
# container takes attributes: (make with the attributes, its row count).
ATTRIBUTE_TAKERS = {
    "PointSet": (lambda a: gralven.PointSet(np.zeros((3, 2)), a), 3),
    "BlockModel": (lambda a: gralven.BlockModel((0, 0, 0), (1, 1, 1), (2, 2, 1), attributes=a), 4),
    "BlockModel.subblocked": (
        lambda a: gralven.BlockModel.subblocked(
            (0, 0, 0), (1, 1, 1), (2, 1, 1), np.array([0, 1], dtype=np.uint64),
            np.array([[0, 0, 0, 1, 1, 1]] * 2, dtype=np.float64), attributes=a), 2),
    "Polylines": (lambda a: gralven.Polylines([[(0, 0), (1, 0)], [(0, 1), (1, 1)]],
                                              attributes=a), 2),
    "PointSet.with_attributes": (
        lambda a: gralven.PointSet(np.zeros((3, 2)), {"au": np.ones(3)}).with_attributes(a), 3),
    "BlockModel.with_attributes": (
        lambda a: gralven.BlockModel((0, 0, 0), (1, 1, 1), (2, 1, 1)).with_columns(
            {"au": [1.0, 2.0]}).with_attributes(a), 2),
    "Polylines.with_attributes": (
        lambda a: gralven.Polylines([[(0, 0), (1, 0)]], attributes={"id": [7]}).with_attributes(a),
        1),
}


@pytest.mark.parametrize("taker", ATTRIBUTE_TAKERS)
def test_an_empty_dict_of_attributes_is_no_attributes(taker):
    make, rows = ATTRIBUTE_TAKERS[taker]
    got = make({})
    assert (got.attributes.column_names, len(got.attributes)) == ([], rows)


# Objects to add columns to.
COLUMN_TAKERS = {
    "Table": lambda: gralven.Table({"x": [1.0, 2.0]}).with_units({"x": "m"}),
    "PointSet": lambda: gralven.PointSet(np.zeros((2, 3)), {"au": [1.0, 2.0]}),
    "Polylines": lambda: gralven.Polylines([[(0, 0), (1, 0)], [(0, 1), (1, 1)]],
                                           attributes={"id": [1.0, 2.0]}),
    "BlockModel": lambda: gralven.BlockModel((0, 0, 0), (1, 1, 1), (2, 1, 1), attributes={"au": [1.0, 2.0]}),
    "BlockModel without attributes": lambda: gralven.BlockModel((0, 0, 0), (1, 1, 1), (2, 1, 1)),
}


@pytest.mark.parametrize("taker", COLUMN_TAKERS)
def test_with_columns_of_an_empty_dict_adds_nothing(taker):
    # As an empty dict of attributes is no attributes.
    before = COLUMN_TAKERS[taker]()
    after = before.with_columns({})
    assert type(after) is type(before)
    assert pa.table(after).equals(pa.table(before), check_metadata=True)


# --- column access -------------------------------------------------------------------


def test_columns_as_numpy():
    src = pa.table({
        "n": pa.array([1, None, 3], pa.int64()),
        "b": pa.array([True, None, False]),
        "d": pa.array(["x", "y", "x"]).dictionary_encode(),
        "g": pa.array([0.5, 1.0, 2.0]),
    })
    t = gralven.Table(with_unit(src, "g", "g/t"))
    n = t.column("n")
    assert n.dtype == np.float64 and np.isnan(n[1]) and n[2] == 3.0
    assert t["b"].tolist() == [True, False, False]
    d = t["d"]
    assert d.dtype == object and d.tolist() == ["x", "y", "x"]
    g = t["g"]
    assert isinstance(g, UnitArray) and g.unit == "g/t"
    assert t._dtypes() == ["Int64", "Boolean", "Dictionary(Int32, Utf8)", "Float64"]


@pytest.mark.parametrize(
    "name, suggestion",
    [("grad", ' (did you mean "grade"?)'), ("GRADE", ' (did you mean "grade"?)'),
     ("foo", ""), ("X", ' (did you mean "x"?)'), ("w", "")],
)
def test_missing_column_suggests_close_name(name, suggestion):
    t = gralven.Table({"x": [1.0], "y": [1.0], "z": [1.0], "grade": [1.0]})
    with pytest.raises(MissingColumn) as info:
        t[name]
    assert str(info.value) == f'no column "{name}"{suggestion}; columns: x, y, z, grade'


def test_subscription_takes_names_only():
    t = gralven.Table({"x": [1.0]})
    with pytest.raises(TypeError, match="'int' object is not an instance of 'str'"):
        t[0]
    with pytest.raises(TypeError, match="Table.column\\(\\) missing 1 required positional"):
        t.column()


# --- derived tables -------------------------------------------------------------------


def test_filter_keeps_rows_schema_and_units():
    src = with_unit(pa.table({"x": [1.0, 2.0, 3.0], "s": ["a", "b", "c"]}), "x", "m")
    t = gralven.Table(src)
    f = t.filter(np.array([True, False, True]))
    assert f["x"].values.tolist() == [1.0, 3.0] and f.units == {"x": "m"}
    assert f["s"].tolist() == ["a", "c"] and len(t) == 3
    # Any memory layout.
    mask = np.array([True, True, False, False, True, True])[::2]
    assert len(t.filter(mask)) == 2


def test_filter_errors():
    t = gralven.Table({"x": [1.0, 2.0, 3.0]})
    with pytest.raises(InvalidInput, match="^mask has 2 values, the table 3 rows$"):
        t.filter(np.array([True, False]))
    with pytest.raises(TypeError, match="'list' object is not an instance of 'ndarray'"):
        t.filter([True, False, True])
    with pytest.raises(TypeError):
        t.filter(np.array([1.0, 0.0, 1.0]))


def test_with_column():
    t = gralven.Table({"x": [1.0, 2.0, 3.0], "y": [0.0, 0.0, 0.0]}).with_units({"x": "ft"})
    r = t.with_column("x", [4, 5, 6])
    assert r.column_names == ["x", "y"] and r.units == {}
    assert r["x"].tolist() == [4.0, 5.0, 6.0]
    assert t.units == {"x": "ft"}  # the source is untouched
    assert t.with_column("x", [4, 5, 6], unit="m").units == {"x": "m"}
    r = t.with_column("rock", ["a", None, "c"])
    assert r.column_names == ["x", "y", "rock"] and r["rock"].tolist() == ["a", None, "c"]
    assert t.with_column("v", [1.0, np.nan, 3.0])._dtypes()[-1] == "Float64"
    assert pa.table(t.with_column("v", [1.0, np.nan, 3.0])).column("v").null_count == 1
    # The unit the values carry, stored as given.
    assert t.with_column("g", UnitArray([1.0, 2.0, 3.0], "whatever")).units["g"] == "whatever"


WORDS = ["x", "y", None, "x"]


def _categorical_sources():
    pl = pytest.importorskip("polars")
    pd = pytest.importorskip("pandas")
    indices = pa.array([0, 1, None, 0], pa.int32())
    return {
        "polars categorical": pl.Series(WORDS, dtype=pl.Categorical),
        "polars enum": pl.Series(WORDS, dtype=pl.Enum(["y", "x"])),
        "pandas categorical": pd.Series(WORDS, dtype="category"),
        "dictionary of string": pa.array(WORDS).dictionary_encode(),
        "dictionary of large_string": pa.array(WORDS, pa.large_string()).dictionary_encode(),
        "dictionary of string_view": pa.DictionaryArray.from_arrays(
            indices, pa.array(["x", "y"], pa.string_view())),
        # A null among the dictionary's values rather than among the indices.
        "null value in a string_view dictionary": pa.DictionaryArray.from_arrays(
            pa.array([0, 1, 2, 0], pa.uint8()), pa.array(["x", "y", None], pa.string_view())),
    }


_TRIANGLES = np.array([[0, 1, 2], [0, 2, 3], [1, 2, 3], [0, 1, 3]])
_ENTRY_POINTS = {
    "PointSet": lambda v: gralven.PointSet(np.zeros((4, 3))).with_column("c", v)["c"],
    "BlockModel": lambda v: gralven.BlockModel((0, 0), (1, 1), (2, 2)).with_column("c", v)["c"],
    "Polylines": lambda v: gralven.Polylines([np.zeros((2, 3))] * 4).with_column("c", v)["c"],
    "Table": lambda v: gralven.Table({"a": np.zeros(4)}).with_column("c", v)["c"],
    "Mesh faces": lambda v: gralven.Mesh(np.eye(4, 3), _TRIANGLES).with_face_column("c", v)
    .face_attributes["c"],
    "Mesh vertices": lambda v: gralven.Mesh(np.eye(4, 3), _TRIANGLES).with_vertex_column("c", v)
    .vertex_attributes["c"],
}


@pytest.mark.parametrize("entry", list(_ENTRY_POINTS))
def test_categorical_columns_are_taken_as_text(entry):
    for source, values in _categorical_sources().items():
        got = _ENTRY_POINTS[entry](values)
        assert (source, got.dtype, got.tolist()) == (source, object, WORDS)


def test_categorical_columns_of_imported_frames_read_as_text():
    pl = pytest.importorskip("polars")
    frame = pl.DataFrame({"rock": pl.Series(WORDS, dtype=pl.Categorical),
                          "x": [0.0, 1.0, 2.0, 3.0]})
    t = gralven.Table(frame)
    assert t._dtypes()[0].startswith("Dictionary(") and t["rock"].tolist() == WORDS
    points = gralven.PointSet(np.zeros((4, 3)), attributes=frame)
    assert points["rock"].tolist() == WORDS
    # Features named by a categorical column.
    ids = pl.Series(["b", "a", "b", "a"], dtype=pl.Categorical)
    lines = gralven.Polylines.from_table(
        pl.DataFrame({"ID": ids, "X": [0.0, 1.0, 2.0, 3.0], "Y": [0.0] * 4}))
    assert lines.attributes["ID"].tolist() == ["b", "a"]


def test_rows_of_view_columns_are_selected_in_their_own_type():
    # polars hands text over as string views, which Arrow's selection kernels
    # do not take directly.
    pl = pytest.importorskip("polars")
    frame = pl.DataFrame({"X": [0.0, 1.0, 2.0, 3.0], "Y": [0.0] * 4, "Z": [0.0] * 4,
                          "rock": ["a", None, "c", "d"],
                          "code": pl.Series(WORDS, dtype=pl.Categorical)})
    keep = np.array([True, False, True, True])
    t = gralven.Table(frame).filter(keep)
    assert t._dtypes()[3:] == ["Utf8View", "Dictionary(UInt32, Utf8View)"]
    assert (t["rock"].tolist(), t["code"].tolist()) == (["a", "c", "d"], ["x", None, "x"])
    p = gralven.PointSet.from_table(frame).filter(keep)
    assert p["rock"].tolist() == ["a", "c", "d"]
    lines = gralven.Polylines.from_table(pl.DataFrame(
        {"ID": ["b", "a", "b", "a"], "X": [0.0, 1.0, 2.0, 3.0], "Y": [0.0] * 4}))
    assert lines.attributes["ID"].tolist() == ["b", "a"]
    blobs = gralven.Table(pa.table({"b": pa.array([b"a", None, b"c"], pa.binary_view())}))
    assert pa.table(blobs.filter(np.array([True, False, True])))["b"].to_pylist() == [b"a", b"c"]


def test_with_column_errors():
    t = gralven.Table({"x": [1.0, 2.0, 3.0]})
    with pytest.raises(InvalidInput, match="^unknown unit `kgg`; did you mean `kg`\\?$"):
        t.with_column("x", [1, 2, 3], unit="kgg")
    with pytest.raises(InvalidInput, match="^values: expected 3 values, got 2$"):
        t.with_column("x", [1, 2])
    with pytest.raises(TypeError, match="'int' object is not an instance of 'str'"):
        t.with_column(1, [1, 2, 3])
    with pytest.raises(TypeError, match=r"^Table.with_column\(\) takes \d positional arguments but \d were given$"):
        t.with_column("x", [1, 2, 3], "m")


def test_with_columns():
    t = gralven.Table({"x": [1.0, 2.0, 3.0]}).with_units({"x": "m"})
    r = t.with_columns({"y": UnitArray([1.0, 2.0, 3.0], "g/t"), "x": [0.0, 0.0, 0.0]})
    assert r.column_names == ["x", "y"]
    assert r.units == {"y": "g/t"}  # the replaced x lost its unit
    with pytest.raises(InvalidInput, match="^expected 4 rows, found 3$"):
        t.with_columns({"y": [1.0, 2.0, 3.0, 4.0]})
    # Another table's units come along.
    other = gralven.Table({"z": [1.0, 2.0, 3.0]}).with_units({"z": "ft"})
    assert t.with_columns(other).units == {"x": "m", "z": "ft"}


def test_with_units():
    t = gralven.Table({"x": [1.0], "y": [2.0]}).with_units({"x": "m", "y": "t/m3"})
    assert t.units == {"x": "m", "y": "t/m3"}
    assert t.with_units({"x": None}).units == {"y": "t/m3"}
    with pytest.raises(InvalidInput, match="^column `q` not found$"):
        t.with_units({"q": "m"})
    with pytest.raises(InvalidInput, match="^unknown unit `Kg`; did you mean `mg`\\?$"):
        t.with_units({"x": "Kg"})
    with pytest.raises(TypeError, match="'list' object is not an instance of 'dict'"):
        t.with_units([("x", "m")])


def test_convert_units():
    t = gralven.Table({"d": [1.0, 2.5]}).with_units({"d": "m"})
    c = t.convert_units("d", to="cm")
    factor = _gralven._conversion("m", "cm")
    assert c["d"].values.tolist() == [1.0 * factor, 2.5 * factor]
    assert c.units == {"d": "cm"} and c._dtypes() == ["Float64"]


def test_convert_integer_column_keeps_nulls():
    src = with_unit(pa.table({"h": pa.array([10, None, 3], pa.int64())}), "h", "ft")
    c = gralven.Table(src).convert_units("h", to="m")
    col = pa.table(c).column("h")
    assert col.type == pa.float64() and col.null_count == 1
    assert col.to_pylist() == [10 * 0.3048, None, 3 * 0.3048]
    assert c.units == {"h": "m"}


@pytest.mark.parametrize(
    "units, to, message",
    [
        ({}, "cm", "column `d` has no unit"),
        ({"d": "m"}, "kg", "cannot convert length (m) to mass (kg)"),
        ({"d": "g/t"}, "ratio", "cannot convert grade (g/t) to ratio (ratio)"),
        ({"d": "m"}, "furlong", "unknown unit `furlong`"),
    ],
)
def test_convert_units_errors(units, to, message):
    t = gralven.Table({"d": [1.0]}).with_units(units)
    with pytest.raises(InvalidInput) as info:
        t.convert_units("d", to=to)
    assert str(info.value) == message


def test_convert_units_binding():
    t = gralven.Table({"d": [1.0]})
    with pytest.raises(TypeError, match=r"^Table.convert_units\(\) missing 1 required keyword "
                                        r"argument: 'to'$"):
        t.convert_units("d")
    with pytest.raises(InvalidInput, match="^column `q` not found$"):
        t.convert_units("q", to="m")


@pytest.mark.parametrize(
    "call, message",
    [(lambda: gralven.Table(), "Table.__init__() missing 1 required positional argument: 'data'"),
     (lambda: gralven.Table(dta={}), "Table.__init__() got an unexpected keyword argument 'dta'"),
     (lambda: gralven.Table({"x": [1.0]}).to_pandas(1),
      "Table.to_pandas() takes 0 positional arguments but 1 was given"),
     (lambda: gralven.Table({"x": [1.0]})._dtypes(x=1),
      "Table._dtypes() got an unexpected keyword argument 'x'")],
)
def test_binding_errors_of_the_constructor_and_plain_methods(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_constructor_and_exports_take_keywords():
    t = gralven.Table(data={"x": [1.0, 2.0]})
    assert len(t) == 2
    assert pa.table(t).column("x").to_pylist() == [1.0, 2.0]
    schema, array = t.__arrow_c_array__(requested_schema=None)
    assert pa.RecordBatch._import_from_c_capsule(schema, array).num_rows == 2


# --- project defaults --------------------------------------------------------------------


def test_constructor_fills_project_defaults(clean_defaults):
    gralven.set_units(columns={"Au": "g/t"})
    t = gralven.Table({"Au": [1.0], "Cu": [1.0]})
    assert t.units == {"Au": "g/t"}
    assert gralven.Table({"Au": UnitArray([1.0], "ppm")}).units == {"Au": "ppm"}
    # A copy of a table gets defaults for its unlabelled columns only.
    plain = gralven.Table({"x": [1.0]}).with_columns({"Au": [2.0]})
    assert plain.units == {}
    assert gralven.Table(plain).units == {"Au": "g/t"}
    # with_column and with_columns apply no defaults.
    assert gralven.Table({"x": [1.0]}).with_column("Au", [1.0]).units == {}


def test_restored_default_that_does_not_parse_fails_the_next_fill(clean_defaults):
    _gralven._restore_unit_defaults({"Au": "kgg"}, None)
    with pytest.raises(InvalidInput, match="unknown unit `kgg`"):
        gralven.Table({"Au": [1.0]})
    assert gralven.Table({"Cu": [1.0]}).units == {}


# --- Exports that run out of memory ---------------------------------------------------

WIDE_EXPORT_UNDER_LIMIT = textwrap.dedent("""
    import resource, sys
    import pyarrow as pa
    import gralven

    def mapped():
        for line in open("/proc/self/status"):
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024

    t = gralven.Table(pa.table({f"c{i}": pa.array([float(i)]) for i in range(100_000)}))
    resource.setrlimit(resource.RLIMIT_AS, (mapped() + int(sys.argv[1]), resource.RLIM_INFINITY))
    try:
        pa.table(t)
    except MemoryError as e:
        print("MemoryError", e)
    else:
        print("exported")
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    back = pa.table(t)
    print(back.num_columns, back.column("c99999").to_pylist())
""")


@pytest.mark.skipif(not sys.platform.startswith("linux") or "libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="needs an address-space limit, which AddressSanitizer cannot run under")
@pytest.mark.parametrize("room_mb", [2, 16, 32])
def test_a_stream_export_out_of_memory_raises_memory_error(room_mb):
    # The consumer calls the stream through C callbacks, which an exception
    # cannot cross: the failure must come back as the stream's error code.
    out = subprocess.run([sys.executable, "-c", WIDE_EXPORT_UNDER_LIMIT, str(room_mb << 20)],
                         capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr[-2000:]
    first, second = out.stdout.splitlines()
    assert first in ("MemoryError out of memory", "exported")
    # The table is untouched and exports again once there is room.
    assert second == "100000 [99999.0]"
