"""Image quilting of a 500 x 500 grid from a 500 x 500 training image, for a
categorical and a continuous image, and the engine on every core against one
core (a child process pinned to one CPU). The reference is a plain NumPy
quilting loop written here: the same patch grid and overlap, every position
costed at once by FFT correlation over the cells already filled, the
cheapest taken and pasted without a seam (so it does less than gralven,
which also draws among the n_best, re-costs exactly and cuts seams)."""

import os
import subprocess
import sys
import time

import numpy as np
import pyarrow as pa

import gralven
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


def model(values):
    cols = {} if values is None else {"v": pa.array(values)}
    return gralven.BlockModel((0.0, 0.0, 0.0), (1.0, 1.0, 1.0), (N, N, 1),
                              attributes=pa.table(cols) if cols else None)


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
x, y = np.meshgrid(np.arange(500), np.arange(500))
field = np.sin(x / 17.0) + np.cos(y / 23.0) + 0.5 * np.sin((x + 2 * y) / 9.0)
ti = gralven.BlockModel((0.0, 0.0, 0.0), (1.0, 1.0, 1.0), (500, 500, 1),
                        attributes=pa.table({"v": pa.array(np.digitize(field, [-0.6, 0.4]).astype(float).ravel())}))
iq = gralven.ImageQuilting(ti, "v", patch_size=(40, 40, 1))
t = gralven.BlockModel((0.0, 0.0, 0.0), (1.0, 1.0, 1.0), (500, 500, 1))
t0 = time.perf_counter()
iq.simulate(t, n=4, seed=1)
print(time.perf_counter() - t0)
"""


def timed_child(cpus):
    pre = (lambda: os.sched_setaffinity(0, cpus)) if cpus else None
    out = subprocess.run([sys.executable, "-c", CHILD], capture_output=True, text=True,
                         preexec_fn=pre, check=True)
    return float(out.stdout.strip().splitlines()[-1])


def main():
    targets = model(None)
    for kind in ("categorical", "continuous"):
        ti = image(kind)
        iq = gralven.ImageQuilting(model(ti), "v", patch_size=(PATCH, PATCH, 1),
                                   categorical=kind == "categorical")
        ours, _ = best_of(lambda: iq.simulate(targets, n=1, seed=1), repeat=1)
        reference, _ = best_of(lambda: numpy_quilting(ti.reshape(N, N), PATCH, PATCH // 6, 1,
                                                     kind == "categorical"), repeat=1)
        report(f"image quilting 500x500, patch 40, {kind}", ours, reference, "NumPy loop",
               f"{N * N / ours:,.0f} cells/s")
        many, _ = best_of(lambda: iq.simulate(targets, n=8, seed=1), repeat=1)
        report(f"image quilting 500x500 x 8 realizations, {kind}", many, 8 * ours, "8 x one",
               f"{8 * N * N / many:,.0f} cells/s")
    cores = sorted(os.sched_getaffinity(0))
    all_cores = timed_child(None)
    one = timed_child({cores[0]})
    report(f"image quilting 500x500 x 4, {len(cores)} cores", all_cores, one, "1 core",
           f"speed-up {one / all_cores:.1f}x")


if __name__ == "__main__":
    main()
