"""Points on one line or in one plane, or within rounding or survey noise
of it, leave a linear drift free across it: on a long hole noise spreads the
points by 3e-6 of their extent, on a short hole or a small set by 4e-4 and
more, and the field then follows that noise to thousands fifty metres off.
The kriging engine refuses them as the RBF engine does, with the same note;
the Gaussian-process engine keeps a constant trend, so none gives a field
of millions fifty metres from data valued in [-1, 1]. Where the values
follow a trend that the rows do determine, a linear drift still fits.
Sections (holes drilled down one plane, straying off it by metres) and
single holes are judged alike, by their largest offset, the quantity the
refusal reports."""

import re
from pathlib import Path

import numpy as np
import pytest

from gralven import ImplicitModel, Structure, Variogram
from gralven.errors import InvalidInput

from implicit_shapes import refusal_note, section_refusal, tangent_planes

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
    "rbf": (lambda p, **k: ImplicitModel(**k), CONSTANT, {"degree": 0}),
    "rbf-partition": (lambda p, **k: ImplicitModel(patch=10, **k), CONSTANT, {"degree": 0}),
    "rbf-triharmonic": (lambda p, **k: ImplicitModel(**{"kernel": "triharmonic", **k}),
                        'or fit a constant drift with kernel="biharmonic" and degree=0 (the other kernels always '
                        "carry a linear drift), which keeps every sample on its side",
                        {"kernel": "biharmonic", "degree": 0}),
    "kriging": (lambda p, **k: ImplicitModel("kriging", variogram=Variogram(
        [Structure("spherical", 1.0, np.max(np.ptp(p, axis=0)) / 5)]), **k),
        "or fit a constant drift with degree=0", {"degree": 0}),
}


def refused_text(fit):
    """The text of the refusal of `fit()`, notes included."""
    with pytest.raises(InvalidInput) as e:
        fit()
    return "; ".join([str(e.value), *getattr(e.value, "__notes__", [])])


@pytest.mark.parametrize("engine", list(THIN_MODELS))
@pytest.mark.parametrize("thin", list(THIN))
def test_a_drift_that_survey_noise_sets_is_refused_with_the_way_on(thin, engine):
    # Before, these fields reached hundreds to 10^5 fifty metres out. The
    # short hole is a hole within noise of its line; the small plane's lone
    # samples leave it by noise their values do not follow.
    points, values = THIN[thin]()
    model, way, followed = THIN_MODELS[engine]
    text = refused_text(lambda: model(points).fit(points, values))
    said = section_refusal(text)
    assert said is not None, text
    assert said["kind"] == ("hole" if thin == "short hole" else "lone") and said["way"] == way, text
    assert said["reach"] > 10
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


# ---- sections: holes drilled down one plane, straying off it by metres --------------------------
#
# Holes drilled down one section curve off it by metres, the same way or
# alternately. A linear drift across the section is then set by those
# strays: where the curve follows the depth, it stands in for the depth at
# which the code changes, and the fitted field puts one code on each side of
# the section, 50 m out. The pattern of a section should carry across it:
# the contact dips in the section, so the code 50 m either side is the
# sample's own.

SECTION = np.array([452_300.0, 6_913_800.0, 1_150.0])


def section(curve, alternate=False, azimuth=30.0):
    """Six holes 300 m long at 60 degrees down one vertical section at
    `azimuth`, collars 60 m apart, sampled every 2 m, their ends `curve` m off
    it (all to one side, or alternately), coded +1 above a contact dipping 22
    degrees in the section and -1 below; and the section's normal."""
    a = np.radians(azimuth)
    along, normal = np.array([np.sin(a), np.cos(a), 0.0]), np.array([np.cos(a), -np.sin(a), 0.0])
    s = np.arange(1.0, 300.0, 2.0)
    points, codes = [], []
    for i in range(6):
        u, z = 60.0 * i + 0.5 * s, -np.sqrt(3.0) / 2.0 * s
        off = (-1.0) ** i * curve if alternate else curve
        points.append(SECTION + np.outer(u, along) + np.outer(z, [0.0, 0.0, 1.0]) + np.outer(off * (s / 300) ** 2, normal))
        codes.append(np.where(z >= -60.0 + 0.4 * u, 1.0, -1.0))
    return np.concatenate(points), np.concatenate(codes), normal


def kept(model, points, codes, normal, distance=50.0):
    """The shares of the samples whose code the field keeps `distance` along
    `normal`, on one side and on the other."""
    return [np.mean(np.sign(model.predict(points + side * distance * normal)) == codes) for side in (1.0, -1.0)]


def largest_offset(points, shape="plane"):
    """The points' largest distance off their best-fit plane or line, over
    the longest side of their box, as a refusal writes it."""
    centred = points - points.mean(axis=0)
    across = np.linalg.svd(centred)[2][1 if shape == "line" else 2:]
    off = np.max(np.linalg.norm(centred @ across.T, axis=1)) / np.max(np.ptp(points, axis=0))
    mantissa, exponent = f"{off:.1e}".split("e")
    return f"{mantissa}e{int(exponent)}"


