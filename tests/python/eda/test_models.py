"""Model comparison, domain change and model validation."""

import math

import numpy as np
import pytest

from gralven import (BlockModel, Categories, PointSet, compare_models, describe, domain_change,
                     grade_tonnage, validate_model)
from gralven.errors import InvalidInput

NAN = float("nan")


def blocks(n, size=(1, 1, 1), **attributes):
    return BlockModel((0, 0, 0), size, (n, 1, 1), attributes=attributes)


# --- compare_models -------------------------------------------------------------------

def test_compare_two_models():
    m = blocks(2, a=[1.0, 2.0], b=[2.0, 2.0])
    t = compare_models(m, ["a", "b"], [1.5])
    assert t.column_names == ["category", "cutoff", "model", "tonnage", "mean_grade", "metal",
                              "tonnage_diff", "grade_diff", "metal_diff"]
    assert list(t["category"]) == ["all", "all"]
    assert list(t["model"]) == ["a", "b"]
    assert list(t["tonnage"]) == [1, 2]
    assert list(t["mean_grade"]) == [2, 2]
    assert list(t["metal"]) == [2, 4]
    assert list(t["tonnage_diff"]) == [0, 1]
    assert list(t["grade_diff"]) == [0, 0]
    assert list(t["metal_diff"]) == [0, 1]
    by_b = compare_models(m, ["a", "b"], [1.5], reference="b")
    assert list(by_b["model"]) == ["a", "b"]
    assert list(by_b["tonnage_diff"]) == [-0.5, 0]


def test_a_model_against_itself_is_grade_tonnage():
    rng = np.random.default_rng(2)
    g = rng.lognormal(size=300)
    g[::17] = NAN
    cats = rng.choice(["x", "y"], 300)
    m = BlockModel((0, 0, 0), (2, 3, 4), (10, 10, 3), attributes={"g": g})
    cutoffs = [0.0, 0.5, 1.0, 2.0]
    t = compare_models(m, {"one": "g", "two": g}, cutoffs, categories=cats, density=2.5)
    gt = grade_tonnage("g", cutoffs, density=2.5, categories=cats, data=m)
    for name in ("one", "two"):
        rows = np.asarray(t["model"]) == name
        assert list(np.asarray(t["category"])[rows]) == list(gt["category"])
        for col in ("tonnage", "mean_grade", "metal"):
            np.testing.assert_array_equal(np.asarray(t[col])[rows], np.asarray(gt[col]))
        for col in ("tonnage_diff", "grade_diff", "metal_diff"):
            assert np.all(np.asarray(t[col])[rows] == 0)


def test_compare_models_nulls_and_units():
    m = blocks(2, a=[1.0, 2.0], b=[2.0, 2.0])
    t = compare_models(m, [("a", "a"), ("b", [2.0, 2.0])], [5])
    assert all(math.isnan(x) for x in t["grade_diff"])
    assert all(math.isnan(x) for x in t["tonnage_diff"])
    m = m.with_units({"a": "g/t", "b": "ppm"})
    mixed = compare_models(m, ["a", "b"], [1.5], density=2.7)
    assert "cutoff" not in mixed.units and "mean_grade" not in mixed.units
    assert mixed.units["tonnage_diff"] == "ratio"


@pytest.mark.parametrize("columns, kwargs, error, message", [
    (["a"], dict(reference="zz"), InvalidInput, 'reference "zz" is not one of the models'),
    ([], {}, InvalidInput, "invalid input: reference must be one of the models"),
    (["c"], {}, InvalidInput, "invalid input: no valid values with positive weight"),
    (5, {}, InvalidInput, "columns must be a sequence of names or a dict"),
    ({"a": [1.0]}, {}, InvalidInput, "a: expected 2 values, got 1"),
    ([3], {}, TypeError, "not an instance"),
])
def test_compare_models_errors(columns, kwargs, error, message):
    m = blocks(2, a=[1.0, 2.0], c=[NAN, NAN])
    with pytest.raises(error, match=message):
        compare_models(m, columns, [0], **kwargs)
    with pytest.raises(InvalidInput, match="model must be a BlockModel"):
        compare_models({"a": [1.0]}, ["a"], [0])


