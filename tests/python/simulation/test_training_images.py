import re

import numpy as np
import pytest

from gralven import BlockModel, object_training_image
from gralven.errors import InvalidInput

FLAT = BlockModel((0.0, 0.0, 0.0), (1.0, 1.0, 1.0), (60, 50, 1))
SOLID = BlockModel((0.0, 0.0, 0.0), (1.0, 1.0, 1.0), (30, 25, 12))


def exact(text):
    return "^" + re.escape(text) + "$"


def codes(model, column="facies"):
    return np.asarray(model[column])


def grid_of(model):
    nx, ny, nz = {len(FLAT): (60, 50, 1), len(SOLID): (30, 25, 12)}[len(model)]
    return codes(model).reshape(nz, ny, nx)


CHANNEL = dict(shape="channel", width=(3, 5), thickness=2.0, azimuth=(-30, 30),
               wavelength=30, amplitude=(0, 4))
ELLIPSOID = dict(shape="ellipsoid", radii=((4, 8), 3, 2), azimuth=(0, 180), dip=(0, 30))


@pytest.mark.parametrize("grid", [FLAT, SOLID], ids=["2d", "3d"])
@pytest.mark.parametrize("shape", [CHANNEL, ELLIPSOID], ids=["channel", "ellipsoid"])
def test_one_set_reaches_its_proportion_and_overshoots_by_one_object_at_most(grid, shape):
    for proportion in (0.1, 0.35):
        image = codes(object_training_image(grid, [dict(shape, code=3, proportion=proportion)],
                                            background=7, seed=11))
        share = np.mean(image == 3)
        assert proportion <= share < proportion + 0.15
        assert set(np.unique(image)) == {3.0, 7.0}


def test_sets_are_laid_in_order_and_later_ones_overwrite_earlier_ones():
    sets = [dict(ELLIPSOID, code=1, proportion=0.4), dict(CHANNEL, code=2, proportion=0.3)]
    first = codes(object_training_image(SOLID, sets[:1], seed=5))
    both = codes(object_training_image(SOLID, sets, seed=5))
    assert np.mean(both == 2) >= 0.3
    # Cells the channels did not reach keep what the first set left there.
    kept = both != 2
    assert np.array_equal(both[kept], first[kept])
    assert np.mean(both == 1) < np.mean(first == 1)


def test_the_image_depends_on_the_seed_only():
    sets = [dict(CHANNEL, code=1, proportion=0.3), dict(ELLIPSOID, code=2, proportion=0.2)]
    a = codes(object_training_image(SOLID, sets, seed=9))
    b = codes(object_training_image(SOLID, sets, seed=9))
    c = codes(object_training_image(SOLID, sets, seed=10))
    assert np.array_equal(a, b)
    assert not np.array_equal(a, c)


def test_a_set_already_covered_draws_nothing_and_uses_no_stream():
    # A set of the background code is covered from the start: whatever its shape
    # and sizes, the next set draws the same objects.
    later = dict(ELLIPSOID, code=4, proportion=0.2)
    a = codes(object_training_image(FLAT, [dict(CHANNEL, code=0, proportion=0.5), later], seed=2))
    b = codes(object_training_image(
        FLAT, [dict(shape="ellipsoid", radii=(1, 1), code=0, proportion=0.9), later], seed=2))
    assert np.array_equal(a, b)
    # A repeat of a code that already covers its proportion adds nothing.
    once = codes(object_training_image(FLAT, [later], seed=2))
    twice = codes(object_training_image(FLAT, [later, dict(later, proportion=0.1)], seed=2))
    assert np.array_equal(once, twice)


@pytest.mark.parametrize("rotation, azimuth, transpose", [
    ((0.0, 0.0, 0.0), 90.0, False),
    ((0.0, 0.0, 0.0), 270.0, False),
    ((30.0, 0.0, 0.0), 30.0, True),  # along the rotated grid's y axis
])
def test_a_straight_channel_is_a_band_of_its_width_along_its_azimuth(rotation, azimuth, transpose):
    grid = BlockModel((0.0, 0.0, 0.0), (1.0, 1.0, 1.0), (60, 50, 1), rotation=rotation)
    image = codes(object_training_image(grid, [dict(shape="channel", code=1, proportion=0.01,
                                                    width=6.0, azimuth=azimuth)],
                                        seed=4)).reshape(50, 60)
    image = image.T if transpose else image
    rows = np.flatnonzero(image.any(axis=1))
    assert image[rows].all()
    assert np.array_equal(rows, np.arange(rows[0], rows[0] + len(rows)))
    assert 0 < rows[0] and rows[-1] < len(image) - 1 and len(rows) in (6, 7)


