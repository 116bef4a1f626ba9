"""Polylines from shapely geometries, GeoSeries and GeoDataFrames, and the
way on for a CRS text that names no EPSG code."""
import json
import re
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest

from gralven import BlockModel, PointSet, Polylines, point_in_polygon, read_shapefile
from gralven import write_geojson, write_shapefile
from gralven.errors import InvalidInput

shapely = pytest.importorskip("shapely")
from shapely import (LinearRing, LineString, MultiLineString, MultiPoint,  # noqa: E402
                     MultiPolygon, Point, Polygon)

OUTER = [(0.0, 0.0), (10.0, 0.0), (10.0, 10.0), (0.0, 10.0)]
HOLE = [(2.0, 2.0), (2.0, 4.0), (4.0, 4.0), (4.0, 2.0)]
ISLAND = [(20.0, 0.0), (23.0, 0.0), (23.0, 3.0)]


def z0(ring):
    return np.array([[x, y, 0.0] for x, y in ring])


# Each geometry as the parts of one feature: its vertices (rings without the
# repeated closing vertex), which parts are rings, and the area they bound.
KINDS = [
    ("LineString", LineString([(0, 0), (1, 0), (1, 1)]), [z0([(0, 0), (1, 0), (1, 1)])], [False],
     0.0),
    ("LineString 3D", LineString([(0, 0, 5), (1, 0, 6)]), [np.array([[0, 0, 5], [1, 0, 6.0]])],
     [False], 0.0),
    ("LinearRing", LinearRing(ISLAND), [z0(ISLAND)], [True], Polygon(ISLAND).area),
    ("Polygon with a hole", Polygon(OUTER, [HOLE]), [z0(OUTER), z0(HOLE)], [True, True], 96.0),
    ("MultiPolygon", MultiPolygon([Polygon(OUTER, [HOLE]), Polygon(ISLAND)]),
     [z0(OUTER), z0(HOLE), z0(ISLAND)], [True, True, True], 100.5),
    ("MultiLineString", MultiLineString([[(0, 0), (1, 1)], [(5, 5), (6, 5), (7, 7)]]),
     [z0([(0, 0), (1, 1)]), z0([(5, 5), (6, 5), (7, 7)])], [False, False], 0.0),
    # GEOS closes rings in plan: the last vertex goes, and the first keeps its z.
    ("Polygon Z closed in plan", shapely.from_wkt("POLYGON Z ((0 0 0, 4 0 0, 4 4 0, 0 0 5))"),
     [z0([(0, 0), (4, 0), (4, 4)])], [True], 8.0),
    ("empty", Polygon(), [], [], 0.0),
]


@pytest.mark.parametrize("geometry, parts, closed, area", [k[1:] for k in KINDS],
                         ids=[k[0] for k in KINDS])
def test_each_kind_of_geometry_is_the_parts_of_one_feature(geometry, parts, closed, area):
    for given in ([geometry], geometry):
        p = Polylines(given)
        assert len(p) == 1
        assert len(p.parts) == len(parts)
        for got, want in zip(p.parts, parts):
            np.testing.assert_array_equal(got, want)
        np.testing.assert_array_equal(p.closed, closed)
        np.testing.assert_array_equal(p.feature, [0] * len(parts))
        np.testing.assert_allclose(p.area(), [area], rtol=1e-15)
        if not isinstance(geometry, LinearRing):
            assert area == geometry.area


