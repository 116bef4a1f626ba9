import math

import numpy as np
import pytest

from gralven import BlockModel, Table, describe, describe_by
from gralven.errors import InvalidInput, MissingColumn

NAN = float("nan")
INF = float("inf")


def midpoint_quantiles(values, weights, probs):
    """Weighted quantiles at mid-point cumulative weights, in NumPy."""
    keep = weights > 0
    x, w = values[keep], weights[keep]
    order = np.argsort(x, kind="stable")
    x, w = x[order], w[order]
    positions = (np.cumsum(w) - 0.5 * w) / weights.sum()
    return np.interp(probs, positions, x)


def test_unweighted_example():
    s = describe([1, 2, 3, 4])
    assert list(s) == ["n", "mean", "variance", "std", "cv", "min", "max",
                       "P10", "P25", "P50", "P75", "P90"]
    assert isinstance(s["n"], int) and s["n"] == 4
    assert (s["mean"], s["variance"], s["min"], s["max"]) == (2.5, 1.25, 1.0, 4.0)
    assert s["std"] == math.sqrt(1.25) and s["cv"] == math.sqrt(1.25) / 2.5
    assert [s[k] for k in ("P10", "P25", "P50", "P75", "P90")] == [1, 1.5, 2.5, 3.5, 4]


def test_zero_weight_counts_for_n_min_max_only():
    s = describe([1, 2, 3, 4], weights=[1, 1, 1, 0])
    assert (s["n"], s["max"], s["mean"]) == (4, 4.0, 2.0)
    assert s["variance"] == pytest.approx(2 / 3, rel=1e-15)
    assert s["P90"] == 3.0


@pytest.mark.parametrize("seed", [0, 1])
def test_weighted_against_numpy(seed):
    rng = np.random.default_rng(seed)
    x = rng.lognormal(0, 1, 2001)
    w = rng.uniform(0, 3, 2001)
    w[::7] = 0
    probs = [0, 0.01, 0.1, 0.333, 0.5, 0.9, 0.975, 1]
    s = describe(x, weights=w, quantiles=probs)
    mean = np.average(x, weights=w)
    var = np.average((x - mean) ** 2, weights=w)
    assert s["mean"] == pytest.approx(mean, rel=1e-12)
    assert s["variance"] == pytest.approx(var, rel=1e-11)
    assert s["cv"] == pytest.approx(math.sqrt(var) / mean, rel=1e-11)
    assert (s["min"], s["max"], s["n"]) == (x.min(), x.max(), 2001)
    got = [s[k] for k in ("P0", "P1", "P10", "P33.3", "P50", "P90", "P97.5", "P100")]
    np.testing.assert_allclose(got, midpoint_quantiles(x, w, np.array(probs)), rtol=1e-12)


def test_unit_weights_match_numpy_hazen_quantiles():
    x = np.random.default_rng(3).normal(size=500)
    probs = [0.05, 0.25, 0.5, 0.8, 0.99]
    s = describe(x, quantiles=probs)
    got = [s[k] for k in ("P5", "P25", "P50", "P80", "P99")]
    np.testing.assert_allclose(got, np.quantile(x, probs, method="hazen"), rtol=1e-12)
    assert s["variance"] == pytest.approx(np.var(x), rel=1e-12)


def test_constant_weight_and_missing_values():
    assert describe([1, 5, 2], weights=2.0) == describe([1, 5, 2])
    s = describe([NAN, 5])
    assert (s["n"], s["mean"], s["P10"], s["P90"]) == (1, 5.0, 5.0, 5.0)
    one = describe([0.0], quantiles=[])
    assert one["variance"] == 0 and math.isnan(one["cv"]) and "P50" not in one
    assert math.isinf(describe([-1, 1])["cv"])
    assert describe([1, 2], weights=[-0.0, 1])["mean"] == 2.0
    edge = describe([3, 1, 2], quantiles=[0, 1])
    assert (edge["P0"], edge["P100"]) == (1.0, 3.0)