def test_a_channel_on_a_3d_grid_has_a_flat_top_and_a_lens_shaped_section():
    grid = BlockModel((0.0, 0.0, 0.0), (1.0, 1.0, 1.0), (40, 40, 20))
    image = codes(object_training_image(grid, [dict(shape="channel", code=1, proportion=0.01,
                                                    width=16.0, thickness=6.0, azimuth=90.0)],
                                        seed=10)).reshape(20, 40, 40)
    section = image[:, :, 20]  # (z, y): identical along x for an east-west channel
    assert np.array_equal(image, np.repeat(section[:, :, None], 40, axis=2))
    depth = section.sum(axis=0)
    tops = [np.flatnonzero(section[:, j]).max() for j in np.flatnonzero(depth)]
    assert len(set(tops)) == 1
    inside = depth[depth > 0]
    # A whole channel 16 cells wide: 6 deep at the centre, thin at the edges.
    assert len(inside) == 16 and inside.max() == 6
    assert inside[0] <= 2 and inside[-1] <= 2 and np.argmax(inside) in range(5, 11)


def longest_run(rows):
    best = 0
    for row in rows:
        padded = np.concatenate([[0], row != 0, [0]]).astype(int)
        edges = np.flatnonzero(np.diff(padded))
        if len(edges):
            best = max(best, int(np.max(edges[1::2] - edges[::2])))
    return best


@pytest.mark.parametrize("azimuth, long_axis", [(0.0, "y"), (90.0, "x"), (180.0, "y")])
def test_an_ellipse_on_a_2d_grid_lies_along_its_azimuth(azimuth, long_axis):
    sets = [dict(shape="ellipsoid", code=1, proportion=0.0001, radii=(12, 3, (1, 2)),
                 azimuth=azimuth, dip=(10, 60), rake=(0, 90))]
    image = grid_of(object_training_image(FLAT, sets, seed=1))[0]
    along_x, along_y = longest_run(image), longest_run(image.T)
    assert (along_y if long_axis == "y" else along_x) >= 12
    assert (along_x if long_axis == "y" else along_y) <= 7
    # Dip, rake and the minor radius are drawn but do not change the shape.
    flat_sets = [dict(sets[0], radii=(12, 3, (5, 5)), dip=(0, 0), rake=(0, 0))]
    assert np.array_equal(image, grid_of(object_training_image(FLAT, flat_sets, seed=1))[0])


def test_the_result_is_a_regular_float_model_of_every_cell_of_the_grid():
    grid = BlockModel((10.0, 20.0, 0.0), (2.0, 2.0, 1.0), (8, 6, 1), crs="EPSG:32633",
                      length_unit="m")
    masked = grid.filter(np.arange(48) % 3 == 0)
    image = object_training_image(masked, [dict(CHANNEL, code=1, proportion=0.2)],
                                  column="rock", seed=3)
    assert len(masked) == 16 and len(image) == 48
    assert codes(image, "rock").dtype == np.float64
    assert image.crs == grid.crs and image.length_unit == "m"
    assert np.allclose(image.coords, grid.coords)
    assert (image.origin, image.size, image.count) == (grid.origin, grid.size, grid.count)


CH = dict(shape="channel", code=1, proportion=0.2, width=3)
EL = dict(shape="ellipsoid", code=1, proportion=0.2, radii=(3, 2, 1))


