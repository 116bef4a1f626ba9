"""point_in_polygon with a coordinate ring: 10^6 points in a 1,000-vertex
ring, against shapely's contains_xy on a prepared polygon (the points on the
ring itself, which the two count differently, do not occur in random data)."""

import numpy as np
import shapely

from common import best_of, report
from gralven import point_in_polygon


def star(n, rng):
    angles = np.sort(rng.uniform(0.0, 2 * np.pi, n))
    radii = rng.uniform(0.5, 1.0, n)
    return np.column_stack([radii * np.cos(angles), radii * np.sin(angles)])


def main():
    rng = np.random.default_rng(0)
    for vertices in (1_000, 20):
        ring = star(vertices, rng) * 100.0
        pts = rng.uniform(-110.0, 110.0, size=(1_000_000, 2))
        polygon = shapely.Polygon(ring)
        shapely.prepare(polygon)
        ours, a = best_of(lambda: point_in_polygon(pts, ring), repeat=5)
        ref, b = best_of(lambda: shapely.contains_xy(polygon, pts[:, 0], pts[:, 1]), repeat=5)
        report(f"point_in_polygon: 1e6 points, {vertices}-vertex ring", ours, ref,
               "shapely contains_xy", f"disagreements {int((a != b).sum())}")


if __name__ == "__main__":
    main()
