import json
import re

import numpy as np
import pytest

import gralven
from gralven import PointSet
from gralven.errors import InvalidInput, MissingColumn


class _Api:
    """The module's names, or their test registration until they are wired in."""

    def __getattr__(self, name):
        if hasattr(gralven, name):
            return getattr(gralven, name)
        return getattr(gralven._gralven._testing, name)


@pytest.fixture
def api():
    return _Api()


def exact(text):
    return "^" + re.escape(text) + "$"


def line(n):
    """n points one unit apart along x."""
    return np.c_[np.arange(float(n)), np.zeros(n), np.zeros(n)]


# ---- the model -----------------------------------------------------------------------------


def test_matrix_is_identity_at_zero_and_proportions_far_away(api):
    t = api.Transiogram([0.5, 0.5], 10.0)
    m0 = t.matrix(0.0)
    assert m0.dtype == np.float64 and m0.shape == (2, 2)
    np.testing.assert_array_equal(m0, np.eye(2))
    np.testing.assert_allclose(t.matrix(1e6), [[0.5, 0.5], [0.5, 0.5]], rtol=0, atol=1e-15)


def test_matrix_follows_the_markov_form(api):
    p = np.array([0.2, 0.3, 0.5])
    e = np.exp(-2.5 / 4.0)
    want = np.outer(np.ones(3), p) * (1 - e) + np.eye(3) * e
    got = api.Transiogram(list(p), 4.0).matrix(2.5)
    np.testing.assert_allclose(got, want, rtol=1e-15)
    np.testing.assert_allclose(got.sum(axis=1), 1.0, rtol=1e-15)


@pytest.mark.parametrize(
    "proportions, range_, message",
    [
        ([], -1.0, "invalid parameters: no categories"),
        ([1.0], 0.0, "invalid parameters: range must be positive"),
        ([1.0], float("nan"), "invalid parameters: range must be positive"),
        ([1.0], float("inf"), "invalid parameters: range must be finite"),
        ([0.5, 0.6], 10.0, "invalid parameters: proportions must sum to 1 (got 1.1000)"),
        ([0.5, 0.5011], 10.0, "invalid parameters: proportions must sum to 1 (got 1.0011)"),
        ([1.25, -0.25], 10.0, "invalid parameters: proportions must be non-negative (got -0.2500)"),
        ([-0.5, 0.6], 10.0, "invalid parameters: proportions must be non-negative (got -0.5000)"),
        ([float("nan"), 1.0], 10.0, "invalid parameters: proportions must sum to 1 (got NaN)"),
    ],
)
def test_constructor_refuses_with_the_engine_messages(api, proportions, range_, message):
    with pytest.raises(InvalidInput, match=exact(message)):
        api.Transiogram(proportions, range_)


def test_constructor_accepts_the_tolerance_and_keeps_the_proportions(api):
    t = api.Transiogram([0.4995, 0.5], 10.0)
    assert json.loads(t.to_json())["proportions"] == [0.4995, 0.5]


@pytest.mark.parametrize("args", [(["a"], 1.0), ([1.0], "x"), ("ab", 1.0), ([1.0],)])
def test_constructor_argument_errors_are_type_errors(api, args):
    with pytest.raises(TypeError):
        api.Transiogram(*args)


def test_class_surface(api):
    cls = api.Transiogram
    assert cls.__module__ == "gralven"
    assert cls.__doc__.splitlines()[0] == "Transiogram(proportions, range)"
    t = cls([1.0], 1.0)
    assert not hasattr(t, "proportions") and not hasattr(t, "range")
    assert cls.__repr__ is object.__repr__


# ---- JSON ----------------------------------------------------------------------------------


def test_json_round_trip(api):
    t = api.Transiogram([0.25, 0.75], 10.0)
    text = t.to_json()
    assert text == '{"type":"Transiogram","format":1,"proportions":[0.25,0.75],"range":10.0}'
    back = api.Transiogram.from_json(text)
    assert back.to_json() == text
    np.testing.assert_array_equal(back.matrix(3.0), t.matrix(3.0))


def test_from_json_ignores_extra_members_and_takes_format_0(api):
    text = '{"format": 0, "extra": [1], "range": 2, "proportions": [1.0], "type": "Transiogram"}'
    assert api.Transiogram.from_json(text).to_json() == (
        '{"type":"Transiogram","format":1,"proportions":[1.0],"range":2.0}'
    )


@pytest.mark.parametrize(
    "members, message",
    [
        ('"proportions":[1.0]', "missing field `range`"),
        ('"range":1.0', "missing field `proportions`"),
        ('"proportions":[1.0],"range":-1.0', "invalid parameters: range must be positive"),
        ('"proportions":[],"range":1.0', "invalid parameters: no categories"),
        ('"proportions":[0.5,0.6],"range":1.0', "invalid parameters: proportions must sum to 1 (got 1.1000)"),
        ('"proportions":[1.5,-0.5],"range":1.0', "invalid parameters: proportions must be non-negative (got -0.5000)"),
    ],
)
def test_from_json_refuses_what_the_constructor_refuses(api, members, message):
    text = '{"type":"Transiogram","format":1,' + members + "}"
    with pytest.raises(InvalidInput, match="^" + re.escape(message)):
        api.Transiogram.from_json(text)


def test_from_json_checks_the_envelope(api):
    with pytest.raises(InvalidInput, match=exact('expected a Transiogram, found "Variogram"')):
        api.Transiogram.from_json('{"type":"Variogram","format":1,"proportions":[1.0],"range":1.0}')
    with pytest.raises(InvalidInput, match="format 2 is newer"):
        api.Transiogram.from_json('{"type":"Transiogram","format":2,"proportions":[1.0],"range":1.0}')


# ---- experimental transiograms -------------------------------------------------------------


