"""snap_to_surface: collars moved vertically onto a mesh or gridded surface."""

import warnings

import numpy as np
import pyarrow as pa
import pytest

import gralven as g
from gralven.errors import InvalidInput, MissingColumn


def flat(z, lo=0.0, hi=100.0, **kw):
    v = np.array([[lo, lo, z], [hi, lo, z], [hi, hi, z], [lo, hi, z]], float)
    return g.Mesh(v, np.array([[0, 1, 2], [0, 2, 3]]), **kw)


def database(ids=("A", "B"), xs=(10.0, 20.0), zs=(102.0, 95.0)):
    n = len(ids)
    collar = {"HOLE_ID": np.array(ids, dtype=object), "X": np.array(xs, float),
              "Y": np.full(n, 10.0), "Z": np.array(zs, float)}
    survey = {"HOLE_ID": np.array(ids, dtype=object), "DEPTH": np.zeros(n),
              "AZIMUTH": np.full(n, 90.0), "DIP": np.full(n, 60.0)}
    intervals = {"HOLE_ID": np.array(ids, dtype=object), "FROM": np.zeros(n),
                 "TO": np.full(n, 30.0)}
    return g.Drillholes(collar, survey, intervals)


def paths(d):
    return pa.table(d.paths()).to_pylist()


def report(t):
    return pa.table(t).to_pylist()


def test_collars_and_paths_move_by_the_shift():
    d = database()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        snapped, rep = g.snap_to_surface(d, flat(100.0))
    assert pa.table(rep).column_names == ["hole", "z_before", "z_after", "shift"]
    assert report(rep) == [
        {"hole": "A", "z_before": 102.0, "z_after": 100.0, "shift": -2.0},
        {"hole": "B", "z_before": 95.0, "z_after": 100.0, "shift": 5.0},
    ]
    before, after = paths(d), paths(snapped)
    assert len(before) == len(after)
    for b, a in zip(before, after):
        shift = -2.0 if b["HOLE_ID"] == "A" else 5.0
        assert (a["HOLE_ID"], a["depth"], a["x"], a["y"]) == (b["HOLE_ID"], b["depth"], b["x"], b["y"])
        assert a["z"] == pytest.approx(b["z"] + shift)
    # The given database is unchanged; the copy keeps the interval table.
    assert paths(d) == before
    assert snapped.interval_columns == d.interval_columns and len(snapped) == 2
    assert repr(snapped) == repr(d)


def test_holes_off_the_surface_keep_their_elevation_and_are_named():
    d = database(ids=("A", "B", "C", "D"), xs=(10.0, 200.0, 300.0, 400.0),
                 zs=(102.0, 1.0, 2.0, 3.0))
    with pytest.warns(UserWarning) as caught:
        snapped, rep = g.snap_to_surface(d, flat(100.0))
    assert [str(w.message) for w in caught] == [
        "3 holes lie off the surface and keep their elevation: B, C, D"]
    r = report(rep)
    assert r[1] == {"hole": "B", "z_before": 1.0, "z_after": 1.0, "shift": None}
    assert [p for p in paths(snapped) if p["HOLE_ID"] != "A"] == \
        [p for p in paths(d) if p["HOLE_ID"] != "A"]


def test_warning_as_error_raises():
    d = database(xs=(10.0, 500.0))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="^1 holes lie off"):
            g.snap_to_surface(d, flat(100.0))


def test_overlapping_surface_gives_the_highest_elevation():
    v = np.array([[0, 0, 100], [100, 0, 100], [100, 100, 100], [0, 100, 100],
                  [0, 0, 110], [100, 0, 110], [100, 100, 110], [0, 100, 110]], float)
    t = np.array([[0, 1, 2], [0, 2, 3], [4, 5, 6], [4, 6, 7]])
    _, rep = g.snap_to_surface(database(), g.Mesh(v, t), column="ignored")
    assert [r["z_after"] for r in report(rep)] == [110.0, 110.0]


def grid(nz=1, elevations=None, **kw):
    m = g.BlockModel((0.0, 0.0, 0.0), (10.0, 10.0, 10.0), (4, 4, nz), **kw)
    n = 16 * nz
    values = np.full(n, 50.0) if elevations is None else elevations
    return m.with_column("TOPO", values)


def test_block_model_surface():
    # Centres span 5 to 35 in plan: A (10, 10) is covered, B (40, 10) is not.
    d = database(xs=(10.0, 40.0))
    elevations = np.full(16, 50.0)
    with pytest.warns(UserWarning, match=": B$"):
        _, rep = g.snap_to_surface(d, grid(elevations=elevations), column="TOPO")
    assert report(rep)[0]["z_after"] == 50.0
    # NaN elevations are holes in the surface, not numbers.
    elevations[[0, 1, 4, 5]] = np.nan
    with pytest.warns(UserWarning, match="2 holes lie off the surface"):
        _, rep = g.snap_to_surface(d, grid(elevations=elevations), column="TOPO")
    assert report(rep)[0]["shift"] is None


@pytest.mark.parametrize("surface, kw, exc, message", [
    (lambda: grid(), {}, InvalidInput, "^a block model surface needs column=$"),
    (lambda: grid(nz=2), {"column": "TOPO"}, InvalidInput,
     "^Invalid mesh: needs a regular or masked 2D block model$"),
    (lambda: grid(), {"column": "NOPE"}, MissingColumn, "NOPE"),
    (lambda: g.PointSet(np.zeros((2, 3))), {}, InvalidInput,
     "^surface must be a Mesh or a 2D BlockModel$"),
    (lambda: g.Mesh(np.zeros((0, 3)), np.zeros((0, 3), dtype=np.int64)), {}, InvalidInput,
     "^Invalid mesh: mesh has no triangles$"),
])
def test_surface_errors(surface, kw, exc, message):
    with pytest.raises(exc, match=message):
        g.snap_to_surface(database(), surface(), **kw)


def test_argument_errors():
    with pytest.raises(TypeError):
        g.snap_to_surface({"HOLE_ID": []}, flat(100.0))
    with pytest.raises(TypeError):
        g.snap_to_surface(database(), flat(100.0), column=3)


def test_surface_crs_alone_is_accepted():
    _, rep = g.snap_to_surface(database(), flat(100.0, crs="EPSG:32633"))
    assert [r["shift"] for r in report(rep)] == [-2.0, 5.0]
