"""Fits to drillholes sampled every metre or two, hundreds of metres to
kilometres apart: systems that double precision solves only to about 1e-6 of
the values, local systems around one straight hole, real holes with samples
millimetres from a contact, and what a refusal says when a system really is
singular."""

import re
import warnings
from pathlib import Path

import numpy as np
import pytest
from scipy.interpolate import RBFInterpolator
from scipy.spatial import cKDTree

from gralven import ImplicitModel, _gralven
from gralven.errors import InvalidInput

REFUSED = "singular system: RBF system not invertible"
MISSED = "singular system: RBF solve missed its constraints"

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


@pytest.fixture(scope="module")
def tom_zone():
    """One interpreted unit of the Tom Zone holes (data/README.md): 5,097
    midpoints coded +1 inside and -1 outside, and 97 contacts, some 5 mm
    from a midpoint beside holes hundreds of metres apart."""
    d = np.load(Path(__file__).parent / "data" / "tom_zone_unit.npz")
    return d["points"], d["values"], d["contacts"]


@pytest.fixture(scope="module")
def tom_zone_south(tom_zone):
    """The southern two fifths of the unit, 2,085 rows: small enough for a
    quick dense fit."""
    p, v, c = tom_zone
    y = np.quantile(p[:, 1], 0.4)
    return p[p[:, 1] < y], v[p[:, 1] < y], c[c[:, 1] < y]


def assert_on_their_sides(model, coords, values, contacts=None):
    f = model.predict(coords)
    wrong = np.flatnonzero(np.sign(f) != np.sign(values))
    assert wrong.size == 0, f"{wrong.size} samples on the wrong side, the first at {coords[wrong[0]]}"
    if contacts is not None:
        assert np.max(np.abs(model.predict(contacts))) < 1e-3


@pytest.mark.filterwarnings("ignore:smoothed:UserWarning")
@pytest.mark.parametrize("kernel, patch", [
    ("biharmonic", None),
    ("triharmonic", None),
    ("thin-plate", None),
    ("biharmonic", 30),
    ("triharmonic", 50),
    ("thin-plate", 50),
    ("triharmonic", 800),
])
def test_real_holes_fit_with_every_sample_on_its_side(tom_zone, kernel, patch):
    # A local system holding samples millimetres apart beside others hundreds
    # of metres away is beyond double precision for r³: it is rebuilt from
    # smaller ones. Small patches around one hole take in points of others
    # until they determine the drift.
    p, v, c = tom_zone
    m = ImplicitModel(kernel=kernel, patch=patch).fit(p, v, boundaries=c)
    assert m.report["solver"] == "partition of unity"
    assert_on_their_sides(m, p, v, c)


def far_group():
    """A hole sampled every 0.1 m and two short holes 5 km beside it: many
    cells share the systems of their nearest rows, and those beside the long
    hole are rebuilt smaller."""
    long_hole = straight_holes([[0, 0, 300]], 300, 0.1)
    short = straight_holes([[5000, 0, 300], [3000, 4000, 300]], 20, 1.0)
    c = np.r_[long_hole, short]
    return c, codes(c, 120), None


@pytest.mark.filterwarnings("ignore:smoothed:UserWarning")
@pytest.mark.filterwarnings("ignore:fitted a drift only along:UserWarning")
@pytest.mark.parametrize("data", ["tom_zone", far_group])
def test_rebuilt_patches_do_not_depend_on_the_thread_count(request, data):
    threads = _gralven._testing.thread_count()
    if threads < 2:
        pytest.skip("needs two threads")
    p, v, c = request.getfixturevalue(data) if isinstance(data, str) else data()
    t = np.random.default_rng(3).uniform(p.min(axis=0), p.max(axis=0), (2000, 3))
    many = ImplicitModel(kernel="triharmonic").fit(p, v, boundaries=c)
    try:
        _gralven._testing.thread_count(1)
        one = ImplicitModel(kernel="triharmonic").fit(p, v, boundaries=c)
    finally:
        _gralven._testing.thread_count(threads)
    assert one.report == many.report
    np.testing.assert_array_equal(one.predict(t), many.predict(t))


