"""Variogram.fit, Variogram.fit_directional and ExperimentalVariogram.fit."""

import numpy as np
import pytest

from gralven import PointSet, Variogram, experimental_variogram
from gralven._gralven import _testing
from gralven._units import UnitArray
from gralven.errors import InvalidInput

TRUE = Variogram([("spherical", 0.9, 100.0)], nugget=0.1)


def experimental(model=TRUE, lags=np.arange(1, 31) * 5.0, unit=None, length_unit=None):
    """Noise-free experimental variogram of an isotropic model."""
    return _testing.experimental(lags, model.gamma(lags), np.full(len(lags), 100.0), unit=unit,
                                 length_unit=length_unit)


def directional(model, azimuths, lags=np.arange(1, 21) * 6.0):
    """Noise-free variograms of a model along horizontal azimuths."""
    out = []
    for az in azimuths:
        u = np.array([np.sin(np.radians(az)), np.cos(np.radians(az)), 0.0])
        gam = model.gamma_between(np.zeros((len(lags), 3)), lags[:, None] * u)
        out.append(_testing.experimental(lags, gam, np.full(len(lags), 50.0)))
    return out


@pytest.mark.parametrize("weighting", ["uniform", "count", "count/gamma", "count/distance"])
def test_fit_recovers_a_noise_free_model(weighting):
    v = Variogram.fit(experimental(), weighting=weighting)
    (s,) = v.structures
    assert s.model == "spherical"
    assert v.nugget == pytest.approx(0.1, rel=1e-6)
    assert s.sill == pytest.approx(0.9, rel=1e-6)
    assert s.range == pytest.approx(100.0, rel=1e-6)
    assert v.rotation == (0.0, 0.0, 0.0) and v.ratios == (1.0, 1.0)


def test_fit_defaults_and_units():
    e = experimental(unit="g/t", length_unit="m")
    v = Variogram.fit(e)
    assert v.unit == "g/t" and v.length_unit == "m"
    # The method runs the same body with the same defaults.
    assert repr(e.fit()) == repr(v) and e.fit().unit == "g/t"
    assert repr(e.fit("exponential", weighting="uniform", nugget=0.0)) == repr(
        Variogram.fit(e, "exponential", weighting="uniform", nugget=0.0))


def test_free_ranges_are_capped_by_the_largest_lag_only_in_fit_directional():
    # Lags that keep rising: a linear variogram up to the largest lag, 40.
    lags = np.arange(1, 41) * 1.0
    e = _testing.experimental(lags, lags * 0.1, np.full(len(lags), 100.0))
    free = Variogram.fit(e).structures[0].range
    directional = Variogram.fit_directional([e], [(90.0, 0.0)]).structures[0].range
    assert free > 10 * lags.max() and directional <= lags.max()
    bounded = Variogram.fit(e, ranges=[(1.0, lags.max())]).structures[0].range
    assert bounded <= lags.max()


def test_fit_nested_and_constraints():
    model = Variogram([("spherical", 0.4, 30.0), ("exponential", 0.5, 150.0)], nugget=0.1)
    e = experimental(model, lags=np.arange(1, 41) * 5.0)
    v = Variogram.fit(e, ["spherical", "exponential"])
    assert [s.model for s in v.structures] == ["spherical", "exponential"]
    assert v.structures[0].range < v.structures[1].range
    np.testing.assert_allclose(v.gamma(e.lags), e.gammas, atol=2e-3)
    fixed = Variogram.fit(e, ["spherical", "exponential"], sills=[None, 0.5], ranges=[(20, 40), None])
    assert fixed.structures[1].sill == 0.5 and 20 <= fixed.structures[0].range <= 40
    assert Variogram.fit(e, "gaussian", nugget=0.0).nugget == 0.0
    assert 0.05 <= Variogram.fit(e, nugget=(0.05, 0.08)).nugget <= 0.08
    # Matern and Power structures come with their default parameters.
    assert Variogram.fit(e, "matern").to_json().count('{"Matern":{"order":1.5}}') == 1


@pytest.mark.parametrize(
    "args, kwargs, text",
    [
        ((["spherical", "spherical"],), {"sills": [None]}, "sills: expected 2 values, got 1"),
        ((["spherical", "nope"],), {"ranges": [None]}, "ranges: expected 2 values, got 1"),
        # The model names are read before the weighting.
        ((["spherical", "Lin Ear"],), {"weighting": "Count"}, 'unknown model "linear"'),
        ((), {"weighting": "Count"},
         'unknown weighting "Count"; use uniform, count, count/gamma or count/distance'),
        ((["spherical"] * 4,), {}, "invalid parameters: fit one to three structures, got 4"),
        (([],), {}, "invalid parameters: fit one to three structures, got 0"),
        ((), {"nugget": (0.2, 0.1)}, "invalid parameters: nugget bounds need 0 <= low <= high, got (0.2, 0.1)"),
        ((["spherical", "spherical"],), {"ranges": [(50, 60), (10, 20)]},
         "invalid parameters: range bounds leave no increasing order"),
    ],
)
def test_fit_refusals(args, kwargs, text):
    e = experimental()
    for fit in (lambda: Variogram.fit(e, *args, **kwargs), lambda: e.fit(*args, **kwargs)):
        with pytest.raises(InvalidInput) as err:
            fit()
        assert str(err.value) == text


def test_fit_of_an_empty_variogram():
    far = experimental_variogram(np.array([[0.0, 0.0], [100.0, 0.0]]), [1.0, 2.0], 1.0, 5.0)
    with pytest.raises(InvalidInput) as err:
        far.fit()
    assert str(err.value) == "model fitting failed: empty experimental variogram"


