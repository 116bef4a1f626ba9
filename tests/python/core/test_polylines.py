import signal
import threading
import time

import numpy as np
import pyarrow as pa
import pytest

from gralven import _gralven
from gralven import Polylines, PointSet
from gralven._units import UnitArray
from gralven.errors import InvalidInput, MissingColumn
from ring_cases import PLACES, TOUCHING, exact_area, map_features, octagon

SQUARE = np.array([[0.0, 0.0], [1.0, 0.0], [1.0, 1.0], [0.0, 1.0]])
INNER = np.array([[0.25, 0.25], [0.75, 0.25], [0.75, 0.75], [0.25, 0.75]])


@pytest.fixture
def clean_defaults():
    saved = _gralven._unit_defaults()
    _gralven._restore_unit_defaults({}, None)
    yield
    _gralven._restore_unit_defaults(*saved)


@pytest.fixture
def mixed():
    # Feature 0: an open line and a ring; feature 1: no parts; feature 2: a line.
    parts = [np.array([[0.0, 0.0, 1.0], [1.0, 0.0, 2.0]]), SQUARE, np.array([[5.0, 5.0], [6.0, 5.0]])]
    return Polylines(parts, closed=[False, True, False], features=[0, 0, 2],
                     attributes={"name": ["a", "b", "c"], "grade": [1.5, 2.5, 3.5]},
                     crs="EPSG:32633", length_unit="m")


# --- construction -------------------------------------------------------------------------


def test_empty(clean_defaults):
    p = Polylines([])
    assert len(p) == 0 and p.bounds is None and p.parts == []
    assert repr(p) == "Polylines(0 features, 0 parts, crs: none)"
    assert p.feature.dtype == np.int64 and p.closed.dtype == np.bool_


def test_properties(mixed):
    assert len(mixed) == 3
    assert [a.shape for a in mixed.parts] == [(2, 3), (4, 3), (2, 3)]
    np.testing.assert_array_equal(mixed.parts[1][:, 2], 0.0)  # 2-D parts get z = 0
    np.testing.assert_array_equal(mixed.feature, [0, 0, 2])
    np.testing.assert_array_equal(mixed.closed, [False, True, False])
    assert mixed.bounds == ([0.0, 0.0, 0.0], [6.0, 5.0, 2.0])
    assert mixed.crs == "EPSG:32633" and mixed.length_unit == "m"
    assert repr(mixed) == ("Polylines(3 features, 3 parts, crs: EPSG:32633)"
                           "\n  name: Utf8\n  grade: Float64")
    assert list(mixed["name"]) == ["a", "b", "c"]
    with pytest.raises(MissingColumn):
        mixed["nope"]
    assert mixed.attributes.num_rows == 3


def test_features_spread_over_attribute_rows():
    p = Polylines([SQUARE, SQUARE], closed=True, features=[0, 1],
                  attributes={"v": [1.0, 2.0, 3.0, 4.0, 5.0]})
    assert len(p) == 5
    np.testing.assert_array_equal(p.area(), [1.0, 1.0, 0.0, 0.0, 0.0])


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(closed=True, parts=[SQUARE[:2]]), "invalid geometry: part 0 needs at least 3 vertices"),
        (dict(closed=[True, False], parts=[SQUARE] * 3), "expected 3 rows, found 2"),
        (dict(features=[1], parts=[SQUARE]), "features must be non-decreasing from 0"),
        (dict(features=[0, 1, 0], parts=[SQUARE] * 3), "features must be non-decreasing from 0"),
        (dict(features=[0, 1], parts=[SQUARE] * 3), "features: expected 3 values, got 2"),
        (dict(features=[0, 1], parts=[SQUARE] * 2, attributes={"v": [1.0]}),
         "features must be below 1, the attribute rows"),
        (dict(parts=[np.array([[0.0, np.nan], [1.0, 1.0]])], closed=False), "coordinates must be finite"),
        # features are checked before the closed flags, those before the parts
        (dict(features=[1], closed=[True, True], parts=[SQUARE[:2]]),
         "features must be non-decreasing from 0"),
        (dict(closed=[True, True], parts=[SQUARE[:2]]), "expected 1 rows, found 2"),
    ],
)
def test_construction_errors(kwargs, message):
    parts = kwargs.pop("parts")
    with pytest.raises(InvalidInput) as e:
        Polylines(parts, **kwargs)
    assert str(e.value) == message


