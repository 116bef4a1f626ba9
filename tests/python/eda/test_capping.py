import json
import math

import numpy as np
import pytest

from gralven import BlockModel, Capping, Table, capping, capping_report
from gralven._units import UnitArray
from gralven.errors import InvalidInput

NAN = float("nan")
INF = float("inf")


def capped_stats(values, weights, cap):
    """Fraction above, metal removed, capped mean and cv, in NumPy."""
    v, w = np.asarray(values, float), np.asarray(weights, float)
    keep = ~np.isnan(v)
    v, w = v[keep], w[keep]
    u = np.where(v > cap, cap, v)
    m = np.sum(w * v) / w.sum()
    mc = np.sum(w * u) / w.sum()
    sc = math.sqrt(np.sum(w * (u - mc) ** 2) / w.sum())
    return w[v > cap].sum() / w.sum(), 1 - mc / m, mc, sc / mc


def column(t, name):
    return t.to_pyarrow().column(name).to_pylist()


# ---- capping ----------------------------------------------------------------------------


def test_capping_example_and_columns():
    t = capping([1, 2, 3, 4], caps=[2.5])
    assert t.column_names == ["cap", "fraction", "metal_removed", "mean", "cv"]
    assert [column(t, c) for c in t.column_names] == [
        [2.5], [0.5], [0.19999999999999996], [2.0], [0.30618621784789724]]


def test_capping_matches_numpy_with_weights_and_nan():
    rng = np.random.default_rng(3)
    values = rng.lognormal(0, 1, 200)
    values[::17] = NAN
    weights = rng.uniform(0, 2, 200)
    caps = [0.5, 2.0, 5.0, 100.0, 1.0]
    t = capping(values, weights=weights, caps=caps)
    assert column(t, "cap") == caps
    for i, c in enumerate(caps):
        expected = capped_stats(values, weights, c)
        got = [column(t, k)[i] for k in ("fraction", "metal_removed", "mean", "cv")]
        np.testing.assert_allclose(got, expected, rtol=1e-12, atol=1e-15)


def test_capping_default_caps_are_weighted_quantiles():
    values = np.arange(1.0, 101.0)
    t = capping(values)
    # Mid-point quantiles of 100 equal weights.
    positions = (np.arange(100) + 0.5) / 100
    expected = np.interp([0.9, 0.95, 0.975, 0.99, 0.995, 0.999], positions, values)
    np.testing.assert_allclose(column(t, "cap"), expected, rtol=1e-14)


def test_capping_edge_caps():
    t = capping([1, 2, 3, 4], caps=[4, 3, NAN, 10])
    assert column(t, "fraction") == [0, 0.25, 0, 0]
    assert column(t, "metal_removed")[0] == 0 and column(t, "metal_removed")[3] == 0
    # A NaN cap leaves the values as they are and shows as null.
    assert column(t, "cap")[2] is None
    assert column(t, "mean")[2] == 2.5
    arrow = capping([1, 2, 3, 4], caps=[]).to_pyarrow()
    assert arrow.num_rows == 0 and arrow.column_names == ["cap", "fraction", "metal_removed", "mean", "cv"]
    # A zero mean gives non-finite statistics, shown as nulls.
    zero = capping([0.0, 0.0], caps=[1.0]).to_pyarrow()
    assert zero.column("cv").null_count == 1 and zero.schema.field("cv").nullable
    assert not zero.schema.field("fraction").nullable


def test_capping_columns_weights_and_block_volumes():
    data = {"au": [1.0, 2.0, 3.0, 4.0], "w": [1.0, 1.0, 1.0, 3.0]}
    t = capping("au", weights="w", caps=[3.0], data=data)
    assert column(t, "fraction") == [0.5]
    m = BlockModel((0, 0, 0), (2, 2, 2), (2, 1, 1), attributes={"au": [1.0, 3.0]})
    # Equal volumes give the unweighted answer; the volumes are the weights.
    assert column(capping("au", caps=[2.0], data=m), "mean") == [1.5]
    with pytest.raises(InvalidInput, match="^invalid input: expected 3 weights, got 2$"):
        capping([1.0, 2.0, 3.0], data=m)


@pytest.mark.parametrize("kwargs, message", [
    (dict(values=[1, INF]), "invalid input: values must be finite or NaN"),
    (dict(values=[NAN, NAN]), "invalid input: no valid values with positive weight"),
    (dict(values=[1, 2], weights=[1]), "weights: expected 2 values, got 1"),
    (dict(values=[1, 2], weights=[1, -1]), "invalid input: weights must be finite and >= 0"),
    (dict(values=[1, 2], caps=[[1, 2]]), "caps must be a 1-D numeric array"),
])
def test_capping_errors(kwargs, message):
    values = kwargs.pop("values")
    with pytest.raises(InvalidInput) as e:
        capping(values, **kwargs)
    assert str(e.value) == message


