"""Ctrl-C while an Arrow stream is read, or while its rows are put together
afterwards: KeyboardInterrupt, also when the producer behind the stream
catches it and fails on its own (whose words then come along), also when a
thread of the program sends it, and nothing half built."""

import os
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pyarrow as pa
import pytest

import gralven
from gralven import PointSet
from gralven import _gralven as engine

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


# ---- a Ctrl-C sent by a thread of the program once the stream is read ------------------

# Eight batches of ten points, and what a whole read of them gives.
BATCHES = [pa.record_batch({"x": np.arange(10.0) + 10 * k, "y": -np.arange(10.0) - 10 * k},
                           schema=SCHEMA) for k in range(8)]
XY = np.column_stack([np.arange(80.0), -np.arange(80.0)])
XYZ = np.column_stack([XY, np.zeros(80)])
EIGHTY = PointSet(np.zeros((80, 3)))


def reader():
    return pa.RecordBatchReader.from_batches(SCHEMA, iter(BATCHES))


def one_batch():
    return pa.RecordBatchReader.from_batches(SCHEMA, iter([pa.concat_batches(BATCHES)]))


# Each case: the call, on a stream made afresh, whose first look at the
# engine's flag comes after the read (joining the batches, or gathering the
# points from them), its result as an array, and that result whole.
AFTER_THE_READ = {
    "Table of a C stream (join)": (lambda: np.asarray(gralven.Table(CStream(reader()))["x"]),
                                   XY[:, 0]),
    "Table of a pyarrow Table (join)": (
        lambda: np.asarray(gralven.Table(pa.Table.from_batches(BATCHES))["x"]), XY[:, 0]),
    "PointSet.from_table of a reader (join)": (
        lambda: PointSet.from_table(reader(), x="x", y="y").coords, XYZ),
    "PointSet.from_table of one batch (gathering)": (
        lambda: PointSet.from_table(one_batch(), x="x", y="y").coords, XYZ),
    "PointSet.from_table of a pyarrow Table (join)": (
        lambda: PointSet.from_table(pa.Table.from_batches(BATCHES), x="x", y="y").coords, XYZ),
    "PointSet.from_table of a pyarrow Table of one chunk (gathering)": (
        lambda: PointSet.from_table(pa.Table.from_batches([pa.concat_batches(BATCHES)]), x="x",
                                    y="y").coords, XYZ),
    "PointSet.from_table of a Table (gathering)": (
        lambda: PointSet.from_table(gralven.Table(pa.Table.from_batches(BATCHES)), x="x", y="y").coords,
        XYZ),
    "PointSet of a C stream (gathering)": (lambda: PointSet(CStream(reader())).coords, XYZ),
    "PointSet of a pyarrow Table (gathering)": (
        lambda: PointSet(pa.Table.from_batches(BATCHES)).coords, XYZ),
    "values of a chunked array (join)": (
        lambda: np.asarray(EIGHTY.with_column(
            "v", pa.chunked_array([b.column(0) for b in BATCHES]))["v"]), XY[:, 0]),
}


def stopped_by_a_thread(call, look, go_on=False):
    """Runs `call`, which must raise KeyboardInterrupt, while the work stands
    still at its `look`-th look at the flag and a thread of the program sends
    SIGINT, as a timer or a watchdog would: the thread needs the interpreter
    lock for that, which the call must let go. With `go_on`, the thread lets
    the work go on from there before it sends the signal. Whether the work
    still stood when the thread let it go, and the seconds from the signal
    to the answer."""
    still_held, sent = [], []

    def send():
        if engine._testing.wait_for_held_look(10.0):
            if go_on:
                still_held.append(engine._testing.release_held_look())
            sent.append(time.monotonic())
            os.kill(os.getpid(), signal.SIGINT)
        if not go_on:
            still_held.append(engine._testing.release_held_look())

    engine._testing.hold_at_look(look, 10.0)
    sender = threading.Thread(target=send)
    sender.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            try:
                call()
            finally:
                sender.join()
    finally:
        engine._testing.hold_at_look(0, 0.0)
    return still_held == [True], time.monotonic() - sent[0]


@pytest.mark.parametrize("name", AFTER_THE_READ)
def test_ctrl_c_from_a_thread_stops_the_work_after_the_read(name):
    # The signal comes at the work's first look at the flag.
    call, whole = AFTER_THE_READ[name]
    held, _ = stopped_by_a_thread(call, 1)
    # Sent while the work stood: the call itself answered it.
    assert held
    # The flag went down with the call, and nothing of it is left: the same
    # call gives the whole result.
    np.testing.assert_array_equal(call(), whole)


# ---- Ctrl-C does not wait for the gathered coordinates to go back ----------------------

# A million points in eight batches: 24 MB of coordinates, which a call stopped
# by Ctrl-C hands back to the system on a helper thread. Where pages go back
# slowly (4 KiB pages on a busy machine: seconds for gigabytes), the answer
# would wait otherwise; here the helper holds them for HOLD seconds, and the
# answer must come long before.
MILLION = pa.Table.from_batches(pa.table({"x": np.arange(1e6), "y": -np.arange(1e6)})
                                .to_batches(max_chunksize=125_000))
