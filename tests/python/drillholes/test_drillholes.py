"""Drillholes construction, desurvey, path queries and interval merging."""

import math

import numpy as np
import pyarrow as pa
import pytest

import gralven as g
from gralven.errors import InvalidInput


def tab(obj):
    return pa.table(obj).to_pydict()


def collar(ids=("A", "B"), xs=(0.0, 100.0), ys=(0.0, 0.0), zs=(500.0, 500.0)):
    return {"HOLE_ID": np.array(ids), "X": np.array(xs), "Y": np.array(ys), "Z": np.array(zs)}


def survey(ids=(), depths=(), azimuths=(), dips=()):
    return {
        "HOLE_ID": np.array(ids, dtype=object),
        "DEPTH": np.array(depths, dtype=float),
        "AZIMUTH": np.array(azimuths, dtype=float),
        "DIP": np.array(dips, dtype=float),
    }


def intervals(ids, froms, tos, **extra):
    out = {"HOLE_ID": np.array(ids, dtype=object), "FROM": np.array(froms, dtype=float),
           "TO": np.array(tos, dtype=float)}
    out.update(extra)
    return out


def min_curvature(collar_xyz, depths, azimuths, incs):
    """Reference minimum-curvature desurvey (degrees in, path points out)."""
    a = np.radians(azimuths)
    i = np.radians(incs)
    pts = [np.array(collar_xyz, dtype=float)]
    for k in range(1, len(depths)):
        md = depths[k] - depths[k - 1]
        cos_b = math.cos(i[k] - i[k - 1]) - math.sin(i[k - 1]) * math.sin(i[k]) * (
            1 - math.cos(a[k] - a[k - 1]))
        beta = math.acos(max(-1.0, min(1.0, cos_b)))
        rf = 1.0 if beta < 1e-12 else 2.0 / beta * math.tan(beta / 2.0)
        de = md / 2 * (math.sin(i[k - 1]) * math.sin(a[k - 1]) + math.sin(i[k]) * math.sin(a[k])) * rf
        dn = md / 2 * (math.sin(i[k - 1]) * math.cos(a[k - 1]) + math.sin(i[k]) * math.cos(a[k])) * rf
        dv = md / 2 * (math.cos(i[k - 1]) + math.cos(i[k])) * rf
        pts.append(pts[-1] + np.array([de, dn, -dv]))
    return np.array(pts)


