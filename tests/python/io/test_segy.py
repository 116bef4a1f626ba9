"""SEG-Y cubes: files built here from the published layout (both byte orders,
IBM and IEEE samples) are read, written files are checked byte by byte, and
malformed files are refused."""

import hashlib
import math
import pathlib
import struct

import numpy as np
import pyarrow as pa
import pytest

import gralven
from gralven import BlockModel
from gralven.errors import FileError, InvalidInput

FORMATS = {1: ("I", 4), 2: ("i", 4), 4: ("I", 4), 3: ("h", 2), 5: ("f", 4), 6: ("d", 8), 8: ("b", 1),
           10: ("I", 4), 11: ("H", 2), 16: ("B", 1)}


def ibm(value):
    """The IBM System/360 single-precision word of a value (exact for the
    values used here)."""
    if value == 0:
        return 0
    sign = 0x80000000 if value < 0 else 0
    v = abs(value)
    e = 64
    while v >= 1:
        v /= 16
        e += 1
    while v < 1 / 16:
        v *= 16
        e -= 1
    return sign | (e << 24) | int(round(v * 2**24))


def segy(traces, *, fmt=5, bo=">", interval=4000, samples=None, marker=b"", revision=0,
         extended=0, first_offset=0, c32=0, scalar=-100, delay=0, time_scalar=0,
         trace_interval=0, byte_positions=(189, 193, 181, 185)):
    """traces: (inline, crossline, x, y, samples) with x, y before scaling."""
    binary = bytearray(400)

    def put(pos, fmtc, v):
        struct.pack_into(bo + fmtc, binary, pos - 3201, v)

    n = len(traces[0][4]) if samples is None else samples
    put(3217, "H", interval)
    put(3221, "H", n)
    put(3225, "H", fmt)
    put(3269, "i", c32)
    binary[3297 - 3201:3301 - 3201] = marker or bytes(4)
    binary[3501 - 3201] = revision
    put(3505, "h", extended)
    put(3521, "Q", first_offset)
    out = bytearray(b"\x40" * 3200) + binary + bytes(3200 * max(extended, 0))
    letter, _ = FORMATS[fmt]
    for inl, xl, x, y, values in traces:
        h = bytearray(240)
        ib, xb, xx, yb = byte_positions
        struct.pack_into(bo + "i", h, ib - 1, inl)
        struct.pack_into(bo + "i", h, xb - 1, xl)
        struct.pack_into(bo + "i", h, xx - 1, x)
        struct.pack_into(bo + "i", h, yb - 1, y)
        struct.pack_into(bo + "h", h, 70, scalar)
        struct.pack_into(bo + "h", h, 108, delay)
        struct.pack_into(bo + "H", h, 116, trace_interval)
        struct.pack_into(bo + "h", h, 214, time_scalar)
        vals = [ibm(v) for v in values] if fmt == 1 else list(values)
        if letter not in "fd":
            vals = [int(v) for v in vals]
        out += h + struct.pack(bo + letter * len(vals), *vals)
    return bytes(out)


def survey(ni=3, nj=2, ns=4, azimuth=0.0, di=25.0, dj=12.5, x0=500000.0, y0=7000000.0):
    """Traces of a regular survey: inline i (x axis) and crossline j (y axis)
    with the y axis pointing at `azimuth`."""
    a = math.radians(azimuth)
    xdir = (math.cos(a), -math.sin(a))
    ydir = (math.sin(a), math.cos(a))
    traces = []
    for i in range(ni):
        for j in range(nj):
            x = x0 + i * di * xdir[0] + j * dj * ydir[0]
            y = y0 + i * di * xdir[1] + j * dj * ydir[1]
            values = [float(10 * i + 3 * j + k) for k in range(ns)]
            traces.append((10 + i, 20 + j, round(x * 100), round(y * 100), values))
    return traces


def values(model, name="amplitude"):
    return model.attributes.to_pyarrow().column(name).to_pylist()


def cube(model, name="amplitude"):
    nx, ny, nz = model.count
    return np.array([np.nan if v is None else v for v in values(model, name)]).reshape(nz, ny, nx)


# --- reading ---------------------------------------------------------------------------------


@pytest.mark.parametrize("bo, fmt", [(">", 5), ("<", 5), (">", 1), ("<", 1), (">", 2), ("<", 3),
                                     (">", 6), (">", 8), (">", 10), ("<", 11), (">", 16)])
def test_regular_survey(tmp_path, bo, fmt):
    path = tmp_path / "s.sgy"
    path.write_bytes(segy(survey(), fmt=fmt, bo=bo, delay=8))
    m = gralven.read_segy(path)
    assert m.count == [3, 2, 4]
    assert m.size == pytest.approx([25.0, 12.5, 4.0])
    assert m.rotation == pytest.approx([0.0, 0.0, 0.0])
    assert m.origin == pytest.approx([500000.0 - 12.5, 7000000.0 - 6.25, -0.5 * 4 - (8 + 3 * 4)])
    c = cube(m)
    # Sample k of the trace at (i, j) is the cell (i, j, nz - 1 - k).
    for i in range(3):
        for j in range(2):
            assert list(c[::-1, j, i]) == [10 * i + 3 * j + k for k in range(4)]
    assert m.attributes.to_pyarrow().schema.field("amplitude").type == pa.float32()
    assert m.crs is None and m.length_unit is None