def test_a_list_of_geometries_gives_one_feature_each_in_order():
    shapes = [Polygon(OUTER, [HOLE]), None, LineString([(0, 0), (1, 1)]),
              MultiPolygon([Polygon(ISLAND), Polygon([(30, 0), (31, 0), (31, 1)])])]
    p = Polylines(shapes, attributes={"name": ["a", "b", "c", "d"]})
    assert len(p) == 4
    np.testing.assert_array_equal(p.feature, [0, 0, 2, 3, 3])
    np.testing.assert_array_equal(p.closed, [True, True, False, True, True])
    np.testing.assert_allclose(p.area(), [96.0, 0.0, 0.0, 5.0], rtol=1e-15)
    # The geometries grouped further: the first two features as one.
    q = Polylines(shapes, features=[0, 0, 1, 2])
    np.testing.assert_array_equal(q.feature, [0, 0, 1, 2, 2])
    assert len(q) == 3
    with pytest.raises(InvalidInput, match="^features: expected 4 values, got 2$"):
        Polylines(shapes, features=[0, 1])


def test_closed_given_makes_every_part_a_ring_or_a_line():
    square = Polygon(OUTER)
    # The issue's own call: closed=True agrees with the polygon.
    np.testing.assert_array_equal(Polylines([square], closed=True).parts[0], z0(OUTER))
    # A LineString that returns to its start, told to be a ring, leaves its
    # closing vertex implied.
    loop = LineString(OUTER + [OUTER[0]])
    ring = Polylines([loop], closed=True)
    np.testing.assert_array_equal(ring.parts[0], z0(OUTER))
    np.testing.assert_allclose(ring.area(), [100.0])
    # A polygon told to be lines keeps its whole boundary.
    outline = Polylines([square], closed=False)
    np.testing.assert_array_equal(outline.parts[0], z0(OUTER + [OUTER[0]]))
    np.testing.assert_allclose(outline.length(), [40.0])
    np.testing.assert_allclose(outline.area(), [0.0])


def random_polygons(rng, n):
    # Stars around their centre, at UTM coordinates; half with a hole.
    out = []
    for _ in range(n):
        cx, cy = rng.uniform(300_000, 700_000), rng.uniform(9_000_000, 9_100_000)
        k = int(rng.integers(8, 16))
        a = (np.arange(k) + rng.uniform(0, 0.5, k)) * 2 * np.pi / k
        r = rng.uniform(50, 500, k)
        outer = np.column_stack([cx + r * np.cos(a), cy + r * np.sin(a)])
        hole = np.column_stack([cx + 20 * np.cos(a[::-1]), cy + 20 * np.sin(a[::-1])])
        out.append(Polygon(outer, [hole]) if rng.random() < 0.5 else Polygon(outer))
    return out


def geo_frame(n=30, index=None):
    geopandas = pytest.importorskip("geopandas")
    rng = np.random.default_rng(7)
    shapes = random_polygons(rng, max(n, 7))
    shapes[3] = MultiPolygon([shapes[3], shapes[4]])
    shapes[5] = None
    shapes[6] = LineString([(500_000, 9_000_000), (500_100, 9_000_100)])
    shapes = shapes[:n]
    return geopandas.GeoDataFrame(
        {"name": [f"f{i}" for i in range(n)], "grade": np.arange(n) * 0.5,
         "geometry": shapes},
        index=index, crs="EPSG:32717")


