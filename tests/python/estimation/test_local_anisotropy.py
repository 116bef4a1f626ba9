import math
import re

import numpy as np
import pytest

import gralven
from gralven import BlockModel, LocalAnisotropy, Mesh, PointSet, Variogram, local_variogram_parameters
from gralven.errors import InvalidInput, MissingColumn

RATIOS_MSG = "invalid parameters: ratios must be in (0, 1]"


def field(n=2, **kw):
    coords = np.array([[0.0, 0.0, 0.0], [10.0, 0.0, 0.0], [0.0, 10.0, 5.0]])[:n]
    angles = np.array([[30.0, 20.0, 0.0], [120.0, 10.0, 5.0], [400.0, -5.0, 0.0]])[:n]
    ratios = np.array([[0.5, 0.25], [1.0, 0.5], [0.8, 0.1]])[:n]
    return LocalAnisotropy(coords, angles, ratios, **kw)


def raises(cls, message):
    return pytest.raises(cls, match="^" + re.escape(message) + "$")


# ---- constructor and properties ------------------------------------------------------


def test_class_surface():
    assert LocalAnisotropy.__module__ == "gralven"
    assert LocalAnisotropy.__text_signature__ == "(coords, angles, ratios, *, scales=None)"
    assert LocalAnisotropy.at.__text_signature__ == "($self, targets)"
    assert LocalAnisotropy.from_mesh.__text_signature__ == '(mesh, targets, *, major="dip", ratios=...)'
    assert local_variogram_parameters.__text_signature__ == (
        "(coords, values, grid, *, variogram, window, lag, "
        "max_lag=None, anisotropy=None, sectors=8, min_pairs=100)")
    names = gralven._gralven.__all__
    assert names.index("local_variogram_parameters") == names.index("LocalAnisotropy") + 1


def test_empty_field():
    f = LocalAnisotropy(np.zeros((0, 3)), np.zeros((0, 3)), np.zeros((0, 2)))
    assert len(f) == 0
    assert repr(f) == "LocalAnisotropy(0 locations)"
    assert f.coords.shape == (0, 3)
    assert f.angles.shape == (0, 0)
    assert f.ratios.shape == (0, 0)
    assert f.scales.shape == (0,)


def test_values_kept_as_given():
    f = LocalAnisotropy([[1.0, 2.0], [3.0, 4.0]], [[400.0, -30.0, 720.0], [0.0, 0.0, 0.0]],
                        [[1.0, 1.0], [0.5, 0.2]])
    assert repr(f) == "LocalAnisotropy(2 locations)"
    np.testing.assert_array_equal(f.coords, [[1.0, 2.0, 0.0], [3.0, 4.0, 0.0]])
    np.testing.assert_array_equal(f.angles, [[400.0, -30.0, 720.0], [0.0, 0.0, 0.0]])
    np.testing.assert_array_equal(f.ratios, [[1.0, 1.0], [0.5, 0.2]])
    np.testing.assert_array_equal(f.scales, [1.0, 1.0])
    assert all(a.dtype == np.float64 for a in (f.coords, f.angles, f.ratios, f.scales))


def test_properties_are_copies():
    f = field()
    for name in ("coords", "angles", "ratios", "scales"):
        a = getattr(f, name)
        a[...] = -7.0
        assert not np.any(getattr(f, name) == -7.0)


@pytest.mark.parametrize("bad", [0.0, -0.5, 1.0 + 1e-12, math.nan])
@pytest.mark.parametrize("column", [0, 1])
def test_ratios_outside_unit_interval_refused(bad, column):
    ratios = np.array([[0.5, 0.5], [1.0, 1.0]])
    ratios[1, column] = bad
    with raises(InvalidInput, RATIOS_MSG):
        LocalAnisotropy(np.zeros((2, 3)), np.zeros((2, 3)), ratios)