def test_ibm_words():
    # C2 76 A0 00 big-endian is -118.625.
    assert ibm(-118.625) == 0xC276A000


def test_rotated_reversed_gapped_and_shuffled(tmp_path):
    traces = survey(ni=4, nj=3, azimuth=30.0)
    # Inline 12 is missing: numbers 10, 11, 13 give a step of 1 with a gap.
    traces = [t for t in traces if t[0] != 12]
    path = tmp_path / "r.sgy"
    path.write_bytes(segy(traces))
    m = gralven.read_segy(path)
    assert m.count == [4, 3, 4] and m.rotation[0] == pytest.approx(30.0, abs=1e-2)
    c = cube(m)
    assert np.isnan(c[:, :, 2]).all() and not np.isnan(c[:, :, 3]).any()
    path.write_bytes(segy(traces[::-1]))
    assert values(gralven.read_segy(path)) == values(m)
    # A left-handed survey (crosslines clockwise of inlines) comes back with
    # its inlines reversed: the first cell along x holds the largest inline.
    left = [(inl, xl, x, y, v) for (inl, xl, _, _, v), (_, _, x, y, _) in
            zip(survey(), [t for i in (2, 1, 0) for t in survey() if t[0] == 10 + i])]
    path.write_bytes(segy(left))
    m = gralven.read_segy(path)
    assert cube(m)[-1, 0, 0] == 20.0


