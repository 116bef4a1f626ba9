"""A table given as coordinates reads as an array of all its columns, each a
coordinate. A column argument of the same call that names one of them would
read that coordinate again as its values, so it is refused, pointing to
PointSet.from_table; a table of coordinates alone keeps working, also one
that NumPy cannot read (a dict, a Table, an Arrow stream or array). A
GeoDataFrame is told how to give x and y, and a column argument that names
no column of a frame is a MissingColumn whatever the frame's library."""

import asyncio
import importlib
import os
import pathlib
import re
import signal
import sys
import tempfile
import types

import numpy as np
import pandas as pd
import polars as pl
import pyarrow as pa
import pytest

import gralven
from gralven import PointSet, Search, Variogram, _gralven, describe, detrend, experimental_variogram
from gralven.errors import InvalidInput, MissingColumn
from gralven.estimation import InverseDistance, OrdinaryKriging

RNG = np.random.default_rng(11)
X, Y = RNG.uniform(0, 100, (2, 40))
Z = RNG.uniform(-5, 5, 40)
AU = RNG.lognormal(0.0, 0.5, 40)
W = RNG.uniform(0.5, 1.5, 40)
ROCK = (np.arange(40) % 2).astype(float)
TARGETS = np.array([[20.0, 30.0, 0.0], [55.0, 45.0, 0.0], [80.0, 70.0, 0.0]])
HINT = "give PointSet.from_table(table, x=..., y=...) as the coordinates"

KINDS = {
    "pandas": pd.DataFrame,
    "polars": pl.DataFrame,
    "pyarrow": pa.table,
    "dict": dict,
    "Table": gralven.Table,
}


def table(kind, **columns):
    return KINDS[kind]({k: np.asarray(v) for k, v in columns.items()})


def column_message(what, name):
    return (f'^{re.escape(what)} names column "{name}" of the coordinates table, whose every '
            f"column is a coordinate; {re.escape(HINT)}$")


def model():
    return Variogram([("spherical", 1.0, 60.0)], nugget=0.1)


def search():
    return Search(70.0, max_samples=12)


# (call on a table of x, y and the named column, which NumPy reads as z; the
# argument naming the column and the column).
CALLS = {
    "OrdinaryKriging.fit values": (lambda t: OrdinaryKriging(model(), search()).fit(t, "au"),
                                   "values", "au"),
    "InverseDistance.fit values": (lambda t: InverseDistance(search()).fit(t, "au"), "values",
                                   "au"),
    # Reads the values before the coordinates.
    "experimental_variogram values": (
        lambda t: experimental_variogram(t, "au", lag=10.0, max_lag=50.0), "values", "au"),
    "OrdinaryKriging.fit domain_column": (
        lambda t: OrdinaryKriging(model(), search()).fit(t, AU, domain_column="rock"),
        "domain_column", "rock"),
    "detrend weights": (lambda t: detrend(t, AU, bandwidth=30.0, weights="w"), "weights", "w"),
}


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("call", CALLS)
def test_a_column_argument_naming_a_column_of_a_coordinates_table_is_refused(kind, call):
    run, what, name = CALLS[call]
    t = table(kind, x=X, y=Y, **{name: {"au": AU, "w": W, "rock": ROCK}[name]})
    with pytest.raises(InvalidInput, match=column_message(what, name)):
        run(t)
    # Only the two columns of coordinates: the name is still a coordinate.
    with pytest.raises(InvalidInput, match=column_message("values", "y")):
        OrdinaryKriging(model(), search()).fit(table(kind, x=X, y=Y), "y")


@pytest.mark.parametrize("kind", ["pandas", "polars", "pyarrow"])
def test_a_table_of_coordinates_alone_still_works(kind):
    for columns in ({"x": X, "y": Y}, {"x": X, "y": Y, "z": Z}):
        coords = np.column_stack(list(columns.values()))
        t = table(kind, **columns)
        expected = OrdinaryKriging(model(), search()).fit(coords, AU).predict(TARGETS)
        got = OrdinaryKriging(model(), search()).fit(t, AU).predict(TARGETS)
        np.testing.assert_array_equal(got, expected)
        np.testing.assert_array_equal(
            InverseDistance(search()).fit(t, AU).predict(TARGETS),
            InverseDistance(search()).fit(coords, AU).predict(TARGETS))
        assert (experimental_variogram(t, AU, lag=10.0, max_lag=50.0).gammas.tolist()
                == experimental_variogram(coords, AU, lag=10.0, max_lag=50.0).gammas.tolist())


