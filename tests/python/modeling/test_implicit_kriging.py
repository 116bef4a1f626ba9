import json
import math
import re
from pathlib import Path

import numpy as np
import pytest
from scipy.spatial import cKDTree

from gralven import BlockModel, ImplicitModel, Structure, Variogram
from gralven.errors import InvalidInput

from implicit_shapes import assert_gradient_is_derivative, refusal_note


def samples(n, seed=0):
    rng = np.random.default_rng(seed)
    c = rng.uniform(0, 100, (n, 3))
    return c, np.sin(c[:, 0] / 30) + c[:, 2] / 50


@pytest.mark.parametrize("variogram, named", [
    (Variogram([Structure("spherical", 1.0, 50.0)]), "the Spherical structure(s)"),
    (Variogram([Structure("gaussian", 0.5, 50.0), Structure("exponential", 0.5, 80.0)]),
     "the Exponential structure(s)"),
    (Variogram([Structure("matern", 1.0, 50.0, order=0.5)]), "the Matern { order: 0.5 } structure(s)"),
    (Variogram([], nugget=1.0), "a pure-nugget variogram has no spatial structure to have a gradient"),
])
def test_structural_data_needs_a_differentiable_variogram(variogram, named):
    c, v = samples(10)
    m = ImplicitModel("kriging", variogram=variogram)
    with pytest.raises(InvalidInput) as e:
        m.fit(c, v, lineations=np.array([[50.0, 50.0, 50.0, 10.0, 20.0]]))
    assert str(e.value).startswith("invalid parameter: this variogram cannot take structural data: " + named)
    assert str(e.value).endswith(". Refit with a Gaussian, cubic or Matérn (ν ≥ 3/2) model, or use the RBF "
                                 "engine's triharmonic kernel.")
    if variogram.nugget == 0.0:
        m.fit(c, v, boundaries=c[:2] + 1.0)  # samples and boundaries alone fit


def test_drift_needs_more_rows_than_terms():
    v = Variogram([Structure("cubic", 1.0, 200.0)])
    c, vals = samples(5)
    # The constant drift it names, tried, fits them.
    with pytest.raises(InvalidInput, match="^insufficient data: degree-1 drift needs more than 4 constraints, got 4; "
                                           "add samples, or fit a constant drift with degree=0$"):
        ImplicitModel("kriging", variogram=v).fit(c[:4], vals[:4])
    m = ImplicitModel("kriging", variogram=v, degree=0).fit(c[:4], vals[:4])
    assert np.all(np.sign(m.predict(c[:4])) == np.sign(vals[:4]))
    ImplicitModel("kriging", variogram=v).fit(c, vals)
    with pytest.raises(InvalidInput, match="^insufficient data: degree-0 drift needs more than 1 constraints, got 1$"):
        ImplicitModel("kriging", variogram=v, degree=0).fit(c[:1], vals[:1])
    ImplicitModel("kriging", variogram=v, degree=0).fit(c[:2], vals[:2])


@pytest.mark.parametrize("variogram", [
    Variogram([Structure("cubic", 2.0, 150.0)], nugget=0.1),
    Variogram([Structure("gaussian", 1.0, 80.0)], rotation=(30.0, 10.0, 0.0), ratios=(0.5, 0.3)),
    Variogram([Structure("matern", 1.0, 120.0, order=2.5)]),
])
def test_values_and_derivatives_are_honoured(variogram):
    c, v = samples(25, seed=1)
    planes = np.array([[50.0, 50.0, 50.0, 30.0, 60.0], [20.0, 70.0, 40.0, 45.0, 200.0]])
    lineations = np.array([[50.0, 50.0, 50.0, 20.0, 10.0]])  # shares a point with a plane
    m = ImplicitModel("kriging", variogram=variogram).fit(c, v, planes=planes, lineations=lineations)
    np.testing.assert_allclose(m.predict(c), v, atol=1e-7)
    assert m.report is None
    _, g = m.predict(np.r_[planes[:, :3], lineations[:, :3]], gradient=True)
    p, t = np.radians(lineations[0, 3:])
    for k, (dip, dd) in enumerate(planes[:, 3:]):
        d, a = math.radians(dip), math.radians(dd)
        assert abs(np.dot(g[k], [math.sin(a) * math.cos(d), math.cos(a) * math.cos(d), -math.sin(d)])) < 1e-7
        assert abs(np.dot(g[k], [math.cos(a), -math.sin(a), 0.0])) < 1e-7
    assert abs(np.dot(g[2], [math.sin(t) * math.cos(p), math.cos(t) * math.cos(p), -math.sin(p)])) < 1e-7
    # the gradient is the derivative of the estimate
    assert_gradient_is_derivative(m, np.random.default_rng(2).uniform(10, 90, (20, 3)), 1e-4, 1e-4, 1e-7)


