import json

import numpy as np
import pytest

from gralven import KernelDensity
from gralven.errors import InvalidInput

BANDWIDTH = "^bandwidth must be 'silverman', 'scott' or a positive width$"


@pytest.fixture
def data():
    return np.random.default_rng(7).normal(10.0, 2.0, 400)


@pytest.mark.parametrize("given, width", [(0.5, 0.5), (2, 2.0), (5e-324, 5e-324)])
def test_given_widths(data, given, width):
    assert KernelDensity(bandwidth=given).fit(data).bandwidth_ == width


@pytest.mark.parametrize("bad", [0, -1.0, float("inf"), float("nan"), "Scott", "", [1.0]])
def test_bad_bandwidths(bad):
    with pytest.raises(InvalidInput, match=BANDWIDTH):
        KernelDensity(bandwidth=bad)


def test_rules_and_queries(data):
    silverman = KernelDensity().fit(data)
    scott = KernelDensity(bandwidth="scott").fit(data)
    assert silverman.bandwidth_ > 0 and scott.bandwidth_ > silverman.bandwidth_ * 0.9
    x = np.linspace(0.0, 20.0, 2001)
    pdf = silverman.pdf(x)
    assert np.trapezoid(pdf, x) == pytest.approx(1.0, abs=1e-3)
    cdf = silverman.cdf(x)
    assert np.all(np.diff(cdf) >= 0) and cdf[0] < 1e-3 and cdf[-1] > 1 - 1e-3
    q = silverman.quantile([0.1, 0.5, 0.9])
    np.testing.assert_allclose(silverman.cdf(q), [0.1, 0.5, 0.9], atol=1e-9)
    assert silverman.quantile([]).shape == (0,)
    # fit returns the object, so a fit chains into a query.
    assert KernelDensity().fit(data).quantile([0.5])[0] == pytest.approx(q[1])


def test_bounds_and_log_mode():
    values = np.random.default_rng(3).uniform(1.0, 99.0, 200)
    bounded = KernelDensity(lower=0, upper=100).fit(values)
    assert bounded.pdf([-1.0, 101.0]).tolist() == [0.0, 0.0]
    assert bounded.cdf([0.0, 100.0]).tolist() == pytest.approx([0.0, 1.0])
    logged = KernelDensity(log=True).fit(values)
    assert logged.pdf([-1.0, 0.0]).tolist() == [0.0, 0.0]
    assert np.all(logged.sample(100, seed=1) > 0)
    with pytest.raises(InvalidInput, match="^invalid parameters: log space needs positive values$"):
        KernelDensity(log=True).fit([-1.0, 2.0])


def test_sample_is_seeded(data):
    kd = KernelDensity().fit(data)
    a, b = kd.sample(5, seed=3), kd.sample(5, seed=3)
    np.testing.assert_array_equal(a, b)
    assert not np.array_equal(a, kd.sample(5, seed=4))
    assert kd.sample(0).shape == (0,)
    with pytest.raises(OverflowError):
        kd.sample(-1)


def test_weights_and_columns(data):
    mixed = np.concatenate([np.zeros(50), np.full(50, 10.0)]) + np.random.default_rng(0).normal(0, 1, 100)
    w = np.where(np.arange(100) < 50, 3.0, 1.0)
    kd = KernelDensity().fit("v", weights="w", data={"v": mixed, "w": w})
    assert kd.cdf([5.0])[0] == pytest.approx(0.75, abs=0.02)
    # A scalar weight is one weight per value.
    np.testing.assert_allclose(KernelDensity().fit(mixed, weights=2.0).cdf([5.0]),
                               KernelDensity().fit(mixed).cdf([5.0]), rtol=1e-12)
    with pytest.raises(InvalidInput, match="^weights: expected 100 values, got 3$"):
        KernelDensity().fit(mixed, weights=[1.0, 2.0, 3.0])


@pytest.mark.parametrize(
    "kwargs, values, message",
    [
        ({}, [1.0], "^insufficient data: fewer than 2 values$"),
        ({}, [1.0, np.nan], "^values must be finite; drop missing values first$"),
        ({"lower": 5.0, "upper": 1.0}, [2.0, 3.0], "^invalid parameters: lower must be below upper$"),
        ({"lower": 0.0}, [-1.0, 3.0], "^invalid parameters: values must lie within lower and upper$"),
        ({}, [2.0, 2.0, 2.0], r"^invalid parameters: the bandwidth must be positive; are the values constant\?$"),
    ],
)
def test_fit_failures_keep_previous_state(kwargs, values, message):
    kd = KernelDensity(**kwargs)
    with pytest.raises(InvalidInput, match=message):
        kd.fit(values)
    with pytest.raises(InvalidInput, match="^KernelDensity is not fitted; call fit first$"):
        kd.bandwidth_


