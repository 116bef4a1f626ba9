import json
import os
import pathlib
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pyarrow as pa
import pyarrow.parquet as papq
import polars as pl
import pytest

import gralven
from gralven import _gralven, BlockModel, PointSet, Polylines, Table
from gralven.errors import FileError, InvalidInput


@pytest.fixture
def clean_defaults():
    saved = _gralven._unit_defaults()
    _gralven._restore_unit_defaults({}, None)
    yield
    _gralven._restore_unit_defaults(*saved)


def gralven_key(path):
    meta = papq.read_schema(path).metadata or {}
    value = meta.get(b"gralven")
    return None if value is None else value.decode()


def write_raw(path, columns, metadata=None):
    table = pa.table(columns)
    if metadata is not None:
        table = table.replace_schema_metadata({"gralven": metadata})
    papq.write_table(table, path, compression="zstd")


# --- round trips ------------------------------------------------------------------------


def test_point_set_round_trip(tmp_path, clean_defaults):
    coords = np.array([[0.5, 1.0, 2.0], [3.0, 4.0, 5.0], [6.0, 7.0, -8.0]])
    p = PointSet(coords, {"au": [1.0, np.nan, 3.0], "rock": ["a", "b", None]},
                 crs="EPSG:4326", length_unit="m").with_units({"au": "g/t"})
    path = tmp_path / "points.parquet"
    gralven.write_parquet(path, p)
    assert gralven_key(path) == '{"crs":"EPSG:4326","kind":"points","length_unit":"m"}'
    back = gralven.read_parquet(str(path))
    assert isinstance(back, PointSet)
    np.testing.assert_array_equal(back.coords, coords)
    assert back.crs == "EPSG:4326" and back.length_unit == "m"
    assert back.units == {"au": "g/t"}
    assert back.attributes.to_pyarrow().equals(p.attributes.to_pyarrow())
    # Other readers see the same values.
    assert pl.read_parquet(path)["x"].to_list() == [0.5, 3.0, 6.0]
    assert papq.read_table(path).column("rock").to_pylist() == ["a", "b", None]


def test_polylines_round_trip(tmp_path, clean_defaults):
    parts = [np.array([[0.0, 0.0, 1.0], [1.0, 0.0, 2.0]]), np.array([[0.0, 0.0], [1.0, 0.0], [1.0, 1.0]])]
    lines = Polylines(parts, closed=[False, True], features=[0, 1], attributes={"name": ["a", "b"]})
    path = tmp_path / "lines.parquet"
    gralven.write_parquet(path, lines)
    assert gralven_key(path) == '{"crs":null,"kind":"polylines","length_unit":null}'
    back = gralven.read_parquet(path)
    assert isinstance(back, Polylines)
    assert back.to_table().to_pyarrow().equals(lines.to_table().to_pyarrow())


@pytest.mark.parametrize("layout", ["regular", "masked", "subblocked"])
def test_block_model_round_trip(tmp_path, layout, clean_defaults):
    attrs = {"au": [0.5, 1.5, 2.5], "rock": ["ox", "fr", "ox"]}
    if layout == "regular":
        m = BlockModel((100, 200, 300), (5, 5, 2.5), (3, 1, 1), attributes=attrs, crs="EPSG:2193",
                       length_unit="m", rotation=(30.0, 0.0, 0.0))
    elif layout == "masked":
        m = BlockModel((0, 0, 0), (1, 1, 1), (2, 2, 2), index=np.array([1, 5, 7], dtype=np.uint64),
                       attributes=attrs, length_unit="ft")
    else:
        m = BlockModel.subblocked((0, 0, 0), (1, 1, 1), (2, 2, 2), np.array([3, 3, 4], dtype=np.uint64),
                                  np.array([[0, 0, 0, 0.5, 1, 1], [0.5, 0, 0, 1, 1, 1], [0, 0, 0, 1, 1, 1]]),
                                  subgrid=(2, 2, 2), attributes=attrs, length_unit="m")
    m = m.with_units({"au": "g/t"})
    path = tmp_path / "model.parquet"
    gralven.write_parquet(path, m)
    back = gralven.read_parquet(path)
    assert isinstance(back, BlockModel)
    assert repr(back) == repr(m)
    assert (back.origin, back.size, back.count, back.rotation) == (m.origin, m.size, m.count, m.rotation)
    assert back.crs == m.crs and back.length_unit == m.length_unit and back.units == {"au": "g/t"}
    assert back.attributes.to_pyarrow().equals(m.attributes.to_pyarrow())
    if layout != "regular":
        np.testing.assert_array_equal(back.index, m.index)
    if layout == "subblocked":
        np.testing.assert_array_equal(back.extents, m.extents)
    meta = json.loads(gralven_key(path))
    assert meta["layout"] == layout and meta["kind"] == "block_model"
    # pyarrow and polars read the same values, reserved columns included.
    assert papq.read_table(path).column("au").to_pylist() == [0.5, 1.5, 2.5]
    assert pl.read_parquet(path)["rock"].to_list() == ["ox", "fr", "ox"]


