"""Fields beside steps far shorter than the samples' spacing: a contact half
a millimetre from a sample, or samples a centimetre either side of one,
along holes a metre apart in samples and tens of metres apart from each
other. Honoured exactly, such a step makes a smooth kernel swing to
thousands a few metres away; the fit must stay near the codes there, keep
every sample on its side, and say which samples it smoothed, how much of
their codes they kept and what would honour them exactly."""

import re
import warnings
from pathlib import Path

import numpy as np
import pytest
from scipy.spatial import cKDTree

from gralven import ImplicitModel, PointSet, _gralven

DATA = Path(__file__).parent / "data"


def load(name):
    d = np.load(DATA / f"{name}.npz")
    return d["points"], d["values"], d["contacts"]


def thin_unit(depth=50.0, thick=3.0, swell=1.5, split="straightest", holes=False):
    """A unit `thick` ± `swell` m thick, `depth` m under the ground the Tom
    Zone holes were drilled from, coded +1 inside and -1 outside on their
    real midpoints, with a contact wherever a hole crosses its top or base;
    along the straightest hole crossing it (or every hole crossing it, with
    `split="all"`), a sample 1 to 20 mm either side of each contact, as
    intervals split at a contact give. With `holes`, each sample's and each
    contact's hole as well."""
    d = np.load(DATA / "tom_zone_tsgf.npz")
    p, hole = d["points"], d["hole"]
    x0, y0 = p[:, 0].mean(), p[:, 1].mean()
    names = list(dict.fromkeys(hole))
    collars = np.array([p[hole == h][np.argmax(p[hole == h][:, 2])] for h in names])

    def basis(q):
        x, y = (q[..., 0] - x0) / 500, (q[..., 1] - y0) / 500
        return np.stack([np.ones_like(x), x, y, x * x, x * y, y * y], -1)

    ground = np.linalg.lstsq(basis(collars), collars[:, 2], rcond=None)[0]

    def inside(q):
        top = basis(q) @ ground - depth + 6 * np.sin((q[..., 0] - x0) / 170) + 4 * np.cos((q[..., 1] - y0) / 230)
        t = thick + swell * np.sin((q[..., 0] + q[..., 1] - x0 - y0) / 120)
        return (q[..., 2] <= top) & (q[..., 2] >= top - t)

    def bend(q):
        s = np.linalg.svd(q - q.mean(axis=0), compute_uv=False)
        return s[1] / s[0]

    crossing = [h for h in names if len(p[hole == h]) >= 20 and np.any(np.diff(inside(p[hole == h]).astype(int)))]
    split_at = set(crossing) if split == "all" else {min(crossing, key=lambda h: bend(p[hole == h]))}
    rng = np.random.default_rng(16)
    points, contacts, point_hole, contact_hole = [], [], [], []
    for h in names:
        q = p[hole == h]
        code = inside(q)
        extra = []
        for k in np.flatnonzero(code[:-1] != code[1:]):
            a, b = q[k], q[k + 1]
            lo, hi = 0.0, 1.0
            for _ in range(60):
                mid = (lo + hi) / 2
                lo, hi = (mid, hi) if inside(a + mid * (b - a)) == code[k] else (lo, mid)
            c = a + (lo + hi) / 2 * (b - a)
            contacts.append(c)
            contact_hole.append(h)
            if h in split_at:
                u = (b - a) / np.linalg.norm(b - a)
                extra += [c - u * rng.uniform(0.001, 0.02), c + u * rng.uniform(0.001, 0.02)]
        points.append(np.r_[q, np.reshape(extra, (-1, 3))])
        point_hole += [h] * len(points[-1])
    points = np.concatenate(points)
    out = points, np.where(inside(points), 1.0, -1.0), np.array(contacts)
    return (*out, np.array(point_hole), np.array(contact_hole)) if holes else out


SETS = {"tsbf": lambda: load("tom_zone_unit"), "tsgf": lambda: load("tom_zone_tsgf"), "thin": thin_unit,
        "pqd": lambda: load("copper_creek_pqd")}