def test_unfitted_is_reported_before_arguments():
    kd = KernelDensity()
    for call in (lambda: kd.pdf([np.nan]), lambda: kd.cdf("x"), lambda: kd.quantile([2.0]),
                 lambda: kd.sample(3)):
        with pytest.raises(InvalidInput, match="^KernelDensity is not fitted; call fit first$"):
            call()


def test_quantile_checks(data):
    kd = KernelDensity().fit(data)
    for p in ([0.5, 1.0], [0.0], [-0.1]):
        with pytest.raises(InvalidInput, match=r"^p must be in \(0, 1\)$"):
            kd.quantile(p)
    with pytest.raises(InvalidInput, match="^p must be finite"):
        kd.quantile([np.nan])


def test_json_round_trip(data):
    kd = KernelDensity(bandwidth=0.7, lower=float("-inf"), upper=40.0).fit(data)
    text = kd.to_json()
    state = json.loads(text)
    assert list(state) == ["type", "format", "bandwidth", "lower", "upper", "log", "fitted"]
    assert state["bandwidth"] == {"Given": 0.7} and state["lower"] is None and state["upper"] == 40.0
    back = KernelDensity.from_json(text)
    assert back.to_json() == text
    x = np.linspace(0, 30, 11)
    np.testing.assert_array_equal(back.pdf(x), kd.pdf(x))
    unfitted = KernelDensity.from_json(KernelDensity(bandwidth="scott").to_json())
    assert json.loads(unfitted.to_json())["bandwidth"] == "Scott"
    with pytest.raises(InvalidInput, match="not fitted"):
        unfitted.bandwidth_


@pytest.mark.parametrize(
    "state, message",
    [
        ({"log": False}, "^missing field `bandwidth`$"),
        ({}, "^missing field `bandwidth`$"),
        ({"bandwidth": "Silverman"}, "^missing field `log`$"),
        ({"bandwidth": "silverman", "log": False}, "^unknown variant `silverman`"),
        ({"bandwidth": {"Given": -1.0}, "log": False}, BANDWIDTH),
        ({"bandwidth": "Scott", "log": 1}, "^invalid type: integer `1`, expected a boolean$"),
        ({"bandwidth": "Scott", "log": False, "fitted": {"centers": []}}, "^missing field `weights`$"),
    ],
)
def test_from_json_refuses(state, message):
    text = json.dumps({"type": "KernelDensity", "format": 1, **state})
    with pytest.raises(InvalidInput, match=message):
        KernelDensity.from_json(text)


WEIGHTS = "^the weights must be finite, ≥ 0 and sum to 1$"


def set_weight(i, w):
    return lambda f: f["weights"].__setitem__(i, w)


@pytest.mark.parametrize(
    "edit, message",
    [
        (set_weight(0, -1e308), WEIGHTS),
        (set_weight(3, 1e6), WEIGHTS),
        (lambda f: f.update(weights=[w * 2.0 for w in f["weights"]]), WEIGHTS),
        (lambda f: f["centers"].reverse(), "^the centers must be finite and ascending$"),
    ],
)
def test_from_json_refuses_a_density_fit_never_makes(data, edit, message):
    weights = np.random.default_rng(3).uniform(0.1, 5.0, len(data))
    kd = KernelDensity(lower=0.0).fit(data, weights=weights)
    # What fit writes loads back, its weights summing to 1 only to rounding.
    np.testing.assert_array_equal(KernelDensity.from_json(kd.to_json()).pdf(data[:5]), kd.pdf(data[:5]))
    state = json.loads(kd.to_json())
    edit(state["fitted"])
    with pytest.raises(InvalidInput, match=message):
        KernelDensity.from_json(json.dumps(state))


def test_from_json_skips_unknown_keys_and_refuses_repeated_ones():
    kd = KernelDensity.from_json('{"type":"KernelDensity","format":1,"bandwidth":"Scott","log":true,"comment":1}')
    assert json.loads(kd.to_json())["log"] is True
    with pytest.raises(InvalidInput, match="duplicate field `log`"):
        KernelDensity.from_json('{"type":"KernelDensity","format":1,"bandwidth":"Scott","log":true,"log":false}')


def test_sample_refuses_more_values_than_memory_holds(data, monkeypatch):
    import gralven._memory

    kd = KernelDensity().fit(data)
    monkeypatch.setattr(gralven._memory, "available", lambda: 50_000_000)
    with pytest.raises(InvalidInput, match=r"^KernelDensity\.sample of 10000000000 values needs 160\.0 GB"):
        kd.sample(10**10)
    assert kd.sample(1000, seed=1).shape == (1000,)