class TestConstruction:
    def test_dict_and_arrow_tables_agree(self):
        c = collar()
        s = survey(["A", "A"], [0, 100], [45, 90], [60, 40])
        iv = intervals(["A", "B"], [0, 0], [10, 20], AU=np.array([1.0, 2.0]))
        d1 = g.Drillholes(c, s, iv)
        d2 = g.Drillholes(pa.table(c), pa.table(s), pa.table(iv))
        assert tab(d1.paths()) == tab(d2.paths())
        assert repr(d1) == repr(d2)
        assert repr(d1) == ("Drillholes(2 holes, 2 intervals)\n  HOLE_ID: Utf8\n  FROM: Float64"
                            "\n  TO: Float64\n  AU: Float64")

    def test_minimum_curvature_matches_reference(self):
        s = survey(["A", "A", "A"], [0, 60, 150], [30, 75, 120], [70, 55, 35])
        d = g.Drillholes(collar(), s)
        p = tab(d.paths())
        got = np.column_stack([p["x"], p["y"], p["z"]])[: 3]
        want = min_curvature([0, 0, 500], [0, 60, 150], [30, 75, 120], [20, 35, 55])
        np.testing.assert_allclose(got, want, atol=1e-9)
        assert p["depth"][:3] == [0.0, 60.0, 150.0]

    @pytest.mark.parametrize("method", ["minimum_curvature", "tangential", "balanced_tangential"])
    def test_straight_hole_is_exact_for_every_method(self, method):
        s = survey(["A", "A"], [0, 100], [90, 90], [60, 60])
        d = g.Drillholes(collar(), s, method=method)
        x, y, z = d.at(["A"], [100.0])[0]
        assert x == pytest.approx(50.0) and y == pytest.approx(0.0, abs=1e-9)
        assert z == pytest.approx(500 - 100 * math.sin(math.radians(60)))

    def test_methods_differ_on_a_curved_hole(self):
        s = survey(["A", "A"], [0, 100], [0, 90], [80, 30])
        ends = {m: tuple(g.Drillholes(collar(), s, method=m).at(["A"], [100.0])[0])
                for m in ["minimum_curvature", "tangential", "balanced_tangential"]}
        assert len(set(ends.values())) == 3

    def test_dip_and_inclination_agree_and_inclination_wins(self):
        s = survey(["A", "A"], [0, 100], [10, 10], [60, 60])
        s_inc = dict(s, INC=np.array([30.0, 30.0]), DIP=np.array([5.0, 5.0]))
        a = g.Drillholes(collar(), s)
        b = g.Drillholes(collar(), s_inc, inclination="INC")
        assert tab(a.paths()) == tab(b.paths())

    def test_station_order_and_unsurveyed_holes(self):
        s = survey(["A", "A", "A"], [0, 50, 100], [10, 20, 30], [60, 65, 70])
        rev = {k: v[::-1] for k, v in s.items()}
        iv = intervals(["B"], [0], [40])
        d1 = g.Drillholes(collar(), s, iv)
        d2 = g.Drillholes(collar(), rev, iv)
        assert tab(d1.paths()) == tab(d2.paths())
        # B has no survey: vertical down to its deepest interval end.
        p = tab(d1.paths())
        b = [(dp, x, y, z) for h, dp, x, y, z in zip(p["HOLE_ID"], p["depth"], p["x"], p["y"], p["z"])
             if h == "B"]
        assert b == [(0.0, 100.0, 0.0, 500.0), (40.0, 100.0, 0.0, 460.0)]

    def test_extension_follows_last_station(self):
        s = survey(["A", "A"], [0, 50], [90, 90], [45, 45])
        d = g.Drillholes(collar(), s, intervals(["A", "A"], [0, 50], [50, 150]))
        p = tab(d.paths())
        assert p["depth"][:3] == [0.0, 50.0, 150.0]
        x, _, z = d.at(["A"], [150.0])[0]
        assert x == pytest.approx(150 / math.sqrt(2)) and z == pytest.approx(500 - 150 / math.sqrt(2))
        # An interval ending exactly at the last station adds nothing.
        d = g.Drillholes(collar(), s, intervals(["A"], [0], [50]))
        assert tab(d.paths())["depth"][:3] == [0.0, 50.0, 0.0]

    def test_skipped_rows_duplicates_and_orphans(self):
        c = collar(["A", "A", "B", "C"], [0, 7, 1, np.nan], [0, 0, 0, 0], [10, 11, 12, 13])
        s = survey(["Z"], [0], [0], [45])
        d = g.Drillholes(c, s)
        assert len(d) == 2 and d.holes == ["A", "B"]
        assert d.at(["A"], [0.0]).tolist() == [[7.0, 0.0, 11.0]]
        assert repr(g.Drillholes(collar(["A"], [np.nan], [0], [0]), s)) == "Drillholes(0 holes, 0 intervals)"

    @pytest.mark.parametrize("axis", ["X", "Y", "Z"])
    @pytest.mark.parametrize("bad", [math.inf, -math.inf, None])
    def test_a_collar_at_infinity_is_skipped_as_a_missing_one(self, axis, bad):
        # Arrow columns, as a file reader gives them: infinities stay.
        rows = {"HOLE_ID": ["A", "A", "B"], "X": [3.0, 0.0, 100.0], "Y": [0.0, 0.0, 0.0],
                "Z": [500.0, 500.0, 500.0]}
        rows[axis] = [rows[axis][0], bad, rows[axis][2]]
        iv = intervals(["A", "B"], [0, 0], [4, 4], AU=np.array([1.0, 2.0]))
        d = g.Drillholes(pa.table(rows), survey(), iv)
        # Hole A keeps its first row, the last complete one.
        assert d.holes == ["A", "B"]
        assert d.at(["A"], [0.0]).tolist() == [[3.0, 0.0, 500.0]]
        only_a = {k: v[:1] for k, v in rows.items()}
        d = g.Drillholes(pa.table(only_a | {axis: [bad]}), survey(), iv)
        assert d.holes == [] and len(d.composite(2.0, ["AU"]).coords) == 0
        flags = g.check_drillholes(pa.table(rows), survey(), iv)[0]
        assert tab(flags["collar"])["missing"] == [False, True, False]

    def test_ids_sort_by_bytes_and_integer_ids_match(self):
        d = g.Drillholes(collar(["B1", "A2", "A10"], [0, 1, 2], [0, 0, 0], [0, 0, 0]), survey())
        assert d.holes == ["A10", "A2", "B1"]
        c = pa.table({"HOLE_ID": pa.array([7, 12]), "X": [0.0, 1.0], "Y": [0.0, 0.0], "Z": [0.0, 0.0]})
        s = pa.table({"HOLE_ID": pa.array([7, 7]), "DEPTH": [0.0, 10.0], "AZIMUTH": [90.0, 90.0],
                      "DIP": [0.0, 0.0]})
        d = g.Drillholes(c, s)
        assert d.holes == ["12", "7"]
        assert d.at(["7"], [10.0])[0].tolist() == pytest.approx([10.0, 0.0, 0.0])

    @pytest.mark.parametrize("collar_type, table_type, names", [
        (pa.float64(), pa.int64(), ["1000.0", "1001.0"]),  # collar from a CSV, assays from pandas
        (pa.int64(), pa.float64(), ["1000", "1001"]),
        (pa.float64(), pa.float64(), ["1000.0", "1001.0"]),
    ])
    def test_whole_float_ids_are_the_integer_ids_of_other_tables(self, collar_type, table_type, names):
        c = pa.table({"HOLE_ID": pa.array([1000, 1001], collar_type), "X": [0.0, 100.0],
                      "Y": [0.0, 0.0], "Z": [500.0, 500.0]})
        s = pa.table({"HOLE_ID": pa.array([1000, 1000], table_type), "DEPTH": [0.0, 40.0],
                      "AZIMUTH": [90.0, 90.0], "DIP": [0.0, 0.0]})
        iv = pa.table({"HOLE_ID": pa.array([1000, 1000, 1001], table_type),
                       "FROM": [0.0, 10.0, 0.0], "TO": [10.0, 20.0, 30.0], "AU": [1.0, 3.0, 2.0]})
        d = g.Drillholes(c, s, iv)
        # The collar's text names the hole; the survey bends hole 1000 east and
        # the intervals carry hole 1001 down to 30.
        assert d.holes == names
        np.testing.assert_allclose(d.at(names, [40.0, 30.0]), [[40, 0, 500], [100, 0, 470]], atol=1e-9)
        ps = d.samples()
        np.testing.assert_allclose(ps.coords, [[5, 0, 500], [15, 0, 500], [100, 0, 485]], atol=1e-9)
        comp = pa.table(d.composite(10.0, ["AU"]).attributes)
        assert comp.column("HOLE_ID").to_pylist() == [names[0]] * 2 + [names[1]] * 3
        assert comp.column("AU").to_pylist() == [1.0, 3.0, 2.0, 2.0, 2.0]
        targets = pa.table({"HOLE_ID": pa.array([1000], collar_type), "FROM": [0.0], "TO": [20.0]})
        comp = pa.table(d.composite(None, ["AU"], intervals=targets).attributes)
        assert comp.column("HOLE_ID").to_pylist() == names[:1] and comp.column("AU").to_pylist() == [2.0]
        runs = pa.table(d.runs("AU", cutoff=1.5))
        assert runs.column("HOLE_ID").to_pylist() == [names[0], names[0], names[1]]
        assert runs.column("ore").to_pylist() == [False, True, True]
        # A snapped or moved copy matches its tables as the original does.
        flat = np.array([[-50, -50, 500], [150, -50, 500], [150, 50, 500], [-50, 50, 500]], float)
        snapped, _ = g.snap_to_surface(d, g.Mesh(flat, np.array([[0, 1, 2], [0, 2, 3]])))
        np.testing.assert_allclose(snapped.samples().coords, ps.coords, atol=1e-9)
        moved = g.LocalGrid(shift=(10.0, 0.0)).apply(d)
        np.testing.assert_allclose(moved.samples().coords, ps.coords + [10, 0, 0], atol=1e-9)

    def test_fractional_float_ids_stay_apart_from_integer_ids(self):
        c = pa.table({"HOLE_ID": pa.array([1000.5]), "X": [0.0], "Y": [0.0], "Z": [500.0]})
        iv = pa.table({"HOLE_ID": pa.array([1000]), "FROM": [0.0], "TO": [10.0]})
        d = g.Drillholes(c, survey(), iv)
        assert d.holes == ["1000.5"] and len(d.samples().coords) == 0

    def test_properties(self):
        d = g.Drillholes(collar(), survey(), intervals(["A"], [0], [1]), length_unit="m")
        assert d.length_unit == "m" and d.crs is None
        assert d.interval_columns == ("HOLE_ID", "FROM", "TO")
        assert g.Drillholes(collar(), survey()).interval_columns is None
        # The from column is not needed at construction.
        d = g.Drillholes(collar(), survey(), {"HOLE_ID": np.array(["A"]), "TO": np.array([3.0])},
                         from_="START")
        assert d.interval_columns == ("HOLE_ID", "START", "TO")

    @pytest.mark.parametrize("kwargs, message", [
        ({"method": "Tangential"},
         'method must be minimum_curvature, tangential or balanced_tangential, got "Tangential"'),
        ({"dip": None}, "give the dip or inclination column"),
        ({"x": "EAST"}, "column EAST not found"),
        ({"at": "depth"}, "column depth not found"),
        ({"length_unit": "kg"}, None),
    ])
    def test_errors(self, kwargs, message):
        with pytest.raises(InvalidInput) as e:
            g.Drillholes(collar(), survey(["A"], [0], [0], [60]), **kwargs)
        if message:
            assert str(e.value) == message

    def test_type_errors_name_the_argument(self):
        with pytest.raises(TypeError):
            g.Drillholes(collar(), survey(), hole=3)
        with pytest.raises(InvalidInput, match="Arrow-compatible"):
            g.Drillholes([1, 2], survey())

    def test_bad_survey_values_fail_the_desurvey(self):
        s = survey(["A"], [np.inf], [0], [60])
        with pytest.raises(InvalidInput, match="^Invalid survey station: "):
            g.Drillholes(collar(), pa.table(s))


