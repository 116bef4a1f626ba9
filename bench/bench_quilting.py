"""Image quilting of a 500 x 500 grid from a 500 x 500 training image, for a
categorical and a continuous image, each run in a child process on every
core and pinned to one CPU, for one and for eight realizations, and a small
3-D case, whose patches are costed directly. The reference is a plain NumPy
quilting loop written here: the same patch grid and overlap, every position
costed at once by FFT correlation over the cells already filled, the
cheapest taken and pasted without a seam (so it does less than gralven,
which also draws among the n_best, re-costs exactly and cuts seams)."""

import os
import subprocess
import sys
import time

import numpy as np

from common import best_of, report

N = 500
PATCH = 40


def image(kind):
    x, y = np.meshgrid(np.arange(N), np.arange(N))
    rng = np.random.default_rng(0)
    field = np.sin(x / 17.0) + np.cos(y / 23.0) + 0.5 * np.sin((x + 2 * y) / 9.0) + 0.2 * rng.standard_normal(x.shape)
    if kind == "categorical":
        return np.digitize(field, [-0.6, 0.4]).astype(float).ravel()
    return np.exp(field).ravel()


def numpy_quilting(ti, patch, overlap, seed, categorical):
    """Raster quilting: every position costed at once by FFT correlation over
    the cells already filled, the cheapest taken and pasted without a seam."""
    rng = np.random.default_rng(seed)
    n = ti.shape[0]
    stride = patch - overlap
    count = -(-(n - overlap) // stride)
    size = count * stride + overlap
    out = np.full((size, size), np.nan)
    q = n - patch + 1
    shape = (n + patch - 1,) * 2
    if categorical:
        codes = np.unique(ti)
        spectra = {c: np.fft.rfft2(ti == c, shape) for c in codes}
    else:
        scale = 1.0 / (ti.max() - ti.min())
        spectra = {"t": np.fft.rfft2(ti * scale, shape), "t2": np.fft.rfft2((ti * scale) ** 2, shape)}

    def correlate(spectrum, kernel):
        # sum over kernel cells j of image(t + j) * kernel(j), for every t
        flipped = np.zeros(shape)
        flipped[:patch, :patch] = kernel[::-1, ::-1]
        full = np.fft.irfft2(spectrum * np.fft.rfft2(flipped), shape)
        return full[patch - 1:patch - 1 + q, patch - 1:patch - 1 + q]

    for iy in range(count):
        for ix in range(count):
            oy, ox = iy * stride, ix * stride
            held = out[oy:oy + patch, ox:ox + patch]
            known = ~np.isnan(held)
            if known.any():
                w = known / known.sum()
                if categorical:
                    cost = w.sum() - sum(correlate(spectra[c], w * (held == c)) for c in codes)
                else:
                    h = np.where(known, held * scale, 0.0)
                    cost = correlate(spectra["t2"], w) - 2 * correlate(spectra["t"], w * h) + (w * h * h).sum()
                qy, qx = np.unravel_index(np.argmin(cost), cost.shape)
            else:
                qy, qx = rng.integers(q), rng.integers(q)
            out[oy:oy + patch, ox:ox + patch] = ti[qy:qy + patch, qx:qx + patch]
    return out[:n, :n]


CHILD = """
import sys, time
import numpy as np, pyarrow as pa
import gralven
kind, n = sys.argv[1], int(sys.argv[2])
if kind == "3d":
    d, patch = (60, 60, 30), (12, 12, 6)
    x, y, z = np.meshgrid(np.arange(d[0]), np.arange(d[1]), np.arange(d[2]), indexing="ij")
    field = np.sin(x / 7.0) + np.cos(y / 9.0) + 0.5 * np.sin((x + 2 * y + 3 * z) / 5.0)
    values = np.digitize(field, [-0.6, 0.4]).astype(float).transpose(2, 1, 0).ravel()
else:
    d, patch = (500, 500, 1), (40, 40, 1)
    x, y = np.meshgrid(np.arange(500), np.arange(500))
    rng = np.random.default_rng(0)
    field = np.sin(x / 17.0) + np.cos(y / 23.0) + 0.5 * np.sin((x + 2 * y) / 9.0) + 0.2 * rng.standard_normal(x.shape)
    values = np.digitize(field, [-0.6, 0.4]).astype(float).ravel() if kind == "categorical" else np.exp(field).ravel()
ti = gralven.BlockModel((0.0, 0.0, 0.0), (1.0, 1.0, 1.0), d, attributes=pa.table({"v": pa.array(values)}))
iq = gralven.ImageQuilting(ti, "v", patch_size=patch, categorical=kind != "continuous")
t = gralven.BlockModel((0.0, 0.0, 0.0), (1.0, 1.0, 1.0), d)
t0 = time.perf_counter()
iq.simulate(t, n=n, seed=1)
print(time.perf_counter() - t0)
"""


def timed_child(kind, n, cpus):
    pre = (lambda: os.sched_setaffinity(0, cpus)) if cpus else None
    out = subprocess.run([sys.executable, "-c", CHILD, kind, str(n)], capture_output=True, text=True,
                         preexec_fn=pre, check=True)
    return float(out.stdout.strip().splitlines()[-1])


def main():
    cores = sorted(os.sched_getaffinity(0))
    one_core = {cores[0]}
    for kind in ("categorical", "continuous"):
        ti = image(kind)
        ours = timed_child(kind, 1, None)
        reference, _ = best_of(lambda: numpy_quilting(ti.reshape(N, N), PATCH, PATCH // 6, 1,
                                                     kind == "categorical"), repeat=1)
        report(f"image quilting 500x500, patch 40, {kind}", ours, reference, "NumPy loop",
               f"{N * N / ours:,.0f} cells/s, {len(cores)} cores")
        single = timed_child(kind, 1, one_core)
        report(f"image quilting 500x500, patch 40, {kind}, 1 core", single, reference, "NumPy loop")
        many = timed_child(kind, 8, None)
        many_one = timed_child(kind, 8, one_core)
        report(f"image quilting 500x500 x 8, {kind}, {len(cores)} cores", many, many_one, "1 core",
               f"speed-up {many_one / many:.1f}x")
    many = timed_child("3d", 4, None)
    many_one = timed_child("3d", 4, one_core)
    report(f"image quilting 60x60x30 x 4, patch 12x12x6, {len(cores)} cores", many, many_one, "1 core",
           f"speed-up {many_one / many:.1f}x")


if __name__ == "__main__":
    main()
