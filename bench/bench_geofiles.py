"""Raster, seismic and vector files at scale: a 1e4 x 1e4 float32 GeoTIFF, a
1e5-trace SEG-Y cube and a 1e5-polygon shapefile, read and written by
gralven and by plain NumPy/struct/zlib implementations of the same layouts
written here."""

import os
import struct
import tempfile
import zlib

import numpy as np

from common import best_of, report
import gralven
from gralven import BlockModel, Polylines

SIDE = 10_000
STRIP_ROWS = 6  # about 256 KiB of float32 samples per strip, as gralven writes


# --- GeoTIFF by hand --------------------------------------------------------------------


def tiff_write(path, pixels, scale, tie):
    rows, cols = pixels.shape
    strips = [zlib.compress(pixels[r:r + STRIP_ROWS].astype("<f4").tobytes(), 6)
              for r in range(0, rows, STRIP_ROWS)]
    n = len(strips)
    entries = [(256, 4, [cols]), (257, 4, [rows]), (258, 3, [32]), (259, 3, [8]), (262, 3, [1]),
               (273, 4, None), (277, 3, [1]), (278, 4, [STRIP_ROWS]), (279, 4, [len(s) for s in strips]),
               (339, 3, [3]), (33550, 12, scale), (33922, 12, tie), (34735, 3, [1, 1, 0, 1, 1025, 0, 1, 1])]
    letters = {3: "H", 4: "I", 12: "d"}
    ifd_size = 2 + 12 * len(entries) + 4
    ext_start = 8 + ifd_size
    ext = bytearray()
    positions = {}
    for tag, typ, values in entries:
        count = n if values is None else len(values)
        size = count * struct.calcsize(letters[typ])
        if size > 4:
            positions[tag] = ext_start + len(ext)
            ext += bytes(size)
    data_start = ext_start + len(ext)
    offsets = np.cumsum([data_start] + [len(s) for s in strips[:-1]]).tolist()
    records = b""
    for tag, typ, values in entries:
        values = offsets if values is None else values
        raw = struct.pack("<" + letters[typ] * len(values), *values)
        if tag in positions:
            p = positions[tag] - ext_start
            ext[p:p + len(raw)] = raw
            records += struct.pack("<HHII", tag, typ, len(values), positions[tag])
        else:
            records += struct.pack("<HHI", tag, typ, len(values)) + raw.ljust(4, b"\0")
    with open(path, "wb") as f:
        f.write(b"II" + struct.pack("<HI", 42, 8))
        f.write(struct.pack("<H", len(entries)) + records + struct.pack("<I", 0))
        f.write(ext)
        for s in strips:
            f.write(s)


def tiff_read(path):
    data = open(path, "rb").read()
    (ifd,) = struct.unpack("<I", data[4:8])
    (n,) = struct.unpack("<H", data[ifd:ifd + 2])
    tags = {}
    sizes = {3: 2, 4: 4, 12: 8}
    letters = {3: "H", 4: "I", 12: "d"}
    for e in range(n):
        tag, typ, count = struct.unpack("<HHI", data[ifd + 2 + 12 * e:ifd + 10 + 12 * e])
        at = ifd + 10 + 12 * e
        if count * sizes[typ] > 4:
            (at,) = struct.unpack("<I", data[at:at + 4])
        tags[tag] = struct.unpack("<" + letters[typ] * count, data[at:at + count * sizes[typ]])
    raw = b"".join(zlib.decompress(data[o:o + c]) for o, c in zip(tags[273], tags[279]))
    pixels = np.frombuffer(raw, "<f4").reshape(tags[257][0], tags[256][0])
    return pixels[::-1].ravel(), tags[33550], tags[33922]


def bench_geotiff(tmp):
    y, x = np.mgrid[0:SIDE, 0:SIDE].astype(np.float32)
    pixels = (np.sin(x / 300) * np.cos(y / 500) * 100).astype(np.float32)
    pixels += np.random.default_rng(1).normal(0, 1, pixels.shape).astype(np.float32).round(1)
    values = pixels[::-1].ravel()  # cell order: grid row 0 is the last raster row
    model = BlockModel((500000, 7000000, 0), (10, 10, 1), (SIDE, SIDE, 1), attributes={"v": values})
    ours_path, ref_path = os.path.join(tmp, "g.tif"), os.path.join(tmp, "r.tif")
    label = f"GeoTIFF {SIDE}x{SIDE} float32"
    ours, _ = best_of(lambda: gralven.write_geotiff(ours_path, model), repeat=2)
    ref, _ = best_of(lambda: tiff_write(ref_path, pixels, [10.0, 10.0, 1.0],
                                        [0, 0, 0, 500000.0, 7000000.0 + SIDE * 10, 0]), repeat=2)
    report("write " + label, ours, ref, "numpy+zlib",
           f"{os.path.getsize(ours_path) / 2**20:.0f} vs {os.path.getsize(ref_path) / 2**20:.0f} MiB")
    ours, back = best_of(lambda: gralven.read_geotiff(ours_path), repeat=2)
    ref, (ref_values, _, _) = best_of(lambda: tiff_read(ref_path), repeat=2)
    report("read " + label, ours, ref, "numpy+zlib")
    assert np.array_equal(np.asarray(back.attributes.to_pyarrow().column("v")), ref_values)