def test_a_geodataframe_gives_features_attributes_and_crs():
    df = geo_frame(index=np.arange(30) * 10 + 5)
    p = Polylines(df)
    assert len(p) == len(df) and p.crs == "EPSG:32717"
    assert p.attributes.column_names == ["name", "grade"]
    assert list(p["name"]) == list(df["name"])
    np.testing.assert_array_equal(p["grade"], df["grade"])
    # Each row's polygons and holes are its parts, in row order.
    want = [row for row, g in enumerate(df.geometry) if g is not None
            for single in shapely.get_parts(g)
            for _ in range(len(shapely.get_rings(single)) or 1)]
    np.testing.assert_array_equal(p.feature, want)
    # Areas agree with geopandas, row by row, to the last digits, also at
    # UTM northings.
    np.testing.assert_allclose(p.area(), df.area.fillna(0.0).to_numpy(), rtol=1e-12)
    # Points around each polygon, away from edges, are inside where shapely
    # says so.
    rng = np.random.default_rng(2)
    boxes = shapely.bounds(df.geometry.values)
    boxes = boxes[~np.isnan(boxes[:, 0])]
    pts = np.vstack([np.column_stack([rng.uniform(b[0] - 10, b[2] + 10, 300),
                                      rng.uniform(b[1] - 10, b[3] + 10, 300)]) for b in boxes])
    union = shapely.union_all([g for g in df.geometry if g is not None and g.area > 0])
    away = shapely.distance(union.boundary, shapely.points(pts)) > 1e-6
    inside = shapely.contains_xy(union, pts[:, 0], pts[:, 1])
    assert inside[away].sum() > 2000 and (~inside[away]).sum() > 2000
    np.testing.assert_array_equal(p.contains(pts)[away], inside[away])
    # The GeoSeries alone: the same geometry and CRS, no attributes.
    s = Polylines(df.geometry)
    assert s.crs == "EPSG:32717" and s.attributes.column_names == [] and len(s) == 30
    np.testing.assert_array_equal(s.feature, p.feature)
    # The carried CRS converts.
    assert Polylines(df.iloc[:2]).to_crs("EPSG:4326").crs == "EPSG:4326"


def test_crs_of_a_geodataframe_against_a_given_one():
    df = geo_frame(3)
    assert Polylines(df, crs="epsg:32717").crs == "epsg:32717"
    with pytest.raises(InvalidInput, match="^geometries are in CRS EPSG:32717 and crs in "
                                           "EPSG:32617; give them one CRS$"):
        Polylines(df, crs="EPSG:32617")
    # A CRS without an EPSG code is kept as its WKT text, and a given code
    # declares it.
    custom = df.set_crs("+proj=tmerc +lon_0=-80.5 +k=0.9996 +x_0=500000 +datum=WGS84 +units=m",
                        allow_override=True)
    kept = Polylines(custom)
    assert kept.crs == custom.crs.to_wkt()
    assert Polylines(custom, crs="EPSG:32617").crs == "EPSG:32617"


@pytest.mark.parametrize("call, message", [
    (lambda: Polylines([Point(0, 0)]), "parts: geometry 0 is a Point; Polylines takes lines and "
                                       "polygons, give points as a PointSet"),
    (lambda: Polylines([Polygon(OUTER), MultiPoint([(0, 0), (1, 1)])]),
     "parts: geometry 1 is a MultiPoint; Polylines takes lines and polygons, give points as a "
     "PointSet"),
    (lambda: Polylines([shapely.GeometryCollection([Polygon(OUTER)])]),
     "parts: geometry 0 is a GeometryCollection; Polylines takes lines and polygons, give "
     "points as a PointSet"),
    (lambda: Polylines([Polygon(OUTER), np.zeros((3, 2))]),
     "parts: item 1 is of type ndarray among geometries; give every part as a geometry (None "
     "for no parts) or every part as vertices"),
])
def test_what_is_no_line_or_polygon_is_refused(call, message):
    with pytest.raises(InvalidInput, match="^" + re.escape(message) + "$"):
        call()


def test_a_geodataframe_brings_its_own_attributes():
    df = geo_frame(3)
    with pytest.raises(InvalidInput, match=re.escape(
            "attributes: the other columns of the GeoDataFrame are the attributes; give "
            "df.geometry as the parts to use other attributes")):
        Polylines(df, attributes={"a": [1, 2, 3]})
    p = Polylines(df.geometry, attributes={"a": [1, 2, 3]})
    assert p.attributes.column_names == ["a"]


def with_columns(columns, names=None):
    """geo_frame(2) with `columns` in place of its other columns, named
    `names` when given (which may repeat a name)."""
    geopandas = pytest.importorskip("geopandas")
    df = geo_frame(2)
    frame = pd.DataFrame(columns)
    if names is not None:
        frame.columns = names
    frame["geometry"] = df.geometry.values
    return geopandas.GeoDataFrame(frame, geometry="geometry", crs=df.crs)