FITS = {
    "triharmonic": {"kernel": "triharmonic"},
    "triharmonic-100": {"kernel": "triharmonic", "patch": 100},
    "triharmonic-200": {"kernel": "triharmonic", "patch": 200},
    "biharmonic-100": {"kernel": "biharmonic", "patch": 100},
    "biharmonic": {"kernel": "biharmonic"},
    "thin-plate": {"kernel": "thin-plate"},
}


@pytest.fixture(scope="module")
def fitted():
    """fitted(set, fit): the set's samples and contacts, the model of that
    fit and the warnings its fit gave; each fitted once in this module."""
    data, models = {}, {}

    def get(name, fit):
        if name not in data:
            data[name] = SETS[name]()
        if (name, fit) not in models:
            p, v, c = data[name]
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                m = ImplicitModel(**FITS[fit]).fit(p, v, boundaries=c)
            models[name, fit] = m, [str(w.message) for w in caught if w.category is UserWarning]
        return (*data[name], *models[name, fit])

    yield get
    models.clear()


def around(points, count=3000, reach=10.0, seed=13):
    """Points 0 to `reach` metres from samples, in random directions."""
    rng = np.random.default_rng(seed)
    u = rng.normal(size=(count, 3))
    u /= np.linalg.norm(u, axis=1)[:, None]
    return points[rng.integers(0, len(points), count)] + u * rng.uniform(0, reach, (count, 1))


def assert_near_the_codes(m, p, v, c):
    f = m.predict(p)
    wrong = np.flatnonzero(np.sign(f) != np.sign(v))
    assert wrong.size == 0, f"{wrong.size} samples on the wrong side"
    assert np.max(np.abs(m.predict(c))) < 1e-3
    near = m.predict(around(p))
    assert np.max(np.abs(near)) <= 100, f"{np.sum(np.abs(near) > 100)} points beyond 100, up to {np.max(np.abs(near))}"


def smoothed_rows(m):
    return sorted({i for patch in _gralven._testing.implicit_patches(m) for i in patch["smoothed"]})


def moved_rows(m, p, v):
    """The samples local systems smoothed that the blended field misses by
    more than 1e-3 of their codes: those smoothing moved."""
    rows = np.array(smoothed_rows(m), dtype=int)
    if rows.size == 0:
        return []
    return rows[np.abs(m.predict(p[rows]) - v[rows]) > 1e-3].tolist()


@pytest.mark.parametrize("name", list(SETS))
@pytest.mark.parametrize("fit", ["triharmonic", "triharmonic-100", "triharmonic-200", "biharmonic-100", "thin-plate"])
def test_fields_stay_near_the_codes_beside_real_holes(fitted, name, fit):
    # Before, the default triharmonic fit of TSGF reached 5,556 within 10 m
    # of its samples and the thin unit 6,900; local systems of 100 rows
    # along one hole, with a far point or two pinning their drift across
    # it, reached thousands on TSBF too, whatever the kernel. On pqd, whose
    # intervals put many contacts centimetres from samples, local systems
    # rebuilt from smaller ones reached 150 beside a hole, 8 m from its
    # samples, between the probes that judged them.
    p, v, c, m, _ = fitted(name, fit)
    assert_near_the_codes(m, p, v, c)


# The swing a warning reports beside a step: how far the field reaches, in
# half-ranges of the values, how far from which sample, and its value.
SWING = re.compile(r"reaches ([0-9.e+]+) times the values' half-range at a point ([0-9.e+-]+) (?:m|\(in the points' "
                   r"length unit\)) from sample (\d+) at \([^)]*\) valued (-?[0-9.]+)")
AXES_AND_DIAGONALS = np.r_[np.eye(3), -np.eye(3),
                           np.array([[x, y, z] for x in (-1, 1) for y in (-1, 1) for z in (-1, 1)]) / np.sqrt(3)]


def assert_swing_report_holds(m, p, v, text):
    """The swing a warning reports is the field's: beyond a hundred
    half-ranges, at the distance it gives from the sample it names, whose
    value it gives."""
    reach, distance, i, value = SWING.search(text).groups()
    reach, distance, i = float(reach), float(distance), int(i)
    assert reach > 100 and float(value) == v[i]
    around_it = [p[i] + d * AXES_AND_DIAGONALS for d in distance * np.array([0.97, 1.0, 1.03])]
    assert np.max(np.abs(m.predict(np.concatenate(around_it)))) >= 0.9 * reach