# --- SEG-Y by hand ------------------------------------------------------------------------

NI, NJ, NS = 320, 313, 250  # 100,160 traces


def segy_dtype(ns):
    return np.dtype([("seq", ">i4"), ("seq2", ">i4"), ("pad1", "V12"), ("cdp", ">i4"), ("pad2", "V4"),
                     ("id", ">i2"), ("pad3", "V40"), ("scalar", ">i2"), ("pad4", "V16"), ("units", ">i2"),
                     ("pad5", "V18"), ("delay", ">i2"), ("pad6", "V4"), ("ns", ">u2"), ("dt", ">u2"),
                     ("pad7", "V62"), ("x", ">i4"), ("y", ">i4"), ("il", ">i4"), ("xl", ">i4"),
                     ("pad8", "V18"), ("tscalar", ">i2"), ("pad9", "V24"), ("samples", ">f4", (ns,))])


def segy_write(path, cube, x0, y0, d):
    ni, nj, ns = cube.shape
    dt = segy_dtype(ns)
    assert dt.itemsize == 240 + 4 * ns
    traces = np.zeros(ni * nj, dt)
    i, j = np.divmod(np.arange(ni * nj), nj)
    traces["seq"] = traces["seq2"] = traces["cdp"] = np.arange(1, ni * nj + 1)
    traces["id"] = traces["units"] = traces["tscalar"] = 1
    traces["scalar"] = -100
    traces["ns"] = ns
    traces["dt"] = 4000
    traces["x"] = np.round((x0 + (i + 0.5) * d) * 100)
    traces["y"] = np.round((y0 + (j + 0.5) * d) * 100)
    traces["il"], traces["xl"] = i + 1, j + 1
    traces["samples"] = cube.reshape(ni * nj, ns)
    binary = bytearray(400)
    struct.pack_into(">HHHH", binary, 16, 4000, 0, ns, 5)
    with open(path, "wb") as f:
        f.write(b"\x40" * 3200 + bytes(binary))
        traces.tofile(f)


def segy_read(path):
    with open(path, "rb") as f:
        binary = f.read(3600)[3200:]
        ns, fmt = struct.unpack(">HH", binary[20:24])
        traces = np.fromfile(f, segy_dtype(ns))
    il, xl = traces["il"], traces["xl"]
    ni, nj = il.max() - il.min() + 1, xl.max() - xl.min() + 1
    cube = np.full((nj, ni, ns), np.nan, np.float32)
    cube[xl - xl.min(), il - il.min()] = traces["samples"]
    return cube


def bench_segy(tmp):
    rng = np.random.default_rng(2)
    cube = rng.normal(0, 1, (NI, NJ, NS)).astype(np.float32)  # (i, j, sample)
    values = np.ascontiguousarray(cube[:, :, ::-1].transpose(2, 1, 0)).ravel()  # cell order, top first
    model = BlockModel((600000, 7100000, -0.5 * 4 - (NS - 1) * 4), (12.5, 12.5, 4), (NI, NJ, NS),
                       attributes={"amplitude": values})
    ours_path, ref_path = os.path.join(tmp, "s.sgy"), os.path.join(tmp, "r.sgy")
    label = f"SEG-Y {NI * NJ} traces x {NS} samples"
    ours, _ = best_of(lambda: gralven.write_segy(ours_path, model, "amplitude"), repeat=2)
    ref, _ = best_of(lambda: segy_write(ref_path, cube, 600000, 7100000, 12.5), repeat=2)
    report("write " + label, ours, ref, "numpy structured")
    ours, back = best_of(lambda: gralven.read_segy(ours_path), repeat=2)
    ref, ref_cube = best_of(lambda: segy_read(ref_path), repeat=2)
    report("read " + label, ours, ref, "numpy structured")
    got = np.asarray(back.attributes.to_pyarrow().column("amplitude")).reshape(NS, NJ, NI)
    assert np.array_equal(got[::-1].transpose(1, 2, 0), ref_cube)


# --- shapefile by hand ---------------------------------------------------------------------

POLYGONS = 100_000