@pytest.mark.filterwarnings("ignore:smoothed:UserWarning")
def test_default_and_dense_fits_agree_near_real_holes(tom_zone_south):
    # The local systems smooth samples beside a contact within half their
    # spacing, which one dense system takes exactly: compared around the
    # others.
    p, v, c = tom_zone_south
    model = ImplicitModel(kernel="thin-plate").fit(p, v, boundaries=c)
    smoothed = sorted({i for patch in _gralven._testing.implicit_patches(model) for i in patch["smoothed"]})
    assert smoothed
    spacing = np.median(cKDTree(p).query(p, 2)[0][:, 1])
    apart = cKDTree(p[smoothed]).query(p)[0] > spacing
    rng = np.random.default_rng(4)
    near = p[apart] + rng.normal(size=p[apart].shape) * rng.uniform(0, 1, (apart.sum(), 1))
    dense = ImplicitModel(kernel="thin-plate", patch=0).fit(p, v, boundaries=c).predict(near)
    assert np.mean(np.sign(model.predict(near)) == np.sign(dense)) > 0.999


def picks_beside_samples(c, v, holes, gap=0.005):
    """A boundary pick `gap` down the hole from the last sample before each
    change of code, as short intervals at a contact give."""
    picks = []
    for cc, vv in zip(np.split(c, holes), np.split(v, holes)):
        for i in np.flatnonzero(vv[:-1] != vv[1:]):
            d = cc[i + 1] - cc[i]
            picks.append(cc[i] + gap * d / np.linalg.norm(d))
    return np.array(picks)


@pytest.mark.filterwarnings("ignore:smoothed:UserWarning")
@pytest.mark.parametrize("kwargs", [
    pytest.param({"kernel": "triharmonic"}, id="triharmonic"),
    pytest.param({"kernel": "triharmonic", "rotation": (30.0, 0.0, 0.0), "ratios": (0.5, 0.2)},
                 id="triharmonic-anisotropic"),
    pytest.param({"kernel": "thin-plate"}, id="thin-plate"),
])
def test_curved_holes_with_picks_millimetres_from_samples(kwargs):
    # Forty holes some hundred metres apart: the nearest rows of a cell far
    # from them are a few samples of one hole beside a pick 5 mm away, and
    # the rows of other holes that would determine the drift lie too far
    # beyond those for double precision.
    c = curved_holes(40, 3000, 200, 1.0, seed=1)
    v = codes(c, 60)
    picks = picks_beside_samples(c, v, 40)
    m = ImplicitModel(**kwargs).fit(c, v, boundaries=picks)
    assert_on_their_sides(m, c, v, picks)


TRIANGLE = [[0, 0, 300], [1000, 0, 300], [500, 866, 300]]
SQUARE = [[0, 0, 300], [1000, 0, 300], [0, 1000, 300], [1000, 1000, 300]]


@pytest.mark.parametrize("collars, kernel", [
    pytest.param(TRIANGLE, "biharmonic", id="triangle-biharmonic"),
    pytest.param(TRIANGLE, "triharmonic", id="triangle-triharmonic"),
    pytest.param(TRIANGLE, "thin-plate", id="triangle-thin-plate"),
    pytest.param(SQUARE, "triharmonic", id="square-triharmonic"),
])
def test_vertical_holes_a_kilometre_apart_fit_by_default(collars, kernel):
    # 1,000 samples a hole: a patch's nearest points off its own hole lie in
    # the next hole, on the plane of the two, and only a third determines
    # the drift.
    c = straight_holes(collars, 1000, 1.0)
    v = codes(c, 500)
    m = ImplicitModel(kernel=kernel).fit(c, v)
    assert m.report["solver"] == "partition of unity"
    np.testing.assert_allclose(m.predict(c), v, atol=1e-6)
    lin = c @ [1.0, -2.0, 0.5]
    t = np.random.default_rng(5).uniform([0, 0, -700], [1000, 1000, 300], (300, 3))
    between = ImplicitModel(kernel=kernel).fit(c, lin).predict(t)
    assert np.max(np.abs(between - t @ [1.0, -2.0, 0.5])) < 1e-6 * np.ptp(lin)


