"""Cell declustering of 10^6 clustered samples over 20 cell sizes (4 origin
offsets each), against the same scan in NumPy: cell indices packed into one
key, np.unique for the samples per cell, weights n / (K · count) averaged
over the offsets. The aim: at least twice as fast (ratio <= 0.5)."""

import numpy as np

from common import best_of, report
from gralven import cell_declustering

SAMPLES = 1_000_000
SIZES = np.linspace(20.0, 400.0, 20)
OFFSETS = 4


def numpy_scan(coords, values):
    n = len(values)
    means = []
    for size in SIZES:
        total = np.zeros(n)
        for i in range(OFFSETS):
            f = i / OFFSETS * size
            idx = np.floor((coords - f) / size).astype(np.int64)
            idx -= idx.min(axis=0)
            span = idx.max(axis=0) + 1
            key = (idx[:, 0] * span[1] + idx[:, 1]) * span[2] + idx[:, 2]
            _, inverse, counts = np.unique(key, return_inverse=True, return_counts=True)
            total += (n / len(counts)) / counts[inverse] / OFFSETS
        means.append(np.sum(total * values) / np.sum(total))
    return np.array(means)


def main():
    rng = np.random.default_rng(4)
    half = SAMPLES // 2
    coords = np.concatenate([rng.uniform(0, 5000, (half, 3)),
                             rng.normal(2500, 150, (SAMPLES - half, 3))])
    coords[:, 2] *= 0.1
    values = rng.lognormal(size=SAMPLES) + (np.arange(SAMPLES) >= half)
    ours, d = best_of(lambda: cell_declustering(coords, values, sizes=SIZES, offsets=OFFSETS),
                      repeat=2)
    ref, means = best_of(lambda: numpy_scan(coords, values), repeat=1)
    diff = float(np.max(np.abs(np.asarray(d.means) - means)))
    report("cell_declustering 1e6 samples, 20 sizes", ours, ref, "numpy unique",
           f"max |mean diff| {diff:.1e}")


if __name__ == "__main__":
    main()
