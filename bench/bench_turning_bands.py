"""Turning-bands simulation: unconditional throughput on 10^7 nodes against a
plain NumPy evaluation of the same band sum, the experimental variogram of 100
realizations on a 64^3 lattice against the model, and the streaming simulation
of block-model files (blocks per second, peak memory against file and chunk
size)."""

import json
import os
import subprocess
import sys
import tempfile

import numpy as np

import gralven
from common import best_of, report

RANGE = 10.0


def unconditioned(bands, nodes_box, n_data=2000, seed=0):
    """A fitted simulator whose nodes have no neighbour: standard normal data
    off the lattice and a search radius far below the node spacing, so every
    node keeps its unconditional value (back-transformed through a table of
    standard normal scores)."""
    rng = np.random.default_rng(seed)
    xyz = rng.uniform(0.25, nodes_box - 1.25, (n_data, 3)) + 0.5
    values = rng.standard_normal(n_data)
    search = gralven.Search(1e-3, max_samples=4)
    vario = gralven.Variogram([("spherical", 1.0, RANGE)])
    return gralven.TurningBands(vario, bands=bands, search=search).fit(xyz, values)


def numpy_band_sum(points, bands, rng, step=RANGE / 50.0):
    """The unconditional band sum with NumPy: random directions, one moving
    average line per band (spherical line covariance, by convolution) and
    linear interpolation at the projected points."""
    lags = np.arange(0.0, RANGE, step) / RANGE
    cov = 1.0 - 3.0 * lags + 2.0 * lags**3
    # A kernel whose autocorrelation approximates the line covariance.
    kernel = np.fft.irfft(np.sqrt(np.abs(np.fft.rfft(np.concatenate([cov, cov[:0:-1]])))))
    kernel /= np.sqrt(np.sum(kernel**2))
    total = np.zeros(len(points))
    lo = points.min(axis=0)
    diag = np.linalg.norm(points.max(axis=0) - lo)
    cells = int(np.ceil(diag / step)) + 2
    for _ in range(bands):
        u = rng.standard_normal(3)
        u /= np.linalg.norm(u)
        line = np.convolve(rng.standard_normal(cells + len(kernel)), kernel, mode="valid")[:cells]
        t = (points - lo) @ u
        t = (t - t.min()) / step
        j = np.minimum(t.astype(np.int64), cells - 2)
        f = t - j
        total += (1 - f) * line[j] + f * line[j + 1]
    return total / np.sqrt(bands)


def lattice(n):
    return gralven.BlockModel((0.0, 0.0, 0.0), (1.0, 1.0, 1.0), (n, n, n))


def throughput():
    n = 216  # 10,077,696 nodes
    bm = lattice(n)
    nodes = n**3
    bands = 100
    tb = unconditioned(bands, n)
    ours, _ = best_of(lambda: tb.simulate(bm, n=1, seed=1), repeat=1)
    small = 100  # 10^6 nodes for the NumPy reference
    pts = np.asarray(lattice(small).coords)
    ref, _ = best_of(lambda: numpy_band_sum(pts, bands, np.random.default_rng(1)), repeat=1)
    # Compare per node: scale the reference to the same node count.
    ref_scaled = ref * nodes / small**3
    report(f"turning bands, {nodes:.1e} nodes x {bands} bands", ours, ref_scaled,
           "numpy (scaled)", f"{nodes / ours:,.0f} nodes/s")


def variogram_check():
    n = 64
    reals = 100
    tb = unconditioned(300, n)
    bm = lattice(n)
    t, s = best_of(lambda: tb.simulate(bm, n=reals, seed=3, keep=True), repeat=1)
    # Rows of a regular model run x fastest, then y, then z.
    r = np.asarray(s.realizations).reshape(reals, n, n, n)  # [k, z, y, x]
    worst = 0.0
    lines = []
    for h in range(1, int(RANGE) + 1):
        g = (np.mean((r[:, :, :, h:] - r[:, :, :, :-h]) ** 2)
             + np.mean((r[:, :, h:, :] - r[:, :, :-h, :]) ** 2)
             + np.mean((r[:, h:, :, :] - r[:, :-h, :, :]) ** 2)) / 6.0
        x = h / RANGE
        model = 1.5 * x - 0.5 * x**3 if h < RANGE else 1.0
        worst = max(worst, abs(g - model))
        lines.append(f"{h}:{g:.3f}/{model:.3f}")
    sill = float(np.var(r))
    print(f"variogram of {reals} realizations on {n}^3 ({t:.1f} s): lag:experimental/model "
          + " ".join(lines) + f"; largest gap {worst:.3f} of a sill of 1 "
          f"({'within' if worst <= 0.05 else 'OUTSIDE'} 5%), realization variance {sill:.3f}",
          flush=True)


STREAM_CHILD = r"""
import json, sys, time
import numpy as np
import gralven


def hwm_mb():
    # The resident high-water mark of this process (getrusage would report the
    # parent's too: its maximum survives exec).
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) / 1024
path, out, rows, n = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
rng = np.random.default_rng(0)
xyz = rng.uniform(0, 500, (5000, 3)) * [1.0, 1.0, 0.1]
tb = gralven.TurningBands(gralven.Variogram([("spherical", 1.0, 60.0)]), bands=100,
                          search=gralven.Search(80.0, max_samples=16)).fit(xyz, rng.lognormal(0, 0.6, 5000))
base = hwm_mb()
t0 = time.perf_counter()
tb.simulate_to_parquet(path, out, n=n, seed=1, cutoffs=[1.0], rows=rows)
t = time.perf_counter() - t0
print(json.dumps({"seconds": t, "peak_mb": hwm_mb(), "base_mb": base}))
"""


def stream_run(path, out, rows, n):
    env = dict(os.environ)
    result = subprocess.run([sys.executable, "-c", STREAM_CHILD, str(path), str(out), str(rows), str(n)],
                            capture_output=True, text=True, env=env, check=True)
    return json.loads(result.stdout)


def streaming():
    n = 10
    with tempfile.TemporaryDirectory() as d:
        files = {}
        for nz in (10, 80):
            bm = gralven.BlockModel((0.0, 0.0, 0.0), (5.0, 5.0, 1.25), (100, 100, nz),
                                    attributes={"au": np.ones(100 * 100 * nz)})
            files[nz] = os.path.join(d, f"m{nz}.parquet")
            gralven.write_parquet(files[nz], bm)
        out = os.path.join(d, "out.parquet")
        for nz, rows in ((10, 50_000), (80, 50_000), (80, 200_000)):
            blocks = 100 * 100 * nz
            r = stream_run(files[nz], out, rows, n)
            print(f"streaming {blocks:,} blocks x {n} realizations, chunks of {rows:,}: "
                  f"{blocks / r['seconds']:,.0f} blocks/s, peak memory {r['peak_mb']:.0f} MB "
                  f"(after fit {r['base_mb']:.0f} MB)", flush=True)


def main():
    throughput()
    variogram_check()
    streaming()


if __name__ == "__main__":
    main()