@pytest.mark.parametrize("kind", ["pandas", "polars", "pyarrow"])
def test_a_table_of_too_many_columns_points_to_from_table(kind):
    t = table(kind, x=X, y=Y, z=Z, au=AU)
    with pytest.raises(InvalidInput, match="^" + re.escape(
            f"coordinates need 2 or 3 columns, got 4; {HINT}") + "$"):
        OrdinaryKriging(model(), search()).fit(t, AU)
    # An array says what it said.
    with pytest.raises(InvalidInput, match="^coordinates need 2 or 3 columns, got 4$"):
        OrdinaryKriging(model(), search()).fit(np.column_stack([X, Y, Z, AU]), AU)


@pytest.mark.parametrize("kind", KINDS)
def test_the_table_made_a_point_set_names_its_columns(kind):
    points = PointSet.from_table(table(kind, x=X, y=Y, au=AU), x="x", y="y")
    expected = OrdinaryKriging(model(), search()).fit(np.column_stack([X, Y]), AU)
    got = OrdinaryKriging(model(), search()).fit(points, "au")
    np.testing.assert_array_equal(got.predict(TARGETS), expected.predict(TARGETS))


def test_a_table_is_coordinates_only_for_its_own_call():
    frame = pd.DataFrame({"x": X, "y": Y})
    OrdinaryKriging(model(), search()).fit(frame, AU)
    # The same frame as plain data of another call lends its columns.
    assert describe("x", data=frame)["mean"] == pytest.approx(X.mean())


# ---- tables that NumPy cannot read, read as their Arrow table ---------------------------------

class Stream:
    """An Arrow stream and nothing else: no array protocol, no columns by name."""

    def __init__(self, table):
        self.table = table

    def __arrow_c_stream__(self, requested_schema=None):
        return self.table.__arrow_c_stream__(requested_schema)


class ArrayExporter:
    """A record batch as one struct array and nothing else."""

    def __init__(self, batch):
        self.batch = batch

    def __arrow_c_array__(self, requested_schema=None):
        return self.batch.__arrow_c_array__(requested_schema)


# Tables NumPy cannot read, each made afresh, since a stream is read once.
UNREAD_BY_NUMPY = {
    "RecordBatchReader": lambda c: pa.RecordBatchReader.from_batches(
        pa.table(c).schema, pa.table(c).to_batches(max_chunksize=7)),
    "stream": lambda c: Stream(pa.table(c)),
    "array exporter": lambda c: ArrayExporter(pa.record_batch(c)),
    "dict": dict,
    "Table": gralven.Table,
}

SQUARE = [(20.0, 20.0), (70.0, 20.0), (70.0, 70.0), (20.0, 70.0)]

# Every kind of call that takes coordinates, by the result it gives.
COORDINATE_CALLS = {
    "PointSet": lambda c: PointSet(c).coords,
    "predict targets": lambda c: OrdinaryKriging(model(), search()).fit(
        np.column_stack([X, Y]), AU).predict(c),
    "Polylines.contains": lambda c: gralven.Polylines([SQUARE], closed=True).contains(c),
    "BlockModel.row_at": lambda c: gralven.BlockModel((0, 0, -10), (10, 10, 20),
                                                      (10, 10, 1)).row_at(c),
}


@pytest.mark.parametrize("kind", UNREAD_BY_NUMPY)
@pytest.mark.parametrize("call", COORDINATE_CALLS)
def test_a_table_numpy_cannot_read_gives_its_columns_as_coordinates(kind, call):
    make, run = UNREAD_BY_NUMPY[kind], COORDINATE_CALLS[call]
    for columns in ({"x": X, "y": Y}, {"x": X, "y": Y, "z": Z}):
        expected = run(np.column_stack(list(columns.values())))
        np.testing.assert_array_equal(run(make(columns)), expected)


