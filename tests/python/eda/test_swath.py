import math

import numpy as np
import pytest

from gralven import BlockModel, PointSet, swath
from gralven.errors import InvalidInput

NAN = float("nan")


def test_slices_are_anchored_at_zero():
    coords = np.array([[0.0, 0], [9.99, 0], [10, 0], [-0.01, 0]])
    t = swath(coords, [1, 2, 3, 4], 10, axis="x")
    assert t.column_names == ["center", "n", "mean", "tonnage", "metal"]
    assert list(t["center"]) == [-5, 5, 15]
    assert list(t["n"]) == [1, 2, 1]
    assert list(t["mean"]) == [4, 1.5, 3]
    assert list(t["tonnage"]) == [1, 2, 1]
    assert list(t["metal"]) == [4, 3, 3]


def test_directions():
    rng = np.random.default_rng(1)
    xyz = rng.uniform(-50, 50, (200, 3))
    v = rng.normal(size=200)
    by_axis = swath(xyz, v, 7, axis="x")
    by_azimuth = swath(xyz, v, 7, azimuth=90)
    np.testing.assert_allclose(by_azimuth["mean"], by_axis["mean"], rtol=1e-12)
    north = swath(xyz, v, 7, azimuth=0)
    np.testing.assert_array_equal(north["n"], swath(xyz, v, 7, axis="y")["n"])
    layers = swath(xyz, v, 7, axis="z")
    k = np.floor(xyz[:, 2] / 7)
    assert list(layers["n"]) == [int((k == b).sum()) for b in np.unique(k)]


def test_weights_density_and_missing_values():
    coords = np.array([[1.0, 0, 0], [2, 0, 0], [15, 0, 0], [25, 0, 0]])
    t = swath(coords, [2, 4, 6, NAN], 10, axis="x", weights=[1, 3, 0, 1], density=2)
    assert list(t["center"]) == [5, 15]
    assert list(t["mean"])[0] == 3.5
    assert math.isnan(t["mean"][1])
    assert list(t["tonnage"]) == [8, 0]
    assert list(t["metal"]) == [28, 0]
    empty = swath(coords, [NAN] * 4, 10, axis="x")
    assert empty.num_rows == 0 and len(empty.column_names) == 5


def test_points_and_blocks_share_slices_and_units():
    m = BlockModel((0, 0, 0), (10, 10, 10), (4, 1, 1), length_unit="m",
                   attributes={"au": [1.0, 2.0, 3.0, 4.0]})
    m = m.with_units({"au": "g/t"})
    blocks = swath(m, "au", "25 m", axis="x", density="2.7 t/m^3")
    assert blocks.units == {"center": "m", "mean": "g/t", "tonnage": "kt", "metal": "kg metal"}
    assert list(blocks["center"]) == [12.5, 37.5]
    np.testing.assert_allclose(blocks["tonnage"], [2 * 2.7, 2 * 2.7])  # kt
    p = PointSet(np.array([[5.0, 0, 0], [30, 0, 0]]), {"au": [1.0, 2.0]}, length_unit="m")
    assert list(swath(p, "au", 25, axis="x")["center"]) == [12.5, 37.5]
    feet = PointSet(np.array([[1.0, 0, 0]]), {"au": [1.0]}, length_unit="ft")
    assert swath(feet, "au", "25 m", axis="x")["center"][0] == pytest.approx(25 / 0.3048 / 2)


@pytest.mark.parametrize("kwargs, message", [
    ({"width": 1}, "give one of azimuth or axis"),
    ({"width": 1, "axis": "x", "azimuth": 0}, "give one of azimuth or axis"),
    ({"width": 1, "axis": "X"}, "axis must be 'x', 'y' or 'z'"),
    ({"width": 0, "axis": "x"}, "invalid input: width must be positive"),
    ({"width": -1, "axis": "x"}, "invalid input: width must be positive"),
    ({"width": NAN, "axis": "x"}, "invalid input: width must be positive"),
    ({"width": 1, "azimuth": NAN}, "invalid input: azimuth must be finite"),
    ({"width": 1, "axis": "x", "density": -1}, "invalid input: weights must be finite and >= 0"),
    ({"width": 1, "axis": "x", "weights": [1]}, "weights: expected 2 values, got 1"),
])
def test_failures(kwargs, message):
    width = kwargs.pop("width")
    with pytest.raises(InvalidInput) as e:
        swath(np.zeros((2, 3)), [1, 2], width, **kwargs)
    assert str(e.value) == message
