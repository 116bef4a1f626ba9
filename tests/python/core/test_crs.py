import math

import numpy as np
import pytest

from gralven._gralven import _testing as t
from gralven.errors import InvalidInput

SUPPORTED = ("EPSG geographic 2D and UTM codes on WGS 84 (4326, 32601-32660, 32701-32760), "
             "SIRGAS 2000 (4674, 31965-31985), SAD69 (4618, 29168-29172, 29187-29195), "
             "NAD83 (4269, 26901-26923), ETRS89 (4258, 25828-25838) and GDA2020 (7844, 7846-7859)")


def points(*rows):
    return np.array(rows, dtype=np.float64).reshape(-1, 3)


@pytest.mark.parametrize(
    "text, code",
    [("EPSG:4326", 4326), ("epsg:4326", 4326), (" Epsg: 4326 ", 4326), ("EPSG:+4326", 4326),
     ('PROJCS["WGS 84 / UTM zone 33N",AUTHORITY["EPSG","32633"]]', 32633),
     ('PROJCRS["WGS 84 / UTM zone 33N",ID["EPSG",32633]]', 32633),
     ("EPSG:31976", 31976), ("EPSG:31977", 31977), ("EPSG:7846", 7846)],
)
def test_accepted_texts(text, code):
    assert t.crs_code(text) == code


@pytest.mark.parametrize(
    "text",
    ["4326", "EPSG:", "EPSG:-4326", "EPSG:4326x", "EPSG : 4326", "EPSG:99999999999",
     "EPSG:32600", "EPSG:32661", "EPSG:31964", "EPSG:31986", "EPSG:26924", "EPSG:25827",
     "EPSG:25839", "EPSG:7845", "EPSG:7860", "EPSG:29167", "EPSG:29173", "EPSG:29186",
     'PROJCS["x",AUTHORITY["EPSG","32633"]] trailing',
     # The identifier of a part (here the axis unit) is not the system's.
     'PROJCRS["x",CS[Cartesian,2],AXIS["(E)",east,LENGTHUNIT["metre",1,ID["EPSG",32633]]]]',
     'PROJCRS["x",ID["EPSG",32633],REMARK["r"]]',
     'PROJCRS["a]",ID["EPSG",32633]'],
)
def test_unsupported_texts(text):
    with pytest.raises(InvalidInput) as info:
        t.crs_code(text)
    assert str(info.value) == f"unsupported CRS {text}; supported are {SUPPORTED}"


@pytest.mark.parametrize("version", ["WKT2_2019", "WKT1_GDAL"])
@pytest.mark.parametrize("pretty", [False, True])
def test_the_wkt_of_pyproj_names_its_code(version, pretty):
    pyproj = pytest.importorskip("pyproj")
    wkt = pyproj.CRS.from_epsg(32617).to_wkt(version, pretty=pretty)
    assert t.crs_code(wkt) == 32617


def test_unsupported_target_in_a_conversion():
    with pytest.raises(InvalidInput, match="^unsupported CRS EPSG:3857; supported are "):
        t.reproject(points(15.0, 45.0, 0.0), "EPSG:4326", "EPSG:3857")


def pyproj_transform(source, target, x, y):
    pyproj = pytest.importorskip("pyproj")
    tr = pyproj.Transformer.from_crs(source, target, always_xy=True)
    return tr.transform(x, y)


@pytest.mark.parametrize(
    "target, lon, lat",
    [("EPSG:32633", 15.0, 45.0), ("EPSG:32633", 10.2, 61.5), ("EPSG:32723", -45.3, -20.1),
     ("EPSG:31983", -45.3, -20.1), ("EPSG:26917", -81.0, 43.7), ("EPSG:25832", 7.9, 50.2),
     ("EPSG:7855", 147.1, -37.8)],
)
def test_projection_agrees_with_pyproj_and_round_trips(target, lon, lat):
    source = "EPSG:4326" if target.startswith("EPSG:32") else {
        "EPSG:31983": "EPSG:4674", "EPSG:26917": "EPSG:4269", "EPSG:25832": "EPSG:4258",
        "EPSG:7855": "EPSG:7844"}[target]
    ex, ey = pyproj_transform(source, target, lon, lat)
    out, crs, unit = t.reproject(points(lon, lat, 123.0), source, target)
    assert (crs, unit) == (target, "m")
    assert abs(out[0, 0] - ex) < 1e-3 and abs(out[0, 1] - ey) < 1e-3
    assert out[0, 2] == 123.0
    back, crs, unit = t.reproject(out, target, source)
    assert (crs, unit) == (source, None)
    assert abs(back[0, 0] - lon) < 1e-9 and abs(back[0, 1] - lat) < 1e-9