@pytest.mark.parametrize(
    "args, kwargs",
    [(("not an experimental variogram",), {}), ((None,), {}), (("E", 3), {}), (("E",), {"nugget": [0, 0.1]}),
     (("E",), {"weighting": 1}), (("E",), {"sills": "1"}), (("E",), {"ranges": [[1, 2]]})],
)
def test_fit_argument_types(args, kwargs):
    e = experimental()
    args = tuple(e if a == "E" else a for a in args)
    with pytest.raises(TypeError):
        Variogram.fit(*args, **kwargs)


def test_fit_from_sampled_data_carries_their_units():
    rng = np.random.default_rng(2)
    coords = rng.uniform(0, 200, (400, 2))
    points = PointSet(coords, length_unit="m").with_column("au", UnitArray(rng.normal(size=400), "g/t"))
    v = experimental_variogram(points, "au", 10.0, 100.0).fit()
    assert v.unit == "g/t" and v.length_unit == "m" and v.nugget >= 0.0


# ---- directional ------------------------------------------------------------------------------


def test_fit_directional_recovers_azimuth_and_ratio():
    true = Variogram([("spherical", 0.9, 100.0)], nugget=0.1, rotation=(30.0, 0.0, 0.0), ratios=(0.5, 1.0))
    azimuths = [0.0, 45.0, 90.0, 135.0]
    v = Variogram.fit_directional(directional(true, azimuths), [(a, 0.0) for a in azimuths])
    assert v.rotation[0] == pytest.approx(30.0, abs=0.5)
    assert v.ratios[0] == pytest.approx(0.5, rel=0.01)
    # Horizontal directions: free dip and rake stay 0, a free minor ratio 1.
    assert v.rotation[1:] == (0.0, 0.0) and v.ratios[1] == 1.0
    assert v.structures[0].range == pytest.approx(100.0, rel=0.01)
    assert v.nugget == pytest.approx(0.1, abs=0.01)


def test_fit_directional_constraints():
    true = Variogram([("spherical", 0.9, 100.0)], nugget=0.1, rotation=(120.0, 0.0, 0.0), ratios=(0.4, 1.0))
    es = directional(true, [0.0, 90.0])
    dirs = [(0.0, 0.0), (90.0, 0.0)]
    v = Variogram.fit_directional(es, dirs, rotation=[(100, 140), 0.0, 0.0])
    assert 100 <= v.rotation[0] <= 140 and v.rotation[1:] == (0.0, 0.0)
    fixed = Variogram.fit_directional(es, dirs, rotation=[120.0, None, None], ratios=[0.4, None])
    assert fixed.rotation[0] == 120.0 and fixed.ratios[0] == 0.4
    assert fixed.structures[0].range == pytest.approx(100.0, rel=0.01)


def test_fit_directional_units_come_from_the_first():
    lags = np.arange(1, 11) * 10.0
    first = _testing.experimental(lags, TRUE.gamma(lags), np.full(10, 10.0), unit="g/t", length_unit="m")
    second = _testing.experimental(lags, TRUE.gamma(lags), np.full(10, 10.0), unit="%", length_unit="ft")
    v = Variogram.fit_directional([first, second], [(0.0, 0.0), (90.0, 0.0)])
    assert v.unit == "g/t" and v.length_unit == "m"


@pytest.mark.parametrize(
    "directions, kwargs, text",
    [
        ([(0.0, 0.0)], {}, "directions: expected 2 values, got 1"),
        # The direction count wins over every other fault.
        ([(0.0, 0.0)], {"model": "nope", "weighting": "x", "rotation": [None]}, "directions: expected 2 values, got 1"),
        ([(0.0, 0.0), (90.0, 0.0)], {"rotation": [None, 0.0]}, "rotation: expected 3 values, got 2"),
        ([(0.0, 0.0), (90.0, 0.0)], {"ratios": [None] * 3}, "ratios: expected 2 values, got 3"),
        ([(0.0, 0.0), (90.0, 0.0)], {"model": ["spherical"] * 2, "sills": [1.0], "rotation": [None]},
         "sills: expected 2 values, got 1"),
        ([(0.0, 0.0), (90.0, 0.0)], {"rotation": [None], "weighting": "Count"}, "rotation: expected 3 values, got 1"),
        ([(0.0, 0.0), (90.0, 0.0)], {"weighting": "Count"},
         'unknown weighting "Count"; use uniform, count, count/gamma or count/distance'),
        ([(0.0, 0.0), (float("nan"), 0.0)], {}, "invalid parameters: directions must be finite"),
        ([(0.0, 0.0), (90.0, 0.0)], {"ratios": [(0.8, 0.2), None]},
         "invalid parameters: ratio bounds need 0 <= low <= high, got (0.8, 0.2)"),
    ],
)
def test_fit_directional_refusals(directions, kwargs, text):
    es = directional(TRUE, [0.0, 90.0])
    with pytest.raises(InvalidInput) as err:
        Variogram.fit_directional(es, directions, **kwargs)
    assert str(err.value) == text


@pytest.mark.parametrize(
    "experimentals, directions",
    [("E", [(0.0, 0.0)]), (["E", 3], [(0.0, 0.0), (1.0, 0.0)]), (["E", "E"], [[0, 0], [90, 0]]),
     (["E"], [(0.0, 0.0, 0.0)]), (["E"], (0.0, 0.0))],
)
def test_fit_directional_argument_types(experimentals, directions):
    e = experimental()
    experimentals = e if experimentals == "E" else [e if x == "E" else x for x in experimentals]
    with pytest.raises(TypeError):
        Variogram.fit_directional(experimentals, directions)
