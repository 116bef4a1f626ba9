"""GeoTIFF files: written files checked tag by tag with a struct-based reader,
hand-built files read back, and malformed files refused."""

import math
import pathlib
import struct
import zlib

import numpy as np
import pyarrow as pa
import pytest

import gralven
from gralven import BlockModel
from gralven.errors import FileError, InvalidInput

import tiff_bytes as tb


def column(model, name):
    return model.attributes.to_pyarrow().column(name).to_pylist()


def grid_model(attributes, **kw):
    return BlockModel((500000, 4000000 - 30, 0), (10, 10, 1), (4, 3, 1), attributes=attributes, **kw)


def geo_keys(tags):
    d = tags[34735]
    assert d[:3] == (1, 1, 0) and d[3] == (len(d) - 4) // 4
    return {d[i]: d[i + 1:i + 4] for i in range(4, len(d), 4)}


# --- writing, checked byte by byte ------------------------------------------------------


def test_float32_file_tags_and_samples(tmp_path):
    values = np.arange(12, dtype=np.float32) * 1.5
    path = tmp_path / "g.tif"
    gralven.write_geotiff(path, grid_model({"v": values}, crs="EPSG:32633"))
    data = path.read_bytes()
    assert data[:4] == b"II*\0"
    tags = tb.parse(data)
    assert (tags[256], tags[257], tags[258], tags[277], tags[259], tags[339]) == (
        (4,), (3,), (32,), (1,), (8,), (3,))
    assert tags[33550] == (10.0, 10.0, 1.0)
    assert tags[33922] == (0.0, 0.0, 0.0, 500000.0, 4000000.0, 0.0)
    assert 34264 not in tags and 338 not in tags
    assert geo_keys(tags) == {1024: (0, 1, 1), 1025: (0, 1, 1), 3072: (0, 1, 32633)}
    assert tags[42113] == b"-9999\0"
    assert tags[42112] == (b'<GDALMetadata>\n  <Item name="DESCRIPTION" sample="0" '
                           b'role="description">v</Item>\n</GDALMetadata>\n\0')
    pixels = tb.samples(data, tags)[:, :, 0]
    # The first file row is the grid's last row.
    np.testing.assert_array_equal(pixels, values.reshape(3, 4)[::-1])


def test_mixed_columns_write_64_bit_with_nulls_as_nodata(tmp_path):
    a = pa.array([float(i) if i != 5 else None for i in range(12)])
    b = pa.array(np.arange(12, dtype=np.float32) + 100)
    path = tmp_path / "g.tif"
    gralven.write_geotiff(path, grid_model({"a": a, "b": b}))
    data = path.read_bytes()
    tags = tb.parse(data)
    assert tags[258] == (64, 64) and tags[277] == (2,) and tags[338] == (0,)
    assert tags[33550] == (10.0, 10.0, 1.0) and 34264 not in tags
    assert tags[42112].count(b"DESCRIPTION") == 2 and b'sample="1" role="description">b<' in tags[42112]
    px = tb.samples(data, tags)
    grid_a = px[::-1, :, 0].ravel()
    assert grid_a[5] == -9999.0
    np.testing.assert_array_equal(np.delete(grid_a, 5), np.delete(np.arange(12.0), 5))
    np.testing.assert_array_equal(px[::-1, :, 1].ravel(), np.arange(12) + 100)
    back = gralven.read_geotiff(path)
    assert column(back, "a") == a.to_pylist()
    assert back.attributes.to_pyarrow().schema.field("b").type == pa.float64()


@pytest.mark.parametrize("azimuth, transform", [(360.0, False), (30.0, True), (370.0, True)])
def test_rotation_tags_and_round_trip(tmp_path, azimuth, transform):
    m = BlockModel((1000, 2000, -5), (10, 20, 2), (3, 2, 1), rotation=(azimuth, 0, 0),
                   attributes={"v": np.arange(6.0)})
    path = tmp_path / "r.tif"
    gralven.write_geotiff(path, m)
    tags = tb.parse(path.read_bytes())
    assert (34264 in tags) == transform and (33550 in tags) != transform
    if transform:
        a = math.radians(azimuth)
        M = tags[34264]
        assert M[0] == pytest.approx(10 * math.cos(a)) and M[4] == pytest.approx(-10 * math.sin(a))
        assert M[10] == 2.0 and M[11] == -5.0 and M[15] == 1.0
    back = gralven.read_geotiff(path)
    assert back.count == [3, 2, 1]
    np.testing.assert_allclose(back.origin, [1000, 2000, -5], atol=1e-6)
    np.testing.assert_allclose(back.size, [10, 20, 2])
    assert back.rotation[0] == pytest.approx(azimuth % 360, abs=1e-9)
    # Every cell lands in its own cell again.
    assert column(back, "v") == list(np.arange(6.0))