@pytest.mark.parametrize("name", list(SETS))
def test_the_biharmonic_field_is_fitted_as_asked(fitted, name):
    # The way on the smoothing warning names: beside the same steps the r
    # field stays near the codes with every sample taken exactly, so nothing
    # is smoothed and nothing is said.
    p, v, c, m, caught = fitted(name, "biharmonic")
    assert smoothed_rows(m) == [] and caught == []
    np.testing.assert_allclose(m.predict(p), v, atol=1e-3)
    assert_near_the_codes(m, p, v, c)


@pytest.mark.parametrize("name, every", [("pqd", 1), ("pqd", 2), ("pqd", 3), ("tsbf", 1), ("tsbf", 2)])
@pytest.mark.parametrize("kernel", ["triharmonic", "thin-plate"])
def test_samples_without_contacts_are_fitted_exactly(name, every, kernel):
    # Midpoints of short intervals of either code sit closer than a quarter
    # of the spacing, and the r^3 field swings beyond a hundred half-ranges
    # tens of metres out whatever is done to them. Before, 203, 75 and 276
    # of pqd's were smoothed on every, every second and every third interval,
    # down to 0.39 of their codes, without taming the field at any distance.
    # On the Tom Zone unit two were smoothed for taming their local field
    # to a quarter 250 m out, where the others carried the blend.
    p, v, _ = SETS[name]()
    p, v = p[::every], v[::every]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        m = ImplicitModel(kernel=kernel).fit(p, v)
    assert smoothed_rows(m) == []
    np.testing.assert_allclose(m.predict(p), v, atol=1e-3)
    for w in caught:
        assert_swing_report_holds(m, p, v, str(w.message))


@pytest.mark.parametrize("every", [2, 3, 4])
def test_thinned_intervals_with_contacts_stay_near_the_codes(every):
    # Every contact beside every second to fourth interval's midpoint: the
    # exact fields reached 484 and 66,807 within 10 m of the samples on
    # every third and fourth interval before any smoothing beside steps.
    p, v, c = load("copper_creek_pqd")
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", "smoothed")
        m = ImplicitModel(kernel="triharmonic").fit(p[::every], v[::every], boundaries=c)
    assert_near_the_codes(m, p[::every], v[::every], c)


def tom_zone_unit_with_holes():
    p, v, c = load("tom_zone_unit")
    hole = np.load(DATA / "tom_zone_tsgf.npz")["hole"]
    return p, v, c, hole, hole[cKDTree(p).query(c)[1]]


@pytest.mark.parametrize("unit, least", [
    # 1.5 to 2.5 m thick, 80 m down: 93.8%. Smoothing each local field as
    # little as tamed it, or as much as kept its samples on their sides
    # where nothing did, classified 89.9%.
    (lambda: thin_unit(depth=80.0, thick=2.0, swell=0.5, split="all", holes=True), 0.93),
    # 4.5 to 7.5 m thick, 30 m down: 82.7%, where judging each local field
    # beside its steps alone left fields swinging to 180 across the holes
    # held out, 7 to 58 m from the samples: 80.0%. Judging the blend with
    # the other local systems around each kept smoothed, 81.2%.
    (lambda: thin_unit(depth=30.0, thick=6.0, split="all", holes=True), 0.82),
    # The real unit: 79.1% (1,066 samples wrong); judging beside the steps
    # alone, 75.7%, and smoothing every field wild there, 76.0%.
    (tom_zone_unit_with_holes, 0.78),
], ids=["thin", "thick", "tsbf"])
def test_unseen_holes_are_classified_as_smoothing_the_steps_allows(unit, least):
    # Each fifth of the holes held out in turn, with its contacts: samples
    # millimetres either side of every contact are smoothed over the holes'
    # spacing only where that tames the field.
    p, v, c, hole, contact_hole = unit()
    names = list(dict.fromkeys(hole))
    right = 0
    for fold in range(5):
        out = names[fold::5]
        held, kept = np.isin(hole, out), ~np.isin(contact_hole, out)
        with warnings.catch_warnings():
            warnings.filterwarnings("ignore", "smoothed")
            m = ImplicitModel(kernel="triharmonic").fit(p[~held], v[~held], boundaries=c[kept])
        right += np.sum(np.sign(m.predict(p[held])) == v[held])
    assert right / len(p) >= least