@pytest.mark.parametrize("kind", UNREAD_BY_NUMPY)
def test_a_table_numpy_cannot_read_is_checked_as_an_array_is(kind):
    make = UNREAD_BY_NUMPY[kind]
    with pytest.raises(InvalidInput, match="^" + re.escape(
            f"coordinates need 2 or 3 columns, got 4; {HINT}") + "$"):
        PointSet(make({"x": X, "y": Y, "z": Z, "au": AU}))
    with pytest.raises(InvalidInput, match="^column rock is not numeric$"):
        PointSet(make({"x": X, "rock": np.array(["a", "b"] * 20)}))
    # A null is NaN, refused where NaN is; an infinity is refused also where
    # NaN is taken.
    with_null = {"x": pa.array([1.0, None]), "y": [2.0, 3.0]}
    with pytest.raises(InvalidInput, match="^coordinates must be finite$"):
        PointSet(make(with_null if kind != "dict" else {"x": [1.0, np.nan], "y": [2.0, 3.0]}))
    if kind != "dict":
        np.testing.assert_array_equal(_gralven._testing.coords_or_nan(make(with_null)),
                                      [[1.0, 2.0, 0.0], [np.nan, 3.0, 0.0]])
    with pytest.raises(InvalidInput, match="^coordinates must be finite$"):
        _gralven._testing.coords_or_nan(make({"x": [1.0, np.inf], "y": [2.0, 3.0]}))
    # Nor a column argument naming one of its columns; a stream has no
    # columns to look up by name at all.
    refusal = (column_message("values", "y") if kind in ("dict", "Table") else
               '^values names column "y"; that needs a container$')
    with pytest.raises(InvalidInput, match=refusal):
        OrdinaryKriging(model(), search()).fit(make({"x": X, "y": Y}), "y")


def chunked_table(columns):
    t = pa.table(columns)
    return pa.Table.from_batches(t.to_batches(max_chunksize=2))


# pyarrow tables of numbers, which NumPy would read through pyarrow's own
# conversion and which are read from their columns instead.
PYARROW_NUMBERS = {"Table": pa.table, "RecordBatch": pa.record_batch, "Table of chunks": chunked_table}


@pytest.mark.parametrize("kind", PYARROW_NUMBERS)
def test_a_pyarrow_table_of_numbers_gives_the_points_numpy_reads(kind):
    columns = {"x": pa.array([2**53 + 1, -7, 0, 5, None], pa.int64()),
               "y": pa.array([1.5, 2.25, -0.0, None, 1e-40], pa.float32()),
               "z": pa.array([0, 255, 7, 1, 2], pa.uint8())}
    table = PYARROW_NUMBERS[kind](columns)
    expected = np.asarray(table).astype(float)
    assert np.isnan(expected).sum() == 2
    np.testing.assert_array_equal(_gralven._testing.coords_or_nan(table), expected)
    with pytest.raises(InvalidInput, match="^coordinates must be finite$"):
        PointSet(table)


def test_an_empty_dict_is_no_coordinates():
    with pytest.raises(InvalidInput, match="^" + re.escape(
            f"coordinates need 2 or 3 columns, got 0; {HINT}") + "$"):
        PointSet({})


# Real interval midpoints (UTM metres), repeated 16 times a hundred metres
# apart: 81,552 rows.
TOM_ZONE = pathlib.Path(__file__).parents[1] / "modeling" / "data" / "tom_zone_unit.npz"


@pytest.fixture(scope="module")
def midpoints():
    p = np.load(TOM_ZONE)["points"]
    return np.concatenate([p + [100.0 * k, 0.0, 0.0] for k in range(16)])


def uneven_stream(columns, sizes):
    """A reader of the columns in batches of the given sizes: some longer
    than the rows read at a time, some empty, one boundary on one."""
    table = pa.table(columns)
    starts = np.cumsum([0] + sizes)
    assert starts[-1] == len(table)
    batches = [pa.RecordBatch.from_arrays([c.chunk(0) for c in table.slice(a, n).combine_chunks().columns],
                                          schema=table.schema) for a, n in zip(starts, sizes)]
    return pa.RecordBatchReader.from_batches(table.schema, batches)


@pytest.mark.parametrize("sizes", [[70_000, 0, 1, 11_551], [65_536, 16_016, 0]],
                         ids=["across pieces", "on a piece"])