def test_a_turn_a_hair_short_of_zero_is_no_turn(tmp_path):
    # -1e-14 degrees reduced into [0, 360) rounds to 360, which is 0: the
    # writer stores no turn and the reader finds none.
    m = BlockModel((1000, 2000, -5), (10, 20, 2), (3, 2, 1), rotation=(-1e-14, 0, 0),
                   attributes={"v": np.arange(6.0)})
    path = tmp_path / "r.tif"
    gralven.write_geotiff(path, m)
    tags = tb.parse(path.read_bytes())
    assert 34264 not in tags and tags[33550] == (10.0, 20.0, 2.0)
    assert gralven.read_geotiff(path).rotation == [0.0, 0.0, 0.0]
    # A file turned a hair short of zero, whose cells are too small to be
    # told apart at its origin but for the sine such a turn leaves behind,
    # is refused rather than read as a grid its writer cannot store.
    corpus = pathlib.Path(__file__).resolve().parents[2] / "fuzz" / "corpus" / "geotiff"
    with pytest.raises(InvalidInput, match="the cells along x are too small to be told apart"):
        gralven.read_geotiff(corpus / "azimuth_short_of_zero_tiny_cells")


@pytest.mark.parametrize("crs, keys, ascii", [
    ("EPSG:4326", {1024: (0, 1, 2), 1025: (0, 1, 1), 2048: (0, 1, 4326)}, None),
    ("  epsg: 32633 ", {1024: (0, 1, 1), 1025: (0, 1, 1), 3072: (0, 1, 32633)}, None),
    ("local|grid", {1025: (0, 1, 1), 1026: (34737, 11, 0)}, b"local/grid|\0"),
    ("EPSG:32767", {1025: (0, 1, 1), 1026: (34737, 11, 0)}, b"EPSG:32767|\0"),
    (None, {1025: (0, 1, 1)}, None),
])
def test_crs_keys(tmp_path, crs, keys, ascii):
    path = tmp_path / "c.tif"
    gralven.write_geotiff(path, grid_model({"v": np.ones(12)}, crs=crs))
    tags = tb.parse(path.read_bytes())
    assert geo_keys(tags) == keys
    assert tags.get(34737) == ascii
    back = gralven.read_geotiff(path)
    expected = {"EPSG:4326": "EPSG:4326", "  epsg: 32633 ": "EPSG:32633", "local|grid": "local/grid",
                "EPSG:32767": "EPSG:32767", None: None}[crs]
    assert back.crs == expected


def test_names_escaped_and_read_back(tmp_path):
    path = tmp_path / "n.tif"
    gralven.write_geotiff(path, grid_model({"a<b&c": np.ones(12), "": np.zeros(12)}))
    tags = tb.parse(path.read_bytes())
    assert b">a&lt;b&amp;c</Item>" in tags[42112]
    assert gralven.read_geotiff(path).attributes.column_names == ["a<b&c", "band_2"]


def test_nodata_values(tmp_path):
    path = tmp_path / "n.tif"
    with pytest.raises(InvalidInput, match=r"^GeoTIFF: column `a` holds the nodata value -9999; choose another$"):
        gralven.write_geotiff(path, grid_model({"a": np.full(12, -9999.0)}))
    assert not path.exists()
    # NaN values with a NaN nodata are written as NaN and read back as null.
    v = pa.array([np.nan] + [1.0] * 10 + [None])
    gralven.write_geotiff(path, grid_model({"a": v}), nodata=float("nan"))
    tags = tb.parse(path.read_bytes())
    assert tags[42113] == b"nan\0"
    assert np.isnan(tb.samples(path.read_bytes(), tags)).sum() == 2
    assert column(gralven.read_geotiff(path), "a") == [None] + [1.0] * 10 + [None]
    # Float32 mode compares in float32: 0.1 collides and is stored as "0.1".
    f = np.full(12, 2, dtype=np.float32)
    f[3] = 0.1
    with pytest.raises(InvalidInput, match="holds the nodata value 0.1;"):
        gralven.write_geotiff(path, grid_model({"a": f}), nodata=0.1)
    gralven.write_geotiff(path, grid_model({"a": np.full(12, 2, dtype=np.float32)}), nodata=0.1)
    assert tb.parse(path.read_bytes())[42113] == b"0.1\0"


def strips_model(a_at=(), b_at=(), **kw):
    """Two float64 columns over 400 x 300 cells (eight strips), holding -9999
    at the given cells."""
    a, b = np.arange(120_000.0), np.arange(120_000.0) + 0.5
    a[list(a_at)] = -9999.0
    b[list(b_at)] = -9999.0
    return BlockModel((0, 0, 0), (1, 1, 1), (400, 300, 1), attributes={"a": a, "b": b}, **kw)


