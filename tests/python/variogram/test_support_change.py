import re

import numpy as np
import pytest

import gralven
from gralven import Variogram
from gralven._units import UnitArray
from gralven.errors import InvalidInput


class _Api:
    """The module's functions, or their test registration until they are wired in."""

    def __getattr__(self, name):
        if hasattr(gralven, name):
            return getattr(gralven, name)
        return getattr(gralven._gralven._testing, name)


@pytest.fixture
def api():
    return _Api()


@pytest.fixture
def gaussian_variogram():
    return Variogram([("spherical", 0.8, 100.0)], nugget=0.2)


@pytest.fixture
def point(api):
    grades = np.random.default_rng(11).lognormal(0.0, 0.7, 500)
    return api.HermiteAnamorphosis(degree=20).fit(UnitArray(grades, "g/t"))


def exact(text):
    return "^" + re.escape(text) + "$"


def spherical_block_mean(size, counts, sill, a, total):
    axes = [(np.arange(n) + 0.5) * s / n - s / 2 for s, n in zip(size, counts)]
    p = np.stack(np.meshgrid(*axes, indexing="ij"), -1).reshape(-1, 3)
    h = np.linalg.norm(p[:, None, :] - p[None, :, :], axis=-1)
    cov = np.where(h < a, sill * (1 - 1.5 * h / a + 0.5 * (h / a) ** 3), 0.0)
    return cov.mean() / total


def test_block_correlation_is_the_mean_block_covariance(api, gaussian_variogram):
    rho = api.block_correlation(gaussian_variogram, (40.0, 20.0, 5.0), discretization=(5, 3, 2))
    assert type(rho) is float
    expected = spherical_block_mean((40.0, 20.0, 5.0), (5, 3, 2), 0.8, 100.0, 1.0)
    assert rho == pytest.approx(expected, rel=1e-12)
    # Default discretisation (4, 4, 1); a missing height is 1.
    default = api.block_correlation(gaussian_variogram, (10.0, 10.0))
    assert default == api.block_correlation(gaussian_variogram, (10.0, 10.0, 1.0), discretization=(4, 4, 1))
    assert default == pytest.approx(spherical_block_mean((10, 10, 1), (4, 4, 1), 0.8, 100.0, 1.0), rel=1e-12)
    # One point: the structured part of the sill, never the nugget.
    single = api.block_correlation(gaussian_variogram, (50.0, 50.0), discretization=(0, 0, 0))
    assert single == api.block_correlation(gaussian_variogram, (50.0, 50.0), discretization=(1, 1, 1))
    assert single == pytest.approx(0.8)
    assert api.block_correlation(Variogram([], nugget=1.0), (10.0, 10.0)) == 0.0


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        (((10.0,),), {}, InvalidInput, exact("size needs 2 or 3 values")),
        (("10",), {}, TypeError, None),
        (((10.0, 10.0),), {"discretization": (4, 4)}, TypeError, None),
        (((10.0, 10.0),), {"discretization": (200, 200, 1)}, InvalidInput, "^invalid parameters: block discretisation"),
    ],
)
def test_block_correlation_errors(api, gaussian_variogram, args, kwargs, error, message):
    with pytest.raises(error, match=message):
        api.block_correlation(gaussian_variogram, *args, **kwargs)
    with pytest.raises(TypeError):
        api.block_correlation("spherical", (10.0, 10.0))


def test_change_of_support_matches_the_block_variance(api, point, gaussian_variogram):
    size = (25.0, 25.0, 10.0)
    r, block = api.change_of_support(point, gaussian_variogram, size, discretization=(4, 4, 2))
    assert type(r) is float and 0.0 < r < 1.0
    assert type(block) is type(point) and block is not point
    phi = point.coefficients_
    k = np.arange(len(phi))
    np.testing.assert_allclose(block.coefficients_, phi * r**k, rtol=1e-12)
    # The block variance is the one the mean block correlation implies.
    rho = api.block_correlation(gaussian_variogram, size, discretization=(4, 4, 2))
    assert np.sum(phi[1:] ** 2 * r ** (2 * k[1:])) == pytest.approx(np.sum(phi[1:] ** 2 * rho ** k[1:]), rel=1e-9)
    assert block.mean_ == point.mean_
    # No unit on the block model; the point model keeps its own.
    assert type(block.inverse_transform([0.0])) is np.ndarray
    assert point.inverse_transform([0.0]).unit == "g/t"
    np.testing.assert_array_equal(point.coefficients_, phi)
    # Bigger blocks reduce more.
    r_big, _ = api.change_of_support(point, gaussian_variogram, (80.0, 80.0))
    r_small, _ = api.change_of_support(point, gaussian_variogram, (5.0, 5.0))
    assert r_big < r_small


def test_change_of_support_checks(api, point, gaussian_variogram):
    unfitted = api.HermiteAnamorphosis()
    # The fitted check comes before the size is read.
    with pytest.raises(InvalidInput, match=exact("HermiteAnamorphosis is not fitted; call fit first")):
        api.change_of_support(unfitted, gaussian_variogram, (1.0,))
    with pytest.raises(
        InvalidInput, match=exact("invalid parameters: block size must be positive on every axis")
    ):
        api.change_of_support(point, gaussian_variogram, (0.0, 10.0, 10.0))
    with pytest.raises(InvalidInput, match=exact("size needs 2 or 3 values")):
        api.change_of_support(point, gaussian_variogram, (1.0, 2.0, 3.0, 4.0))
    with pytest.raises(TypeError) as info:
        api.change_of_support(gaussian_variogram, gaussian_variogram, (10.0, 10.0))
    assert any("anamorphosis" in n for n in getattr(info.value, "__notes__", []))
    with pytest.raises(TypeError):
        api.change_of_support(point, point, (10.0, 10.0))


def test_change_of_support_holds_the_anamorphosis(api, point, gaussian_variogram):
    before = point.coefficients_

    class Refit:
        def __float__(self):
            point.fit([1.0, 2.0, 3.0])
            return 10.0

    with pytest.raises(RuntimeError, match="borrowed"):
        api.change_of_support(point, gaussian_variogram, (Refit(), 10.0))
    np.testing.assert_array_equal(point.coefficients_, before)
    # The borrow is released on failure.
    api.change_of_support(point, gaussian_variogram, (10.0, 10.0))
