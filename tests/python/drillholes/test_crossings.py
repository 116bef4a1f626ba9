"""Drillholes.mesh_intervals: runs of each hole inside and outside a closed mesh."""

import numpy as np
import pyarrow as pa
import pytest

import gralven as g
from gralven.errors import InvalidInput

# Unit cube, vertex index = x + 2y + 4z, wound outward.
CUBE_V = np.array([[x, y, z] for z in (0.0, 1.0) for y in (0.0, 1.0) for x in (0.0, 1.0)])
CUBE_T = np.array([[0, 2, 3], [0, 3, 1], [4, 5, 7], [4, 7, 6], [0, 1, 5], [0, 5, 4],
                   [2, 6, 7], [2, 7, 3], [0, 4, 6], [0, 6, 2], [1, 3, 7], [1, 7, 5]])


def box(lo, hi, **kw):
    lo, hi = np.asarray(lo, float), np.asarray(hi, float)
    return g.Mesh(lo + CUBE_V * (hi - lo), CUBE_T, **kw)


def holes(ids, xs, zs, ends, *, hole="HOLE_ID"):
    """Vertical holes at y = 0.5 running from their collars to `ends` (None: collar only)."""
    collar = {hole: np.array(ids, dtype=object), "X": np.array(xs, float),
              "Y": np.full(len(ids), 0.5), "Z": np.array(zs, float)}
    survey = {hole: np.array([], dtype=object), "DEPTH": np.array([]),
              "AZIMUTH": np.array([]), "DIP": np.array([])}
    keep = [i for i, e in enumerate(ends) if e is not None]
    intervals = {hole: np.array([ids[i] for i in keep], dtype=object),
                 "FROM": np.zeros(len(keep)), "TO": np.array([ends[i] for i in keep], float)}
    return g.Drillholes(collar, survey, intervals, hole=hole)


# Depths 3.2 to 6.5 below a collar at z = 10 lie inside.
SOLID = ((0.0, 0.0, 3.5), (1.0, 1.0, 6.8))


def rows(table):
    return pa.table(table).to_pylist()


class TestRuns:
    def test_entering_and_leaving_a_solid(self):
        d = holes(["A"], [0.5], [10.0], [10.0])
        t = pa.table(d.mesh_intervals(box(*SOLID)))
        assert t.column_names == ["HOLE_ID", "FROM", "TO", "INSIDE"]
        assert [f.type for f in t.schema] == [pa.utf8(), pa.float64(), pa.float64(), pa.bool_()]
        r = t.to_pylist()
        assert [x["INSIDE"] for x in r] == [False, True, False]
        assert r[0]["FROM"] == 0.0 and r[-1]["TO"] == 10.0
        assert r[0]["TO"] == r[1]["FROM"] and r[1]["TO"] == r[2]["FROM"]
        # The crossing is the bracket end on the far side: at or just below.
        assert 3.2 <= r[1]["FROM"] < 3.21
        assert 6.5 <= r[2]["FROM"] < 6.51

    def test_holes_in_id_order_with_the_hole_column_name(self):
        # B10 misses the solid, A2 has only its collar, A1 crosses it.
        d = holes(["B10", "A2", "A1"], [5.0, 0.5, 0.5], [10.0, 10.0, 10.0], [10.0, None, 10.0],
                  hole="BHID")
        r = rows(d.mesh_intervals(box(*SOLID), step=0.5, tolerance=0.001))
        assert [x["BHID"] for x in r] == ["A1", "A1", "A1", "A2", "B10"]
        assert r[3] == {"BHID": "A2", "FROM": 0.0, "TO": 0.0, "INSIDE": False}
        assert r[4] == {"BHID": "B10", "FROM": 0.0, "TO": 10.0, "INSIDE": False}
        assert abs(r[1]["FROM"] - 3.2) < 0.001 and abs(r[1]["TO"] - 6.5) < 0.001

    def test_collar_inside_starts_inside(self):
        d = holes(["A"], [0.5], [5.0], [4.0])
        r = rows(d.mesh_intervals(box(*SOLID)))
        assert [(x["INSIDE"]) for x in r] == [True, False]
        assert 1.5 <= r[0]["TO"] < 1.51

    def test_solid_thinner_than_the_step_between_samples_is_missed(self):
        d = holes(["A"], [0.5], [10.0], [10.0])
        thin = box((0.0, 0.0, 6.3), (1.0, 1.0, 6.6))  # depths 3.4 to 3.7
        assert len(rows(d.mesh_intervals(thin))) == 1
        assert [x["INSIDE"] for x in rows(d.mesh_intervals(thin, step=0.25))] == [False, True, False]

    @pytest.mark.parametrize("step", [0.0, -1.0, float("nan")])
    def test_step_not_above_zero_samples_collar_and_end(self, step):
        d = holes(["A", "B"], [0.5, 0.5], [10.0, 10.0], [10.0, 5.0])
        r = rows(d.mesh_intervals(box(*SOLID), step=step))
        # A: both ends outside, the solid between is missed. B ends inside.
        assert [(x["HOLE_ID"], x["INSIDE"]) for x in r] == [("A", False), ("B", False), ("B", True)]
        assert 3.2 <= r[1]["TO"] < 3.21

    def test_tolerance_larger_than_step_reports_the_sample_depth(self):
        d = holes(["A"], [0.5], [10.0], [10.0])
        r = rows(d.mesh_intervals(box(*SOLID), step=1.0, tolerance=5.0))
        assert [x["FROM"] for x in r] == [0.0, 4.0, 7.0]

    @pytest.mark.parametrize("tolerance", [0.0, -1.0, float("nan")])
    def test_tolerance_zero_or_nan_ends(self, tolerance):
        d = holes(["A"], [0.5], [10.0], [10.0])
        r = rows(d.mesh_intervals(box(*SOLID), tolerance=tolerance))
        assert [x["INSIDE"] for x in r] == [False, True, False]
        if tolerance == tolerance:
            assert abs(r[1]["FROM"] - 3.2) < 1e-9


class TestErrors:
    def test_open_mesh(self):
        d = holes(["A"], [0.5], [10.0], [10.0])
        flat = g.Mesh(CUBE_V[:4], np.array([[0, 1, 3], [0, 3, 2]]))
        with pytest.raises(InvalidInput, match="^mesh is not closed; this needs a solid$"):
            d.mesh_intervals(flat)

    @pytest.mark.parametrize("kw", [{}, {"step": "1"}, {"tolerance": None}])
    def test_argument_types(self, kw):
        d = holes(["A"], [0.5], [10.0], [10.0])
        mesh = box(*SOLID) if kw else pa.table({"a": [1]})
        with pytest.raises(TypeError):
            d.mesh_intervals(mesh, **kw)

    def test_a_mesh_crs_alone_is_accepted(self):
        d = holes(["A"], [0.5], [10.0], [10.0])
        assert len(rows(d.mesh_intervals(box(*SOLID, crs="EPSG:32633")))) == 3

    def test_a_step_needing_too_many_samples_is_refused(self):
        d = holes(["A"], [0.5], [10.0], [10.0])
        with pytest.raises(InvalidInput, match="larger step"):
            d.mesh_intervals(box(*SOLID), step=1e-8)
