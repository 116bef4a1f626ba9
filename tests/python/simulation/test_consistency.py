import re

import numpy as np
import pyarrow as pa
import pytest

from gralven import BlockModel, PointSet, object_training_image, training_image_consistency
from gralven.errors import InvalidInput

KEYS = ["distance", "p_value", "reference", "unseen", "n_events", "n_cells", "proportions",
        "data_proportions"]


def exact(text):
    return "^" + re.escape(text) + "$"


def image(codes, size=(1.0, 1.0, 1.0)):
    """A block model of the codes given as an (nz, ny, nx) array."""
    nz, ny, nx = codes.shape
    grid = BlockModel((0.0, 0.0, 0.0), size, (nx, ny, nz))
    return grid.with_column("f", np.asarray(codes, dtype=float).ravel())


def column_at(codes, i, j, ks=None):
    """Coordinates and codes of the cells of column (i, j), at the cell centres."""
    ks = np.arange(codes.shape[0]) if ks is None else np.asarray(ks)
    xyz = np.column_stack([np.full(len(ks), i + 0.5), np.full(len(ks), j + 0.5), ks + 0.5])
    return xyz, codes[ks, j, i].astype(float)


def drill(model, holes):
    """Vertical holes through every layer of a model, at the given (i, j) columns."""
    nx, ny, nz = model.count
    codes = np.asarray(model["facies"]).reshape(nz, ny, nx)
    parts = [column_at(codes, i, j) for i, j in holes]
    return np.vstack([p[0] for p in parts]), np.concatenate([p[1] for p in parts])


