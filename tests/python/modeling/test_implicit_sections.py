"""A linear drift across a drill section, a fence or a single hole is set by
the holes' curves, and is refused; across a flat-lying unit it is what the
data say, whether holes cross the unit at their dip or give it one sample
each, and so it is across groups of holes drilled over volumes however far
apart. Sets are told apart by what they are, not by the proportions of
their box."""

import warnings

import numpy as np
import pytest

from gralven import ImplicitModel, Structure, Variogram
from gralven.errors import InvalidInput

from implicit_shapes import section_refusal

ORIGIN = np.array([452_300.0, 6_913_800.0, 1_150.0])


def grid(extent, spacing, along=None):
    """Collars (x, y) on a grid over `extent`, `along` apart along x
    (`spacing` when not given) and `spacing` apart along y."""
    along = along or spacing
    x, y = np.meshgrid(np.arange(0.0, extent + along / 2, along), np.arange(0.0, extent + spacing / 2, spacing))
    return x.ravel(), y.ravel()


def contact(x, y, shape):
    """Depth of a contact about 15 m down: flat, dipping 3 degrees, or undulating."""
    if shape == "flat":
        return np.full_like(x, -15.0)
    if shape == "dipping":
        return -15.0 + np.tan(np.radians(3.0)) * (x - 500.0)
    return -15.0 + 4.0 * np.sin(x / 230.0) + 3.0 * np.cos(y / 170.0)


def one_midpoint(shape="flat", signed=False, extent=1000.0, along=None):
    """Vertical holes 30 m deep on a 100 m grid (or in rows 100 m apart,
    `along` apart along them), through a contact about 15 m down: the upper
    unit's midpoint in one hole, the lower unit's in the next, coded +1/-1 or
    valued by their signed distance to the contact over its 7.5 m."""
    x, y = grid(extent, 100.0, along)
    c = contact(x, y, shape)
    upper = np.arange(x.size) % 2 == 0
    z = np.where(upper, c + 7.5, c - 7.5)
    values = (z - c) / 7.5 if signed else np.where(upper, 1.0, -1.0)
    return ORIGIN + np.c_[x, y, z], values, lambda q: contact(q[:, 0] - ORIGIN[0], q[:, 1] - ORIGIN[1], shape)


def angled(dip, sampling, extent=1400.0):
    """Holes 100 m long dipping `dip` degrees towards azimuth 30 on a 200 m
    grid, collared on ground parallel to a contact dipping 2 degrees 25 m
    below it, sampled every 2 m, as 10 m composites, or at the midpoints of
    the units above and below the contact."""
    x, y = grid(extent, 200.0)
    t, d, a = np.tan(np.radians(2.0)), np.radians(dip), np.radians(30.0)
    u = np.array([np.cos(d) * np.sin(a), np.cos(d) * np.cos(a), -np.sin(d)])
    points = []
    for cx, cy in zip(x, y):
        crossing = 25.0 / (np.sin(d) - t * u[0])  # down the hole to the contact
        s = {"every": np.arange(1.0, 100.0, 2.0), "composites": np.arange(5.0, 100.0, 10.0),
             "midpoints": np.array([crossing / 2, (crossing + 100.0) / 2])}[sampling]
        points.append(np.array([cx, cy, -t * cx]) + np.outer(s, u))
    points = np.concatenate(points)
    codes = np.sign(points[:, 2] - (-t * points[:, 0] - 25.0))
    return ORIGIN + points, codes, lambda q: -t * (q[:, 0] - ORIGIN[0]) - 25.0


def kept_on_their_unit(model, points, depth_of_contact, seed=7):
    """The shares of points 25 to 60 m above and below the contact, beside
    the samples, that the field puts on their unit."""
    rng = np.random.default_rng(seed)
    xy = points[rng.integers(0, len(points), 500), :2] + rng.uniform(-50, 50, (500, 2))
    xy = np.clip(xy, points[:, :2].min(axis=0), points[:, :2].max(axis=0))
    base = depth_of_contact(np.c_[xy, np.zeros(len(xy))]) + ORIGIN[2]
    shares = []
    for side in (1.0, -1.0):
        q = np.c_[xy, base + side * rng.uniform(25, 60, len(xy))]
        shares.append(np.mean(np.sign(model.predict(q)) == side))
    return shares


ENGINES = {
    "biharmonic": lambda: ImplicitModel(),
    "triharmonic": lambda: ImplicitModel(kernel="triharmonic"),
    "thin-plate": lambda: ImplicitModel(kernel="thin-plate"),
    "kriging": lambda: ImplicitModel("kriging", variogram=Variogram([Structure("spherical", 1.0, 300.0)])),
    "gp": lambda: ImplicitModel("gp"),
}


@pytest.mark.parametrize("engine", list(ENGINES))
@pytest.mark.parametrize("shape, signed, along", [("flat", False, None), ("dipping", True, None),
                                                  ("undulating", False, None), ("undulating", False, 25.0)],
                         ids=["flat", "dipping-distances", "undulating", "undulating-rows"])