def test_open_part_of_two_vertices_is_fine_and_infinite_from_container_fails():
    assert len(Polylines([SQUARE[:2]], closed=False)) == 1
    assert len(Polylines([SQUARE[:2]], closed=np.bool_(False))) == 1
    # A container's infinite point is refused as an array's is.
    pts = PointSet.from_table({"X": [0.0, np.inf], "Y": [0.0, 0.0]})
    with pytest.raises(InvalidInput, match="^coordinates must be finite$"):
        Polylines([pts])


@pytest.mark.parametrize("closed", [1, None, "yes", [True, 1]])
def test_closed_type_errors(closed):
    with pytest.raises(TypeError, match="Closed") as e:
        Polylines([SQUARE], closed=closed)
    assert "closed" in str(e.value) or any("closed" in n for n in getattr(e.value, "__notes__", []))


@pytest.mark.parametrize("kwargs", [dict(parts="abc"), dict(parts=[SQUARE], crs=4326),
                                    dict(parts=[SQUARE], features="0"),
                                    dict(parts=[SQUARE], features=[0.5])])
def test_argument_type_errors(kwargs):
    parts = kwargs.pop("parts")
    with pytest.raises(TypeError):
        Polylines(parts, **kwargs)


def test_length_unit_default(clean_defaults):
    _gralven._restore_unit_defaults({}, "ft")
    assert Polylines([SQUARE]).length_unit == "ft"
    with pytest.raises(InvalidInput):
        Polylines([SQUARE], length_unit="kg")


# --- long and nested tables -----------------------------------------------------------------


LONG = {
    "ID": ["A", "A", "A", "B", "B", "B", "A"],
    "X": [0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0],
    "Y": [10.0, 11.0, 12.0, 13.0, 14.0, 15.0, 16.0],
    "P": [1, 1, 2, 1, 1, 1, 2],
    "grade": [0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7],
}


def offsets(p):
    sizes = [len(a) for a in p.parts]
    part_offsets = np.concatenate([[0], np.cumsum(sizes)]).tolist()
    feature_offsets = np.searchsorted(p.feature, np.arange(len(p) + 1)).tolist()
    return part_offsets, feature_offsets


def test_from_table_groups_by_feature_and_part():
    p = Polylines.from_table(LONG, part="P")
    assert offsets(p) == ([0, 2, 4, 7], [0, 2, 3])
    np.testing.assert_array_equal(p.parts[1][:, :2], [[2.0, 12.0], [6.0, 16.0]])
    assert p.attributes.column_names == ["ID", "grade"]
    assert list(p["ID"]) == ["A", "B"] and list(p["grade"]) == [0.1, 0.4]

    one = Polylines.from_table(LONG, z="X", crs="EPSG:32633", length_unit="m")
    assert offsets(one) == ([0, 4, 7], [0, 1, 2])
    np.testing.assert_array_equal(one.parts[0][:, 2], [0.0, 1.0, 2.0, 6.0])
    assert one.crs == "EPSG:32633" and one.length_unit == "m"

    ba = Polylines.from_table({"ID": ["b", "a", "b", "a"], "X": [0.0, 1.0, 2.0, 3.0], "Y": [0.0] * 4})
    assert list(ba["ID"]) == ["b", "a"]
    np.testing.assert_array_equal(ba.parts[0][:, 0], [0.0, 2.0])


def test_from_table_groups_many_labels_like_a_dictionary_in_first_appearance_order():
    # 150,000 rows in random order: 20,000 features, a null among them, and
    # parts labelled 0-2 or null, so that labels span pieces of the table and
    # the table of labels grows many times.
    rng = np.random.default_rng(3)
    n = 150_000
    ids = rng.integers(0, 20_000, n).astype(str).astype(object)
    ids[rng.random(n) < 0.01] = None
    parts = rng.integers(0, 3, n).astype(float)
    parts[rng.random(n) < 0.05] = np.nan
    table = pa.table({"ID": pa.array(ids, pa.string()), "X": np.arange(n, dtype=float),
                      "Y": np.zeros(n), "P": pa.array(parts, from_pandas=True)})
    # The same grouping with Python's dictionaries.
    features, groups = {}, {}
    for row, (f, q) in enumerate(zip(ids, parts)):
        number = features.setdefault(f, len(features))
        groups.setdefault((number, None if np.isnan(q) else q), []).append(row)
    # Parts of one feature in order of appearance; a part needs 2 vertices.
    kept = {key: rows for key, rows in groups.items() if len(rows) >= 2}
    table = table.take(np.sort(np.concatenate([rows for rows in kept.values()])))
    features, groups = {}, {}
    for row, (f, q) in enumerate(zip(table["ID"].to_pylist(), table["P"].to_pylist())):
        number = features.setdefault(f, len(features))
        groups.setdefault((number, q), []).append(row)
    order = sorted(groups, key=lambda key: key[0])  # stable: appearance within a feature
    lines = Polylines.from_table(table, part="P")
    assert list(lines["ID"]) == list(features)
    assert [len(a) for a in lines.parts] == [len(groups[key]) for key in order]
    x = table["X"].to_numpy()
    np.testing.assert_array_equal(np.concatenate(lines.parts)[:, 0],
                                  x[np.concatenate([groups[key] for key in order])])
    np.testing.assert_array_equal(lines.feature, [key[0] for key in order])


