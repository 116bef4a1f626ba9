"""Points on one line or in one plane, or within rounding or survey noise
of it, leave a linear drift free across it: on a long hole noise spreads the
points by 3e-6 of their extent, on a short hole or a small set by 4e-4 and
more, and the field then follows that noise to thousands fifty metres off.
The kriging engine refuses them as the RBF engine does, with the same note;
the Gaussian-process engine keeps a constant trend, so none gives a field
of millions fifty metres from data valued in [-1, 1]. Where the values
follow a trend that the rows do determine, a linear drift still fits."""

import re

import numpy as np
import pytest

from gralven import ImplicitModel, Structure, Variogram

from implicit_shapes import refusal_note, tangent_planes

ORIGIN = np.array([2500.0, 7100.0, 340.0])
# Unit vectors at right angles, off every axis.
ALONG = np.array([0.6, 0.48, -0.64])
ACROSS = np.array([0.8, -0.36, 0.48])
NORMAL = np.cross(ALONG, ACROSS)
CUBIC = Variogram([Structure("cubic", 1.0, 300.0)])

# Moved by up to 3e-4 on a line or plane 200 long: a spread of 3e-6 off it.
CASES = [(shape, off, orientations)
         for shape in ("line", "plane") for off in (0.0, 1e-9, 3e-4) for orientations in (False, True)]


def flat(shape, off=0.0, orientations=False, seed=0, n=40):
    """Samples valued in [-1, 1] on a line along ALONG or in the plane of
    ALONG and ACROSS, each coordinate moved by up to `off`, and with
    `orientations` three readings that lie in it: lineations along the line,
    planes of the plane."""
    rng = np.random.default_rng(seed)
    s = rng.uniform(-100, 100, (n, 2))
    points = ORIGIN + s[:, :1] * ALONG + (s[:, 1:] * ACROSS if shape == "plane" else 0.0)
    points += rng.uniform(-off, off, points.shape)
    values = rng.uniform(-1, 1, n)
    readings = {}
    if orientations and shape == "line":
        down = ALONG if ALONG[2] <= 0 else -ALONG
        plunge, trend = np.degrees(np.arcsin(-down[2])), np.degrees(np.arctan2(down[0], down[1])) % 360
        readings["lineations"] = np.c_[points[:3], np.full(3, plunge), np.full(3, trend)]
    elif orientations:
        readings["planes"] = tangent_planes(points[:3], np.tile(NORMAL, (3, 1)))
    return points, values, readings


@pytest.mark.parametrize("shape, off, orientations", CASES)
def test_kriging_refuses_a_drift_the_points_leave_free(shape, off, orientations):
    points, values, readings = flat(shape, off, orientations)
    said = ("a linear drift is not determined: the points lie "
            + ("on one line" if shape == "line" else "in one plane")
            + (" and the orientations do not leave it" if orientations else "") + "; add samples off it")
    rbf = refusal_note(lambda: ImplicitModel(kernel="triharmonic", patch=0).fit(points, values, **readings),
                       "singular system: RBF system not invertible")
    kriging = refusal_note(lambda: ImplicitModel("kriging", variogram=CUBIC).fit(points, values, **readings),
                           "singular system: potential-field system not invertible")
    assert rbf.startswith(said) and kriging.startswith(said)
    # The default RBF fit too (the triharmonic kernel where orientations
    # need it), which names the constant drift it has tried.
    default = refusal_note(lambda: ImplicitModel(kernel="triharmonic" if orientations else "biharmonic").fit(
        points, values, **readings), "singular system: RBF system not invertible")
    assert default == said + ("" if orientations else ", or give degree=0 for a constant drift, which keeps every "
                                                      "sample on its side")
    # The constant drift each note names has been tried: followed, it keeps
    # every sample and a sound field off the line. Under a long smooth
    # covariance the kriging weights are large, and points moved by noise
    # swing its field a little more.
    assert kriging == said + ", or fit a constant drift with degree=0"
    ways = [(ImplicitModel("kriging", variogram=CUBIC, degree=0), 2.0 if off < 1e-6 else 10.0)]
    if not orientations:
        ways.append((ImplicitModel(degree=0), 2.0))
    for m, bound in ways:
        m.fit(points, values, **readings)
        np.testing.assert_allclose(m.predict(points), values, atol=1e-6)
        assert np.max(np.abs(m.predict(points + 50.0 * NORMAL))) <= bound * np.max(np.abs(values))


