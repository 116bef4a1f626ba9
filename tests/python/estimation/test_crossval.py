import re
import warnings

import numpy as np
import pytest

from gralven import Search, Variogram, _Estimator
from gralven.errors import InvalidInput


def exact(text):
    return "^" + re.escape(text) + "$"


@pytest.fixture
def vario():
    return Variogram([("spherical", 1.0, 50.0)], nugget=0.1)


def test_leave_one_out_never_uses_the_sample_itself(vario):
    e = _Estimator("ordinary", Search(100.0, min_samples=1), vario).fit(
        np.array([[0.0, 0.0], [10.0, 0.0]]), [1.0, 5.0])
    est, var = e.cross_validate()
    np.testing.assert_allclose(est, [5.0, 1.0])
    assert (var > 0).all()


def test_k_fold_keeps_holes_together(vario):
    # Two holes far apart: with holes every sample is estimated from the other
    # hole only; without holes, folds alternate and neighbours in the hole help.
    xy = np.array([[0.0, 0.0], [0.0, 1.0], [0.0, 2.0], [100.0, 0.0], [100.0, 1.0], [100.0, 2.0]])
    values = np.array([1.0, 1.1, 1.2, 9.0, 9.1, 9.2])
    holes = ["a", "a", "a", "b", "b", "b"]
    search = Search(1000.0, max_samples=6)
    with_holes = _Estimator("nearest", search).fit(xy, values, holes=holes)
    est, _ = with_holes.cross_validate(folds=2)
    np.testing.assert_array_equal(est, [9.0, 9.1, 9.2, 1.0, 1.1, 1.2])
    plain = _Estimator("nearest", search).fit(xy, values)
    est, _ = plain.cross_validate(folds=2)
    # Sample i is in fold i mod 2, so its nearest other-fold sample is a neighbour in the hole.
    np.testing.assert_array_equal(est, [1.1, 1.0, 1.1, 9.1, 9.0, 9.1])


@pytest.mark.parametrize("folds", [0, 1])
def test_bad_folds(vario, folds):
    e = _Estimator("ordinary", Search(100.0), vario).fit(np.array([[0.0, 0.0], [1.0, 1.0]]), [1.0, 2.0])
    with pytest.raises(InvalidInput, match=exact("invalid parameters: k must be ≥ 2")):
        e.cross_validate(folds=folds)
    with pytest.raises((TypeError, OverflowError, ValueError)):
        e.cross_validate(folds=-1)


def test_cross_validate_refusals(vario):
    ext = _Estimator("external_drift", Search(100.0), vario, drift="d")
    with pytest.raises(InvalidInput, match=exact(
            "cross-validation is not yet supported for external-drift kriging")):
        ext.cross_validate()
    with pytest.raises(InvalidInput, match=exact("estimator is not fitted; call fit first")):
        _Estimator("ordinary", Search(100.0), vario).cross_validate()


def test_unestimated_samples_are_nan(vario):
    e = _Estimator("ordinary", Search(5.0, min_samples=1), vario).fit(
        np.array([[0.0, 0.0], [1.0, 0.0], [100.0, 0.0]]), [1.0, 2.0, 3.0])
    est, var = e.cross_validate()
    np.testing.assert_allclose(est[:2], [2.0, 1.0])
    assert np.isnan(est[2]) and np.isnan(var[2])


def test_declustering_shares_weight_among_colocated_rows(vario):
    xy = np.array([[0.0, 0.0], [0.0, 0.0], [10.0, 0.0], [50.0, 0.0]])
    values = np.array([1.0, 3.0, 2.0, 4.0])
    grid = np.array([[x, 0.0] for x in np.linspace(-10, 60, 71)])
    e = _Estimator("inverse_distance", Search(100.0, max_samples=4))
    with pytest.warns(UserWarning) as record:
        d = e._declustering(xy, values, grid)
    assert len(record) == 1
    w = np.asarray(d.weights)
    assert w.sum() == pytest.approx(4.0)
    assert w[0] == w[1]
    assert d.mean == pytest.approx((w * values).sum() / 4)
    assert np.isnan(d.cell_size)
    assert len(d.sizes) == 0 and len(d.means) == 0
    # The isolated sample weighs more than the clustered ones.
    assert w[3] > w[2]


def test_declustering_refusals(vario):
    xy = np.array([[0.0, 0.0], [10.0, 0.0]])
    with pytest.raises(InvalidInput, match=exact("weight declustering needs an estimator linear in the data")):
        _Estimator("moving_median", Search(10.0))._declustering(xy, [1.0, 2.0], xy)
    with pytest.raises(InvalidInput, match=exact(
            "weight declustering is not yet supported for external-drift kriging")):
        _Estimator("external_drift", Search(10.0), vario, drift="d")._declustering(xy, [1.0, 2.0], xy)
    far = np.array([[1e6, 1e6]])
    with pytest.raises(InvalidInput, match=exact("insufficient data: no target was estimated")):
        _Estimator("ordinary", Search(10.0), vario)._declustering(xy, [1.0, 2.0], far)


def test_weight_declustering_is_the_estimators_declustering(vario):
    # The package's function, for an estimator class and for _Estimator alike.
    from gralven import weight_declustering
    from gralven.estimation import OrdinaryKriging

    rng = np.random.default_rng(3)
    xy = np.vstack([rng.uniform(0, 10, (20, 2)), rng.uniform(0, 100, (20, 2))])  # a cluster
    values = rng.normal(size=40)
    grid = np.array([[x, y] for x in range(0, 101, 5) for y in range(0, 101, 5)], dtype=float)
    for est in (_Estimator("ordinary", Search(60.0, max_samples=12), vario),
                OrdinaryKriging(variogram=vario, search=Search(60.0, max_samples=12))):
        d = weight_declustering(est, xy, values, grid)
        ref = est._declustering(xy, values, grid)
        assert np.asarray(d.weights).tobytes() == np.asarray(ref.weights).tobytes()
        assert d.mean == ref.mean
        assert np.asarray(d.weights)[:20].mean() < np.asarray(d.weights)[20:].mean()
    with pytest.raises(TypeError, match="estimator must be a gralven estimator, not list"):
        weight_declustering([1], xy, values, grid)


def test_kriging_declustering_leaves_the_estimator_unchanged(vario):
    e = _Estimator("ordinary", Search(100.0), vario).fit(np.array([[5.0, 5.0]]), [7.0], domains="x")
    xy = np.array([[0.0, 0.0], [1.0, 0.0], [2.0, 0.0], [40.0, 0.0]])
    d = e._declustering(xy, [1.0, 1.0, 1.0, 5.0], np.array([[x, 0.0] for x in range(0, 41, 2)]))
    assert np.asarray(d.weights).sum() == pytest.approx(4.0)
    np.testing.assert_array_equal(e.values, [7.0])
    assert e._sample_domains == ["x"]


def test_point_support(vario):
    xy = np.array([[0.0, 0.0], [10.0, 0.0], [0.0, 10.0]])
    block = _Estimator("block", Search(100.0), vario, size=(10, 10)).fit(xy, [1.0, 2.0, 3.0])
    point = block._point_support()
    assert '"method":{"Kriging":"Ordinary"}' in point._state()[0]
    np.testing.assert_array_equal(point.values, block.values)
    ordinary = _Estimator("ordinary", Search(100.0), vario).fit(xy, [1.0, 2.0, 3.0])
    copy = ordinary._point_support()
    assert copy._state() == ordinary._state()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        copy.fit(xy[:2], [9.0, 9.0])
    np.testing.assert_array_equal(ordinary.values, [1.0, 2.0, 3.0])