def test_ctrl_c_stops_building_from_many_parts():
    # 150,000 parts, each a Python object read under the interpreter lock.
    parts = [np.array([[0.0, 0.0, 0.0], [1.0, 1.0, 1.0]]) + i for i in range(150_000)]
    started = time.monotonic()
    assert len(Polylines(parts).parts) == 150_000
    whole = time.monotonic() - started
    previous = signal.signal(signal.SIGALRM, signal.default_int_handler)
    try:
        delay = 0.1 * whole
        started = time.monotonic()
        signal.setitimer(signal.ITIMER_REAL, delay)
        with pytest.raises(KeyboardInterrupt):
            Polylines(parts)
            # The signal may reach another thread of the process; the
            # interpreter then runs the handler between two of these.
            for _ in range(500):
                time.sleep(0.01)
        # Stopped part way, not at the end of the call.
        assert time.monotonic() - started - delay < 0.5 * whole
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


def test_other_threads_run_while_building_from_many_parts():
    # A timer thread of the program wakes a tenth of the way through the
    # call and needs the interpreter lock to go on, which the call shares.
    parts = [np.array([[0.0, 0.0, 0.0], [1.0, 1.0, 1.0]]) + i for i in range(150_000)]
    started = time.monotonic()
    Polylines(parts)
    whole = time.monotonic() - started
    woke = []

    def timer(at):
        time.sleep(max(at - time.monotonic(), 0.0))
        woke.append(time.monotonic())

    started = time.monotonic()
    thread = threading.Thread(target=timer, args=(started + 0.1 * whole,))
    thread.start()
    lines = Polylines(parts)
    ended = time.monotonic()
    thread.join()
    np.testing.assert_array_equal(lines.parts[-1], parts[-1])
    # Woken during the call, not at its end; the margin is for loaded machines.
    assert woke[0] - started < 0.5 * (ended - started), (woke[0] - started, ended - started)


def test_ctrl_c_while_the_last_part_is_read_stops_the_call():
    # Reading the last part stands still for a moment at its look at the
    # engine's flag, holding the interpreter lock, while a timer signal
    # comes: the call answers it itself, before the work that follows the
    # parts, not the Python code that work runs (reading the attributes).
    handled_in = []

    def interrupt(signum, frame):
        handled_in.append(frame.f_code.co_name)
        raise KeyboardInterrupt

    class Last:
        def __array__(self, dtype=None, copy=None):
            _gralven._testing.hold_at_look(1, 1.0)
            signal.setitimer(signal.ITIMER_REAL, 0.1)
            return np.array([[0.0, 0.0, 0.0], [1.0, 1.0, 1.0]])

    class Attribute:
        def __array__(self, dtype=None, copy=None):
            return np.arange(1001.0)

    parts = [np.array([[0.0, 0.0, 0.0], [1.0, 1.0, 1.0]]) + i for i in range(1000)] + [Last()]
    previous = signal.signal(signal.SIGALRM, interrupt)
    try:
        with pytest.raises(KeyboardInterrupt):
            Polylines(parts, attributes={"a": Attribute()})
    finally:
        _gralven._testing.hold_at_look(0, 0.0)
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert handled_in == ["test_ctrl_c_while_the_last_part_is_read_stops_the_call"]
    # Nothing of the stopped call is left behind.
    lines = Polylines(parts[:-1] + [parts[0]], attributes={"a": Attribute()})
    assert len(lines.parts) == 1001
    np.testing.assert_array_equal(lines["a"], np.arange(1001.0))


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(feature="id"), "column `id` not found"),
        (dict(x="Q"), "column `Q` not found"),
        (dict(x="ID"), "coordinate column `ID` must be numeric without nulls"),
        (dict(part="P", closed=True), "invalid geometry: part 0 needs at least 3 vertices"),
        (dict(feature="grade"), "invalid geometry: part 0 needs at least 2 vertices"),
    ],
)
def test_from_table_errors(kwargs, message):
    with pytest.raises(InvalidInput) as e:
        Polylines.from_table(LONG, **kwargs)
    assert str(e.value) == message