@pytest.mark.parametrize("shape, off, orientations", CASES)
def test_gp_keeps_a_constant_trend_where_the_points_leave_a_slope_free(shape, off, orientations):
    for seed in range(1, 6):
        points, values, readings = flat(shape, off, orientations, seed)
        m = ImplicitModel("gp").fit(points, values, **readings)
        assert np.max(np.abs(m.predict(points + 50.0 * NORMAL))) <= 2.0 * np.max(np.abs(values))
        # Beyond every inducing point the field is its trend: the values' mean.
        assert m.predict([ORIGIN + 1e6 * NORMAL])[0] == pytest.approx(np.mean(values), rel=1e-12, abs=1e-15)


def test_rows_that_leave_the_line_or_plane_fit_a_linear_drift():
    # Planes across a line resolve the two axes the line leaves free.
    line, on_line, _ = flat("line")
    across = tangent_planes(line[:2], np.tile(ALONG, (2, 1)))
    m = ImplicitModel("kriging", variogram=CUBIC).fit(line, on_line, planes=across)
    np.testing.assert_allclose(m.predict(line), on_line, atol=1e-6)
    # Four samples a metre off a plane resolve the axis across it: a linear
    # field is then the drift, far beyond the data as at it.
    plane, _, _ = flat("plane")
    lifted = np.r_[plane, plane[:4] + NORMAL]
    slope = (ALONG - 2.0 * ACROSS + 5.0 * NORMAL) / 100.0
    far = ORIGIN + np.array([[1e4, 0.0, 0.0], [0.0, -1e4, 0.0], [0.0, 0.0, 1e4]])
    for model in [ImplicitModel("kriging", variogram=CUBIC), ImplicitModel("gp")]:
        model.fit(lifted, (lifted - ORIGIN) @ slope)
        np.testing.assert_allclose(model.predict(lifted), (lifted - ORIGIN) @ slope, atol=1e-6)
        np.testing.assert_allclose(model.predict(far), (far - ORIGIN) @ slope, rtol=1e-6)


# ---- thin sets whose noise is millimetres: short holes, small sets ----------------------------

SURVEYED = np.array([452_300.0, 6_913_800.0, 1_150.0])
DOWN = np.array([0.3, -0.2, -0.93]) / np.linalg.norm([0.3, -0.2, -0.93])


def short_hole(values=None, seed=3):
    """A straight hole 96 m long sampled every metre and surveyed to 3.6 mm:
    its points stray off their line by 4e-5 of its length. Valued at random
    in [-1, 1], or by `values` of the depth."""
    rng = np.random.default_rng(seed)
    depth = np.arange(0.5, 96.0, 1.0)
    points = SURVEYED + depth[:, None] * DOWN + rng.uniform(-0.0036, 0.0036, (depth.size, 3))
    return points, rng.uniform(-1, 1, depth.size) if values is None else values(depth)


def small_plane(seed=3):
    """Forty points over a square metre, 0.34 mm thick, valued at random in [-1, 1]."""
    rng = np.random.default_rng(seed)
    s = rng.uniform(-0.5, 0.5, (40, 2))
    points = SURVEYED + np.c_[s, rng.uniform(-0.00017, 0.00017, 40)]
    return points, rng.uniform(-1, 1, 40)


def fifty_metres_out(points):
    """Points 50 m beyond the sphere around the box of `points`, across the
    set's thin axes and in other directions."""
    lo, hi = points.min(axis=0), points.max(axis=0)
    u = np.random.default_rng(1).normal(size=(24, 3))
    u /= np.linalg.norm(u, axis=1, keepdims=True)
    _, _, axes = np.linalg.svd(points - points.mean(axis=0))
    return (lo + hi) / 2 + (np.linalg.norm(hi - lo) / 2 + 50.0) * np.r_[u, axes, -axes]