def test_one_midpoint_a_hole_keeps_the_drift_its_offsets_set(engine, shape, signed, along):
    # Before, every rbf and kriging fit was refused as lying near one plane
    # (the flat set at 7.6e-3 of its extent, its field reaching 130 times the
    # codes' half-range one extent up), and gp kept a constant trend: 0.15 of
    # the points below the contact stayed on their unit. Holes 25 m apart
    # along rows 100 m apart chain along the rows as a hole's samples do.
    points, values, depth = one_midpoint(shape, signed, along=along)
    m = ENGINES[engine]().fit(points, values)
    assert np.all(np.sign(m.predict(points)) == np.sign(values))
    assert min(kept_on_their_unit(m, points, depth)) >= 0.95


@pytest.mark.parametrize("engine", list(ENGINES))
@pytest.mark.parametrize("dip, sampling", [(25, "composites"), (30, "every"), (30, "midpoints"), (45, "composites")])
def test_holes_crossing_a_flat_unit_at_their_dip_keep_the_drift(engine, dip, sampling):
    # Before, holes at 25 to 45 degrees were refused by every rbf and kriging
    # fit, their nearest samples lying nearer along the unit than across it;
    # gp kept a constant trend, 0.01 to 0.6 of the points below on their unit.
    if engine == "kriging" and sampling == "every":
        pytest.skip("a dense kriging system of 3,200 rows is the rbf fits' job here")
    points, codes, depth = angled(dip, sampling)
    m = ENGINES[engine]().fit(points, codes)
    assert np.mean(np.sign(m.predict(points)) == codes) >= (0.99 if engine == "gp" else 1.0)
    assert min(kept_on_their_unit(m, points, depth)) >= 0.95


def far_groups():
    """Six groups of nine vertical holes on a 100 m grid, 300 m deep and
    sampled every 10 m, 5 km apart along one line, coded about an undulating
    contact 150 m down, without contacts."""
    points = []
    for g in range(6):
        for i in range(3):
            for j in range(3):
                z = -np.arange(5.0, 300.0, 10.0)
                points.append(np.c_[np.full_like(z, 5000.0 * g + 100.0 * i), np.full_like(z, 100.0 * j), z])
    points = np.concatenate(points)
    surface = lambda q: -150.0 + 10 * np.sin(q[:, 0] / 300.0) + 8 * np.cos(q[:, 1] / 200.0)
    return ORIGIN + points, np.sign(points[:, 2] - surface(points)), surface


@pytest.mark.parametrize("engine", list(ENGINES))
def test_far_groups_of_drilled_volumes_keep_the_drift(engine):
    # Before, every rbf fit was refused as lying near one plane at 5.4e-3
    # of the line's 25 km: each group is a volume drilled 200 m across.
    points, codes, surface = far_groups()
    m = ENGINES[engine]().fit(points, codes)
    rng = np.random.default_rng(3)
    q = points + rng.normal(0.0, 30.0, points.shape)
    truth = np.sign(q[:, 2] - ORIGIN[2] - surface(q - ORIGIN))
    assert np.mean(np.sign(m.predict(q)) == truth) >= 0.97


def fence(bend, across=45.0):
    """Five vertical holes 100 m apart, 250 m deep, sampled every 2 m, bent
    one way across the fence (`bend` of its 400 m at their ends), coded
    about a contact dipping 15 degrees along the fence and `across` degrees
    across it, with a contact point where each hole crosses it; and the
    fence's normal."""
    a = np.radians(30.0)
    along, normal = np.array([np.sin(a), np.cos(a), 0.0]), np.array([np.cos(a), -np.sin(a), 0.0])
    s = np.arange(1.0, 250.0, 2.0)
    points, codes, picks = [], [], []
    for i in range(5):
        off = bend * 400.0 * (s / 250.0) ** 2
        p = np.outer(np.full_like(s, 100.0 * i), along) + np.outer(off, normal) - np.outer(s, [0.0, 0.0, 1.0])
        c = np.sign(-s - (-120.0 + np.tan(np.radians(15.0)) * (100.0 * i - 200.0) + np.tan(np.radians(across)) * off))
        points.append(p)
        codes.append(c)
        picks += [(p[k] + p[k + 1]) / 2 for k in np.flatnonzero(np.diff(c))]
    return ORIGIN + np.concatenate(points), np.concatenate(codes), ORIGIN + np.array(picks), normal


def short_hole_groups(patch):
    """Six groups of three vertical holes 20 m long, 100 m apart, the groups
    5 km apart along one line, their collars up to 50 m off it: a row of
    groups across whose line the holes run."""
    rng = np.random.default_rng(2)
    points, codes = [], []
    for g in range(6):
        for h in range(3):
            z = -(np.arange(20.0) + 0.5)
            points.append(np.c_[np.full(20, 5000.0 * g + 100.0 * h), np.full(20, rng.uniform(-50, 50)), z])
            codes.append(np.sign(z + 8.0 + 4.0 * rng.uniform()))
    return ORIGIN + np.concatenate(points), np.concatenate(codes), None, np.array([0.0, 1.0, 0.0])