# --- domain_change -------------------------------------------------------------------

def test_domain_change_cross_tabulates_tonnage():
    t = domain_change(["a", "a", "b"], ["a", "b", "b"])
    assert t.column_names == ["from", "to", "tonnage"]
    assert list(zip(t["from"], t["to"])) == [("a", "a"), ("a", "b"), ("b", "a"), ("b", "b")]
    assert list(t["tonnage"]) == [1, 1, 0, 1]
    tab = np.asarray(t["tonnage"]).reshape(2, 2)
    assert list(tab.sum(axis=1)) == [2, 1] and list(tab.sum(axis=0)) == [1, 2]


def test_domain_change_of_a_model_against_itself():
    rng = np.random.default_rng(4)
    classes = rng.choice(["ox", "tr", "fr"], 200)
    g = rng.lognormal(size=200)
    m = BlockModel((0, 0, 0), (5, 5, 2), (10, 20, 1), attributes={"g": g})
    t = domain_change(classes, classes, density=2.0, grades="g", data=m)
    names = sorted(set(classes))
    assert list(t["from"])[::3] == names
    tab = np.asarray(t["tonnage"]).reshape(3, 3)
    assert np.count_nonzero(tab - np.diag(np.diag(tab))) == 0
    per_class = [100.0 * (classes == c).sum() for c in names]  # 5 × 5 × 2 × density 2
    np.testing.assert_allclose(tab.sum(axis=1), per_class)
    np.testing.assert_allclose(tab.sum(axis=0), per_class)
    for c in names:
        row = (np.asarray(t["from"]) == c) & (np.asarray(t["to"]) == c)
        assert np.asarray(t["mean_grade"])[row][0] == pytest.approx(g[classes == c].mean())


@pytest.mark.parametrize("density", [None, 2.5])
def test_domain_change_refuses_volumes_of_another_block_count(density):
    m = BlockModel((0, 0, 0), (1, 1, 1), (2, 2, 2))  # 8 blocks, 6 classes
    with pytest.raises(InvalidInput) as e:
        domain_change(["a"] * 6, ["b"] * 6, data=m, density=density)
    assert str(e.value) == "invalid input: expected 6 weights, got 8"


def test_domain_change_grades_nulls_and_schemes():
    t = domain_change(["a", "a", "b"], ["a", "a", "b"], weights=[1, 1, 2], grades=[1, NAN, 3])
    assert t.column_names == ["from", "to", "tonnage", "mean_grade", "metal"]
    assert list(t["tonnage"]) == [2, 0, 0, 2]
    assert list(t["metal"]) == [1, 0, 0, 6]
    assert t["mean_grade"][0] == 1 and math.isnan(t["mean_grade"][1]) and t["mean_grade"][3] == 3
    # A null class drops the block; labels only in `after` are classes too.
    t = domain_change(["a", None, "a"], ["a", "b", NAN], weights=2, density=1.5)
    assert list(t["from"]) == ["a", "a", "b", "b"]
    assert list(t["tonnage"]) == [3, 0, 0, 0]
    scheme = Categories(["x", "y", "z"])
    t = domain_change([0, 1], ["x", "y"], scheme=scheme)
    assert t.num_rows == 9 and list(t["tonnage"]) == [1, 0, 0, 0, 1, 0, 0, 0, 0]


@pytest.mark.parametrize("args, kwargs, message", [
    ((["a", "b", "c"], ["a", "b"]), {}, "after: expected 3 values, got 2"),
    (([0, 1], [0]), dict(scheme=Categories(["x", "y"])), "classes: expected 2 values, got 1"),
    ((["a"], ["a"]), dict(grades=[math.inf]), "invalid input: values must be finite or NaN"),
    ((["a"], ["a"]), dict(weights=[-1]), "invalid input: weights must be finite and >= 0"),
    ((["a"], ["q"]), dict(scheme=Categories(["a"])), "1 label is not a category"),
])
def test_domain_change_errors(args, kwargs, message):
    with pytest.raises(InvalidInput, match=message):
        domain_change(*args, **kwargs)