def every_second_with_half_the_contacts():
    """Every second pqd midpoint and every second contact: contacts without
    the samples beside them, which leave the field swinging between holes."""
    p, v, c = load("copper_creek_pqd")
    half = len(c) // 2
    return p[::2], v[::2], c[np.floor(np.arange(half) * len(c) / half).astype(int)]


def test_a_swing_no_smoothing_tames_is_reported_and_not_called_dealt_with():
    # The field reaches hundreds of half-ranges tens of metres from a
    # sample it smoothed beside a contact, carried by local systems around
    # it. Before, the warning counted such a sample among those smoothed and
    # said nothing of the swing.
    p, v, c = every_second_with_half_the_contacts()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        m = ImplicitModel(kernel="triharmonic").fit(PointSet(p, length_unit="m"), v, boundaries=c)
    text = next(str(w.message) for w in caught if str(w.message).startswith("smoothed"))
    assert_swing_report_holds(m, p, v, text)
    # The distance is given in the points' unit: before, "31 from sample
    # 5074", and then "half-range 4.3 m from sample", read as a half-range.
    assert re.search(r"half-range at a point [0-9.e+-]+ m from sample", text), text
    named = int(SWING.search(text).group(3))
    assert "which smoothing it did not tame" in text
    listed = text[:text.index("; the field still reaches")]
    assert f"sample {named} at" not in listed
    count = int(re.search(r"smoothed (\d+) samples", text).group(1))
    moved = moved_rows(m, p, v)
    assert count == len(moved) - 1 and named in moved
    assert text.endswith('; give kernel="biharmonic" to honour them exactly: it follows such steps '
                         'without swinging')


def test_the_warning_names_the_samples_smoothed(fitted):
    p, v, c, m, caught = fitted("tsgf", "triharmonic")
    text = next(w for w in caught if w.startswith("smoothed"))
    count = int(re.search(r"smoothed (\d+) samples", text).group(1))
    named = [int(i) for i in re.findall(r"sample (\d+) at", text)]
    # Those beside a contact within half the spacing: 113 of 5,097.
    assert 0 < count < len(p) / 20 and len(named) == min(count, 5)
    assert count == len(moved_rows(m, p, v))
    if count > 5:
        assert f"and {count - 5} more" in text
    # Every sample named sits beside a row of another value, closer than
    # the samples' usual spacing, and keeps its side.
    rows, codes = np.r_[p, c], np.r_[v, np.zeros(len(c))]
    spacing = np.median(cKDTree(p).query(p, 2)[0][:, 1])
    for i in named:
        others = rows[codes != v[i]]
        assert np.min(np.linalg.norm(others - p[i], axis=1)) < spacing
        assert np.sign(m.predict(p[i:i + 1])[0]) == v[i]
    # The sample half a millimetre from a contact is drawn towards the
    # contact's level, which the field crosses between them.
    gap = np.min(np.linalg.norm(p[:, None] - c[None], axis=2), axis=1)
    beside = np.argmin(gap)
    assert gap[beside] < 1e-3
    assert 0 < m.predict(p[beside:beside + 1])[0] * v[beside] < 0.5


@pytest.mark.parametrize("name, fit", [("pqd", "triharmonic"), ("pqd", "thin-plate"), ("tsbf", "triharmonic"),
                                       ("tsgf", "triharmonic"), ("tsgf", "thin-plate")])