class TestQueries:
    def db(self, **kw):
        s = survey(["A", "A"], [0, 100], [90, 90], [0, 0])  # horizontal east
        iv = intervals(["A", "A", "B", "Q", None, "A"], [0, 10, 0, 0, 0, np.nan],
                       [10, 20, 5, 1, 1, 3], AU=np.array([1.0, 2, 3, 4, 5, 6]))
        return g.Drillholes(collar(), s, iv, **kw)

    def test_at_interpolates_and_extrapolates(self):
        d = self.db()
        got = d.at(["A", "A", "A", "B", "B"], [-5.0, 50.0, 150.0, 0.0, 1e6])
        assert got.shape == (5, 3)
        np.testing.assert_allclose(got, [[-5, 0, 500], [50, 0, 500], [150, 0, 500],
                                         [100, 0, 500], [100, 0, 500 - 5 - (1e6 - 5)]], atol=1e-9)
        assert d.at([], []).shape == (0, 3)

    @pytest.mark.parametrize("holes, depths, exc, message", [
        (["A"], [1.0, 2.0], InvalidInput, "depths: expected 1 values, got 2"),
        (["a"], [1.0], InvalidInput, 'unknown hole "a"'),
        (["A"], [np.nan], InvalidInput, "depths must be finite; drop missing values first"),
        ("A", [1.0], TypeError, None),
        ([1], [1.0], TypeError, None),
    ])
    def test_at_errors(self, holes, depths, exc, message):
        with pytest.raises(exc) as e:
            self.db().at(holes, depths)
        if message:
            assert str(e.value) == message

    def test_paths_table_of_empty_database(self):
        c = {"BHID": np.array([], dtype=object), "X": np.array([]), "Y": np.array([]),
             "Z": np.array([])}
        s = {"BHID": np.array([], dtype=object), "DEPTH": np.array([]), "AZIMUTH": np.array([]),
             "DIP": np.array([])}
        t = pa.table(g.Drillholes(c, s, hole="BHID").paths())
        assert t.column_names == ["BHID", "depth", "x", "y", "z"] and t.num_rows == 0

    def test_samples_at_midpoints(self):
        d = self.db(length_unit="m")
        ps = d.samples()
        t = pa.table(ps.attributes)
        # Hole Q has no collar; a null id and a NaN from (null in a dict) drop the row.
        assert t.column("HOLE_ID").to_pylist() == ["A", "A", "B"]
        assert t.column_names == ["HOLE_ID", "FROM", "TO", "AU"]
        np.testing.assert_allclose(ps.coords[:3], [[5, 0, 500], [15, 0, 500], [100, 0, 497.5]], atol=1e-9)
        assert ps.length_unit == "m"
        with pytest.raises(InvalidInput, match="^no interval table was given$"):
            g.Drillholes(collar(), survey()).samples()


