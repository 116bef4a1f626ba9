"""A table given as coordinates reads as an array of all its columns, each a
coordinate. A column argument of the same call that names one of them would
read that coordinate again as its values, so it is refused, pointing to
PointSet.from_table; a table of coordinates alone keeps working."""

import re

import numpy as np
import pandas as pd
import polars as pl
import pyarrow as pa
import pytest

import gralven
from gralven import PointSet, Search, Variogram, describe, detrend, experimental_variogram
from gralven.errors import InvalidInput
from gralven.estimation import InverseDistance, OrdinaryKriging

RNG = np.random.default_rng(11)
X, Y = RNG.uniform(0, 100, (2, 40))
Z = RNG.uniform(-5, 5, 40)
AU = RNG.lognormal(0.0, 0.5, 40)
W = RNG.uniform(0.5, 1.5, 40)
ROCK = (np.arange(40) % 2).astype(float)
TARGETS = np.array([[20.0, 30.0, 0.0], [55.0, 45.0, 0.0], [80.0, 70.0, 0.0]])
HINT = "give PointSet.from_table(table, x=..., y=...) as the coordinates"

KINDS = {
    "pandas": pd.DataFrame,
    "polars": pl.DataFrame,
    "pyarrow": pa.table,
    "dict": dict,
    "Table": gralven.Table,
}


def table(kind, **columns):
    return KINDS[kind]({k: np.asarray(v) for k, v in columns.items()})


def column_message(what, name):
    return (f'^{re.escape(what)} names column "{name}" of the coordinates table, whose every '
            f"column is a coordinate; {re.escape(HINT)}$")


def model():
    return Variogram([("spherical", 1.0, 60.0)], nugget=0.1)


def search():
    return Search(70.0, max_samples=12)


# (call on a table of x, y and the named column, which NumPy reads as z; the
# argument naming the column and the column).
CALLS = {
    "OrdinaryKriging.fit values": (lambda t: OrdinaryKriging(model(), search()).fit(t, "au"),
                                   "values", "au"),
    "InverseDistance.fit values": (lambda t: InverseDistance(search()).fit(t, "au"), "values",
                                   "au"),
    # Reads the values before the coordinates.
    "experimental_variogram values": (
        lambda t: experimental_variogram(t, "au", lag=10.0, max_lag=50.0), "values", "au"),
    "OrdinaryKriging.fit domain_column": (
        lambda t: OrdinaryKriging(model(), search()).fit(t, AU, domain_column="rock"),
        "domain_column", "rock"),
    "detrend weights": (lambda t: detrend(t, AU, bandwidth=30.0, weights="w"), "weights", "w"),
}


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("call", CALLS)
def test_a_column_argument_naming_a_column_of_a_coordinates_table_is_refused(kind, call):
    run, what, name = CALLS[call]
    t = table(kind, x=X, y=Y, **{name: {"au": AU, "w": W, "rock": ROCK}[name]})
    with pytest.raises(InvalidInput, match=column_message(what, name)):
        run(t)
    # Only the two columns of coordinates: the name is still a coordinate.
    with pytest.raises(InvalidInput, match=column_message("values", "y")):
        OrdinaryKriging(model(), search()).fit(table(kind, x=X, y=Y), "y")


@pytest.mark.parametrize("kind", ["pandas", "polars", "pyarrow"])
def test_a_table_of_coordinates_alone_still_works(kind):
    for columns in ({"x": X, "y": Y}, {"x": X, "y": Y, "z": Z}):
        coords = np.column_stack(list(columns.values()))
        t = table(kind, **columns)
        expected = OrdinaryKriging(model(), search()).fit(coords, AU).predict(TARGETS)
        got = OrdinaryKriging(model(), search()).fit(t, AU).predict(TARGETS)
        np.testing.assert_array_equal(got, expected)
        np.testing.assert_array_equal(
            InverseDistance(search()).fit(t, AU).predict(TARGETS),
            InverseDistance(search()).fit(coords, AU).predict(TARGETS))
        assert (experimental_variogram(t, AU, lag=10.0, max_lag=50.0).gammas.tolist()
                == experimental_variogram(coords, AU, lag=10.0, max_lag=50.0).gammas.tolist())


@pytest.mark.parametrize("kind", ["pandas", "polars", "pyarrow"])
def test_a_table_of_too_many_columns_points_to_from_table(kind):
    t = table(kind, x=X, y=Y, z=Z, au=AU)
    with pytest.raises(InvalidInput, match="^" + re.escape(
            f"coordinates need 2 or 3 columns, got 4; {HINT}") + "$"):
        OrdinaryKriging(model(), search()).fit(t, AU)
    # An array says what it said.
    with pytest.raises(InvalidInput, match="^coordinates need 2 or 3 columns, got 4$"):
        OrdinaryKriging(model(), search()).fit(np.column_stack([X, Y, Z, AU]), AU)


@pytest.mark.parametrize("kind", KINDS)
def test_the_table_made_a_point_set_names_its_columns(kind):
    points = PointSet.from_table(table(kind, x=X, y=Y, au=AU), x="x", y="y")
    expected = OrdinaryKriging(model(), search()).fit(np.column_stack([X, Y]), AU)
    got = OrdinaryKriging(model(), search()).fit(points, "au")
    np.testing.assert_array_equal(got.predict(TARGETS), expected.predict(TARGETS))


def test_a_table_is_coordinates_only_for_its_own_call():
    frame = pd.DataFrame({"x": X, "y": Y})
    OrdinaryKriging(model(), search()).fit(frame, AU)
    # The same frame as plain data of another call lends its columns.
    assert describe("x", data=frame)["mean"] == pytest.approx(X.mean())
