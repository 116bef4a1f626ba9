"""GeoJSON files: documents written here are read, written files are parsed
with `json` and compared as geometries with shapely."""

import json
import pathlib
import signal
import time

import numpy as np
import pyarrow as pa
import pytest
import shapely.geometry as sg

import gralven
from gralven import PointSet, Polylines
from gralven.errors import FileError, InvalidInput
from ring_cases import TOUCHING, assert_grouped, exact_area, winding_features


def read(tmp_path, doc, **kw):
    path = tmp_path / "f.geojson"
    path.write_text(doc if isinstance(doc, str) else json.dumps(doc))
    return gralven.read_geojson(path, **kw)


def feature(geometry, properties=None):
    return {"type": "Feature", "geometry": geometry, "properties": properties}


def collection(*features, **extra):
    return {"type": "FeatureCollection", "features": list(features), **extra}


def pt(*c):
    return {"type": "Point", "coordinates": list(c)}


def column(obj, name):
    return obj.attributes.to_pyarrow().column(name).to_pylist()


# --- reading ---------------------------------------------------------------------------------


def test_empty_collection_and_bare_geometry(tmp_path):
    p = read(tmp_path, collection())
    assert isinstance(p, PointSet) and len(p.coords) == 0 and p.crs == "EPSG:4326"
    assert p.attributes.column_names == []
    p = read(tmp_path, pt(5, 6, 7))
    np.testing.assert_array_equal(p.coords, [[5, 6, 7]])
    p = read(tmp_path, feature(pt(1, 2), {"a": 1}))
    assert column(p, "a") == [1.0]


def test_property_columns(tmp_path):
    doc = collection(feature(pt(0, 0), {"depth": 1, "grade": 2, "mixed": 1, "flag": True, "nul": None,
                                        "b": True}),
                     feature(pt(1, 1), {"zone": 3, "grade": 4, "mixed": "x", "flag": None, "b": 0,
                                        "obj": {"k": [1, 2.50]}}))
    p = read(tmp_path, doc)
    assert p.attributes.column_names == ["depth", "grade", "mixed", "flag", "nul", "b", "zone", "obj"]
    assert column(p, "depth") == [1.0, None] and column(p, "zone") == [None, 3.0]
    assert column(p, "mixed") == ["1", "x"]
    assert column(p, "flag") == [True, None]
    assert column(p, "b") == ["true", "0"]
    assert column(p, "obj") == [None, '{"k":[1,2.5]}']
    types = {f.name: f.type for f in p.attributes.to_pyarrow().schema}
    assert types["nul"] == pa.float64() and types["flag"] == pa.bool_() and types["mixed"] == pa.string()


def test_nodata_markers(tmp_path):
    values = [-999, "na", "  NA ", "", " b ", 7.0]
    doc = collection(*[feature(pt(i, i), {"v": v}) for i, v in enumerate(values)])
    p = read(tmp_path, doc, nodata=[-999, "NA"])
    assert column(p, "v") == [None, None, None, None, " b ", "7.0"]
    p = read(tmp_path, doc, nodata=[])
    assert column(p, "v") == ["-999", "na", "  NA ", None, " b ", "7.0"]


@pytest.mark.parametrize("geometry, coords", [
    (pt(1, 2), [[1, 2, 0]]),
    ({"type": "Point", "coordinates": [1, 2, 3, 4]}, [[1, 2, 3]]),
    ({"type": "MultiPoint", "coordinates": [[0, 0], [1, 1, 1], [2, 2]]}, [[0, 0, 0], [1, 1, 1], [2, 2, 0]]),
])
def test_point_geometries(tmp_path, geometry, coords):
    p = read(tmp_path, collection(feature(geometry, {"id": 7})))
    np.testing.assert_array_equal(p.coords, coords)
    assert column(p, "id") == [7.0] * len(coords)


