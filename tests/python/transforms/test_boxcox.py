import json

import numpy as np
import pytest

from gralven import BoxCox
from gralven._units import UnitArray
from gralven.errors import InvalidInput


def test_given_lambda_transforms_without_fit():
    b = BoxCox(lambda_=0.5)
    assert b.lambda_ == 0.5
    np.testing.assert_array_equal(b.transform([4.0]), [2.0])
    # The base of the inverse is held at 0.
    np.testing.assert_array_equal(b.inverse_transform([-3.0]), [0.0])
    assert BoxCox(lambda_=-1).inverse_transform([2.0])[0] == np.inf


def test_tiny_lambda_is_the_logarithm():
    b = BoxCox(lambda_=1e-10)
    np.testing.assert_allclose(b.transform([np.e, 1.0]), [1.0, 0.0], rtol=1e-15)
    np.testing.assert_allclose(b.inverse_transform([1.0]), [np.e], rtol=1e-15)


def test_fit_picks_least_skewed_candidate():
    rng = np.random.default_rng(1)
    x = rng.lognormal(0.0, 0.8, 2000)
    b = BoxCox().fit(x)
    assert b.lambda_ == pytest.approx(0.0, abs=0.15)
    assert round(b.lambda_ * 10) == b.lambda_ * 10  # one of the tenths
    np.testing.assert_allclose(b.inverse_transform(b.transform(x)), x, rtol=1e-12)
    # One value: every skewness is 0, so the first candidate stays.
    assert BoxCox().fit([5.0]).lambda_ == -2.0


def test_positive_values_and_order_of_checks():
    with pytest.raises(InvalidInput, match="^invalid parameters: Box–Cox requires strictly positive values$"):
        BoxCox().fit([0.0, 1.0])
    b = BoxCox(lambda_=1.0).fit([0.0, 1.0])  # a requested lambda does not look at the values
    with pytest.raises(InvalidInput, match="strictly positive"):
        b.transform([0.0])
    with pytest.raises(InvalidInput, match="^insufficient data: no values$"):
        BoxCox().fit([])
    fresh = BoxCox()
    with pytest.raises(InvalidInput, match="^values must be finite; drop missing values first$"):
        fresh.transform([np.nan])
    with pytest.raises(InvalidInput, match="^BoxCox is not fitted; call fit first$"):
        fresh.inverse_transform([np.nan])
    with pytest.raises(InvalidInput, match="not fitted"):
        fresh.lambda_


def test_failed_fit_changes_nothing():
    b = BoxCox().fit(UnitArray([1.0, 2.0, 5.0], "ppm"))
    before = b.lambda_
    with pytest.raises(InvalidInput):
        b.fit(UnitArray([1.0, -2.0], "g/t"))
    assert b.lambda_ == before
    assert b.inverse_transform([0.5]).unit == "ppm"


def test_units_columns_and_json():
    data = {"au": [1.0, 2.0, 8.0]}
    b = BoxCox().fit("au", data=data)
    assert isinstance(b.inverse_transform([0.1]), np.ndarray)
    b = BoxCox().fit(UnitArray([1.0, 2.0, 8.0], "ppm"))
    back = b.inverse_transform(b.fit_transform(UnitArray([1.0, 2.0, 8.0], "ppm")))
    assert back.unit == "ppm"
    text = b.to_json()
    state = json.loads(text)
    assert list(state) == ["type", "format", "requested", "lambda", "unit"]
    assert state["requested"] is None and state["unit"] == "ppm"
    c = BoxCox.from_json(text)
    assert c.lambda_ == b.lambda_ and c.to_json() == text
    empty = BoxCox.from_json('{"type":"BoxCox","format":1}')
    with pytest.raises(InvalidInput, match="not fitted"):
        empty.lambda_
    assert "unit" not in json.loads(BoxCox(lambda_=2).to_json())


@pytest.mark.parametrize(
    "state, message",
    [
        ('{"type":"Declustering","format":1}', "^expected a BoxCox, found \"Declustering\"$"),
        ('{"type":"BoxCox","format":1,"lambda":"x"}', "^invalid type: string \"x\", expected f64$"),
        ('{"type":"BoxCox","format":1,"unit":3}', "^invalid type: integer `3`, expected a string$"),
    ],
)
def test_from_json_refuses(state, message):
    with pytest.raises(InvalidInput, match=message):
        BoxCox.from_json(state)