SECTIONS = {
    # Before, the triharmonic default fitted these silently past the 5e-2 of
    # their extent the old rule stopped at (5.4e-2 and 6.5e-2 here), keeping
    # 0.82 and 0.81 of the codes 0 to 50 m to one side.
    "fence 5.4e-2": lambda: fence(0.4),
    "fence 6.5e-2": lambda: fence(0.6),
    # Holes that cross the least spread axis still run within the plane of
    # the next: a row of groups of short holes.
    "short holes in a row": lambda: short_hole_groups(None),
}


@pytest.mark.parametrize("kwargs", [{"kernel": "triharmonic"}, {"kernel": "triharmonic", "patch": 20}],
                         ids=["default", "patch=20"])
@pytest.mark.parametrize("name", list(SECTIONS))
def test_sections_past_any_ratio_are_refused_with_a_way_on_that_carries_them(name, kwargs):
    points, codes, picks, normal = SECTIONS[name]()
    with pytest.raises(InvalidInput) as e:
        ImplicitModel(**kwargs).fit(points, codes, boundaries=picks)
    said = section_refusal(str(e.value))
    assert said is not None and said["kind"] == "section", str(e.value)
    assert said["way"].startswith('or fit a constant drift with kernel="biharmonic" and degree=0')
    m = ImplicitModel(degree=0, **{k: v for k, v in kwargs.items() if k != "kernel"}).fit(
        points, codes, boundaries=picks)
    assert np.all(np.sign(m.predict(points)) == codes)
    rng = np.random.default_rng(5)
    d = rng.uniform(0.0, 50.0, len(points))[:, None]
    for side in (1.0, -1.0):
        assert np.mean(np.sign(m.predict(points + side * d * normal)) == codes) >= 0.9


def test_the_refusal_says_what_set_the_drift():
    # Before, the refusal was headed "singular system: RBF system not
    # invertible" though the system solved, and said a hole curving in one
    # plane lay "on one line".
    s = np.arange(0.5, 300.0, 1.0)
    surveyed = np.random.default_rng(1).uniform(-0.01, 0.01, (s.size, 3))
    hole = ORIGIN + np.c_[5.0 * (s / 300.0) ** 2, 0.5 * s, -np.sqrt(0.75) * s] + surveyed
    codes = np.where(s < 120, 1.0, np.where(s < 200, -1.0, 1.0))
    with pytest.raises(InvalidInput) as e:
        ImplicitModel(kernel="triharmonic").fit(hole, codes)
    text = str(e.value)
    assert text.startswith("insufficient data: a linear drift across a hole is set by its curve; the samples run "
                           "along one hole, or one line of holes, and leave a straight line by at most "), text
    assert "not invertible" not in text and "on one line" not in text


def parallel_holes_in_stretches(seed=4):
    """Fourteen holes drilled 60 degrees towards 270 over 1.5 km by 0.9 km,
    each sampled every metre only in stretches 10 to 40 m long, 10 to 60 m
    apart (as where only the mineralised core was assayed), coded about an
    undulating contact 120 m down: every hole runs within the plane normal to
    y, along which the holes spread less than along x."""
    rng = np.random.default_rng(seed)
    d = np.radians(60.0)
    u = np.array([-np.cos(d), 0.0, -np.sin(d)])
    points = []
    for cx, cy in rng.uniform(0.0, [1500.0, 900.0], (14, 2)):
        s, depth = [], rng.uniform(0.0, 20.0)
        while depth < 250.0:
            stretch = rng.uniform(10.0, 40.0)
            s.append(np.arange(depth, min(depth + stretch, 250.0), 1.0))
            depth += stretch + rng.uniform(10.0, 60.0)
        points.append(np.array([cx, cy, 0.0]) + np.outer(np.concatenate(s), u))
    points = np.concatenate(points)
    surface = -120.0 + 10.0 * np.sin(points[:, 0] / 250.0) + 8.0 * np.cos(points[:, 1] / 300.0)
    return ORIGIN + points, np.sign(points[:, 2] - surface)


@pytest.mark.parametrize("kernel", ["biharmonic", "triharmonic", "thin-plate"])
def test_parallel_holes_sampled_in_stretches_are_a_volume(kernel):
    # Holes sampled in stretches break into many chains; before, the search
    # for the next hole ended among a hole's own stretches, the spacing of
    # the holes read as infinite, and volumes of near-parallel holes (real
    # ones at Forrestania and Babbitt among them) were refused as sections.
    points, codes = parallel_holes_in_stretches()
    m = ImplicitModel(kernel=kernel).fit(points, codes)
    assert np.all(np.sign(m.predict(points)) == codes)