@pytest.mark.parametrize("coords, angles, ratios, message", [
    (np.zeros((2, 3)), np.zeros((2, 2)), np.ones((2, 2)), "angles must have shape (n, 3)"),
    (np.zeros((2, 3)), np.zeros((2, 4)), np.ones((2, 2)), "angles must have shape (n, 3)"),
    (np.zeros((2, 3)), np.zeros((2, 3)), np.ones((2, 3)), "ratios must have shape (n, 2)"),
    (np.zeros((2, 3)), np.zeros(3), np.ones((2, 2)), "angles must be a 2-D numeric array"),
    (np.zeros((2, 3)), np.zeros((2, 3)), np.ones(2), "ratios must be a 2-D numeric array"),
    (np.zeros((3, 3)), np.zeros((2, 3)), np.ones((2, 2)),
     "invalid parameters: coords, angles and ratios need equal lengths"),
    (np.zeros((2, 3)), np.zeros((2, 3)), np.ones((1, 2)),
     "invalid parameters: coords, angles and ratios need equal lengths"),
    (np.array([[0.0, math.nan, 0.0]]), np.zeros((1, 3)), np.ones((1, 2)),
     "coordinates must be finite"),
])
def test_constructor_errors(coords, angles, ratios, message):
    with raises(InvalidInput, message):
        LocalAnisotropy(coords, angles, ratios)


def test_scales():
    np.testing.assert_array_equal(field(scales=2.0).scales, [2.0, 2.0])
    np.testing.assert_array_equal(field(scales=[0.5, 4.0]).scales, [0.5, 4.0])
    pts = PointSet(np.zeros((2, 3)), {"s": [3.0, 0.25]})
    f = LocalAnisotropy(pts, np.zeros((2, 3)), np.ones((2, 2)), scales="s")
    np.testing.assert_array_equal(f.scales, [3.0, 0.25])
    with raises(InvalidInput, "scales: expected 2 values, got 3"):
        field(scales=[1.0, 2.0, 3.0])
    for bad in (0.0, -1.0, math.inf, math.nan):
        with raises(InvalidInput, "invalid parameters: scales must be positive"):
            field(scales=[1.0, bad])


def test_scales_count_is_checked_before_coordinates():
    # The scales are read against the angle rows before the coordinates.
    with raises(InvalidInput, "scales: expected 2 values, got 1"):
        LocalAnisotropy(np.full((2, 3), math.nan), np.zeros((2, 3)), np.ones((2, 2)), scales=[1.0])


# ---- at and smooth -----------------------------------------------------------------------


def test_at_takes_the_nearest_entry():
    f = field(3, scales=[1.0, 2.0, 3.0])
    r = f.at(np.array([[9.0, 1.0, 0.0], [0.0, 0.0, 0.0], [1.0, 9.0, 4.0], [0.0, 10.0, 5.0]]))
    assert len(r) == 4
    np.testing.assert_array_equal(r.coords[0], [9.0, 1.0, 0.0])
    np.testing.assert_array_equal(r.angles, f.angles[[1, 0, 2, 2]])
    np.testing.assert_array_equal(r.ratios, f.ratios[[1, 0, 2, 2]])
    np.testing.assert_array_equal(r.scales, [2.0, 1.0, 3.0, 3.0])
    # Targets may also be a PointSet or a block model's centroids.
    np.testing.assert_array_equal(f.at(PointSet(np.array([[10.0, 0.0, 0.0]]))).scales, [2.0])
    bm = BlockModel((9.5, -0.5, -0.5), (1, 1, 1), (1, 1, 1))
    np.testing.assert_array_equal(f.at(bm).coords, [[10.0, 0.0, 0.0]])


def test_at_edges():
    f = field()
    empty = f.at(np.zeros((0, 3)))
    assert len(empty) == 0 and empty.angles.shape == (0, 0)
    blank = LocalAnisotropy(np.zeros((0, 3)), np.zeros((0, 3)), np.zeros((0, 2)))
    assert len(blank.at(np.zeros((0, 3)))) == 0
    with raises(InvalidInput, "invalid parameters: the anisotropy field is empty"):
        blank.at([[0.0, 0.0, 0.0]])
    with raises(InvalidInput, "coordinates must be finite"):
        f.at([[0.0, math.inf, 0.0]])