MILLION_TABLE = gralven.Table(MILLION)
MILLION_XYZ = np.column_stack([np.arange(1e6), -np.arange(1e6), np.zeros(10**6)])
HOLD = 20.0

LARGE = {
    "PointSet.from_table of a Table": lambda: PointSet.from_table(MILLION_TABLE, x="x", y="y"),
    "PointSet.from_table of a pyarrow Table": lambda: PointSet.from_table(MILLION, x="x", y="y"),
    "PointSet of a pyarrow Table": lambda: PointSet(MILLION),
}


def looks_of(call):
    # How many looks at the flag the call makes: a flag raised at any of them
    # stops it, one raised past the last does not.
    low, high = 0, 1000
    while high - low > 1:
        mid = (low + high) // 2
        engine._testing.interrupt_at_look(mid)
        try:
            call()
            high = mid
        except KeyboardInterrupt:
            low = mid
        finally:
            engine._testing.interrupt_at_look(0)
    return low


def fill_the_release_queue():
    """Drops sets of 24 MB while the releases are held, until the thread
    that frees them takes no more: a drop then frees its own set. How many
    wait on the thread."""
    for _ in range(200):
        before = engine._testing.releases_pending()
        PointSet(MILLION_XYZ)
        if engine._testing.releases_pending() == before:
            return before
    pytest.fail("the releases queue up without bound")


@pytest.mark.parametrize("queue", ["empty", "full"])
@pytest.mark.parametrize("when", ["during the gathering", "once the points are gathered"])
@pytest.mark.parametrize("name", LARGE)
def test_ctrl_c_is_answered_before_the_coordinates_go_back(name, when, queue):
    call = LARGE[name]
    looks = looks_of(call)
    # The gathering makes the last sixteen looks, one per piece.
    assert looks >= 16
    engine._testing.hold_releases(HOLD)
    try:
        # A full queue holds up a drop no more than an empty one when the
        # drop answers Ctrl-C: the coordinates join the queue all the same.
        waiting = fill_the_release_queue() if queue == "full" else 0
        if when == "during the gathering":
            held, answer = stopped_by_a_thread(call, looks - 8)
        else:
            # The work goes on from its last look and ends whole; the signal
            # comes as it ends, and the points it built are dropped.
            held, answer = stopped_by_a_thread(call, looks, go_on=True)
        # The coordinates, whole or in part, are still on their way back.
        assert engine._testing.releases_pending() >= waiting + 1
    finally:
        engine._testing.hold_releases(0.0)
    assert held
    # Well under a second on an idle machine; the margin is for loaded ones.
    assert answer < HOLD / 4
    engine._testing.wait_for_releases()
    assert engine._testing.releases_pending() == 0
    np.testing.assert_array_equal(call().coords, MILLION_XYZ)


# ---- The first Ctrl-C of a process --------------------------------------------------

# A fresh process whose helper for long calls runs (as any earlier long call
# leaves it), and whose new threads then wait HOLD seconds for a core, as they
# may on a busy machine. Ctrl-C comes at the given look of the call at hand,
# from a thread of the program; prints the seconds to the answer.
FIRST_CTRL_C = """
import os, signal, sys, threading, time
import numpy as np
import pyarrow as pa
import gralven
from gralven import PointSet
from gralven import _gralven as engine

signal.signal(signal.SIGINT, signal.default_int_handler)
name, look, hold = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
table = pa.Table.from_batches(pa.table({"x": np.arange(1e6), "y": -np.arange(1e6)})
                              .to_batches(max_chunksize=125_000))
ours = gralven.Table(table)
calls = {
    "PointSet.from_table of a Table": lambda: PointSet.from_table(ours, x="x", y="y"),
    "PointSet.from_table of a pyarrow Table": lambda: PointSet.from_table(table, x="x", y="y"),
    "PointSet of a pyarrow Table": lambda: PointSet(table),
}
# Under 16 MiB: freed at once, on no thread of its own.
PointSet(np.zeros((100_000, 3)))
engine._testing.hold_thread_starts(hold)
engine._testing.hold_at_look(look, 10.0)
sent = []

def send():
    if engine._testing.wait_for_held_look(10.0):
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)
    engine._testing.release_held_look()

sender = threading.Thread(target=send)
sender.start()
try:
    calls[name]()
except KeyboardInterrupt:
    print(time.monotonic() - sent[0])
sender.join()
"""


@pytest.mark.parametrize("name", LARGE)
def test_the_first_ctrl_c_of_a_process_waits_for_no_new_thread(name):
    # What the stopped gathering built goes back to the system on a thread
    # the process has not started yet: the answer comes without waiting for
    # that thread to come to a core.
    look = looks_of(LARGE[name]) - 8
    done = subprocess.run([sys.executable, "-c", FIRST_CTRL_C, name, str(look), str(HOLD)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    # Well under a second on an idle machine; the margin is for loaded ones.
    assert float(done.stdout) < HOLD / 4