def test_a_long_stream_of_uneven_batches_gives_its_rows_as_they_are(midpoints, sizes):
    n = len(midpoints)
    x, y, z = midpoints.T
    missing = np.zeros(n, bool)
    missing[[5, 65_536, n - 1]] = True  # in the first piece, opening the second, the last row
    columns = {"x": x, "y": pa.array(y, mask=missing), "z": np.round(z).astype(np.int32)}
    nan_y = np.where(missing, np.nan, y)
    expected = np.column_stack([x, nan_y, np.round(z)])
    np.testing.assert_array_equal(_gralven._testing.coords_or_nan(uneven_stream(columns, sizes)), expected)
    with pytest.raises(InvalidInput, match="^coordinates must be finite$"):
        PointSet(uneven_stream(columns, sizes))
    whole = gralven.Table(uneven_stream(columns, sizes)).to_pyarrow()
    assert whole.equals(pa.table(columns)) and whole.column("y").null_count == 3
    # The coordinate columns of from_table hold no nulls; where one does, it
    # is refused whichever piece holds it.
    given = {**columns, "y": y, "au": np.arange(n, dtype=float)}
    p = PointSet.from_table(uneven_stream(given, sizes), x="x", y="y", z="z")
    np.testing.assert_array_equal(p.coords, np.column_stack([x, y, np.round(z)]))
    np.testing.assert_array_equal(p["au"], np.arange(n))
    for row in (5, 65_536, n - 1):
        with_null = {**given, "y": pa.array(y, mask=np.arange(n) == row)}
        with pytest.raises(InvalidInput, match="^coordinate column `y` must be numeric without nulls$"):
            PointSet.from_table(uneven_stream(with_null, sizes), x="x", y="y", z="z")
    # An infinity is refused also in the last piece, where NaN is taken.
    infinite = {**columns, "x": np.where(np.arange(n) == n - 2, np.inf, x)}
    with pytest.raises(InvalidInput, match="^coordinates must be finite$"):
        _gralven._testing.coords_or_nan(uneven_stream(infinite, sizes))


# ---- failures inside an exporter or its stream ------------------------------------------------

def exporter(method, error):
    """An object whose own Arrow method `method` raises `error`."""
    def fail(self, requested_schema=None):
        raise error
    return type("Exporter", (), {method: fail})()


# Every call that reads a table, with the Arrow method it calls.
TABLE_TAKERS = {
    **{name: (call, "__arrow_c_stream__") for name, call in COORDINATE_CALLS.items()},
    "Table": (gralven.Table, "__arrow_c_stream__"),
    "Table of an array exporter": (gralven.Table, "__arrow_c_array__"),
    "PointSet of an array exporter": (COORDINATE_CALLS["PointSet"], "__arrow_c_array__"),
}


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit, MemoryError])
@pytest.mark.parametrize("taker", TABLE_TAKERS)
def test_ctrl_c_or_no_memory_in_an_exporter_passes_as_it_came(taker, error):
    # They say nothing about the object: no InvalidInput that `except
    # ValueError` would swallow.
    call, method = TABLE_TAKERS[taker]
    raised = error()
    with pytest.raises(error) as info:
        call(exporter(method, raised))
    assert info.value is raised


@pytest.mark.parametrize("error", [ValueError("no table here"), RuntimeError("no table here")])
@pytest.mark.parametrize("taker", TABLE_TAKERS)
def test_an_exporter_that_fails_is_no_table_for_its_reason(taker, error):
    call, method = TABLE_TAKERS[taker]
    with pytest.raises(InvalidInput, match="^expected an Arrow-compatible table or a dict of "
                                           "arrays: no table here$") as info:
        call(exporter(method, error))
    assert info.value.__cause__ is error


def stream_failing_midway(error):
    """A reader over a generator that gives one batch of x and y, then raises."""
    schema = pa.schema({"x": pa.float64(), "y": pa.float64()})

    def batches():
        yield pa.record_batch({"x": [1.0], "y": [2.0]}, schema=schema)
        raise error

    return pa.RecordBatchReader.from_batches(schema, batches())


def written(stream):
    with tempfile.TemporaryDirectory() as folder:
        gralven.write_parquet(os.path.join(folder, "t.parquet"), stream)