def test_many_points_agree_with_pyproj():
    rng = np.random.default_rng(1)
    lon = rng.uniform(12.0, 18.0, 2000)
    lat = rng.uniform(-70.0, 80.0, 2000)
    ex, ey = pyproj_transform("EPSG:4326", "EPSG:32633", lon, lat)
    out, _, _ = t.reproject(np.column_stack([lon, lat, np.zeros_like(lon)]), "EPSG:4326",
                            "EPSG:32633")
    assert np.abs(out[:, 0] - ex).max() < 1e-3 and np.abs(out[:, 1] - ey).max() < 1e-3


def test_sad69_shift_moves_points():
    # SAD69 differs from WGS 84 by a datum shift of tens of metres.
    out, _, _ = t.reproject(points(-45.0, -20.0, 0.0), "EPSG:4618", "EPSG:4326")
    assert 1e-5 < abs(out[0, 0] + 45.0) + abs(out[0, 1] + 20.0) < 1e-2


@pytest.mark.parametrize(
    "source, target, point",
    [("EPSG:4326", "EPSG:4258", (190.123456789, 95.0, 1.0)),
     ("EPSG:4326", "EPSG:4674", (-45.1, -20.2, 1.0)),
     ("EPSG:32633", "EPSG:25833", (500123.456789, 5000321.123456789, 1.0))],
)
def test_equivalent_systems_leave_coordinates_untouched(source, target, point):
    # Not even checked: the latitude 95 passes an identity conversion.
    p = points(*point)
    out, crs, unit = t.reproject(p, source, target, "ft")
    assert out.tobytes() == p.tobytes()
    assert crs == target and unit == "ft"


def test_longitudes_wrap_into_range():
    # Zone 60 is centred on 177 E; 400 km east of it lies beyond 180.
    east_of_180 = t.reproject(points(900000.0, 0.0, 0.0), "EPSG:32660", "EPSG:4326")[0]
    assert -180.0 <= east_of_180[0, 0] < -179.0


@pytest.mark.parametrize(
    "lat, text",
    [(91.0, "91"), (90.000001, "90.000001"), (float("nan"), "NaN")],
)
def test_latitudes_outside_the_range_fail(lat, text):
    with pytest.raises(InvalidInput) as info:
        t.reproject(points(15.0, lat, 0.0), "EPSG:4326", "EPSG:32633")
    assert str(info.value) == f"latitude {text} is outside [-90, 90]"
    t.reproject(points(15.0, 90.0, 0.0), "EPSG:4326", "EPSG:32633")


def test_heights_and_length_units():
    # Projected coordinates in feet: x, y and z are converted to metres first.
    metres, _, _ = t.reproject(points(15.0, 45.0, 10.0), "EPSG:4326", "EPSG:32633")
    feet = metres / 0.3048
    out, crs, unit = t.reproject(feet, "EPSG:32633", "EPSG:4326", "ft")
    assert (crs, unit) == ("EPSG:4326", None)
    assert abs(out[0, 0] - 15.0) < 1e-9 and abs(out[0, 1] - 45.0) < 1e-9
    assert math.isclose(out[0, 2], 10.0, rel_tol=1e-14)


def test_conversion_errors():
    with pytest.raises(InvalidInput, match="^declare the CRS of the coordinates to convert them$"):
        t.reproject(points(1.0, 2.0, 0.0), None, "EPSG:4326")
    with pytest.raises(InvalidInput, match=r"^cannot convert mass \(kg\) to length \(m\)$"):
        t.reproject(points(1.0, 2.0, 0.0), "EPSG:32633", "EPSG:4326", "kg")


def test_keys_upper_case_as_unicode_does():
    # A text without an authority identifier compares by its upper-cased form,
    # which must be Unicode's full mapping (one character may become several).
    # Python's own str.upper is the reference; characters it does not know
    # (newer than its Unicode tables) and texts whose upper-casing is not
    # stable are left out.
    import unicodedata

    from gralven._gralven import _same_crs

    skip = set('",:[]()')
    chars = []
    for cp in range(0x21, 0x110000):
        c = chr(cp)
        if 0xD800 <= cp <= 0xDFFF or c in skip or c.isspace():
            continue
        if unicodedata.category(c) in ("Cn", "Cs", "Co", "Zs", "Zl", "Zp"):
            continue
        if c.upper().upper() != c.upper():
            continue
        chars.append(c)
    assert "\u00df" in chars and "\ufb03" in chars and "\u1f80" in chars
    text = "".join(chars)
    try:
        _same_crs(("a", text), ("b", text.upper()))
    except InvalidInput:
        wrong = []
        for c in chars:
            try:
                _same_crs(("a", c), ("b", c.upper()))
            except InvalidInput:
                wrong.append(f"U+{ord(c):04X}")
        pytest.fail("upper-casing differs for " + ", ".join(wrong[:40]))
    # Sharp s becomes two letters, and a text that differs otherwise still differs.
    assert _same_crs(("a", "stra\u00dfe"), ("b", "STRASSE")) is None
    with pytest.raises(InvalidInput):
        _same_crs(("a", "stra\u00dfe"), ("b", "STRASE"))