def test_line_and_polygon_geometries(tmp_path):
    square = [[0, 0], [4, 0], [4, 4], [0, 4], [0, 0]]
    doc = collection(
        feature({"type": "LineString", "coordinates": [[0, 0, 1], [1, 1, 1]]}, {"n": 1}),
        feature(None, {"n": 2}),
        feature({"type": "Polygon", "coordinates": [square, [[1, 1], [2, 1], [2, 2], [1, 1]]]}, {"n": 3}),
        feature({"type": "MultiPolygon", "coordinates": [[[[0, 0], [1, 0], [1, 1]]], [square]]}, {"n": 4}),
        feature({"type": "MultiLineString", "coordinates": [[[0, 0], [1, 0]], [[2, 2], [3, 3]]]}),
    )
    g = read(tmp_path, doc)
    assert isinstance(g, Polylines)
    assert list(g.feature) == [0, 2, 2, 3, 3, 4, 4]
    assert list(g.closed) == [False, True, True, True, True, False, False]
    assert [len(p) for p in g.parts] == [2, 4, 3, 3, 4, 2, 2]
    assert column(g, "n") == [1.0, 2.0, 3.0, 4.0, None]


@pytest.mark.parametrize("doc, message", [
    (collection(feature(pt(0, 0)), feature({"type": "LineString", "coordinates": [[0, 0], [1, 1]]})),
     "points mixed with lines or polygons; split the file"),
    (collection(feature(pt(0, 0)), feature(None)), "feature 1 has no geometry"),
    (collection(feature({"type": "GeometryCollection", "geometries": []})),
     "GeometryCollection geometries are not supported"),
    (collection(feature({"type": "Point", "coordinates": [1]})), "a position needs two or three numbers"),
    (collection(feature({"type": "Point"})), "a position needs two or three numbers"),
    (collection(feature({"type": "Point", "coordinates": [1, "2"]})), "coordinates must be numbers"),
    (collection(feature({"type": "LineString", "coordinates": 5})), "coordinates must be arrays"),
    (collection(feature({"type": "MultiPolygon", "coordinates": [5]})), "coordinates must be arrays"),
    (collection(feature({"coordinates": [1, 2]})), "a geometry needs a type"),
    (collection(feature(5)), "a geometry needs a type"),
    ({"type": "FeatureCollection"}, "coordinates must be arrays"),
])
def test_refused_documents(tmp_path, doc, message):
    with pytest.raises(InvalidInput, match="^GeoJSON: " + message + "$"):
        read(tmp_path, doc)


@pytest.mark.parametrize("text", [
    "{", "[1, 2]", "3", '{"type": "FeatureCollection", "features": 3}',
    '{"type": "FeatureCollection", "features": [3]}',
    '{"type": "Feature", "properties": 3, "geometry": null}',
    '{"type": "Feature", "properties": {}, "properties": {}}',
])
def test_syntax_and_structure_errors(tmp_path, text):
    with pytest.raises(InvalidInput, match="^GeoJSON: .* at line 1 column"):
        read(tmp_path, text)


def test_single_vertex_line_is_a_core_error(tmp_path):
    with pytest.raises(InvalidInput, match="part 0 needs at least 2 vertices"):
        read(tmp_path, collection(feature({"type": "LineString", "coordinates": [[0, 0]]})))


@pytest.mark.parametrize("crs, expected", [
    (None, "EPSG:4326"),
    ({"type": "name", "properties": {"name": "urn:ogc:def:crs:OGC:1.3:CRS84"}}, "EPSG:4326"),
    ({"type": "name", "properties": {"name": "urn:ogc:def:crs:EPSG::2193"}}, "EPSG:2193"),
    ({"properties": {"name": "EPSG:+0032633"}}, "EPSG:32633"),
    ({"properties": {"name": "epsg:4674"}}, "EPSG:4674"),
    ({"properties": {"name": "ESRI:102100"}}, "ESRI:102100"),
    ({"properties": {"name": "local grid"}}, "local grid"),
    ("EPSG:2193", "EPSG:4326"),
    ({"properties": {}}, "EPSG:4326"),
])
def test_crs_member(tmp_path, crs, expected):
    doc = collection(feature(pt(0, 0)))
    if crs is not None:
        doc["crs"] = crs
    assert read(tmp_path, doc).crs == expected


def test_reader_frame(tmp_path):
    with pytest.raises(TypeError):
        read(tmp_path, collection(), nodata="NA")
    assert read(tmp_path, collection(), length_unit="m").length_unit == "m"
    with pytest.raises(FileError):
        gralven.read_geojson(tmp_path / "missing.geojson")
    # Bytes that are not UTF-8 are a fault of the content, not of the file system.
    (tmp_path / "bad.geojson").write_bytes(b'{"a": "\xff"}')
    with pytest.raises(InvalidInput, match="^GeoJSON: invalid UTF-8 at byte 7$"):
        gralven.read_geojson(tmp_path / "bad.geojson")


