"""Transforming 10^6 points from EPSG:4326 to EPSG:32633, against pyproj."""

import numpy as np

from common import best_of, report
from gralven._gralven import _testing

POINTS = 1_000_000


def main():
    try:
        import pyproj
    except ImportError:
        print("bench_crs: pyproj is not installed; skipped", flush=True)
        return
    rng = np.random.default_rng(0)
    lon = rng.uniform(12.0, 18.0, POINTS)
    lat = rng.uniform(-60.0, 70.0, POINTS)
    points = np.column_stack([lon, lat, np.zeros(POINTS)])
    transformer = pyproj.Transformer.from_crs("EPSG:4326", "EPSG:32633", always_xy=True)
    ours, (out, _, _) = best_of(lambda: _testing.reproject(points, "EPSG:4326", "EPSG:32633"))
    ref, (ex, ey) = best_of(lambda: transformer.transform(lon, lat))
    diff = max(np.abs(out[:, 0] - ex).max(), np.abs(out[:, 1] - ey).max())
    report("reproject 1e6 points 4326 -> 32633", ours, ref, "pyproj",
           f"max diff {diff * 1e3:.3f} mm")
