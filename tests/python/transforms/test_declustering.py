import json

import numpy as np
import pytest

import gralven
from gralven import Declustering, PointSet, cell_declustering, polygon_declustering
from gralven._units import UnitArray
from gralven.errors import InvalidInput, MissingColumn


@pytest.fixture
def clustered():
    rng = np.random.default_rng(5)
    sparse = np.column_stack([rng.uniform(0, 300, 40), rng.uniform(0, 100, 40), rng.uniform(0, 10, 40)])
    dense = np.column_stack([rng.uniform(0, 20, 60), rng.uniform(0, 20, 60), rng.uniform(0, 5, 60)])
    coords = np.vstack([sparse, dense])
    values = np.concatenate([np.full(40, 1.0), np.full(60, 5.0)])  # high values where clustered
    return coords, values


def test_default_scan_keeps_lowest_mean(clustered):
    coords, values = clustered
    d = cell_declustering(coords, values)
    extent = max(np.ptp(coords, axis=0))
    np.testing.assert_allclose(d.sizes, np.arange(1, 31) * (extent * 0.5) / 30, rtol=1e-15)
    assert len(d.means) == 30
    k = int(np.argmin(d.means))
    assert d.cell_size == d.sizes[k] and d.mean == d.means[k]
    assert d.weights.sum() == pytest.approx(100.0)
    assert d.mean < values.mean()
    assert d.mean == pytest.approx(np.average(values, weights=d.weights))
    hi = cell_declustering(coords, values, minimize=False)
    assert hi.mean == max(hi.means) and hi.cell_size == hi.sizes[int(np.argmax(hi.means))]


def test_default_sizes_over_300_m():
    coords = np.array([[0.0, 0.0], [300.0, 10.0], [150.0, 5.0]])
    d = cell_declustering(coords, [1.0, 2.0, 3.0])
    np.testing.assert_allclose(d.sizes, np.arange(5.0, 151.0, 5.0), rtol=1e-15)


def test_fixed_cell_size_skips_the_scan(clustered):
    coords, values = clustered
    d = cell_declustering(coords, values, cell_size=50.0, sizes="not read")
    assert d.cell_size == 50.0 and d.sizes.shape == (0,) and d.means.shape == (0,)
    assert d.weights.sum() == pytest.approx(100.0)


@pytest.mark.parametrize("shift, weights", [
    (0.0, [1.5, 0.75, 0.75]),
    # A whole number of cells moves every sample with its cell.
    (10.0, [1.5, 0.75, 0.75]),
    # Half a cell: the grid stays put, so the samples share one cell.
    (-0.5, [1.0, 1.0, 1.0]),
])
def test_grid_origins_are_absolute_not_at_the_data_minimum(shift, weights):
    coords = np.array([[0.9, 0.0], [1.1, 0.0], [1.2, 0.0]]) + shift
    d = cell_declustering(coords, [1.0, 2.0, 3.0], cell_size=1.0, offsets=1)
    np.testing.assert_allclose(d.weights, weights)


def test_quantity_texts_convert_to_the_coordinates_unit(clustered):
    coords, values = clustered
    points = PointSet(coords, {"v": values}, length_unit="m")
    d = cell_declustering(points, "v", cell_size="0.05 km")
    assert d.cell_size == pytest.approx(50.0)
    d = cell_declustering(points, "v", sizes=["10 m", "0.02 km", 30])
    np.testing.assert_allclose(d.sizes, [10.0, 20.0, 30.0])
    with pytest.raises(InvalidInput, match="^cell_size is in m, but the data have no unit to convert it to; declare theirs$"):
        cell_declustering(coords, values, cell_size="50 m")
    with pytest.raises(MissingColumn):
        cell_declustering(points, "au")


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"sizes": []}, "^invalid parameters: no candidate sizes$"),
        ({"offsets": 0}, "^invalid parameters: n_offsets must be > 0$"),
        ({"cell_size": 0.0}, "^invalid parameters: cell_size must be > 0$"),
        ({"cell_size": np.inf}, "^invalid parameters: cell_size must be finite$"),
        ({"sizes": [10.0, np.inf]}, "^invalid parameters: cell_size must be finite$"),
    ],
)
def test_engine_refusals(clustered, kwargs, message):
    coords, values = clustered
    with pytest.raises(InvalidInput, match=message):
        cell_declustering(coords, values, **kwargs)


def test_degenerate_samples():
    with pytest.raises(InvalidInput, match="^invalid parameters: cell_size must be > 0$"):
        cell_declustering(np.array([[1.0, 1.0], [1.0, 1.0]]), [1.0, 2.0])
    with pytest.raises(InvalidInput, match="^insufficient data: no samples$"):
        cell_declustering(np.zeros((0, 3)), [], cell_size=1.0)
    with pytest.raises(InvalidInput, match="^values: expected 3 values, got 2$"):
        cell_declustering(np.zeros((3, 3)), [1.0, 2.0])
    with pytest.raises(InvalidInput, match="^values must be finite; drop missing values first$"):
        polygon_declustering(np.zeros((2, 3)), [1.0, np.nan])


def test_polygon_declustering(clustered):
    coords, values = clustered
    d = polygon_declustering(coords, values, nodes=20000)
    assert d.cell_size == 0.0 and d.sizes.shape == (0,) and d.means.shape == (0,)
    assert d.weights.sum() == pytest.approx(100.0) and d.mean < values.mean()
    assert repr(d) == f"Declustering(mean={d.mean:.6f}, cell_size=0, n=100)"
    assert np.all(polygon_declustering(np.ones((3, 3)), [1.0, 2.0, 3.0]).weights == 1.0)


def test_repr_and_json(clustered):
    coords, values = clustered
    d = cell_declustering(coords, values, cell_size=12.5)
    assert repr(d).startswith("Declustering(mean=") and repr(d).endswith(", cell_size=12.5, n=100)")
    text = d.to_json()
    assert list(json.loads(text)) == ["type", "format", "mean", "cell_size", "weights", "sizes", "means"]
    back = Declustering.from_json(text)
    assert back.to_json() == text
    np.testing.assert_array_equal(back.weights, d.weights)
    with pytest.raises(TypeError):
        Declustering()


@pytest.mark.parametrize(
    "members, message",
    [
        ({"cell_size": 1.0, "weights": [], "sizes": [], "means": []}, "^missing field `mean`$"),
        ({"mean": None, "cell_size": 1.0, "weights": [], "sizes": [], "means": []},
         "^invalid type: null, expected f64$"),
        ({"mean": 1.0, "cell_size": 1.0, "weights": [], "sizes": [1.0], "means": []},
         "^sizes and means must have the same length$"),
    ],
)
def test_from_json_refuses(members, message):
    with pytest.raises(InvalidInput, match=message):
        Declustering.from_json(json.dumps({"type": "Declustering", "format": 1, **members}))


@pytest.mark.parametrize("thickness", [1e-6, 1e-3, 0.0])
def test_polygon_grid_ignores_an_axis_thinner_than_its_spacing(thickness):
    # A sheet far thinner than the node spacing is declustered as the plane:
    # counting its thickness as a dimension shrank the spacing of the other
    # axes and built some 10^7 nodes.
    rng = np.random.default_rng(1)
    xy = rng.uniform(0, 1000, (300, 2))
    values = rng.normal(size=300)
    plane = gralven.polygon_declustering(np.c_[xy, np.zeros(300)], values)
    sheet = gralven.polygon_declustering(np.c_[xy, rng.uniform(0, thickness, 300)], values)
    np.testing.assert_array_equal(sheet.weights, plane.weights)
    assert sheet.weights.sum() == pytest.approx(300.0)
