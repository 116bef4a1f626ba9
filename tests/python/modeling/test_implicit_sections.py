"""A linear drift across a drill section, a fence or a single hole is set by
the holes' curves, and is refused; across a flat-lying unit it is what the
data say, whether holes cross the unit at their dip or give it one sample
each, and so it is across groups of holes drilled over volumes however far
apart. Sets are told apart by what they are, not by the proportions of
their box."""

import warnings
from pathlib import Path

import numpy as np
import pytest

from gralven import ImplicitModel, Structure, Variogram
from gralven.errors import InvalidInput

from implicit_shapes import corners, lone_ribbon, section_refusal, tangent_planes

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


# ---- real lines of holes: the holes beside them are the truth ----------------------------------

DATA = Path(__file__).parent / "data"


def tom_zone_lines():
    """The Tom Zone units (data/README.md) by hole: TSBF and TSGF share the
    holes and points; a contact belongs to the hole of its nearest sample."""
    tsgf = np.load(DATA / "tom_zone_tsgf.npz")
    tsbf = np.load(DATA / "tom_zone_unit.npz")
    points, hole = tsgf["points"], tsgf["hole"]
    nearest = np.argmin(np.linalg.norm(tsbf["contacts"][:, None, :] - points[None, :, :], axis=2), axis=1)
    return {"TSBF": (points, tsbf["values"], hole, tsbf["contacts"], hole[nearest]),
            "TSGF": (points, tsgf["values"], hole, tsgf["contacts"], tsgf["contact_hole"])}


def real_line(unit, holes, stretches=None, composites=None):
    """The samples and contacts of `holes`, and the samples of the other
    holes 12.5 to 62.5 m off the vertical plane the line runs in, within its
    extent along and down it: the codes a fit of the line should carry to
    them. With `stretches` (kept, left out), each hole keeps only stretches
    of its samples, as where only parts of it were assayed; with
    `composites`, that many samples spread evenly down each hole, and no
    contacts."""
    points, values, hole, contacts, contact_hole = tom_zone_lines()[unit]
    on_line = np.isin(hole, holes)
    if stretches:
        kept, left = stretches
        for h in holes:
            rows = np.flatnonzero(hole == h)
            on_line[rows[np.arange(rows.size) % (kept + left) >= kept]] = False
    if composites:
        for h in holes:
            rows = np.flatnonzero(hole == h)
            on_line[np.setdiff1d(rows, rows[np.linspace(0, rows.size - 1, composites).astype(int)])] = False
        contact_hole = np.array([], dtype=hole.dtype)
    line = points[on_line]
    centre = line.mean(axis=0)
    along = np.linalg.svd(line[:, :2] - centre[:2])[2][0]
    along, normal = np.r_[along, 0.0], np.r_[-along[1], along[0], 0.0]
    t, w = (points - centre) @ along, (points - centre) @ normal
    beside = (~np.isin(hole, holes) & (np.abs(w) >= 12.5) & (np.abs(w) <= 62.5)
              & (t >= t[on_line].min()) & (t <= t[on_line].max())
              & (points[:, 2] >= line[:, 2].min()) & (points[:, 2] <= line[:, 2].max()))
    picks = contacts[np.isin(contact_hole, holes)] if not composites else None
    return line, values[on_line], picks, points[beside], values[beside]


REAL_LINES = {
    # Seven short holes within 12.5 m of a plane, coded about the unit's
    # contacts. Before, the default fit put one side all +1 at 50 m and kept
    # 0.52 of the codes of the holes beside, where the constant drift keeps
    # 0.93 and the majority code 0.97.
    "seven holes": ("TSBF", ["TS001", "TS041", "TS17-005", "TS18-004", "TS18-007", "TS18-011", "TS21-001"], None),
    # Holes that cross their 12.5 m window at 20 to 50 degrees: before, they
    # were taken to leave its plane, and the fit kept 0.31 (0.83).
    "steep holes": ("TSBF", ["TRC20-003", "TS020", "TS039", "TU037", "TU077"], None),
    # Three short holes drilled from one station beside four others: before,
    # the station's holes a metre apart set the spacing, and the fits kept
    # 0.56 and 0.57 (0.72).
    "holes from one pad": ("TSBF", ["TS023", "TS086", "TS23-007", "TU020", "TU067", "TU068", "TYK004"], None),
    # Four holes assayed in stretches of three samples in seven: before, the
    # triharmonic fit kept 0.45 (0.67).
    "holes in stretches": ("TSBF", ["TS004", "TU045", "TU049", "TYK007"], (3, 4)),
    # Holes of a few composites each, too few to chain: before, they were
    # judged as lone samples by their spacing down each hole, a volume, and
    # the fits kept 0.46 and 0.27 (0.85), and 0.36 and 0.41 (0.86).
    "holes of five composites": ("TSBF", ["TS012", "TS018", "TU015", "TU070", "TU071", "TU079"], None, 5),
    "holes of three composites": ("TSBF", ["TRC20-002", "TRC20-003", "TS020", "TS18-008", "TS22-009", "TU037",
                                           "TU064", "TU077"], None, 3),
}


