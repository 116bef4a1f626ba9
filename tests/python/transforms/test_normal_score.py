import json

import numpy as np
import pytest
from scipy.stats import norm

from gralven import KernelDensity, NormalScore
from gralven._units import UnitArray
from gralven.errors import InvalidInput

NOT_FITTED = "^NormalScore is not fitted; call fit first$"


def test_scores_follow_midpoint_probabilities():
    x = np.array([5.0, 1.0, 3.0, 2.0])
    ns = NormalScore()
    scores = ns.fit_transform(x)
    np.testing.assert_allclose(scores, norm.ppf([0.875, 0.125, 0.625, 0.375]), rtol=1e-8)
    np.testing.assert_allclose(ns.transform(x), scores, rtol=1e-12)
    np.testing.assert_allclose(ns.inverse_transform(ns.transform([1.5, 4.0])), [1.5, 4.0], rtol=1e-9)
    values, table_scores = ns.table_
    np.testing.assert_array_equal(values, [1.0, 2.0, 3.0, 5.0])
    assert np.all(np.diff(table_scores) > 0)


def test_inverse_interpolates_the_table_and_stops_at_the_tails():
    ns = NormalScore().fit([1.0, 2.0, 3.0, 5.0])
    _, scores = ns.table_
    # Linear between entries; beyond the table, no farther than the data ends.
    np.testing.assert_allclose(ns.inverse_transform([(scores[1] + scores[2]) / 2, -10.0, 10.0]),
                               [2.5, 1.0, 5.0], rtol=1e-12)
    wide = NormalScore(tails=(0.0, 100.0)).fit([1.0, 2.0, 3.0, 5.0])
    low, high = wide.inverse_transform([-10.0, 10.0])
    assert 0.0 <= low < 1e-9 and high == pytest.approx(100.0)


def test_weights_shift_the_scores():
    x = np.array([1.0, 2.0])
    s = NormalScore().fit_transform(x, weights=[3.0, 1.0])
    np.testing.assert_allclose(s, norm.ppf([0.375, 0.875]), rtol=1e-8)
    s = NormalScore().fit_transform("v", weights="w", data={"v": x, "w": [3.0, 1.0]})
    np.testing.assert_allclose(s, norm.ppf([0.375, 0.875]), rtol=1e-8)
    with pytest.raises(InvalidInput, match="^weights: expected 2 values, got 1$"):
        NormalScore().fit(x, weights=[1.0])
    with pytest.raises(InvalidInput, match="^invalid parameters: weights sum ≤ 0$"):
        NormalScore().fit(x, weights=[0.0, 0.0])
    with pytest.raises(InvalidInput, match="^weights names column \"w\"; that needs a container$"):
        NormalScore().fit(x, weights="w")


def test_censored_ties_are_shuffled_by_seed():
    x = np.array([0.5] * 6 + [2.0, 3.0])
    flags = np.array([True] * 6 + [False, False])
    a = NormalScore().fit_transform(x, censored=flags, seed=1)
    assert len(set(a[:6])) == 6  # distinct scores for the tied limit
    np.testing.assert_array_equal(a, NormalScore().fit_transform(x, censored=flags, seed=1))
    assert not np.array_equal(a, NormalScore().fit_transform(x, censored=flags, seed=2))
    with pytest.raises(InvalidInput, match="^censored: expected 8 values, got 2$"):
        NormalScore().fit(x, censored=[True, False])
    with pytest.raises(InvalidInput, match="^censored must be a 1-D boolean array$"):
        NormalScore().fit(x, censored=[[True] * 8])
    with pytest.raises(OverflowError):
        NormalScore().fit(x, censored=flags, seed=-1)


