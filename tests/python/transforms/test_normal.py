import numpy as np
import pytest
from scipy.stats import norm

from gralven import normal_cdf, normal_ppf
from gralven.errors import InvalidInput


def test_cdf_matches_scipy_and_keeps_nan():
    x = np.array([-40.0, -8.0, -1.5, 0.0, 0.3, 2.0, 8.0, np.inf, -np.inf])
    np.testing.assert_allclose(normal_cdf(x), norm.cdf(x), rtol=1e-13, atol=0.0)
    assert normal_cdf([0])[0] == 0.5
    assert np.isnan(normal_cdf([np.nan])[0])


def test_ppf_matches_scipy_and_stays_finite():
    p = np.linspace(0.001, 0.999, 999)
    np.testing.assert_allclose(normal_ppf(p), norm.ppf(p), rtol=2e-9, atol=2e-9)
    ends = normal_ppf([0.0, 1.0])
    assert np.all(np.isfinite(ends))
    assert ends[0] == pytest.approx(-7.941, abs=1e-3) and ends[1] == pytest.approx(7.941, abs=1e-3)
    assert normal_ppf([0.5])[0] == 0.0
    assert np.isnan(normal_ppf([np.nan])[0])


def test_caller_array_is_not_changed():
    x = np.array([0.0, 1.0])
    normal_cdf(x)
    np.testing.assert_array_equal(x, [0.0, 1.0])


@pytest.mark.parametrize("f, name", [(normal_cdf, "x"), (normal_ppf, "p")])
def test_scalars_and_matrices_are_refused(f, name):
    for bad in (0.0, [[0.5]]):
        with pytest.raises(InvalidInput, match=f"^{name} must be a 1-D numeric array$"):
            f(bad)
