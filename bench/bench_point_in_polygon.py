"""point_in_polygon with a coordinate ring: 10^6 points in a 1,000-vertex
ring, against a vectorised NumPy crossing-number test written here."""

import numpy as np

from common import best_of, report
from gralven import point_in_polygon


def star(n, rng):
    angles = np.sort(rng.uniform(0.0, 2 * np.pi, n))
    radii = rng.uniform(0.5, 1.0, n)
    return np.column_stack([radii * np.cos(angles), radii * np.sin(angles)])


def numpy_crossing(ring, pts, chunk=50_000):
    a, b = ring, np.roll(ring, 1, axis=0)
    out = np.empty(len(pts), dtype=bool)
    for lo in range(0, len(pts), chunk):
        x = pts[lo:lo + chunk, :1]
        y = pts[lo:lo + chunk, 1:]
        straddles = (y < a[:, 1]) != (y < b[:, 1])
        with np.errstate(divide="ignore", invalid="ignore"):
            cross = (y - a[:, 1]) * (b[:, 0] - a[:, 0]) / (b[:, 1] - a[:, 1]) + a[:, 0]
        out[lo:lo + chunk] = (np.count_nonzero(straddles & (x < cross), axis=1) % 2) == 1
    return out


def main():
    rng = np.random.default_rng(0)
    ring = star(1000, rng) * 100.0
    pts = rng.uniform(-110.0, 110.0, size=(1_000_000, 2))
    ours, a = best_of(lambda: point_in_polygon(pts, ring))
    ref, b = best_of(lambda: numpy_crossing(ring, pts), repeat=1)
    report("point_in_polygon: 1e6 points, 1,000-vertex ring", ours, ref, "numpy crossing",
           f"disagreements {int((a != b).sum())}")


if __name__ == "__main__":
    main()
