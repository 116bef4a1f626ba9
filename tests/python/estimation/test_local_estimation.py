"""Estimation and experimental variography in local anisotropy frames."""

import re

import numpy as np
import pytest

from gralven import (LocalAnisotropy, PointSet, Search, Variogram, _Estimator, _gralven,
                     experimental_variogram)
from gralven.errors import InvalidInput, MissingColumn

ROTATION = (30.0, 10.0, 5.0)
RATIOS = (0.5, 0.3)


def exact(text):
    return "^" + re.escape(text) + "$"


def constant_field(coords, angles, ratios, scale=None):
    n = len(coords)
    kw = {} if scale is None else {"scales": np.full(n, scale)}
    return LocalAnisotropy(coords, np.tile(angles, (n, 1)), np.tile(ratios, (n, 1)), **kw)


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(1)
    xyz = rng.uniform(0, 100, (120, 3))
    xyz[:, 2] *= 0.2
    values = np.sin(xyz[:, 0] / 15.0) + 0.3 * np.cos(xyz[:, 1] / 9.0) + rng.normal(0, 0.1, 120)
    targets = rng.uniform(0, 100, (60, 3))
    targets[:, 2] *= 0.2
    return xyz, values, targets


def variogram(rotated, range_=40.0):
    kw = dict(rotation=ROTATION, ratios=RATIOS) if rotated else {}
    return Variogram([("spherical", 1.0, range_)], nugget=0.1, **kw)


# ---- predict -------------------------------------------------------------------------


@pytest.mark.parametrize("method, options, with_variogram", [
    ("ordinary", {}, True),
    ("simple", {"mean": 0.2}, True),
    ("universal", {"degree": 1}, True),
    ("block", {"size": (4.0, 4.0, 2.0), "discretization": (2, 2, 1)}, True),
    ("inverse_distance", {"power": 2.0}, True),
    ("nearest", {}, True),
])
def test_constant_field_matches_the_rotated_variogram(data, method, options, with_variogram):
    xyz, values, targets = data
    search = [Search(45.0, max_samples=12, min_samples=3), Search(200.0, max_samples=8)]
    rotated = _Estimator(method, search, variogram(True), **options).fit(xyz, values)
    plain = _Estimator(method, search, variogram(False), **options).fit(xyz, values)
    # A field with few locations: every target takes the one constant entry.
    field = constant_field(targets[:4], ROTATION, RATIOS)
    want = rotated.predict(targets, return_variance=True)
    got = plain.predict(targets, return_variance=True, anisotropy=field)
    for w, g in zip(want, got):
        np.testing.assert_allclose(g, w, rtol=0, atol=1e-12, equal_nan=True)
    assert np.isfinite(got[0]).all()  # the second pass leaves no target open
    d_want = rotated.predict(targets, diagnostics=True).to_pandas()
    d_got = plain.predict(targets, anisotropy=field, diagnostics=True).to_pandas()
    np.testing.assert_array_equal(d_got["pass"], d_want["pass"])
    np.testing.assert_array_equal(d_got["n_samples"], d_want["n_samples"])


@pytest.mark.parametrize("search", [
    Search(40.0, max_samples=8, octant=True, max_per_sector=2),
    Search(40.0, max_samples=10, sectors=6, max_per_sector=3, min_sectors=2),
    Search(40.0, max_samples=6, max_per_hole=2),
    Search(40.0, max_samples=200),
])
def test_selection_rules_in_the_local_frame(data, search):
    xyz, values, targets = data
    holes = np.arange(len(xyz)) % 7
    rotated = _Estimator("ordinary", search, variogram(True)).fit(xyz, values, holes=holes)
    plain = _Estimator("ordinary", search, variogram(False)).fit(xyz, values, holes=holes)
    field = constant_field(targets[:3], ROTATION, RATIOS)
    want = rotated.predict(targets, diagnostics=True).to_pandas()
    got = plain.predict(targets, anisotropy=field, diagnostics=True).to_pandas()
    np.testing.assert_allclose(got["value"], want["value"], rtol=0, atol=1e-12, equal_nan=True)
    np.testing.assert_array_equal(got["n_samples"], want["n_samples"])
    np.testing.assert_array_equal(got["n_holes"], want["n_holes"])
    assert np.isfinite(got["value"]).sum() > 20


