"""Compositing and ore/waste runs of a Drillholes database."""

import numpy as np
import pyarrow as pa
import pyarrow.compute  # noqa: F401
import pytest

import gralven as g
from gralven.errors import InvalidInput


def arr(values, kind=float):
    return np.array(values, dtype=kind)


COLLAR = {"HOLE_ID": np.array(["A9", "A10"]), "X": arr([0, 50]),
          "Y": arr([0, 0]), "Z": arr([100, 100])}
SURVEY = {"HOLE_ID": arr([], object), "DEPTH": arr([]), "AZIMUTH": arr([]), "DIP": arr([])}


def db(iv, **kw):
    return g.Drillholes(COLLAR, SURVEY, iv, **kw)


def table(ps):
    return pa.table(ps.attributes)


def intervals(ids, froms, tos, **extra):
    out = {"HOLE_ID": arr(ids, object), "FROM": arr(froms), "TO": arr(tos)}
    out.update(extra)
    return out


class TestComposite:
    def test_fixed_length_means_lengths_units_and_positions(self):
        iv = pa.table({
            "HOLE_ID": ["A9", "A9", "A9", "ORPHAN"],
            "FROM": [0.0, 3.0, 5.0, 0.0], "TO": [3.0, 5.0, 8.0, 1.0],
            "AU": pa.array([1.0, None, 4.0, 9.0]),
        }).replace_schema_metadata(None)
        iv = iv.cast(pa.schema([iv.schema.field(0), iv.schema.field(1), iv.schema.field(2),
                                pa.field("AU", pa.float64(), metadata={"unit": "g/t"})]))
        ps = db(iv, length_unit="m").composite(4.0, ["AU"])
        t = table(ps)
        assert t.column_names == ["HOLE_ID", "from", "to", "length", "AU", "AU_length"]
        d = t.to_pydict()
        assert d["HOLE_ID"] == ["A9", "A9"]
        assert d["from"] == [0.0, 4.0] and d["to"] == [4.0, 8.0]
        # 0-4: AU 1 over 3 m sampled, 1 m unsampled; 4-8: 1 m unsampled, 3 m of 4.
        assert d["AU"] == [pytest.approx(1.0), pytest.approx(4.0)]
        assert d["AU_length"] == [pytest.approx(3.0), pytest.approx(3.0)]
        np.testing.assert_allclose(ps.coords, [[0, 0, 98], [0, 0, 94]])
        units = {f.name: (f.metadata or {}).get(b"unit") for f in t.schema}
        assert units == {"HOLE_ID": None, "from": b"m", "to": b"m", "length": b"m",
                         "AU": b"g/t", "AU_length": b"m"}
        assert ps.length_unit == "m"

    def test_metal_is_conserved(self):
        rng = np.random.default_rng(3)
        edges = np.cumsum(rng.uniform(0.3, 2.0, 40))
        au = rng.lognormal(size=39)
        iv = intervals(["A10"] * 39, edges[:-1], edges[1:], AU=au)
        t = table(db(iv).composite(1.5, ["AU"])).to_pydict()
        metal = sum(a * l for a, l in zip(t["AU"], t["AU_length"]))
        assert metal == pytest.approx(float(np.sum(au * np.diff(edges))))

    def test_domain_runs_categories_and_byte_order(self):
        iv = intervals(["A9", "A9", "A9", "A10", "A10"], [0, 2, 5, 0, 1], [2, 5, 6, 1, 4],
                       ZONE=arr(["ox", None, "fr", "ox", "ox"], object),
                       AU=arr([1, 2, 3, 4, 5]), LITH=arr(["x", "y", "y", None, None], object),
                       ROCK=arr(["b", "a", "a", "a", "b"], object))
        t = table(db(iv).composite(None, ["AU"], domain="ZONE",
                                   categories=["LITH", "ROCK"])).to_pydict()
        assert t["HOLE_ID"] == ["A10", "A9", "A9", "A9"]
        assert t["ZONE"] == ["ox", "ox", "", "fr"]
        assert t["from"] == [0.0, 0.0, 2.0, 5.0] and t["to"] == [4.0, 2.0, 5.0, 6.0]
        assert t["AU"] == [pytest.approx((4 + 15) / 4), 1.0, 2.0, 3.0]
        assert t["LITH"] == [None, "x", "y", "y"]
        assert t["ROCK"] == ["b", "b", "a", "a"]

    def test_grade_filter_and_missing_grades(self):
        iv = intervals(["A9", "A9"], [0, 2], [2, 4], AU=arr([1.0, np.nan]), CU=arr([np.nan, np.nan]))
        t = table(db(iv).composite(2, ["AU", "CU"])).to_pydict()
        assert t["from"] == [0.0] and t["CU"] == [None] and t["CU_length"] == [None]
        t = table(db(iv).composite(2, [])).to_pydict()
        assert list(t) == ["HOLE_ID", "from", "to", "length"] and t["from"] == [0.0, 2.0]

    @pytest.mark.parametrize("residual, froms", [("keep", [0, 2, 4]), ("drop", [0, 2]),
                                                 ("merge", [0, 2])])
    def test_residual(self, residual, froms):
        iv = intervals(["A9"], [0], [4.5], AU=arr([1.0]))
        t = table(db(iv).composite(2, ["AU"], residual=residual)).to_pydict()
        assert t["from"] == froms
        if residual == "merge":
            assert t["to"][-1] == 4.5

    def test_target_intervals(self):
        iv = intervals(["A9", "A10"], [0, 0], [10, 10], AU=arr([2.0, 3.0]))
        targets = intervals(["A9", "A9", "ZZ"], [1, 5, 0], [2, 8.5, 1])
        t = table(db(iv).composite(1, ["AU"], intervals=targets)).to_pydict()
        assert t["HOLE_ID"] == ["A9", "A9"]
        assert t["from"] == [1.0, 5.0] and t["to"] == [2.0, 8.5]

    def test_hole_and_depth_columns_keep_the_names_they_were_given(self):
        collar = {"hole_ID": COLLAR["HOLE_ID"], "X": COLLAR["X"], "Y": COLLAR["Y"], "Z": COLLAR["Z"]}
        survey = {"hole_ID": SURVEY["HOLE_ID"], "DEPTH": SURVEY["DEPTH"],
                  "AZIMUTH": SURVEY["AZIMUTH"], "DIP": SURVEY["DIP"]}
        iv = {"hole_ID": arr(["A9"], object), "top": arr([0]), "bottom": arr([4]), "AU": arr([2.0])}
        d = g.Drillholes(collar, survey, iv, hole="hole_ID", from_="top", to="bottom")
        assert table(d.composite(2, ["AU"])).column_names[:4] == ["hole_ID", "from", "to", "length"]
        targets = {"hole_ID": arr(["A9"], object), "top": arr([1]), "bottom": arr([3])}
        t = table(d.composite(None, ["AU"], intervals=targets)).to_pydict()
        assert t["hole_ID"] == ["A9"] and t["from"] == [1.0] and t["to"] == [3.0]
        # The output's from and to are no input names.
        with pytest.raises(InvalidInput, match="column top not found"):
            d.composite(None, ["AU"], intervals={"hole_ID": ["A9"], "from": [1.0], "to": [3.0]})

    def test_length_as_quantity(self):
        iv = intervals(["A9"], [0], [4], AU=arr([1.0]))
        assert table(db(iv, length_unit="m").composite("2 m", ["AU"])).num_rows == 2
        assert table(db(iv, length_unit="ft").composite("0.6096 m", ["AU"])).num_rows == 2
        with pytest.raises(InvalidInput):
            db(iv).composite("2 m", ["AU"])

    def test_many_holes_and_grades_match_each_hole_alone(self):
        # Enough holes and grades that composites wait in several buffers.
        rng = np.random.default_rng(5)
        holes, rows = 40, 3000
        ids = np.repeat([f"H{k:02d}" for k in range(holes)], rows).astype(object)
        froms = np.tile(np.arange(rows) * 0.7, holes)
        grades = {f"G{k}": rng.lognormal(size=holes * rows) for k in range(3)}
        iv = intervals(ids, froms, froms + 0.7, **grades)
        collar = {"HOLE_ID": np.unique(ids), "X": np.arange(holes, dtype=float),
                  "Y": np.zeros(holes), "Z": np.zeros(holes)}
        whole = table(g.Drillholes(collar, SURVEY, iv).composite(1.9, list(grades)))
        for hole in ["H00", "H17", "H39"]:
            keep = ids == hole
            alone = {k: v[keep] for k, v in iv.items()}
            one = table(g.Drillholes(collar, SURVEY, alone).composite(1.9, list(grades)))
            got = whole.filter(pa.compute.equal(whole.column("HOLE_ID"), hole))
            assert got.num_rows > 1000 and got.equals(one)

    def test_long_intervals_cut_into_many_composites(self):
        # Far more composites than rows, in two holes composited together.
        iv = intervals(["A9", "A9", "A10"], [0, 50, 0], [50, 100, 30], AU=arr([1.0, 3.0, 2.0]))
        t = table(db(iv).composite(0.5, ["AU"])).to_pydict()
        assert t["HOLE_ID"] == ["A10"] * 60 + ["A9"] * 200
        np.testing.assert_allclose(t["from"], np.concatenate([np.arange(60), np.arange(200)]) * 0.5)
        assert t["AU"] == [2.0] * 60 + [1.0] * 100 + [3.0] * 100
        assert t["AU_length"] == [0.5] * 260

    def test_large_table_matches_each_hole_alone(self):
        # Enough rows that the tables are scanned in several blocks: holes
        # listed in stretches that cross block edges, come back later in the
        # table, and hold rows without an id or a depth. Each hole composites,
        # desurveys and places its samples as it does in a database of its own.
        rng = np.random.default_rng(11)
        ids, froms = [], []
        for hole, rows in [("B", 65530), ("A", 12), ("C", 3000), ("B", 20), ("A", 4)]:
            start = sum(1 for i in ids if i == hole)
            ids += [hole] * rows
            froms += list(np.arange(start, start + rows) * 0.5)
        n = len(ids)
        frm = pa.array(froms, mask=np.arange(n) % 997 == 5)
        iv = pa.table({"HOLE_ID": pa.array([None if k % 1009 == 7 else h for k, h in enumerate(ids)]),
                       "FROM": frm, "TO": np.array(froms) + 0.5, "AU": rng.lognormal(size=n)})
        collar = {"HOLE_ID": arr(["A", "B", "C"], object), "X": arr([0, 10, 20]),
                  "Y": arr([0, 0, 0]), "Z": arr([0, 0, 0])}
        m = 70000
        survey = pa.table({"HOLE_ID": pa.array(np.where(np.arange(m) < 65540, "B", "A").tolist()),
                           "DEPTH": np.arange(m) % 65540 * 0.6, "AZIMUTH": np.full(m, 30.0),
                           "DIP": pa.array(np.full(m, 70.0), mask=np.arange(m) % 401 == 3)})
        whole = g.Drillholes(collar, survey, iv).composite(1.3, ["AU"], residual="merge")
        whole_paths = g.Drillholes(collar, survey, iv).paths().to_pyarrow()
        whole_samples = g.Drillholes(collar, survey, iv).samples()
        for hole in ["A", "B", "C"]:
            keep = pa.compute.equal(iv.column("HOLE_ID"), hole).fill_null(False)
            alone = g.Drillholes(collar, survey, iv.filter(keep))
            one = table(alone.composite(1.3, ["AU"], residual="merge"))
            got = table(whole).filter(pa.compute.equal(table(whole).column("HOLE_ID"), hole))
            assert got.num_rows > 0 and got.equals(one)
            paths = alone.paths().to_pyarrow()
            sel = pa.compute.equal(whole_paths.column("HOLE_ID"), hole)
            assert whole_paths.filter(sel).equals(paths.filter(pa.compute.equal(paths.column("HOLE_ID"), hole)))
            one = alone.samples()
            sel = pa.compute.equal(whole_samples.attributes.to_pyarrow().column("HOLE_ID"), hole)
            assert whole_samples.attributes.to_pyarrow().filter(sel).equals(one.attributes.to_pyarrow())
            np.testing.assert_array_equal(np.asarray(whole_samples.coords)[sel.to_numpy(zero_copy_only=False)],
                                          one.coords)

    @pytest.mark.parametrize("length, residual, domain", [
        (1.3, "keep", None), (1.3, "drop", None), (1.3, "merge", "ROCK"), (0.4, "merge", None),
        (5.0, "drop", "ROCK"), (None, "keep", "ROCK"),
    ])
    def test_with_and_without_categories_alike(self, length, residual, domain):
        # A category column sends compositing down the general route; without
        # one, grades take a lean route of their own. Both give the same bits
        # on rows out of depth order, with gaps, empty and unsampled intervals.
        rng = np.random.default_rng(17)
        n = 400
        ids = np.where(rng.random(n) < 0.5, "A9", "A10").astype(object)
        froms = np.round(rng.uniform(0, 200, n), 1)
        tos = froms + np.where(rng.random(n) < 0.05, 0.0, rng.uniform(0.1, 3.0, n))
        au = np.where(rng.random(n) < 0.1, np.nan, rng.lognormal(size=n))
        cu = np.where(rng.random(n) < 0.3, np.nan, rng.lognormal(size=n))
        rock = np.where(froms < 80, "ox", "fresh").astype(object)
        iv = intervals(ids, froms, tos, AU=au, CU=cu, ROCK=rock, LITH=rock[::-1].copy())
        # Overlaps from the random draw are not what is compared: keep the
        # rows that begin after the previous one of their hole ends.
        keep = np.zeros(n, bool)
        for hole in ("A9", "A10"):
            end = -1.0
            for i in np.flatnonzero(ids == hole)[np.argsort(froms[ids == hole], kind="stable")]:
                if froms[i] >= end:
                    keep[i], end = True, tos[i]
        iv = {k: v[keep] for k, v in iv.items()}
        lean = db(iv).composite(length, ["AU", "CU"], domain=domain, residual=residual)
        general = db(iv).composite(length, ["AU", "CU"], domain=domain, residual=residual,
                                   categories=["LITH"])
        got, want = table(lean), table(general).drop_columns(["LITH"])
        assert got.num_rows > 3 and got.equals(want)
        np.testing.assert_array_equal(lean.coords, general.coords)

    def test_empty_result_keeps_columns(self):
        iv = intervals(["ORPHAN"], [0], [1], AU=arr([1.0]))
        t = table(db(iv).composite(0, ["AU"], categories=["HOLE_ID"]))
        assert t.num_rows == 0
        assert t.column_names == ["HOLE_ID", "from", "to", "length", "AU", "AU_length", "HOLE_ID"]

    @pytest.mark.parametrize("args, kwargs, exc, message", [
        ((2, ["AU"]), {"residual": "Merge"}, InvalidInput,
         'residual must be keep, drop or merge, got "Merge"'),
        ((0, ["AU"]), {}, InvalidInput,
         "Compositing error: composite length must be a positive number, got 0"),
        ((2, ["AU"]), {"min_fraction": -1.0}, InvalidInput, None),
        ((2, ["NI"]), {}, InvalidInput, "column NI not found"),
        ((2, ["AU"]), {"categories": ["KIND"]}, InvalidInput, "column KIND not found"),
        ((2, "AU"), {}, TypeError, None),
        ((2, ["AU"]), {"categories": "AU"}, TypeError, None),
        ((2, ["AU"]), {"residual": 1}, TypeError, None),
    ])
    def test_errors(self, args, kwargs, exc, message):
        iv = intervals(["A9"], [0], [4], AU=arr([1.0]))
        with pytest.raises(exc) as e:
            db(iv).composite(*args, **kwargs)
        if message:
            assert str(e.value) == message

    def test_no_interval_table_is_refused(self):
        with pytest.raises(InvalidInput, match="^no interval table was given$"):
            g.Drillholes(COLLAR, SURVEY).composite(1, ["AU"])

    ADVICE = (' overlap: check_drillholes flags them as "overlap" and '
              'fix_drillholes(..., overlaps="keep_first") keeps the first')
    MODES = [
        pytest.param({"length": 10}, id="length"),
        pytest.param({"length": None, "domain": "ZONE"}, id="domain-runs"),
        pytest.param({"length": 10, "intervals": intervals(["A9"], [0], [12])}, id="targets"),
        pytest.param({"length": 10, "categories": ["ZONE"]}, id="categories"),
    ]

    @pytest.mark.parametrize("mode", MODES)
    @pytest.mark.parametrize("froms, tos, pair", [
        ([0, 5, 2], [5, 10, 4], "intervals 0 to 5 and 2 to 4"),
        ([0, 2, 2, 3], [2, 3, 3, 6], "intervals 2 to 3 and 2 to 3"),
        # Two campaigns: the second resamples 1-3 of the first.
        ([0, 1.5, 3, 1, 2], [1.5, 3, 4.5, 2, 3], "intervals 0 to 1.5 and 1 to 2"),
    ], ids=["partial", "repeat", "campaigns"])
    def test_overlapping_intervals_are_refused(self, mode, froms, tos, pair):
        n = len(froms)
        iv = intervals(["A10"] + ["A9"] * n, [0] + froms, [1] + tos, AU=arr([1.0] * (n + 1)),
                       ZONE=arr(["ox"] * (n + 1), object))
        kwargs = dict(mode)
        length = kwargs.pop("length")
        with pytest.raises(InvalidInput) as e:
            db(iv).composite(length, ["AU"], **kwargs)
        assert str(e.value) == f"Compositing error: {pair} of hole A9{self.ADVICE}"

    def test_touching_and_tiny_overlaps_pass_and_reversed_names_the_hole(self):
        iv = intervals(["A9"] * 3, [0, 2, 4 - 1e-7], [2, 4, 6], AU=arr([1.0, 2.0, 3.0]))
        t = table(db(iv).composite(None, ["AU"])).to_pydict()
        assert t["from"] == [0.0] and t["to"] == [6.0]
        assert t["length"] == [pytest.approx(6 + 1e-7, abs=1e-12)]
        iv = intervals(["A9"], [4], [1], AU=arr([1.0]))
        with pytest.raises(InvalidInput, match="^Compositing error: interval ends above its "
                                               r"start \(4 to 1\) in hole A9$"):
            db(iv).composite(1, ["AU"])

    def test_check_then_fix_composites_what_was_kept(self):
        # Hole A9: a first campaign 0-6 in 2 m samples, a second resampling
        # 1-5 listed after it, and a sample repeated exactly.
        froms = [0, 2, 4, 1, 3, 4, 6]
        tos = [2, 4, 6, 3, 5, 6, 9]
        au = [1.0, 2.0, 4.0, 8.0, 16.0, 4.0, 0.5]
        iv = intervals(["A9"] * 7 + ["A10"] * 2, froms + [0, 1], tos + [1, 2],
                       AU=arr(au + [3.0, 5.0]))
        with pytest.raises(InvalidInput, match="of hole A9 overlap"):
            db(iv).composite(2.5, ["AU"])
        flags, _, _ = g.check_drillholes(COLLAR, SURVEY, iv)
        assert pa.table(flags["intervals"]).column("overlap").to_pylist() == [
            False, False, False, True, True, True, False, False, False]
        fixed, _ = g.fix_drillholes(flags, {"collar": COLLAR, "survey": SURVEY,
                                            "intervals": iv}, overlaps="keep_first")
        kept = pa.table(fixed["intervals"])
        assert kept.num_rows == 6
        t = table(db(kept).composite(2.5, ["AU"])).to_pydict()
        for hole, sampled, metal in [("A9", 9.0, 2 + 4 + 8 + 1.5), ("A10", 2.0, 8.0)]:
            rows = [k for k, h in enumerate(t["HOLE_ID"]) if h == hole]
            assert sum(t["AU_length"][k] for k in rows) == pytest.approx(sampled, rel=1e-14)
            assert sum(t["AU"][k] * t["AU_length"][k] for k in rows) == pytest.approx(
                metal, rel=1e-14)

    @pytest.mark.parametrize("short_to, flagged", [
        # 2-2.000001 overlaps 2-3 by 1.00000000014e-6, just over the
        # tolerance; 2.000001 - 1e-6 rounds to 2.0, so shifting the end by the
        # tolerance before comparing would let it pass.
        (2.000001, True),
        (2.0000009, False),
    ])
    def test_checks_flag_what_compositing_refuses_by_an_ulp(self, short_to, flagged):
        iv = intervals(["A9"] * 4, [0, 2, 2, 3], [2, 3, short_to, 4], AU=arr([1.0, 2.0, 4.0, 8.0]))
        flags, _, _ = g.check_drillholes(COLLAR, SURVEY, iv)
        assert pa.table(flags["intervals"]).column("overlap").to_pylist() == [
            False, flagged, False, False]
        if flagged:
            with pytest.raises(InvalidInput, match=f"intervals 2 to 3 and 2 to {short_to} of hole "
                                                   "A9 overlap"):
                db(iv).composite(None, ["AU"])
        else:
            db(iv).composite(None, ["AU"])
        fixed, _ = g.fix_drillholes(flags, {"collar": COLLAR, "survey": SURVEY, "intervals": iv})
        t = table(db(pa.table(fixed["intervals"])).composite(None, ["AU"])).to_pydict()
        # Without 2-3 the ground 3-4 lies beyond a gap, which is not counted.
        expected = 3 + (short_to - 2) if flagged else 4
        assert t["from"] == [0] and t["to"] == [4]
        assert t["length"] == [pytest.approx(expected, abs=1e-12)]

    @pytest.mark.parametrize("froms, tos, overlap", [
        # 4.500666462-4.500666562 is 1e-7 long, inside 2-5.416409384.
        ([0, 2, 4.500666462], [2, 5.416409384, 4.500666562], [False, False, False]),
        ([0, 2, 3], [2, 5, 3], [False, False, False]),
        # 2 micrometres inside 2-5 count twice beyond the tolerance.
        ([0, 2, 3], [2, 5, 3.000002], [False, False, True]),
    ], ids=["micrometre", "no-length", "beyond-the-tolerance"])
    def test_checks_flag_a_sample_inside_a_longer_one_as_compositing_refuses_it(self, froms, tos, overlap):
        iv = intervals(["A9"] * 3, froms, tos, AU=arr([1.0, 2.0, 4.0]))
        flags, _, _ = g.check_drillholes(COLLAR, SURVEY, iv)
        assert pa.table(flags["intervals"]).column("overlap").to_pylist() == overlap
        for call in [lambda d: d.composite(None, ["AU"]), lambda d: d.runs("AU", cutoff=1.5)]:
            if any(overlap):
                with pytest.raises(InvalidInput, match="overlap"):
                    call(db(iv))
            else:
                call(db(iv))
        # The fix keeps what compositing takes (a sample of no length stays
        # only where "inverted" samples are kept).
        fixed, _ = g.fix_drillholes(flags, {"intervals": iv}, inverted="keep")
        kept = pa.table(fixed["intervals"])
        assert kept.column("FROM").to_pylist() == [f for f, o in zip(froms, overlap) if not o]
        t = table(db(kept).composite(None, ["AU"])).to_pydict()
        assert (t["from"], t["to"]) == ([0], [tos[1]])
        assert t["AU"] == [pytest.approx((2 + 2 * (tos[1] - 2)) / tos[1], rel=1e-14)]

    @pytest.mark.parametrize("categories", [[], ["ZONE"]], ids=["lean", "general"])
    @pytest.mark.parametrize("length, froms, tos, lengths", [
        (None, [0], [3.5], [3.5]),
        (1.0, [0, 1, 2, 3], [1, 2, 3, 3.5], [1, 1, 1, 0.5]),
    ], ids=["domain-runs", "length"])
    def test_an_interval_inside_a_longer_one_adds_no_ground(self, categories, length, froms,
                                                             tos, lengths):
        # 2-2.0000005 is no longer than the overlap tolerance, so compositing
        # takes it inside 0-3.5, but its ground was walked with 0-3.5.
        iv = intervals(["A9", "A9"], [0, 2], [3.5, 2.0000005], AU=arr([1.0, 9.0]),
                       ZONE=arr(["ox", "ox"], object))
        ps = db(iv).composite(length, ["AU"], categories=categories)
        t = table(ps).to_pydict()
        assert (t["from"], t["to"], t["length"]) == (froms, tos, lengths)
        assert t["AU"] == [1.0] * len(froms)
        np.testing.assert_allclose(np.asarray(ps.coords)[:, 2],
                                   100 - (np.array(froms) + np.array(tos)) / 2)

    @pytest.mark.parametrize("categories", [[], ["ZONE"]], ids=["lean", "general"])
    @pytest.mark.parametrize("top", [0.0, 1e6, 1e12])
    def test_every_interval_is_composited_far_down_a_hole(self, top, categories):
        # At 1e12 doubles lie 2**-13 apart. After the first interval the open
        # composite lacks 0.4 of that spacing: a cut that ends where it starts.
        split = top + 5734 * 2.0**-13
        iv = intervals(["A9", "A9"], [top, split], [split, top + 3], AU=arr([1.0, 5.0]),
                       ZONE=arr(["ox", "ox"], object))
        t = table(db(iv).composite(0.7, ["AU"], categories=categories)).to_pydict()
        first = split - top
        assert sum(t["length"]) == pytest.approx(3, rel=1e-15)
        assert sum(a * w for a, w in zip(t["AU"], t["AU_length"])) == pytest.approx(
            first + 5 * (3 - first), rel=1e-15)
        assert t["from"][0] == top and t["to"][-1] == top + 3
        assert all(f < to for f, to in zip(t["from"], t["to"]))
        assert t["to"][:-1] == t["from"][1:]

    @pytest.mark.parametrize("categories", [[], ["ZONE"]], ids=["lean", "general"])
    def test_a_length_below_the_spacing_of_depths_is_refused(self, categories):
        iv = intervals(["A9"], [1e12], [1e12 + 1], AU=arr([1.0]), ZONE=arr(["ox"], object))
        with pytest.raises(InvalidInput) as e:
            db(iv).composite(2.0**-15, ["AU"], categories=categories)
        assert str(e.value) == (
            "Compositing error: composite length 0.000030517578125 cannot be cut at depth "
            "1000000000000 of hole A9, where depths lie 0.0001220703125 apart: give a length of "
            "at least 0.0001220703125")

    def test_tables_fixed_by_the_checks_composite_and_make_runs_in_order(self):
        # Holes whose intervals touch, overlap or lie inside each other by
        # about the tolerance, down to 10^6 m where it spans under 10^4 ulps:
        # the checks flag an overlap exactly where compositing and runs
        # refuse the table, and what fix_drillholes keeps of it composites
        # and makes runs, each result in order down the hole.
        rng = np.random.default_rng(5)
        jitter = np.array([0, 0, 1e-6, -1e-6, 5e-7, -5e-7, 1.0000001e-6, 2e-6, 3e-7])
        for _ in range(300):
            n = rng.integers(2, 8)
            froms = (rng.choice([0.0, 1e3, 1e6]) + rng.integers(0, 5, n) * rng.choice([1.0, 0.5])
                     + rng.choice(jitter, n))
            tos = froms + np.where(rng.random(n) < 0.3,
                                   rng.choice([0, 5e-7, 1.00000000014e-6, 2e-6], n),
                                   rng.choice([0.5, 1.0, 2.0], n) + rng.choice(jitter, n))
            iv = intervals(["A9"] * n, froms, tos, AU=rng.lognormal(size=n),
                           LITH=rng.choice(["a", "b"], n).astype(object))
            flags, _, _ = g.check_drillholes(COLLAR, SURVEY, iv)
            flagged = any(pa.table(flags["intervals"]).column("overlap").to_pylist())
            raw = db(iv)
            for call in [lambda: raw.composite(1.0, ["AU"]), lambda: raw.runs("AU", cutoff=1.0)]:
                if flagged:
                    with pytest.raises(InvalidInput, match="overlap"):
                        call()
                else:
                    call()
            fixed, _ = g.fix_drillholes(flags, {"intervals": iv})
            d = db(pa.table(fixed["intervals"]))
            for t in [table(d.composite(1.0, ["AU"])), table(d.composite(None, ["AU"])),
                      table(d.composite(0.7, ["AU"], categories=["LITH"])),
                      pa.table(d.runs("AU", cutoff=1.0))]:
                f, to = np.array(t["from"]), np.array(t["to"])
                assert np.all(f <= to) and np.all(np.diff(f) >= 0) and np.all(np.diff(to) >= 0)

    def test_composites_feed_an_estimator_as_points(self):
        iv = intervals(["A9", "A10"], [0, 0], [10, 10], AU=arr([2.0, 3.0]))
        ps = db(iv, length_unit="m").composite(5, ["AU"])
        assert len(ps.coords) == 4 and np.asarray(ps["AU"]).tolist() == [3.0, 3.0, 2.0, 2.0]