# Cell 0 is in the last raster row (the last strip); cell 119_999 in the first.
@pytest.mark.parametrize("model, where, column_name", [
    (strips_model(a_at=[5]), "out", "a"),
    (strips_model(a_at=[0], b_at=[119_999]), "out", "b"),
    (strips_model(a_at=[60_000, 200], b_at=[60_001]), "out", "a"),
    (strips_model(b_at=[3], crs="Ré"), "out", "b"),
    (strips_model(a_at=[7]), "missing", "a"),
])
def test_first_nodata_collision_reported_before_other_failures(tmp_path, model, where, column_name):
    path = tmp_path / where / "c.tif"
    (tmp_path / "out").mkdir()
    with pytest.raises(InvalidInput, match=f"^GeoTIFF: column `{column_name}` holds the nodata value -9999; "):
        gralven.write_geotiff(path, model)
    assert sorted(p.name for p in tmp_path.rglob("*")) == ["out"]


def test_written_bytes_do_not_depend_on_the_thread_count(tmp_path):
    from gralven import _gralven

    rng = np.random.default_rng(3)
    n = 700 * 500
    models = [
        BlockModel((0, 0, 0), (1, 1, 1), (700, 500, 1),
                   attributes={"v": rng.normal(size=n).astype(np.float32).round(2)}),
        BlockModel((0, 0, 0), (1, 1, 1), (700, 500, 1),
                   attributes={"a": pa.array(rng.normal(size=n), mask=rng.random(n) < 0.2),
                               "b": rng.integers(0, 5, n)}),
    ]
    threads = _gralven._testing.thread_count()
    for k, model in enumerate(models):
        try:
            _gralven._testing.thread_count(1)
            gralven.write_geotiff(tmp_path / f"one{k}.tif", model)
        finally:
            _gralven._testing.thread_count(threads)
        gralven.write_geotiff(tmp_path / f"all{k}.tif", model)
        data = (tmp_path / f"all{k}.tif").read_bytes()
        assert (tmp_path / f"one{k}.tif").read_bytes() == data
        tags = tb.parse(data)
        assert len(tags[273]) > 4
        first = model.attributes.to_pyarrow().column(0).to_numpy(zero_copy_only=False)
        np.testing.assert_array_equal(tb.samples(data, tags)[::-1, :, 0].ravel(), np.nan_to_num(first, nan=-9999))


def test_masked_and_boolean_models(tmp_path):
    path = tmp_path / "m.tif"
    m = BlockModel((0, 0, 0), (1, 1, 1), (2, 2, 1), index=np.array([0, 3], dtype=np.uint64),
                   attributes={"flag": pa.array([True, False])})
    gralven.write_geotiff(path, m, nodata=-1)
    tags = tb.parse(path.read_bytes())
    assert tags[258] == (64,)
    px = tb.samples(path.read_bytes(), tags)[::-1, :, 0].ravel()
    np.testing.assert_array_equal(px, [1.0, -1.0, -1.0, 0.0])
    back = gralven.read_geotiff(path)
    assert column(back, "flag") == [1.0, None, None, 0.0]


@pytest.mark.parametrize("model, message", [
    (BlockModel.subblocked((0, 0, 0), (1, 1, 1), (1, 1, 2), np.array([0], dtype=np.uint64),
                           np.array([[0, 0, 0, 1, 1, 1.0]]), attributes={"v": [1.0]}),
     "only 2D models (nz = 1) can be written"),
    (BlockModel.subblocked((0, 0, 0), (1, 1, 1), (1, 1, 1), np.array([0], dtype=np.uint64),
                           np.array([[0, 0, 0, 1, 1, 1.0]]), attributes={"v": [1.0]}),
     "sub-blocked models cannot be written; regularize first"),
    (BlockModel((0, 0, 0), (1, 1, 1), (1, 1, 1), rotation=(0, 0.0001, 0), attributes={"v": [1.0]}),
     "only an azimuth rotation can be written"),
    (BlockModel((0, 0, 0), (1, 1, 1), (1, 1, 1)), "the model has no columns to write"),
    (BlockModel((0, 0, 0), (1, 1, 1), (1, 1, 1), attributes={"v": [1.0], "t": ["x"]}),
     "column `t` is not numeric"),
    (BlockModel((0, 0, 0), (1, 1, 1), (1, 1, 1), attributes={"v": [1.0]}, crs="Ré"),
     "the crs text must be 7-bit ASCII"),
])
def test_writer_refusals(tmp_path, model, message):
    path = tmp_path / "bad.tif"
    with pytest.raises(InvalidInput, match="^GeoTIFF: " + message.replace("(", r"\(").replace(")", r"\)")):
        gralven.write_geotiff(path, model)
    assert not path.exists()


def test_writer_keeps_old_file_on_refusal_and_replaces_it_on_success(tmp_path):
    path = tmp_path / "keep.tif"
    path.write_bytes(b"old")
    with pytest.raises(InvalidInput):
        gralven.write_geotiff(path, BlockModel((0, 0, 0), (1, 1, 1), (1, 1, 1)))
    assert path.read_bytes() == b"old"
    gralven.write_geotiff(str(path), grid_model({"v": np.ones(12)}))
    assert path.read_bytes()[:2] == b"II"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["keep.tif"]


