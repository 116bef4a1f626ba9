"""planned_drillholes: straight holes on a collar grid over a body of targets."""

import math
import warnings

import numpy as np
import pyarrow as pa
import pytest

import gralven as g
from gralven import _gralven
from gralven.errors import InvalidInput


@pytest.fixture(autouse=True)
def clean_defaults():
    saved = _gralven._unit_defaults()
    _gralven._restore_unit_defaults({}, None)
    yield
    _gralven._restore_unit_defaults(*saved)


def flat(z, lo=-1000.0, hi=1000.0):
    v = np.array([[lo, lo, z], [hi, lo, z], [hi, hi, z], [lo, hi, z]], float)
    return g.Mesh(v, np.array([[0, 1, 2], [0, 2, 3]]))


def collars(d):
    """{hole: ((x, y, z) of the collar, (x, y, z) of the end, length)}, rounded to 1e-9
    (cos 90 degrees is not exactly 0)."""
    out = {}
    for r in pa.table(d.paths()).to_pylist():
        p = tuple(round(r[k], 9) + 0.0 for k in "xyz")
        if r["depth"] == 0.0:
            out[r["HOLE_ID"]] = [p, None, 0.0]
        else:
            out[r["HOLE_ID"]][1:] = [p, r["depth"]]
    return out


def test_block_model_vertical_programme():
    model = g.BlockModel((0.0, 0.0, 0.0), (10.0, 10.0, 10.0), (10, 10, 1))
    d = g.planned_drillholes(model, 25.0)
    assert len(d) == 25
    assert d.holes[:3] == ["P0001", "P0002", "P0003"] and d.holes[-1] == "P0025"
    c = collars(d)
    # Nodes run across (x here) in the outer order, along (y) in the inner one.
    assert c["P0001"] == [(5.0, 5.0, 10.0), (5.0, 5.0, 0.0), 10.0]
    assert c["P0002"][0] == (5.0, 30.0, 10.0)
    assert c["P0006"][0] == (30.0, 5.0, 10.0)
    assert {v[0] for v in c.values()} == {(5.0 + 25 * i, 5.0 + 25 * j, 10.0)
                                          for i in range(5) for j in range(5)}
    assert all(v[2] == 10.0 and v[1][2] == 0.0 for v in c.values())
    assert d.interval_columns == ("HOLE_ID", "FROM", "TO")
    assert repr(d) == ("Drillholes(25 holes, 25 intervals)\n  HOLE_ID: Utf8\n"
                       "  FROM: Float64\n  TO: Float64")
    assert d.crs is None and d.length_unit is None
    # One interval per hole, 0 to its length: composites cut every hole.
    comp = d.composite(5.0, [])
    assert len(comp) == 50


def test_length_unit_is_the_project_default():
    _gralven._restore_unit_defaults({}, "m")
    assert g.planned_drillholes(np.array([[0.0, 0.0, 0.0], [0.0, 0.0, 10.0]]), 5.0).length_unit == "m"


def test_spacing_pair_and_rotation():
    pts = np.array([[x, y, z] for x in range(0, 101, 10) for y in range(0, 101, 10)
                    for z in (0.0, 20.0)], float)
    c = collars(g.planned_drillholes(pts, (50.0, 25.0)))
    # along = north, 50 apart; across = east, 25 apart.
    assert {v[0][:2] for v in c.values()} == {(x, y) for x in range(0, 101, 25) for y in (0, 50, 100)}
    # Rotation 90 turns the along axis east: 50 apart in x, 25 in y.
    c = collars(g.planned_drillholes(pts, (50.0, 25.0), rotation=90.0))
    xy = {v[0][:2] for v in c.values()}
    assert xy == {(x, y) for x in (0, 50, 100) for y in range(0, 101, 25)}


def test_offset_shifts_every_node():
    pts = np.array([[0.0, 0.0, 0.0], [0.0, 0.0, 10.0], [20.0, 0.0, 0.0]])
    c = collars(g.planned_drillholes(pts, 20.0, offset=(0.0, 10.0)))
    # across0 = 10: the targets at x = 0 and 20 sit at indices -0.5 and 0.5, which
    # round away from zero.
    assert sorted(v[0][0] for v in c.values()) == [-10.0, 30.0]