@pytest.mark.parametrize("values, kwargs, message", [
    ([1, INF], {"weights": [1, 0]}, "invalid input: values must be finite or NaN"),
    ([NAN, NAN], {}, "invalid input: no valid values with positive weight"),
    ([1, 2], {"weights": [0, 0]}, "invalid input: no valid values with positive weight"),
    ([1, 2], {"weights": [1, -1e-300]}, "invalid input: weights must be finite and >= 0"),
    ([1, 2], {"weights": [1, NAN]}, "invalid input: weights must be finite and >= 0"),
    ([1, 2], {"weights": [1, 2, 3]}, "weights: expected 2 values, got 3"),
    ([1, 2], {"quantiles": [1.5]}, "invalid input: probabilities must be in [0, 1]"),
    ([1, 2], {"quantiles": [NAN]}, "invalid input: probabilities must be in [0, 1]"),
    ("au", {}, 'values names column "au"; that needs a container'),
])
def test_describe_failures(values, kwargs, message):
    with pytest.raises(InvalidInput) as e:
        describe(values, **kwargs)
    assert str(e.value) == message


@pytest.mark.parametrize("quantiles", [None, "0.5", 0.5])
def test_quantiles_must_be_a_sequence(quantiles):
    with pytest.raises(TypeError):
        describe([1, 2], quantiles=quantiles)


def test_block_model_volumes_are_default_weights():
    m = BlockModel((0, 0, 0), (2, 2, 2), (2, 1, 1), attributes={"au": [1.0, 3.0]})
    assert describe("au", data=m)["mean"] == 2.0
    with pytest.raises(InvalidInput, match=r"^invalid input: expected 3 weights, got 2$"):
        describe([1, 2, 3], data=m)
    with pytest.raises(MissingColumn):
        describe("ag", data=m)


def test_describe_by_rows_in_text_order():
    t = describe_by([1, 2, 3], [10, 9, 10])
    assert isinstance(t, Table)
    assert t.column_names == ["category", "n", "mean", "variance", "std", "cv", "min", "max",
                              "P10", "P25", "P50", "P75", "P90"]
    assert list(t["category"]) == ["10", "9", "all"]
    assert list(t["n"]) == [2, 1, 3]
    assert list(t["mean"]) == [2.0, 2.0, 2.0]


def test_describe_by_matches_describe_per_group_and_nulls():
    rng = np.random.default_rng(7)
    x = rng.normal(2, 1, 300)
    w = rng.uniform(0.5, 2, 300)
    cats = rng.choice(["b", "a", "c"], 300)
    t = describe_by(x, cats, weights=w, quantiles=[0.2, 0.7])
    for i, c in enumerate(["a", "b", "c"]):
        d = describe(x[cats == c], weights=w[cats == c], quantiles=[0.2, 0.7])
        assert t["category"][i] == c
        assert [t[k][i] for k in ("mean", "variance", "P20", "P70")] == \
            [d[k] for k in ("mean", "variance", "P20", "P70")]
    assert t["mean"][3] == describe(x, weights=w)["mean"]
    # A category of only NaN has no row; a zero mean shows cv as null.
    t = describe_by([-1, 1, NAN, 4], ["z", "z", "n", "q"], quantiles=[])
    assert list(t["category"]) == ["q", "z", "all"]
    arrow = t.to_pyarrow()
    assert arrow.column("cv").null_count == 1 and arrow.schema.field("cv").nullable
    assert not arrow.schema.field("mean").nullable
    assert math.isnan(t["cv"][1])


def test_describe_by_failures():
    with pytest.raises(InvalidInput, match="^invalid input: no valid values with positive weight$"):
        describe_by([1, 2, 3], ["a", "b", "a"], weights=[1, 0, 1])
    with pytest.raises(InvalidInput, match="^categories must be a 1-D sequence of labels$"):
        describe_by([1, 2, 3], ["a", "b"])
    with pytest.raises(InvalidInput, match="^categories must be a 1-D sequence of labels$"):
        describe_by([1, 2], [[1, 2], [3, 4]])


def test_describe_by_columns_of_a_dict():
    data = {"au": [1.0, 2.0, 4.0], "rock": ["b", "a", None]}
    t = describe_by("au", "rock", data=data, quantiles=[0.5])
    assert list(t["category"]) == ["None", "a", "b", "all"]
    assert list(t["P50"]) == [4.0, 2.0, 1.0, 2.0]