def followed(message, kwargs):
    """The model's options once the way on a refusal names is taken."""
    assert message.startswith((REFUSED + "; ", MISSED + "; ")), message
    kwargs = dict(kwargs)
    if "leave patch unset" in message:
        del kwargs["patch"]
    elif 'kernel="biharmonic" and degree=0' in message:
        kwargs.update(kernel="biharmonic", degree=0)
    elif "give degree=0" in message:
        kwargs["degree"] = 0
    elif (smoothing := re.search(r"give smoothing=([0-9.e+-]+)", message)):
        kwargs["smoothing"] = float(smoothing.group(1))
    else:
        pytest.fail(f"no way on in: {message}")
    return kwargs


def one_straight_hole():
    c = straight_holes([[0, 0, 300]], 200, 1.0, 60, 45)
    return c, codes(c, 90)


@pytest.mark.filterwarnings("ignore:smoothed:UserWarning")
@pytest.mark.parametrize("data, kwargs, cause", [
    ("tom_zone_south", {"kernel": "triharmonic", "patch": 0}, "misses its constraints by"),
    (far_apart, {"kernel": "triharmonic", "patch": 0}, "misses its constraints by"),
    (one_straight_hole, {"kernel": "triharmonic", "patch": 0}, "the points lie on one line"),
    (one_straight_hole, {"kernel": "biharmonic"}, "the points lie on one line"),
])
def test_a_refusal_names_a_way_on_that_keeps_every_sample(request, data, kwargs, cause):
    c, v, contacts = request.getfixturevalue(data) if isinstance(data, str) else (*data(), None)
    with pytest.raises(InvalidInput) as e:
        ImplicitModel(**kwargs).fit(c, v, boundaries=contacts)
    message = str(e.value)
    assert cause in message
    assert "smoothing=1e-6" not in message
    m = ImplicitModel(**followed(message, kwargs)).fit(c, v, boundaries=contacts)
    assert_on_their_sides(m, c, v, contacts)


def grid_samples():
    x, y, z = np.meshgrid(*[np.arange(0.0, 500.0, 100.0)] * 3, indexing="ij")
    c = np.c_[x.ravel(), y.ravel(), z.ravel()]
    return c, np.where(c[:, 2] >= 200.0, 1.0, -1.0)


def row(kind, index, point, value):
    return f"{kind} {index} at ({point[0]:g}, {point[1]:g}, {point[2]:g}) valued {value:g}"


@pytest.mark.parametrize("patch", [0, 10, None])
@pytest.mark.parametrize("picks, named", [
    pytest.param(lambda c: c[[7]],
                 lambda c, v: [row("sample", 7, c[7], v[7]), row("boundary point", 0, c[7], 0.0),
                               "no field takes both values there"], id="sample-on-a-pick"),
    pytest.param(lambda c: np.r_[c[[7]] + 50.0, c[[7]] + 50.0],
                 lambda c, v: [row("boundary point", 0, c[7] + 50.0, 0.0),
                               row("boundary point", 1, c[7] + 50.0, 0.0),
                               "the second repeats the first; drop the repeat"], id="pick-twice"),
])
def test_rows_at_one_point_are_named(patch, picks, named):
    c, v = grid_samples()
    with pytest.raises(InvalidInput) as e:
        ImplicitModel(kernel="triharmonic", patch=patch).fit(c, v, boundaries=picks(c))
    assert str(e.value).startswith(REFUSED + "; ")
    for text in named(c, v):
        assert text in str(e.value)


