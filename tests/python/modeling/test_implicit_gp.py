import math
import re
import warnings
from pathlib import Path

import numpy as np
import pytest

from gralven import BlockModel, ImplicitModel
from gralven.errors import InvalidInput


def samples(n, seed=0):
    rng = np.random.default_rng(seed)
    c = rng.uniform(0, 100, (n, 3))
    return c, np.sin(c[:, 0] / 30) + c[:, 2] / 50


def test_gp_prediction_variance_and_report():
    c, v = samples(60)
    m = ImplicitModel("gp").fit(c, v)
    rep = m.report
    assert list(rep) == ["status", "iterations", "elbo", "gradient_norm", "inducing", "observations",
                         "signal_variance", "noise_variance", "lengthscales"]
    assert rep["status"] in ("converged", "maxIterations", "lineSearchStalled")
    assert rep["inducing"] == 60 and rep["observations"] == 60
    assert len(rep["lengthscales"]) == 3 and all(x > 0 for x in rep["lengthscales"])
    t = np.random.default_rng(1).uniform(0, 100, (30, 3))
    values, var = m.predict(t, variance=True)
    assert values.shape == var.shape == (30,)
    assert np.all(var >= 0) and np.all(var <= rep["signal_variance"])
    np.testing.assert_array_equal(values, m.predict(t))
    # close to the samples, within the learned noise
    assert np.max(np.abs(m.predict(c) - v)) < 0.1 * np.ptp(v)
    far_values, far_var = m.predict([[1e7, 1e7, 1e7]], variance=True)
    assert far_var[0] == rep["signal_variance"]
    for kw, message in [({"gradient": True}, 'engine="gp" has no gradient'),
                        ({"gradient": True, "variance": True}, 'engine="gp" has no gradient')]:
        with pytest.raises(InvalidInput, match="^" + message + "$"):
            m.predict(t, **kw)


def test_gp_fits_are_reproducible_and_persist(tmp_path):
    c, v = samples(80, seed=2)
    lineations = np.array([[50.0, 50.0, 50.0, 10.0, 30.0]])
    a = ImplicitModel("gp", rotation=(30.0, 0.0, 0.0)).fit(c, v, lineations=lineations)
    b = ImplicitModel("gp", rotation=(30.0, 0.0, 0.0)).fit(c, v, lineations=lineations)
    assert a.report == b.report
    t = np.random.default_rng(3).uniform(0, 100, (50, 3))
    np.testing.assert_array_equal(a.predict(t), b.predict(t))
    a.to_parquet(tmp_path / "gp.parquet")
    loaded = ImplicitModel.from_parquet(tmp_path / "gp.parquet")
    np.testing.assert_array_equal(loaded.predict(t, variance=True)[1], a.predict(t, variance=True)[1])
    assert loaded.report == a.report


def test_gp_refuses_collapsed_data():
    with pytest.raises(InvalidInput, match="^insufficient data: the constraints collapse onto fewer than two distinct locations$"):
        ImplicitModel("gp").fit(np.ones((1, 3)), [1.0], boundaries=np.ones((4, 3)))


def test_gp_sphere(sphere):
    m = ImplicitModel("gp").fit(sphere["coords"], sphere["values"], boundaries=sphere["boundaries"],
                                planes=sphere["planes"])
    mesh = m.isosurface(BlockModel((-130, -130, -130), (5, 5, 5), (52, 52, 52)))
    r = np.linalg.norm(mesh.coords, axis=1)
    assert np.all(np.abs(r - 100.0) < 1.0)
    assert mesh.volume == pytest.approx(4 / 3 * math.pi * 100**3, rel=0.02)
    assert mesh.validate().summary["is_closed"]


# The warning of a gp fit that leaves samples on the wrong side of 0: the
# counts and shares of each sign, the first samples it names, and the way on.
MISSES = re.compile(
    r"the fitted mean puts (?P<lost_above>\d+) of the (?P<above>\d+) samples? (?P<above_kind>coded 1|valued above 0)"
    r"(?: \((?P<share_above>[0-9.e-]+)\))?"
    r" and (?P<lost_below>\d+) of the (?P<below>\d+) (?P<below_kind>coded -1|valued below 0)"
    r"(?: \((?P<share_below>[0-9.e-]+)\))?"
    r" on the other side of 0 \((?P<named>.*?)(?: and (?P<more>\d+) more)?\): the process smooths over what its "
    r"learned ranges and noise do not follow, and the report's status \(\"(?P<status>\w+)\"\) says how its "
    r"learning stopped, not how the field fits; give (?P<way>engine=\"rbf\"): its default kernel honours every "
    r"sample, and on real units where gp lost up to all of a code it kept them all and put a smaller mean share of "
    r"the two codes of held-out holes on the wrong side")
NAMED = re.compile(r"sample (\d+) at \(([^)]*)\) valued ([^,]+)")