@pytest.mark.parametrize("radius", [0.0, -1.0, math.nan])
def test_smooth_radius_must_be_positive(radius):
    with raises(InvalidInput, "radius must be positive"):
        field().smooth(radius)


def test_smooth():
    f = field(scales=[1.0, 3.0])
    # Below the spacing every location keeps its own entry.
    alone = f.smooth(1.0)
    # The angles are recomputed from the axes, so compare the axes up to sign.
    np.testing.assert_allclose(np.abs(unit_major(alone.angles)), np.abs(unit_major(f.angles)),
                               atol=1e-9)
    np.testing.assert_array_equal(alone.ratios, f.ratios)
    np.testing.assert_array_equal(alone.scales, f.scales)
    np.testing.assert_array_equal(alone.coords, f.coords)
    # Over both, ratios and scales are the means, and the orientation is shared.
    both = f.smooth(100.0)
    np.testing.assert_allclose(both.ratios, [[0.75, 0.375]] * 2)
    np.testing.assert_allclose(both.scales, [2.0, 2.0])
    np.testing.assert_allclose(both.angles[0], both.angles[1])
    np.testing.assert_array_equal(f.scales, [1.0, 3.0])  # the original is unchanged


# ---- derived fields ----------------------------------------------------------------------


def unit_major(angles):
    # Horizontal projection of the major axis: (sin az, cos az) scaled by cos dip.
    az, dip = np.radians(angles[:, 0]), np.radians(angles[:, 1])
    return np.c_[np.sin(az) * np.cos(dip), np.cos(az) * np.cos(dip), -np.sin(dip)]


def test_from_points():
    t = np.linspace(0.0, 100.0, 20)
    pts = np.c_[t, np.sin(np.arange(20.0)), np.zeros(20)]
    f = LocalAnisotropy.from_points(pts, k=100)  # more than the points: all of them
    assert len(f) == 20
    np.testing.assert_array_equal(f.coords, pts)
    np.testing.assert_allclose(f.angles, np.repeat(f.angles[:1], 20, axis=0))
    np.testing.assert_allclose(np.abs(unit_major(f.angles)[:, 0]), 1.0, atol=1e-3)
    assert np.all((f.ratios >= 0.05) & (f.ratios <= 1.0))
    assert f.ratios[0, 1] == pytest.approx(0.05)  # no spread across the plane
    np.testing.assert_array_equal(f.scales, np.ones(20))
    given = LocalAnisotropy.from_points(pts, ratios=(0.5, 0.3))
    np.testing.assert_array_equal(given.ratios, [[0.5, 0.3]] * 20)


@pytest.mark.parametrize("pts, k", [(np.zeros((2, 3)), 20), (np.eye(3), 2)])
def test_from_points_needs_three(pts, k):
    with raises(InvalidInput, "invalid parameters: need at least 3 points and k >= 3"):
        LocalAnisotropy.from_points(pts, k=k)


def gradient_model(**kw):
    bm = BlockModel((0, 0, 0), (1, 1, 1), (5, 5, 1))
    return BlockModel((0, 0, 0), (1, 1, 1), (5, 5, 1), attributes={"v": bm.coords[:, 0] * 2.0}, **kw)


def test_from_grid():
    bm = gradient_model()
    f = LocalAnisotropy.from_grid(bm, "v")
    assert len(f) == 25
    np.testing.assert_array_equal(f.coords, bm.coords)
    # The values change along x only: the major axis runs north-south.
    np.testing.assert_allclose(np.abs(unit_major(f.angles)[:, 1]), 1.0, atol=1e-9)
    assert np.all((f.ratios >= 0.05) & (f.ratios <= 1.0))
    given = LocalAnisotropy.from_grid(bm, "v", window=1, ratios=(0.5, 0.5))
    np.testing.assert_array_equal(given.ratios, [[0.5, 0.5]] * 25)