# --- validate_model -----------------------------------------------------------------------

def test_validate_model_rows_and_baselines():
    m = blocks(4, g=[1.0, 2.0, 3.0, NAN])
    data = {"v": [1.0, 2.0, 4.0, 5.0], "w": [1.0, 1.0, 1.0, 3.0]}
    t = validate_model(m, "g", data, "v")
    assert t.column_names == ["domain", "source", "n", "tonnage", "mean", "variance", "cv", "P10",
                              "P50", "P90", "mean_diff", "variance_ratio"]
    assert list(t["domain"]) == ["all", "all"] and list(t["source"]) == ["naive", "model"]
    assert t["mean_diff"][0] == 0 and t["variance_ratio"][0] == 1
    assert math.isnan(t["tonnage"][0]) and t["tonnage"][1] == 3
    assert t["mean_diff"][1] == pytest.approx(2 / 3 - 1)
    assert t["variance_ratio"][1] == pytest.approx((2 / 3) / 2.5)
    t = validate_model(m, "g", data, "v", weights="w", reference=[2.0, 2.0, NAN, 2.0], density=2)
    assert list(t["source"]) == ["naive", "declustered", "model", "reference"]
    declustered = describe(data["v"], weights=data["w"])
    assert t["mean_diff"][1] == 0 and t["variance_ratio"][1] == 1
    assert t["mean_diff"][0] == pytest.approx(3 / declustered["mean"] - 1)
    assert list(t["tonnage"])[2:] == [6, 6]
    assert t["variance_ratio"][3] == 0


def test_validate_model_by_domain():
    m = blocks(4, g=[1.0, 2.0, 3.0, 4.0], d=["10", "2", "2", "m"])
    data = PointSet(np.zeros((3, 3)), {"v": [1.0, 3.0, 5.0], "d": ["10", "2", "p"]})
    t = validate_model(m, "g", data, "v", domain_column="d")
    assert list(t["domain"]) == ["10", "10", "2", "2", "m", "p", "all", "all"]
    assert list(t["source"]) == ["naive", "model", "naive", "model", "model", "naive", "naive", "model"]
    assert math.isnan(t["mean_diff"][4]) and math.isnan(t["variance_ratio"][4])
    assert t["mean_diff"][3] == pytest.approx(2.5 / 3 - 1)
    pair = validate_model(m, "g", data, "v", domain_column=("d", np.array(["10", "2", "p"])))
    assert list(pair["mean"]) == list(t["mean"])


def test_validate_model_converts_units():
    m = blocks(2, g=[1.0, 2.0]).with_units({"g": "g/t"})
    data = PointSet(np.zeros((2, 3)), {"v": [1000.0, 2000.0]}).with_units({"v": "mg/t"})
    t = validate_model(m, "g", data, "v")
    assert list(t["mean"]) == [1.5, 1.5]
    assert t.units["mean"] == "g/t" and t.units["mean_diff"] == "ratio"
    bad = PointSet(np.zeros((2, 3)), {"v": [1.0, 2.0]}).with_units({"v": "m"})
    with pytest.raises(InvalidInput):
        validate_model(m, "g", bad, "v")


@pytest.mark.parametrize("kwargs, message", [
    (dict(values=[NAN, NAN]), "invalid input: no valid values with positive weight"),
    (dict(values=[1.0, math.inf]), "invalid input: values must be finite or NaN"),
    (dict(weights=[1.0, -1.0]), "invalid input: weights must be finite and >= 0"),
    (dict(domain_column=3), "domain_column must be a column name or a pair"),
    (dict(model={"g": [1.0]}), "model must be a BlockModel"),
    (dict(grade=[1.0]), "grade: expected 2 values, got 1"),
])
def test_validate_model_errors(kwargs, message):
    args = dict(model=blocks(2, g=[1.0, 2.0]), grade="g", data={"v": [1.0, 2.0]}, values="v")
    args.update(kwargs)
    with pytest.raises(InvalidInput, match="^" + message + "$"):
        validate_model(**args)
