"""Image quilting of a 500 x 500 grid from a 500 x 500 training image, for a
categorical and a continuous image, and the engine on every core against one
core (a child process pinned to one CPU). The reference is a plain NumPy
quilting loop written here: the same patch grid and overlap, every position
costed directly by sliding windows over the overlap strips, the cheapest
taken and pasted without a seam."""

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
        return np.digitize(field, [-0.6, 0.4]).astype(float)
    return np.exp(field)


def model(values):
    cols = {} if values is None else {"v": pa.array(values.ravel())}
    return gralven.BlockModel((0.0, 0.0, 0.0), (1.0, 1.0, 1.0), (N, N, 1),
                              attributes=pa.table(cols) if cols else None)


def numpy_quilting(ti, patch, overlap, seed):
    """Raster quilting by direct costs of the overlap strips (no seam)."""
    rng = np.random.default_rng(seed)
    n = ti.shape[0]
    stride = patch - overlap
    count = -(-(n - overlap) // stride)
    out = np.full((count * stride + overlap, count * stride + overlap), np.nan)
    windows = np.lib.stride_tricks.sliding_window_view(ti, (patch, patch))
    scale = 1.0 / (ti.max() - ti.min())
    for iy in range(count):
        for ix in range(count):
            oy, ox = iy * stride, ix * stride
            held = out[oy:oy + patch, ox:ox + patch]
            known = ~np.isnan(held)
            if known.any():
                d = (windows - np.where(known, held, 0.0)) * scale
                cost = np.einsum("abij,ij->ab", d * d, known.astype(float)) / known.sum()
                q = np.unravel_index(np.argmin(cost), cost.shape)
            else:
                q = (rng.integers(windows.shape[0]), rng.integers(windows.shape[1]))
            out[oy:oy + patch, ox:ox + patch] = windows[q]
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
        reference, _ = best_of(lambda: numpy_quilting(ti, PATCH, PATCH // 6, 1), repeat=1)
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