@pytest.mark.parametrize("kernel", ["biharmonic", "triharmonic"])
@pytest.mark.parametrize("name", list(REAL_LINES))
def test_real_lines_of_holes_are_refused_with_a_way_on_that_keeps_the_holes_beside(name, kernel):
    points, codes, contacts, beside, truth = real_line(*REAL_LINES[name])
    try:
        ImplicitModel(kernel=kernel).fit(points, codes, boundaries=contacts)
        said = None
    except InvalidInput as e:
        said = section_refusal(str(e))
        assert said is not None, str(e)
    way = ImplicitModel(degree=0).fit(points, codes, boundaries=contacts)
    kept_by_way = np.mean(np.sign(way.predict(beside)) == truth)
    if said is None:
        # A fit that is kept keeps the holes beside at least as well.
        m = ImplicitModel(kernel=kernel).fit(points, codes, boundaries=contacts)
        assert np.mean(np.sign(m.predict(beside)) == truth) >= kept_by_way - 0.02
    else:
        assert said["way"].startswith("or give degree=0" if kernel == "biharmonic" else
                                      'or fit a constant drift with kernel="biharmonic" and degree=0')
        assert np.all(np.sign(way.predict(points)) == codes)


@pytest.mark.parametrize("kernel", ["biharmonic", "triharmonic"])
def test_a_ribbon_of_lone_samples_coded_by_depth_keeps_its_codes_across(kernel):
    # Before, the plane of such ribbons tilted a few degrees towards the
    # depth, the offsets across it "explained" the codes, and some fitted
    # silently: with seed 4, 0.33 of the codes kept 25 to 50 m across.
    for seed in range(12):
        points, codes, normal = lone_ribbon(seed)
        points = ORIGIN + points
        if len(np.unique(codes)) < 2:
            continue
        try:
            m = ImplicitModel(kernel=kernel).fit(points, codes)
        except InvalidInput as e:
            said = section_refusal(str(e))
            assert said is not None and said["way"] is not None, str(e)
            m = ImplicitModel(degree=0).fit(points, codes)
        rng = np.random.default_rng(seed)
        for side in (1.0, -1.0):
            moved = points + side * rng.uniform(25.0, 50.0, (len(points), 1)) * normal
            assert np.mean(np.sign(m.predict(moved)) == codes) >= 0.6, seed


def fence_of_holes(holes, across, seed):
    """`holes` vertical holes 200 m long along a line 100 m apart, their
    collars 1 to 10 m off it, sampled every 2 m through a contact dipping 10
    degrees along the line and `across` degrees across it, with a contact
    point where each hole crosses it; and the contact's depth."""
    rng = np.random.default_rng(seed)

    def depth(q):
        return -100.0 + np.tan(np.radians(10.0)) * (q[:, 0] - 200.0) + np.tan(np.radians(across)) * q[:, 1]

    s = np.arange(1.0, 200.0, 2.0)
    points, codes, picks = [], [], []
    for i in range(holes):
        p = np.c_[np.full_like(s, 100.0 * i), np.full_like(s, rng.uniform(1, 10) * rng.choice([-1, 1])), -s]
        g = p[:, 2] - depth(p)
        picks += [p[k] + (p[k + 1] - p[k]) * g[k] / (g[k] - g[k + 1]) for k in np.flatnonzero(np.diff(np.sign(g)))]
        points.append(p)
        codes.append(np.sign(g))
    return np.concatenate(points), np.concatenate(codes), np.array(picks), depth


