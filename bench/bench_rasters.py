"""GeoTIFF, JPEG and SEG-Y against their peers: a float32 deflate GeoTIFF
written and read by gralven and by tifffile (8 threads each), a noisy colour
JPEG read by gralven and decoded by imagecodecs, and a post-stack SEG-Y
cube read by gralven and by segyio's `tools.cube`. The answers are checked to
agree; the ratio printed is the peer's time over gralven's (above 1: gralven
is faster).

Needs tifffile, imagecodecs and segyio (requirements-bench.txt). SIDE and
TRACES shrink the inputs for a quick run."""

import os
import resource
import tempfile
import time

import numpy as np

import gralven
from gralven import BlockModel

SIDE = int(os.environ.get("SIDE", 10_000))
NS = 250
TRACES = int(os.environ.get("TRACES", 100_000))
THREADS = 8


def cpu_seconds():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def best_of(fn, repeat=2):
    """The best wall time, the processor time of that run (all threads) and
    the result: on a busy machine the processor time is the steadier figure."""
    best, best_cpu, result = float("inf"), float("inf"), None
    for _ in range(repeat):
        c0, t0 = cpu_seconds(), time.perf_counter()
        result = fn()
        wall, cpu = time.perf_counter() - t0, cpu_seconds() - c0
        if wall < best:
            best, best_cpu = wall, cpu
    return (best, best_cpu), result


def line(name, ours, peer, peer_name):
    (ours, ours_cpu), (peer, peer_cpu) = ours, peer
    print(f"{name:<44} gralven {ours * 1e3:8.1f} ms ({ours_cpu * 1e3:7.1f} ms cpu)   {peer_name} "
          f"{peer * 1e3:8.1f} ms ({peer_cpu * 1e3:7.1f} ms cpu)   peer/gralven {peer / ours:5.2f}", flush=True)


def bench_geotiff(tmp):
    import tifffile

    y, x = np.mgrid[0:SIDE, 0:SIDE].astype(np.float32)
    pixels = (np.sin(x / 300) * np.cos(y / 500) * 100).astype(np.float32)
    pixels += np.random.default_rng(1).normal(0, 1, pixels.shape).astype(np.float32).round(1)
    del x, y
    model = BlockModel((500000, 7000000, 0), (10, 10, 1), (SIDE, SIDE, 1),
                       attributes={"v": pixels[::-1].ravel()})
    ours_path, peer_path = os.path.join(tmp, "g.tif"), os.path.join(tmp, "t.tif")
    rows = max(1, (1 << 18) // (4 * SIDE))  # the strips gralven writes: about 256 KiB
    label = f"GeoTIFF {SIDE}x{SIDE} float32 deflate"
    ours_w, _ = best_of(lambda: gralven.write_geotiff(ours_path, model), repeat=2)
    peer_w, _ = best_of(lambda: tifffile.imwrite(peer_path, pixels, compression="zlib",
                                                 compressionargs={"level": 6}, rowsperstrip=rows,
                                                 maxworkers=THREADS), repeat=2)
    line("write " + label, ours_w, peer_w, "tifffile")
    ours_r, back = best_of(lambda: gralven.read_geotiff(ours_path), repeat=2)
    peer_r, peer_pixels = best_of(lambda: tifffile.imread(ours_path, maxworkers=THREADS), repeat=2)
    line("read " + label, ours_r, peer_r, "tifffile")
    line("write + read " + label, tuple(map(sum, zip(ours_w, ours_r))), tuple(map(sum, zip(peer_w, peer_r))),
         "tifffile")
    got = np.asarray(back.attributes.to_pyarrow().column("v")).reshape(SIDE, SIDE)[::-1]
    assert np.array_equal(got, peer_pixels) and np.array_equal(got, pixels)


def bench_jpeg(tmp):
    import imagecodecs
    import pyarrow as pa

    # A smooth field under noise in each band: the decoder, not the file's
    # size, sets the time. The peer decodes to bytes only; gralven also
    # fills three float64 columns.
    y, x = np.mgrid[0:SIDE, 0:SIDE].astype(np.float32)
    field = 127 + 100 * np.sin(x / 300) * np.cos(y / 500)
    del x, y
    rng = np.random.default_rng(3)
    bands = [np.clip(field + rng.normal(0, 20, field.shape).astype(np.float32), 0, 255).astype(np.uint8)
             for _ in range(3)]
    del field
    model = BlockModel((500000, 7000000, 0), (10, 10, 1), (SIDE, SIDE, 1),
                       attributes=pa.table({f"b{k}": b[::-1].ravel() for k, b in enumerate(bands)}))
    path = os.path.join(tmp, "g.jpg")
    gralven.write_jpeg(path, model, quality=90)
    del model, bands
    label = f"JPEG {SIDE}x{SIDE} RGB quality 90"

    def peer_read():
        with open(path, "rb") as f:
            return imagecodecs.jpeg8_decode(f.read())

    ours, back = best_of(lambda: gralven.read_jpeg(path), repeat=3)
    peer, pixels = best_of(peer_read, repeat=3)
    line("read " + label, ours, peer, "imagecodecs")
    table = back.attributes.to_pyarrow()
    for k in range(3):
        got = np.asarray(table.column(f"band_{k + 1}")).reshape(SIDE, SIDE)[::-1]
        assert np.array_equal(got, pixels[..., k])


def bench_segy(tmp):
    import segyio

    ni = int(round(TRACES ** 0.5))
    nj = TRACES // ni
    rng = np.random.default_rng(2)
    values = rng.normal(0, 1, ni * nj * NS).astype(np.float32)
    model = BlockModel((600000, 7100000, -0.5 * 4 - (NS - 1) * 4), (12.5, 12.5, 4), (ni, nj, NS),
                       attributes={"amplitude": values})
    path = os.path.join(tmp, "s.sgy")
    gralven.write_segy(path, model, "amplitude")
    label = f"SEG-Y {ni * nj} traces x {NS} samples"
    ours, back = best_of(lambda: gralven.read_segy(path), repeat=5)
    peer, cube = best_of(lambda: segyio.tools.cube(path), repeat=5)  # (inline, crossline, sample)
    line("read " + label, ours, peer, "segyio")
    got = np.asarray(back.attributes.to_pyarrow().column("amplitude")).reshape(NS, nj, ni)
    assert np.array_equal(got[::-1].transpose(2, 1, 0), cube)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        bench_geotiff(tmp)
        bench_jpeg(tmp)
        bench_segy(tmp)


if __name__ == "__main__":
    main()