STREAM_READERS = {
    **{name: call for name, call in COORDINATE_CALLS.items()},
    "Table": gralven.Table,
    "PointSet.from_table": lambda s: PointSet.from_table(s, x="x", y="y"),
    "with_column values": lambda s: PointSet(np.zeros((1, 3))).with_column("v", s),
    # Kept as its batches.
    "write_parquet": written,
}


class Cancelled(BaseException):
    """A framework's own cancellation: no Exception, so no fault of the data."""


class Counted(BaseException):
    """A cancellation whose constructor has a side effect: it counts its calls."""

    made = 0

    def __init__(self, *args):
        Counted.made += 1
        super().__init__(*args)


class Scoped(BaseException):
    """A cancellation whose constructor takes more than its text."""

    def __init__(self, scope, reason):
        super().__init__(f"{scope} closed: {reason}")
        self.scope = scope


def noted(error, *notes):
    for note in notes:
        error.add_note(note)
    return error


@pytest.fixture
def notebook(tmp_path, monkeypatch):
    """A module of the session that defines a cancellation, as a notebook's
    imported helper does; reloading it makes its name mean a new class."""
    (tmp_path / "notebook_helpers.py").write_text("class Stop(BaseException):\n    pass\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.delitem(sys.modules, "notebook_helpers", raising=False)
    module = importlib.import_module("notebook_helpers")
    yield module
    sys.modules.pop("notebook_helpers", None)


def reloaded(module):
    error = module.Stop("scope closed")
    importlib.reload(module)
    assert module.Stop is not type(error)
    return error


ITSELF = "itself"

# What Python code behind a pyarrow reader raises (made from the notebook
# module), and what reading the stream raises for it: Ctrl-C, an exit, every
# other BaseException that is no Exception and MemoryError as the very
# object raised, whatever its class's name now means, its constructor or its
# text; every other exception as the data's fault, chained to it, whatever
# its text or notes name.
RAISED_BEHIND_A_READER = {
    "Ctrl-C": (lambda m: KeyboardInterrupt(), ITSELF),
    "Ctrl-C with a text": (lambda m: KeyboardInterrupt("stop"), ITSELF),
    "Ctrl-C with notes": (lambda m: noted(KeyboardInterrupt("stop"), "at row 2", "by hand"), ITSELF),
    "Ctrl-C with a NUL": (lambda m: KeyboardInterrupt("stop\0here"), ITSELF),
    "Ctrl-C in a group": (lambda m: BaseExceptionGroup("tasks", [KeyboardInterrupt("stop"),
                                                                 ValueError("bad")]), ITSELF),
    # pyarrow's reader hands on an exception whose own text is no UTF-8 as
    # the error of encoding it; inside a group the text is the member's.
    "Ctrl-C with a lone surrogate, in a group": (lambda m: BaseExceptionGroup(
        "tasks", [noted(KeyboardInterrupt("stop \udc80"), "at \udc80")]), ITSELF),
    "exit": (lambda m: SystemExit(), ITSELF),
    "exit with None": (lambda m: SystemExit(None), ITSELF),
    "exit with a status": (lambda m: SystemExit(3), ITSELF),
    "exit with a text of digits": (lambda m: SystemExit("003"), ITSELF),
    "exit with a text": (lambda m: SystemExit("stopped\nat row 2"), ITSELF),
    "GeneratorExit": (lambda m: GeneratorExit(), ITSELF),
    "asyncio cancellation": (lambda m: asyncio.CancelledError("task gone"), ITSELF),
    "own cancellation": (lambda m: Cancelled("scope closed\nby its owner"), ITSELF),
    "cancellation counting its constructions": (lambda m: Counted("scope closed"), ITSELF),
    "cancellation of two arguments": (lambda m: Scoped("outer", "by its owner"), ITSELF),
    "cancellation whose class was reloaded": (reloaded, ITSELF),
    "MemoryError": (lambda m: MemoryError("source failed"), ITSELF),
    "ValueError": (lambda m: ValueError("source failed"), InvalidInput),
    "RuntimeError": (lambda m: RuntimeError("source failed"), InvalidInput),
    "OSError": (lambda m: OSError(5, "source failed"), InvalidInput),
    "NotImplementedError": (lambda m: NotImplementedError("source failed"), InvalidInput),
    "group of faults": (lambda m: ExceptionGroup("tasks", [ValueError("bad")]), InvalidInput),
    "ValueError ending in a cancellation": (lambda m: ValueError("bad\nGeneratorExit"), InvalidInput),
    # A text that holds the stream's own separator and a traceback after it.
    "text holding a traceback of Ctrl-C": (lambda m: RuntimeError(
        ". Detail: Python exception: \nTraceback (most recent call last):\nKeyboardInterrupt"),
        InvalidInput),
    "text holding a traceback of a cancellation": (lambda m: RuntimeError(
        ". Detail: Python exception: \nTraceback (most recent call last):\n"
        f"{Cancelled.__module__}.Cancelled"), InvalidInput),
    "ValueError ending in Ctrl-C": (lambda m: ValueError("bad\nKeyboardInterrupt"), InvalidInput),
    "ValueError ending in an exit": (lambda m: ValueError("bad\nSystemExit"), InvalidInput),
    "RuntimeError ending in an exit": (lambda m: RuntimeError("bad\nSystemExit: 3"), InvalidInput),
    "note naming Ctrl-C": (lambda m: noted(RuntimeError(), "KeyboardInterrupt"), InvalidInput),
    "note naming an exit": (lambda m: noted(RuntimeError("x"), "SystemExit: x"), InvalidInput),
}


@pytest.mark.parametrize("case", RAISED_BEHIND_A_READER)
@pytest.mark.parametrize("reader", STREAM_READERS)
def test_an_exception_behind_a_pyarrow_reader_comes_out_as_the_object_raised(reader, case,
                                                                            notebook):
    make, outcome = RAISED_BEHIND_A_READER[case]
    error = make(notebook)
    made = Counted.made
    with pytest.raises(BaseException) as info:
        STREAM_READERS[reader](stream_failing_midway(error))
    # Nothing is made again from the exception's name or text.
    assert Counted.made == made
    if outcome is ITSELF:
        assert info.value is error
    else:
        e = info.value
        assert type(e) is InvalidInput and e.__cause__ is error
        reason = str(error) or type(error).__name__
        assert str(e) == ("values: " if reader == "with_column values" else "") + reason


# Another exporter's stream over the same reader hands on what was raised
# only as a text, never read for a class to make: the data's fault whatever
# the text names.
TEXT_ONLY_FAILURES = {
    "Ctrl-C": lambda m: KeyboardInterrupt("stop"),
    "exit with a status": lambda m: SystemExit(3),
    "cancellation counting its constructions": lambda m: Counted("scope closed"),
    "cancellation whose class was reloaded": reloaded,
}


@pytest.mark.parametrize("case", TEXT_ONLY_FAILURES)
def test_an_exception_behind_another_stream_is_the_datas_fault(case, notebook):
    error = TEXT_ONLY_FAILURES[case](notebook)
    made = Counted.made
    with pytest.raises(BaseException) as info:
        gralven.Table(Stream(stream_failing_midway(error)))
    assert Counted.made == made
    assert type(info.value) is InvalidInput, repr(info.value)
    assert str(error) in str(info.value)
    # The stream's report, as a builtin exception of Arrow's kind of failure.
    assert type(info.value.__cause__).__module__ == "builtins"
    assert str(info.value.__cause__) in str(info.value)


def stream_stopped_by_ctrl_c():
    """A reader over a generator that gives one batch of x and y, then meets
    Ctrl-C: a real SIGINT, which the handler in force answers inside it."""
    schema = pa.schema({"x": pa.float64(), "y": pa.float64()})

    def batches():
        yield pa.record_batch({"x": [1.0], "y": [2.0]}, schema=schema)
        signal.raise_signal(signal.SIGINT)
        yield pa.record_batch({"x": [3.0], "y": [4.0]}, schema=schema)

    return pa.RecordBatchReader.from_batches(schema, batches())


def stopped_by_its_owner(signum, frame):
    raise Cancelled("stopped by its owner")


# The SIGINT handler in force, what Ctrl-C behind another library's stream
# comes out as, and what the stream's report of it (chained to that) says:
# with the interpreter's own handler, KeyboardInterrupt; with a handler of
# one's own, whose exception the stream hands on as a text only, the data's
# fault with that text.
SIGINT_HANDLERS = {
    "the interpreter's": (signal.default_int_handler, KeyboardInterrupt, "KeyboardInterrupt"),
    "one's own": (stopped_by_its_owner, InvalidInput, "stopped by its owner"),
}


@pytest.mark.parametrize("handler", SIGINT_HANDLERS)
@pytest.mark.parametrize("reader", [r for r in STREAM_READERS if r != "write_parquet"])
def test_ctrl_c_behind_another_stream_is_told_by_the_signal_not_the_text(reader, handler):
    installed, raised, text = SIGINT_HANDLERS[handler]
    previous = signal.signal(signal.SIGINT, installed)
    try:
        with pytest.raises(BaseException) as info:
            STREAM_READERS[reader](Stream(stream_stopped_by_ctrl_c()))
        assert type(info.value) is raised, repr(info.value)
        assert text in str(info.value.__cause__ or info.value.__context__)
        # The handler counts no more SIGINTs, and hands them on as before.
        assert signal.getsignal(signal.SIGINT) is installed
        with pytest.raises(raised if raised is KeyboardInterrupt else Cancelled):
            signal.raise_signal(signal.SIGINT)
    finally:
        signal.signal(signal.SIGINT, previous)


# ---- a geopandas GeoDataFrame -----------------------------------------------------------------

class GeoFrame(pd.DataFrame):
    """What the readers see of a geopandas GeoDataFrame, without geopandas: a
    pandas frame with a column of shapely shapes, whose name it keeps in
    `_geometry_column_name`, and a `geometry` whose x and y are columns."""

    _metadata = ["_geometry_column_name"]

    @property
    def _constructor(self):
        return GeoFrame

    @property
    def geometry(self):
        shapes = self[self._geometry_column_name]
        return types.SimpleNamespace(x=pd.Series([p.x for p in shapes], index=self.index),
                                     y=pd.Series([p.y for p in shapes], index=self.index))


def geo_frame(name):
    shapely = pytest.importorskip("shapely")
    df = GeoFrame({"au": AU, name: [shapely.Point(x, y) for x, y in zip(X, Y)]})
    df._geometry_column_name = name
    return df


@pytest.mark.parametrize("name", ["geometry", "geom"])
def test_a_geodataframe_is_told_how_to_give_x_and_y(name):
    df = geo_frame(name)
    advice = f'df.drop(columns="{name}").assign(x=df.geometry.x, y=df.geometry.y)'
    as_coordinates = (f'coordinates: column "{name}" holds geometries, not numbers; give '
                      f'PointSet.from_table({advice}, x="x", y="y") as the coordinates')
    for call in (lambda: PointSet(df),
                 lambda: OrdinaryKriging(model(), search()).fit(df, "au"),
                 lambda: OrdinaryKriging(model(), search()).fit(np.column_stack([X, Y]),
                                                                AU).predict(df)):
        with pytest.raises(InvalidInput, match="^" + re.escape(as_coordinates) + "$"):
            call()
    with pytest.raises(InvalidInput, match="^" + re.escape(
            f'column "{name}" holds geometries, which are not Arrow data; give lines and '
            f"polygons as Polylines(df), its other columns the attributes, or the x and y of "
            f"points as columns: {advice}") + "$"):
        PointSet.from_table(df, x="x", y="y")
    # The advice, followed, gives the points and the other columns.
    points = PointSet.from_table(eval(advice, {"df": df}), x="x", y="y")
    np.testing.assert_array_equal(points.coords[:, :2], np.column_stack([X, Y]))
    assert points.attributes.column_names == ["au"]


# ---- a column argument naming no column -----------------------------------------------------


@pytest.mark.parametrize("kind", ["pandas", "polars", "pyarrow"])
def test_a_column_argument_naming_no_column_of_a_frame_is_a_missing_column(kind):
    # The frame is the coordinates.
    with pytest.raises(MissingColumn, match="^" + re.escape('no column "au"; columns: x, y') + "$"):
        OrdinaryKriging(model(), search()).fit(table(kind, x=X, y=Y), "au")
    # The frame lends its columns.
    with pytest.raises(MissingColumn, match="^" + re.escape(
            'no column "aux" (did you mean "au"?); columns: x, y, au') + "$"):
        describe("aux", data=table(kind, x=X, y=Y, au=AU))