@pytest.mark.parametrize("linked", [False, True])
def test_large_replaced_file_is_released(tmp_path, linked):
    import os
    import time

    path = tmp_path / "big.tif"
    old = b"old" * (7 << 20)  # past the size whose freeing the writer leaves to a thread
    path.write_bytes(old)
    if linked:
        os.link(path, tmp_path / "other")
    gralven.write_geotiff(path, grid_model({"v": np.ones(12)}))
    assert gralven.read_geotiff(path).attributes.num_rows == 12
    assert not linked or (tmp_path / "other").read_bytes() == old

    def held():
        targets = []
        for fd in os.listdir("/proc/self/fd"):
            try:
                targets.append(os.readlink(f"/proc/self/fd/{fd}"))
            except OSError:  # the descriptor that listed the folder
                pass
        return [t for t in targets if t.startswith(str(path))]

    deadline = time.monotonic() + 10
    while held() and time.monotonic() < deadline:
        time.sleep(0.01)
    assert held() == []


# --- reading hand-built files -----------------------------------------------------------

NORTH_UP = {33550: (12, [10.0, 10.0, 0.0]), 33922: (12, [0, 0, 0, 500000.0, 4000000.0, 0])}


def image(values, *, bits=32, fmt=3, dtype="<f4", extra=None, bands=1, compress=False,
          byteorder="<"):
    """A stripped image of one strip from a (rows, cols[, bands]) array."""
    values = np.asarray(values)
    rows, cols = values.shape[:2]
    raw = values.astype(np.dtype(dtype).newbyteorder(byteorder)).tobytes()
    entries = {256: (4, [cols]), 257: (4, [rows]), 258: (3, [bits] * bands), 259: (3, [8 if compress else 1]),
               262: (3, [1]), 277: (3, [bands]), 278: (4, [rows]), 339: (3, [fmt] * bands)}
    entries.update(NORTH_UP)
    entries.update(extra or {})
    return tb.build(entries, [zlib.compress(raw) if compress else raw], byteorder=byteorder)


PIXELS = np.arange(12, dtype=np.float32).reshape(3, 4)


@pytest.mark.parametrize("byteorder, compress", [("<", False), (">", False), ("<", True)])
def test_north_up_float32_file(tmp_path, byteorder, compress):
    path = tmp_path / "n.tif"
    path.write_bytes(image(PIXELS, byteorder=byteorder, compress=compress))
    m = gralven.read_geotiff(path)
    assert m.origin == [500000.0, 4000000.0 - 30, 0.0]
    assert m.size == [10.0, 10.0, 1.0] and m.count == [4, 3, 1] and m.rotation == [0.0, 0.0, 0.0]
    assert m.attributes.column_names == ["band_1"]
    assert m.attributes.to_pyarrow().schema.field("band_1").type == pa.float32()
    # Cell (0, 0) holds the last file row, first column.
    assert column(m, "band_1") == list(PIXELS[::-1].ravel())
    assert m.crs is None and m.length_unit is None


def test_pixel_is_point_and_georeferencing_choices(tmp_path):
    path = tmp_path / "p.tif"
    keys = {34735: (3, [1, 1, 0, 1, 1025, 0, 1, 2])}
    path.write_bytes(image(PIXELS, extra=keys))
    assert gralven.read_geotiff(path).origin == [500000.0 - 5, 4000000.0 - 30 + 5, 0.0]
    # A short ModelTransformation is ignored in favour of scale and tie point.
    path.write_bytes(image(PIXELS, extra={34264: (12, [1.0] * 8)}))
    assert gralven.read_geotiff(path).origin == [500000.0, 4000000.0 - 30, 0.0]
    # A rotated transformation gives its azimuth.
    a = math.radians(30)
    M = [10 * math.cos(a), -10 * math.sin(a), 0, 100, -10 * math.sin(a), -10 * math.cos(a), 0, 200,
         0, 0, 2, 7, 0, 0, 0, 1]
    path.write_bytes(image(PIXELS, extra={34264: (12, M)}))
    m = gralven.read_geotiff(path)
    assert m.rotation[0] == pytest.approx(30) and m.size == pytest.approx([10, 10, 2])
    assert m.origin[2] == 7


@pytest.mark.parametrize("extra, drop", [
    ({33550: (12, [0.0, 10.0, 0.0])}, None),
    ({34264: (12, [1, 0.1, 0, 0, 0, -1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1])}, None),
    ({}, (33550, 33922)),
])
def test_unusable_georeferencing(tmp_path, extra, drop):
    entries = dict(extra)
    data = image(PIXELS, extra=entries)
    if drop:
        tags = {256: (4, [4]), 257: (4, [3]), 258: (3, [32]), 277: (3, [1]), 278: (4, [3]), 339: (3, [3])}
        data = tb.build(tags, [PIXELS.astype("<f4").tobytes()])
    path = tmp_path / "s.tif"
    path.write_bytes(data)
    message = ("no ModelTransformation or ModelPixelScale \\+ ModelTiepoint" if drop
               else "skewed or mirrored rasters are not supported")
    with pytest.raises(InvalidInput, match="^GeoTIFF: " + message):
        gralven.read_geotiff(path)