# ---- capping_report ---------------------------------------------------------------------


def test_report_example():
    t = capping_report([1, 5, 10], {"a": 4}, domains=["a", "a", "b"])
    assert t.column_names == ["domain", "cap", "n", "n_capped", "mean", "std", "cv", "max",
                              "mean_capped", "std_capped", "cv_capped", "max_capped",
                              "metal_removed"]
    rows = t.to_pyarrow().to_pylist()
    assert [r["domain"] for r in rows] == ["a", "b", "all"]
    a, b, total = rows
    assert a["domain"] == "a"
    numbers = {k: v for k, v in a.items() if k != "domain"}
    assert numbers == pytest.approx(dict(cap=4, n=2, n_capped=1, mean=3, std=2, cv=2 / 3,
                                         max=5, mean_capped=2.5, std_capped=1.5, cv_capped=0.6,
                                         max_capped=4, metal_removed=1), rel=1e-15)
    assert b["cap"] is None and (b["n"], b["n_capped"], b["metal_removed"]) == (1, 0, 0)
    assert (b["mean"], b["std"], b["mean_capped"], b["max_capped"]) == (10, 0, 10, 10)
    assert total["cap"] is None and (total["n"], total["n_capped"], total["metal_removed"]) == (3, 1, 1)
    assert total["mean_capped"] == 5
    weighted = capping_report([1, 5, 10], {"a": 4}, domains=["a", "a", "b"], weights=[2, 3, 1])
    assert column(weighted, "metal_removed") == [3, 0, 3]


def test_report_counts_and_caps():
    # Equal to the cap: not counted; NaN: nowhere; weight 0: counted, adds 0.
    t = capping_report([4, NAN, 6, 2], {"a": 4, "b": INF}, domains=["a", "a", "a", "b"],
                       weights=[1, 1, 0, 1])
    assert column(t, "n_capped") == [1, 0, 1]
    assert column(t, "metal_removed") == [0, 0, 0]
    assert column(t, "cap") == [4, None, None]
    assert column(t, "n") == [2, 1, 3]


def test_report_domains_sort_as_texts_and_int_keys_match():
    t = capping_report([1, 2, 30, NAN], {10: 20}, domains=[9, 9, 10, 8])
    # The domain 8 holds only NaN: no row.
    assert column(t, "domain") == ["10", "9", "all"]
    assert column(t, "cap") == [20, None, None]
    assert column(t, "max_capped") == [20, 2, 20]
    data = Table({"g": [1.0, 5.0], "d": ["x", "y"]})
    t = capping_report("g", {"y": 2}, domain_column="d", data=data)
    assert column(t, "max_capped") == [1, 2, 2]


@pytest.mark.parametrize("caps, kwargs, message", [
    ({"c": 1}, dict(domains=["a", "b"]), "no value in domain c"),
    ({}, {}, "give one of domains or domain_column"),
    ({}, dict(domains=["a", "b"], domain_column="d"), "give one of domains or domain_column"),
    ({"a": NAN}, dict(domains=["a", "b"]), "invalid input: caps must not be NaN"),
    ({"a": -INF}, dict(domains=["a", "b"]), "invalid input: values must be finite or NaN"),
    ({}, dict(domains=["a"]), "categories must be a 1-D sequence of labels"),
    ({}, dict(domains=["a", "b"], weights=[0, 1]),
     "invalid input: no valid values with positive weight"),
])
def test_report_errors(caps, kwargs, message):
    with pytest.raises(InvalidInput) as e:
        capping_report([1.0, 2.0], caps, **kwargs)
    assert str(e.value) == message


def test_report_caps_must_be_a_dict():
    with pytest.raises(TypeError):
        capping_report([1.0], [1.0], domains=["a"])
    with pytest.raises(TypeError):
        capping_report([1.0], {"a": "x"}, domains=["a"])


# ---- Capping --------------------------------------------------------------------------------


@pytest.mark.parametrize("kwargs", [{}, dict(cap=1, quantile=0.5), dict(quantile=0.5, cv=1)])
def test_capping_needs_one_rule(kwargs):
    with pytest.raises(InvalidInput, match="^give one of cap, quantile, metal_removed or cv$"):
        Capping(**kwargs)


@pytest.mark.parametrize("cap, message", [
    (INF, "caps must be finite"),
    ({"a": NAN}, "caps must be finite"),
    ({None: 1}, "invalid domain None"),
    ({NAN: 1}, "invalid domain nan"),
    ({"a": "5 g/t", "b": "6 ppm"}, "give every cap in one unit"),
    ([1, 2], "cap must be a number or text such as '150 ft'"),
])
def test_capping_constructor_errors(cap, message):
    with pytest.raises(InvalidInput) as e:
        Capping(cap=cap)
    assert str(e.value) == message


