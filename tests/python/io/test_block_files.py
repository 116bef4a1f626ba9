import threading

import numpy as np
import pyarrow as pa
import pyarrow.parquet as papq
import pytest

import gralven
from gralven import BlockModel, BlockModelFile, PointSet
from gralven.errors import FileError, InvalidInput


def regular(n=25, **kw):
    return BlockModel((0, 0, 0), (1, 1, 1), (n, 1, 1),
                      attributes={"au": np.arange(n, dtype=float), "cu": np.arange(n) * 2.0}, **kw)


@pytest.fixture
def regular_file(tmp_path):
    path = tmp_path / "r.parquet"
    gralven.write_parquet(path, regular(crs="EPSG:2193", length_unit="m"))
    return path


# --- BlockModelFile ----------------------------------------------------------------------


def test_file_properties_and_repr(tmp_path):
    m = BlockModel((1, 2, 3), (5, 5, 2.5), (10, 10, 5), rotation=(30.0, 0.0, 0.0),
                   attributes={"au": np.zeros(500), "c\"u": np.ones(500)})
    path = tmp_path / "m.parquet"
    gralven.write_parquet(path, m)
    f = BlockModelFile(path)
    assert len(f) == 500 and f.count == [10, 10, 5]
    assert f.origin == [1.0, 2.0, 3.0] and f.size == [5.0, 5.0, 2.5] and f.rotation == [30.0, 0.0, 0.0]
    assert f.crs is None and f.column_names == ["au", 'c"u']
    assert repr(f) == 'BlockModelFile(500 blocks, count [10, 10, 5], columns ["au", "c\\"u"])'
    gralven.write_parquet(path, BlockModel((0, 0, 0), (1, 1, 1), (2, 1, 1)))
    assert repr(BlockModelFile(str(path))) == "BlockModelFile(2 blocks, count [2, 1, 1], columns [])"


def test_chunks_of_a_regular_file(regular_file):
    f = BlockModelFile(regular_file)
    pieces = list(f.chunks(rows=10))
    assert [list(p.index) for p in pieces] == [list(range(0, 10)), list(range(10, 20)), list(range(20, 25))]
    for p in pieces:
        assert repr(p).startswith("BlockModel(masked")
        assert p.crs == "EPSG:2193" and p.length_unit == "m" and p.count == [25, 1, 1]
    np.testing.assert_array_equal(np.concatenate([np.asarray(p["au"]) for p in pieces]), np.arange(25.0))
    assert [len(p) for p in f.chunks(rows=1)] == [1] * 25
    assert [len(p) for p in f.chunks(rows=10**9)] == [25]
    # Columns come in file order, once each.
    piece = next(iter(f.chunks(rows=5, columns=["cu", "au", "cu"])))
    assert piece.attributes.column_names == ["au", "cu"]
    assert next(f.chunks(columns=[])).attributes.column_names == []


def test_masked_and_subblocked_files(tmp_path):
    masked = BlockModel((0, 0, 0), (1, 1, 1), (2, 2, 2), index=np.array([1, 5, 7], dtype=np.uint64),
                        attributes={"au": [1.0, 2.0, 3.0]})
    sub = BlockModel.subblocked((0, 0, 0), (1, 1, 1), (2, 2, 2), np.array([3, 3, 4], dtype=np.uint64),
                                np.array([[0, 0, 0, 0.5, 1, 1], [0.5, 0, 0, 1, 1, 1], [0, 0, 0, 1, 1, 1]]),
                                subgrid=(2, 2, 2))
    for model in (masked, sub):
        path = tmp_path / "m.parquet"
        gralven.write_parquet(path, model)
        f = BlockModelFile(path)
        assert len(f) == 3
        pieces = list(f.chunks(rows=2))
        assert [len(p) for p in pieces] == [2, 1]
        np.testing.assert_array_equal(np.concatenate([p.index for p in pieces]), model.index)
        assert repr(pieces[0]).split(",")[0] == repr(model).split(",")[0]