def test_band_names_and_nodata(tmp_path):
    meta = (b'<GDALMetadata><Item name="DESCRIPTION" sample="1" role="description">Fe &amp; S</Item>'
            b'<Item name="DESCRIPTION" sample="3">ignored</Item>'
            b'<Item name="DESCRIPTION" sample="0"></Item></GDALMetadata>')
    values = np.stack([PIXELS, PIXELS + 100, PIXELS * 0 - 9999], axis=2)
    values[0, 0, 0] = np.nan
    values[2, 3, 1] = 0
    path = tmp_path / "b.tif"
    path.write_bytes(image(values, bands=3, extra={42112: (2, meta + b"\0"), 42113: (2, b"-9999\0\0")}))
    m = gralven.read_geotiff(path)
    assert m.attributes.column_names == ["band_1", "Fe & S", "band_3"]
    assert column(m, "band_3") == [None] * 12
    assert column(m, "band_1")[8] is None  # file row 0 is the last grid row
    # A caller nodata replaces the file's.
    m0 = gralven.read_geotiff(path, nodata=0)
    assert column(m0, "band_3") == [-9999.0] * 12 and column(m0, "Fe & S")[3] is None
    assert column(m, "Fe & S")[3] == 0.0
    # GDAL_NODATA 0.1 over float32 pixels matches the float32 nearest 0.1.
    path.write_bytes(image(np.full((3, 4), 0.1), extra={42113: (2, b" 0.1 \0")}))
    assert column(gralven.read_geotiff(path), "band_1") == [None] * 12
    path.write_bytes(image(PIXELS, extra={42113: (2, b"abc\0")}))
    with pytest.raises(InvalidInput, match="^GeoTIFF: GDAL_NODATA `abc` is not a number$"):
        gralven.read_geotiff(path)


def test_text_tags_that_are_not_utf8(tmp_path):
    # GDAL's metadata and nodata tags that cannot be read as text count as
    # absent, so no name or text reaches Python that it cannot decode.
    path = tmp_path / "n.tif"
    meta = b'<GDALMetadata><Item name="DESCRIPTION" sample="0">Fe\xff</Item></GDALMetadata>\0'
    path.write_bytes(image(PIXELS, extra={42112: (2, meta), 42113: (2, b"0\xff\0")}))
    m = gralven.read_geotiff(path)
    assert m.attributes.column_names == ["band_1"]
    assert column(m, "band_1") == list(PIXELS[::-1].ravel().astype(float))
    # The citations become the CRS text: refused rather than read.
    keys = {34735: (3, [1, 1, 0, 1, 1026, 34737, 7, 0]), 34737: (2, b"Zona \xe9|\0")}
    path.write_bytes(image(PIXELS, extra=keys))
    with pytest.raises(InvalidInput, match="^GeoTIFF: GeoAsciiParams is not UTF-8 text$"):
        gralven.read_geotiff(path)


@pytest.mark.parametrize("bits, fmt, dtype", [(8, 1, "u1"), (16, 2, "i2"), (64, 2, "i8"), (64, 1, "u8"),
                                              (16, 3, "f2"), (64, 3, "f8")])
def test_sample_types_give_float64(tmp_path, bits, fmt, dtype):
    path = tmp_path / "t.tif"
    path.write_bytes(image(PIXELS, bits=bits, fmt=fmt, dtype="<" + dtype))
    m = gralven.read_geotiff(path)
    assert m.attributes.to_pyarrow().schema.field("band_1").type == pa.float64()
    assert column(m, "band_1") == list(PIXELS[::-1].ravel().astype(float))


def test_planar_and_tiled_layouts_match_interleaved(tmp_path):
    rows, cols = 4, 5
    values = np.arange(rows * cols * 3, dtype=np.float32).reshape(rows, cols, 3)
    base = {256: (4, [cols]), 257: (4, [rows]), 258: (3, [32] * 3), 277: (3, [3]), 339: (3, [3] * 3)}
    base.update(NORTH_UP)
    path = tmp_path / "x.tif"
    path.write_bytes(tb.build({**base, 278: (4, [rows])}, [values.astype("<f4").tobytes()]))
    reference = gralven.read_geotiff(path).attributes.to_pyarrow()
    # Planar: 3 bands of 2 strips each.
    strips = [values[r:r + 2, :, b].astype("<f4").tobytes() for b in range(3) for r in (0, 2)]
    path.write_bytes(tb.build({**base, 278: (4, [2]), 284: (3, [2])}, strips))
    assert gralven.read_geotiff(path).attributes.to_pyarrow().equals(reference)
    # Tiles of 16 x 16 overhanging the image.
    tile = np.zeros((16, 16, 3), dtype="<f4")
    tile[:rows, :cols] = values
    path.write_bytes(tb.build({**base, 322: (4, [16]), 323: (4, [16])}, [tile.tobytes()], tiled=True))
    assert gralven.read_geotiff(path).attributes.to_pyarrow().equals(reference)