def test_experimental_counts_a_sequence_by_hand(api):
    # Codes 0 0 1 1 0 one unit apart; lag 1, max_lag 2.5: class 0 holds no pair.
    # d = 1: pairs 0-0, 0-1, 1-1, 1-0; d = 2: 0-1, 0-1, 1-0.
    lags, probs, counts = api.experimental_transiogram(line(5), [0, 0, 1, 1, 0], 1.0, 2.5)
    assert lags.dtype == probs.dtype == counts.dtype == np.float64
    np.testing.assert_array_equal(lags, [1.5, 2.5])
    np.testing.assert_array_equal(counts, [4.0, 3.0])
    np.testing.assert_array_equal(probs, [[[0.5, 0.5], [0.5, 0.5]], [[0.0, 1.0], [1.0, 0.0]]])


def test_experimental_three_categories_max_lag_in_last_class(api):
    # Codes 0 1 1 2 0 1 at unit spacing, lag = max_lag = 1: one class; pairs
    # 0-1, 1-1, 1-2, 2-0, 0-1 give tails 3, 5 and 2.
    lags, probs, counts = api.experimental_transiogram(line(6)[:, :2], [0, 1, 1, 2, 0, 1], 1.0, 1.0)
    np.testing.assert_array_equal(lags, [0.5])
    np.testing.assert_array_equal(counts, [5.0])
    np.testing.assert_allclose(probs[0], [[0, 2 / 3, 1 / 3], [0.4, 0.4, 0.2], [0.5, 0.5, 0.0]], rtol=1e-15)


def test_experimental_gaps_in_codes_give_zero_rows_and_max_lag_below_lag_one_class(api):
    lags, probs, counts = api.experimental_transiogram(line(3), np.array([0.0, 0.0, 3.0]), 10.0, 5.0)
    np.testing.assert_array_equal(lags, [5.0])
    assert probs.shape == (1, 4, 4)
    np.testing.assert_array_equal(probs[0, 1:3], 0.0)
    np.testing.assert_array_equal(probs[0, 0], [0.5, 0, 0, 0.5])
    np.testing.assert_array_equal(counts, [3.0])


def test_experimental_without_pairs_is_empty(api):
    coords = [[0.0, 0.0], [0.0, 0.0], [50.0, 0.0]]  # a coincident pair and one far away
    lags, probs, counts = api.experimental_transiogram(coords, [0, 1, 1], 1.0, 10.0)
    assert lags.shape == probs.shape == counts.shape == (0,)
    assert probs.dtype == np.float64


def test_experimental_rows_sum_to_one_where_defined(api):
    rng = np.random.default_rng(5)
    coords = rng.uniform(0, 50, (400, 3))
    codes = rng.integers(0, 3, 400)
    codes[codes == 1] = 0  # code 1 never occurs
    lags, probs, counts = api.experimental_transiogram(coords, codes, 2.0, 20.0)
    assert probs.shape == (len(lags), 3, 3)
    sums = probs.sum(axis=2)
    np.testing.assert_allclose(sums[:, [0, 2]], 1.0, rtol=1e-12)
    np.testing.assert_array_equal(sums[:, 1], 0.0)
    assert counts.sum() <= 400 * 399 / 2


def test_experimental_reads_a_column_of_a_point_set(api):
    points = PointSet(line(5)).with_column("facies", [0, 0, 1, 1, 0])
    lags, probs, counts = api.experimental_transiogram(points, "facies", 1.0, 2.5)
    np.testing.assert_array_equal(counts, [4.0, 3.0])
    with pytest.raises(MissingColumn):
        api.experimental_transiogram(points, "rock", 1.0, 2.5)


@pytest.mark.parametrize(
    "coords, categories, lag, max_lag, message",
    [
        (line(2), [0, 2.5], 1.0, 2.0, "categories must be non-negative integer codes"),
        (line(2), [0, -1], 1.0, 2.0, "categories must be non-negative integer codes"),
        (line(2), [0, np.nan], 1.0, 2.0, "categories must be non-negative integer codes"),
        (line(2), [0, np.inf], 1.0, 2.0, "categories must be non-negative integer codes"),
        (line(2), [[0, 1]], 1.0, 2.0, "categories must be a 1-D numeric array"),
        (line(3), [0, 1], 1.0, 2.0, "categories: expected 3 values, got 2"),
        ([[0.0, np.nan]], [0], 1.0, 2.0, "coordinates must be finite"),
        (line(2), [0, 1], 0.0, 2.0, "invalid parameters: invalid transiogram parameters"),
        (line(2), [0, 1], 1.0, -2.0, "invalid parameters: invalid transiogram parameters"),
        (np.zeros((0, 3)), [], 1.0, 2.0, "invalid parameters: invalid transiogram parameters"),
        # codes are checked before the coordinates
        ([[0.0, np.nan]], [0.5], 1.0, 2.0, "categories must be non-negative integer codes"),
    ],
)
def test_experimental_refusals(api, coords, categories, lag, max_lag, message):
    with pytest.raises(InvalidInput, match=exact(message)):
        api.experimental_transiogram(coords, categories, lag, max_lag)


def test_experimental_refuses_counts_beyond_its_budget(api):
    with pytest.raises(InvalidInput, match="^invalid parameters: too many lag classes or categories"):
        api.experimental_transiogram(line(2), [0, 10**6], 1.0, 2.0)


def test_experimental_arguments_are_positional_and_required(api):
    with pytest.raises(TypeError):
        api.experimental_transiogram(line(2), [0, 1], 1.0)
    with pytest.raises(TypeError):
        api.experimental_transiogram(line(2), [0, 1], "a", 2.0)
    doc = api.experimental_transiogram.__doc__
    assert "(lags, probs[lag, i, j], counts)" in doc