class TestRuns:
    IV = intervals(["A9"] * 5 + ["A10"], [0, 2, 4, 5, 8, 0], [2, 4, 5, 8, 10, 3],
                   AU=arr([0.2, 1.5, 0.1, 2.0, 0.3, 0.9]),
                   ROCK=arr(["w", "ore", "w", "ore", None, "Ore"], object))

    def test_cutoff_runs_conserve_metal(self):
        t = pa.table(db(self.IV).runs("AU", cutoff=0.9)).to_pydict()
        assert list(t) == ["HOLE_ID", "from", "to", "length", "AU", "ore"]
        assert t["HOLE_ID"][0] == "A10" and t["ore"][0] is True  # equal to the cutoff
        a9 = [(f, to, o) for h, f, to, o in zip(t["HOLE_ID"], t["from"], t["to"], t["ore"]) if h == "A9"]
        assert a9 == [(0, 2, False), (2, 4, True), (4, 5, False), (5, 8, True), (8, 10, False)]
        metal = sum(gr * l for gr, l in zip(t["AU"], t["length"]))
        assert metal == pytest.approx(0.4 + 3 + 0.1 + 6 + 0.6 + 2.7)

    def test_internal_dilution_merges(self):
        t = pa.table(db(self.IV).runs("AU", cutoff=0.9, max_dilution=1)).to_pydict()
        ore = [(f, to) for h, f, to, o in zip(t["HOLE_ID"], t["from"], t["to"], t["ore"])
               if h == "A9" and o]
        assert ore == [(2, 8)]

    def test_category_mode(self):
        t = pa.table(db(self.IV).runs(None, category="ROCK", ore=["ore"])).to_pydict()
        assert list(t) == ["HOLE_ID", "from", "to", "length", "ore"]
        # Labels match exactly ("Ore" is waste); a missing label is waste.
        assert [o for h, o in zip(t["HOLE_ID"], t["ore"]) if h == "A10"] == [False]
        a9 = [(f, to, o) for h, f, to, o in zip(t["HOLE_ID"], t["from"], t["to"], t["ore"]) if h == "A9"]
        assert a9 == [(0, 2, False), (2, 4, True), (4, 5, False), (5, 8, True), (8, 10, False)]

    @pytest.mark.parametrize("kwargs, exc, message", [
        ({"grade": None}, InvalidInput, "give a grade and cutoff, or a category and its ore values"),
        ({"grade": "AU"}, InvalidInput, "give a grade and cutoff, or a category and its ore values"),
        ({"grade": "AU", "cutoff": 1, "category": "ROCK"}, InvalidInput,
         "give the ore values of the category"),
        ({"grade": "AU", "cutoff": float("nan")}, InvalidInput, "cutoff must be a finite number"),
        ({"grade": "AU", "cutoff": 1, "min_length": -1}, InvalidInput,
         "Compositing error: minimum length must be a non-negative number, got -1"),
        ({"grade": "AU", "cutoff": "1 g/t"}, InvalidInput, None),
        ({"grade": "AU", "cutoff": 1, "min_length": None}, TypeError, None),
        ({"grade": None, "category": "ROCK", "ore": "ore"}, TypeError, None),
    ])
    def test_errors(self, kwargs, exc, message):
        with pytest.raises(exc) as e:
            db(self.IV).runs(**kwargs)
        if message:
            assert str(e.value) == message

    # Samples of hole A9 as (from, to, AU) that compositing takes; with
    # cutoff 1 they make waste 0-2, ore 2-4 and waste 4-8.
    TAKEN = {
        "no length at the top of a sample": [(0, 2, 0.2), (2, 4, 1.5), (2, 2, 0.1), (4, 8, 0.3)],
        "no length inside a sample": [(0, 2, 0.2), (2, 4, 1.5), (3, 3, 0.1), (4, 8, 0.3)],
        "a micrometre inside a sample": [(0, 2, 0.2), (2, 4, 1.5), (3, 3.0000005, 0.1),
                                         (4, 8, 0.3)],
        "an overlap within the tolerance": [(0, 2, 0.2), (2, 4, 1.5), (3.9999995, 8, 0.3)],
    }

    @staticmethod
    def samples(rows):
        froms, tos, au = zip(*rows)
        return intervals(["A9"] * len(rows), froms, tos, AU=arr(au))

    @pytest.mark.parametrize("case", TAKEN)
    def test_runs_take_what_compositing_takes_in_any_row_order(self, case):
        rows = self.TAKEN[case]
        got = []
        for order in (rows, rows[::-1]):
            iv = self.samples(order)
            db(iv).composite(1, ["AU"])
            got.append(pa.table(db(iv).runs("AU", cutoff=1)).to_pydict())
        assert got[0] == got[1]
        t = got[0]
        assert list(zip(t["from"], t["to"], t["ore"])) == [
            (0, 2, False), (2, 4, True), (4, 8, False)]

    def test_overlapping_samples_are_refused_naming_the_hole(self):
        iv = self.samples([(0, 2, 0.2), (1, 3, 1.5)])
        with pytest.raises(InvalidInput, match="of hole A9 overlap"):
            db(iv).composite(1, ["AU"])
        with pytest.raises(InvalidInput) as e:
            db(iv).runs("AU", cutoff=1)
        assert str(e.value) == "Compositing error: samples overlap at 1 to 2 in hole A9"

    def test_rule_lengths_convert_to_the_hole_unit(self):
        ft = pa.table(db(self.IV, length_unit="ft").runs("AU", cutoff=0.9, max_dilution="0.3048 m"))
        m = pa.table(db(self.IV).runs("AU", cutoff=0.9, max_dilution=1))
        assert ft.to_pydict() == m.to_pydict()