def test_tails_widen_but_never_cut_the_table():
    x = np.linspace(1.0, 50.0, 20)
    wide = NormalScore(tails=(0.0, 100.0)).fit(x)
    narrow = NormalScore(tails=(100.0, 0.0)).fit(x)
    plain = NormalScore().fit(x)
    # Beyond the data, wider tails give scores nearer to the centre.
    assert abs(wide.transform([0.5])[0]) < abs(plain.transform([0.9])[0])
    np.testing.assert_array_equal(narrow.transform([0.5, 60.0]), plain.transform([0.5, 60.0]))
    assert json.loads(narrow.to_json())["fitted"]["table"]["tails"] == [1.0, 50.0]
    with pytest.raises(TypeError):
        NormalScore(tails=(1.0,))
    with pytest.raises(TypeError):
        NormalScore(tails="ab")


def test_reference_table_and_copy():
    values = np.random.default_rng(2).uniform(1.0, 99.0, 100)
    kd = KernelDensity(lower=0, upper=100).fit(values)
    ns = NormalScore(reference=kd)
    assert ns.fit_transform([]).shape == (0,)
    table_values, scores = ns.table_
    assert len(table_values) == 401 and scores[0] == -5.0 and scores[200] == 0.0
    assert scores[399] == 4.975000000000001 and scores[-1] == 5.0
    assert json.loads(ns.to_json())["fitted"]["table"]["tails"] == [0.0, 100.0]
    # The reference is copied: refitting the density leaves the transform alone.
    kd.fit(values * 0.5)
    np.testing.assert_array_equal(ns.fit(values).table_[0], table_values)
    logged = NormalScore(reference=KernelDensity(log=True).fit(values)).fit([])
    assert json.loads(logged.to_json())["fitted"]["table"]["tails"][0] == 0.0


def test_reference_refusals():
    with pytest.raises(InvalidInput, match="^KernelDensity is not fitted; call fit first$"):
        NormalScore(reference=KernelDensity())
    with pytest.raises(InvalidInput, match="^reference must be a KernelDensity or a GaussianMixture$"):
        NormalScore(reference=[1.0, 2.0])
    ns = NormalScore(reference=KernelDensity().fit([1.0, 2.0, 4.0]))
    with pytest.raises(InvalidInput, match="^with a reference, give the weights to the reference's fit$"):
        ns.fit([1.0, 2.0], weights=[1.0, 1.0])
    with pytest.raises(InvalidInput, match="^censored: expected 2 values, got 1$"):
        ns.fit([1.0, 2.0], censored=[True])
    with pytest.raises(InvalidInput, match="^reference does not take censored values$"):
        ns.fit([1.0, 2.0], censored=[True, False])


def test_order_of_checks_and_failed_fit():
    ns = NormalScore()
    with pytest.raises(InvalidInput, match=NOT_FITTED):
        ns.transform([np.nan])
    with pytest.raises(InvalidInput, match=NOT_FITTED):
        ns.table_
    ns.fit(UnitArray([1.0, 2.0, 3.0], "g/t"))
    with pytest.raises(InvalidInput, match="^insufficient data: no values$"):
        ns.fit(UnitArray([], "ppm"))
    with pytest.raises(InvalidInput, match="^values must be finite; drop missing values first$"):
        ns.fit([1.0, np.inf])
    with pytest.raises(InvalidInput, match="^scores must be finite; drop missing values first$"):
        ns.inverse_transform([np.nan])
    back = ns.inverse_transform([0.0])
    assert back.unit == "g/t" and back.values[0] == 2.0
    ns.fit([1.0, 2.0])
    assert isinstance(ns.inverse_transform([0.0]), np.ndarray)


