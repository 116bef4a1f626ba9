"""The Cokriging class: checks, fitting, ordinary / simple / collocated and
locally anisotropic estimation, and persistence."""

import json
import warnings

import numpy as np
import pytest

from gralven import (Cokriging, Coregionalization, HighGrade, LocalAnisotropy, PointSet, Search,
                     Variogram, _Estimator)
from gralven.errors import InvalidInput

NUGGET = [[0.05, 0.0], [0.0, 0.1]]
SILLS = [[1.0, 0.6], [0.6, 0.8]]
RANGE = 60.0
NOT_FITTED = "Cokriging is not fitted; call fit first"


def model(**kw):
    return Coregionalization(NUGGET, structures=[("spherical", RANGE, SILLS)], **kw)


def wide(**kw):
    # Takes every sample, so the reference systems below use all of them.
    return Search(1000.0, max_samples=500, **kw)


@pytest.fixture
def data():
    rng = np.random.default_rng(3)
    xy = rng.uniform(0, 100, (50, 2))
    values = np.sin(xy[:, 0] / 20.0) + 0.2 * rng.normal(size=50)
    variables = (np.arange(50) % 3 == 0).astype(float)  # a third secondary
    return xy, values, variables


def targets():
    return np.array([[10.0, 20.0], [55.5, 47.0], [90.0, 5.0], [33.0, 81.0]])


def cov(i, j, h):
    r = np.minimum(h / RANGE, 1.0)
    c = SILLS[i][j] * (1.0 - (1.5 * r - 0.5 * r**3))
    return c + np.where(h == 0.0, NUGGET[i][j], 0.0)


def simple_reference(xy, values, variables, t, means):
    pts = np.column_stack([xy, np.zeros(len(xy))])
    v = variables.astype(int)
    h = np.linalg.norm(pts[:, None, :] - pts[None, :, :], axis=2)
    k = np.array([[cov(v[a], v[b], h[a, b]) for b in range(len(v))] for a in range(len(v))])
    t3 = np.array([t[0], t[1], 0.0])
    h0 = np.linalg.norm(pts - t3, axis=1)
    rhs = np.array([cov(v[a], 0, h0[a]) for a in range(len(v))])
    w = np.linalg.solve(k, rhs)
    est = means[0] + w @ (values - np.asarray(means)[v])
    var = NUGGET[0][0] + SILLS[0][0] - w @ rhs
    return est, var


def test_simple_cokriging_matches_direct_solution(data):
    xy, values, variables = data
    means = [0.1, -0.2]
    ck = Cokriging(model(), wide(), means=means).fit(xy, values, variables)
    est, var = ck.predict(targets(), return_variance=True)
    for i, t in enumerate(targets()):
        e, v = simple_reference(xy, values, variables, t, means)
        assert est[i] == pytest.approx(e, rel=1e-9, abs=1e-12)
        assert var[i] == pytest.approx(v, rel=1e-9, abs=1e-12)