class TestMerge:
    def merged(self, left, right, **kw):
        return tab(g.merge_intervals(left, right, **kw))

    def test_pieces_at_the_union_of_boundaries(self):
        left = intervals(["H", "H"], [0, 2], [2, 5], AU=np.array([1.0, 2.0]))
        right = intervals(["H", "R"], [1, 0], [4, 1], LITH=np.array(["ox", "fr"], dtype=object))
        t = self.merged(left, right)
        assert t == {
            "HOLE_ID": ["H", "H", "H", "H", "R"],
            "FROM": [0.0, 1.0, 2.0, 4.0, 0.0],
            "TO": [1.0, 2.0, 4.0, 5.0, 1.0],
            "AU": [1.0, 1.0, 2.0, 2.0, None],
            "LITH": [None, "ox", "ox", None, "fr"],
        }

    def test_text_of_polars_frames(self):
        # polars hands text over as string views.
        pl = pytest.importorskip("polars")
        left = pl.DataFrame(intervals(["H", "H"], [0, 2], [2, 5], ROCK=["a", "b"]))
        right = pl.DataFrame(intervals(["H"], [1], [4], LITH=pl.Series(["ox"], dtype=pl.Categorical)))
        t = self.merged(left, right)
        assert (t["ROCK"], t["LITH"]) == (["a", "a", "b", "b"], [None, "ox", "ox", None])

    def test_gaps_unusable_rows_and_clashing_names(self):
        left = intervals(["H", "H", None, "H", "H"], [0, 3, 0, 7, np.nan], [1, 4, 1, 7, 9],
                         AU=np.array([1.0, 2, 3, 4, 5]))
        right = intervals(["H"], [0], [1], AU=np.array([9.0]))
        t = self.merged(left, right)
        assert t == {"HOLE_ID": ["H", "H"], "FROM": [0.0, 3.0], "TO": [1.0, 4.0],
                     "AU": [1.0, 2.0], "AU_right": [9.0, None]}

    def test_numeric_hole_ids_become_text(self):
        left = pa.table({"HOLE_ID": [5], "FROM": [0.0], "TO": [1.0]})
        t = self.merged(left, left)
        assert t["HOLE_ID"] == ["5"]

    def test_overlaps_are_collected(self):
        ids = [f"H{k}" for k in range(7) for _ in range(2)]
        left = intervals(ids, [10, 11] * 7, [12, 13] * 7)
        with pytest.raises(InvalidInput) as e:
            g.merge_intervals(left, intervals([], [], []))
        msg = str(e.value)
        assert msg.startswith("overlapping intervals in 7 holes, resolve them before merging: "
                              "left H0: 10-12 and 11-13; left H1: 10-12 and 11-13")
        assert msg.count(";") == 4
        ok = intervals(["H", "H"], [10, 12], [12, 13.5])
        assert self.merged(ok, intervals([], [], []))["TO"] == [12.0, 13.5]
        with pytest.raises(InvalidInput, match=r"right H: 0-2.5 and 1-3$"):
            g.merge_intervals(ok, intervals(["H", "H"], [0, 1], [2.5, 3]))

    def test_empty_tables_and_missing_columns(self):
        e = intervals([], [], [], AU=np.array([]))
        t = pa.table(g.merge_intervals(e, intervals([], [], [], CU=np.array([]))))
        assert t.column_names == ["HOLE_ID", "FROM", "TO", "AU", "CU"] and t.num_rows == 0
        with pytest.raises(InvalidInput, match="^column BHID not found$"):
            g.merge_intervals(e, e, hole="BHID")
        with pytest.raises(TypeError):
            g.merge_intervals(e, e, to=1)
