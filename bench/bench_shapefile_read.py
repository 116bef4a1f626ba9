"""read_shapefile against pyogrio.read_arrow (GDAL's reader, geometries left
as WKB) on the same files in the same run: 300k points with a dBASE table of
mixed field types (numbers, text, logicals, some blank) and 50k polygons of
one to three rings, all written by gralven, and the points again as a 2D
file written by GDAL. Best of three each; the aim is peer/gralven >= 1.5.
The readers' results are compared before anything is timed."""

import os
import tempfile

import numpy as np
import pyarrow as pa

from common import best_of, report
import gralven
from gralven import PointSet, Polylines

POINTS = 300_000
POLYGONS = 50_000


def point_set(rng):
    coords = np.column_stack([rng.uniform(5e5, 6e5, POINTS), rng.uniform(7e6, 7.1e6, POINTS),
                              rng.uniform(-300, 900, POINTS)])
    grade = np.round(rng.lognormal(0.0, 1.0, POINTS), 4)
    blank = rng.random(POINTS) < 0.05
    rocks = np.array(["granite", "basalt", "schist", "porphyry", "skarn"])
    table = pa.table({
        "hole": pa.array(np.arange(POINTS) // 40, pa.int64()),
        "au": pa.array(grade, mask=blank),
        "depth": pa.array(np.round(rng.uniform(0, 800, POINTS), 2)),
        "rock": pa.array(rocks[rng.integers(0, len(rocks), POINTS)]),
        "oxide": pa.array(rng.random(POINTS) < 0.3),
    })
    return PointSet(coords, table, crs="EPSG:32750")


def ring(centre, radius, n, clockwise):
    angles = np.linspace(0.0, 2 * np.pi, n, endpoint=False)
    if clockwise:
        angles = -angles
    return np.column_stack([centre[0] + radius * np.cos(angles), centre[1] + radius * np.sin(angles),
                            np.full(n, 100.0)])


def polylines(rng):
    parts, owners = [], []
    centres = rng.uniform(0, 1e6, (POLYGONS, 2))
    sizes = rng.integers(8, 40, POLYGONS)
    holes = rng.integers(0, 3, POLYGONS)
    for f in range(POLYGONS):
        parts.append(ring(centres[f], 100.0, sizes[f], True))
        owners.append(f)
        for h in range(holes[f]):
            parts.append(ring(centres[f] + (30.0 * h - 15.0, 0.0), 10.0, 6, False))
            owners.append(f)
    table = {"id": np.arange(POLYGONS, dtype=float), "area": rng.uniform(0, 1e4, POLYGONS),
             "name": pa.array([f"block-{f % 997}" for f in range(POLYGONS)])}
    return Polylines(parts, closed=True, features=owners, attributes=table)


def compare_points(ours, meta, table):
    import shapely
    geoms = shapely.from_wkb(table.column(meta["geometry_name"] or "wkb_geometry").to_numpy(
        zero_copy_only=False))
    xyz = shapely.get_coordinates(geoms, include_z=True)
    assert np.array_equal(ours.coords, xyz)
    attrs = ours.attributes.to_pyarrow()
    for name in ("au", "depth", "hole"):
        theirs = table.column(name).cast(pa.float64())
        assert attrs.column(name).equals(theirs), name
    assert attrs.column("rock").equals(table.column("rock").cast(pa.string()))
    assert attrs.column("oxide").equals(table.column("oxide").cast(pa.bool_()))


def compare_polygons(ours, meta, table):
    import shapely
    geoms = shapely.from_wkb(table.column(meta["geometry_name"] or "wkb_geometry").to_numpy(
        zero_copy_only=False))
    assert len(geoms) == POLYGONS
    rings = shapely.get_rings(geoms)
    # Ours drops each ring's repeated closing vertex.
    theirs = np.concatenate([shapely.get_coordinates(r, include_z=True)[:-1] for r in rings])
    assert np.array_equal(np.concatenate(ours.parts), theirs)
    attrs = ours.attributes.to_pyarrow()
    for name in ("id", "area"):
        assert attrs.column(name).equals(table.column(name).cast(pa.float64())), name
    assert attrs.column("name").equals(table.column("name").cast(pa.string()))


def bench(label, path, compare):
    import pyogrio
    ours = gralven.read_shapefile(path)
    meta, table = pyogrio.read_arrow(path)
    compare(ours, meta, table)
    del ours, table
    # Turns taken within each round, so load from elsewhere falls on both.
    t_ours, t_peer = float("inf"), float("inf")
    for _ in range(3):
        t_ours = min(t_ours, best_of(lambda: gralven.read_shapefile(path), repeat=1)[0])
        t_peer = min(t_peer, best_of(lambda: pyogrio.read_arrow(path), repeat=1)[0])
    report("read_shapefile " + label, t_ours, t_peer, "pyogrio.read_arrow")


def write_by_gdal(path, points):
    """The same points as a 2D shapefile written by GDAL, whose numeric
    fields are wider than ours."""
    import pyogrio
    import shapely
    xy = points.coords[:, :2]
    table = points.attributes.to_pyarrow()
    geometry = pa.array(shapely.to_wkb(shapely.points(xy)), pa.binary())
    table = table.append_column("geometry", geometry)
    pyogrio.write_arrow(table, path, driver="ESRI Shapefile", geometry_name="geometry",
                        geometry_type="Point", crs="EPSG:32750")


def compare_points_2d(ours, meta, table):
    import shapely
    geoms = shapely.from_wkb(table.column(meta["geometry_name"] or "wkb_geometry").to_numpy(
        zero_copy_only=False))
    assert np.array_equal(ours.coords[:, :2], shapely.get_coordinates(geoms))
    assert not ours.coords[:, 2].any()
    attrs = ours.attributes.to_pyarrow()
    for name in ("au", "depth", "hole"):
        assert attrs.column(name).equals(table.column(name).cast(pa.float64())), name
    assert attrs.column("rock").equals(table.column("rock").cast(pa.string()))


def main():
    rng = np.random.default_rng(11)
    with tempfile.TemporaryDirectory() as tmp:
        points = point_set(rng)
        points_path = os.path.join(tmp, "points.shp")
        gralven.write_shapefile(points_path, points)
        bench(f"{POINTS} points, 5 fields", points_path, compare_points)
        gdal_path = os.path.join(tmp, "gdal_points.shp")
        write_by_gdal(gdal_path, points)
        bench(f"{POINTS} 2D points by GDAL, 5 fields", gdal_path, compare_points_2d)
        polygons_path = os.path.join(tmp, "polygons.shp")
        gralven.write_shapefile(polygons_path, polylines(rng))
        bench(f"{POLYGONS} polygons, 3 fields", polygons_path, compare_polygons)


if __name__ == "__main__":
    main()