def test_nested_round_trip(mixed):
    table = mixed.to_table()
    assert table.column_names == ["name", "grade", "geometry", "closed"]
    t = pa.table(table)
    assert t.schema.field("geometry").type == pa.list_(pa.list_(pa.struct(
        [pa.field("x", pa.float64(), False), pa.field("y", pa.float64(), False),
         pa.field("z", pa.float64(), False)])))
    assert t.column("closed").to_pylist() == [[False, True], [], [False]]
    assert t.column("geometry").to_pylist()[0][0] == [{"x": 0.0, "y": 0.0, "z": 1.0},
                                                     {"x": 1.0, "y": 0.0, "z": 2.0}]
    # The stream export is the same table.
    assert pa.table(mixed).equals(t)


def test_to_table_reserved(mixed):
    with pytest.raises(InvalidInput, match="^invalid geometry: attribute `closed` is reserved$"):
        mixed.with_column("closed", [1.0, 2.0, 3.0]).to_table()


def test_to_points():
    p = Polylines([SQUARE[:2], SQUARE[2:]], attributes={"name": ["x", "y"]}, crs="EPSG:32633")
    pts = p.to_points()
    assert isinstance(pts, PointSet) and len(pts) == 4 and pts.crs == "EPSG:32633"
    t = pa.table(pts.attributes)
    assert t.column("feature").to_pylist() == [0, 0, 1, 1]
    assert t.column("part").to_pylist() == [0, 0, 1, 1]
    assert t.schema.field("part").type == pa.uint32()
    assert t.column("name").to_pylist() == ["x", "x", "y", "y"]
    with pytest.raises(InvalidInput, match="^invalid geometry: attribute `part` is reserved$"):
        p.with_column("part", [1.0, 2.0]).to_points()


# --- derived objects ------------------------------------------------------------------------


def test_filter(mixed):
    kept = mixed.filter(np.array([False, True, True]))
    assert len(kept) == 2 and len(kept.parts) == 1
    np.testing.assert_array_equal(kept.feature, [1])
    assert list(kept["name"]) == ["b", "c"]
    assert kept.crs == mixed.crs and kept.length_unit == "m"
    none = mixed.filter(np.zeros(3, dtype=bool))
    assert len(none) == 0 and none.attributes.column_names == ["name", "grade"]
    with pytest.raises(InvalidInput, match="^expected 3 rows, found 2$"):
        mixed.filter(np.array([True, False]))
    with pytest.raises(InvalidInput, match="^The given array is not contiguous or is misaligned.$"):
        mixed.filter(np.array([True, False, True, False, True, False])[::2])
    with pytest.raises(TypeError):
        mixed.filter([True, False, True])


def test_units_and_crs(mixed):
    with pytest.raises(InvalidInput) as e:
        mixed.to_length_unit("ft")
    assert str(e.value) == "the coordinates are in CRS EPSG:32633; give their CRS in ft as crs="
    ft = mixed.to_length_unit("ft", crs="EPSG:32633")
    np.testing.assert_allclose(ft.parts[0][1], np.array([1.0, 0.0, 2.0]) / 0.3048)
    assert ft.length_unit == "ft"
    geo = mixed.to_crs("EPSG:4326")
    assert geo.crs == "EPSG:4326" and len(geo.parts) == 3


def test_attribute_columns(mixed):
    p = mixed.with_column("au", UnitArray(np.array([1.0, np.nan, 3.0]), "g/t"))
    assert p.units == {"au": "g/t"}
    assert np.isnan(p["au"][1])
    p = p.with_column("au", [1.0, 2.0, 3.0], unit="ppm").convert_units("au", to="g/t")
    np.testing.assert_allclose(p["au"], [1.0, 2.0, 3.0])
    assert p.with_units({"au": None}).units == {}
    p = p.with_columns({"cu": [0.1, 0.2, 0.3]})
    assert p.attributes.column_names == ["name", "grade", "au", "cu"]
    with pytest.raises(InvalidInput, match="^values: expected 3 values, got 2$"):
        p.with_column("x", [1.0, 2.0])
    with pytest.raises(InvalidInput, match="^expected 3 rows, found 1$"):
        p.with_attributes({"v": [1.0]})
    assert p.with_attributes({"v": [1.0, 2.0, 3.0]}).attributes.column_names == ["v"]


