"""Containment of 10^6 points in a 1,000-vertex polygon, against shapely's contains_xy;
and lines built from a list of 150,000 parts, against shapely making one LineString a part."""

import numpy as np
import shapely

from common import best_of, report
from gralven import Polylines


def star(n, rng):
    angles = np.sort(rng.uniform(0.0, 2 * np.pi, n))
    radii = rng.uniform(0.5, 1.0, n)
    return np.column_stack([radii * np.cos(angles), radii * np.sin(angles)])


def main():
    rng = np.random.default_rng(0)
    ring = star(1000, rng) * 100.0
    pts = rng.uniform(-110.0, 110.0, size=(1_000_000, 2))
    ours_poly = Polylines([ring], closed=True)
    polygon = shapely.Polygon(ring)
    shapely.prepare(polygon)

    ours, a = best_of(lambda: ours_poly.contains(pts))
    ref, b = best_of(lambda: shapely.contains_xy(polygon, pts[:, 0], pts[:, 1]))
    report("contains: 1e6 points, 1,000-vertex polygon", ours, ref, "shapely contains_xy",
           f"disagreements {int((a != b).sum())}")

    ours, d = best_of(lambda: ours_poly.distance(pts, signed=True))
    ref, e = best_of(lambda: shapely.distance(polygon.boundary, shapely.points(pts)))
    report("signed distance: 1e6 points, 1,000 edges", ours, ref, "shapely distance",
           f"max diff {np.abs(np.abs(d) - e).max():.1e}")

    # Each part a Python object read one by one, as shapely reads them.
    parts = [np.array([[0.0, 0.0, 0.0], [1.0, 1.0, 1.0]]) + i for i in range(150_000)]
    ours, lines = best_of(lambda: Polylines(parts))
    ref, shapes = best_of(lambda: [shapely.LineString(p) for p in parts])
    report("Polylines of 150,000 parts", ours, ref, "shapely LineString each",
           f"parts {len(lines.parts)} and {len(shapes)}")


if __name__ == "__main__":
    main()