def packbits(raw):
    """PackBits as literal runs of up to 128 bytes."""
    return b"".join(bytes([len(raw[i:i + 128]) - 1]) + raw[i:i + 128] for i in range(0, len(raw), 128))


@pytest.mark.parametrize("dtype, fmt", [("f4", 3), ("f8", 3), ("i2", 2), ("u1", 1), ("f2", 3), ("u8", 1)])
@pytest.mark.parametrize("byteorder", ["<", ">"])
def test_codecs_and_layouts_read_alike(tmp_path, dtype, fmt, byteorder):
    # Uncompressed and deflate chunks are read straight from the file on the
    # worker threads, PackBits through the TIFF facility: all must agree,
    # across strips, planes and overhanging tiles.
    rows, cols, bands = 7, 9, 2
    values = (np.arange(rows * cols * bands) % 97).reshape(rows, cols, bands).astype(dtype)
    if dtype[0] == "f":
        values[2, 4, 1] = values[6, 0, 0] = np.nan
    dt = np.dtype(dtype).newbyteorder(byteorder)
    base = {256: (4, [cols]), 257: (4, [rows]), 258: (3, [8 * dt.itemsize] * bands), 277: (3, [bands]),
            339: (3, [fmt] * bands), **NORTH_UP}
    layouts = {
        "strips": ({278: (4, [3])}, [values[r:r + 3].astype(dt).tobytes() for r in range(0, rows, 3)], False),
        "planar": ({278: (4, [4]), 284: (3, [2])},
                   [values[r:r + 4, :, b].astype(dt).tobytes() for b in range(bands) for r in (0, 4)], False),
        "tiles": ({322: (4, [16]), 323: (4, [16])},
                  [np.pad(values, ((0, 9), (0, 7), (0, 0))).astype(dt).tobytes()], True),
    }
    path = tmp_path / "c.tif"
    seen = []
    for extra, chunks, tiled in layouts.values():
        for code, pack in [(1, bytes), (8, zlib.compress), (32773, packbits)]:
            path.write_bytes(tb.build({**base, **extra, 259: (3, [code])}, [pack(c) for c in chunks],
                                      tiled=tiled, byteorder=byteorder))
            seen.append(gralven.read_geotiff(path, nodata=5).attributes.to_pyarrow())
    assert [column == seen[0] for column in seen] == [True] * len(seen)
    expected = values[::-1].reshape(-1, bands).astype(float)
    expected[expected == 5] = np.nan
    got = np.column_stack([c.to_numpy(zero_copy_only=False) for c in seen[0].columns])
    np.testing.assert_array_equal(got, expected)
    assert [c.null_count for c in seen[0].columns] == list(np.isnan(expected).sum(axis=0))


@pytest.mark.parametrize("code, pack", [(1, bytes), (8, zlib.compress), (32773, packbits)])
def test_sparse_chunks_read_as_nodata(tmp_path, code, pack):
    # GDAL leaves the chunks of a sparse file that were never written with
    # offset and byte count 0: they read as the nodata value in force, or 0
    # without one, as if the file held them full of it.
    rows, cols, bands = 40, 37, 2
    values = (np.arange(rows * cols * bands) % 89 + 1).reshape(rows, cols, bands).astype("<f4")
    base = {256: (4, [cols]), 257: (4, [rows]), 258: (3, [32] * bands), 277: (3, [bands]),
            339: (3, [3] * bands), 259: (3, [code]), **NORTH_UP}

    def tile(v, at):
        part = v[at[0]:at[0] + 16, at[1]:at[1] + 16]
        return part, np.pad(part, ((0, 16 - part.shape[0]), (0, 16 - part.shape[1]), (0, 0)))

    def strip(v, at):
        part = v[at[1]:at[1] + 16, :, at[0]]
        return part, part

    # Tiles of 16 x 16 overhanging the image, most of them empty: more pixels
    # than the few stored bytes could hold; planar strips of 16 rows, the
    # last one short.
    layouts = [
        ({322: (4, [16]), 323: (4, [16])}, tile,
         [(r, c) for r in range(0, rows, 16) for c in range(0, cols, 16)], {0, 1, 3, 4, 6, 8}),
        ({278: (4, [16]), 284: (3, [2])}, strip,
         [(b, r) for b in range(bands) for r in range(0, rows, 16)], {2, 3}),
    ]
    path = tmp_path / "s.tif"
    for extra, cut, chunks, empty in layouts:
        for tag, caller, fill in [(b"-9999\0", None, -9999), (None, None, 0), (None, 0, 0)]:
            entries = {**base, **extra, **({42113: (2, tag)} if tag else {})}
            full = values.copy()
            for k in empty:
                cut(full, chunks[k])[0][...] = fill
            stored = [None if k in empty else pack(cut(values, at)[1].tobytes()) for k, at in enumerate(chunks)]
            path.write_bytes(tb.build(entries, stored, tiled=cut is tile))
            sparse = gralven.read_geotiff(path, nodata=caller).attributes.to_pyarrow()
            path.write_bytes(tb.build(entries, [pack(cut(full, at)[1].tobytes()) for at in chunks],
                                      tiled=cut is tile))
            assert sparse.equals(gralven.read_geotiff(path, nodata=caller).attributes.to_pyarrow())
            filled = list((full == fill).sum(axis=(0, 1)))
            assert min(filled) > 0
            nodata = tag is not None or caller is not None
            assert [c.null_count for c in sparse.columns] == (filled if nodata else [0] * bands)