def shp_write(base, rings, ids):
    """PolygonZ records of closed square rings, and a dBASE table of one
    numeric field."""
    n = len(rings)
    k, npts = 1, 5
    content = 76 + 4 * k + 32 * npts
    rec = np.zeros(n, np.dtype([("num", ">i4"), ("len", ">i4"), ("type", "<i4"), ("box", "<f8", 4),
                                ("k", "<i4"), ("n", "<i4"), ("start", "<i4"), ("xy", "<f8", (npts, 2)),
                                ("zr", "<f8", 2), ("z", "<f8", npts), ("mr", "<f8", 2), ("m", "<f8", npts)]))
    assert rec.dtype.itemsize == 8 + content
    closed = np.concatenate([rings, rings[:, :1]], axis=1)
    rec["num"] = np.arange(1, n + 1)
    rec["len"] = content // 2
    rec["type"], rec["k"], rec["n"] = 15, k, npts
    rec["box"] = np.column_stack([closed[:, :, 0].min(1), closed[:, :, 1].min(1),
                                  closed[:, :, 0].max(1), closed[:, :, 1].max(1)])
    rec["xy"] = closed[:, :, :2]
    rec["z"] = closed[:, :, 2]
    header = struct.pack(">i5ii", 9994, 0, 0, 0, 0, 0, (100 + rec.nbytes) // 2)
    header += struct.pack("<ii4d4d", 1000, 15, rings[:, :, 0].min(), rings[:, :, 1].min(),
                          rings[:, :, 0].max(), rings[:, :, 1].max(), 0, 0, 0, 0)
    with open(base + ".shp", "wb") as f:
        f.write(header)
        rec.tofile(f)
    width = 12
    cells = np.char.rjust(np.char.mod("%.1f", ids), width).astype(f"S{width}")
    with open(base + ".dbf", "wb") as f:
        f.write(struct.pack("<B3BIHH20x", 3, 70, 1, 1, n, 65, 1 + width))
        f.write(b"id".ljust(11, b"\0") + b"N" + bytes(4) + bytes([width, 1]) + bytes(14) + b"\r")
        rows = np.zeros(n, np.dtype([("flag", "S1"), ("id", f"S{width}")]))
        rows["flag"], rows["id"] = b" ", cells
        rows.tofile(f)
        f.write(b"\x1a")


def shp_read(base):
    data = open(base + ".shp", "rb").read()
    pos, parts = 100, []
    while pos < len(data):
        (length,) = struct.unpack(">i", data[pos + 4:pos + 8])
        c = data[pos + 8:pos + 8 + 2 * length]
        k, n = struct.unpack("<ii", c[36:44])
        starts = struct.unpack(f"<{k}i", c[44:44 + 4 * k])
        xy = np.frombuffer(c, "<f8", 2 * n, 44 + 4 * k).reshape(n, 2)
        z = np.frombuffer(c, "<f8", n, 60 + 4 * k + 16 * n)
        bounds = list(starts) + [n]
        for a, b in zip(bounds[:-1], bounds[1:]):
            parts.append(np.column_stack([xy[a:b - 1], z[a:b - 1]]))
        pos += 8 + 2 * length
    table = open(base + ".dbf", "rb").read()
    n, header, record = struct.unpack("<IHH", table[4:12])
    rows = np.frombuffer(table, f"S{record}", n, header)
    ids = np.array([float(r[1:]) for r in rows])
    return parts, ids


def bench_shapefile(tmp):
    rng = np.random.default_rng(3)
    centres = rng.uniform(0, 100000, (POLYGONS, 2))
    square = np.array([[0, 0], [0, 10], [10, 10], [10, 0.0]])  # clockwise, as written
    rings = np.concatenate([centres[:, None, :] + square, rng.uniform(0, 100, (POLYGONS, 4, 1))], axis=2)
    ids = np.arange(POLYGONS, dtype=float)
    lines = Polylines(list(rings), closed=True, attributes={"id": ids})
    ours_base, ref_base = os.path.join(tmp, "p"), os.path.join(tmp, "r")
    label = f"shapefile {POLYGONS} polygons"
    ours, _ = best_of(lambda: gralven.write_shapefile(ours_base + ".shp", lines), repeat=2)
    ref, _ = best_of(lambda: shp_write(ref_base, rings, ids), repeat=2)
    report("write " + label, ours, ref, "numpy+struct")
    ours, back = best_of(lambda: gralven.read_shapefile(ours_base + ".shp"), repeat=2)
    ref, (ref_parts, ref_ids) = best_of(lambda: shp_read(ref_base), repeat=2)
    report("read " + label, ours, ref, "numpy+struct")
    assert np.array_equal(np.concatenate(back.parts), np.concatenate(ref_parts))
    assert np.array_equal(np.asarray(back.attributes.to_pyarrow().column("id")), ref_ids)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        bench_geotiff(tmp)
        bench_segy(tmp)
        bench_shapefile(tmp)


if __name__ == "__main__":
    main()