# --- plan queries ---------------------------------------------------------------------------


SQ10 = np.array([[0.0, 0.0], [10.0, 0.0], [10.0, 10.0], [0.0, 10.0]])
HOLE10 = np.array([[4.0, 4.0], [6.0, 4.0], [6.0, 6.0], [4.0, 6.0]])


def test_unit_square_with_hole():
    p = Polylines([SQUARE, INNER], closed=True, features=[0, 0])
    np.testing.assert_array_equal(p.area(), [0.75])
    plain = Polylines([SQUARE], closed=True)
    np.testing.assert_array_equal(plain.distance([[0.5, 0.5]]), [0.5])
    np.testing.assert_array_equal(plain.distance([[0.5, 0.5]], signed=True), [-0.5])


def test_queries_on_squares():
    p = Polylines([SQ10], closed=True)
    pts = np.array([[5.0, 5.0, 100.0], [15.0, 5.0, -3.0]])
    np.testing.assert_array_equal(p.contains(pts), [True, False])
    np.testing.assert_array_equal(p.distance(pts), [5.0, 5.0])
    np.testing.assert_array_equal(p.distance(pts, signed=True), [-5.0, 5.0])
    np.testing.assert_array_equal(p.area(), [100.0])
    np.testing.assert_array_equal(p.length(), [40.0])
    np.testing.assert_array_equal(p.locate(pts), [0, -1])

    line = Polylines([SQ10])
    np.testing.assert_array_equal(line.contains(pts), [False, False])
    np.testing.assert_array_equal(line.area(), [0.0])
    np.testing.assert_array_equal(line.length(), [30.0])
    with pytest.raises(InvalidInput, match="^no closed parts to measure to$"):
        line.distance(pts)
    assert line.distance(np.zeros((0, 2))).shape == (0,)

    holed = Polylines([SQ10, HOLE10], closed=True, features=[0, 0])
    np.testing.assert_array_equal(holed.contains([[5.0, 5.0], [2.0, 2.0]]), [False, True])
    np.testing.assert_array_equal(holed.area(), [96.0])
    np.testing.assert_array_equal(holed.distance([[5.0, 5.0]], signed=True), [1.0])

    two = Polylines([SQ10, SQ10 + 5.0], closed=True)
    np.testing.assert_array_equal(two.locate([[7.0, 7.0], [12.0, 12.0], [20.0, 20.0]]), [0, 1, -1])
    np.testing.assert_array_equal(two.contains([[12.0, 12.0]], feature=0), [False])
    np.testing.assert_array_equal(two.distance([[12.0, 12.0]], feature=0), [np.hypot(2.0, 2.0)])


@pytest.mark.parametrize("case", TOUCHING, ids=lambda c: c.name)
def test_area_of_rings_that_touch(case):
    # Whichever ring comes first.
    for rings in (case.rings, case.rings[::-1]):
        p = Polylines(list(rings), closed=True, features=[0] * len(rings))
        (area,) = p.area()
        assert case.has_area(area)


@pytest.mark.parametrize("feature", [-1, 2])
def test_feature_out_of_range(feature):
    p = Polylines([SQ10, SQ10], closed=True)
    for method in (p.contains, p.distance):
        with pytest.raises(InvalidInput, match=f"^feature {feature} out of range$"):
            method([[1.0, 1.0]], feature=feature)


def test_query_argument_types():
    p = Polylines([SQ10], closed=True)
    with pytest.raises(TypeError):
        p.distance([[1.0, 1.0]], signed=1)
    with pytest.raises(TypeError):
        p.contains([[1.0, 1.0]], feature="0")
    with pytest.raises(InvalidInput, match="^coordinates must be finite$"):
        p.contains([[np.nan, 1.0]])