WAYS = {"or give degree=0 for a constant drift, which keeps every sample on its side": {"degree": 0},
        'or fit a constant drift with kernel="biharmonic" and degree=0 (the other kernels always carry a linear '
        "drift), which keeps every sample on its side": {"kernel": "biharmonic", "degree": 0},
        "or fit a constant drift with degree=0": {"degree": 0},
        "or fit a constant drift with degree=0 and spherical structures of the same ranges":
            {"degree": 0, "variogram": Variogram([Structure("spherical", 1.0, 300.0)])}}


def fit_or_way_on(make, engine, points, values, **readings):
    """The model `make()` fits to the points, or, when the fit is refused for
    a drift the holes' strays set across their plane or line, the model the
    refusal's way on gives (none when it names none), with what the refusal
    said (see section_refusal)."""
    try:
        return make().fit(points, values, **readings), None
    except InvalidInput as e:
        text = "; ".join([str(e), *getattr(e, "__notes__", [])])
    said = section_refusal(text)
    assert said and (said["way"] is None or said["way"] in WAYS), text
    return (make(**WAYS[said["way"]]).fit(points, values, **readings) if said["way"] else None), said


CUBIC_300 = Variogram([Structure("cubic", 1.0, 300.0)])
SECTION_MODELS = {
    "rbf": (lambda **k: ImplicitModel(**k), "rbf"),
    "rbf-triharmonic": (lambda **k: ImplicitModel(**{"kernel": "triharmonic", **k}), "rbf"),
    "kriging": (lambda **k: ImplicitModel("kriging", **{"variogram": CUBIC_300, **k}), "kriging"),
}


@pytest.mark.parametrize("engine", list(SECTION_MODELS) + ["gp"])
@pytest.mark.parametrize("curve, alternate", [(3.0, False), (10.0, False), (40.0, False), (1.0, True)],
                         ids=["3 m one way", "10 m one way", "40 m one way", "1 m alternately"])
def test_a_section_carries_its_pattern_across_it(curve, alternate, engine):
    # Before, the fields kept 0.06 of the codes on one side and 0.94 on the
    # other (the kriging one 0.10 and 0.94 with alternate curves); the gp
    # engine alike.
    points, codes, normal = section(curve, alternate)
    if engine == "gp":
        m = ImplicitModel("gp").fit(points, codes)
    else:
        make, kind = SECTION_MODELS[engine]
        m, _ = fit_or_way_on(make, kind, points, codes)
        assert m is not None
        np.testing.assert_array_equal(np.sign(m.predict(points)), codes)
    assert min(kept(m, points, codes, normal)) >= 0.9


def copper_creek(holes):
    """The samples and contacts of Copper Creek holes `holes`."""
    d = np.load(Path(__file__).parent / "data" / "copper_creek_pqd.npz")
    return (d["points"][np.isin(d["hole"], holes)], d["values"][np.isin(d["hole"], holes)],
            d["contacts"][np.isin(d["contact_hole"], holes)])


# Three real fences of holes within 5 m of one plane, and one real hole.
FENCES = {"AH-5, NE-8, RAE-11-054": (["AH-5", "NE-8", "RAE-11-054"], "plane"),
          "CA38_PLUS_6, FCD-23-023, FCD-23-027": (["CA38_PLUS_6", "FCD-23-023", "FCD-23-027"], "plane"),
          "CA38_PLUS_7, CA40_PLUS_7, HN-17": (["CA38_PLUS_7", "CA40_PLUS_7", "HN-17"], "plane"),
          "NE-1": (["NE-1"], "line")}
# A spherical structure of a few hundred metres: a cubic one is so smooth
# that with contacts centimetres from samples even its constant-drift fit
# swings far beyond the codes, and no way on is named.
SPHERICAL_300 = Variogram([Structure("spherical", 1.0, 300.0)])


@pytest.mark.parametrize("engine", ["rbf", "rbf-triharmonic", "kriging"])
@pytest.mark.parametrize("fence", list(FENCES))
def test_real_fences_are_refused_with_a_way_on_that_carries_them(fence, engine):
    # Before, each fitted silently with its zero level along the fence: 0.12
    # and 0.88 of the codes kept 50 m either side of the first, 0.80 and 0.20
    # of the second, 0.69 and 0.31 of the third; the single hole reached 2e5
    # to 9e5 half-ranges one extent across with the r^3 kernel and kriging.
    holes, shape = FENCES[fence]
    points, codes, contacts = copper_creek(holes)
    make, kind = SECTION_MODELS[engine]
    if engine == "kriging":
        make = lambda **k: ImplicitModel("kriging", variogram=SPHERICAL_300, **k)
    m, said = fit_or_way_on(make, kind, points, codes, boundaries=contacts)
    # What the refusal reports is what it measured: the rows' largest
    # distance off their plane or line over their extent.
    rows = np.r_[points, contacts]
    assert said is not None and said["off"] == largest_offset(rows, shape), said
    assert said["kind"] == ("hole" if shape == "line" else "section")
    assert m is not None
    np.testing.assert_array_equal(np.sign(m.predict(points)), codes)
    axes = np.linalg.svd(rows - rows.mean(axis=0))[2]
    if shape == "plane":
        assert min(kept(m, points, codes, axes[-1])) >= 0.6
    # Beside the data the way on stays near the codes.
    for across in axes[1:] if shape == "line" else axes[2:]:
        assert np.max(np.abs(m.predict(np.r_[points + 50 * across, points - 50 * across]))) <= 2.0