def test_from_grid_covers_the_full_grid():
    bm = gradient_model()
    masked = bm.filter(np.arange(25) % 2 == 0)
    assert len(masked) == 13
    f = LocalAnisotropy.from_grid(masked, "v")
    assert len(f) == 25
    np.testing.assert_array_equal(f.coords, bm.coords)
    sub = BlockModel.subblocked((0, 0, 0), (2, 2, 2), (2, 1, 1), np.array([0, 0, 1], dtype=np.uint64),
                               np.array([[0, 0, 0, 0.5, 1, 1], [0.5, 0, 0, 1, 1, 1],
                                         [0, 0, 0, 1, 1, 1]]),
                               attributes={"v": [1.0, 2.0, 3.0]})
    f = LocalAnisotropy.from_grid(sub, "v")
    np.testing.assert_array_equal(f.coords, [[1.0, 1.0, 1.0], [3.0, 1.0, 1.0]])


def test_from_grid_errors():
    bm = gradient_model()
    with pytest.raises(MissingColumn, match=r'^no column "w"; columns: v$'):
        LocalAnisotropy.from_grid(bm, "w")
    grades = BlockModel((0, 0), (1, 1), (2, 1), attributes={"grade": [1.0, 2.0]})
    with pytest.raises(KeyError, match=r'no column "grde" \(did you mean "grade"\?\); columns: grade'):
        LocalAnisotropy.from_grid(grades, "grde")
    text = BlockModel((0, 0), (1, 1), (2, 1), attributes={"t": np.array(["a", "b"], dtype=object)})
    with raises(InvalidInput, "column must be a 1-D numeric array"):
        LocalAnisotropy.from_grid(text, "t")
    with raises(InvalidInput, RATIOS_MSG):
        LocalAnisotropy.from_grid(bm, "v", ratios=(1.5, 0.5))


def inclined_mesh():
    # A plane dipping 45 degrees to the east.
    v = np.array([[0, 0, 0], [10, 0, -10], [0, 10, 0], [10, 10, -10]], dtype=float)
    return Mesh(v, np.array([[0, 1, 2], [1, 3, 2]]))


def test_from_mesh():
    mesh = inclined_mesh()
    targets = np.array([[5.0, 5.0, -5.0], [2.0, 8.0, 0.0]])
    dip = LocalAnisotropy.from_mesh(mesh, targets)
    np.testing.assert_array_equal(dip.coords, targets)
    np.testing.assert_allclose(unit_major(dip.angles), [[math.sqrt(0.5), 0, -math.sqrt(0.5)]] * 2,
                               atol=1e-9)
    np.testing.assert_array_equal(dip.ratios, [[1.0, 0.2]] * 2)
    np.testing.assert_array_equal(dip.scales, [1.0, 1.0])
    strike = LocalAnisotropy.from_mesh(mesh, targets, major="strike", ratios=(0.5, 0.1))
    np.testing.assert_allclose(np.abs(unit_major(strike.angles)), [[0, 1, 0]] * 2, atol=1e-9)
    np.testing.assert_array_equal(strike.ratios, [[0.5, 0.1]] * 2)


def test_from_mesh_errors():
    with raises(InvalidInput, 'major must be dip or strike, not "Dip"'):
        LocalAnisotropy.from_mesh(inclined_mesh(), np.zeros((1, 3)), major="Dip")
    with raises(InvalidInput, 'major must be dip or strike, not "a\\"b"'):
        LocalAnisotropy.from_mesh(inclined_mesh(), np.zeros((1, 3)), major='a"b')
    empty = Mesh(np.zeros((0, 3)), np.zeros((0, 3), dtype=np.int64))
    with raises(InvalidInput, "invalid parameters: mesh has no triangles"):
        LocalAnisotropy.from_mesh(empty, np.zeros((1, 3)))
    with raises(InvalidInput, RATIOS_MSG):
        LocalAnisotropy.from_mesh(inclined_mesh(), np.zeros((1, 3)), ratios=(0.5, 0.0))