def test_kriging_model_saves_its_variogram_and_refits(tmp_path):
    v = Variogram([Structure("cubic", 1.5, 150.0)], nugget=0.0, length_unit="m")
    c, vals = samples(15, seed=3)
    m = ImplicitModel("kriging", variogram=v).fit(c, vals, planes=np.array([[50.0, 50.0, 50.0, 10.0, 20.0]]))
    meta, columns = m._state()
    saved = json.loads(meta)["variogram"]
    assert saved["nugget"] == 0.0 and saved["length_unit"] == "m"
    assert saved["structures"][0]["range"] == 150.0
    m.to_parquet(tmp_path / "k.parquet")
    loaded = ImplicitModel.from_parquet(tmp_path / "k.parquet")
    t = np.random.default_rng(4).uniform(0, 100, (100, 3))
    np.testing.assert_array_equal(loaded.predict(t), m.predict(t))
    d = json.loads(meta)
    d["variogram"] = None
    with pytest.raises(InvalidInput, match='^engine="kriging" needs a variogram$'):
        ImplicitModel._from_state(json.dumps(d), columns)


def test_dense_kriging_beyond_the_memory_budget_is_refused(monkeypatch):
    import gralven._memory
    monkeypatch.setattr(gralven._memory, "available", lambda: 1_000_000)
    c, vals = samples(400)
    with pytest.raises(InvalidInput, match='^invalid parameter: a dense system of 404 rows needs 1 MB.*use engine="rbf"'):
        ImplicitModel("kriging", variogram=Variogram([Structure("cubic", 1.0, 50.0)])).fit(c, vals)


def test_kriging_sphere(sphere):
    v = Variogram([Structure("cubic", 1.0, 400.0)])
    m = ImplicitModel("kriging", variogram=v).fit(sphere["coords"], sphere["values"],
                                                   boundaries=sphere["boundaries"], planes=sphere["planes"])
    mesh = m.isosurface(BlockModel((-130, -130, -130), (5, 5, 5), (52, 52, 52)))
    r = np.linalg.norm(mesh.coords, axis=1)
    assert np.all(np.abs(r - 100.0) < 1.0)
    assert mesh.volume == pytest.approx(4 / 3 * math.pi * 100**3, rel=0.02)
    assert mesh.validate().summary["is_closed"]


SINGULAR = "singular system: potential-field system not invertible"


def test_a_boundary_pick_on_a_sample_is_refused_with_its_remedy():
    c, v = samples(40, seed=5)
    variogram = Variogram([Structure("cubic", 1.0, 150.0)])
    model = ImplicitModel("kriging", variogram=variogram)
    note = refusal_note(lambda: model.fit(c, v, boundaries=c[:1]), SINGULAR)
    assert re.fullmatch(r"sample 0 at \(.*\) valued .* and boundary point 0 at \(.*\) valued 0 lie at one "
                        r"point: no field takes both values there; drop or move one of them", note), note
    model.fit(c, v, boundaries=c[:1] + 1.0)
    np.testing.assert_allclose(model.predict(c), v, atol=1e-7)