@pytest.mark.parametrize("call, exc, message", [
    (lambda f: f.chunks(rows=0), InvalidInput, "invalid gralven metadata: chunks need at least one row"),
    (lambda f: f.chunks(columns=["AU"]), InvalidInput, "invalid gralven metadata: no column AU"),
    (lambda f: f.chunks(columns="au"), TypeError, None),
    (lambda f: f.chunks(rows=-1), (TypeError, ValueError, OverflowError), None),
])
def test_chunk_argument_errors(regular_file, call, exc, message):
    with pytest.raises(exc) as info:
        call(BlockModelFile(regular_file))
    if message:
        assert str(info.value) == message


def test_files_that_are_not_block_models(tmp_path):
    with pytest.raises(FileError):
        BlockModelFile(tmp_path / "missing.parquet")
    path = tmp_path / "p.parquet"
    gralven.write_parquet(path, PointSet(np.zeros((2, 3))))
    with pytest.raises(InvalidInput, match="^invalid gralven metadata: not a block model file$"):
        BlockModelFile(path)
    gralven.write_parquet(path, {"a": [1.0]})
    with pytest.raises(InvalidInput, match="not a block model file"):
        BlockModelFile(path)


GRID = '"origin":[0,0,0],"size":[1,1,1],"rotation":[0,0,0]'


@pytest.mark.parametrize("metadata, rows, message", [
    # The constructors refuse these; the chunked reader must not yield pieces of them.
    ('{"kind":"block_model",' + GRID + ',"count":[3,1,1]}', 2, "expected 3 rows, found 2"),
    ('{"kind":"block_model",' + GRID + ',"count":[1,1,1],"layout":"regular"}', 2, "expected 1 rows, found 2"),
    ('{"kind":"block_model","origin":[0,0,0],"size":[1,-1,1],"rotation":[0,0,0],"count":[2,1,1]}', 2,
     "cell sizes must be positive"),
    ('{"kind":"block_model",' + GRID + ',"count":[2,1,1],"layout":"Masked"}', 2, 'unknown layout "Masked"'),
    ('{"kind":"block_model",' + GRID + ',"count":[2,1,1],"crs":7}', 2, "`crs` must be a string"),
])
def test_file_must_hold_what_the_model_would(tmp_path, metadata, rows, message):
    path = tmp_path / "b.parquet"
    table = pa.table({"au": np.arange(rows, dtype=float)}).replace_schema_metadata({"gralven": metadata})
    papq.write_table(table, path, compression="zstd")
    with pytest.raises(InvalidInput, match=message.replace("(", "\\(").replace("[", "\\[")):
        BlockModelFile(path)
    with pytest.raises(InvalidInput, match=message.replace("(", "\\(").replace("[", "\\[")):
        gralven.read_parquet(path)


def test_iterator_stays_on_its_thread(regular_file):
    it = BlockModelFile(regular_file).chunks(rows=10)
    assert iter(it) is it
    errors = []

    def other():
        try:
            next(it)
        except RuntimeError as e:
            errors.append(str(e))

    t = threading.Thread(target=other)
    t.start()
    t.join()
    assert errors and "thread" in errors[0]
    assert len(next(it)) == 10
    assert "BlockChunkIterator" not in dir(gralven._gralven)