def test_one_variable_ordinary_cokriging_is_ordinary_kriging(data):
    xy, values, _ = data
    c = Coregionalization([[0.05]], structures=[("spherical", RANGE, [[1.0]])])
    search = Search(50.0, max_samples=8)
    ck = Cokriging(c, search).fit(xy, values, np.zeros(len(values)))
    ok = _Estimator("ordinary", search, Variogram([("spherical", 1.0, RANGE)], nugget=0.05)).fit(
        xy, values)
    a, av = ck.predict(targets(), return_variance=True)
    b, bv = ok.predict(targets(), return_variance=True)
    np.testing.assert_allclose(a, b, rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(av, bv, rtol=1e-9, atol=1e-12)


def test_collocated_values_enter_the_system(data):
    xy, values, variables = data
    ck = Cokriging(model(), wide(), means=[0.0, 0.0]).fit(xy, values, variables)
    t = targets()
    plain = ck.predict(t)
    known = np.array([2.0, -1.0, 0.5, 3.0])
    with_values = ck.predict(t, collocated={1: known})
    assert not np.allclose(plain, with_values)
    # A column of a PointSet is read the same as the array.
    ps = PointSet(t, {"sec": known})
    np.testing.assert_array_equal(ck.predict(ps, collocated={1: "sec"}), with_values)
    # A key naming no variable of the model is refused: no target could be estimated.
    with pytest.raises(InvalidInput, match="^collocated variable index out of range$"):
        ck.predict(t, collocated={5: known})
    # A name without a container to hold the column.
    with pytest.raises(InvalidInput):
        ck.predict(t, collocated={1: "sec"})


@pytest.mark.parametrize("collocated, message", [
    ({1: [1.0, 2.0]}, "collocated: expected 4 values, got 2"),
    ({1: [1.0, np.nan, 2.0, 3.0]}, "collocated must be finite; drop missing values first"),
])
def test_collocated_refusals(data, collocated, message):
    xy, values, variables = data
    ck = Cokriging(model(), wide()).fit(xy, values, variables)
    with pytest.raises(InvalidInput, match=message):
        ck.predict(targets(), collocated=collocated)


def test_identity_field_matches_plain_run(data):
    xy, values, variables = data
    ck = Cokriging(model(), Search(45.0, max_samples=10)).fit(xy, values, variables)
    t = targets()
    field = LocalAnisotropy(np.column_stack([t, np.zeros(len(t))]), np.zeros((len(t), 3)),
                            np.ones((len(t), 2)))
    a = ck.predict(t, return_variance=True)
    b = ck.predict(t, return_variance=True, anisotropy=field)
    np.testing.assert_allclose(b[0], a[0], rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(b[1], a[1], rtol=1e-9, atol=1e-12)
    # A stretched field changes the estimates.
    stretched = LocalAnisotropy(np.column_stack([t, np.zeros(len(t))]),
                                np.tile([30.0, 0.0, 0.0], (len(t), 1)),
                                np.tile([0.3, 1.0], (len(t), 1)))
    c = ck.predict(t, anisotropy=stretched)
    assert not np.allclose(c, a[0], equal_nan=True)


def test_construction_refusals():
    with pytest.raises(InvalidInput, match="need one mean per variable"):
        Cokriging(model(), wide(), means=[1.0])
    with pytest.raises(InvalidInput, match="means must be finite"):
        Cokriging(model(), wide(), means=[1.0, np.nan])
    with pytest.raises(InvalidInput, match="Cokriging does not take target_slope"):
        Cokriging(model(), Search(100.0, target_slope=0.9))
    with pytest.raises(TypeError, match="coregionalization"):
        Cokriging(Variogram([("spherical", 1.0, 50.0)]), wide())
    with pytest.raises(TypeError, match="search"):
        Cokriging(model(), [wide()])
    with pytest.raises(TypeError, match="means"):
        Cokriging(model(), wide(), means=1.0)


@pytest.mark.parametrize("variables, message", [
    ([0.0, 1.5, 0.0], "variables must be variable indices"),
    ([0.0, -1.0, 0.0], "variables must be variable indices"),
    ([0.0, 2.0, 0.0], "variable index out of range"),
    ([0.0, 1.0], "variables: expected 3 values, got 2"),
])
def test_fit_refusals_keep_previous_samples(data, variables, message):
    xy, values, v = data
    ck = Cokriging(model(), wide()).fit(xy, values, v)
    before = ck.predict(targets())
    pts = np.array([[0.0, 0.0], [1.0, 0.0], [2.0, 0.0]])
    with pytest.raises(InvalidInput, match=message):
        ck.fit(pts, [1.0, 2.0, 3.0], variables)
    np.testing.assert_array_equal(ck.predict(targets()), before)


def test_duplicates_are_dropped_per_variable():
    pts = np.array([[0.0, 0.0], [0.0, 0.0], [0.0, 0.0], [10.0, 0.0], [20.0, 5.0]])
    ck = Cokriging(model(), wide())
    with pytest.warns(UserWarning) as caught:
        ck.fit(pts, [1.0, 9.0, 2.0, 3.0, 4.0], [0, 0, 1, 1, 0], holes=["a", "b", "c", "d", "e"])
    assert len(caught) == 1
    assert "holes a, b" in str(caught[0].message)
    _, cols = ck._state()
    cols = dict(cols)
    assert cols["value"] == [1.0, 2.0, 3.0, 4.0]
    assert cols["variable"] == [0.0, 1.0, 1.0, 0.0]
    assert cols["hole"] == [None] * 4
    # Without holes the warning names the input rows of the variable.
    with pytest.warns(UserWarning, match=r"rows 2, 4 at"):
        ck.fit(np.array([[0.0, 0.0], [5.0, 0.0], [7.0, 1.0], [9.0, 0.0], [7.0, 1.0]]),
               [1.0, 2.0, 3.0, 4.0, 5.0], [0, 1, 1, 0, 1])


def test_predict_checks(data):
    xy, values, variables = data
    ck = Cokriging(model(), wide())
    with pytest.raises(InvalidInput, match=NOT_FITTED):
        ck.predict(targets())
    ck.fit(xy, values, variables)
    with pytest.raises(InvalidInput, match="variable index out of range"):
        ck.predict(targets(), variable=2)
    with pytest.raises(TypeError, match="collocated"):
        ck.predict(targets(), collocated=[1.0])
    with pytest.raises(TypeError, match="anisotropy"):
        ck.predict(targets(), anisotropy="x")
    empty = ck.predict(np.zeros((0, 3)))
    assert empty.shape == (0,)
    e, v = ck.predict(np.zeros((0, 3)), return_variance=True)
    assert e.shape == v.shape == (0,)
    # Estimating the secondary variable works as well.
    assert np.isfinite(ck.predict(targets(), variable=1)).all()


def test_clamping_search_is_refused_at_predict(data):
    xy, values, variables = data
    clamp = Search(100.0, high_grade=HighGrade(1.0, 5.0, mode="clamp"))
    ck = Cokriging(model(), clamp).fit(xy, values, variables)
    with pytest.raises(InvalidInput, match="cokriging does not clamp high grades; use mode drop"):
        ck.predict(targets())
    drop = Search(100.0, high_grade=HighGrade(1.0, 5.0))
    assert np.isfinite(Cokriging(model(), drop).fit(xy, values, variables).predict(targets())).all()


def test_units_of_values(data):
    xy, values, variables = data
    ps = PointSet(xy, {"au": values, "var": variables}).with_units({"au": "g/t"})
    ck = Cokriging(model(), wide()).fit(ps, "au", "var")
    est, var = ck.predict(targets(), return_variance=True)
    assert est.unit == "g/t" and var.unit == "(g/t)^2"
    assert json.loads(ck._state()[0])["unit"] == "g/t"
    assert Cokriging._from_state(*ck._state()).predict(targets()).unit == "g/t"
    # Without a unit the arrays are plain.
    plain = Cokriging(model(), wide()).fit(xy, values, variables).predict(targets())
    assert type(plain) is np.ndarray


def test_state_round_trip(data, tmp_path):
    xy, values, variables = data
    ck = Cokriging(model(rotation=(30.0, 0.0, 0.0), ratios=(0.5, 1.0)), wide(), means=[0.1, 0.2])
    meta, cols = ck._state()
    assert json.loads(meta)["fitted"] is False and cols is None
    assert list(json.loads(meta))[:6] == ["type", "format", "fitted", "model", "search", "kind"]
    ck.fit(xy, values, variables)
    meta, cols = ck._state()
    assert json.loads(meta)["kind"] == {"Simple": {"means": [0.1, 0.2]}}
    assert [c[0] for c in cols] == ["x", "y", "z", "value", "hole", "error_variance", "domain",
                                    "variable"]
    back = Cokriging._from_state(meta, cols)
    np.testing.assert_array_equal(back.predict(targets()), ck.predict(targets()))
    path = tmp_path / "ck.parquet"
    ck.to_parquet(path)
    again = Cokriging.from_parquet(str(path))
    np.testing.assert_array_equal(again.predict(targets(), variable=1),
                                  ck.predict(targets(), variable=1))


def edited(meta, cols, column=None, values=None, **fields):
    m = json.loads(meta)
    m.update(fields)
    cols = [(n, list(values) if n == column else v) for n, v in cols]
    return json.dumps(m), cols


@pytest.mark.parametrize("column, values, fields, message", [
    ("variable", [2.5], {}, "2.5 is not an index"),
    ("variable", [None], {}, "null in column variable"),
    ("variable", [7.0], {}, "variable index out of range"),
    ("hole", [1.0], {}, "^Cokriging samples carry no hole ids$"),
    ("error_variance", [0.5], {}, "^Cokriging takes no error_variance$"),
    ("domain", [0.0], {}, "^Cokriging does not take domains$"),
    ("value", [float("inf")], {}, "^values must be finite; drop missing values first$"),
    (None, None, {"kind": {"Simple": {"means": [1.0]}}}, "need one mean per variable"),
    (None, None, {"search": {"min_samples": 5, "max_samples": 2, "radius": 10.0}}, None),
])
def test_saved_state_is_checked(data, column, values, fields, message):
    xy, values0, variables = data
    ck = Cokriging(model(), wide()).fit(xy[:1], values0[:1], variables[:1])
    meta, cols = ck._state()
    meta, cols = edited(meta, cols, column, values, **fields)
    with pytest.raises(InvalidInput, match=message):
        Cokriging._from_state(meta, cols)


def test_saved_state_structure_errors(data):
    xy, values, variables = data
    meta, cols = Cokriging(model(), wide()).fit(xy, values, variables)._state()
    m = json.loads(meta)
    del m["kind"]
    with pytest.raises(InvalidInput, match="missing field `kind`"):
        Cokriging._from_state(json.dumps(m), cols)
    with pytest.raises(InvalidInput, match="missing column variable"):
        Cokriging._from_state(meta, [c for c in cols if c[0] != "variable"])
    with pytest.raises(InvalidInput, match="duplicate field `kind`"):
        Cokriging._from_state(meta[:-1] + ',"kind":"Ordinary"}', cols)
