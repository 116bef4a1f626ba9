import re

import numpy as np
import pytest

from gralven import DualKriging, PointSet, Search, Variogram, _Estimator
from gralven.errors import InvalidInput


def exact(text):
    return "^" + re.escape(text) + "$"


@pytest.fixture
def vario():
    return Variogram([("spherical", 1.0, 60.0)], nugget=0.05)


# A unique neighbourhood: an unbounded radius and room for every sample.
@pytest.mark.parametrize("radius", [1e6, float("inf")])
def test_matches_global_ordinary_kriging(vario, radius):
    rng = np.random.default_rng(4)
    xy = rng.uniform(0, 100, (30, 2))
    values = rng.normal(size=30)
    targets = rng.uniform(0, 100, (5, 2))
    dual = DualKriging(vario).fit(xy, values)
    assert dual.degree == 0
    ok = _Estimator("ordinary", Search(radius, max_samples=30), vario).fit(xy, values)
    np.testing.assert_allclose(dual.predict(targets), ok.predict(targets), atol=1e-9)


def test_linear_drift_reproduces_a_plane(vario):
    rng = np.random.default_rng(8)
    xy = rng.uniform(0, 100, (25, 2))
    dual = DualKriging(vario, degree=1).fit(xy, 1.0 + 0.1 * xy[:, 0] + 0.2 * xy[:, 1])
    t = np.array([[20.0, 30.0]])
    assert dual.predict(t)[0] == pytest.approx(1.0 + 2.0 + 6.0, abs=1e-8)


def test_refusals(vario):
    with pytest.raises((TypeError, OverflowError, ValueError)):
        DualKriging(vario, degree=-1)
    with pytest.raises(TypeError):
        DualKriging("spherical")
    d = DualKriging(vario)
    with pytest.raises(InvalidInput, match=exact("DualKriging is not fitted; call fit first")):
        d.predict(np.zeros((1, 2)))
    with pytest.raises(InvalidInput, match=exact("values: expected 2 values, got 1")):
        d.fit(np.zeros((2, 2)), [1.0])
    one = DualKriging(vario, degree=2).fit(np.array([[0.0, 0.0], [1.0, 1.0]]), [1.0, 2.0])
    with pytest.raises(InvalidInput, match=exact("singular kriging system: dual system not invertible")):
        one.predict(np.zeros((1, 2)))


DEGREES = "invalid parameters: degree must be 0, 1, or 2"


@pytest.mark.parametrize("degree", [3, 2**32, 2**64 - 1])
@pytest.mark.parametrize("fitted", [False, True])
def test_degrees_beyond_the_quadratic_are_refused_not_cut_to_it(vario, degree, fitted):
    with pytest.raises(InvalidInput, match=exact(DEGREES)):
        DualKriging(vario, degree=degree)
    # Loading checks the saved degree as the constructor does.
    d = DualKriging(vario, degree=2)
    if fitted:
        d.fit(np.array([[0.0, 0.0], [10.0, 0.0], [0.0, 10.0], [10.0, 10.0], [4.0, 6.0], [7.0, 2.0], [3.0, 3.0]]),
              np.arange(7.0))
    meta, cols = d._state()
    edited = meta.replace('"degree":2', f'"degree":{degree}')
    assert edited != meta
    with pytest.raises(InvalidInput, match=exact(DEGREES)):
        DualKriging._from_state(edited, cols)


def test_colocated_samples_keep_the_first(vario):
    with pytest.warns(UserWarning) as record:
        d = DualKriging(vario).fit(np.array([[0.0, 0.0], [0.0, 0.0], [10.0, 0.0]]), [1.0, 9.0, 3.0])
    assert len(record) == 1
    assert d.predict(np.array([[0.0, 0.0]]))[0] == pytest.approx(1.0)


def test_unit_and_persistence(vario, tmp_path):
    xy = np.array([[0.0, 0.0, 0.0], [10.0, 0.0, 0.0], [0.0, 10.0, 0.0]])
    pts = PointSet(xy, {"au": [1.0, 2.0, 3.0]}).with_units({"au": "g/t"})
    d = DualKriging(vario).fit(pts, "au")
    got = d.predict(np.array([[3.0, 3.0]]))
    assert getattr(got, "unit", None) == "g/t"
    meta, cols = d._state()
    assert '"fitted":true,"variogram":' in meta and '"degree":0,"unit":"g/t"' in meta
    path = tmp_path / "d.parquet"
    d.to_parquet(path)
    back = DualKriging.from_parquet(path)
    np.testing.assert_array_equal(np.asarray(back.predict(xy)), np.asarray(d.predict(xy)))
    d.fit(xy, np.array([1.0, 2.0, 3.0]))
    assert getattr(d.predict(xy), "unit", None) is None
    assert '"unit"' not in d._state()[0]
    unfitted = DualKriging(vario)
    assert unfitted._state()[1] is None
    assert DualKriging._from_state(*unfitted._state())._state() == unfitted._state()
    with pytest.raises(InvalidInput, match="expected a DualKriging"):
        DualKriging._from_state(_Estimator("nearest", Search(1.0))._state()[0], None)


