"""Fits to drillholes sampled every metre or two, hundreds of metres to
kilometres apart: systems that double precision solves only to about 1e-6 of
the values, local systems around one straight hole, and what a refusal says
when a system really is singular."""

import numpy as np
import pytest
from scipy.interpolate import RBFInterpolator

from gralven import ImplicitModel
from gralven.errors import InvalidInput

SCIPY_KERNEL = {"biharmonic": "linear", "triharmonic": "cubic", "thin-plate": "thin_plate_spline"}
KERNELS = list(SCIPY_KERNEL)


def along(collar, directions, step):
    """Sample points every `step` down a hole whose unit direction at each
    sample is a row of `directions`."""
    return collar + np.cumsum(directions * step, axis=0) - directions[0] * step / 2


def straight_holes(collars, length, step, dip=90.0, azimuth=0.0):
    d, a = np.radians(dip), np.radians(azimuth)
    u = np.array([np.cos(d) * np.sin(a), np.cos(d) * np.cos(a), -np.sin(d)])
    count = int(length / step)
    return np.concatenate([along(np.asarray(c, float), np.tile(u, (count, 1)), step) for c in collars])


def curved_holes(holes, spread, length, step, seed):
    """Holes whose dip flattens by 15 degrees and whose azimuth turns by 20
    along their length, collared at random over a square."""
    rng = np.random.default_rng(seed)
    s = np.arange(int(length / step)) * step / length
    out = []
    for _ in range(holes):
        collar = np.r_[rng.uniform(0, spread, 2), 300.0]
        dip = np.radians(rng.uniform(55, 85) - 15 * s)
        az = np.radians(rng.uniform(0, 360) + 20 * s)
        out.append(along(collar, np.c_[np.cos(dip) * np.sin(az), np.cos(dip) * np.cos(az), -np.sin(dip)], step))
    return np.concatenate(out)


def codes(points, depth):
    """+1 above a wavy contact `depth` metres below the collars, -1 below."""
    x, y, z = points.T
    contact = 300.0 - depth + 8 * np.sin(x / 300) + 5 * np.cos(y / 200)
    return np.where(z >= contact, 1.0, -1.0)


def grid_collars(nx, ny, spacing):
    x, y = np.meshgrid(np.arange(nx) * spacing, np.arange(ny) * spacing)
    return np.c_[x.ravel(), y.ravel(), np.full(x.size, 300.0)]


def misfit(predicted, values):
    """Largest miss relative to the values' scale."""
    return np.max(np.abs(predicted - values)) / max(np.std(values), np.max(np.abs(values)))


def scipy_misfit(coords, values, kernel):
    return misfit(RBFInterpolator(coords, values, kernel=SCIPY_KERNEL[kernel], degree=1)(coords), values)


def inclined():
    """Four inclined holes 800 m apart, sampled every metre."""
    c = straight_holes([[0, 0, 300], [800, 0, 300], [0, 800, 300], [800, 800, 300]], 300, 1.0, 70, 30)
    return c, codes(c, 180)


def curved():
    """Four curved holes within a kilometre, sampled every metre."""
    c = curved_holes(4, 1000, 160, 1.0, seed=0)
    return c, codes(c, 75)


def far_apart():
    """Five short inclined holes three kilometres apart, sampled every half metre."""
    collars = [[0, 0, 300], [3000, 0, 300], [0, 3000, 300], [3000, 3000, 300], [1500, 1000, 300]]
    c = straight_holes(collars, 100, 0.5, 70, 30)
    return c, codes(c, 45)


def vertical_grid():
    """Twelve vertical holes 400 m apart, sampled every metre: 2,400 rows."""
    c = straight_holes(grid_collars(4, 3, 400.0), 200, 1.0)
    return c, codes(c, 90)


def curved_spread():
    """Twenty-four curved holes over five kilometres, sampled every metre."""
    c = curved_holes(24, 5000, 100, 1.0, seed=0)
    return c, codes(c, 45)