@pytest.mark.parametrize("call, param", [
    (lambda: LocalAnisotropy.from_points(np.eye(3), k="3"), "k"),
    (lambda: LocalAnisotropy.from_points(np.eye(3), k=-1), "k"),
    (lambda: LocalAnisotropy.from_points(np.eye(3), ratios=[0.5, 0.5]), "ratios"),
    (lambda: LocalAnisotropy.from_points(np.eye(3), ratios=(0.5, 0.5, 0.5)), "ratios"),
    (lambda: LocalAnisotropy.from_grid(np.eye(3), "v"), "model"),
    (lambda: LocalAnisotropy.from_grid(gradient_model(), 1), "column"),
    (lambda: LocalAnisotropy.from_mesh(np.eye(3), np.eye(3)), "mesh"),
    (lambda: LocalAnisotropy.from_mesh(inclined_mesh(), np.eye(3), ratios=None), "ratios"),
    (lambda: field().smooth("1"), "radius"),
])
def test_wrong_types_name_the_parameter(call, param):
    with pytest.raises((TypeError, OverflowError)) as info:
        call()
    assert f"while processing '{param}'" in getattr(info.value, "__notes__", [])


# ---- persistence ---------------------------------------------------------------------------


def test_state_round_trip(tmp_path):
    f = field(3, scales=[1.0, 2.5, 0.5])
    meta, columns = f._state()
    assert meta == '{"type":"LocalAnisotropy","format":1,"fitted":true}'
    assert [name for name, _ in columns] == [
        "x", "y", "z", "azimuth", "dip", "rake", "semi_ratio", "minor_ratio", "scale"]
    assert columns[3][1] == [30.0, 120.0, 400.0]
    for g in (LocalAnisotropy._from_state(meta, columns),
              (f.to_parquet(tmp_path / "f.parquet"), LocalAnisotropy.from_parquet(tmp_path / "f.parquet"))[1]):
        for name in ("coords", "angles", "ratios", "scales"):
            np.testing.assert_array_equal(getattr(g, name), getattr(f, name))
    assert f.to_parquet(tmp_path / "g.parquet") is None
    empty = LocalAnisotropy(np.zeros((0, 3)), np.zeros((0, 3)), np.zeros((0, 2)))
    empty.to_parquet(tmp_path / "e.parquet")
    assert len(LocalAnisotropy.from_parquet(tmp_path / "e.parquet")) == 0


def test_unfitted_states_are_empty():
    _, columns = field()._state()
    for meta, cols in [
        ('{"type":"LocalAnisotropy","format":1,"fitted":false}', columns),
        ('{"type":"LocalAnisotropy","format":1,"fitted":true}', None),
        ('{"type":"LocalAnisotropy","format":1,"fitted":false,"extra":[1]}', []),
    ]:
        assert len(LocalAnisotropy._from_state(meta, cols)) == 0


def edited(change):
    meta, columns = field()._state()
    columns = dict(columns)
    change(columns)
    return meta, list(columns.items())


@pytest.mark.parametrize("change, message", [
    (lambda c: c.pop("dip"), "missing column dip"),
    (lambda c: (c.pop("x"), c.pop("scale")), "missing column scale"),
    (lambda c: c.pop("z"), "missing column z"),
    (lambda c: c.__setitem__("rake", [0.0, None]), "null in column rake"),
    (lambda c: (c.__setitem__("y", [None, 0.0]), c.__setitem__("minor_ratio", [None, 0.5])),
     "null in column minor_ratio"),
    (lambda c: c.__setitem__("semi_ratio", [0.5, 0.0]), RATIOS_MSG),
    (lambda c: c.__setitem__("scale", [1.0, -2.0]), "invalid parameters: scales must be positive"),
    (lambda c: c.__setitem__("scale", [1.0]), "columns differ in length"),
])
def test_restore_errors(change, message):
    with raises(InvalidInput, message):
        LocalAnisotropy._from_state(*edited(change))


@pytest.mark.parametrize("meta, message", [
    ('{"type":"Variogram","format":1,"fitted":true}', 'expected a LocalAnisotropy, found "Variogram"'),
    ('{"type":"LocalAnisotropy","format":2,"fitted":true}',
     "format 2 is newer than this gralven reads (up to 1); upgrade gralven"),
    ("[1]", "expected a JSON object"),
])
def test_envelope_errors(meta, message):
    with raises(InvalidInput, message):
        LocalAnisotropy._from_state(meta, None)