def test_regular_block_model_metadata_text(tmp_path):
    m = BlockModel((0, 0, 0), (5, 5, 2.5), (10, 20, 5), length_unit="m")
    path = tmp_path / "r.parquet"
    gralven.write_parquet(path, m)
    assert gralven_key(path) == (
        '{"count":[10,20,5],"crs":null,"kind":"block_model","layout":"regular","length_unit":"m",'
        '"origin":[0.0,0.0,0.0],"rotation":[0.0,0.0,0.0],"size":[5.0,5.0,2.5]}')
    assert papq.read_table(path).column_names == ["__gralven_index"]


def test_tables_round_trip(tmp_path, clean_defaults):
    data = pa.table({"a": np.arange(5, dtype=np.float64), "b": np.arange(5, dtype=np.int64),
                     "s": ["p", "q", None, "p", "r"]})
    path = tmp_path / "t.parquet"
    gralven.write_parquet(path, data)
    assert gralven_key(path) is None
    back = gralven.read_parquet(path)
    assert isinstance(back, Table) and back.num_rows == 5
    assert back.to_pyarrow().equals(data)
    assert pl.read_parquet(path).to_dict(as_series=False) == data.to_pydict()
    gralven.write_parquet(path, {"a": np.arange(3.0)})
    assert gralven.read_parquet(path).to_pyarrow().column("a").to_pylist() == [0.0, 1.0, 2.0]
    # A pyarrow table of several batches keeps them as row groups.
    two = pa.Table.from_batches([pa.record_batch({"x": [1.0, 2.0]}), pa.record_batch({"x": [3.0]})])
    gralven.write_parquet(path, two)
    assert [papq.ParquetFile(path).metadata.row_group(i).num_rows for i in range(2)] == [2, 1]
    assert gralven.read_parquet(path).to_pyarrow().column("x").to_pylist() == [1.0, 2.0, 3.0]


@pytest.mark.parametrize("compression", ["none", "zstd"])
def test_tables_of_many_row_groups_read_whole(tmp_path, compression):
    # Every column kind across row-group boundaries, nulls included, read as
    # one contiguous column each.
    rows = 2_500
    rng = np.random.default_rng(2)
    nulls = rng.uniform(size=rows) < 0.1
    data = pa.table({
        "f": pa.array(rng.normal(size=rows), mask=nulls),
        "i": pa.array(rng.integers(-5, 5, rows), pa.int64()),
        "u": pa.array(rng.integers(0, 9, rows).astype(np.uint32), mask=~nulls),
        "b": pa.array(rng.uniform(size=rows) < 0.5),
        "s": pa.array([None if n else f"v{k % 37}" for k, n in enumerate(nulls)]),
        "c": pa.array([f"c{k % 4}" for k in range(rows)]).dictionary_encode(),
        "l": pa.array([[float(k)] * (k % 3) for k in range(rows)]),
    })
    path = tmp_path / "groups.parquet"
    papq.write_table(data, path, row_group_size=300, compression=compression)
    assert papq.ParquetFile(path).num_row_groups == 9
    back = gralven.read_parquet(path).to_pyarrow()
    assert back.num_rows == rows
    for name in data.column_names:
        assert back.column(name).num_chunks == 1
    assert back.equals(papq.read_table(path).combine_chunks())


