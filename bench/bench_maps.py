"""Variogram volumes and maps against NumPy pairwise binning of lag vectors.

The NumPy reference visits every pair, so on the full sample set it is timed
on a subset and scaled by the ratio of pair counts."""

import math

import numpy as np

from common import best_of, report
from gralven import variogram_map, variogram_volume

BOX = np.array([2000.0, 2000.0, 400.0])
LAG, MAX_LAG = 10.0, 200.0
SUBSET = 3000


def field(coords, ranges=(120.0, 40.0, 15.0), azimuth=30.0, seed=3, waves=300):
    """Smooth random field, longest continuity along `azimuth`."""
    rng = np.random.default_rng(seed)
    w = rng.normal(size=(waves, 3)) / np.asarray(ranges)
    a = math.radians(azimuth)
    frame = np.array([[math.sin(a), math.cos(a), 0.0], [math.cos(a), -math.sin(a), 0.0], [0.0, 0.0, 1.0]])
    phase = rng.uniform(0.0, 2.0 * math.pi, waves)
    out = np.empty(len(coords))
    for start in range(0, len(coords), 20000):
        part = coords[start:start + 20000]
        out[start:start + 20000] = np.cos(part @ (w @ frame).T + phase).sum(axis=1)
    return math.sqrt(2.0 / waves) * out


def samples(n, box=BOX, seed=0):
    coords = np.random.default_rng(seed).uniform(0.0, 1.0, (n, 3)) * box
    return coords, field(coords)


def numpy_cube(coords, z):
    """Pair counts and γ on the cube of lag vectors, both orientations of every pair."""
    n = int(round(MAX_LAG / LAG))
    size = 2 * n + 1
    i, j = np.triu_indices(len(coords), 1)
    d = coords[j] - coords[i]
    half = 0.5 * (z[j] - z[i]) ** 2
    cell = np.floor(d / LAG + 0.5).astype(np.int64)
    inside = np.all(np.abs(cell) <= n, axis=1)
    cell, half = cell[inside], half[inside]
    flat = ((cell[:, 0] + n) * size + cell[:, 1] + n) * size + cell[:, 2] + n
    mirror = ((n - cell[:, 0]) * size + n - cell[:, 1]) * size + n - cell[:, 2]
    both = np.r_[flat, mirror]
    counts = np.bincount(both, minlength=size ** 3).astype(float)
    sums = np.bincount(both, np.r_[half, half], minlength=size ** 3)
    with np.errstate(invalid="ignore", divide="ignore"):
        gammas = np.where(counts > 0, sums / counts, np.nan)
    return counts.reshape(size, size, size), gammas.reshape(size, size, size)


def bench_subset():
    # A smaller box keeps the subset's pairs within reach of the cube.
    coords, z = samples(SUBSET, box=BOX / 4)
    ours, v = best_of(lambda: variogram_volume(coords, z, LAG, MAX_LAG))
    ref, (counts, gammas) = best_of(lambda: numpy_cube(coords, z))
    same = np.array_equal(v.counts, counts)
    diff = np.nanmax(np.abs(v.gammas - gammas))
    report(f"variogram volume, {SUBSET:.0e} samples", ours, ref, "numpy pairwise",
           f"counts {'equal' if same else 'DIFFER'}, max diff {diff:.1e}")


def bench_full(n):
    coords, z = samples(n)
    ours, v = best_of(lambda: variogram_volume(coords, z, LAG, MAX_LAG), repeat=1)
    sub = coords[:SUBSET], z[:SUBSET]
    ref, _ = best_of(lambda: numpy_cube(*sub))
    scaled = ref * (n * (n - 1)) / (SUBSET * (SUBSET - 1))
    azimuth = v.rotation[0]
    report(f"variogram volume, {n:.0e} samples", ours, scaled, f"numpy pairwise (scaled from {SUBSET:.0e})",
           f"major azimuth {azimuth:.1f} (field 30.0)")


def bench_map(n):
    coords, z = samples(n)
    ours, m = best_of(lambda: variogram_map(coords, z, LAG, MAX_LAG), repeat=1)
    sub = coords[:SUBSET], z[:SUBSET]
    ref, _ = best_of(lambda: numpy_cube(*sub))
    scaled = ref * (n * (n - 1)) / (SUBSET * (SUBSET - 1))
    best = math.degrees(m.angles[np.nanargmax(m.ranges)])
    report(f"variogram map, {n:.0e} samples", ours, scaled, f"numpy pairwise (scaled from {SUBSET:.0e})",
           f"longest range at {best:.0f} deg from east (field 60)")


def main():
    bench_subset()
    bench_full(100_000)
    bench_map(100_000)


if __name__ == "__main__":
    main()