@pytest.mark.parametrize("refused", [False, True], ids=["read", "refused"])
def test_ctrl_c_stops_a_large_read_within_half_a_second(tmp_path, refused):
    # 200,000 points with two properties, about 35 MB. The signal comes at
    # points spread over the time of a whole read, so that it lands in the
    # file read, the parse, the columns or the assembly; a read that ended
    # before it waits for it in short sleeps. A document refused at its very
    # end is read a second time, by the reader that words the refusal.
    rng = np.random.default_rng(0)
    n = 200_000
    path = tmp_path / "big.geojson"
    gralven.write_geojson(path, PointSet(rng.uniform(0, 1, (n, 3)), {
        "grade": rng.lognormal(0, 1, n), "zone": rng.choice(["OX", "TR", "FR"], n)}))
    if refused:
        path.write_bytes(path.read_bytes()[:-1] + b",}")
    started = time.monotonic()
    if refused:
        with pytest.raises(InvalidInput):
            gralven.read_geojson(path)
    else:
        assert len(gralven.read_geojson(path).coords) == n
    whole = time.monotonic() - started
    previous = signal.signal(signal.SIGALRM, signal.default_int_handler)
    try:
        for fraction in (0.05, 0.3, 0.6, 0.85):
            delay = fraction * whole
            started = time.monotonic()
            signal.setitimer(signal.ITIMER_REAL, delay)
            with pytest.raises(KeyboardInterrupt):
                try:
                    gralven.read_geojson(path)
                except InvalidInput:
                    assert refused  # refused before the signal came
                # The timer's signal may reach any thread of the process
                # (numpy's BLAS threads take signals too), and then cuts no
                # sleep of this one short: the interpreter runs the handler
                # between two slices.
                for _ in range(200):
                    time.sleep(0.01)
            assert time.monotonic() - started - delay < 0.5
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


# --- writing ---------------------------------------------------------------------------------


def test_point_text_exactly(tmp_path):
    path = tmp_path / "p.geojson"
    gralven.write_geojson(path, PointSet(np.array([[1, 2, 3], [4, 5, 6.0]])))
    assert path.read_text() == (
        '{"type":"FeatureCollection","features":[{"type":"Feature","geometry":{"coordinates":'
        '[1.0,2.0,3.0],"type":"Point"},"properties":{}},{"type":"Feature","geometry":'
        '{"coordinates":[4.0,5.0,6.0],"type":"Point"},"properties":{}}]}')
    gralven.write_geojson(path, PointSet(np.zeros((0, 3))))
    assert path.read_text() == '{"type":"FeatureCollection","features":[]}'


def test_property_values(tmp_path):
    attrs = pa.table({"f": pa.array([1.5, np.nan, None]), "i": pa.array([5, None, 7]),
                      "name": pa.array(['a"b', None, "c"]), "ok": pa.array([True, None, False]),
                      "d": pa.array([0, 1, None], pa.date32())})
    path = tmp_path / "v.geojson"
    gralven.write_geojson(path, PointSet(np.zeros((3, 3)), attrs))
    props = [f["properties"] for f in json.loads(path.read_text())["features"]]
    assert props == [{"f": 1.5, "i": 5.0, "name": 'a"b', "ok": True, "d": "1970-01-01"},
                     {"f": None, "i": None, "name": None, "ok": None, "d": "1970-01-02"},
                     {"f": None, "i": 7.0, "name": "c", "ok": False, "d": None}]
    assert '"i":5.0' in path.read_text()
    back = gralven.read_geojson(path)
    assert column(back, "name") == ['a"b', None, "c"] and column(back, "ok") == [True, None, False]