def numeric_table(batches):
    # Flat numbers of every width with nulls in varied places, plus columns
    # that are not read bit for bit (narrow integers, times, text, lists).
    rng = np.random.default_rng(7)
    out = []
    for rows in batches:
        nulls = rng.uniform(size=rows) < 0.3
        out.append(pa.record_batch({
            "f64": pa.array(rng.normal(size=rows), mask=nulls),
            "f32": pa.array(rng.normal(size=rows).astype(np.float32)),
            "i32": pa.array(rng.integers(-2**31, 2**31, rows, dtype=np.int32), mask=~nulls),
            "u32": pa.array(rng.integers(0, 2**32, rows, dtype=np.uint32)),
            "i64": pa.array(rng.integers(-2**63, 2**63, rows, dtype=np.int64)),
            "u64": pa.array(rng.integers(2**63, 2**64 - 1, rows, dtype=np.uint64, endpoint=True)),
            "codes": pa.array(rng.integers(0, 5, rows), pa.int64()),
            "gaps": pa.nulls(rows, pa.float64()),
            "full": pa.array(rng.normal(size=rows), mask=np.zeros(rows, bool)),
            "i8": pa.array(rng.integers(-128, 128, rows, dtype=np.int8), mask=nulls),
            "t": pa.array(rng.integers(0, 10**12, rows), pa.timestamp("ms")),
            "s": pa.array([None if n else f"v{k}" for k, n in enumerate(nulls)], pa.string()),
            # Each row group holds other words, so their dictionaries differ.
            "d": pa.array([f"w{(k * 7 + rows) % 11}" for k in range(rows)]).dictionary_encode(),
            "l": pa.array([[float(k)] * (k % 3) for k in range(rows)], pa.list_(pa.float64())),
        }))
    return pa.Table.from_batches(out)


@pytest.mark.parametrize("writer", ["gralven", "pyarrow"])
@pytest.mark.parametrize("batches", [[1, 1, 1], [7, 9, 3], [8, 16, 8], [300] * 5 + [13], [5000], [3] * 70])
def test_numeric_columns_across_row_groups(tmp_path, writer, batches):
    # Row groups of any length, so that the null bits of neighbouring groups
    # share bytes, each read into one contiguous column per field.
    data = numeric_table(batches)
    path = tmp_path / "n.parquet"
    if writer == "gralven":
        gralven.write_parquet(path, data)
    else:
        with papq.ParquetWriter(path, data.schema, compression="zstd") as w:
            for batch in data.to_batches():
                w.write_batch(batch)
    assert papq.ParquetFile(path).num_row_groups == len(batches)
    back = gralven.read_parquet(path).to_pyarrow()
    want = papq.read_table(path).combine_chunks()
    assert back.schema.equals(want.schema, check_metadata=True)
    for name in data.column_names:
        got = back.column(name)
        assert got.num_chunks == 1
        assert got.null_count == want.column(name).null_count
        assert got.chunk(0).equals(want.column(name).chunk(0)), name
    assert back.column("full").chunk(0).buffers()[0] is None
    # Slots under nulls hold zeros, never stale memory.
    f64 = back.column("f64").chunk(0)
    values = np.frombuffer(f64.buffers()[1], np.float64, len(f64))
    assert not values[np.asarray(f64.is_null())].any()


