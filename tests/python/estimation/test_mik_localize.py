"""MultipleIndicatorKriging.localize: panel distributions handed to ranked SMUs."""

import re

import numpy as np
import pytest

from gralven import BlockModel, MultipleIndicatorKriging, Search, Variogram
from gralven._units import UnitArray
from gralven.errors import InvalidInput, MissingColumn

THRESHOLDS = [0.5, 1.0, 2.0]
INVALID = "invalid parameters: "


def exact(text):
    return "^" + re.escape(text) + "$"


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(3)
    xy = rng.uniform(0, 40, (60, 2))
    values = np.exp(np.sin(xy[:, 0] / 8.0) + rng.normal(0, 0.4, 60))
    return xy, values


@pytest.fixture(scope="module")
def vario():
    return Variogram([("spherical", 0.25, 30.0)])


@pytest.fixture(scope="module")
def fitted(data, vario):
    return MultipleIndicatorKriging(vario, Search(15.0, max_samples=30, min_samples=3),
                                    THRESHOLDS).fit(*data)


# Panels of 20 x 20 over [0, 60) x [0, 40): the third column of panels lies
# beyond the 15 m search of every sample.
PANELS = BlockModel((0, 0, -5), (20, 20, 10), (3, 2, 1))


def smus(count=(12, 8, 1), ranking=None, **kw):
    n = count[0] * count[1] * count[2]
    if ranking is None:
        ranking = np.random.default_rng(1).permutation(n).astype(float)
    return BlockModel((0, 0, -5), (5, 5, 10), count, attributes={"rank": np.asarray(ranking, float)},
                      **kw)


def grades_of(model, name="localized"):
    return np.array([np.nan if v is None else v
                     for v in model.to_table().to_pyarrow().column(name).to_pylist()])