# ---- local variogram parameters --------------------------------------------------------------


@pytest.fixture(scope="module")
def banded():
    # Values change along x only, so continuity runs north-south.
    rng = np.random.default_rng(1)
    xy = rng.uniform(0, 100, (600, 2))
    values = np.sin(2 * np.pi * xy[:, 0] / 30) + 0.05 * rng.normal(size=600)
    return xy, values


# The fitted scale exp(ln 10) rounds to one ulp above 10.
SCALE_LOW, SCALE_HIGH = 0.1, np.nextafter(10.0, np.inf)
VARIO = Variogram([("spherical", 1.0, 20.0)])
NODES = BlockModel((0, 0), (25, 25), (4, 4))


def test_local_parameters_find_the_continuity(banded):
    xy, values = banded
    f = local_variogram_parameters(xy, values, NODES, variogram=VARIO, window=40, lag=5, min_pairs=50)
    assert len(f) == 16
    np.testing.assert_array_equal(f.coords, NODES.coords)
    np.testing.assert_allclose(np.abs(unit_major(f.angles)[:, 1]), 1.0, atol=0.01)
    assert np.all((f.ratios[:, 0] >= 0.05) & (f.ratios[:, 0] <= 0.3))
    np.testing.assert_array_equal(f.ratios[:, 1], 1.0)
    assert np.all((f.scales >= SCALE_LOW) & (f.scales <= SCALE_HIGH))
    same = local_variogram_parameters(xy, values, NODES, variogram=VARIO, window=40, lag=5,
                                      max_lag=40, min_pairs=50)
    for name in ("angles", "ratios", "scales"):
        np.testing.assert_array_equal(getattr(same, name), getattr(f, name))
    # Samples and values from a PointSet column give the same field.
    pts = PointSet(xy, {"v": values})
    named = local_variogram_parameters(pts, "v", NODES.coords, variogram=VARIO, window=40, lag=5,
                                       min_pairs=50)
    np.testing.assert_array_equal(named.angles, f.angles)


def test_local_parameters_with_a_reference_field(banded):
    xy, values = banded
    ref = LocalAnisotropy([[50.0, 50.0, 0.0]], [[0.0, 0.0, 0.0]], [[1.0, 0.4]])
    f = local_variogram_parameters(xy, values, NODES, variogram=VARIO, window=40, lag=5,
                                   anisotropy=ref, min_pairs=50)
    np.testing.assert_allclose(f.angles, np.zeros((16, 3)), atol=1e-9)
    np.testing.assert_array_equal(f.ratios[:, 1], 0.4)
    assert np.all((f.ratios[:, 0] >= 0.05) & (f.ratios[:, 0] <= 0.3))
    assert np.all((f.scales >= SCALE_LOW) & (f.scales <= SCALE_HIGH))


def test_nodes_without_enough_pairs_keep_the_reference(banded):
    xy, values = banded
    v = Variogram([("spherical", 1.0, 20.0)], rotation=(30.0, 0.0, 0.0), ratios=(0.5, 0.25))
    f = local_variogram_parameters(xy, values, NODES, variogram=v, window=10, lag=5,
                                   min_pairs=10**9)
    np.testing.assert_allclose(f.angles, [[30.0, 0.0, 0.0]] * 16, atol=1e-9)
    np.testing.assert_allclose(f.ratios, [[0.5, 0.25]] * 16)
    np.testing.assert_array_equal(f.scales, np.ones(16))
    ref = LocalAnisotropy([[0.0, 0.0, 0.0], [100.0, 100.0, 0.0]], [[10.0, 0.0, 0.0], [70.0, 0.0, 0.0]],
                          [[0.6, 0.3], [0.9, 0.2]], scales=5.0)
    g = local_variogram_parameters(xy, values, NODES, variogram=v, window=10, lag=5,
                                   anisotropy=ref, min_pairs=10**9)
    nearest = ref.at(NODES)
    np.testing.assert_allclose(g.angles, nearest.angles, atol=1e-9)
    np.testing.assert_allclose(g.ratios, nearest.ratios)
    np.testing.assert_array_equal(g.scales, np.ones(16))


