"""Variogram maps and volumes from Python: the anisotropy they read from a
synthetic field, the layout of their arrays, their argument rules and
messages, registration and the interpreter lock."""

import math
import threading
import time

import numpy as np
import pytest

import gralven
from gralven import Variogram, VariogramMap, VariogramVolume, variogram_map, variogram_volume
from gralven.errors import InvalidInput


def field(coords, ranges, azimuth, seed=3, waves=400):
    """A smooth random field whose continuity is longest along `azimuth`
    (degrees clockwise from north, horizontal), then across it, then
    vertically: a sum of cosines with Gaussian wave vectors scaled by 1/range
    in the frame (major, semi-major, minor)."""
    rng = np.random.default_rng(seed)
    w = rng.normal(size=(waves, 3)) / np.asarray(ranges)
    a = math.radians(azimuth)
    frame = np.array([[math.sin(a), math.cos(a), 0.0], [math.cos(a), -math.sin(a), 0.0], [0.0, 0.0, 1.0]])
    phase = rng.uniform(0.0, 2.0 * math.pi, waves)
    return math.sqrt(2.0 / waves) * np.cos(coords @ (w @ frame).T + phase).sum(axis=1)


@pytest.fixture(scope="module")
def anisotropic():
    rng = np.random.default_rng(7)
    coords = rng.uniform(0.0, 300.0, (3000, 3)) * [1.0, 1.0, 0.3]
    return coords, field(coords, (60.0, 20.0, 8.0), 30.0)


@pytest.fixture(scope="module")
def small():
    rng = np.random.default_rng(5)
    coords = rng.uniform(0.0, 100.0, (500, 3)) * [1.0, 1.0, 0.3]
    return coords, field(coords, (30.0, 10.0, 4.0), 30.0)


def angle_gap(a, b, period):
    d = abs(a - b) % period
    return min(d, period - d)


def message(excinfo):
    return str(excinfo.value)


# ---- the anisotropy of a synthetic field ----------------------------------------------------


def test_volume_finds_the_major_direction(anisotropic):
    coords, z = anisotropic
    v = variogram_volume(coords, z, 10.0, 150.0)
    azimuth, dip, rake = v.rotation
    assert angle_gap(azimuth, 30.0, 180.0) < 8.0
    assert abs(dip) < 8.0
    major, semi, minor = v.ranges
    assert major > semi > minor > 0.0
    assert v.ratios == (semi / major, minor / major)
    axes = v.axes
    assert len(axes) == 3 and all(len(a) == 2 for a in axes)
    assert all(d >= 0.0 for _, d in axes)
    assert angle_gap(axes[0][0], 30.0, 180.0) < 8.0
    assert angle_gap(axes[1][0], 120.0, 180.0) < 8.0
    assert axes[2][1] > 80.0  # the minor axis is the vertical
    # The reported axes are the rows of the rotation's matrix: orthogonal.
    vectors = [np.array([math.sin(math.radians(a)) * math.cos(math.radians(d)),
                         math.cos(math.radians(a)) * math.cos(math.radians(d)),
                         -math.sin(math.radians(d))]) for a, d in axes]
    np.testing.assert_allclose([vectors[0] @ vectors[1], vectors[0] @ vectors[2], vectors[1] @ vectors[2]],
                               0.0, atol=1e-12)
    # rotation and ratios go straight into a model.
    model = Variogram([("spherical", 1.0, major)], rotation=v.rotation, ratios=v.ratios)
    np.testing.assert_allclose(model.rotation, v.rotation)
    np.testing.assert_allclose(model.ratios, v.ratios)


@pytest.mark.parametrize("u, v, expected", [
    # Default plane: angles counter-clockwise from east, so azimuth 30 is 60 degrees.
    (None, None, 60.0),
    # From north towards east: azimuth 30 is 30 degrees.
    ((0.0, 1.0), (1.0, 0.0), 30.0),
])
def test_map_finds_the_major_direction(anisotropic, u, v, expected):
    coords, z = anisotropic
    plane = {} if u is None else {"u": u, "v": v}
    m = variogram_map(coords, z, 5.0, 120.0, **plane)
    best = math.degrees(m.angles[np.nanargmax(m.ranges)])
    assert angle_gap(best, expected, 180.0) <= 10.0
    worst = math.degrees(m.angles[np.nanargmin(m.ranges)])
    assert angle_gap(worst, expected + 90.0, 180.0) <= 15.0