def test_polylines_geometries(tmp_path):
    ccw = np.array([[0, 0, 0], [4, 0, 0], [4, 4, 0], [0, 4, 0.0]])
    hole = np.array([[1, 1, 0], [2, 1, 0], [2, 2, 0], [1, 2, 0.0]])  # counter-clockwise
    far = ccw + [10, 0, 0]
    line = np.array([[0, 0, 1], [1, 1, 2.0]])
    cases = [([line], [False], "LineString"), ([line, line + 1], [False, False], "MultiLineString"),
             ([ccw[::-1]], [True], "Polygon"), ([ccw, far], [True, True], "MultiPolygon"),
             ([ccw, hole], [True, True], "Polygon")]
    parts, closed, features = [], [], []
    for k, (ps, cs, _) in enumerate(cases):
        parts += ps
        closed += cs
        features += [k] * len(ps)
    g = Polylines(parts, closed=closed, features=features, attributes={"k": list(range(5))})
    path = tmp_path / "l.geojson"
    gralven.write_geojson(path, g)
    out = json.loads(path.read_text())["features"]
    assert [f["geometry"]["type"] for f in out] == [c[2] for c in cases]
    assert [f["properties"]["k"] for f in out] == [0.0, 1.0, 2.0, 3.0, 4.0]
    assert sg.shape(out[0]["geometry"]).equals(sg.LineString(line))
    poly = out[2]["geometry"]["coordinates"]
    assert poly[0][0] == poly[0][-1] and sg.LinearRing(poly[0]).is_ccw
    assert sg.shape(out[3]["geometry"]).equals(sg.MultiPolygon([sg.Polygon(ccw), sg.Polygon(far)]))
    with_hole = out[4]["geometry"]["coordinates"]
    assert sg.LinearRing(with_hole[0]).is_ccw and not sg.LinearRing(with_hole[1]).is_ccw
    assert sg.shape(out[4]["geometry"]).equals(sg.Polygon(ccw, [hole]))
    back = gralven.read_geojson(path)
    assert isinstance(back, Polylines) and list(back.feature) == [0, 1, 1, 2, 3, 3, 4, 4]


@pytest.mark.parametrize("case", TOUCHING, ids=lambda c: c.name)
def test_rings_that_touch_are_grouped_by_their_side(tmp_path, case):
    path = tmp_path / "t.geojson"
    gralven.write_geojson(path, Polylines(list(case.rings), closed=True, features=[0] * len(case.rings)))
    geometry = json.loads(path.read_text())["features"][0]["geometry"]
    assert geometry["type"] == ("Polygon" if len(case.polygons) == 1 else "MultiPolygon")
    assert_grouped(sg.shape(geometry), case)


def test_small_and_huge_rings_wound_as_rfc_7946_says(tmp_path):
    # Outer rings counter-clockwise and holes clockwise by the exact sign of
    # their area, each hole in its polygon: rings of millimetres at map
    # coordinates, and rings whose coordinates' products overflow.
    features = winding_features()
    path = tmp_path / "w.geojson"
    g = Polylines([r for f in features for r in f], closed=True, features=np.repeat(np.arange(len(features)), 2))
    gralven.write_geojson(path, g)
    written = json.loads(path.read_text())["features"]
    assert len(written) == len(features)
    for feature, rings in zip(written, features):
        assert feature["geometry"]["type"] == "Polygon"
        outer, hole = (np.array(r) for r in feature["geometry"]["coordinates"])
        assert exact_area(outer[:-1]) > 0 > exact_area(hole[:-1])
        np.testing.assert_array_equal(np.sort(hole[:-1, :2], axis=0), np.sort(rings[1][:, :2], axis=0))


def test_null_geometry_and_mixed_feature(tmp_path):
    src = tmp_path / "src.geojson"
    src.write_text(json.dumps(collection(feature(None, {"a": 1}),
                                         feature({"type": "LineString", "coordinates": [[0, 0], [1, 1]]}))))
    g = gralven.read_geojson(src)
    path = tmp_path / "n.geojson"
    gralven.write_geojson(path, g)
    out = json.loads(path.read_text())["features"]
    assert out[0]["geometry"] is None and out[0]["properties"] == {"a": 1.0}
    tri = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0.0]])
    mixed = Polylines([tri] * 5, closed=[False, False, False, True, False], features=[0, 1, 2, 3, 3])
    with pytest.raises(InvalidInput, match="^GeoJSON: feature 3 mixes open and closed parts$"):
        gralven.write_geojson(tmp_path / "m.geojson", mixed)
    assert not (tmp_path / "m.geojson").exists()
    with pytest.raises(InvalidInput, match="^data must be a PointSet or Polylines$"):
        gralven.write_geojson(tmp_path / "x.geojson", tri)


def test_crs_is_converted_to_longitude_latitude(tmp_path):
    path = tmp_path / "c.geojson"
    gralven.write_geojson(path, PointSet(np.array([[500000.0, 0.0, 5.0]]), crs="EPSG:32633"))
    lon, lat, z = json.loads(path.read_text())["features"][0]["geometry"]["coordinates"]
    assert lon == pytest.approx(15.0) and lat == pytest.approx(0.0, abs=1e-9) and z == 5.0
    assert "crs" not in json.loads(path.read_text())
    gralven.write_geojson(path, PointSet(np.array([[500000.0, 0.0, 5.0]])))
    assert json.loads(path.read_text())["features"][0]["geometry"]["coordinates"] == [500000.0, 0.0, 5.0]