def test_interpolators_without_a_variogram_take_the_field(data):
    xyz, values, targets = data
    search = Search(45.0, max_samples=10)
    field = constant_field(targets[:3], ROTATION, RATIOS)
    bare = _Estimator("inverse_distance", search, power=2.0).fit(xyz, values)
    rotated = _Estimator("inverse_distance", search, variogram(True), power=2.0).fit(xyz, values)
    np.testing.assert_allclose(bare.predict(targets, anisotropy=field), rotated.predict(targets),
                               rtol=0, atol=1e-12, equal_nan=True)


def test_scale_stretches_the_ranges_and_the_radius(data):
    xyz, values, targets = data
    search = Search(30.0, max_samples=12)
    long = _Estimator("ordinary", Search(60.0, max_samples=12),
                      variogram(True, 80.0)).fit(xyz, values)
    base = _Estimator("ordinary", search, variogram(False, 40.0)).fit(xyz, values)
    field = constant_field(targets, ROTATION, RATIOS, scale=2.0)
    np.testing.assert_allclose(base.predict(targets, anisotropy=field), long.predict(targets),
                               rtol=0, atol=1e-12, equal_nan=True)


def test_each_target_takes_its_nearest_entry(data):
    xyz, values, targets = data
    search = Search(60.0, max_samples=10)
    est = _Estimator("ordinary", search, variogram(False)).fit(xyz, values)
    # Targets left of x = 50 follow the rotated frame, the others a frame turned 90 degrees.
    coords = np.array([[25.0, 50.0, 10.0], [75.0, 50.0, 10.0]])
    other = (120.0, 10.0, 5.0)
    field = LocalAnisotropy(coords, [ROTATION, other], [RATIOS, RATIOS])
    got = est.predict(targets, anisotropy=field)
    left = targets[:, 0] < 50.0
    for angles, rows in ((ROTATION, left), (other, ~left)):
        v = Variogram([("spherical", 1.0, 40.0)], nugget=0.1, rotation=angles, ratios=RATIOS)
        want = _Estimator("ordinary", search, v).fit(xyz, values).predict(targets[rows])
        np.testing.assert_allclose(got[rows], want, rtol=0, atol=1e-12, equal_nan=True)


@pytest.mark.parametrize("method, options", [
    ("ordinary", {}),
    ("simple", {"mean": 0.2}),
    ("indicator", {"threshold": 0.1}),
])
@pytest.mark.parametrize("search", [
    Search(40.0, max_samples=12, min_samples=3),
    [Search(15.0, max_samples=6, min_samples=4), Search(60.0, max_samples=10, min_samples=2)],
    Search(40.0, max_samples=8, octant=True, max_per_sector=2),
])
def test_field_targets_kriged_side_by_side_match_each_alone(method, options, search):
    # Many targets, each with its own frame, most with full neighbourhoods:
    # they are kriged side by side, and must get bit for bit what the
    # diagnostics (one target at a time) give, whatever the thread count.
    rng = np.random.default_rng(7)
    xyz = rng.uniform(0, 100, (600, 3))
    xyz[:, 2] *= 0.2
    values = np.sin(xyz[:, 0] / 15.0) + rng.normal(0, 0.2, 600)
    targets = rng.uniform(0, 100, (900, 3))
    targets[:, 2] *= 0.2
    nodes = rng.uniform(0, 100, (50, 3))
    angles = np.column_stack([rng.uniform(0, 180, 50), rng.uniform(-30, 30, 50), rng.uniform(-20, 20, 50)])
    field = LocalAnisotropy(nodes, angles, rng.uniform(0.2, 1.0, (50, 2)).cumprod(axis=1))
    est = _Estimator(method, search, variogram(False), **options).fit(xyz, values)
    value, variance = est.predict(targets, return_variance=True, anisotropy=field)
    alone = est.predict(targets, anisotropy=field, diagnostics=True).to_pandas()
    assert value.tobytes() == alone["value"].to_numpy().tobytes()
    assert variance.tobytes() == alone["variance"].to_numpy().tobytes()
    assert np.isfinite(value).sum() > 600
    testing = _gralven._testing
    pool = testing.thread_count()
    try:
        testing.thread_count(1)
        one = est.predict(targets, return_variance=True, anisotropy=field)
    finally:
        testing.thread_count(pool)
    assert one[0].tobytes() == value.tobytes() and one[1].tobytes() == variance.tobytes()