@pytest.mark.parametrize("keys, ascii, crs", [
    ([1, 1, 0, 1, 3072, 0, 1, 32633], None, "EPSG:32633"),
    ([1, 1, 0, 2, 3072, 0, 1, 32767, 1026, 34737, 15, 0], b"NAD27 / custom|\0", "NAD27 / custom"),
    ([1, 1, 0, 1, 2048, 0, 1, 4326], None, "EPSG:4326"),
    ([1, 1, 0, 1, 1026, 34737, 40, 0], b"short|\0", None),
])
def test_crs_from_keys(tmp_path, keys, ascii, crs):
    extra = {34735: (3, keys)}
    if ascii:
        extra[34737] = (2, ascii)
    path = tmp_path / "k.tif"
    path.write_bytes(image(PIXELS, extra=extra))
    assert gralven.read_geotiff(path).crs == crs


# --- malformed files and the Python frame -------------------------------------------------


def test_malformed_files(tmp_path):
    path = tmp_path / "bad.tif"
    good = image(PIXELS)
    cases = [
        b"",
        b"PK\x03\x04" + bytes(100),
        good[:40],
        tb.build({256: (4, [100000]), 257: (4, [100000]), 258: (3, [64]), 277: (3, [1000]),
                  278: (4, [1]), 339: (3, [3])}, [b"\0" * 8]),
        tb.build({256: (4, [4]), 257: (4, [3]), 258: (3, [32]), 277: (3, [1]), 278: (4, [1]),
                  339: (3, [3])}, [b"\0" * 16]),
        good[:-20],
        tb.build({256: (4, [4]), 257: (4, [3]), 258: (3, [12]), 277: (3, [1]), 278: (4, [3]),
                  339: (3, [1])}, [b"\0" * 18]),
        # One tile of 65520 x 65520 pixels over a 1 x 1 image.
        tb.build({256: (4, [1]), 257: (4, [1]), 258: (3, [64]), 277: (3, [1]), 322: (4, [65520]),
                  323: (4, [65520]), 339: (3, [3]), **NORTH_UP}, [b"\0" * 8], tiled=True),
    ]
    for data in cases:
        path.write_bytes(data)
        with pytest.raises(InvalidInput, match="^GeoTIFF: "):
            gralven.read_geotiff(path)


def _patch_entry(data, tag, at, fmt, value):
    """The file with field `at` (bytes into the 12-byte entry) of `tag`'s
    directory entry set to `value`, packed as `fmt`."""
    data = bytearray(data)
    (n,) = struct.unpack("<H", data[8:10])
    for e in range(n):
        entry = 10 + 12 * e
        if struct.unpack("<H", data[entry:entry + 2])[0] == tag:
            struct.pack_into(fmt, data, entry + at, value)
    return bytes(data)


def _rename_tag(data, tag, new):
    return _patch_entry(data, tag, 0, "<H", new)


def _point_past_end(data, tag):
    """The file with the values of `tag` moved past its end."""
    return _patch_entry(data, tag, 8, "<I", len(data) + 64)


def _count_of(data, tag, count):
    """The file with the value count of `tag` set to `count`."""
    return _patch_entry(data, tag, 4, "<I", count)


STRIPPED = {256: (4, [4]), 258: (3, [32]), 262: (3, [1]), 277: (3, [1]), 339: (3, [3]), **NORTH_UP}
ROWS = PIXELS.astype("<f4").tobytes()


