import numpy as np
import pytest
import scipy.stats

from gralven import PointSet, Table, correlation
from gralven.errors import InvalidInput, MissingColumn

NAN = float("nan")


@pytest.fixture
def sample():
    rng = np.random.default_rng(2)
    x = rng.normal(size=300)
    y = 0.6 * x + rng.normal(size=300)
    z = np.exp(y) + rng.normal(scale=0.1, size=300)
    return np.column_stack([x, y, z])


def test_pearson_and_covariance_against_numpy(sample):
    np.testing.assert_allclose(correlation(sample), np.corrcoef(sample.T), rtol=1e-12)
    w = np.random.default_rng(4).uniform(0, 2, len(sample))
    cov = correlation(sample, weights=w, method="covariance")
    np.testing.assert_allclose(cov, np.cov(sample.T, aweights=w, bias=True), rtol=1e-11)
    ref = cov / np.sqrt(np.outer(np.diag(cov), np.diag(cov)))
    np.testing.assert_allclose(correlation(sample, weights=w), ref, rtol=1e-11)


def test_spearman_against_scipy_with_ties(sample):
    data = np.round(sample, 1)  # plenty of ties
    got = correlation(data, method="spearman")
    np.testing.assert_allclose(got, scipy.stats.spearmanr(data).statistic, rtol=1e-12)
    assert correlation([[1, 3], [2, 2], [3, 1]], method="spearman")[0, 1] == pytest.approx(-1)


def test_pairs_use_only_their_common_rows():
    data = {"x": [1, 2, NAN, 4], "y": [2, NAN, 6, 8]}
    cov = correlation(data, method="covariance")
    assert cov[0, 1] == cov[1, 0] == pytest.approx(4.5)  # rows 0 and 3
    assert cov[0, 0] == pytest.approx(np.var([1, 2, 4]))
    one = correlation({"x": [1, NAN], "y": [2, 3]})
    assert np.isnan(one[0, 1])
    assert correlation({"x": [1, NAN], "y": [2, 3]}, method="covariance")[0, 1] == 0
    const = correlation({"c": [2, 2, 2], "x": [1, 2, 3]})
    assert np.isnan(const).sum() == 3 and const[1, 1] == pytest.approx(1)


def test_weights_drop_rows_and_columns_order():
    data = {"a": [1, 2, 9], "b": [5, 3, -4]}
    np.testing.assert_array_equal(correlation(data, weights=[1, 1, 0], method="covariance"),
                                  correlation({"a": [1, 2], "b": [5, 3]}, method="covariance"))
    assert np.isnan(correlation({"a": [1, 2], "b": [5, 3]}, weights=[1, 0])[0, 1])
    rng = np.random.default_rng(0)
    d = {"p": rng.normal(size=50), "q": rng.normal(size=50), "r": rng.normal(size=50)}
    full = correlation(d)
    swapped = correlation(d, columns=["r", "p"])
    np.testing.assert_array_equal(swapped, full[np.ix_([2, 0], [2, 0])])
    d["w"] = rng.uniform(0, 1, 50)
    by_name = correlation(d, columns=["p", "q"], weights="w")
    np.testing.assert_array_equal(by_name, correlation(d, columns=["p", "q"], weights=d["w"]))


def test_containers_and_tables():
    p = PointSet(np.zeros((4, 3)), {"au": [1.0, 2.0, 3.0, 5.0], "cu": [2.0, 4.0, 6.0, 9.0]})
    assert correlation(p).shape == (2, 2)
    assert correlation(p, columns=["cu"])[0, 0] == 1
    assert correlation({}).shape == (0, 0)
    table = Table({"a": [1.0, 2.0, 4.0], "b": [3.0, 1.0, 0.0]})
    np.testing.assert_allclose(correlation(table), np.corrcoef([[1, 2, 4], [3, 1, 0]]), rtol=1e-12)
    # A text column is read as numbers too; NumPy's own error passes unchanged.
    with pytest.raises(ValueError):
        correlation(Table({"a": [1.0, 2.0], "s": ["x", "y"]}))


@pytest.mark.parametrize("data, kwargs, error, message", [
    ([[1, 2]], {"method": "Pearson"}, InvalidInput,
     "method must be 'pearson', 'spearman' or 'covariance'"),
    ([[1, 2], [3, 4]], {"columns": ["au", "cu"]}, InvalidInput,
     'columns names column "au"; that needs a container'),
    ([[1, 2], [3, 4]], {"weights": 2.0}, InvalidInput, "weights must be a 1-D numeric array"),
    ([[1, 2], [3, 4]], {"weights": [1]}, InvalidInput, "invalid input: expected 2 weights, got 1"),
    ([[1, 2], [3, float("inf")]], {}, InvalidInput, "invalid input: values must be finite or NaN"),
    ({"a": [1, 2], "b": [1, 2, 3]}, {}, InvalidInput, "invalid input: expected 2 values, got 3"),
    ([1, 2, 3], {}, InvalidInput, "data must be a 2-D numeric array"),
])
def test_failures(data, kwargs, error, message):
    with pytest.raises(error) as e:
        correlation(data, **kwargs)
    assert str(e.value) == message


def test_type_errors_and_missing_columns():
    with pytest.raises(TypeError):
        correlation([[1, 2]], method=None)
    with pytest.raises(TypeError):
        correlation({"a": [1.0]}, columns="a")
    with pytest.raises(MissingColumn):
        correlation({"a": [1.0]}, columns=["b"])