def test_encodings_as_pyarrow_reports(tmp_path):
    def columns(path):
        group = papq.ParquetFile(path).metadata.row_group(0)
        return {group.column(i).path_in_schema: group.column(i) for i in range(group.num_columns)}

    m = BlockModel((0, 0, 0), (1, 1, 1), (4, 1, 1), index=np.array([0, 2], dtype=np.uint64),
                   attributes={"au": [1.0, 2.0]})
    gralven.write_parquet(tmp_path / "m.parquet", m)
    cols = columns(tmp_path / "m.parquet")
    assert "BYTE_STREAM_SPLIT" in cols["au"].encodings and not cols["au"].has_dictionary_page
    assert "DELTA_BINARY_PACKED" in cols["__gralven_index"].encodings
    assert not cols["__gralven_index"].has_dictionary_page
    table = pa.table({"f": pa.array([1.0, 2.0], pa.float32()), "n": pa.array([1, 2], pa.int64()),
                      "s": ["a", "b"]})
    gralven.write_parquet(tmp_path / "t.parquet", table)
    cols.update(columns(tmp_path / "t.parquet"))
    assert "BYTE_STREAM_SPLIT" in cols["f"].encodings and not cols["f"].has_dictionary_page
    assert cols["n"].has_dictionary_page and cols["s"].has_dictionary_page
    assert all(c.compression == "ZSTD" for c in cols.values())


# --- reading foreign and odd files -----------------------------------------------------


@pytest.mark.parametrize("metadata, expect", [
    (None, Table),
    ('{"envelope":1}', Table),
    ('[1,2]', Table),
    ('{"kind":1}', Table),
    ('{"kind":"points","crs":null}', PointSet),
])
def test_kind_decides_the_result(tmp_path, metadata, expect, clean_defaults):
    path = tmp_path / "k.parquet"
    write_raw(path, {"x": [1.0], "y": [2.0], "z": [3.0]}, metadata)
    back = gralven.read_parquet(path)
    assert type(back) is expect
    if expect is PointSet:
        assert back.crs is None
    elif metadata is not None:
        assert back.to_pyarrow().schema.metadata[b"gralven"].decode() == metadata


@pytest.mark.parametrize("metadata, message", [
    ('{"kind":"Points"}', 'invalid gralven metadata: unknown kind "Points"'),
    ('{"kind":"me\\"sh"}', 'invalid gralven metadata: unknown kind "me\\"sh"'),
    ('{"kind":', "invalid gralven metadata: "),
    ('{"kind":"block_model","origin":[0,0],"size":[1,1,1],"count":[1,1,1],"rotation":[0,0,0]}',
     "invalid gralven metadata: `origin` must hold 3 values"),
    ('{"kind":"points"}', "column `x` not found"),
    # A file that names its kind is ours: a malformed member is an error, never dropped.
    ('{"kind":"points","crs":4326}', "invalid gralven metadata: `crs` must be a string"),
    ('{"kind":"points","length_unit":["m"]}', "invalid gralven metadata: `length_unit` must be a string"),
    ('{"kind":"block_model","origin":[0,0,0],"size":[1,1,1],"count":[1,1,1],"rotation":[0,0,0],'
     '"layout":"Masked"}', 'invalid gralven metadata: unknown layout "Masked"'),
])
def test_bad_metadata(tmp_path, metadata, message):
    path = tmp_path / "k.parquet"
    write_raw(path, {"a": [1.0]}, metadata)
    with pytest.raises(InvalidInput) as info:
        gralven.read_parquet(path)
    assert str(info.value).startswith(message) or message in str(info.value)


def test_missing_damaged_and_snappy_files(tmp_path):
    with pytest.raises(FileError):
        gralven.read_parquet(tmp_path / "missing.parquet")
    (tmp_path / "junk.parquet").write_bytes(b"not parquet at all")
    with pytest.raises(InvalidInput):
        gralven.read_parquet(tmp_path / "junk.parquet")
    papq.write_table(pa.table({"a": [1.0]}), tmp_path / "plain.parquet", compression="none")
    assert gralven.read_parquet(tmp_path / "plain.parquet").num_rows == 1


@pytest.mark.parametrize("codec", ["snappy", "gzip", "brotli", "lz4"])
def test_other_codecs_are_refused_naming_the_ones_read(tmp_path, codec):
    path = tmp_path / f"{codec}.parquet"
    papq.write_table(pa.table({"a": [1.0], "b": [2.0]}), path, compression={"a": "zstd", "b": codec})
    message = f"^unsupported compression codec {codec}; only uncompressed and zstd columns can be read$"
    with pytest.raises(InvalidInput, match=message):
        gralven.read_parquet(path)