@pytest.mark.parametrize("data", [
    PointSet(np.array([[500000.0, 5e6, 0.0], [1e10, 5e6, 0.0]]), crs="EPSG:32633"),
    Polylines([np.array([[500000.0, 5e6], [1e10, 5e6]])], closed=False, crs="EPSG:32633"),
], ids=["points", "lines"])
def test_points_the_conversion_cannot_carry_are_refused_and_nothing_is_written(tmp_path, data):
    # Off the earth there is no longitude: points were written with null
    # coordinates, which no reader takes back. An earlier file stays as it was.
    path = tmp_path / "c.geojson"
    path.write_text("earlier")
    with pytest.raises(InvalidInput, match="^invalid geometry: reprojected coordinates along x must be finite"):
        gralven.write_geojson(path, data)
    assert path.read_text() == "earlier"
    assert [p.name for p in tmp_path.iterdir()] == ["c.geojson"]


def test_a_property_named_twice_keeps_its_last_value(tmp_path):
    text = ('{"type":"FeatureCollection","features":['
            '{"type":"Feature","geometry":{"type":"Point","coordinates":[0,0]},"properties":{"a":1,"b":"x","a":3}},'
            '{"type":"Feature","geometry":{"type":"Point","coordinates":[1,1]},"properties":{"b":"y","b":"z"}}]}')
    p = read(tmp_path, text)
    assert p.attributes.column_names == ["a", "b"]
    assert column(p, "a") == [3.0, None] and column(p, "b") == ["x", "z"]


@pytest.mark.parametrize("props, name, value", [
    ('{"properties":1,"properties":2}', "properties", 2.0),
    ('{"features":"x","a":0,"features":"y"}', "features", "y"),
    ('{"prop\\u0065rties":1,"properties":2}', "properties", 2.0),  # one name, written two ways
])
def test_structural_names_inside_properties_keep_their_last_value(tmp_path, props, name, value):
    # Only the root's and a feature's own members must be unique; inside
    # "properties" they are ordinary property names.
    text = ('{"type":"FeatureCollection","features":['
            '{"type":"Feature","geometry":{"type":"Point","coordinates":[0,0]},"properties":' + props + '}]}')
    assert column(read(tmp_path, text), name) == [value]


@pytest.mark.parametrize("text, message", [
    ('{"type":"Feature","properties":{},"properties":{}}', "duplicate field `properties` at line 1 column 46"),
    ('{"type":"FeatureCollection","features":[],"features":[]}', "duplicate field `features` at line 1 column 52"),
    ('{"type":"FeatureCollection","features":[{"type":"Feature","geometry":null,'
     '"properties":null,"properties":{}}]}', "duplicate field `properties` at line 1 column 104"),
    ('{"type":"Feature","properties":null,"prop\\u0065rties":{}}', "duplicate field `properties` at line 1 column 53"),
    # the first failure in the text is given
    ('{"type":"Feature","properties":5,"features":[],"features":[]}',
     "invalid type: integer `5`, expected an object at line 1 column 32"),
    ('{"type":"FeatureCollection","features":[{"type":"Feature","properties":{},"properties":{}},'
     '{"type":"Feature","properties":5}]}', "duplicate field `properties` at line 1 column 86"),
])
def test_a_root_or_feature_writing_a_member_twice_is_refused(tmp_path, text, message):
    with pytest.raises(InvalidInput) as e:
        read(tmp_path, text)
    assert str(e.value) == "GeoJSON: " + message


def test_points_without_crs_read_back_as_longitude_latitude(tmp_path):
    # The format knows one CRS: coordinates written without one come back
    # labelled EPSG:4326, as the writer's documentation says.
    p = PointSet(np.array([[1.0, 2.0, 3.0]]))
    gralven.write_geojson(tmp_path / "p.geojson", p)
    back = gralven.read_geojson(tmp_path / "p.geojson")
    np.testing.assert_array_equal(back.coords, p.coords)
    assert p.crs is None and back.crs == "EPSG:4326"
    assert "read back as EPSG:4326" in " ".join(gralven.write_geojson.__doc__.split())