@pytest.mark.parametrize("data, message", [
    # Six rows declared in strips of three, but one strip listed: the rest
    # would be read from the header's bytes.
    (tb.build({**STRIPPED, 257: (4, [6]), 278: (4, [3])}, [ROWS]),
     "the StripOffsets and StripByteCounts tags list 1 and 1 entries for the 2 strips"),
    (tb.build({**STRIPPED, 257: (4, [6]), 278: (4, [6])}, [ROWS]),
     "strip 0 holds 48 bytes, too few for the 96 bytes of its pixels"),
    (tb.build({**STRIPPED, 257: (4, [6]), 278: (4, [3])}, [ROWS, ROWS[:16]]),
     "strip 1 holds 16 bytes, too few for the 48 bytes"),
    (tb.build({**STRIPPED, 257: (4, [3]), 322: (4, [16]), 323: (4, [16])}, [bytes(100)], tiled=True),
     "tile 0 holds 100 bytes, too few for the 1024 bytes"),
    # A few hundred bytes declaring a 20000 x 20000 float image: refused
    # before any pixel storage is allocated.
    (tb.build({**STRIPPED, 256: (4, [20000]), 257: (4, [20000]), 278: (4, [20000]), 259: (3, [8])},
              [zlib.compress(bytes(64))]),
     "strip 0 holds 12 bytes, too few for the 1600000000 bytes"),
    (_point_past_end(image(PIXELS, extra={42113: (2, b"-9999\0")}), 42113),
     "the GDAL_NODATA tag's values lie past the end of the file"),
    (_point_past_end(image(PIXELS, extra={42112: (2, b"<GDALMetadata></GDALMetadata>\0")}), 42112),
     "the GDAL_METADATA tag's values lie past the end of the file"),
    (_point_past_end(image(PIXELS, extra={34735: (3, [1, 1, 0, 1, 3072, 0, 1, 32633])}), 34735),
     "the GeoKeyDirectory tag's values lie past the end"),
    # A FillOrder of a thousand million values in a file of a few hundred
    # bytes: refused before anything is allocated for them.
    (_count_of(image(PIXELS, extra={266: (3, [1, 1, 1])}), 266, 10**9),
     "the FillOrder tag's values lie past the end"),
    # The tags that say how pixels are stored, read before the image is
    # decoded, are held to the file too: a count of 2**30 grew the reader by
    # gigabytes, one of 0xFF000001 failed to allocate.
    (_count_of(image(PIXELS, extra={262: (3, [1, 1, 1])}), 262, 2**30),
     "the PhotometricInterpretation tag's values lie past the end"),
    (_count_of(image(PIXELS, extra={262: (3, [1, 1, 1])}), 262, 0xFF000001),
     "the PhotometricInterpretation tag's values lie past the end"),
    (_count_of(image(PIXELS, extra={530: (3, [1, 1, 1])}), 530, 2**30),
     "the YCbCrSubSampling tag's values lie past the end"),
    # No StripByteCounts (renamed to the next tag): the strip holds at most
    # the rest of the file, far too little for 6 x 4000 samples.
    (_rename_tag(tb.build({**STRIPPED, 256: (4, [4000]), 257: (4, [6]), 278: (4, [6])}, [ROWS]), 279, 280),
     "strip 0 holds 48 bytes, too few for the 96000 bytes"),
], ids=["strips missing", "one short strip", "last strip short", "short tile", "huge header",
        "nodata past end", "metadata past end", "keys past end", "fill order past end",
        "photometric past end", "photometric count huge", "subsampling past end", "no byte counts"])
def test_damaged_tables_are_refused(tmp_path, data, message):
    path = tmp_path / "d.tif"
    path.write_bytes(data)
    with pytest.raises(InvalidInput, match="^GeoTIFF: " + message):
        gralven.read_geotiff(path)


YCBCR = {256: (4, [4]), 257: (4, [4]), 258: (3, [8] * 3), 262: (3, [6]), 277: (3, [3]), 278: (4, [4]),
         **NORTH_UP}


@pytest.mark.parametrize("extra, chunk, message", [
    # Four 2 x 2 blocks of four Y and one Cb and Cr each: no subsampling tag
    # means 2 x 2.
    ({259: (3, [1])}, bytes(24), "YCbCr pixels with compression None subsampled 2 x 2 are not supported; "
                                 "only JPEG-compressed YCbCr is read, as RGB$"),
    ({259: (3, [8]), 530: (3, [2, 1])}, zlib.compress(bytes(32)),
     "YCbCr pixels with compression AdobeDeflate subsampled 2 x 1 are not supported"),
    ({259: (3, [7]), 284: (3, [2])}, None, "YCbCr pixels with compression JPEG are read only as 3 interleaved "
                                           "samples of 8 bits$"),
], ids=["uncompressed", "deflate", "planar jpeg"])
def test_unsupported_pixels_are_named(tmp_path, extra, chunk, message):
    chunks = [chunk] if chunk else [b"\xff\xd8" + bytes(30)] * 3
    path = tmp_path / "y.tif"
    path.write_bytes(tb.build({**YCBCR, **extra}, chunks))
    with pytest.raises(InvalidInput, match="^GeoTIFF: " + message):
        gralven.read_geotiff(path)


def test_frame_arguments(tmp_path):
    path = tmp_path / "f.tif"
    m = grid_model({"v": np.ones(12)})
    with pytest.raises(TypeError):
        gralven.write_geotiff(path, m, nodata=None)
    with pytest.raises(TypeError):
        gralven.write_geotiff(path, "not a model")
    gralven.write_geotiff(pathlib.Path(path), m)
    assert gralven.read_geotiff(str(path), length_unit="ft").length_unit == "ft"
    with pytest.raises(InvalidInput):
        gralven.read_geotiff(path, length_unit="kg")
    with pytest.raises(FileError):
        gralven.read_geotiff(tmp_path / "missing.tif", length_unit="kg")
    with pytest.raises(TypeError):
        gralven.read_geotiff(bytes(str(path), "utf-8"))