def panel_of(count=(12, 8)):
    rows = np.arange(count[0] * count[1])
    i, j = rows % count[0], rows // count[0]
    return np.where(i < 12, i // 4 + 3 * (j // 4), -1)


def test_grades_follow_the_ranking_and_average_to_the_panel_mean(fitted):
    model = smus()
    out = fitted.localize(model, "rank", PANELS, variance_factor=1.0)
    got = grades_of(out)
    means = fitted.predict(PANELS).mean
    rank = model.to_table().to_pyarrow().column("rank").to_numpy()
    owner = panel_of()
    for p in range(6):
        rows = np.flatnonzero(owner == p)
        if np.isnan(means[p]):
            assert np.isnan(got[rows]).all()  # no pass estimated the panel
            continue
        assert got[rows].mean() == pytest.approx(means[p], rel=1e-9)
        ordered = got[rows][np.argsort(rank[rows], kind="stable")]
        assert np.all(np.diff(ordered) >= 0)
    assert np.isnan(means[2]) and not np.isnan(means[0])


@pytest.mark.parametrize("factor", [0.0, 0.3, 1.0, 1, np.float32(0.5), np.int64(1), np.uint8(0)])
def test_variance_factor_shrinks_about_the_panel_mean(fitted, factor):
    full = grades_of(fitted.localize(smus(), "rank", PANELS, variance_factor=1.0))
    got = grades_of(fitted.localize(smus(), "rank", PANELS, variance_factor=factor))
    owner = panel_of()
    for p in (0, 1, 3, 4):
        rows = owner == p
        mean = full[rows].mean()
        np.testing.assert_allclose(got[rows], mean + np.sqrt(float(factor)) * (full[rows] - mean),
                                   rtol=1e-12, atol=1e-12)


def test_variance_factor_from_a_variogram(fitted, vario):
    default = grades_of(fitted.localize(smus(), "rank", PANELS))
    given = grades_of(fitted.localize(smus(), "rank", PANELS, variance_factor=vario))
    np.testing.assert_array_equal(default, given)
    # A pure nugget leaves no variance between blocks: f = 0, every SMU at its panel mean.
    flat = grades_of(fitted.localize(smus(), "rank", PANELS, variance_factor=Variogram([], nugget=1.0)))
    owner = panel_of()
    for p in (0, 1):
        assert np.ptp(flat[owner == p]) < 1e-12
    with pytest.raises(InvalidInput, match=exact(INVALID + "the variogram has no variance within a panel")):
        fitted.localize(smus(), "rank", PANELS, variance_factor=Variogram([], nugget=0.0))


def test_discretization_krige_the_panels_as_blocks(fitted):
    centroid = grades_of(fitted.localize(smus(), "rank", PANELS, variance_factor=0.5))
    single = grades_of(fitted.localize(smus(), "rank", PANELS, variance_factor=0.5,
                                       discretization=(1, 1, 1)))
    np.testing.assert_allclose(single, centroid, rtol=1e-12)
    block = grades_of(fitted.localize(smus(), "rank", PANELS, variance_factor=0.5,
                                      discretization=(3, 3, 1)))
    assert np.isnan(block).sum() == np.isnan(centroid).sum()
    assert not np.allclose(block[~np.isnan(block)], centroid[~np.isnan(centroid)])


def test_smus_outside_the_panels_name_and_unit(data, vario):
    mik = MultipleIndicatorKriging(vario, Search(15.0, max_samples=30, min_samples=3), THRESHOLDS)
    mik.fit(data[0], UnitArray(data[1], "g/t"))
    # 14 columns of SMUs: the last two lie beyond the panels.
    model = smus(count=(14, 8, 1)).with_column("localized", np.zeros(112))
    out = mik.localize(model, "rank", PANELS, variance_factor=0.5)
    assert out.units == {"localized": "g/t"}
    got = grades_of(out)
    rows = np.arange(112)
    assert np.isnan(got[rows % 14 >= 12]).all()
    assert model.to_table().to_pyarrow().column("localized").to_pylist() == [0.0] * 112
    assert out.attributes.column_names == ["rank", "localized"]
    other = mik.localize(model, "rank", PANELS, variance_factor=0.5, name="g")
    assert other.attributes.column_names == ["rank", "localized", "g"]


@pytest.mark.parametrize("kw, model, error, message", [
    ({"discretization": (2, 0, 1)}, None, InvalidInput, "discretization must be positive"),
    ({"variance_factor": "0.5"}, None, InvalidInput, "variance_factor must be a float or a Variogram"),
    ({"variance_factor": 1.5}, None, InvalidInput, INVALID + "the variance factor must be in [0, 1]"),
    ({"variance_factor": -0.1}, None, InvalidInput, INVALID + "the variance factor must be in [0, 1]"),
    ({"variance_factor": float("nan")}, None, InvalidInput,
     INVALID + "the variance factor must be in [0, 1]"),
    ({}, smus(ranking=[np.nan] + [1.0] * 95), InvalidInput, INVALID + "a null rank in an estimated panel"),
    ({}, BlockModel((0, 0, -5), (3, 3, 10), (4, 4, 1), attributes={"rank": np.arange(16.0)}),
     InvalidInput, INVALID + "selective blocks must nest in the panels: sizes dividing the panel "
     "sizes, grids aligned"),
    ({}, smus(rotation=(10.0, 0.0, 0.0)), InvalidInput,
     INVALID + "selective blocks must share the panels' rotation"),
])
def test_errors(fitted, kw, model, error, message):
    with pytest.raises(error, match=exact(message)):
        fitted.localize(smus() if model is None else model, "rank", PANELS, **kw)


def test_argument_order_and_types(vario, fitted):
    unfitted = MultipleIndicatorKriging(vario, Search(15.0), THRESHOLDS)
    with pytest.raises(InvalidInput, match=exact("MultipleIndicatorKriging is not fitted; call fit first")):
        unfitted.localize(smus(), "rank", PANELS, discretization=(2, 0, 1))
    with pytest.raises(MissingColumn):
        fitted.localize(smus(), "nope", PANELS)
    sub = BlockModel.subblocked((0, 0, -5), (20, 20, 10), (3, 2, 1), np.arange(6, dtype=np.uint64),
                                np.tile([0, 0, 0, 1, 1, 1.0], (6, 1)))
    with pytest.raises(InvalidInput, match=exact("discretization needs a regular or masked BlockModel")):
        fitted.localize(smus(), "rank", sub, discretization=(2, 2, 1))
    for args, param in [((PANELS.to_table(), "rank", PANELS), "smus"), ((smus(), 3, PANELS), "ranking"),
                        ((smus(), "rank", None), "panels")]:
        with pytest.raises(TypeError, match=param):
            fitted.localize(*args)
    with pytest.raises(TypeError, match="name"):
        fitted.localize(smus(), "rank", PANELS, name=1)
