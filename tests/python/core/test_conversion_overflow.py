"""Unit changes, reprojections and local-grid residuals refuse results beyond
the largest number, naming the axis, since no container may hold them and no
reader takes them back; NaN coordinates stay NaN and pass."""

import re

import numpy as np
import pyarrow as pa
import pytest

from gralven import BlockModel, LocalGrid, Mesh, PointSet, Polylines
from gralven.errors import InvalidInput


def refusal(what, axis, cause):
    return "^" + re.escape(f"invalid geometry: {what} along {axis} must be finite; {cause}") + "$"


def converted(axis):
    return refusal("converted coordinates", axis, "the unit change carries these points beyond the largest number")


def reprojected(axis):
    return refusal("reprojected coordinates", axis,
                   "the reprojection carries these points beyond the largest number or off the earth")


# Each container with one ordinary point and one at `far`.
def points(far, **frame):
    return PointSet(np.array([[1.0, 2.0, 3.0], far]), **frame)


def polylines(far, **frame):
    return Polylines([np.array([[1.0, 2.0, 3.0], [2.0, 2.0, 3.0], far])], closed=False, **frame)


def mesh(far, **frame):
    v = np.array([[1.0, 2.0, 3.0], [2.0, 2.0, 3.0], [1.0, 3.0, 3.0], far])
    return Mesh(v, np.array([[0, 1, 2], [0, 1, 3]]), **frame)


def blocks(far, **frame):
    # One block whose origin is the far point; its cells are large enough
    # to be told apart there.
    size = [max(abs(c) * 1e-9, 1.0) for c in far]
    return BlockModel(far, size, (1, 1, 1), **frame)


CONTAINERS = [points, polylines, mesh, blocks]
IDS = ["points", "polylines", "mesh", "block model"]

UNIT_CHANGES = [
    ([1e307, 0.0, 0.0], "mm", "x"),
    ([0.0, -1e307, 0.0], "mm", "y"),
    ([0.0, 0.0, 1e307], "mm", "z"),
    ([1.7e308, 0.0, 0.0], "ft", "x"),
]


@pytest.mark.parametrize("make", CONTAINERS, ids=IDS)
@pytest.mark.parametrize("far, unit, axis", UNIT_CHANGES)
def test_unit_changes_beyond_the_largest_number_are_refused(make, far, unit, axis):
    obj = make(far, length_unit="m")
    with pytest.raises(InvalidInput, match=converted(axis)):
        obj.to_length_unit(unit)


def test_block_sizes_beyond_the_largest_number_are_refused():
    model = BlockModel((0.0, 0.0, 0.0), (1.0, 1e307, 1.0), (1, 1, 1), length_unit="m")
    with pytest.raises(InvalidInput, match=refusal(
            "converted cell sizes", "y", "the unit change makes them larger than the largest number")):
        model.to_length_unit("mm")


# (the far point, its length unit, its CRS, the target, the refused axis):
# coordinates that the unit change to metres carries beyond the largest
# number, projected coordinates off the earth, and heights whose overflow a
# datum change through geocentric coordinates carries into the plan.
REPROJECTIONS = [
    ([1e306, 5000.0, 0.0], "km", "EPSG:32633", "EPSG:4326", "x"),
    ([500.0, 5000.0, 1e306], "km", "EPSG:32633", "EPSG:32634", "z"),
    ([10.0, 20.0, 1e306], "km", "EPSG:4326", "EPSG:32633", "z"),
    ([1e10, 5e6, 0.0], "m", "EPSG:32633", "EPSG:4326", "x"),
    ([-50.0, -20.0, 1e306], "km", "EPSG:4618", "EPSG:4326", "x"),
]


@pytest.mark.parametrize("make", CONTAINERS, ids=IDS)
@pytest.mark.parametrize("far, unit, crs, target, axis", REPROJECTIONS)
def test_reprojections_beyond_the_largest_number_are_refused(make, far, unit, crs, target, axis):
    obj = make(far, length_unit=unit, crs=crs)
    with pytest.raises(InvalidInput, match=reprojected(axis)):
        obj.to_crs(target)


@pytest.mark.parametrize("grid, local, projected, message", [
    # The grid carries the local point beyond the largest number, as apply says.
    (LocalGrid(scale=1e308), [10.0, 0.0, 0.0], [0.0, 0.0, 0.0],
     refusal("mapped coordinates", "x", "the grid carries these points beyond the largest number")),
    # The difference itself is beyond it.
    (LocalGrid(), [-1.7e308, 0.0, 0.0], [1.7e308, 0.0, 0.0], refusal(
        "residuals", "x", "the projected points lie beyond the largest number from the mapped local ones")),
    (LocalGrid(rotation=90.0), [1e308, 0.0, 0.0], [0.0, 1e308, 0.0], refusal(
        "residuals", "y", "the projected points lie beyond the largest number from the mapped local ones")),
    (LocalGrid(), [0.0, 0.0, 1.7e308], [0.0, 0.0, -1.7e308], refusal(
        "residuals", "z", "the projected points lie beyond the largest number from the mapped local ones")),
], ids=["mapped", "x", "turned y", "z"])
def test_residuals_beyond_the_largest_number_are_refused(grid, local, projected, message):
    ordinary = [[0.0, 0.0, 3.0]]
    with pytest.raises(InvalidInput, match=message):
        grid.residuals(np.array(ordinary + [local]), np.array(ordinary + [projected]))


def test_ordinary_conversions_are_unchanged():
    # Conversions that stay within range give what they gave, NaN included:
    # a coordinate missing before is missing after, not a refusal.
    table = pa.table({"X": [1.0, 2.0, np.nan], "Y": [5.0, np.nan, 1.0], "Z": [np.nan, 3.0, 4e300]})
    p = PointSet.from_table(table, z="Z", length_unit="m")
    np.testing.assert_array_equal(p.to_length_unit("mm").coords, p.coords * 1000.0)
    near = PointSet(np.array([[500000.0, 5e6, 1e300], [400000.0, 4e6, 10.0]]), length_unit="m",
                    crs="EPSG:32633")
    there = near.to_crs("EPSG:32634").to_crs("EPSG:32633")
    np.testing.assert_allclose(there.coords, near.coords, rtol=0, atol=1e-6)
    # A missing height stays missing through a datum change.
    table = pa.table({"X": [-50.0], "Y": [-20.0], "Z": [np.nan]})
    moved = PointSet.from_table(table, z="Z", crs="EPSG:4618").to_crs("EPSG:4326").coords
    assert np.isnan(moved[0, 2])
    for make in CONTAINERS:
        obj = make([10.0, 20.0, 30.0], length_unit="km", crs="EPSG:32633")
        mm = np.array(obj.to_length_unit("mm", crs="EPSG:32633").bounds)
        np.testing.assert_allclose(mm, np.array(obj.bounds) * 1e6, rtol=1e-15)
        assert np.isfinite(np.array(obj.to_crs("EPSG:4326").bounds)).all()
    residuals = LocalGrid(scale=2.0, shift=(10.0, 0.0)).residuals(
        np.array([[1.0, 2.0, 3.0]]), np.array([[12.0, 4.0, 3.0]]))
    np.testing.assert_array_equal(residuals, [[0.0, 0.0, 0.0]])