@pytest.mark.parametrize("column, bad, message", [
    ("error_variance", -1.0, "error_variance must be >= 0"),
    ("y", float("nan"), "coordinates must be finite"),
    ("value", float("inf"), "values must be finite; drop missing values first"),
])
def test_saved_samples_meet_the_checks_of_fit(vario, column, bad, message):
    d = DualKriging(vario).fit(np.array([[0.0, 0.0], [10.0, 0.0], [0.0, 10.0]]), [1.0, 2.0, 3.0])
    meta, cols = d._state()
    cols = [(n, [bad] + v[1:] if n == column else v) for n, v in cols]
    with pytest.raises(InvalidInput) as info:
        DualKriging._from_state(meta, cols)
    assert str(info.value) == message


@pytest.mark.parametrize("coords, degree", [
    (np.array([[0.0, 0.0], [10.0, 0.0], [0.0, 10.0], [10.0, 10.0]]) + [[0, 0], [0, 1], [2, 0], [1, 3]], 2),
    (np.array([[0.0, 0.0, 0.0], [10.0, 0.0, 1.0], [0.0, 10.0, 2.0]]), 1),
])
def test_more_drift_terms_than_samples_is_singular(vario, coords, degree):
    # Rounding would otherwise leave a tiny pivot and estimates far outside the data.
    d = DualKriging(vario, degree=degree).fit(coords, np.arange(1.0, len(coords) + 1))
    with pytest.raises(InvalidInput, match="^singular kriging system: dual system not invertible$"):
        d.predict(coords)


def test_dual_solution_does_not_depend_on_units():
    xy = np.array([[0.0, 0.0], [10.0, 0.0], [0.0, 10.0], [10.0, 10.0], [4.0, 6.0]])
    z = np.array([1.0, 2.0, 3.0, 4.0, 2.5])
    targets = np.array([[5.0, 5.0], [1.0, 9.0]])
    base = DualKriging(Variogram([("spherical", 1.0, 30.0)]), degree=1).fit(xy, z).predict(targets)
    for scale in (1e-6, 1e6):
        scaled = DualKriging(Variogram([("spherical", scale**2, 30.0)]), degree=1).fit(xy, z * scale)
        np.testing.assert_allclose(np.asarray(scaled.predict(targets)) / scale, base, rtol=1e-9)


def test_refit_replaces_the_solved_system_and_a_refused_fit_keeps_it(vario):
    rng = np.random.default_rng(12)
    xy = rng.uniform(0, 100, (40, 2))
    first, second = rng.normal(size=40), rng.normal(size=40)
    targets = rng.uniform(0, 100, (1000, 2))
    d = DualKriging(vario, degree=1).fit(xy, first)
    before = d.predict(targets)
    d.fit(xy[:30], second[:30])
    np.testing.assert_array_equal(d.predict(targets),
                                  DualKriging(vario, degree=1).fit(xy[:30], second[:30]).predict(targets))
    with pytest.raises(InvalidInput):
        d.fit(xy, second[:3])
    d.fit(xy, first)
    np.testing.assert_array_equal(d.predict(targets), before)
    # Evaluated target by target, in any grouping.
    np.testing.assert_array_equal(np.concatenate([d.predict(targets[:7]), d.predict(targets[7:])]), before)


def test_system_beyond_available_memory_is_refused_up_front(vario, monkeypatch):
    import gralven._memory
    rng = np.random.default_rng(3)
    monkeypatch.setattr(gralven._memory, "available", lambda: 10_000_000)
    # The system is solved once at fit, so fit refuses it.
    with pytest.raises(InvalidInput, match=r"^DualKriging of 3000 samples needs 72\.5 MB of memory, more than "
                                           r"the 10\.0 MB available; estimate with a search neighbourhood"):
        DualKriging(vario).fit(rng.uniform(0, 1000, (3000, 2)), rng.normal(size=3000))