@pytest.mark.parametrize("holes, across, seed", [(4, 20.0, 2), (5, 20.0, 1), (5, 45.0, 1)])
def test_a_fence_keeps_with_its_contacts_what_it_keeps_without_them(holes, across, seed):
    # Contacts where the holes cross the unit lie a few centimetres from
    # samples 2 m apart. Before, the triharmonic default fitted such sets in
    # local systems at any size, and their blend was refused as a section
    # (its field reaching 3 to 380 half-ranges one extent across) where the
    # fit without the contacts was kept; their one system, smoothed beside
    # the contacts, is kept as that fit is, and keeps the codes across as
    # well as the constant drift does.
    points, codes, picks, depth = fence_of_holes(holes, across, seed)
    with pytest.warns(UserWarning, match="smoothed"):
        m = ImplicitModel(kernel="triharmonic").fit(ORIGIN + points, codes, boundaries=ORIGIN + picks)
    assert np.all(np.sign(m.predict(ORIGIN + points)) == codes)
    constant = ImplicitModel(degree=0).fit(ORIGIN + points, codes, boundaries=ORIGIN + picks)
    rng = np.random.default_rng(3)
    q = points[rng.integers(0, len(points), 4000)] + np.c_[
        rng.uniform(-20, 20, 4000), rng.uniform(12.5, 62.5, 4000) * rng.choice([-1, 1], 4000),
        rng.uniform(-20, 20, 4000)]
    q = q[np.abs(q[:, 2] - depth(q)) > 5.0]
    truth = np.sign(q[:, 2] - depth(q))
    assert np.mean(np.sign(m.predict(ORIGIN + q)) == truth) >= np.mean(np.sign(constant.predict(ORIGIN + q)) == truth)


# The long hole's local systems keep a drift only along it; that warning is
# not what is tested here.
@pytest.mark.filterwarnings("ignore:fitted a drift only along")
@pytest.mark.parametrize("kernel", ["biharmonic", "triharmonic"])
@pytest.mark.parametrize("distance, angle, contacts", [(200.0, 90.0, True), (200.0, 120.0, False),
                                                       (1000.0, 120.0, True), (5000.0, 53.13, False),
                                                       (5000.0, 90.0, True), (10000.0, 120.0, False)])
def test_three_holes_at_the_corners_of_a_triangle_are_no_section(distance, angle, contacts, kernel):
    # Before, these were refused as a drill section leaving its plane by
    # 0.3 to 0.6 of its extent: the third hole sets the drift across the
    # line of the other two, as any linear drift does.
    points, codes, picks = corners(distance, angle, contacts)
    points, picks = ORIGIN + points, None if picks is None else ORIGIN + picks
    m = ImplicitModel(kernel=kernel).fit(points, codes, boundaries=picks)
    assert np.all(np.sign(m.predict(points)) == codes)


def copper_creek(holes):
    """The samples and contacts of Copper Creek holes `holes` (data/README.md)."""
    d = np.load(DATA / "copper_creek_pqd.npz")
    return (d["points"][np.isin(d["hole"], holes)], d["values"][np.isin(d["hole"], holes)],
            d["contacts"][np.isin(d["contact_hole"], holes)])


def test_kriging_names_the_structures_that_carry_its_constant_drift_across_a_section():
    # A real fence of three holes within 5 m of one plane, under a cubic
    # covariance: its constant drift keeps every sample but swings beyond 20
    # times the codes' half-range between them, where contacts lie
    # centimetres from samples. Before, the refusal named no way on.
    points, codes, contacts = copper_creek(["CA38_PLUS_7", "CA40_PLUS_7", "HN-17"])
    with pytest.raises(InvalidInput) as e:
        ImplicitModel("kriging", variogram=Variogram([Structure("cubic", 1.0, 300.0)])).fit(
            points, codes, boundaries=contacts)
    said = section_refusal(str(e.value))
    assert said is not None and said["way"] == ("or fit a constant drift with degree=0 and spherical structures "
                                                "of the same ranges"), str(e.value)
    m = ImplicitModel("kriging", variogram=Variogram([Structure("spherical", 1.0, 300.0)]), degree=0).fit(
        points, codes, boundaries=contacts)
    assert np.all(np.sign(m.predict(points)) == codes)
    rows = np.r_[points, contacts]
    across = np.linalg.svd(rows - rows.mean(axis=0))[2][-1]
    assert np.max(np.abs(m.predict(np.r_[points + 50 * across, points - 50 * across]))) <= 2.0