def test_a_drift_kept_along_a_hole_is_named():
    # Holes 20 km apart sampled every centimetre: the rows of another hole
    # that would fix a local drift across one hole lie beyond double
    # precision beside its own, so those local systems keep a drift along
    # the hole only, and the warning says where: at one of their rows, not
    # at the centre of their cell, which lay up to 3 m from rows a
    # centimetre apart.
    c = straight_holes([[0, 0, 300], [20000, 0, 300], [0, 20000, 300]], 20, 0.01, 80, 20)
    v = codes(c, 10)
    with pytest.warns(UserWarning, match=r"fitted a drift only along the axes their rows resolve in "
                                         r"\d+ local systems, whose rows leave a drift across them "
                                         r"beyond double precision: \d+ rows around \(") as caught:
        m = ImplicitModel(kernel="triharmonic").fit(c, v)
    assert len(caught) == 1
    np.testing.assert_allclose(m.predict(c), v, atol=1e-9)
    named = re.findall(r"rows around \(([^)]*)\)", str(caught[0].message))
    assert named
    for text in named:
        point = np.array([float(x) for x in text.split(", ")])
        assert np.min(np.max(np.abs(c - point), axis=1)) == 0.0, f"({text}) is no sample"


ALONG = re.compile(r"fitted a drift only along the axes their rows resolve in (\d+) local systems?, "
                   r"whose rows leave a drift across them beyond double precision: (.*?); ([^;]*)$")


@pytest.mark.parametrize("distance, planes, kwargs, way, followed", [
    pytest.param(20000, False, {"kernel": "triharmonic"},
                 'give kernel="biharmonic" and degree=0 for a constant drift, which needs no rows '
                 'across them (the other kernels always carry a linear drift)',
                 {"kernel": "biharmonic", "degree": 0}, id="triharmonic"),
    pytest.param(100000, False, {"kernel": "biharmonic"},
                 "give degree=0 for a constant drift, which needs no rows across them",
                 {"kernel": "biharmonic", "degree": 0}, id="biharmonic"),
    pytest.param(20000, True, {"kernel": "triharmonic"},
                 "a plane reading among their rows fixes the drift across them", None, id="planes"),
])
def test_a_drift_kept_along_names_each_local_system_once_and_a_way_on(distance, planes, kwargs, way,
                                                                      followed):
    # Short holes sampled every centimetre, kilometres apart, in local
    # systems of 100 rows: the cells around one group of rows, rebuilt
    # smaller, keep the drift along the hole in one system they share, which
    # the warning names once, with the count of such systems and what
    # fits a drift that needs no rows across the holes.
    c = straight_holes([[0, 0, 300], [distance, 0, 300], [0, distance, 300]], 5, 0.01, 80, 20)
    v = codes(c, 2.5)
    reading = np.array([[distance, 0.0, 290.0, 30.0, 90.0]]) if planes else None
    with pytest.warns(UserWarning) as caught:
        m = ImplicitModel(patch=100, **kwargs).fit(c, v, planes=reading)
    texts = [str(w.message) for w in caught if "fitted a drift only along" in str(w.message)]
    assert len(texts) == 1, texts
    found = ALONG.search(texts[0])
    assert found, texts[0]
    count, listed, named_way = int(found.group(1)), found.group(2), found.group(3)
    names = re.findall(r"\d+ rows around \([^)]*\)", listed)
    more = re.search(r" and (\d+) more$", listed)
    assert len(names) == len(set(names)), listed
    assert len(names) + (int(more.group(1)) if more else 0) == count
    assert named_way == way
    np.testing.assert_allclose(m.predict(c), v, atol=1e-6 if planes else 1e-9)
    if followed:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            m = ImplicitModel(patch=100, **followed).fit(c, v)
        np.testing.assert_allclose(m.predict(c), v, atol=1e-9)