def test_field_and_domains(data):
    xyz, values, targets = data
    domains = np.where(xyz[:, 0] < 50, "a", "b")
    t_domains = np.where(targets[:, 0] < 50, "a", "c")  # "c" was not seen at fit
    search = Search(60.0, max_samples=10)
    rotated = _Estimator("ordinary", search, variogram(True)).fit(xyz, values, domains=domains)
    plain = _Estimator("ordinary", search, variogram(False)).fit(xyz, values, domains=domains)
    field = constant_field(targets[:2], ROTATION, RATIOS)
    got = plain.predict(targets, anisotropy=field, domains=t_domains)
    np.testing.assert_allclose(got, rotated.predict(targets, domains=t_domains), atol=1e-12,
                               rtol=0, equal_nan=True)
    assert np.isnan(got[t_domains == "c"]).all()


def test_predict_anisotropy_errors(data):
    xyz, values, targets = data
    est = _Estimator("ordinary", Search(60.0), variogram(False)).fit(xyz, values)
    with pytest.raises(TypeError, match="anisotropy"):
        est.predict(targets, anisotropy=(30.0, 0.0, 0.0))
    empty = LocalAnisotropy(np.zeros((0, 3)), np.zeros((0, 3)), np.zeros((0, 2)))
    with pytest.raises(InvalidInput, match=exact("invalid parameters: the anisotropy field is empty")):
        est.predict(targets, anisotropy=empty)
    field = constant_field(targets[:2], ROTATION, RATIOS)
    ext = _Estimator("external_drift", Search(60.0), variogram(False), drift=["d"])
    ext.fit(PointSet(xyz, {"d": xyz[:, 0], "v": values}), "v")
    with pytest.raises(InvalidInput, match=exact("external-drift kriging does not support local anisotropy")):
        ext.predict(PointSet(targets, {"d": targets[:, 0]}), anisotropy=field)
    # The drift columns are read first.
    with pytest.raises(MissingColumn):
        ext.predict(PointSet(targets, {"e": targets[:, 0]}), anisotropy=field)
    unfitted = _Estimator("ordinary", Search(60.0), variogram(False))
    with pytest.raises(InvalidInput, match="estimator is not fitted; call fit first"):
        unfitted.predict(targets, anisotropy=field)


# ---- experimental variograms in local frames ----------------------------------------


@pytest.fixture(scope="module")
def plane():
    rng = np.random.default_rng(3)
    p = rng.uniform(0, 100, (250, 3))
    p[:, 2] = rng.uniform(0, 5, 250)
    z = np.sin(p[:, 0] / 10.0) + 0.2 * rng.normal(size=250)
    return p, z


def same(a, b):
    np.testing.assert_array_equal(a.counts, b.counts)
    np.testing.assert_allclose(a.gammas, b.gammas, rtol=0, atol=1e-12)
    np.testing.assert_allclose(a.lags, b.lags, rtol=0, atol=1e-12)


@pytest.mark.parametrize("frame, local_azimuth, azimuth", [
    ((90.0, 0.0, 0.0), 0.0, 90.0),
    ((90.0, 0.0, 0.0), 90.0, 180.0),
    ((0.0, 0.0, 0.0), 0.0, 0.0),
    ((0.0, 0.0, 0.0), 90.0, 90.0),
    ((30.0, 0.0, 0.0), 45.0, 75.0),
])
def test_constant_frame_turns_the_direction(plane, frame, local_azimuth, azimuth):
    p, z = plane
    field = constant_field(p[:3], frame, (1.0, 1.0))
    got = experimental_variogram(p, z, 5.0, 50.0, azimuth=local_azimuth, tolerance=20.0,
                                 anisotropy=field)
    same(got, experimental_variogram(p, z, 5.0, 50.0, azimuth=azimuth, tolerance=20.0))


@pytest.mark.parametrize("frame, local, world", [
    # An unturned frame reproduces world directions, dipping ones included.
    ((0.0, 0.0, 0.0), (0.0, 40.0), (0.0, 40.0)),
    ((0.0, 0.0, 0.0), (60.0, -25.0), (60.0, -25.0)),
    ((0.0, 0.0, 0.0), (0.0, 90.0), (0.0, 90.0)),
    # A frame dipping 20 degrees north carries a local dip along its major axis.
    ((0.0, 20.0, 0.0), (0.0, 10.0), (0.0, 30.0)),
    ((0.0, 20.0, 0.0), (0.0, -20.0), (0.0, 0.0)),
])
def test_frame_dips_follow_the_world_convention(frame, local, world):
    rng = np.random.default_rng(5)
    p = rng.uniform(0, 60, (300, 3))
    z = np.sin(p[:, 0] / 7.0) + np.cos(p[:, 2] / 5.0) + 0.1 * rng.normal(size=300)
    field = constant_field(p[:2], frame, (1.0, 1.0))
    got = experimental_variogram(p, z, 4.0, 40.0, azimuth=local[0], dip=local[1], tolerance=15.0,
                                 anisotropy=field)
    same(got, experimental_variogram(p, z, 4.0, 40.0, azimuth=world[0], dip=world[1], tolerance=15.0))
    # The dip's sign matters for these data: a reversed reading would differ.
    flipped = experimental_variogram(p, z, 4.0, 40.0, azimuth=world[0], dip=-world[1], tolerance=15.0)
    if world[1] not in (0.0, 90.0):
        assert not np.array_equal(got.counts, flipped.counts)