def test_capping_rule_checks_at_fit():
    with pytest.raises(TypeError):
        Capping(quantile="x")
    c = Capping(quantile=2.0)
    with pytest.raises(InvalidInput, match=r"^invalid input: probabilities must be in \[0, 1\]$"):
        c.fit([1.0, 2.0])
    for rule in (dict(metal_removed=1.0), dict(metal_removed=-0.1), dict(cv=0.0), dict(cv=NAN)):
        with pytest.raises(InvalidInput) as e:
            Capping(**rule).fit([1.0, 2.0])
        assert str(e.value) == "invalid input: metal_removed must be in [0, 1) and cv > 0"


@pytest.mark.parametrize("rule, expected", [
    (dict(metal_removed=0.1), 2.9999999999999996),
    (dict(metal_removed=0.0), 3.999999999999999),
    (dict(metal_removed=0.5), 1.3333333333333335),
    (dict(metal_removed=0.999), 1.0000000000000002),
    (dict(cv=0.3), 2.451449191638076),
    (dict(cv=0.5), 4.0),
    (dict(cv=1e-9), 1.000000002309401),
    (dict(quantile=0.5), 2.5),
])
def test_capping_rules(rule, expected):
    c = Capping(**rule).fit([1.0, 2.0, 3.0, 4.0])
    assert c.caps_ == pytest.approx(expected, rel=4e-16, abs=0)
    if "cv" in rule and rule["cv"] < 0.5:
        # The search stops with the largest cap found within the target.
        assert capped_stats([1, 2, 3, 4], np.ones(4), c.caps_)[3] <= rule["cv"]


def test_capping_rules_on_equal_values():
    for rule in (dict(metal_removed=0.3), dict(cv=0.1), dict(quantile=0.9)):
        assert Capping(**rule).fit([5.0, 5.0, 5.0]).caps_ == 5.0


def test_fixed_cap_without_domains():
    values = np.array([1.0, 2.0, 30.0, NAN])
    c = Capping(cap=10)
    assert c.fit(values) is c
    assert c.caps_ == 10.0
    assert c.metal_removed_ == pytest.approx(1 - (13 / 3) / (33 / 3), rel=1e-15)
    out = c.transform(values)
    assert type(out) is np.ndarray and out.dtype == np.float64
    np.testing.assert_array_equal(out, [1, 2, 10, NAN])
    with pytest.raises(InvalidInput, match="^fitted without domains; transform takes none$"):
        c.transform(values, domains=["a"] * 4)


def test_dict_caps_per_domain():
    c = Capping(cap={"A": 10}).fit([5.0, 50.0, 20.0], domains=["A", "B", "A"])
    assert c.caps_ == {"A": 10.0, "B": INF}
    removed = c.metal_removed_
    assert removed["B"] == 0 and removed["A"] == pytest.approx(1 - 7.5 / 12.5, rel=1e-15)
    out = c.transform([50.0, 50.0, 50.0, NAN], domains=["A", "B", "C", "A"])
    np.testing.assert_array_equal(out, [10, 50, 50, NAN])
    with pytest.raises(InvalidInput, match="^fitted with domains; transform needs domains too$"):
        c.transform([1.0])
    with pytest.raises(InvalidInput, match="^give one of domains or domain_column$"):
        c.transform([1.0], domains=["A"], domain_column="d", data={"d": ["A"]})
    got = c.transform("g", domain_column="d", data={"g": [50.0], "d": ["A"]})
    np.testing.assert_array_equal(got, [10])


@pytest.mark.parametrize("cap, kwargs, message", [
    ({"C": 1}, dict(domains=["A", "B"]), 'no value in domain "C"'),
    ({"A": 1}, {}, "caps per domain need domains or domain_column"),
    ({}, {}, "caps per domain need domains or domain_column"),
    (1, dict(domains=["A", "B"], domain_column="d", data={"d": ["A", "B"]}),
     "give one of domains or domain_column"),
])
def test_fit_errors(cap, kwargs, message):
    with pytest.raises(InvalidInput) as e:
        Capping(cap=cap).fit([1.0, 2.0], **kwargs)
    assert str(e.value) == message


def test_quantile_per_domain_with_an_all_nan_domain():
    values = [1.0, 2.0, 3.0, NAN, 10.0, 20.0]
    domains = [1, 1, 1, 2, 3, 3]
    c = Capping(quantile=0.5).fit(values, domains=domains)
    assert c.caps_ == {1: 2.0, 2: INF, 3: 15.0}
    removed = c.metal_removed_
    assert math.isnan(removed[2])
    assert removed[3] == pytest.approx(1 - 12.5 / 15, rel=1e-15)
    # Each domain's cap comes from its own values only.
    out = c.fit_transform(values, domains=domains)
    np.testing.assert_array_equal(out, [1, 2, 2, NAN, 10, 15])