@pytest.mark.parametrize("grid, objects, kwargs, message", [
    (FLAT, [dict(code=1, proportion=0.2)], {}, 'an object set needs "shape"'),
    (FLAT, [dict(CH, shape=3)], {}, "shape must be a string"),
    (FLAT, [dict(CH, shape="box")], {}, "shape must be 'channel' or 'ellipsoid', got \"box\""),
    (FLAT, [dict(CH, radii=(1, 2))], {},
     'a channel set takes code, proportion, width, thickness, azimuth, wavelength, amplitude; '
     'not "radii"'),
    (FLAT, [dict(EL, width=1)], {},
     'a ellipsoid set takes code, proportion, radii, azimuth, dip, rake; not "width"'),
    (FLAT, [dict(shape="channel", proportion=0.2, width=3)], {}, 'an object set needs "code"'),
    (FLAT, [dict(CH, code=256)], {}, "code must be an integer 0 to 254"),
    (FLAT, [dict(CH, code=1.0)], {}, "code must be an integer 0 to 254"),
    (FLAT, [dict(shape="channel", code=1, width=3)], {}, 'an object set needs "proportion"'),
    (FLAT, [dict(CH, proportion="half")], {}, "proportion must be a number"),
    (FLAT, [dict(CH, amplitude=8)], {}, 'an object set needs "wavelength"'),
    (FLAT, [dict(CH, amplitude=0)], {}, 'an object set needs "wavelength"'),
    (SOLID, [CH], {}, 'an object set needs "thickness"'),
    (FLAT, [dict(shape="channel", code=1, proportion=0.2)], {}, 'an object set needs "width"'),
    (FLAT, [dict(CH, width=(1, 2, 3))], {}, "width must be a number or a (min, max) pair"),
    (FLAT, [dict(CH, azimuth="north")], {}, "azimuth must be a number or a (min, max) pair"),
    (FLAT, [dict(shape="ellipsoid", code=1, proportion=0.2)], {}, 'an ellipsoid set needs "radii"'),
    (FLAT, [dict(EL, radii=5)], {}, "radii must be (major, semi-major, minor)"),
    (FLAT, [dict(EL, radii=(3, "a", 1))], {}, "each radius must be a number or a (min, max) pair"),
    (SOLID, [dict(EL, radii=(3, 2))], {}, "radii must be (major, semi-major, minor) on a 3D grid"),
    (SOLID, [dict(EL, radii=(3, 2, 1, 1))], {},
     "radii must be (major, semi-major, minor) on a 3D grid"),
    (FLAT, [dict(EL, radii=(3, 2, 1, 1))], {},
     "radii must be (major, semi-major) or (major, semi-major, minor)"),
    (FLAT, [CH], dict(background=255), "invalid parameters: the background code must be 0 to 254, got 255"),
    (FLAT, [dict(CH, code=255)], {}, "invalid parameters: object set 0 has code 255; codes are 0 to 254"),
    (FLAT, [CH, dict(CH, proportion=1.0)], {},
     "invalid parameters: the proportion of object set 1 must be above 0 and below 1, got 1"),
    (FLAT, [dict(CH, proportion=0)], {},
     "invalid parameters: the proportion of object set 0 must be above 0 and below 1, got 0"),
    (FLAT, [dict(CH, proportion=float("nan"))], {},
     "invalid parameters: the proportion of object set 0 must be above 0 and below 1, got NaN"),
    (FLAT, [dict(CH, azimuth=(20, -20))], {},
     "invalid parameters: azimuth of object set 0 is the range (20, -20); give it as (min, max)"),
    (FLAT, [dict(CH, width=-1)], {},
     "invalid parameters: width of object set 0 must be above 0, got Fixed(-1.0)"),
    (FLAT, [dict(CH, width=(-0.00001, 2))], {},
     "invalid parameters: width of object set 0 must be above 0, got Uniform(-1e-5, 2.0)"),
    (FLAT, [dict(CH, width=(0.5, 0.00001))], {},
     "invalid parameters: width of object set 0 is the range (0.5, 0.00001); give it as (min, max)"),
    (FLAT, [dict(CH, amplitude=-0.5, wavelength=2)], {},
     "invalid parameters: amplitude of object set 0 must be 0 or more, got Fixed(-0.5)"),
    (FLAT, [dict(CH, azimuth=float("inf"))], {},
     "invalid parameters: azimuth of object set 0 must be finite, got Fixed(inf)"),
    (FLAT, [dict(EL, radii=(3, 0, 1))], {},
     "invalid parameters: radius of object set 0 must be above 0, got Fixed(0.0)"),
    (FLAT, [dict(EL, rake=(5, 2))], {},
     "invalid parameters: rake of object set 0 is the range (5, 2); give it as (min, max)"),
])
def test_bad_object_sets_are_refused_before_anything_is_drawn(grid, objects, kwargs, message):
    with pytest.raises(InvalidInput, match=exact(message)):
        object_training_image(grid, objects, **kwargs)


def test_defaults_fill_the_optional_keys():
    # No thickness on one layer, no wavelength without an amplitude, two radii in 2-D.
    image = object_training_image(FLAT, [dict(shape="channel", code=1, proportion=0.1, width=2),
                                         dict(shape="ellipsoid", code=2, proportion=0.1,
                                              radii=(4, 2))], seed=1)
    assert np.mean(codes(image) == 2) >= 0.1


@pytest.mark.parametrize("args, kwargs, name", [
    (("grid", []), {}, "grid"),
    ((FLAT, 5), {}, "objects"),
    ((FLAT, [5]), {}, "objects"),
    ((FLAT, [CH]), dict(background=256), "background"),
    ((FLAT, [CH]), dict(background=-1), "background"),
    ((FLAT, [CH]), dict(column=3), "column"),
    ((FLAT, [CH]), dict(seed=-1), "seed"),
])
def test_arguments_of_the_wrong_type_name_the_argument(args, kwargs, name):
    with pytest.raises((TypeError, OverflowError)) as info:
        object_training_image(*args, **kwargs)
    assert name in str(info.value) + " ".join(getattr(info.value, "__notes__", []))


def test_a_set_that_cannot_reach_its_proportion_gives_up_after_100000_objects():
    grid = BlockModel((0.0, 0.0, 0.0), (1.0, 1.0, 1.0), (10, 10, 1))
    tiny = dict(shape="ellipsoid", code=1, proportion=0.9, radii=(0.01, 0.01))
    with pytest.raises(InvalidInput, match=r"^invalid parameters: object set 1 \(code 1\) covers "
                       r"0\.\d\d\d of the grid after 100000 objects, short of its proportion 0\.9; "
                       r"lower the proportion or enlarge the objects$"):
        object_training_image(grid, [dict(CH, code=2, proportion=0.1), tiny])