@pytest.mark.parametrize("holes, kernel", [
    (inclined, "biharmonic"),
    (inclined, "triharmonic"),
    (inclined, "thin-plate"),
    (curved, "triharmonic"),
    (far_apart, "thin-plate"),
])
def test_dense_fit_honours_close_samples_as_scipy_does(holes, kernel):
    c, v = holes()
    m = ImplicitModel(kernel=kernel, patch=0).fit(c, v)
    assert m.report["solver"] == "dense"
    assert misfit(m.predict(c), v) <= max(10 * scipy_misfit(c, v, kernel), 1e-9)


@pytest.mark.parametrize("holes, kernel", [
    (vertical_grid, "biharmonic"),
    (vertical_grid, "triharmonic"),
    (vertical_grid, "thin-plate"),
    (curved_spread, "triharmonic"),
])
def test_partitioned_fit_of_close_samples(holes, kernel):
    c, v = holes()
    m = ImplicitModel(kernel=kernel).fit(c, v)
    assert m.report["solver"] == "partition of unity"
    assert misfit(m.predict(c), v) <= max(10 * scipy_misfit(c, v, kernel), 1e-9)


@pytest.mark.parametrize("kernel", KERNELS)
def test_patches_around_one_straight_hole_still_carry_the_drift(kernel):
    # A linear field lies in every local drift: the blend reproduces it
    # between the holes only if each patch's rows determine its drift.
    c, _ = vertical_grid()
    lin = c @ [1.0, -2.0, 0.5]
    m = ImplicitModel(kernel=kernel).fit(c, lin)
    assert m.report["solver"] == "partition of unity"
    t = np.random.default_rng(1).uniform([0, 0, 100], [1200, 800, 300], (500, 3))
    assert np.max(np.abs(m.predict(t) - t @ [1.0, -2.0, 0.5])) < 1e-6 * np.ptp(lin)


def refusal(fit):
    with pytest.raises(InvalidInput) as e:
        fit()
    assert str(e.value) == "singular system: RBF system not invertible"
    return " ".join(getattr(e.value, "__notes__", []))


def test_repeated_orientation_is_refused_with_its_remedy():
    rng = np.random.default_rng(0)
    c = rng.uniform(0, 1000, (600, 3))
    v = np.sin(c[:, 0] / 200) + c[:, 2] / 500
    station = [500.0, 500.0, 500.0]
    note = refusal(lambda: ImplicitModel(kernel="triharmonic", patch=100).fit(
        c, v, planes=np.array([[*station, 60.0, 200.0]]), lineations=np.array([[*station, 0.0, 110.0]])))
    # The model takes no gradient ridge, so the note names none.
    assert "drop the repeat" in note and "gradient_nugget" not in note
    assert "misses its constraints by" in note


def test_samples_too_close_for_double_precision_name_smoothing():
    # SciPy misses these rows by percents too; the smoothing the note names fits them.
    c, v = far_apart()
    note = refusal(lambda: ImplicitModel(kernel="triharmonic", patch=0).fit(c, v))
    assert "smoothing=1e-6" in note
    assert "gradient_nugget" not in note
    m = ImplicitModel(kernel="triharmonic", patch=0, smoothing=1e-6).fit(c, v)
    assert np.all(np.sign(m.predict(c)) == v)
    # A smoothing already given is to be raised.
    assert "a larger smoothing" in refusal(
        lambda: ImplicitModel(kernel="triharmonic", patch=0, smoothing=1e-30).fit(c, v))


def test_one_straight_hole_does_not_determine_a_linear_drift():
    c = straight_holes([[0, 0, 300]], 200, 1.0, 60, 45)
    v = codes(c, 90)
    note = refusal(lambda: ImplicitModel(kernel="triharmonic", patch=0).fit(c, v))
    assert "on one line" in note and "degree=0" in note
    m = ImplicitModel(degree=0, patch=0).fit(c, v)
    np.testing.assert_allclose(m.predict(c), v, atol=1e-9)