def test_failed_fit_keeps_the_earlier_state():
    c = Capping(cap={"A": 1.0}).fit([5.0], domains=["A"])
    with pytest.raises(InvalidInput):
        c.fit([5.0])
    assert c.caps_ == {"A": 1.0}
    with pytest.raises(InvalidInput, match="^Capping is not fitted; call fit first$"):
        Capping(cap=1).caps_
    with pytest.raises(InvalidInput, match="^Capping is not fitted; call fit first$"):
        Capping(cap=1).transform([1.0])


def test_caps_with_units():
    c = Capping(cap="5 g/t")
    c.fit(UnitArray([1.0, 9000.0], "ppm"))
    assert c.caps_ == pytest.approx(5.0, rel=1e-14)  # 1 g/t is 1 ppm
    c = Capping(cap="0.5 %").fit(UnitArray([1.0, 9000.0], "ppm"))
    assert c.caps_ == pytest.approx(5000.0, rel=1e-14)
    out = c.transform(UnitArray([1.0, 9000.0], "ppm"))
    assert isinstance(out, UnitArray) and out.unit == "ppm"
    np.testing.assert_allclose(np.asarray(out), [1.0, 5000.0])
    with pytest.raises(InvalidInput) as e:
        Capping(cap="5 g/t").fit([1.0, 2.0])
    assert str(e.value) == "the caps are in g/t, but the values have no unit to convert them to"
    with pytest.raises(InvalidInput, match="^cap: "):
        Capping(cap="5 g/t").fit(UnitArray([1.0], "m"))
    # A bare number joins the unit of the other caps.
    assert json.loads(Capping(cap={"a": 5, "b": "6 ppm"}).to_json())["cap_unit"] == "ppm"


def test_json_round_trip():
    text = Capping(quantile=0.99).to_json()
    assert text == ('{"type":"Capping","format":1,"cap":null,"quantile":0.99,'
                    '"metal_removed":null,"cv":null,"fitted":null}')
    again = Capping.from_json(text)
    assert again.to_json() == text
    c = Capping(cap={"A": 10, 2: 3.5}).fit([5.0, 50.0, 20.0, 7.0], domains=["A", "B", "A", 2])
    saved = json.loads(c.to_json())
    assert saved["cap"] == [["A", 10], [2, 3.5]]
    assert saved["fitted"]["domains"] == ["A", "B", 2]
    assert saved["fitted"]["caps"] == [10, None, 3.5]
    assert saved["fitted"]["removed"][1] == 0
    loaded = Capping.from_json(c.to_json())
    assert loaded.caps_ == {"A": 10.0, "B": INF, 2: 3.5}
    assert loaded.to_json() == c.to_json()
    np.testing.assert_array_equal(loaded.transform([50.0], domains=["A"]), [10])
    # The array form of the fitted state, keys in any order, unknown keys.
    members = ('{"format":1,"type":"Capping","extra":1,"fitted":[null,[2.0],[0.5]],'
               '"cap":3}')
    loaded = Capping.from_json(members)
    assert (loaded.caps_, loaded.metal_removed_) == (2.0, 0.5)


@pytest.mark.parametrize("text, message", [
    ('{"type":"Other","format":1}', "expected a Capping"),
    ('{"type":"Capping","format":1,"cap":"x"}', "data did not match any variant of untagged enum Given"),
    ('{"type":"Capping","format":1,"cap":[[1]]}', "data did not match any variant of untagged enum Given"),
    ('{"type":"Capping","format":1,"quantile":"x"}', "invalid type"),
    ('{"type":"Capping","format":1,"fitted":{"caps":[]}}', "missing field `removed`"),
    ('{"type":"Capping","format":1,"fitted":[null,[1]]}', "invalid length 2"),
    ('{"type":"Capping","format":1,"fitted":{"domains":["a"],"caps":[],"removed":[]}}',
     "one cap and one removed fraction per domain"),
])
def test_from_json_errors(text, message):
    with pytest.raises(InvalidInput, match=message.replace("[", r"\[")):
        Capping.from_json(text)


def test_loaded_without_rule_fails_at_fit():
    c = Capping.from_json('{"type":"Capping","format":1}')
    with pytest.raises(InvalidInput, match="^give one of cap, quantile, metal_removed or cv$"):
        c.fit([1.0])


def test_class_identity():
    assert Capping.__module__ == "gralven"
    assert Capping.__doc__.startswith("Top-cut transform: clips values to a cap per domain.")