def aim(points):
    """What a field of values in [-1, 1] may reach 50 m outside the box: a
    drift whose change over the box's own size stays within ten times the
    values' range, plus the values."""
    return 10.0 * (1.0 + 50.0 / np.max(np.ptp(points, axis=0)))


THIN = {"short hole": short_hole, "small plane": small_plane}
CONSTANT = "or give degree=0 for a constant drift, which keeps every sample on its side"
THIN_MODELS = {
    "rbf": (lambda p, **k: ImplicitModel(**k), "singular system: RBF system not invertible",
            CONSTANT, {"degree": 0}),
    "rbf-partition": (lambda p, **k: ImplicitModel(patch=10, **k), "singular system: RBF system not invertible",
                      CONSTANT, {"degree": 0}),
    "rbf-triharmonic": (lambda p, **k: ImplicitModel(**{"kernel": "triharmonic", **k}),
                        "singular system: RBF system not invertible",
                        'or fit a constant drift with kernel="biharmonic" and degree=0 (the other kernels always '
                        "carry a linear drift), which keeps every sample on its side",
                        {"kernel": "biharmonic", "degree": 0}),
    "kriging": (lambda p, **k: ImplicitModel("kriging", variogram=Variogram(
        [Structure("spherical", 1.0, np.max(np.ptp(p, axis=0)) / 5)]), **k),
        "singular system: potential-field system not invertible", "or fit a constant drift with degree=0",
        {"degree": 0}),
}


@pytest.mark.parametrize("engine", list(THIN_MODELS))
@pytest.mark.parametrize("thin", list(THIN))
def test_a_drift_that_survey_noise_sets_is_refused_with_the_way_on(thin, engine):
    # Before, these fields reached hundreds to 10^5 fifty metres out.
    points, values = THIN[thin]()
    model, message, way, followed = THIN_MODELS[engine]
    note = refusal_note(lambda: model(points).fit(points, values), message)
    shape = "one line" if thin == "short hole" else "one plane"
    assert re.fullmatch(r"a linear drift is not determined: the points lie off " + shape + r" by at most "
                        r"\d\.\de-\d of their extent, and as far across it as that extent the field fitted to them "
                        r"reaches \d+ times the values' half-range; add samples off it, " + re.escape(way), note), note
    reach = float(re.search(r"reaches (\d+) times", note).group(1))
    assert reach > 10
    # The way on, followed, honours every sample and keeps the field near
    # the values fifty metres out.
    m = model(points, **followed).fit(points, values)
    np.testing.assert_allclose(m.predict(points), values, atol=1e-6)
    assert np.max(np.abs(m.predict(fifty_metres_out(points)))) <= aim(points)


@pytest.mark.parametrize("thin", list(THIN))
def test_gp_keeps_a_constant_trend_where_survey_noise_sets_the_slope(thin):
    points, values = THIN[thin]()
    m = ImplicitModel("gp").fit(points, values)
    assert np.max(np.abs(m.predict(fifty_metres_out(points)))) <= aim(points)
    # Beyond every inducing point the field is its trend: the values' mean.
    far = points.mean(axis=0) + 1e6 * np.linalg.svd(points - points.mean(axis=0))[2][-1]
    assert m.predict([far])[0] == pytest.approx(np.mean(values), rel=1e-12, abs=1e-15)


@pytest.mark.parametrize("engine", ["rbf", "rbf-triharmonic", "kriging", "gp"])
def test_a_trend_the_values_follow_along_a_short_hole_still_fits(engine):
    # Values that follow the distance along the hole to a contact at 48 m
    # determine the drift: across the hole it stays nearly flat, the
    # millimetres of noise tilting it by tenths of the values over 50 m.
    points, values = short_hole(values=lambda depth: (depth - 48.0) / 48.0)
    m = ImplicitModel("gp") if engine == "gp" else THIN_MODELS[engine][0](points)
    m.fit(points, values)
    across = np.cross(DOWN, [0.0, 0.0, 1.0])
    across /= np.linalg.norm(across)
    for offset in (50.0 * across, 50.0 * np.cross(DOWN, across)):
        np.testing.assert_allclose(m.predict(points + offset), values, atol=0.5)