NOT_ARROW = "expected an Arrow-compatible table or a dict of arrays: "

# Other columns of a GeoDataFrame that Arrow cannot take, the start of the
# refusal and the class of its cause, the frame's own conversion error.
ATTRIBUTES_ARROW_REFUSES = {
    "ints and text": (lambda: with_columns({"x": [1, "a"]}),
                      'column "x" of type object cannot be converted (', ValueError),
    "a second geometry column": (
        lambda: with_columns({"g2": geo_frame(2).geometry.values}),
        'column "g2" holds geometries, which are not Arrow data; drop it, or give it as text: '
        'df["g2"].to_wkt()', TypeError),
    "a repeated name": (lambda: with_columns([[1, 2], [3, 4]], ["a", "a"]),
                        "Duplicate column names found: ['a', 'a']", ValueError),
}


@pytest.mark.parametrize("case", ATTRIBUTES_ARROW_REFUSES)
def test_attributes_arrow_cannot_take_are_refused_for_their_reason(case):
    make, reason, cause = ATTRIBUTES_ARROW_REFUSES[case]
    df = make()
    with pytest.raises(InvalidInput) as info:
        Polylines(df)
    assert str(info.value).startswith(NOT_ARROW + reason), str(info.value)
    assert isinstance(info.value.__cause__, cause), repr(info.value.__cause__)
    # As a table the frame is told first of its geometry column, still with
    # the cause.
    with pytest.raises(InvalidInput, match='^column "geometry" holds geometries') as info:
        PointSet.from_table(df)
    assert isinstance(info.value.__cause__, Exception)


@pytest.mark.parametrize("text, cls", [("std::bad_alloc", MemoryError),
                                       ("IllegalArgumentException: bad", None)])
def test_geos_short_of_memory_is_memory_error(monkeypatch, text, cls):
    geos = shapely.errors.GEOSException(text)

    def fail(*args, **kwargs):
        raise geos

    df = geo_frame(3)
    monkeypatch.setattr(shapely, "get_coordinates", fail)
    with pytest.raises(Exception) as info:
        Polylines(df)
    if cls is None:
        # Any other failure of GEOS passes as it came.
        assert info.value is geos
    else:
        assert type(info.value) is cls and info.value.__cause__ is geos


@pytest.mark.parametrize("make, name", [(lambda df: df, "df"), (lambda df: df.geometry, "s")])
def test_a_geodataframe_or_geoseries_given_as_a_table_is_told_a_way_that_works(make, name):
    df = geo_frame(8)
    given = make(df)
    calls = [lambda: Polylines.from_table(given),
             lambda: Polylines([np.zeros((2, 2))] * 8, attributes=given),
             lambda: PointSet.from_table(given)]
    for call in calls:
        with pytest.raises(InvalidInput) as e:
            call()
        assert f"give lines and polygons as Polylines({name})" in str(e.value)
    # The advice, followed, gives the lines and polygons.
    lines = eval(f"Polylines({name})", {"Polylines": Polylines, name: given})
    assert len(lines) == 8
    np.testing.assert_allclose(lines.area(), df.area.fillna(0.0).to_numpy(), rtol=1e-12)


def test_without_shapely_loaded_nothing_is_imported():
    # Lines from arrays never load shapely or geopandas.
    code = ("import sys, numpy as np; from gralven import Polylines; "
            "p = Polylines([np.zeros((2, 2))]); "
            "assert len(p) == 1 and 'shapely' not in sys.modules "
            "and 'geopandas' not in sys.modules, sorted(sys.modules)")
    subprocess.run([sys.executable, "-c", code], check=True)


# --- a CRS text that names no EPSG code ------------------------------------------------------