def tom_zone_centre():
    """The central quarter of one interpreted unit of the Tom Zone holes:
    1,484 midpoints coded ±1, some millimetres from one of its 35 contacts
    beside holes hundreds of metres apart (data/LICENSE-drilldown.txt)."""
    data = np.load(Path(__file__).parent / "data" / "tom_zone_unit.npz")
    points, values, contacts = data["points"], data["values"], data["contacts"]
    lo, hi = np.quantile(points[:, :2], [0.25, 0.75], axis=0)
    inside = lambda p: np.all((p[:, :2] >= lo) & (p[:, :2] <= hi), axis=1)
    return points[inside(points)], values[inside(points)], contacts[inside(contacts)]


def spaced(points, values, contacts, gap):
    """The rows with none closer than `gap` to an earlier one: no two at one
    point, and none a picking error's millimetres apart."""
    rows = np.r_[points, contacts]
    keep = np.ones(len(rows), bool)
    for i, j in sorted(cKDTree(rows).query_pairs(gap)):
        if keep[i] and keep[j]:
            keep[j] = False
    n = len(points)
    return points[keep[:n]], values[keep[:n]], contacts[keep[n:]]


def followed(structures, note):
    """The structures (model, range, order) with the way on that `note` names."""
    if "give cubic structures of the same ranges in place of the Gaussian ones" in note:
        return [("cubic" if m == "gaussian" else m, r, o) for m, r, o in structures]
    if "give spherical structures of the same ranges" in note:
        return [("spherical", r, None) for _, r, _ in structures]
    factor = float(re.search(r"give ranges divided by (\d+) \(", note).group(1))
    return [(m, r / factor, o) for m, r, o in structures]


def variogram_of(structures):
    return Variogram([Structure(m, 1.0, r, **({"order": o} if o else {})) for m, r, o in structures])


# Rows 5 mm and 1.5 cm apart beside holes hundreds of metres apart, under
# ranges too long for double precision: the way on named, of those that fit.
@pytest.mark.parametrize("gap, structures, planes, way", [
    (0.0, [("matern", 200.0, 2.5)], False, "spherical structures of the same ranges"),
    (0.015, [("gaussian", 200.0, None)], False, "spherical structures of the same ranges"),
    (0.015, [("gaussian", 50.0, None)], False, "cubic structures of the same ranges in place of the Gaussian ones"),
    # Orientations take no spherical structure.
    (0.015, [("gaussian", 200.0, None)], True, "ranges divided by 100 (2 in place of 200)"),
    (0.015, [("matern", 200.0, 2.5)], True, "ranges divided by 20 (10 in place of 200)"),
])
def test_real_holes_too_near_singular_for_the_variogram_name_a_way_that_fits_soundly(gap, structures, planes, way):
    points, values, contacts = spaced(*tom_zone_centre(), gap)
    readings = {"boundaries": contacts}
    if planes:
        readings["planes"] = np.c_[contacts[::4], np.full((len(contacts[::4]), 2), [10.0, 90.0])]
    note = refusal_note(lambda: ImplicitModel("kriging", variogram=variogram_of(structures)).fit(
        points, values, **readings), SINGULAR)
    # No two rows lie at one point, so none are named as a cause.
    assert re.fullmatch(r"the solve misses its constraints by \S+ of the values' scale; samples and boundary "
                        r"points as close as " + re.escape("0.005" if gap == 0.0 else "0.015") +
                        r" leave the system too near singular for double precision under ranges as long as "
                        + re.escape("%g" % structures[0][1]) + ": give " + re.escape(way) +
                        ", which keeps every sample on its side", note), note
    # Followed, the way fits every sample and contact, and the field stays
    # near the values' range beside the samples.
    m = ImplicitModel("kriging", variogram=variogram_of(followed(structures, note))).fit(points, values, **readings)
    assert np.all(np.sign(m.predict(points)) == values)
    assert np.max(np.abs(m.predict(contacts))) < 1e-3
    beside = np.concatenate([points[::5] + step for step in ([10.0, 0, 0], [0, -10.0, 0], [0, 0, 10.0], [0.5, 0.5, 0])])
    assert np.max(np.abs(m.predict(beside))) < 20.0