def test_damaged_file_while_iterating(tmp_path):
    path = tmp_path / "big.parquet"
    gralven.write_parquet(path, regular(5000))
    f = BlockModelFile(path)
    data = bytearray(path.read_bytes())
    for i in range(8, len(data) // 2, 5):
        data[i] ^= 0xFF
    path.write_bytes(bytes(data))
    with pytest.raises(InvalidInput):
        for _ in f.chunks(rows=100):
            pass


# --- map_blocks -----------------------------------------------------------------------


@pytest.mark.parametrize("keep, returned, expect", [
    (True, {}, ["au", "cu"]),
    (True, {"ag": 1.0}, ["au", "cu", "ag"]),
    (True, {"cu": -1.0}, ["au", "cu"]),
    (False, {"zz": 1.0, "aa": 2.0}, ["zz", "aa"]),
    (False, {}, []),
])
def test_map_blocks_columns(regular_file, tmp_path, keep, returned, expect):
    out = tmp_path / "out.parquet"
    seen = []

    def func(chunk):
        assert isinstance(chunk, BlockModel)
        assert chunk.attributes.column_names == ["au", "cu"]
        seen.append(len(chunk))
        return {k: np.full(len(chunk), v) for k, v in returned.items()}

    assert gralven.map_blocks(regular_file, out, func, rows=10, keep=keep) is None
    assert seen == [10, 10, 5]
    back = gralven.read_parquet(out)
    assert isinstance(back, BlockModel) and repr(back).startswith("BlockModel(regular")
    assert back.attributes.column_names == expect
    assert back.crs == "EPSG:2193" and back.length_unit == "m"
    if "cu" in returned:
        np.testing.assert_array_equal(np.asarray(back["cu"]), np.full(25, -1.0))
    if keep:
        np.testing.assert_array_equal(np.asarray(back["au"]), np.arange(25.0))


def test_map_blocks_keeps_layouts(tmp_path):
    sub = BlockModel.subblocked((0, 0, 0), (1, 1, 1), (2, 2, 2), np.array([3, 3, 4], dtype=np.uint64),
                                np.array([[0, 0, 0, 0.5, 1, 1], [0.5, 0, 0, 1, 1, 1], [0, 0, 0, 1, 1, 1]]),
                                attributes={"au": [1.0, 2.0, 3.0]})
    path, out = tmp_path / "in.parquet", tmp_path / "out.parquet"
    gralven.write_parquet(path, sub)
    gralven.map_blocks(path, out, lambda c: pa.table({"twice": np.asarray(c["au"]) * 2}), rows=2)
    back = gralven.read_parquet(out)
    np.testing.assert_array_equal(back.extents, sub.extents)
    np.testing.assert_array_equal(np.asarray(back["twice"]), [2.0, 4.0, 6.0])


def test_map_blocks_failures_leave_files_alone(regular_file, tmp_path):
    out = tmp_path / "out.parquet"
    out.write_bytes(b"previous")
    original = regular_file.read_bytes()

    with pytest.raises(InvalidInput, match="^func returned 9 rows for a chunk of 10$"):
        gralven.map_blocks(regular_file, out, lambda c: {"x": np.zeros(len(c) - 1)}, rows=10)

    class Stop(Exception):
        pass

    calls = []

    def fail_second(chunk):
        calls.append(1)
        if len(calls) == 2:
            raise Stop("second chunk")
        return {"x": np.zeros(len(chunk))}

    with pytest.raises(Stop, match="second chunk"):
        gralven.map_blocks(regular_file, out, fail_second, rows=10)
    with pytest.raises(InvalidInput, match="expected an Arrow-compatible table or a dict of arrays"):
        gralven.map_blocks(regular_file, out, lambda c: 3, rows=10)
    with pytest.raises(TypeError):
        gralven.map_blocks(regular_file, out, None, rows=10)
    with pytest.raises(InvalidInput, match="chunk columns differ"):
        names = iter(["a", "b", "c"])
        gralven.map_blocks(regular_file, out, lambda c: {next(names): np.zeros(len(c))}, rows=10)
    with pytest.raises(InvalidInput, match="chunks need at least one row"):
        gralven.map_blocks(regular_file, out, lambda c: {}, rows=0)
    # The same file as input and output is refused, by path or through a link.
    with pytest.raises(InvalidInput, match="differ from the input"):
        gralven.map_blocks(regular_file, regular_file, lambda c: {}, rows=10)
    (tmp_path / "link.parquet").symlink_to(regular_file)
    with pytest.raises(InvalidInput, match="differ from the input"):
        gralven.map_blocks(regular_file, tmp_path / "link.parquet", lambda c: {}, rows=10)
    with pytest.raises(FileError):
        gralven.map_blocks(tmp_path / "missing.parquet", out, lambda c: {}, rows=10)

    assert out.read_bytes() == b"previous"
    assert regular_file.read_bytes() == original
    assert sorted(p.name for p in tmp_path.iterdir()) == ["link.parquet", "out.parquet", "r.parquet"]


def test_whole_model_in_one_chunk(regular_file, tmp_path):
    calls = []
    gralven.map_blocks(regular_file, tmp_path / "o.parquet", lambda c: calls.append(len(c)) or {})
    assert calls == [25]
    assert papq.read_table(tmp_path / "o.parquet").num_rows == 25