# The .prj text GIS programs write for WGS 84 / UTM zone 17N: no EPSG code.
ESRI_UTM17N = (
    'PROJCS["WGS_1984_UTM_Zone_17N",GEOGCS["GCS_WGS_1984",DATUM["D_WGS_1984",'
    'SPHEROID["WGS_1984",6378137.0,298.257223563]],PRIMEM["Greenwich",0.0],'
    'UNIT["Degree",0.0174532925199433]],PROJECTION["Transverse_Mercator"],'
    'PARAMETER["False_Easting",500000.0],PARAMETER["False_Northing",0.0],'
    'PARAMETER["Central_Meridian",-81.0],PARAMETER["Scale_Factor",0.9996],'
    'PARAMETER["Latitude_Of_Origin",0.0],UNIT["Meter",1.0]]')

UTM_RING = np.array([[600_000.0, 4_800_000.0], [601_000.0, 4_800_000.0],
                     [601_000.0, 4_801_000.0]])


def read_back(tmp_path, data):
    write_shapefile(tmp_path / "d.shp", data)
    (tmp_path / "d.prj").write_text(ESRI_UTM17N)
    return read_shapefile(tmp_path / "d.shp", length_unit="m")


@pytest.mark.parametrize("make", [
    lambda: Polylines([UTM_RING], closed=True, attributes={"k": [1]}),
    lambda: PointSet(UTM_RING, {"k": [1, 2, 3]}),
], ids=["Polylines", "PointSet"])
def test_a_crs_naming_no_epsg_code_is_kept_and_told_how_to_declare(tmp_path, make):
    data = read_back(tmp_path, make())
    assert data.crs == ESRI_UTM17N
    refused = [lambda: data.to_crs("EPSG:4326"),
               lambda: write_geojson(tmp_path / "out.geojson", data)]
    for call in refused:
        with pytest.raises(InvalidInput) as e:
            call()
        text = str(e.value)
        assert text.startswith(f"unsupported CRS {ESRI_UTM17N}; ")
        assert "names no EPSG code and is kept as written" in text
        assert 'declare the system with crs="EPSG:n"' in text
    assert not (tmp_path / "out.geojson").exists()
    # The way help() of to_crs shows, followed as written there.
    doc = type(data).to_crs.__doc__
    code = doc.split("::\n\n", 1)[1].split("\n\n", 1)[0]
    scope = {"x": data, "PointSet": PointSet, "Polylines": Polylines}
    exec(textwrap.dedent(code), scope)
    declared = scope["x"]
    assert declared.crs == "EPSG:32617" and declared.length_unit == "m"
    assert declared.attributes.column_names == data.attributes.column_names
    lonlat = declared.to_crs("EPSG:4326")
    pyproj = pytest.importorskip("pyproj")
    vertices = (lambda d: np.vstack(d.parts) if isinstance(d, Polylines) else d.coords)
    lon, lat = pyproj.Transformer.from_crs(32617, 4326, always_xy=True).transform(
        vertices(declared)[:, 0], vertices(declared)[:, 1])
    got = vertices(lonlat)
    np.testing.assert_allclose(got[:, 0], lon, atol=1e-8)
    np.testing.assert_allclose(got[:, 1], lat, atol=1e-8)
    write_geojson(tmp_path / "out.geojson", declared)
    assert json.loads((tmp_path / "out.geojson").read_text())["features"]


def test_a_frame_in_a_system_without_a_code_is_told_how_to_declare_one():
    pyproj = pytest.importorskip("pyproj")
    geopandas = pytest.importorskip("geopandas")
    crs = pyproj.CRS.from_dict({"proj": "tmerc", "lon_0": -80.5, "k": 0.9999, "x_0": 300000,
                                "ellps": "WGS84", "units": "m"})
    assert crs.to_epsg() is None
    frame = geopandas.GeoDataFrame({"k": [1]}, geometry=[Polygon(UTM_RING)], crs=crs)
    lines = Polylines(frame)
    # The text ends with the identifier of the axes' unit, not of the system.
    assert lines.crs == crs.to_wkt() and lines.crs.endswith('ID["EPSG",9001]]]]')
    with pytest.raises(InvalidInput) as e:
        lines.to_crs("EPSG:4326")
    assert "names no EPSG code and is kept as written" in str(e.value)


