"""Reading GeoJSON at scale: 300,000 point features (about 54 MB) and 50,000
polygon features, each with a few properties of mixed types, read by
gralven.read_geojson and by pyogrio's read_arrow (GDAL's reader, which
leaves the geometries as WKB) on the same files, best of three. The aim is
a time at most half of read_arrow's.

Run alone or with `taskset -c ...` on a shared machine: the ratio printed
is measured in one run."""

import json
import math
import os
import tempfile

import numpy as np

from common import best_of, report
import gralven

POINTS = 300_000
POLYGONS = 50_000
RING = 24  # vertices per polygon ring, the closing one included


def properties(rng, n):
    ids = rng.integers(0, 10**6, n).tolist()
    grade = rng.lognormal(0, 1, n).tolist()
    zone = np.array(["OX", "TR", "FR", "weathered zone"])[rng.integers(0, 4, n)].tolist()
    ok = (rng.random(n) < 0.5).tolist()
    missing = (rng.random(n) < 0.05).tolist()
    return [{"sample": i, "grade": -999 if m else g, "zone": z, "ok": b}
            for i, g, z, b, m in zip(ids, grade, zone, ok, missing)]


def write_collection(path, geometries, props):
    with open(path, "w") as f:
        f.write('{"type": "FeatureCollection", "features": [\n')
        for k, (g, p) in enumerate(zip(geometries, props)):
            if k:
                f.write(",\n")
            f.write(json.dumps({"type": "Feature", "geometry": g, "properties": p}))
        f.write("\n]}\n")


def make_points(path):
    rng = np.random.default_rng(5)
    lon = rng.uniform(-180, 180, POINTS).tolist()
    lat = rng.uniform(-90, 90, POINTS).tolist()
    geometries = ({"type": "Point", "coordinates": [x, y]} for x, y in zip(lon, lat))
    write_collection(path, geometries, properties(rng, POINTS))


def make_polygons(path):
    rng = np.random.default_rng(6)
    cx = rng.uniform(-170, 170, POLYGONS)
    cy = rng.uniform(-80, 80, POLYGONS)
    angles = np.linspace(0, 2 * math.pi, RING - 1, endpoint=False)
    radius = rng.uniform(0.01, 0.5, (POLYGONS, RING - 1))
    xs = (cx[:, None] + radius * np.cos(angles)).round(6).tolist()
    ys = (cy[:, None] + radius * np.sin(angles)).round(6).tolist()

    def polygon(x, y):
        ring = [[a, b] for a, b in zip(x, y)]
        return {"type": "Polygon", "coordinates": [ring + [ring[0]]]}

    write_collection(path, (polygon(x, y) for x, y in zip(xs, ys)), properties(rng, POLYGONS))


def main():
    import pyogrio

    with tempfile.TemporaryDirectory() as d:
        for name, make, rows in [("300k points", make_points, POINTS),
                                 ("50k polygons", make_polygons, POLYGONS)]:
            path = os.path.join(d, name.replace(" ", "_") + ".geojson")
            make(path)
            mb = os.path.getsize(path) / 1e6
            ours, read = best_of(lambda: gralven.read_geojson(path))
            theirs, (_, table) = best_of(lambda: pyogrio.read_arrow(path))
            ours_table = read.attributes.to_pyarrow()
            assert table.num_rows == rows and ours_table.num_rows == rows
            assert read.attributes.column_names == ["sample", "grade", "zone", "ok"]
            # The same values as GDAL reads (which keeps the -999 markers).
            for column in ["sample", "zone", "ok"]:
                assert ours_table.column(column).to_pylist() == [
                    float(v) if column == "sample" else v for v in table.column(column).to_pylist()]
            report(f"read_geojson {name} ({mb:.0f} MB)", ours, theirs, "pyogrio.read_arrow",
                   f"{mb / ours:7.1f} MB/s vs {mb / theirs:6.1f} MB/s")


if __name__ == "__main__":
    main()