def test_json_round_trip_with_nonfinite_tails_and_reference():
    kd = KernelDensity(lower=0.0).fit([1.0, 2.0, 4.0, 8.0])
    ns = NormalScore(tails=(float("-inf"), 100.0), reference=kd).fit(UnitArray([1.0, 3.0], "%"))
    text = ns.to_json()
    state = json.loads(text)
    assert list(state) == ["type", "format", "tails", "reference", "fitted", "unit"]
    assert state["tails"] == ["-inf", 100.0] and list(state["reference"]) == ["KernelDensity"]
    back = NormalScore.from_json(text)
    assert back.to_json() == text
    x = np.linspace(-1.0, 120.0, 50)
    np.testing.assert_array_equal(back.transform(x), ns.transform(x))
    assert back.inverse_transform([0.0]).unit == "%"
    unfitted = NormalScore.from_json('{"type":"NormalScore","format":1,"tails":null}')
    with pytest.raises(InvalidInput, match=NOT_FITTED):
        unfitted.table_
    nan_tails = NormalScore.from_json('{"type":"NormalScore","format":1,"tails":[0,"inf"]}')
    assert json.loads(nan_tails.to_json())["tails"] == [0.0, "inf"]


def _state(**members):
    return json.dumps({"type": "NormalScore", "format": 1, **members})


@pytest.mark.parametrize(
    "text, message",
    [
        (_state(), "^missing field `tails`$"),
        (_state(tails=[0, "Infinity"]), '^"Infinity" is not a number$'),
        (_state(tails=[0]), "^invalid length 1, expected a tuple of size 2$"),
        (_state(tails=[0, True]), "^data did not match any variant of untagged enum Float$"),
        (_state(tails=None, reference={"KernelDensity": {}, "GaussianMixture": {}}),
         "^invalid value: map, expected map with a single key$"),
        (_state(tails=None, reference={"Empirical": {}}),
         "^unknown variant `Empirical`, expected `KernelDensity` or `GaussianMixture`$"),
        (_state(tails=None, reference="KernelDensity"),
         "^invalid type: unit variant, expected newtype variant$"),
        (_state(tails=None, unit=3, fitted=5), "^invalid type: integer `5`"),
        (_state(tails=None, fitted={"scores": [], "table": {"values": [2.0, 1.0], "scores": [0.0, 1.0],
                                                           "tails": [0, 3]}}),
         "^the fitted table must hold ascending finite values and scores$"),
        ('{"type":"BoxCox","format":1}', '^expected a NormalScore, found "BoxCox"$'),
    ],
)
def test_from_json_refuses(text, message):
    with pytest.raises(InvalidInput, match=message):
        NormalScore.from_json(text)


def test_fit_beyond_available_memory_is_refused_and_keeps_the_previous_fit(monkeypatch):
    import gralven._memory
    ns = NormalScore().fit(np.array([1.0, 2.0, 3.0]))
    before = ns.transform(np.array([2.0]))
    values = np.random.default_rng(0).normal(size=2_000_000)  # 80 MB of work
    monkeypatch.setattr(gralven._memory, "available", lambda: 20_000_000)
    with pytest.raises(InvalidInput, match=r"^NormalScore\.fit of 2000000 values needs 80\.0 MB of memory, "
                                           r"more than the 20\.0 MB available; fit on a representative subset"):
        ns.fit(values)
    np.testing.assert_array_equal(ns.transform(np.array([2.0])), before)


def test_large_fit_with_ties_keeps_the_stable_order():
    # Enough values for the sort to run in merged pieces; every tie keeps its
    # input order, as NumPy's stable argsort does, so each sample gets its
    # own mid-point score. A lost order would move scores by whole ranks.
    x = np.round(np.random.default_rng(1).lognormal(size=300_000), 2)
    ns = NormalScore()
    scores = ns.fit_transform(x)
    order = np.argsort(x, kind="stable")
    expected = np.empty(len(x))
    expected[order] = norm.ppf((np.arange(len(x)) + 0.5) / len(x))
    np.testing.assert_allclose(scores, expected, atol=2e-6)
    # Transforming the same values gives each tie the mean score of its run.
    values, table_scores = ns.table_
    starts = np.searchsorted(values, x, side="left")
    ends = np.searchsorted(values, x, side="right")
    sums = np.concatenate([[0.0], np.cumsum(table_scores)])
    np.testing.assert_allclose(ns.transform(x), (sums[ends] - sums[starts]) / (ends - starts),
                               atol=1e-9)