def gp_fit_warnings(coords, values, boundaries=None):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        m = ImplicitModel("gp").fit(coords, values, boundaries=boundaries)
    return m, [str(w.message) for w in caught if issubclass(w.category, UserWarning)]


def tsgf():
    d = np.load(Path(__file__).parent / "data" / "tom_zone_tsgf.npz")
    return d["points"], d["values"], d["contacts"]


def noise():
    """Values at random, which the process reads as noise about its trend:
    it lets about two fifths of either sign go."""
    rng = np.random.default_rng(11)
    c = rng.uniform(0, 100, (400, 3))
    return c, rng.uniform(-1, 1, 400), None


@pytest.mark.parametrize("data, coded", [(tsgf, True), (noise, False)])
def test_gp_warns_of_samples_it_leaves_on_the_wrong_side(data, coded):
    p, v, c = data()
    m, said = gp_fit_warnings(p, v, c)
    assert len(said) == 1, said
    got = MISSES.fullmatch(said[0])
    assert got, said[0]
    f = m.predict(p)
    lost = np.sign(f) != np.sign(v)
    for side, kind, mask in [("above", "coded 1" if coded else "valued above 0", v > 0),
                             ("below", "coded -1" if coded else "valued below 0", v < 0)]:
        assert got[side + "_kind"] == kind
        assert int(got[side]) == mask.sum() and int(got["lost_" + side]) == np.sum(lost & mask)
        if np.any(lost & mask):
            # The share lost, to two digits.
            assert float(got["share_" + side]) == float(f"{np.sum(lost & mask) / mask.sum():.2g}")
    assert np.sum(lost[v > 0]) >= 0.05 * np.sum(v > 0) or np.sum(lost[v < 0]) >= 0.05 * np.sum(v < 0)
    # The first five samples it names are the first lost, by their place
    # among the samples, with their points and values.
    named = NAMED.findall(got["named"])
    first = np.flatnonzero(lost)[:5]
    assert [int(k) for k, _, _ in named] == first.tolist()
    for (k, at, value), i in zip(named, first):
        np.testing.assert_array_equal([float(x) for x in at.split(", ")], p[i])
        assert float(value) == v[i]
    assert int(got["more"] or 0) == lost.sum() - len(first)
    # The report keeps its keys and its status; the warning says what the
    # status speaks of.
    assert got["status"] == m.report["status"]
    assert list(m.report) == ["status", "iterations", "elbo", "gradient_norm", "inducing", "observations",
                              "signal_variance", "noise_variance", "lengthscales"]
    if not coded:
        return
    # The way on it names, followed, keeps every sample on its side, at the
    # sample and half a metre off it where no contact or other code lies
    # within 2 m.
    assert got["way"] == 'engine="rbf"'
    way = ImplicitModel(engine="rbf").fit(p, v, boundaries=c)
    assert np.all(np.sign(way.predict(p)) == v)
    near_contact = np.min(np.linalg.norm(p[:, None, :] - c[None, :, :], axis=2), axis=1) < 2.0
    other = np.array([np.min(np.linalg.norm(p[v == -x] - q, axis=1)) for q, x in zip(p, v)]) < 2.0
    clear = ~(near_contact | other)
    offsets = 0.5 * np.r_[np.eye(3), -np.eye(3)]
    beside = way.predict((p[clear][:, None, :] + offsets).reshape(-1, 3)).reshape(-1, 6)
    assert clear.sum() > 4000
    assert np.all(np.sign(beside) == v[clear][:, None])


def folded_holes(signed):
    """Vertical holes 80 m apart across a surface folded 25 m up and down,
    sampled every 4 m, valued by their height above it or coded +1 above
    and -1 below with a gap of 10 m about it; and the contact in each hole."""
    x, y = np.meshgrid(np.arange(0.0, 401.0, 80.0), np.arange(0.0, 401.0, 80.0))
    x, y = x.ravel(), y.ravel()
    surface = lambda a, b: 25.0 * np.sin(2 * np.pi * a / 500.0) * np.cos(2 * np.pi * b / 600.0)
    z = np.arange(-98.0, 100.0, 4.0)
    p = np.array([(a, b, c) for a, b in zip(x, y) for c in z])
    height = p[:, 2] - surface(p[:, 0], p[:, 1])
    if not signed:
        p, height = p[np.abs(height) > 5.0], np.sign(height[np.abs(height) > 5.0])
    return p, height, np.c_[x, y, surface(x, y)]


@pytest.mark.parametrize("signed", [True, False])
def test_gp_fits_that_keep_their_samples_do_not_warn(signed):
    p, v, c = folded_holes(signed)
    m, said = gp_fit_warnings(p, v, c)
    assert said == []
    assert np.all(np.sign(m.predict(p)) == np.sign(v))