def test_empty_grid_gives_an_empty_field(banded):
    xy, values = banded
    f = local_variogram_parameters(xy, values, np.zeros((0, 3)), variogram=VARIO, window=40, lag=5)
    assert len(f) == 0


@pytest.mark.parametrize("kw, message", [
    (dict(window=0.0), "invalid parameters: window, lag and max_lag must be positive"),
    (dict(lag=-1.0), "invalid parameters: window, lag and max_lag must be positive"),
    (dict(max_lag=math.nan), "invalid parameters: window, lag and max_lag must be positive"),
    (dict(window=0.0, lag=math.inf), "invalid parameters: window, lag and max_lag must be positive"),
    (dict(window=math.inf), "window, lag and max_lag must be finite"),
    (dict(max_lag=math.inf), "window, lag and max_lag must be finite"),
    (dict(sectors=0), "invalid parameters: sectors must be at least 1"),
    (dict(variogram=Variogram([("power", 1.0, 1.0)])),
     "invalid parameters: the variogram needs a positive, finite sill"),
    (dict(variogram=Variogram([], nugget=0.0)),
     "invalid parameters: the variogram needs a positive, finite sill"),
    (dict(anisotropy=LocalAnisotropy(np.zeros((0, 3)), np.zeros((0, 3)), np.zeros((0, 2)))),
     "invalid parameters: the anisotropy field is empty"),
])
def test_local_parameters_errors(kw, message):
    args = dict(variogram=VARIO, window=10.0, lag=2.0) | kw
    xy = np.array([[0.0, 0.0], [1.0, 0.0], [0.0, 1.0]])
    with raises(InvalidInput, message):
        local_variogram_parameters(xy, [1.0, 2.0, 3.0], xy, **args)


@pytest.mark.parametrize("coords, values, message", [
    ([[0.0, 0.0], [1.0, 0.0]], [1.0, math.nan], "values must be finite; drop missing values first"),
    ([[0.0, 0.0], [1.0, 0.0]], [1.0, 2.0, 3.0], "values: expected 2 values, got 3"),
    ([[0.0, 0.0], [1.0, math.inf]], [1.0, 2.0], "coordinates must be finite"),
])
def test_local_parameters_sample_errors(coords, values, message):
    with raises(InvalidInput, message):
        local_variogram_parameters(np.array(coords), values, np.zeros((1, 3)), variogram=VARIO,
                                   window=10.0, lag=2.0)


def test_local_parameters_missing_column():
    pts = PointSet(np.zeros((2, 3)), {"v": [1.0, 2.0]})
    with pytest.raises(MissingColumn):
        local_variogram_parameters(pts, "w", np.zeros((1, 3)), variogram=VARIO, window=10.0, lag=2.0)


@pytest.mark.parametrize("kw, param", [
    (dict(variogram="spherical"), "variogram"),
    (dict(window="10"), "window"),
    (dict(anisotropy=1.0), "anisotropy"),
    (dict(sectors=-1), "sectors"),
    (dict(min_pairs=2.5), "min_pairs"),
])
def test_local_parameters_wrong_types(kw, param):
    args = dict(variogram=VARIO, window=10.0, lag=2.0) | kw
    with pytest.raises((TypeError, OverflowError)) as info:
        local_variogram_parameters(np.zeros((2, 3)), [1.0, 2.0], np.zeros((1, 3)), **args)
    assert f"while processing '{param}'" in getattr(info.value, "__notes__", [])


def test_local_parameters_required_keywords():
    with pytest.raises(TypeError, match=r"^local_variogram_parameters\(\) missing 1 required "
                                        r"keyword argument: 'lag'$"):
        local_variogram_parameters(np.zeros((2, 3)), [1.0, 2.0], np.zeros((1, 3)), variogram=VARIO,
                                   window=10.0)