def test_the_warning_counts_and_names_only_the_samples_smoothing_moves(fitted, name, fit):
    # A sample the blended field keeps within 1e-3 of its code is honoured,
    # whatever the local systems around it did. Before, the warning counted
    # and named every sample a local system smoothed: on pqd 1,002, of which
    # the field kept 251 so (triharmonic) and 75 of 106 (thin-plate); on
    # Tom Zone the first named were such samples, and with the thin-plate
    # kernel all five of TSGF's, which now warrant no warning.
    p, v, c, m, caught = fitted(name, fit)
    moved = moved_rows(m, p, v)
    assert len(moved) < len(smoothed_rows(m))
    text = next((w for w in caught if w.startswith("smoothed")), None)
    if not moved:
        assert text is None
        return
    listed = text.split(" reaches ")[0]
    count = int(re.search(r"smoothed (\d+) samples?", listed).group(1))
    named = [int(i) for i in re.findall(r"sample (\d+) at", listed)]
    # A sample whose surroundings still swing is named there instead.
    swing = SWING.search(text)
    left = {int(swing.group(3))} if swing and "which smoothing it did not tame" in text else set()
    assert count == len(set(moved) - left)
    assert len(named) == min(count, 5) and set(named) <= set(moved) - left
    assert np.all(np.abs(m.predict(p[named]) - v[named]) > 1e-3)


@pytest.mark.parametrize("name", ["tsbf", "tsgf", "thin", "pqd"])
def test_the_warning_says_how_far_the_samples_moved_and_the_way_on(fitted, name):
    # The share of its code each smoothed sample keeps in the blended
    # field, as the warning counts it; and the way on it names, which the
    # test above finds smooths nothing and stays near the codes.
    p, v, c, m, caught = fitted(name, "triharmonic")
    text = next(w for w in caught if w.startswith("smoothed"))
    rows = moved_rows(m, p, v)
    kept = m.predict(p[rows]) * v[rows]
    said = re.search(r"each keeps its side; (\d+) of (\d+) keep at least half their value, "
                     r"and the least ([0-9.]+) of it: ", text)
    assert said, text
    assert int(said.group(1)) == np.sum(kept >= 0.5)
    assert int(said.group(2)) == len(rows)
    assert float(said.group(3)) == float(f"{np.min(kept):.2g}")
    assert np.min(kept) > 0
    assert text.endswith('; give kernel="biharmonic" to honour them exactly: it follows such '
                         'steps without swinging')


def test_beside_planes_no_way_on_is_named():
    # The biharmonic kernel takes no orientations: with a plane among the
    # readings, the warning names none.
    p, v, c = load("tom_zone_tsgf")
    planes = [[*p[:, :2].mean(axis=0), p[:, 2].max() + 50.0, 10.0, 90.0]]
    with pytest.warns(UserWarning, match="smoothed") as caught:
        ImplicitModel(kernel="triharmonic").fit(p, v, boundaries=c, planes=planes)
    text = next(str(w.message) for w in caught if str(w.message).startswith("smoothed"))
    assert "keep at least half their value" in text
    assert "biharmonic" not in text


def test_smoothed_fits_do_not_depend_on_the_thread_count(fitted):
    threads = _gralven._testing.thread_count()
    if threads < 2:
        pytest.skip("needs two threads")
    p, v, c, many, _ = fitted("tsgf", "triharmonic")
    t = around(p, 2000, seed=3)
    try:
        _gralven._testing.thread_count(1)
        with warnings.catch_warnings():
            warnings.filterwarnings("ignore", "smoothed")
            one = ImplicitModel(kernel="triharmonic").fit(p, v, boundaries=c)
    finally:
        _gralven._testing.thread_count(threads)
    np.testing.assert_array_equal(one.predict(t), many.predict(t))
    origins = {patch["origin"] for patch in _gralven._testing.implicit_patches(many)}
    assert "relaxed" in origins


def test_the_swing_reported_does_not_depend_on_the_thread_count():
    p, v, c = every_second_with_half_the_contacts()
    threads = _gralven._testing.thread_count()
    if threads < 2:
        pytest.skip("needs two threads")
    said = []
    try:
        for count in (1, threads):
            _gralven._testing.thread_count(count)
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                ImplicitModel(kernel="triharmonic").fit(p, v, boundaries=c)
            said.append([str(w.message) for w in caught])
    finally:
        _gralven._testing.thread_count(threads)
    assert said[0] == said[1] and SWING.search(said[0][0])