def big_segy(order, ni, nj, ns, drop=()):
    """A big-endian IEEE file of an ni x nj survey with ns samples a trace,
    traces written in `order` (indices into inline-major order), built with
    NumPy: sample k of the trace at (i, j) is i * 1e4 + j * 10 + k * 1e-3."""
    binary = bytearray(400)
    for pos, v in ((3217, 4000), (3221, ns), (3225, 5)):
        struct.pack_into(">H", binary, pos - 3201, v)
    head = bytearray(b"\x40" * 3200) + binary
    i, j = np.divmod(np.asarray(order), nj)
    keep = ~np.isin(np.asarray(order), list(drop))
    i, j = i[keep], j[keep]
    h = np.zeros((len(i), 60), ">i4")
    h[:, 188 // 4], h[:, 192 // 4] = 10 + i, 20 + j
    h[:, 180 // 4], h[:, 184 // 4] = 50000000 + 2500 * i, 700000000 + 1250 * j
    h = h.view(np.uint8).reshape(len(i), 240).copy()
    h[:, 70:72] = np.frombuffer(struct.pack(">h", -100), np.uint8)
    samples = (i[:, None] * 1e4 + j[:, None] * 10 + np.arange(ns)[None, :] * 1e-3).astype(">f4")
    return bytes(head) + np.concatenate([h, samples.view(np.uint8).reshape(len(i), -1)], 1).tobytes()


@pytest.mark.parametrize("order", ["inline", "crossline", "shuffled"])
def test_large_cube_in_any_trace_order(tmp_path, order):
    # Traces of 16 kB, enough of them that every worker's share spans several
    # batches of traces read together; some positions are empty.
    ni, nj, ns = 36, 30, 4000
    ids = np.arange(ni * nj)
    if order == "crossline":
        ids = ids.reshape(ni, nj).T.ravel()
    elif order == "shuffled":
        ids = np.random.default_rng(5).permutation(ids)
    drop = {7, 400, 401, 1000}
    path = tmp_path / "big.sgy"
    path.write_bytes(big_segy(ids, ni, nj, ns, drop))
    m = gralven.read_segy(path)
    assert m.count == [ni, nj, ns]
    got = np.asarray(m.attributes.to_pyarrow().column("amplitude").to_numpy(zero_copy_only=False))
    got = got.reshape(ns, nj, ni)[::-1]
    want = (np.arange(ni)[None, None, :] * 1e4 + np.arange(nj)[None, :, None] * 10
            + np.arange(ns)[:, None, None] * 1e-3).astype(np.float32)
    for t in drop:
        want[:, t % nj, t // nj] = np.nan
    np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("ni, nj, size, azimuth", [(1, 1, [1, 1], 0.0), (1, 3, [12.5, 12.5], 0.0),
                                                    (3, 1, [25, 25], 0.0)])
def test_degenerate_surveys(tmp_path, ni, nj, size, azimuth):
    path = tmp_path / "d.sgy"
    path.write_bytes(segy(survey(ni=ni, nj=nj)))
    m = gralven.read_segy(path)
    assert m.count[:2] == [ni, nj] and m.size[:2] == pytest.approx(size)
    assert m.rotation[0] == pytest.approx(azimuth, abs=1e-9)
    if ni == nj == 1:
        assert m.origin[:2] == pytest.approx([500000.0 - 0.5, 7000000.0 - 0.5])


def test_header_variants(tmp_path):
    path = tmp_path / "v.sgy"
    base = survey()
    # The little-endian marker wins over a format code that is also valid
    # big-endian (5 read big-endian from bytes 05 00 would be 1280, so use 1).
    data = segy(base, bo="<", fmt=1, marker=b"\x04\x03\x02\x01", revision=2)
    path.write_bytes(data)
    assert cube(gralven.read_segy(path))[-1, 0, 1] == 10.0
    # Revision 1 with 0 samples at 3221 takes 3269; revision 2 prefers 3269.
    path.write_bytes(segy(base, samples=0, c32=4, revision=1))
    assert gralven.read_segy(path).count[2] == 4
    data = bytearray(segy(base, samples=9, c32=4, revision=2))
    path.write_bytes(data)
    assert gralven.read_segy(path).count[2] == 4
    # Extended textual headers and a revision-2 first-trace offset.
    path.write_bytes(segy(base, extended=2))
    assert gralven.read_segy(path).count == [3, 2, 4]
    raw = segy(base, revision=2, first_offset=4000)
    path.write_bytes(raw[:3600] + bytes(400) + raw[3600:])
    assert gralven.read_segy(path).count == [3, 2, 4]
    # A zero binary interval falls back to the first trace's.
    path.write_bytes(segy(base, interval=0, trace_interval=2000))
    assert gralven.read_segy(path).size[2] == 2.0
    # Delay with a time scalar; a coordinate scalar of 0 leaves the numbers.
    path.write_bytes(segy(base, delay=25, time_scalar=-10, scalar=0))
    m = gralven.read_segy(path)
    assert m.origin[2] == pytest.approx(-2 - (2.5 + 12)) and m.size[0] == pytest.approx(2500.0)


def test_byte_positions_and_nodata(tmp_path):
    path = tmp_path / "b.sgy"
    traces = survey()
    traces[0] = traces[0][:4] + ([0.0, float("nan"), 2.0, 3.0],)
    path.write_bytes(segy(traces, byte_positions=(9, 13, 73, 77)))
    m = gralven.read_segy(path, inline_byte=9, crossline_byte=13, x_byte=73, y_byte=77, nodata=0,
                          column="v")
    c = cube(m, "v")
    assert np.isnan(c[::-1, 0, 0]).tolist() == [True, True, False, False]
    assert m.attributes.to_pyarrow().schema.field("v").nullable
    assert np.isnan(cube(gralven.read_segy(path, inline_byte=9, crossline_byte=13, x_byte=73,
                                           y_byte=77), )[::-1, 0, 0]).tolist() == [False, True, False, False]


@pytest.mark.parametrize("data, kw, message", [
    (b"", {"x_byte": 238}, "x_byte is 238; a 4-byte number starts at a byte from 1 to 237 of the 240-byte trace header"),
    (b"\0" * 100, {}, "the file has 100 bytes, fewer than the 3600 of the SEG-Y headers"),
    (b"\0" * 3600, {}, "the sample format code \\(byte 3225\\) is invalid in both byte orders"),
    (segy(survey(), samples=4)[:3600], {}, "the 0 bytes after the headers are not a whole number of traces of 4 samples of 4 bytes"),
    (segy(survey())[:-3], {}, "the 1533 bytes after the headers are not a whole number of traces"),
    (segy(survey(), samples=0), {}, "the 1536 bytes after the headers are not a whole number of traces of 0 samples"),
    (segy(survey(), marker=b"\x01\x02\x03\x04", fmt=4), {}, "sample format 4 is not supported; formats 1, 2, 3, 5, 6, 8, 10, 11 and 16 are"),
    (segy(survey(), extended=-1), {}, "a variable number of extended textual headers is not supported"),
    (segy(survey(), interval=0), {}, "the sample interval is 0 in the binary and trace headers"),
    (segy(survey() + survey()[:1]), {}, "traces 1 and 7 are both at inline 10, crossline 20; only post-stack cubes"),
    (segy([(1, 1, 0, 0, [1.0]), (2, 2, 100, 100, [1.0]), (3, 3, 200, 200, [1.0])]), {},
     "the traces lie on one diagonal line of the survey"),
    (segy([(1, 1, 5, 5, [1.0]), (2, 1, 5, 5, [1.0]), (1, 2, 5, 5, [1.0])]), {},
     "the CDP coordinates do not change from line to line; check x_byte and y_byte"),
    (segy([(1, 1, 0, 0, [1.0]), (2, 1, 100, 0, [1.0]), (1, 2, 50, 100, [1.0])]), {},
     "the inline and crossline axes are not at right angles"),
    (segy([(-2000000000, -2000000000, 0, 0, [1.0]), (-1999999999, -1999999999, 0, 0, [1.0]),
           (2000000000, 2000000000, 100, 0, [1.0])]), {},
     "the line numbers span a 4000000001 x 4000000001 x 1 cube, which does not fit in memory"),
], ids=range(14))
def test_malformed_files(tmp_path, data, kw, message):
    path = tmp_path / "bad.sgy"
    path.write_bytes(data)
    with pytest.raises(InvalidInput, match="^SEG-Y: " + message):
        gralven.read_segy(path, **kw)


def test_a_file_holding_less_than_its_size_ends_early():
    # A kernel attribute file gives its size as a page and holds a few
    # bytes: to the reader, a file cut short after its length was taken.
    path = pathlib.Path("/sys/devices/system/cpu/online")
    if not path.is_file() or path.stat().st_size < 3600:
        pytest.skip("no kernel attribute file to read")
    with pytest.raises(InvalidInput, match="^SEG-Y: the file ends early, at byte 3200, short of the length it had "
                                           "when opened$"):
        gralven.read_segy(path)


def _corrupt(traces, index, **fields):
    inl, xl, x, y, v = traces[index]
    changed = {**dict(inl=inl, xl=xl, x=x, y=y), **fields}
    traces = list(traces)
    traces[index] = (changed["inl"], changed["xl"], changed["x"], changed["y"], v)
    return traces


@pytest.mark.parametrize("traces, message", [
    # One crossline number off by 2**22 in a file of a few kilobytes would
    # span a cube of over a hundred million cells, each a few micrometres wide.
    (_corrupt(survey(ni=4, nj=3, ns=10), 7, xl=20 + 2**22),
     r"the line numbers span 4 inlines x 4194305 crosslines for only 12 traces; trace 8 \(inline 12, "
     r"crossline 4194324\) lies far from the others' lines; check inline_byte and crossline_byte"),
    (_corrupt(survey(ni=40, nj=3), 0, inl=-10**6),
     r"the line numbers span 1000050 inlines x 3 crosslines for only 120 traces; trace 1 \(inline -1000000"),
    # One CDP x 100 m off in a survey of 25 m by 12.5 m cells.
    (_corrupt(survey(ni=10, nj=8), 33, x=survey(ni=10, nj=8)[33][2] + 10000),
     r"trace 34 \(inline 14, crossline 21\) lies [0-9.]+ from where the survey fitted to all traces places it, "
     r"more than half a cell \([0-9.]+\); its CDP coordinates are wrong, or x_byte and y_byte are"),
    (_corrupt(survey(ni=30, nj=30, azimuth=40.0), 450, y=0),
     r"trace 451 \(inline 25, crossline 20\) lies"),
], ids=["corrupt crossline", "corrupt inline", "wrong cdp x", "zero cdp y"])
def test_inconsistent_surveys_are_refused(tmp_path, traces, message):
    path = tmp_path / "c.sgy"
    path.write_bytes(segy(traces))
    with pytest.raises(InvalidInput, match="^SEG-Y: " + message):
        gralven.read_segy(path)


def test_sparse_but_plausible_surveys_read(tmp_path):
    # A triangular outline filling half its 40 x 40 lattice and a cube whose
    # coordinates are rounded to whole metres on 1 m cells both read.
    traces = [t for t in survey(ni=40, nj=40, ns=2) if (t[0] - 10) + (t[1] - 20) < 40]
    path = tmp_path / "p.sgy"
    path.write_bytes(segy(traces))
    assert gralven.read_segy(path).count == [40, 40, 2]
    rounded = [(i, j, round(x / 100), round(y / 100), v)
               for i, j, x, y, v in survey(ni=6, nj=5, azimuth=33.0, di=1.0, dj=1.0)]
    path.write_bytes(segy(rounded, scalar=1))
    m = gralven.read_segy(path)
    assert m.size[:2] == pytest.approx([1, 1], abs=0.1) and m.rotation[0] == pytest.approx(33, abs=3)


def test_reader_frame(tmp_path):
    with pytest.raises(OverflowError):
        gralven.read_segy(tmp_path / "missing.sgy", inline_byte=-1)
    with pytest.raises(FileError):
        gralven.read_segy(tmp_path / "missing.sgy")
    path = tmp_path / "f.sgy"
    path.write_bytes(segy(survey()))
    assert gralven.read_segy(pathlib.Path(path), length_unit="m").length_unit == "m"


# --- writing ---------------------------------------------------------------------------------


def ebcdic_text(raw):
    table = {0x40: " "}
    table.update({0xF0 + d: str(d) for d in range(10)})
    table.update({0xC1 + k: chr(ord("A") + k) for k in range(9)})
    table.update({0xD1 + k: chr(ord("J") + k) for k in range(9)})
    table.update({0xE2 + k: chr(ord("S") + k) for k in range(8)})
    table.update(dict(zip([0x4B, 0x4C, 0x4D, 0x4E, 0x50, 0x5C, 0x5D, 0x5E, 0x60, 0x61, 0x6B, 0x6C, 0x6D,
                           0x6E, 0x6F, 0x7A, 0x7B, 0x7C, 0x7D, 0x7E, 0x7F], ".<(+&*);-/,%_>?:#@'=\"")))
    return "".join(table[b] for b in raw)


def test_written_bytes(tmp_path):
    # dz = 4, nz = 100, top cell centre at z = -2.
    m = BlockModel((1000, 2000, -400), (10, 20, 4), (3, 2, 100), crs="epsg:2193",
                   attributes={"vel": pa.array([float(v) if v % 7 else None for v in range(600)])})
    path = tmp_path / "w.sgy"
    gralven.write_segy(path, m, "vel")
    data = path.read_bytes()
    assert len(data) == 3600 + 6 * (240 + 400)
    card = [ebcdic_text(data[80 * k:80 * k + 80]).rstrip() for k in range(40)]
    assert card[0] == "C 1 GRALVEN BLOCK MODEL AS SEG-Y"
    assert card[1] == "C 2 COLUMN VEL" and card[2] == "C 3 CRS EPSG:2193"
    assert card[3] == "C 4 INLINES 1-3 CROSSLINES 1-2 SAMPLES 100"
    assert card[4] == "C 5 SAMPLE INTERVAL 4 FIRST SAMPLE 2 (MS OR M)"
    assert card[5] == "C 6 BYTES: INLINE 189 CROSSLINE 193 CDP X 181 CDP Y 185"
    assert card[6] == "C 7 NULLS WRITTEN AS 0"
    assert card[7] == "C 8" and card[38] == "C39 SEG Y REV1" and card[39] == "C40 END TEXTUAL HEADER"
    b = lambda pos, f: struct.unpack(">" + f, data[pos - 1:pos - 1 + struct.calcsize(f)])[0]
    assert [b(3213, "H"), b(3217, "H"), b(3221, "H"), b(3225, "H"), b(3227, "H"), b(3229, "H"),
            b(3501, "H"), b(3503, "H")] == [1, 4000, 100, 5, 1, 4, 0x0100, 1]
    # Trace 2 is inline 1, crossline 2 (inline by inline).
    t = data[3600 + 640:3600 + 1280]
    h = lambda pos, f: struct.unpack(">" + f, t[pos - 1:pos - 1 + struct.calcsize(f)])[0]
    assert [h(1, "i"), h(5, "i"), h(21, "i"), h(29, "h"), h(71, "h"), h(89, "h"), h(109, "h"),
            h(115, "H"), h(117, "H"), h(189, "i"), h(193, "i"), h(215, "h")] == \
        [2, 2, 2, 1, -10000, 1, 2, 100, 4000, 1, 2, 1]
    assert (h(181, "i"), h(185, "i")) == (1005 * 10000, 2030 * 10000)
    samples = struct.unpack(">100f", t[240:])
    cells = [3 + 6 * k for k in range(100)][::-1]  # cell (0, 1, k), top first
    assert list(samples) == [0.0 if c % 7 == 0 else float(c) for c in cells]
    back = gralven.read_segy(path, column="vel", nodata=0.0)
    assert back.count == [3, 2, 100] and back.origin == pytest.approx([1000, 2000, -400])
    assert back.size == pytest.approx([10, 20, 4])
    assert values(back, "vel") == [None if v % 7 == 0 else float(v) for v in range(600)]


@pytest.mark.parametrize("z_top, value, scalar", [(-2.5, 25, -10), (-50000, 5000, 10), (-2, 2, 1)])
def test_delay_scalars(tmp_path, z_top, value, scalar):
    m = BlockModel((0, 0, z_top - 0.5), (1, 1, 1), (1, 1, 1), attributes={"v": [1.0]})
    path = tmp_path / "d.sgy"
    gralven.write_segy(path, m, "v")
    data = path.read_bytes()
    assert struct.unpack(">h", data[3600 + 108:3600 + 110])[0] == value
    assert struct.unpack(">h", data[3600 + 214:3600 + 216])[0] == scalar


@pytest.mark.parametrize("x0, scalar", [(100000, -10000), (3000000, -100), (1e9, 1)])
def test_coordinate_scalars(tmp_path, x0, scalar):
    # Cells large beside the coordinate step: a cell of 1 at 1e9 would read
    # back half a cell away.
    m = BlockModel((x0, 0, 0), (100, 100, 1), (1, 1, 1), attributes={"v": [1.0]})
    path = tmp_path / "c.sgy"
    gralven.write_segy(path, m, "v")
    assert struct.unpack(">h", path.read_bytes()[3600 + 70:3600 + 72])[0] == scalar


def test_masked_boolean_and_names(tmp_path):
    m = BlockModel((0, 0, 0), (1, 1, 1), (2, 1, 2), index=np.array([0, 3], dtype=np.uint64),
                   attributes=pa.table({"other": pa.array(["a", "b"]), "flag_é": pa.array([True, False])}))
    path = tmp_path / "m.sgy"
    gralven.write_segy(path, m, "flag_é", nodata=-1)
    data = path.read_bytes()
    assert ebcdic_text(data[80:160]).rstrip() == "C 2 COLUMN FLAG_"
    assert ebcdic_text(data[480:560]).rstrip() == "C 7 NULLS WRITTEN AS -1"
    traces = [struct.unpack(">2f", data[3600 + k * 248 + 240:3600 + (k + 1) * 248]) for k in range(2)]
    assert traces == [(-1.0, 1.0), (0.0, -1.0)]


@pytest.mark.parametrize("model, column, message", [
    (BlockModel.subblocked((0, 0, 0), (1, 1, 1), (1, 1, 1), np.array([0], dtype=np.uint64),
                           np.array([[0, 0, 0, 1, 1, 1.0]]), attributes={"v": [1.0]}), "v",
     "SEG-Y: sub-blocked models cannot be written; regularize first"),
    (BlockModel((0, 0, 0), (1, 1, 1), (1, 1, 1), rotation=(0, 5, 0), attributes={"v": [1.0]}), "v",
     "SEG-Y: only an azimuth rotation can be written"),
    (BlockModel((0, 0, 0), (1, 1, 1), (1, 1, 1), attributes={"v": [1.0]}), "w",
     "SEG-Y: the model has no column `w`"),
    (BlockModel((0, 0, 0), (1, 1, 1), (1, 1, 1), attributes={"t": ["x"]}), "t", "column `t` is not numeric"),
    (BlockModel((0, 0, 0), (1, 1, 0.0005), (1, 1, 1), attributes={"v": [1.0]}), "v",
     "SEG-Y: the cell height 0.0005 is not a whole number of thousandths from 0.001 to 65.535"),
    (BlockModel((0, 0, 0), (1, 1, 65.536), (1, 1, 1), attributes={"v": [1.0]}), "v",
     "SEG-Y: the cell height 65.536 is not"),
    (BlockModel((0, 0, 0), (1, 1, 1), (1, 1, 65536)), None, "SEG-Y: SEG-Y revision 1 holds at most 65535 samples"),
    (BlockModel((0, 0, -0.623456), (1, 1, 1), (1, 1, 1), attributes={"v": [1.0]}), "v",
     "SEG-Y: the top cell center, z = -0.12345"),
    (BlockModel((3e9, 0, -0.5), (1, 1, 1), (1, 1, 1), attributes={"v": [1.0]}), "v",
     "SEG-Y: the coordinates do not fit in 32-bit CDP fields"),
    # Cells of about a metre in degrees, below the finest coordinate step,
    # on a line or a cube; and cells above the step that the stored
    # coordinates would still turn askew.
    (BlockModel((-70.123, -33.45, -0.5), (1e-5, 1e-5, 1), (1, 5, 1), attributes={"v": np.zeros(5)}), "v",
     "SEG-Y: the cells, 0.00001 by 0.00001, are too small for 32-bit CDP fields, which store these coordinates "
     "in steps of 0.0001"),
    (BlockModel((-70.123, -33.45, -0.5), (1e-5, 1e-5, 1), (20, 20, 1), attributes={"v": np.zeros(400)}), "v",
     "SEG-Y: the cells, 0.00001 by 0.00001, are too small for 32-bit CDP fields"),
    (BlockModel((-70.123, -33.45, -0.5), (1.5e-4, 1.5e-4, 1), (2, 2, 1), rotation=(30, 0, 0),
                attributes={"v": np.zeros(4)}), "v",
     "SEG-Y: the cells, 0.00015 by 0.00015, are too small for 32-bit CDP fields"),
    (BlockModel((3e6, 0, -0.5), (0.005, 1, 1), (2, 2, 1), attributes={"v": np.zeros(4)}), "v",
     "SEG-Y: the cells, 0.005 by 1, are too small for 32-bit CDP fields, which store these coordinates in "
     "steps of 0.01"),
])
def test_writer_refusals(tmp_path, model, column, message):
    if column is None:
        model = model.with_column("v", np.zeros(65536))
        column = "v"
    path = tmp_path / "r.sgy"
    with pytest.raises(InvalidInput, match="^" + message.replace("(", r"\(").replace(")", r"\)")):
        gralven.write_segy(path, model, column)
    assert not path.exists()


def cell_corners(model):
    """The (x, y) corners of every cell, as [cell, y side, x side]; along an
    axis of one cell, whose size SEG-Y does not store, the cell's centre
    line instead of its two sides."""
    c = np.asarray(model.corners)[:, :4, :2].reshape(-1, 2, 2, 2)
    if model.count[0] < 2:
        c = c.mean(axis=2, keepdims=True)
    if model.count[1] < 2:
        c = c.mean(axis=1, keepdims=True)
    return c


def assert_same_survey(m, back):
    """Every cell read back lies where the model has it, to a fiftieth of
    its smaller cell, and holds the same value."""
    assert back.count == m.count
    d = cell_corners(back) - cell_corners(m)
    assert np.hypot(d[..., 0], d[..., 1]).max() <= min(m.size[:2]) / 50 * (1 + 1e-9)
    np.testing.assert_array_equal(back["amplitude"], m["v"])


@pytest.mark.parametrize("size", [1e-4, 1.5e-4, 3e-4, 1e-3, 5e-3, 1e-2, 0.02])
@pytest.mark.parametrize("count", [(2, 2), (3, 2), (20, 20), (1, 5), (5, 1), (1, 1)])
@pytest.mark.parametrize("azimuth", [0, 30, 45])
def test_what_the_writer_accepts_reads_back(tmp_path, size, count, azimuth):
    # Small cells in degrees, stored in steps of 1e-4: the writer either
    # refuses them or writes a file that reads back as the same grid.
    nx, ny = count
    m = BlockModel((-70.123, -33.45, -0.5), (size, 1.3 * size, 1), (nx, ny, 1), rotation=(azimuth, 0, 0),
                   attributes={"v": np.arange(nx * ny, dtype="f4")})
    path = tmp_path / "s.sgy"
    step = 1e-4
    try:
        gralven.write_segy(path, m, "v")
    except InvalidInput as e:
        assert str(e).startswith("SEG-Y: the cells, ")
        assert "are too small for 32-bit CDP fields, which store these coordinates in steps of 0.0001" in str(e)
        assert not path.exists()
        # Cells of a hundred steps or more always fit.
        assert size < 100 * step
        return
    assert_same_survey(m, gralven.read_segy(path))


# Cells of one to a few steps of the stored coordinates, which the reader's
# fit would turn, stretch or shift by a good part of a cell.
@pytest.mark.parametrize("origin, size, count, azimuth, step", [
    ((500000, 7000000), 0.02, (2, 2), 30, 0.01),    # would read back as 2.236 cm cells at 26.57
    ((500000, 7000000), 0.02, (10, 10), 30, 0.01),
    ((500000, 7000000), 0.05, (2, 2), 30, 0.01),
    ((1e9, 1e9), 1, (2, 2), 0, 1),                   # the origin would move half a cell
    ((1e9, 1e9), 1, (3, 3), 0, 1),
    ((1e9, 1e9), 1, (1, 1), 0, 1),
    ((1e9, 1e9), 1, (4, 1), 0, 1),
    # Right across one cell, but not across the grid.
    ((500000, 7000000), 0.1, (5, 1), 45, 0.01),     # would turn the far end 1/20 of a cell
    ((500000, 7000000), 0.1, (300, 3), 30, 0.01),   # would move the far side 1/28 of a cell
])
def test_cells_near_the_coordinate_step_are_refused(tmp_path, origin, size, count, azimuth, step):
    nx, ny = count
    m = BlockModel((*origin, -0.5), (size, size, 1), (nx, ny, 1), rotation=(azimuth, 0, 0),
                   attributes={"v": np.arange(nx * ny, dtype="f4")})
    path = tmp_path / "s.sgy"
    message = (f"SEG-Y: the cells, {size:g} by {size:g}, are too small for 32-bit CDP fields, which store these "
               f"coordinates in steps of {step:g}")
    with pytest.raises(InvalidInput, match="^" + message + "$"):
        gralven.write_segy(path, m, "v")
    assert not path.exists()


# Real surveys: bins of 6.25 to 50 m (and metres for site surveys) at UTM
# coordinates, turned at any angle, read back as written.
@pytest.mark.parametrize("origin, size, count, azimuth", [
    ((500000, 7000000), (25, 25), (2, 2), 30),
    ((612345.67, 7123456.78), (12.5, 25), (37, 23), 117.3),
    ((298765.43, 9876543.21), (6.25, 6.25), (3, 2), 271.9),
    ((798000.1, 1000000.9), (50, 50), (15, 40), 359.99),
    ((450000, 6200000), (6.25, 12.5), (64, 1), 45),
    ((450000, 6200000), (3.125, 3.125), (1, 9), 89.5),
    ((524287.5, 4194303.75), (1, 1), (2, 2), 12.34),
    ((700001.005, 5000000.005), (1, 2), (5, 4), 0),
    ((-7654321.5, -123456.25), (20, 30), (1, 1), 210),
    # Long and thin.
    ((387654.3, 6543210.9), (6.25, 6.25), (300, 2), 71.7),
    ((387654.3, 6543210.9), (25, 12.5), (2, 300), 333.3),
    ((612345.1, 4876543.2), (1, 1), (500, 3), 17.9),
    # Long thin surveys at UTM coordinates stored in steps of 1 cm: a short
    # axis of two or three cells fixes the turn of the grid a thousand times
    # less firmly than the long one, whose far end lies kilometres away.
    ((500000, 7000000), (37.5, 15), (2159, 3), 359.999),  # far end 0.094 cells off before
    ((630212.82, 3849087.76), (37.5, 12.5), (3088, 3), 359.99),
    ((315606.29, 4270930.02), (50, 12.5), (2770, 3), 89.99),
    ((503193.01, 7226007.59), (25, 15), (3198, 3), 180.01),
    ((605406.85, 2814775.68), (25, 12.5), (3483, 2), 269.999),
    ((508080.69, 3320450.02), (25, 25), (3976, 2), 270.02),
    ((683600.18, 6392252.06), (37.5, 12.5), (2306, 2), 0.001),
    ((425915.5, 5307075.16), (12.5, 12.5), (1189, 2), 179.995),
    ((418963.5, 5600242.47), (50, 15), (2712, 2), 236.498),
    # Long along the crosslines, and a single line.
    ((387654.3, 6543210.9), (12.5, 25), (3, 4000), 270.02),
    ((244567.89, 1234567.8), (15, 37.5), (2, 1500), 0.004),
    ((612345.1, 4876543.2), (50, 50), (4000, 1), 0.003),
    ((754321.98, 9012345.67), (12.5, 12.5), (1, 2500), 90.01),
])
def test_real_surveys_read_back(tmp_path, origin, size, count, azimuth):
    nx, ny = count
    m = BlockModel((*origin, -0.5), (*size, 1), (nx, ny, 1), rotation=(azimuth, 0, 0),
                   attributes={"v": np.arange(nx * ny, dtype="f4")})
    path = tmp_path / "s.sgy"
    gralven.write_segy(path, m, "v")
    assert_same_survey(m, gralven.read_segy(path))


@pytest.mark.parametrize("jitter", [0, 30])
def test_long_thin_survey_from_another_writer(tmp_path, jitter):
    # Trace centres rounded to 1 cm by hand, as any writer stores them, and
    # then moved by a surveyor's error of `jitter` cm: the far end of the
    # grid read lies where the traces are.
    ni, nj, di, dj, azimuth = 2159, 3, 37.5, 15.0, 359.999
    rng = np.random.default_rng(11)
    traces = [(i, j, x + round(rng.normal(0, jitter)), y + round(rng.normal(0, jitter)), v)
              for i, j, x, y, v in survey(ni=ni, nj=nj, ns=1, azimuth=azimuth, di=di, dj=dj)]
    path = tmp_path / "t.sgy"
    path.write_bytes(segy(traces))
    back = gralven.read_segy(path)
    assert back.count == [ni, nj, 1]
    a = math.radians(azimuth)
    xdir, ydir = np.array([math.cos(a), -math.sin(a)]), np.array([math.sin(a), math.cos(a)])
    centre = np.array([500000.0, 7000000.0])
    for i in (0, ni - 1):
        for j in (0, nj - 1):
            want = centre + i * di * xdir + j * dj * ydir
            got = np.asarray(back.coords)[i + ni * j, :2]
            assert np.hypot(*(got - want)) <= dj / 50


def test_writer_accepts_extreme_cell_height(tmp_path):
    m = BlockModel((0, 0, -32.7675), (1, 1, 65.535), (1, 1, 1), attributes={"v": [1.0]})
    path = tmp_path / "h.sgy"
    gralven.write_segy(path, m, "v")
    assert struct.unpack(">H", path.read_bytes()[3216:3218])[0] == 65535


def pinned_values(n, dtype, nulls):
    """Deterministic values of every sign and size (integer arithmetic only),
    every `nulls`-th one null when nulls."""
    k = np.arange(n, dtype=np.int64)
    v = ((k * 2654435761) % 1000003 - 500001) / 7.0
    a = v.astype(dtype)
    return pa.array(a, mask=(k % nulls == 0) if nulls else None)


@pytest.mark.parametrize("count, azimuth, dtype, nulls, digest", [
    # Several write blocks, tiles cut short at both edges, nulls, a rotation.
    ((70, 29, 1100), 30.0, np.float32, 11,
     "87c3415dabfe06ea742a7eff68ee097aaf84f2ed6a10bf1c61b8be7fa6946c76"),
    # Double values narrowed to float on the way, no nulls.
    ((21, 5, 300), 0.0, np.float64, 0,
     "a935c63c90dc4caf56c89664471a92cdbc436abbdcb0b4fc229941a20da194f4"),
    # Integers through the generic conversion.
    ((4, 3, 7), 0.0, np.int32, 5,
     "20ceee7332b0f445efbf4e8a35edf1a0a77b6bedf5cf9f18b40705efb6d24535"),
    # One inline larger than a write block: the inline goes in pieces.
    ((2, 131, 16000), 120.0, np.float32, 3,
     "579a6b864fb5328c31cc25d373f5562c13c9b097a825548569643d6d81bdf9e0"),
])
def test_written_bytes_pinned(tmp_path, count, azimuth, dtype, nulls, digest):
    # Digests of files written by an earlier, simpler writer: every byte of
    # the headers and samples stays as it was.
    nx, ny, nz = count
    m = BlockModel((500000.5, 7000000.25, -3 - 2 * nz), (12.5, 25.0, 2.0), count, rotation=(azimuth, 0, 0),
                   crs="epsg:2193", attributes={"amp": pinned_values(nx * ny * nz, dtype, nulls)})
    path = tmp_path / "p.sgy"
    gralven.write_segy(path, m, "amp", nodata=-999.25)
    data = path.read_bytes()
    assert len(data) == 3600 + nx * ny * (240 + 4 * nz)
    assert hashlib.sha256(data).hexdigest() == digest