def test_turned_frame_swaps_the_main_directions(plane):
    p, z = plane
    field = constant_field(p[:3], (90.0, 0.0, 0.0), (1.0, 1.0))
    east = experimental_variogram(p, z, 5.0, 50.0, azimuth=90.0, tolerance=20.0)
    north = experimental_variogram(p, z, 5.0, 50.0, azimuth=0.0, tolerance=20.0)
    # The sine varies along x: the two plain directions differ clearly.
    assert not np.allclose(east.gammas[:5], north.gammas[:5])
    same(experimental_variogram(p, z, 5.0, 50.0, azimuth=0.0, tolerance=20.0, anisotropy=field), east)
    same(experimental_variogram(p, z, 5.0, 50.0, azimuth=90.0, tolerance=20.0, anisotropy=field),
         north)


def test_omnidirectional_ignores_the_frames(plane):
    p, z = plane
    rng = np.random.default_rng(0)
    field = LocalAnisotropy(p, rng.uniform(-90, 90, (len(p), 3)), np.ones((len(p), 2)))
    got = experimental_variogram(p, z, 5.0, 50.0, anisotropy=field, estimator="cressie-hawkins")
    want = experimental_variogram(p, z, 5.0, 50.0, estimator="cressie-hawkins")
    np.testing.assert_array_equal(got.counts, want.counts)
    np.testing.assert_allclose(got.gammas, want.gammas, rtol=1e-12)


def test_frame_of_the_tail_sample():
    # Two samples 10 apart along x; the tail (first) sample's frame decides.
    p = np.array([[0.0, 0.0, 0.0], [10.0, 0.0, 0.0], [0.0, 30.0, 0.0], [10.0, 30.0, 0.0]])
    z = np.array([0.0, 1.0, 0.0, 3.0])
    field = LocalAnisotropy(p, [[90.0, 0, 0], [0.0, 0, 0], [0.0, 0, 0], [0.0, 0, 0]], np.ones((4, 2)))
    got = experimental_variogram(p, z, 10.0, 15.0, azimuth=0.0, tolerance=10.0, anisotropy=field)
    # Only the pair whose tail has its major axis along x is inside the cone.
    np.testing.assert_array_equal(got.counts, [1])
    np.testing.assert_allclose(got.gammas, [0.5])


@pytest.mark.parametrize("kwargs, message", [
    (dict(other=np.ones(4)), "anisotropy takes neither holes nor other"),
    (dict(holes=["a"] * 4), "anisotropy takes neither holes nor other"),
    (dict(other=np.ones(4), method="grid"), "anisotropy takes neither holes nor other"),
    (dict(method="grid"), 'anisotropy needs method="pairs"'),
    (dict(method="Pairs"), 'anisotropy needs method="pairs"'),
])
def test_local_frame_path_errors(kwargs, message):
    p = np.array([[0.0, 0, 0], [1, 0, 0], [2, 0, 0], [3, 0, 0]])
    field = constant_field(p, (0.0, 0.0, 0.0), (1.0, 1.0))
    with pytest.raises(InvalidInput, match=exact(message)):
        experimental_variogram(p, np.arange(4.0), 1.0, 3.0, anisotropy=field, **kwargs)
    # "pairs" is accepted.
    experimental_variogram(p, np.arange(4.0), 1.0, 3.0, anisotropy=field, method="pairs")


def test_local_frame_needs_a_located_field():
    p = np.array([[0.0, 0, 0], [1, 0, 0], [2, 0, 0]])
    empty = LocalAnisotropy(np.zeros((0, 3)), np.zeros((0, 3)), np.zeros((0, 2)))
    with pytest.raises(InvalidInput, match=exact("invalid parameters: the anisotropy field is empty")):
        experimental_variogram(p, np.arange(3.0), 1.0, 2.0, anisotropy=empty)