def test_units_and_length_unit_arguments(tmp_path, clean_defaults):
    path = tmp_path / "t.parquet"
    write_raw(path, {"au": pa.array([1.0]), "cu": pa.array([2.0])})
    t = gralven.read_parquet(path, units={"au": "g/t", "zz": "m"}, length_unit="kg")
    assert t.units == {"au": "g/t"}
    # A unit stored in the file wins over the argument and the defaults.
    gralven.write_parquet(path, Table(pa.table({"au": [1.0]})).with_units({"au": "ppm"}))
    gralven.set_units(columns={"au": "%"})
    assert gralven.read_parquet(path, units={"au": "g/t"}).units == {"au": "ppm"}

    p = PointSet(np.zeros((1, 3)), length_unit="ft")
    gralven.write_parquet(path, p)
    assert gralven.read_parquet(path, length_unit="kg").length_unit == "ft"
    gralven.write_parquet(path, PointSet(np.zeros((1, 3))))
    assert gralven.read_parquet(path, length_unit="m").length_unit == "m"
    with pytest.raises(InvalidInput):
        gralven.read_parquet(path, length_unit="kg")
    gralven.set_units(length="ft")
    assert gralven.read_parquet(path).length_unit == "ft"
    with pytest.raises(TypeError):
        gralven.read_parquet(path, units={"au": 1})
    with pytest.raises(TypeError):
        gralven.read_parquet(path, units=[("au", "m")])


def test_paths(tmp_path):
    path = tmp_path / "t.parquet"
    gralven.write_parquet(path, {"a": [1.0]})
    assert gralven.read_parquet(os.fspath(path)).num_rows == 1
    with pytest.raises(TypeError):
        gralven.read_parquet(os.fsencode(path))
    with pytest.raises(TypeError):
        gralven.write_parquet(3, {"a": [1.0]})


# --- failed writes -----------------------------------------------------------------------


def test_failed_writes_keep_the_previous_file(tmp_path):
    path = tmp_path / "t.parquet"
    gralven.write_parquet(path, {"a": [1.0, 2.0]})
    before = path.read_bytes()
    with pytest.raises(InvalidInput, match="expected an Arrow-compatible table or a dict of arrays"):
        gralven.write_parquet(path, 42)

    class Broken:
        # Delivers one batch, then fails half way through the stream.
        def __arrow_c_stream__(self, requested_schema=None):
            def batches():
                yield pa.record_batch({"a": [1.0]})
                raise RuntimeError("source failed")
            reader = pa.RecordBatchReader.from_batches(pa.schema({"a": pa.float64()}), batches())
            return reader.__arrow_c_stream__(requested_schema)

    with pytest.raises(InvalidInput, match="source failed") as info:
        gralven.write_parquet(path, Broken())
    assert "source failed" in str(info.value.__cause__)
    assert path.read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["t.parquet"]
    with pytest.raises(FileError):
        gralven.write_parquet(tmp_path / "no" / "dir.parquet", {"a": [1.0]})
    assert not (tmp_path / "no").exists()


def test_ctrl_c_stops_a_write_and_keeps_the_previous_file(tmp_path):
    path = tmp_path / "t.parquet"
    gralven.write_parquet(path, {"a": [1.0, 2.0]})
    before = path.read_bytes()
    # Every batch becomes a row group of its own: a small table that takes
    # seconds to write, and little time to hand over.
    slow = pa.Table.from_batches([pa.record_batch({f"c{j}": [float(i)] for j in range(20)})
                                  for i in range(2_000)])
    sent = []

    def interrupt():
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    timer = threading.Timer(0.3, interrupt)
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            gralven.write_parquet(path, slow)
        raised = time.monotonic()
    finally:
        timer.cancel()
    # Well under a second on an idle machine; the margin is for loaded ones.
    assert sent and raised - sent[0] < 2.0
    assert path.read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["t.parquet"]
    gralven.write_parquet(path, {"a": [3.0]})
    assert gralven.read_parquet(path).to_pyarrow().column("a").to_pylist() == [3.0]