def fan(bend, seed=0):
    """Five holes fanned from one collar down a vertical plane, 200 m long,
    sampled every 2 m, their ends bent `bend` m off it alternately, valued at
    random in [-1, 1]: their largest offset is below 1e-3 of their extent,
    their spread across beside along above it."""
    rng = np.random.default_rng(seed)
    a = np.radians(30.0)
    along, normal = np.array([np.sin(a), np.cos(a), 0.0]), np.array([np.cos(a), -np.sin(a), 0.0])
    s = np.arange(1.0, 200.0, 2.0)
    points = np.concatenate([
        SECTION + np.outer(s * np.cos(d), along) - np.outer(s * np.sin(d), [0.0, 0.0, 1.0])
        + np.outer((-1) ** i * bend * (s / 200) ** 2, normal)
        for i, d in enumerate(np.radians(np.linspace(40, 140, 5)))])
    return points, rng.uniform(-1, 1, len(points))


@pytest.mark.parametrize("engine", list(SECTION_MODELS))
@pytest.mark.parametrize("bend", [0.15, 0.25])
def test_the_check_measures_the_offset_it_reports(bend, engine):
    # Before, the check began from a ratio of spreads, which these fans pass
    # while their largest offset (5.8e-4 and 9.7e-4) is under the 1e-3 the
    # help spoke of: they fitted unprobed, reaching 260 to 4e4 half-ranges
    # one extent across.
    points, values = fan(bend)
    assert np.std((points - points.mean(axis=0)) @ np.linalg.svd(points - points.mean(axis=0))[2].T, axis=0)[-1] > \
        1e-3 * np.std((points - points.mean(axis=0)) @ np.linalg.svd(points - points.mean(axis=0))[2][0])
    make, kind = SECTION_MODELS[engine]
    m, said = fit_or_way_on(make, kind, points, values)
    assert said is not None and said["kind"] == "section" and said["off"] == largest_offset(points), said
    # Under a cubic covariance of 300 m, random values along close samples
    # swing a constant drift's field far beyond them too; kriging names the
    # spherical structures of the same ranges that carry it (before, it
    # named no way on).
    assert m is not None
    np.testing.assert_allclose(m.predict(points), values, atol=1e-6)


def gp_section(azimuth, seed=5):
    """Three holes 300 m long at 60 degrees down a vertical section at
    `azimuth` (degrees from x towards y), collars 100 m apart, sampled every
    2 m, surveyed to 3 cm, coded +1 above a contact dipping in the section;
    and the section's normal."""
    rng = np.random.default_rng(seed)
    a = np.radians(azimuth)
    along, normal = np.array([np.cos(a), np.sin(a), 0.0]), np.array([-np.sin(a), np.cos(a), 0.0])
    s = np.arange(1.0, 301.0, 2.0)
    points, codes = [], []
    for i in range(3):
        u, z = 100.0 * i + 0.5 * s, -np.sqrt(3.0) / 2.0 * s
        points.append(SECTION + np.outer(u, along) + np.outer(z, [0.0, 0.0, 1.0]))
        codes.append(np.where(z >= -180.0 + 0.4 * u, 1.0, -1.0))
    points = np.concatenate(points)
    return points + rng.uniform(-0.03, 0.03, points.shape), np.concatenate(codes), normal


@pytest.mark.parametrize("azimuth", [0.0, 37.0, 60.0, 120.0])
def test_gp_fits_a_section_alike_at_any_azimuth(azimuth):
    # Before, along a grid line the ranges started from the extents along x,
    # y and z, so the one across the section was that of the survey noise:
    # the optimiser kept a range of 2 cm there and fitted a flat field, 197
    # of 450 samples on the wrong side; turned 37 degrees, none. With ranges
    # along x, y and z the fit still hung on the azimuth: at 60 and 120
    # degrees 0.76 to 0.87 of the samples kept their code 50 m off the
    # section, against 0.92 to 0.99 at 0 and 37; the section's own axes keep
    # 0.99 to 1 at every azimuth.
    points, codes, normal = gp_section(azimuth)
    m = ImplicitModel("gp").fit(points, codes)
    assert np.sum(np.sign(m.predict(points)) != codes) == 0
    assert min(kept(m, points, codes, normal)) >= 0.9
    assert min(m.report["lengthscales"]) > 10.0