# ---- layout of the results --------------------------------------------------------------------


def test_volume_cube_matches_pairwise_binning(small):
    coords, z = small
    lag, max_lag = 5.0, 30.0
    v = variogram_volume(coords, z, lag, max_lag)
    n = len(v.lags)
    assert n % 2 == 1
    np.testing.assert_allclose(v.lags, (np.arange(n) - n // 2) * lag)
    # Every pair in both orientations, in the cell of its lag vector.
    i, j = np.triu_indices(len(coords), 1)
    d = np.r_[coords[j] - coords[i], coords[i] - coords[j]]
    sq = np.tile(0.5 * (z[j] - z[i]) ** 2, 2)
    cell = np.floor(d / lag + 0.5).astype(int) + n // 2
    inside = np.all((cell >= 0) & (cell < n), axis=1)
    counts = np.zeros((n, n, n))
    sums = np.zeros((n, n, n))
    np.add.at(counts, tuple(cell[inside].T), 1.0)
    np.add.at(sums, tuple(cell[inside].T), sq[inside])
    assert v.counts.shape == v.gammas.shape == (n, n, n)
    assert v.counts.dtype == v.gammas.dtype == np.float64
    np.testing.assert_array_equal(v.counts, counts)
    with np.errstate(invalid="ignore"):
        expected = np.where(counts > 0, sums / counts, np.nan)
    np.testing.assert_allclose(v.gammas, expected, rtol=1e-9)
    assert v.directions.shape == (200, 2) and v.direction_ranges.shape == (200,)
    assert np.all((v.directions[:, 0] >= 0.0) & (v.directions[:, 0] < 360.0))
    assert np.all((v.directions[:, 1] >= 0.0) & (v.directions[:, 1] <= 90.0))


def test_map_layout_and_plane():
    # Samples on one north-south line: every pair points north.
    north = np.c_[np.zeros(40), np.arange(40.0) * 2.0, np.zeros(40)]
    z = np.sin(np.arange(40) / 3.0)
    m = variogram_map(north, z, 2.0, 20.0, steps=4)
    np.testing.assert_array_equal(m.angles, [0.0, math.pi / 4, math.pi / 2, 3 * math.pi / 4])
    np.testing.assert_allclose(m.lags, (np.arange(10) + 0.5) * 2.0)
    assert m.gammas.shape == m.counts.shape == (4, 10)
    assert m.counts.dtype == np.float64 and m.ranges.shape == (4,)
    # Default plane is horizontal with pi/2 pointing north.
    assert m.counts[2].sum() == sum(40 - k for k in range(1, 11))  # every pair up to 20 apart
    assert m.counts[[0, 1, 3]].sum() == 0
    # u=(1, 1) is read as (1, 1, 0): a north-east line lies at angle 0.
    diagonal = np.c_[np.arange(40.0), np.arange(40.0), np.zeros(40)]
    d = variogram_map(diagonal, z, 2.0, 20.0, steps=4, u=(1, 1), v=(-1.0, 1.0, 0.0))
    assert d.counts[0].sum() > 0 and d.counts[1:].sum() == 0
    # The north row is the variogram of these pairs.
    e = gralven.experimental_variogram(north, z, 2.0, 20.0)
    filled = m.counts[2] > 0
    np.testing.assert_allclose(m.lags[filled], e.lags)
    np.testing.assert_array_equal(m.counts[2][filled], e.counts)
    np.testing.assert_allclose(m.gammas[2][filled], e.gammas, rtol=1e-12)


def test_result_arrays_are_the_same_objects(small):
    coords, z = small
    m = variogram_map(coords, z, 5.0, 40.0, steps=6)
    for name in ("lags", "angles", "gammas", "counts", "ranges"):
        assert getattr(m, name) is getattr(m, name)
    m.gammas[0, 0] = -7.0
    assert m.gammas[0, 0] == -7.0
    v = variogram_volume(coords, z, 5.0, 30.0)
    for name in ("lags", "gammas", "counts", "directions", "direction_ranges"):
        assert getattr(v, name) is getattr(v, name)
    v.counts[0, 0, 0] = -1.0
    assert v.counts[0, 0, 0] == -1.0
    # Attributes are read-only and the classes have no constructor.
    with pytest.raises(AttributeError):
        m.gammas = np.zeros(3)
    with pytest.raises(AttributeError):
        v.rotation = (0.0, 0.0, 0.0)
    for cls in (VariogramMap, VariogramVolume):
        with pytest.raises(TypeError):
            cls()


def test_column_names_and_options_are_read(small):
    coords, z = small
    points = gralven.PointSet(coords).with_column("grade", z)
    a = variogram_map(points, "grade", 5.0, 40.0, steps=6, estimator="madogram", model="exponential")
    b = variogram_map(coords, z, 5.0, 40.0, steps=6, estimator="madogram", model="exponential")
    np.testing.assert_array_equal(a.gammas, b.gammas)
    np.testing.assert_array_equal(a.ranges, b.ranges)
    c = variogram_volume(points, "grade", 5.0, 30.0, directions=9, tolerance=45.0)
    assert c.directions.shape == (9, 2)


# ---- messages and their order -----------------------------------------------------------------


MAP_ERRORS = [
    ({"lag": 5.0, "max_lag": 5.0}, "need 0 < lag < max_lag"),
    ({"lag": 0.0, "max_lag": 5.0}, "need 0 < lag < max_lag"),
    ({"lag": 0.0, "model": "nope"}, "need 0 < lag < max_lag"),
    ({"model": "nope", "estimator": "nope"}, 'unknown model "nope"'),
    ({"estimator": "nope", "u": (1.0,)}, 'unknown estimator "nope"'),
    ({"u": (1.0,), "v": (1.0,)}, "u needs 2 or 3 values"),
    ({"v": (1.0, 2.0, 3.0, 4.0)}, "v needs 2 or 3 values"),
    ({"steps": 0}, "invalid parameters: angle_steps must be positive"),
    ({"tolerance": 0.0}, "invalid parameters: tolerance must be in (0, 90] degrees"),
    ({"tolerance": 90.5}, "invalid parameters: tolerance must be in (0, 90] degrees"),
    ({"u": (0.0, 0.0, 0.0)}, "invalid parameters: plane basis vector u is degenerate"),
    ({"u": (1.0, 1.0), "v": (-2.0, -2.0, 0.0)}, "invalid parameters: plane basis vectors u and v are parallel"),
]

VOLUME_ERRORS = [
    ({"lag": 5.0, "max_lag": 5.0}, "need 0 < lag < max_lag"),
    ({"lag": -1.0, "model": "nope"}, "need 0 < lag < max_lag"),
    ({"model": "nope", "estimator": "nope"}, 'unknown model "nope"'),
    ({"estimator": "nope", "directions": 3}, 'unknown estimator "nope"'),
    ({"directions": 8}, "invalid parameters: directions must be at least 9"),
    ({"tolerance": 0.0}, "invalid parameters: tolerance must be in (0, 90] degrees"),
    ({"lag": 1.0, "max_lag": 25.5}, "invalid parameters: max_lag / lag_width must not exceed 25"),
]


def call(fn, coords, z, options):
    options = dict(options)
    lag = options.pop("lag", 5.0)
    max_lag = options.pop("max_lag", 30.0)
    return fn(coords, z, lag, max_lag, **options)


@pytest.mark.parametrize("fn, options, text",
                         [(variogram_map, o, t) for o, t in MAP_ERRORS]
                         + [(variogram_volume, o, t) for o, t in VOLUME_ERRORS])
def test_messages(small, fn, options, text):
    coords, z = small
    with pytest.raises(InvalidInput) as e:
        call(fn, coords, z, options)
    assert message(e) == text


@pytest.mark.parametrize("fn", [variogram_map, variogram_volume])
def test_samples_are_read_before_the_lags(small, fn):
    coords, z = small
    bad = z.copy()
    bad[3] = np.nan
    with pytest.raises(InvalidInput) as e:
        fn(coords, bad, 0.0, 30.0)
    assert message(e) == "values must be finite; drop missing values first"
    with pytest.raises(InvalidInput) as e:
        fn(coords, z[:-1], 0.0, 30.0)
    assert message(e) == f"values: expected {len(z)} values, got {len(z) - 1}"


@pytest.mark.parametrize("options, name", [
    ({"u": "ab"}, "u"),
    ({"v": 1.0}, "v"),
    ({"u": (1.0, "x")}, "u"),
    ({"steps": -1}, "steps"),
    ({"model": 3}, "model"),
])
def test_conversion_failures_come_first(small, options, name):
    coords, z = small
    # Conversions run before the lag check.
    with pytest.raises((TypeError, OverflowError, ValueError)) as e:
        variogram_map(coords, z, 0.0, 30.0, **options)
    assert not isinstance(e.value, InvalidInput)
    assert name in str(e.value) + " ".join(getattr(e.value, "__notes__", []))


def test_volume_fit_failures():
    # Samples farther apart than max_lag leave no pair to fit.
    sparse = np.c_[np.arange(20.0) * 100.0, np.zeros(20), np.zeros(20)]
    with pytest.raises(InvalidInput) as e:
        variogram_volume(sparse, np.arange(20.0), 5.0, 30.0)
    assert message(e) == "model fitting failed: too few pairs to fit a structure"


@pytest.mark.parametrize("normal", [(0.0, 0.0, 1.0), (0.3, 0.2, 1.0), (1.0, 0.0, 0.0)])
def test_volume_refuses_samples_in_one_plane(normal):
    # The ellipsoid's least squares cannot read an axis across the plane: a
    # tilted plane gave a third range ten times the data's extent.
    rng = np.random.default_rng(1)
    u = rng.uniform(0, 100, (800, 2))
    n = np.asarray(normal) / np.linalg.norm(normal)
    a = np.cross(n, [0.0, 1.0, 0.0] if abs(n[1]) < 0.9 else [1.0, 0.0, 0.0])
    a /= np.linalg.norm(a)
    b = np.cross(n, a)
    coords = np.outer(u[:, 0], a) + np.outer(u[:, 1], b) + [500.0, 200.0, 100.0]
    z = np.sin(u[:, 0] / 15) + 0.3 * np.sin(u[:, 1] / 40) + 0.1 * rng.normal(size=800)
    with pytest.raises(InvalidInput) as e:
        variogram_volume(coords, z, 5.0, 60.0)
    assert message(e) == ("insufficient data: the samples lie in one plane; "
                          "a variogram volume needs samples spread in three dimensions")
    # The same samples spread off the plane give a volume.
    w = rng.uniform(0, 100, 800)
    v = variogram_volume(coords + np.outer(w, n), z + np.sin(w / 20), 5.0, 60.0)
    assert np.all(np.isfinite(v.ratios))


# ---- registration and the interpreter lock ---------------------------------------------------


def test_registration_order():
    names = gralven.__all__
    classes = ["VariogramSet", "VariogramMap", "VariogramVolume", "Coregionalization"]
    assert [names.index(n) for n in classes] == sorted(names.index(n) for n in classes)
    assert names.index("VariogramSet") + 1 == names.index("VariogramMap")
    assert names.index("VariogramMap") + 1 == names.index("VariogramVolume")
    functions = ["_realization_variograms", "variogram_map", "variogram_volume"]
    assert [names.index(n) for n in functions] == sorted(names.index(n) for n in functions)
    assert names.index("_realization_variograms") + 1 == names.index("variogram_map")
    assert names.index("Coregionalization") < names.index("experimental_variogram")
    for cls in (VariogramMap, VariogramVolume):
        assert cls.__module__ == "gralven"
    assert VariogramMap.__doc__ == "γ on a plane as an angle × lag grid, with the fitted range per angle."
    assert VariogramVolume.__doc__.startswith("γ on a cube of lag vectors, and the principal axes of continuity.")


def test_the_volume_releases_the_interpreter_lock(anisotropic):
    coords, z = anisotropic
    span = {}
    started = threading.Event()

    def work():
        started.set()
        t0 = time.perf_counter()
        variogram_volume(coords, z, 10.0, 150.0, directions=2000)
        span["call"] = (t0, time.perf_counter())

    thread = threading.Thread(target=work)
    thread.start()
    started.wait()
    ticks = []
    while thread.is_alive():
        ticks.append(time.perf_counter())
        time.sleep(0.001)
    thread.join()
    t0, t1 = span["call"]
    during = [t for t in ticks if t0 < t < t1]
    assert t1 - t0 > 0.05, "the sweep was too short to tell"
    assert during and during[-1] - during[0] > 0.5 * (t1 - t0)