def test_points_units_and_crs_must_agree():
    p = Polylines([SQ10], closed=True, length_unit="m", crs="EPSG:32633")
    ft = PointSet(np.array([[1.0, 1.0, 0.0]]), length_unit="ft")
    with pytest.raises(InvalidInput) as e:
        p.contains(ft)
    assert str(e.value) == ("polyline vertices are in m and points in ft; "
                            "convert one with to_length_unit('m')")
    other = PointSet(np.array([[1.0, 1.0, 0.0]]), length_unit="m", crs="EPSG:32719")
    with pytest.raises(InvalidInput) as e:
        p.locate(other)
    assert str(e.value) == ("polyline vertices are in CRS EPSG:32633 and points in EPSG:32719; "
                            "give them one CRS")
    same = PointSet(np.array([[1.0, 1.0, 0.0]]), length_unit="m", crs="EPSG:32633")
    np.testing.assert_array_equal(p.contains(same), [True])


def star(n, rng):
    angles = np.sort(rng.uniform(0.0, 2 * np.pi, n))
    radii = rng.uniform(0.3, 1.0, n)
    return np.column_stack([radii * np.cos(angles), radii * np.sin(angles)])


def test_containment_agrees_with_shapely():
    shapely = pytest.importorskip("shapely")
    rng = np.random.default_rng(3)
    outer, hole = star(200, rng) * 10.0, star(50, rng) * 2.0
    pts = rng.uniform(-11.0, 11.0, size=(10_000, 2))
    polygon = shapely.Polygon(outer, [hole])
    ours = Polylines([outer, hole], closed=True, features=[0, 0])
    theirs = shapely.contains_xy(polygon, pts[:, 0], pts[:, 1])
    # Away from edges, where both answers are sure.
    away = shapely.distance(polygon.boundary, shapely.points(pts)) > 1e-9
    assert away.sum() > 9_900
    np.testing.assert_array_equal(ours.contains(pts)[away], theirs[away])
    np.testing.assert_allclose(ours.area(), [polygon.area], rtol=1e-12)
    d = shapely.distance(polygon.boundary, shapely.points(pts))
    signed = np.where(theirs, -d, d)
    np.testing.assert_allclose(ours.distance(pts, signed=True)[away], signed[away], rtol=1e-12,
                               atol=1e-12)


def test_queries_release_the_interpreter_lock():
    # Another Python thread keeps running in the middle of a long query,
    # which it could not do while the query held the lock.
    rng = np.random.default_rng(5)
    p = Polylines([star(2000, rng)], closed=True)
    pts = rng.uniform(-1.0, 1.0, size=(200_000, 2))
    ticks = []
    done = threading.Event()

    def ticker():
        while not done.is_set():
            ticks.append(time.perf_counter())

    t = threading.Thread(target=ticker)
    t.start()
    try:
        t0 = time.perf_counter()
        result = p.distance(pts, signed=True)
        t1 = time.perf_counter()
    finally:
        done.set()
        t.join()
    assert result.shape == (200_000,)
    lo, hi = t0 + 0.3 * (t1 - t0), t1 - 0.3 * (t1 - t0)
    assert any(lo < tick < hi for tick in ticks)


@pytest.mark.parametrize("place", PLACES)
def test_area_at_map_coordinates(place):
    # Rings of 1 mm to 1 km at a UTM northing of 9.1e6 m and in degrees,
    # against the exact area: raw products of coordinates keep no digit of
    # the smallest.
    features = map_features(np.random.default_rng(59), place, np.geomspace(1e-3, 1e3, 31))
    p = Polylines([r for f in features for r in f], closed=True, features=np.repeat(np.arange(len(features)), 2))
    want = [float(abs(exact_area(outer)) - abs(exact_area(hole))) for outer, hole in features]
    np.testing.assert_allclose(p.area(), want, rtol=1e-12, atol=0)


@pytest.mark.parametrize("centre, radius", [((1e160, -1e160), 1e150), ((-3e300, 1e300), 1e290),
                                            ((1e200, 1e200), 1e200), ((0.0, 0.0), 1e300)])
def test_area_at_huge_coordinates(centre, radius):
    # Products of such coordinates overflow; areas beyond the largest double
    # are inf, never NaN, and a hole still subtracts.
    outer, hole = octagon(centre, radius), octagon(centre, radius / 2, turn=30.0)
    (area,) = Polylines([outer, hole[::-1]], closed=True, features=[0, 0]).area()
    want = abs(exact_area(outer)) - abs(exact_area(hole))
    assert want > 0
    if want > 1.7e308:
        assert area == np.inf
    else:
        assert area == pytest.approx(float(want), rel=1e-12)