def test_inclined_holes_collar_up_dip_and_end_at_the_bottom():
    pts = np.array([[100.0, 0.0, 0.0], [100.0, 0.0, 50.0]])
    c = collars(g.planned_drillholes(pts, 1000.0, azimuth=90.0, dip=60.0))
    (collar, end, length), = c.values()
    # The collar footprint of the deep target is (top - z) cot 60 to the west.
    assert collar[0] == pytest.approx(100.0 - 50.0 / math.tan(math.radians(60.0)))
    assert collar[2] == 50.0 and end[2] == pytest.approx(0.0, abs=1e-9)
    assert length == pytest.approx(50.0 / math.sin(math.radians(60.0)))
    assert end[0] == pytest.approx(100.0)


def test_topography_raises_collars_along_the_hole_line():
    pts = np.array([[0.0, 0.0, 0.0], [0.0, 0.0, 10.0]])
    (collar, _, length), = collars(g.planned_drillholes(pts, 5.0, topography=flat(30.0))).values()
    assert collar == (0.0, 0.0, 30.0) and length == 30.0
    (collar, end, length), = collars(
        g.planned_drillholes(pts, 50.0, azimuth=0.0, dip=45.0, topography=flat(30.0))).values()
    # The node lies 10 south of the targets at the top (y = -10); 20 higher up
    # the hole line lies 20 further south.
    assert collar == (0.0, -30.0, 30.0)
    assert end[2] == pytest.approx(0.0, abs=1e-9) and end[1] == pytest.approx(0.0)


def test_collars_off_the_topography_warn_once():
    pts = np.array([[0.0, 0.0, 0.0], [100.0, 0.0, 10.0], [200.0, 0.0, 0.0]])
    with pytest.warns(UserWarning) as caught:
        d = g.planned_drillholes(pts, 100.0, topography=flat(30.0, lo=-50.0, hi=50.0))
    assert [str(w.message) for w in caught] == [
        "2 collars lie off the topography and stay at the targets' top"]
    assert sorted(v[0][2] for v in collars(d).values()) == [10.0, 10.0, 30.0]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning):
            g.planned_drillholes(pts, 100.0, topography=flat(30.0, lo=-50.0, hi=50.0))


@pytest.mark.parametrize("targets, spacing, kw, message", [
    (np.array([[0.0, 0.0, 0.0], [0, 0, 10]]), 10.0, {"topography": flat(-5.0)},
     "^no hole reaches below its collar; targets need height or topography above them$"),
    (np.array([[0.0, 0.0, 0.0]]), 10.0, {},
     "^no hole reaches below its collar; targets need height or topography above them$"),
    (np.array([[0.0, 0.0, 0.0], [0, 0, 10]]), 10.0, {"dip": 0.0},
     r"^Invalid collar data: dip must be in \(0, 90\]$"),
    (np.array([[0.0, 0.0, 0.0], [0, 0, 10]]), 10.0, {"dip": 90.5},
     r"^Invalid collar data: dip must be in \(0, 90\]$"),
    (np.array([[0.0, 0.0, 0.0], [0, 0, 10]]), 0.0, {},
     "^Invalid collar data: spacing must be positive$"),
    (np.array([[0.0, 0.0, 0.0], [0, 0, 10]]), (10.0, float("nan")), {},
     "^Invalid collar data: spacing must be positive$"),
    (np.array([[0.0, 0.0, 0.0], [0, 0, 10]]), 10.0, {"rotation": float("inf")},
     "^Invalid collar data: targets, angles and offset must be finite$"),
    (np.array([[0.0, 0.0, 0.0], [0, 0, 10]]), 10.0, {"offset": (0.0, float("nan"))},
     "^Invalid collar data: targets, angles and offset must be finite$"),
    (np.array([[0.0, 0.0, 0.0], [0, 0, 10]]), "10", {},
     r"^spacing must be a number or \(along, across\)$"),
    (np.array([[0.0, 0.0, 0.0], [0, 0, 10]]), (1.0, 2.0, 3.0), {},
     r"^spacing must be a number or \(along, across\)$"),
    (np.zeros((0, 3)), 10.0, {}, "^targets are empty$"),
])
def test_errors(targets, spacing, kw, message):
    with pytest.raises(InvalidInput, match=message):
        g.planned_drillholes(targets, spacing, **kw)


@pytest.mark.parametrize("kw", [{"topography": "mesh"}, {"offset": 3.0}, {"dip": "steep"}])
def test_argument_types(kw):
    with pytest.raises(TypeError):
        g.planned_drillholes(np.array([[0.0, 0.0, 0.0], [0, 0, 10]]), 10.0, **kw)