def test_a_block_model_with_such_a_crs_is_told_too():
    model = BlockModel((600_000.0, 4_800_000.0, 0.0), (10.0, 10.0, 5.0), (2, 2, 1),
                       crs=ESRI_UTM17N, length_unit="m")
    with pytest.raises(InvalidInput, match='declare the system with crs="EPSG:n"'):
        model.to_crs("EPSG:4326")


def test_a_code_outside_the_set_keeps_its_message():
    p = Polylines([UTM_RING], closed=True, crs="EPSG:3857")
    with pytest.raises(InvalidInput, match=r"^unsupported CRS EPSG:3857; supported are EPSG "):
        p.to_crs("EPSG:4326")


@pytest.mark.parametrize("function", [Polylines.to_crs, PointSet.to_crs, write_geojson],
                         ids=["Polylines.to_crs", "PointSet.to_crs", "write_geojson"])
def test_help_says_the_text_is_kept_and_how_to_declare_the_system(function):
    doc = " ".join(function.__doc__.split())
    assert "kept as the file wrote it" in doc
    assert '``crs="EPSG:n"``' in doc


# --- help() of the queries --------------------------------------------------------------------


def edge_rule(doc):
    # The sentence on points on the edges of a square.
    return re.search(r"points on the left and bottom edges of an axis-aligned square are "
                     r"inside, those on its right and top edges outside", " ".join(doc.split()))


@pytest.mark.parametrize("method", ["contains", "locate", "distance", "area"])
def test_help_of_the_queries_gives_the_facts_a_caller_needs(method):
    doc = getattr(Polylines, method).__doc__
    flat = " ".join(doc.split())
    if method != "area":
        assert "A BlockModel is taken as its block centres." in flat
        assert "declare another ``length_unit`` or ``crs`` than the lines" in flat
    if method in ("contains", "locate"):
        assert edge_rule(doc) and edge_rule(point_in_polygon.__doc__)
    units = {"contains": "ndarray of bool",
             "locate": "ndarray of int64 One feature index per point, -1 for a point outside",
             "distance": "in the unit of the coordinates, the lines' ``length_unit``",
             "area": "in the square of the unit of the coordinates"}
    assert units[method] in flat
    if method == "locate":
        assert "Parameters ---------- points : array_like, PointSet or BlockModel" in flat


def test_the_queries_do_what_their_help_says():
    # The square (0, 0)-(10, 10) in m; its edge midpoints and a point inside.
    lines = Polylines([np.array(OUTER)], closed=True, length_unit="m")
    edges = np.array([[0.0, 5.0], [5.0, 0.0], [10.0, 5.0], [5.0, 10.0], [5.0, 5.0]])
    inside = [True, True, False, False, True]
    np.testing.assert_array_equal(lines.contains(edges), inside)
    np.testing.assert_array_equal(point_in_polygon(edges, np.array(OUTER)), inside)
    located = lines.locate(edges)
    assert located.dtype == np.int64
    np.testing.assert_array_equal(located, [0, 0, -1, -1, 0])
    # A block model is taken as its block centres (2.5 and 7.5, 12.5).
    model = BlockModel((0.0, 0.0, 0.0), (5.0, 5.0, 1.0), (3, 2, 1), length_unit="m")
    centres = np.array([[2.5, 2.5], [7.5, 2.5], [12.5, 2.5], [2.5, 7.5], [7.5, 7.5],
                        [12.5, 7.5]])
    for query in ("contains", "locate", "distance"):
        np.testing.assert_array_equal(getattr(lines, query)(model),
                                      getattr(lines, query)(centres))
    # Points in another length unit are refused.
    feet = PointSet(centres, length_unit="ft")
    for query in ("contains", "locate", "distance"):
        with pytest.raises(InvalidInput, match=r"^polyline vertices are in m and points in ft"):
            getattr(lines, query)(feet)