def test_kriging_says_what_it_tried_where_no_way_on_serves():
    # Five holes fanned down one plane, valued at random, with two planes:
    # the constant drift swings far beyond the values under the cubic
    # covariance, and spherical structures take no orientations. Before,
    # the refusal said nothing of either.
    rng = np.random.default_rng(0)
    a = np.radians(30.0)
    along, normal = np.array([np.sin(a), np.cos(a), 0.0]), np.array([np.cos(a), -np.sin(a), 0.0])
    s = np.arange(1.0, 200.0, 2.0)
    points = np.concatenate([
        ORIGIN + np.outer(s * np.cos(d), along) - np.outer(s * np.sin(d), [0.0, 0.0, 1.0])
        + np.outer((-1) ** i * 0.15 * (s / 200) ** 2, normal)
        for i, d in enumerate(np.radians(np.linspace(40, 140, 5)))])
    values = rng.uniform(-1, 1, len(points))
    planes = tangent_planes(points[:2], np.tile(normal, (2, 1)))
    with pytest.raises(InvalidInput) as e:
        ImplicitModel("kriging", variogram=Variogram([Structure("cubic", 1.0, 300.0)])).fit(
            points, values, planes=planes)
    said = section_refusal(str(e.value))
    assert said is not None and said["way"] is None, str(e.value)
    assert said["tried"] == ("degree=0 was tried and swings beyond 20 times the values' half-range between them; "
                             "spherical structures, whose slope at the origin would condition its samples, take no "
                             "orientations")


def gp_line(shift):
    """Three holes 200 m long at 60 degrees down a vertical section, collars
    100 m apart, sampled every 10 m, curving up to 4 m off it, the first
    moved `shift` m across it, valued by a smooth step about a contact
    dipping in the section; and the section's normal."""
    a = np.radians(37.0)
    along, normal = np.array([np.cos(a), np.sin(a), 0.0]), np.array([-np.sin(a), np.cos(a), 0.0])
    s = np.arange(5.0, 200.0, 10.0)
    points, values = [], []
    for i in range(3):
        u, z = 100.0 * i + 0.5 * s, -np.sqrt(3.0) / 2.0 * s
        off = 4.0 * (s / 200.0) ** 2 * (-1.0 if i == 1 else 1.0) + (shift if i == 0 else 0.0)
        points.append(ORIGIN + np.outer(u, along) + np.outer(z, [0.0, 0.0, 1.0]) + np.outer(off, normal))
        values.append(np.tanh((z + 80.0 - 0.4 * u) / 20.0))
    return np.concatenate(points), np.concatenate(values), normal


def test_gp_fades_its_trend_so_an_ulp_never_switches_the_field():
    # Moving the first hole across the section takes the rows from a
    # section, whose trend is kept constant, to a set whose linear trend is
    # what the data say. Before, the trend switched between the two at a
    # threshold: the holes moved there by one unit in the last place gave
    # fields 0.27 apart within 10 m of the samples (valued in -1 to 1), and
    # 5365 apart far off. The search below closes, to the last place of the
    # coordinates, on the move where the trend starts to depart from
    # constant; now the fields there differ by 8e-10.
    points, values, normal = gp_line(0.0)
    far = [points.mean(axis=0) + 1e6 * normal]

    def constant(shift):
        p, v, _ = gp_line(shift)
        m = ImplicitModel("gp").fit(p, v)
        return abs(m.predict(far)[0] - np.mean(v)) <= 1e-6

    shifts = [0.0, 1.0, 2.0, 5.0, 10.0, 20.0, 30.0, 50.0]
    lo, hi = next((a, b) for a, b in zip(shifts, shifts[1:]) if constant(a) and not constant(b))
    while True:
        a, b = gp_line(lo)[0], gp_line(hi)[0]
        if np.all(np.abs(a - b) <= np.spacing(np.abs(a))):
            break
        mid = (lo + hi) / 2.0
        if constant(mid):
            lo = mid
        else:
            hi = mid
    rng = np.random.default_rng(1)
    near = points + rng.normal(0.0, 5.0, points.shape)
    fields = [ImplicitModel("gp").fit(p, v).predict(near) for p, v, _ in (gp_line(lo), gp_line(hi))]
    assert np.max(np.abs(fields[0] - fields[1])) <= 1e-6 * np.max(np.abs(fields[0]))
