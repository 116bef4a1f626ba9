"""Ctrl-C while an Arrow stream is read: KeyboardInterrupt, also when the
producer behind the stream catches it and fails on its own (whose words then
come along), and nothing half built."""

import signal

import numpy as np
import pyarrow as pa
import pytest

import gralven
from gralven import PointSet

SCHEMA = pa.schema({"x": pa.float64(), "y": pa.float64()})
FIRST = pa.record_batch({"x": [1.0], "y": [2.0]}, schema=SCHEMA)
SECOND = pa.record_batch({"x": [3.0], "y": [4.0]}, schema=SCHEMA)
PREFIX = "the stream's producer then failed: "


class CStream:
    """Another library's stream over a reader: only the C stream interface,
    which hands on a producer's failure as a text."""

    def __init__(self, reader):
        self.reader = reader

    def __arrow_c_stream__(self, requested_schema=None):
        return self.reader.__arrow_c_stream__(requested_schema)


class Closed(Exception):
    pass


def closes_its_connection(interrupt):
    raise Closed("the connection to the database closed") from interrupt


def lets_it_through(interrupt):
    raise interrupt


def producer(on_ctrl_c):
    """A reader over a generator that gives one batch, then meets Ctrl-C (a
    real SIGINT, answered inside it by the interpreter's handler) and does
    `on_ctrl_c` with the KeyboardInterrupt."""

    def batches():
        yield FIRST
        try:
            signal.raise_signal(signal.SIGINT)
        except KeyboardInterrupt as e:
            on_ctrl_c(e)
        yield SECOND

    return pa.RecordBatchReader.from_batches(SCHEMA, batches())


def written(tmp_path, stream):
    gralven.write_parquet(tmp_path / "t.parquet", stream)


# Every reader of a stream, given the folder of a file it may write.
READERS = {
    "Table": lambda tmp, s: gralven.Table(s),
    "PointSet.from_table": lambda tmp, s: PointSet.from_table(s, x="x", y="y"),
    "PointSet": lambda tmp, s: PointSet(s),
    "with_column values": lambda tmp, s: PointSet(np.zeros((2, 3))).with_column("v", s),
    "write_parquet": written,
}

SOURCES = {"a C stream": CStream, "a pyarrow reader": lambda reader: reader}


@pytest.mark.parametrize("source", SOURCES)
@pytest.mark.parametrize("reader", READERS)
def test_a_producer_failing_after_ctrl_c_gives_keyboard_interrupt_with_its_words(
        tmp_path, reader, source):
    (tmp_path / "t.parquet").write_bytes(b"old contents")
    with pytest.raises(KeyboardInterrupt) as info:
        READERS[reader](tmp_path, SOURCES[source](producer(closes_its_connection)))
    notes = [n for n in getattr(info.value, "__notes__", []) if n.startswith(PREFIX)]
    assert len(notes) == 1, info.value.__notes__
    assert "the connection to the database closed" in notes[0]
    assert not notes[0].endswith("\n")
    if source == "a pyarrow reader":
        # The very exception raised, with its traceback, is the context.
        assert type(info.value.__context__) is Closed
        assert not info.value.__suppress_context__
    else:
        # The C stream's text is all there is: the note, not an exception
        # made up from it, is what the traceback shows.
        assert not isinstance(info.value.__context__, Closed)
        assert info.value.__suppress_context__
    # Nothing written over the old file, and nothing beside it.
    assert (tmp_path / "t.parquet").read_bytes() == b"old contents"
    assert [p.name for p in tmp_path.iterdir()] == ["t.parquet"]


@pytest.mark.parametrize("reader", READERS)
def test_ctrl_c_let_through_a_c_stream_shows_no_made_up_exception(tmp_path, reader):
    with pytest.raises(KeyboardInterrupt) as info:
        READERS[reader](tmp_path, CStream(producer(lets_it_through)))
    assert info.value.__suppress_context__
    assert [n for n in info.value.__notes__ if n.startswith(PREFIX)]
