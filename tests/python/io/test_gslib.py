import numpy as np
import pyarrow as pa
import pytest

import gralven
from gralven import _gralven
from gralven.errors import FileError, InvalidInput


@pytest.fixture(autouse=True)
def clean_defaults():
    saved = _gralven._unit_defaults()
    _gralven._restore_unit_defaults({}, None)
    yield
    _gralven._restore_unit_defaults(*saved)


def write(tmp_path, text, name="t.dat"):
    p = tmp_path / name
    p.write_bytes(text.encode() if isinstance(text, str) else text)
    return p


def test_signatures():
    assert gralven.read_gslib.__text_signature__ == "(path, *, nodata=None, units=None)"
    assert gralven.write_gslib.__text_signature__ == "(path, table, *, nodata=...)"
    assert "nulls are written as `nodata`" in gralven.write_gslib.__doc__


def test_read(tmp_path):
    p = write(tmp_path, "\nDrill holes\n3 columns\nx\n\ngrade au\nAu\n1 2 3\n\n4 -999 6 7\nNA nan 9\n")
    t = gralven.read_gslib(p, units={"x": "m", "Au": "g/t"})
    table = pa.table(t)
    assert table.schema.metadata == {b"title": b"Drill holes"}
    assert table.column_names == ["x", "grade au", "Au"]
    assert all(f.type == pa.float64() for f in table.schema)
    assert table.to_pydict() == {"x": [1.0, 4.0, None], "grade au": [2.0, None, None], "Au": [3.0, 6.0, 9.0]}
    assert t.units == {"x": "m", "Au": "g/t"}
    gralven.set_units(columns={"x": "ft", "grade au": "ppm"})
    assert gralven.read_gslib(p, units={"x": "m"}).units == {"x": "m", "grade au": "ppm"}


@pytest.mark.parametrize(
    "nodata, expected",
    [
        (None, [None, None, None, 5.0]),
        ([], None),  # NA is then not a number
        ([-999, "na"], [None, None, -99.0, 5.0]),
        ([5.0, "NA"], [-999.0, None, -99.0, None]),
    ],
)
def test_nodata(tmp_path, nodata, expected):
    p = write(tmp_path, "t\n1\nv\n-999.0\nNA\n-99\n5\n")
    if expected is None:
        with pytest.raises(InvalidInput, match="^line 5: `NA` is not a number$"):
            gralven.read_gslib(p, nodata=nodata)
    else:
        assert pa.table(gralven.read_gslib(p, nodata=nodata)).column("v").to_pylist() == expected


@pytest.mark.parametrize(
    "text, message",
    [
        ("", "line 1: missing title"),
        ("\n\ntitle\n", "line 2: missing column count"),
        ("t\n3.0\n", "line 2: column count is not an integer"),
        ("t\n\n-3\n", "line 3: column count is not an integer"),
        ("t\n3\na\nb\n", "line 2: fewer column names than declared"),
        ("t\n2\na\nb\n1 2\n3\n", "line 6: expected 2 values, found 1"),
        ("t\n1\na\n1.5D3\n", "line 4: `1.5D3` is not a number"),
        ("t\n1\na\n1,5\n", "line 4: `1,5` is not a number"),
        ("t\n3\nx\ny\nx\n1 2 3\n", "line 5: duplicate column name \"x\""),
        ("t\n0\n\n1 2\n", "line 4: data line after a header of 0 columns"),
    ],
)
def test_malformed(tmp_path, text, message):
    with pytest.raises(InvalidInput) as info:
        gralven.read_gslib(write(tmp_path, text))
    assert str(info.value) == message


def test_file_errors(tmp_path):
    with pytest.raises(FileError):
        gralven.read_gslib(tmp_path / "missing.dat")
    with pytest.raises(FileError):
        gralven.read_gslib(write(tmp_path, b"t\n1\na\n\xff\n"))
    with pytest.raises(TypeError):
        gralven.read_gslib(write(tmp_path, "t\n0\n"), nodata="NA")


def test_write_default_and_given_nodata(tmp_path):
    p = tmp_path / "out.dat"
    table = pa.table({"x": [1.0, None, 0.1 + 0.2], "n": pa.array([1, 2, None], pa.int32())})
    gralven.write_gslib(p, table)
    assert p.read_text() == "gralven\n2\nx\nn\n1 1\n-999 2\n0.30000000000000004 -999\n"
    gralven.write_gslib(p, table, nodata=-99)
    assert p.read_text() == "gralven\n2\nx\nn\n1 1\n-99 2\n0.30000000000000004 -99\n"
    with pytest.raises(TypeError) as info:
        gralven.write_gslib(p, table, nodata="-99")
    assert info.value.__notes__ == ["while processing 'nodata'"]


def test_round_trip_keeps_title_names_and_nulls(tmp_path):
    p = write(tmp_path, "Survey 7\n2\nx\nAu\n1.5 -999\n2 3\n")
    t = gralven.read_gslib(p)
    out = tmp_path / "again.dat"
    gralven.write_gslib(out, t)
    assert out.read_text() == "Survey 7\n2\nx\nAu\n1.5 -999\n2 3\n"
    assert pa.table(gralven.read_gslib(out)).equals(pa.table(t))
    # A dict of NumPy arrays carries no title.
    gralven.write_gslib(out, {"a": np.array([1.0, 2.0])})
    assert out.read_text().splitlines()[0] == "gralven"


def test_refused_tables_leave_the_old_file(tmp_path):
    p = write(tmp_path, "old\n", "keep.dat")
    with pytest.raises(InvalidInput, match="^column `name` is not numeric$"):
        gralven.write_gslib(p, pa.table({"x": [1.0], "name": ["a"], "flag": [True]}))
    with pytest.raises(InvalidInput, match="holds a line break"):
        gralven.write_gslib(p, pa.table({"x\ny": [1.0]}))
    assert p.read_text() == "old\n"
    assert [x.name for x in tmp_path.iterdir()] == ["keep.dat"]