@pytest.mark.parametrize("mode", [0o600, 0o640, 0o755])
def test_rewriting_keeps_permission_bits(tmp_path, mode):
    path = tmp_path / "t.parquet"
    gralven.write_parquet(path, {"a": [1.0]})
    os.chmod(path, mode)
    gralven.write_parquet(path, {"a": [2.0]})
    assert path.stat().st_mode & 0o7777 == mode
    assert gralven.read_parquet(path).to_pyarrow().column("a").to_pylist() == [2.0]


def test_points_keep_non_finite_coordinates_as_from_table_does(tmp_path):
    path = tmp_path / "p.parquet"
    for odd in (float("nan"), float("inf")):
        columns = {"x": [0.0, odd], "y": [1.0, 2.0], "z": [0.0, 0.0]}
        write_raw(path, columns, '{"kind":"points"}')
        points = gralven.read_parquet(path)
        np.testing.assert_array_equal(points.coords, PointSet.from_table(pa.table(columns), x="x", y="y", z="z").coords)


READ_UNDER_LIMIT = """
import resource, sys
import pyarrow  # as a user has it: its allocator takes address space of its own
import gralven

def mapped():
    for line in open("/proc/self/status"):
        if line.startswith("VmSize:"):
            return int(line.split()[1]) * 1024

resource.setrlimit(resource.RLIMIT_AS, (mapped() + (int(sys.argv[1]) << 20), resource.RLIM_INFINITY))
try:
    gralven.read_parquet(sys.argv[2])
except MemoryError:
    print("MemoryError")
else:
    print("finished")
"""


@pytest.mark.skipif(not sys.platform.startswith("linux") or "libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="needs an address-space limit, which AddressSanitizer cannot run under")
def test_a_read_short_of_memory_raises_memory_error(tmp_path):
    # With a few tens of megabytes left, the column readers run out of
    # memory at one point or another of the read: the call raises
    # MemoryError (never the reader's I/O error) or finishes.
    path = tmp_path / "model.parquet"
    rng = np.random.default_rng(1)
    gralven.write_parquet(path, BlockModel((0, 0, 0), (1, 1, 1), (50, 50, 40),
                                           attributes={"a": rng.normal(size=100_000),
                                                       "b": rng.normal(size=100_000)}))
    for room_mb in (12, 16, 20, 24):
        out = subprocess.run([sys.executable, "-c", READ_UNDER_LIMIT, str(room_mb), str(path)],
                             capture_output=True, text=True, timeout=120)
        assert out.returncode == 0 and out.stdout.strip() in ("MemoryError", "finished"), \
            (room_mb, out.stdout, out.stderr[-2000:])


@pytest.mark.parametrize("count, need", [
    ((2**21, 2**21, 2**21), "73786976294.8 GB"),
    ((2**14, 2**13, 2**13), "8796.1 GB"),
])
def test_a_block_model_beyond_memory_is_refused_before_writing(tmp_path, monkeypatch, count, need):
    # A regular model without columns takes no memory; its file holds the
    # index of every cell, built whole first.
    import gralven._memory

    monkeypatch.setattr(gralven._memory, "available", lambda: 50_000_000)
    model = BlockModel((0, 0, 0), (1, 1, 1), count)
    path = tmp_path / "m.parquet"
    with pytest.raises(InvalidInput, match=rf"^writing {np.prod(count, dtype=object)} blocks to Parquet needs "
                                           rf"{need} of memory, more than the 50\.0 MB available; "
                                           r"write a part of the model at a time$"):
        gralven.write_parquet(path, model)
    assert list(tmp_path.iterdir()) == []
    # One that fits is written.
    gralven.write_parquet(path, BlockModel((0, 0, 0), (1, 1, 1), (4, 3, 2)))
    assert len(gralven.read_parquet(path)) == 24