# Layered image: every column is 0 0 1 1 2 2 0 0 1 1 2 2 ...
LAYERS = np.broadcast_to((np.arange(24) // 2 % 3)[:, None, None], (24, 3, 4)).copy()


def test_data_drilled_from_an_image_score_better_against_it_than_against_another():
    grid = BlockModel((0.0, 0.0, 0.0), (1.0, 1.0, 1.0), (30, 30, 24))
    channels = object_training_image(grid, [dict(shape="channel", code=1, proportion=0.35,
                                                 width=(4, 8), thickness=(2, 3),
                                                 azimuth=(0, 180), wavelength=40,
                                                 amplitude=(0, 5))], seed=1)
    lenses = object_training_image(grid, [dict(shape="ellipsoid", code=1, proportion=0.6,
                                               radii=(8, 6, 8), azimuth=(0, 90))], seed=2)
    holes = [(3, 4), (10, 20), (17, 8), (25, 26), (6, 14), (21, 2)]
    xyz, values = drill(channels, holes)
    own = training_image_consistency(channels, "facies", xyz, values, n_samples=100, seed=4)
    other = training_image_consistency(lenses, "facies", xyz, values, n_samples=100, seed=4)
    assert list(own) == KEYS
    assert own["n_cells"] == 6 * 24 and own["n_events"] == 6 * 21
    assert own["distance"] < other["distance"]
    assert own["p_value"] > 0.05 > other["p_value"]
    assert other["p_value"] == pytest.approx(1 / 101)
    assert np.all(np.diff(own["reference"]) >= 0) and len(own["reference"]) == 100
    assert np.isclose(own["proportions"].sum(), 1.0)
    assert np.isclose(own["data_proportions"].sum(), 1.0)


def test_data_with_the_image_frequencies_give_0_and_foreign_patterns_give_1():
    ti = image(LAYERS)
    xyz, values = column_at(LAYERS, 1, 1)
    same = training_image_consistency(ti, "f", xyz, values, pattern_length=3, n_samples=5)
    assert same["distance"] == 0.0 and same["unseen"] == 0.0 and same["p_value"] == 1.0
    assert np.array_equal(same["reference"], np.zeros(5))
    assert np.allclose(same["data_proportions"], [1 / 3] * 3)
    # 0 0 0 ... never occurs in the layered image.
    foreign = training_image_consistency(ti, "f", xyz, np.zeros(24), pattern_length=3,
                                         n_samples=5)
    assert foreign["distance"] == 1.0 and foreign["unseen"] == 1.0
    assert foreign["p_value"] == pytest.approx(1 / 6)
    assert np.allclose(foreign["data_proportions"], [1, 0, 0])


def test_one_datum_per_cell_nearest_the_centre_and_the_first_on_a_tie():
    ti = image(LAYERS)
    xyz, values = column_at(LAYERS, 0, 0, ks=range(4))  # codes 0 0 1 1
    # In cell k=3: a 2 further from the centre, then a 0 exactly at it; in cell
    # k=2 a 1 and a 2 at the same distance: the first stays.
    extra = np.array([[0.9, 0.5, 3.5], [0.5, 0.5, 3.5], [0.5, 0.5, 2.8], [0.5, 0.5, 2.2]])
    xyz = np.vstack([xyz[:2], extra[2:], extra[:2]])
    vals = np.array([0.0, 0.0, 1.0, 2.0, 2.0, 0.0])
    r = training_image_consistency(ti, "f", xyz, vals, pattern_length=2, n_samples=1)
    assert r["n_cells"] == 4
    assert np.allclose(r["data_proportions"], [0.75, 0.25, 0.0])


def test_nan_values_and_data_outside_the_grid_are_left_out():
    ti = image(LAYERS)
    xyz, values = column_at(LAYERS, 2, 1)
    values[5] = np.nan
    xyz = np.vstack([xyz, [[50.0, 0.5, 0.5], [0.5, 0.5, -3.0]]])
    values = np.concatenate([values, [1.0, 7.0]])
    r = training_image_consistency(ti, "f", xyz, values, pattern_length=3, n_samples=2)
    assert r["n_cells"] == 23
    # The gap at k=5 splits the hole into runs of 5 and 18 cells.
    assert r["n_events"] == 3 + 16


def test_a_run_shorter_than_the_pattern_gives_no_event():
    ti = image(LAYERS)
    xyz, values = column_at(LAYERS, 0, 0, ks=[0, 1, 3, 4])
    with pytest.raises(InvalidInput, match=exact(
            "insufficient data: no hole has 3 consecutive informed cells along z; lower "
            "pattern_length, or match the grid cell size along z to the sample spacing")):
        training_image_consistency(ti, "f", xyz, values, pattern_length=3)


def test_the_default_axis_is_z_on_a_3d_grid_and_y_on_one_layer():
    flat = np.broadcast_to((np.arange(12) % 2)[None, :, None], (1, 12, 5)).copy()
    ti = image(flat)
    xyz = np.column_stack([np.full(12, 2.5), np.arange(12) + 0.5])
    r = training_image_consistency(ti, "f", xyz, np.arange(12) % 2, n_samples=3)
    assert r["n_events"] == 9 and r["distance"] == 0.0
    # The same data on a 3-D grid follow z, along which the image has one cell.
    deep = BlockModel((0.0, 0.0, 0.0), (1.0, 1.0, 1.0), (5, 12, 8))
    with pytest.raises(InvalidInput, match="^invalid parameters: the training image has 1 cells "
                       "along z, fewer than pattern_length 4;"):
        training_image_consistency(ti, "f", xyz, np.arange(12) % 2, grid=deep)
    along_x = training_image_consistency(ti, "f", xyz, np.arange(12) % 2, axis="y", grid=deep)
    assert along_x["n_events"] == 9


def test_a_continuous_image_is_cut_at_the_data_quantiles():
    values = np.array([1.0, 2.0, 3.0, 4.0, 5.0, 6.0])
    cont = np.broadcast_to(np.tile(values, 2)[:, None, None], (12, 2, 2)).copy()
    ti = image(cont)
    xyz, data = column_at(cont, 0, 1, ks=range(6))
    r = training_image_consistency(ti, "f", xyz, data, categorical=False, n_classes=2,
                                   pattern_length=2, n_samples=4)
    assert r["proportions"] is None and r["data_proportions"] is None
    # Median 3.5: classes 0 0 0 1 1 1 in the data; the image repeats them.
    assert r["distance"] > 0.0 and r["unseen"] == 0.0 and r["n_events"] == 5
    # The data 2 2 3 have their median 2 as threshold: a value equal to it is in
    # the upper class, so the data are 1 1 1 like the image of 2s.
    twos = image(np.full((6, 2, 2), 2.0))
    xyz3 = np.column_stack([np.full(3, 0.5), np.full(3, 0.5), np.arange(3) + 0.5])
    upper = training_image_consistency(twos, "f", xyz3, [2.0, 2.0, 3.0], categorical=False,
                                       n_classes=2, pattern_length=2, n_samples=2)
    assert upper["distance"] == 0.0 and upper["n_events"] == 2
    with pytest.raises(InvalidInput, match=exact(
            "invalid parameters: n_classes must be 2 to 254, got 1")):
        training_image_consistency(ti, "f", xyz, data, categorical=False, n_classes=1)
    # The option is ignored for a categorical image.
    codes = image(LAYERS)
    xyz, data = column_at(LAYERS, 1, 2)
    assert training_image_consistency(codes, "f", xyz, data, n_classes=1)["distance"] == 0.0


def test_results_depend_on_the_seed_and_one_sample_gives_half_or_one():
    ti = image(np.random.default_rng(0).integers(0, 3, size=(20, 4, 4)))
    xyz, values = column_at(np.asarray(ti["f"]).reshape(20, 4, 4), 1, 1)
    a = training_image_consistency(ti, "f", xyz, values, n_samples=20, seed=1)
    b = training_image_consistency(ti, "f", xyz, values, n_samples=20, seed=1)
    c = training_image_consistency(ti, "f", xyz, values, n_samples=20, seed=2)
    assert np.array_equal(a["reference"], b["reference"]) and a["p_value"] == b["p_value"]
    assert not np.array_equal(a["reference"], c["reference"])
    for seed in range(6):
        one = training_image_consistency(ti, "f", xyz, values, n_samples=1, seed=seed)
        assert one["p_value"] in (0.5, 1.0)


def test_a_hole_longer_than_the_image_is_drilled_in_pieces():
    # The grid is 30 cells deep, the image 12: a 26-cell hole is drilled as
    # pieces of 12, 12 and 2 cells; the last is shorter than the pattern.
    uniform = np.ones((12, 3, 4))
    uniform[0, 0, 0] = 0.0
    grid = BlockModel((0.0, 0.0, 0.0), (1.0, 1.0, 1.0), (4, 3, 30))
    xyz = np.column_stack([np.full(26, 1.5), np.full(26, 1.5), np.arange(26) + 0.5])
    r = training_image_consistency(image(uniform), "f", xyz, np.ones(26), grid=grid,
                                   pattern_length=3, n_samples=40)
    assert r["n_events"] == 24 and 0.0 < r["distance"] < 0.05
    assert len(r["reference"]) == 40 and np.all(r["reference"] < 0.1)
    assert r["p_value"] > 0.5


def test_an_image_without_any_full_window_gives_nan():
    gaps = LAYERS.astype(float)
    gaps[1::2] = np.nan
    ti = image(gaps)
    grid = BlockModel((0.0, 0.0, 0.0), (1.0, 1.0, 1.0), (4, 3, 24))
    xyz, values = column_at(LAYERS, 0, 0)
    r = training_image_consistency(ti, "f", xyz, values, grid=grid, pattern_length=2, n_samples=3)
    assert np.isnan(r["distance"]) and len(r["reference"]) == 0
    assert r["p_value"] == 1.0 and r["unseen"] == 1.0


def test_values_can_name_a_column_of_the_coordinates():
    xyz, values = column_at(LAYERS, 1, 1)
    points = PointSet(xyz).with_column("code", values)
    by_name = training_image_consistency(image(LAYERS), "f", points, "code", n_samples=3)
    by_array = training_image_consistency(image(LAYERS), "f", xyz, values, n_samples=3)
    assert by_name["n_events"] == by_array["n_events"] == 21


def test_the_pattern_count_must_fit_in_a_word():
    tall = np.broadcast_to((np.arange(64) % 2)[:, None, None], (64, 1, 1)).copy()
    xyz, values = column_at(tall, 0, 0)
    ok = training_image_consistency(image(tall), "f", xyz, values, pattern_length=62, n_samples=2)
    assert ok["n_events"] == 3 and ok["distance"] == 0.0
    with pytest.raises(InvalidInput, match=exact(
            "invalid parameters: 2 classes and pattern_length 63 give more patterns than can be "
            "counted; lower pattern_length")):
        training_image_consistency(image(tall), "f", xyz, values, pattern_length=63)


XYZ, VALUES = column_at(LAYERS, 0, 0)


@pytest.mark.parametrize("args, kwargs, message", [
    ((XYZ, VALUES[:-1]), {}, "invalid parameters: 24 coordinates but 23 values"),
    ((XYZ, VALUES.reshape(12, 2)), {}, "values must be a 1-D numeric array"),
    ((XYZ, VALUES), dict(axis="Z"), 'axis must be "x", "y" or "z", got "Z"'),
    ((XYZ, VALUES), dict(axis="xy"), 'axis must be "x", "y" or "z", got "xy"'),
    ((XYZ, VALUES), dict(pattern_length=1),
     "invalid parameters: pattern_length must be at least 2, got 1"),
    ((XYZ, VALUES), dict(n_samples=0), "invalid parameters: n_samples must be at least 1"),
    ((XYZ, VALUES), dict(axis="x", pattern_length=5),
     "invalid parameters: the grid has 4 cells along x, fewer than pattern_length 5; choose the "
     "axis the holes follow (z for vertical holes, y on a 2D grid) or lower pattern_length"),
    ((XYZ, np.where(np.arange(24) == 7, 2.5, VALUES)), {},
     "invalid parameters: hard data code 2.5 is not a code of the training image (0 to 2)"),
    ((XYZ, np.where(np.arange(24) == 7, -1.0, VALUES)), {},
     "invalid parameters: hard data code -1 is not a code of the training image (0 to 2)"),
    ((XYZ, np.where(np.arange(24) == 7, 3.0, VALUES)), {},
     "invalid parameters: hard data code 3 is not a code of the training image (0 to 2)"),
    ((XYZ, VALUES), dict(column="g"), 'invalid parameters: no column "g"'),
])
def test_bad_arguments_are_refused_with_their_messages(args, kwargs, message):
    column = kwargs.pop("column", "f")
    with pytest.raises(InvalidInput, match=exact(message)):
        training_image_consistency(image(LAYERS), column, *args, **kwargs)


def test_the_training_image_must_be_a_block_model():
    with pytest.raises(TypeError, match="BlockModel"):
        training_image_consistency(LAYERS, "f", XYZ, VALUES)


@pytest.mark.parametrize("column, values, categorical, message", [
    ("f", np.where(np.arange(288) == 5, 2.5, 1.0), True,
     'invalid parameters: training image column "f" holds 2.5; categorical codes are integers 0 '
     'to 254'),
    ("f", np.where(np.arange(288) == 5, 255.0, 1.0), True,
     'invalid parameters: training image column "f" holds 255; categorical codes are integers 0 '
     'to 254'),
    ("f", np.where(np.arange(288) == 5, np.inf, 1.0), False,
     'invalid parameters: training image column "f" holds inf; values must be finite'),
    ("f", np.where(np.arange(288) == 5, 1e39, 1.0), False,
     'invalid parameters: training image column "f" holds 1000000000000000000000000000000000000000;'
     ' values must be finite'),
])
def test_the_training_image_column_is_checked(column, values, categorical, message):
    ti = image(LAYERS).with_column(column, values)
    with pytest.raises(InvalidInput, match=exact(message)):
        training_image_consistency(ti, column, XYZ, VALUES, categorical=categorical)


def test_an_integer_column_is_no_training_image():
    ti = BlockModel((0.0, 0.0, 0.0), (1.0, 1.0, 1.0), (4, 3, 24),
                    attributes=pa.table({"n": pa.array(np.arange(288) % 3, pa.int64())}))
    with pytest.raises(InvalidInput, match=exact(
            'invalid parameters: training image column "n" must be float')):
        training_image_consistency(ti, "n", XYZ, VALUES)


def test_a_masked_training_image_fills_only_its_cells():
    # Keeping the lower half of the layers: the image's windows never see the top.
    ti = image(LAYERS)
    lower = ti.filter(np.arange(288) < 144)
    xyz, values = column_at(LAYERS, 0, 0, ks=range(12))
    grid = BlockModel((0.0, 0.0, 0.0), (1.0, 1.0, 1.0), (4, 3, 24))
    r = training_image_consistency(lower, "f", xyz, values, grid=grid, n_samples=3)
    assert r["distance"] == 0.0 and np.allclose(r["proportions"], [1 / 3] * 3)
