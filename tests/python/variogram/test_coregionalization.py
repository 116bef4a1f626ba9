"""The Coregionalization class: construction, intrinsic models, fitting,
cross-covariances and JSON."""

import json

import numpy as np
import pytest

import gralven
from gralven import (Coregionalization, PointSet, Variogram, VariogramSet, experimental_variogram,
                     experimental_variograms)
from gralven._gralven import _testing
from gralven.errors import InvalidInput

FIT_HINT = "; use Coregionalization.fit for a valid model"

# The written form of a two-variable model with one exponential structure.
EXAMPLE = ('{"nvar":2,"nugget":[[0.1,0.05],[0.05,0.2]],"structures":[{"model":"Exponential",'
           '"range":100.0,"sills":[[1.0,0.5],[0.5,2.0]]}],"anisotropy":null}')


def message(err):
    return str(err.value)


def envelope(fields):
    return '{"type":"Coregionalization","format":1,' + fields[1:]


def two_structure_model(**kwargs):
    return Coregionalization([[0.1, 0.02], [0.02, 0.3]],
                             structures=[("spherical", 40.0, [[0.6, 0.3], [0.3, 0.5]]),
                                         ("exponential", 150.0, [[0.3, -0.1], [-0.1, 0.4]])], **kwargs)


def smallest_eigenvalue(m):
    return np.linalg.eigvalsh(np.asarray(m)).min()


# ---- construction -----------------------------------------------------------------------------


def test_pure_nugget_single_variable():
    c = Coregionalization([[1.0]], structures=[])
    assert c.nvar == 1 and c.structures == []
    assert c.rotation == (0.0, 0.0, 0.0) and c.ratios == (1.0, 1.0)
    np.testing.assert_array_equal(c.nugget, [[1.0]])
    assert Coregionalization.__module__ == "gralven"
    assert Coregionalization.__doc__.startswith(
        "Coregionalization(nugget, *, structures, rotation=..., ratios=...)")


def test_attributes_are_new_copies():
    c = two_structure_model(rotation=(30.0, 0.0, 0.0), ratios=(0.5, 1.0))
    assert c.nvar == 2 and c.rotation == (30.0, 0.0, 0.0) and c.ratios == (0.5, 1.0)
    n = c.nugget
    assert n.dtype == np.float64 and n.shape == (2, 2)
    n[0, 0] = 99.0
    assert c.nugget[0, 0] == 0.1
    (m1, r1, s1), (m2, r2, s2) = c.structures
    assert (m1, r1, m2, r2) == ("spherical", 40.0, "exponential", 150.0)
    np.testing.assert_array_equal(s2, [[0.3, -0.1], [-0.1, 0.4]])
    s1[:] = 0.0
    np.testing.assert_array_equal(c.structures[0][2], [[0.6, 0.3], [0.3, 0.5]])
    # NumPy arrays convert as well as lists of rows.
    same = Coregionalization(np.array([[0.1, 0.02], [0.02, 0.3]]),
                             structures=[("spherical", 40.0, np.array([[0.6, 0.3], [0.3, 0.5]])),
                                         ("exponential", 150.0, [[0.3, -0.1], [-0.1, 0.4]])],
                             rotation=(30.0, 0.0, 0.0), ratios=(0.5, 1.0))
    assert same.to_json() == c.to_json()


def test_model_names_are_normalised():
    c = Coregionalization([[1.0]], structures=[("Penta-Spherical", 10.0, [[1.0]]), ("sine_hole", 20.0, [[0.5]]),
                                               ("Matern", 30.0, [[0.1]]), ("power", 5.0, [[0.1]])])
    assert [s[0] for s in c.structures] == ["pentaspherical", "sinehole", "matern", "power"]
    text = c.to_json()
    assert '{"Matern":{"order":1.5}}' in text and '{"Power":{"exponent":1.0}}' in text


@pytest.mark.parametrize(
    "nugget, structures, kwargs, text",
    [
        ([[1.0, 2.0], [2.0, 1.0]], [], {},
         "invalid parameters: nugget is not positive semi-definite: smallest eigenvalue -1.000e0" + FIT_HINT),
        ([[1.0, 0.0], [0.0, 1.0]], [("spherical", 10.0, [[1.0, 0.0, 0.0]] * 3)], {},
         "invalid parameters: structure 0 sills is not 2 x 2" + FIT_HINT),
        ([[1.0, 0.0], [0.0, 1.0]], [("spherical", 10.0, [[1.0, 0.0], [0.0, 1.0]]),
                                    ("gaussian", 20.0, [[1.0, 0.5], [0.4, 1.0]])], {},
         "invalid parameters: structure 1 sills is not symmetric" + FIT_HINT),
        ([[1.0, 0.0], [0.0]], [], {}, "invalid parameters: nugget is not 2 x 2" + FIT_HINT),
        ([[1.0, float("nan")], [float("nan"), 1.0]], [], {},
         "invalid parameters: nugget has a non-finite entry" + FIT_HINT),
        ([[1.0]], [("spherical", 10.0, [[-0.5]])], {},
         "invalid parameters: structure 0 sills is not positive semi-definite: smallest eigenvalue -5.000e-1"
         + FIT_HINT),
        ([[1.0]], [("spherical", 0.0, [[1.0]])], {}, "invalid parameters: structure 0 range must be > 0, got 0"),
        ([[1.0]], [("spherical", 10.0, [[1.0]]), ("cubic", -5.0, [[1.0]])], {},
         "invalid parameters: structure 1 range must be > 0, got -5"),
        # Every tuple converts before any name is parsed.
        ([[1.0]], [("linear", 10.0, [[1.0]]), ("spherical", 5.0, "not a matrix")], {}, None),
        ([[1.0]], [("spherical", 10.0, [[1.0]]), ("Lin Ear", 5.0, [[1.0]])], {}, 'unknown model "linear"'),
        ([[1.0]], [("spherical", 10.0, [[1.0]])], {"ratios": (0.5, 0.0)},
         "invalid anisotropy: all ranges must be positive"),
        # The matrices are checked before the anisotropy.
        ([[-1.0]], [], {"ratios": (0.5, 0.0)},
         "invalid parameters: nugget is not positive semi-definite: smallest eigenvalue -1.000e0" + FIT_HINT),
    ],
)
def test_construction_refusals(nugget, structures, kwargs, text):
    if text is None:  # an unconvertible sills matrix is a conversion error
        with pytest.raises(TypeError):
            Coregionalization(nugget, structures=structures, **kwargs)
        return
    with pytest.raises(InvalidInput) as err:
        Coregionalization(nugget, structures=structures, **kwargs)
    assert message(err) == text


@pytest.mark.parametrize(
    "args, kwargs",
    [
        (([[1.0]],), {}),  # structures is required
        (([[1.0]], []), {}),  # and keyword-only
        (("1",), {"structures": []}),
        (([["a"]],), {"structures": []}),
        (([[1.0]],), {"structures": [["spherical", 1.0, [[1.0]]]]}),  # tuples, not lists
        (([[1.0]],), {"structures": [(1, 1.0, [[1.0]])]}),
        (([[1.0]],), {"structures": [], "rotation": [0.0, 0.0, 0.0]}),
        (([[1.0]],), {"structures": [], "ratios": (1.0,)}),
    ],
)
def test_construction_argument_types(args, kwargs):
    with pytest.raises(TypeError):
        Coregionalization(*args, **kwargs)


def test_identity_rotation_and_ratios_are_isotropic():
    c = Coregionalization([[1.0]], structures=[], rotation=(0.0, 0.0, 0.0), ratios=(1.0, 1.0))
    assert json.loads(c.to_json())["anisotropy"] is None


# ---- cross-covariance -------------------------------------------------------------------------


def test_cross_covariance_matches_the_variogram_of_each_entry():
    rotation, ratios = (30.0, 10.0, 0.0), (0.5, 0.25)
    c = two_structure_model(rotation=rotation, ratios=ratios)
    rng = np.random.default_rng(0)
    a = rng.uniform(-100, 100, (50, 3))
    b = a + rng.uniform(-80, 80, (50, 3))
    b[:5] = a[:5]  # coincident points carry the nugget
    nugget = c.nugget
    for i, j in [(0, 0), (0, 1), (1, 0), (1, 1)]:
        entry = Variogram([(name, sills[i][j], rng_) for name, rng_, sills in c.structures
                           if sills[i][j] >= 0], nugget=nugget[i][j], rotation=rotation, ratios=ratios)
        expected = entry.sill - entry.gamma_between(a, b)
        # A negative cross sill cannot sit in a Variogram: add it by hand.
        for name, r, sills in c.structures:
            if sills[i][j] < 0:
                unit = Variogram([(name, 1.0, r)], rotation=rotation, ratios=ratios)
                expected += sills[i][j] * (1.0 - unit.gamma_between(a, b))
        got = c.cross_covariance(i, j, a, b)
        assert got.dtype == np.float64 and got.shape == (50,)
        np.testing.assert_allclose(got, expected, rtol=1e-12, atol=1e-14)
    # The pair order of the variables does not matter: the model is symmetric.
    np.testing.assert_array_equal(c.cross_covariance(0, 1, a, b), c.cross_covariance(1, 0, a, b))
    # Two-column coordinates and PointSets are coordinates too.
    np.testing.assert_array_equal(c.cross_covariance(0, 1, a[:, :2], PointSet(b[:, :2])),
                                  c.cross_covariance(0, 1, np.c_[a[:, :2], np.zeros(50)],
                                                     np.c_[b[:, :2], np.zeros(50)]))


def test_cross_covariance_refusals():
    c = two_structure_model()
    a = np.zeros((5, 3))
    with pytest.raises(InvalidInput) as err:
        c.cross_covariance(0, 2, "coordinates are read after the indices", None)
    assert message(err) == "variable index out of range"
    with pytest.raises(InvalidInput) as err:
        c.cross_covariance(0, 1, a, np.zeros((4, 3)))
    assert message(err) == "b: expected 5 values, got 4"
    with pytest.raises(InvalidInput) as err:
        c.cross_covariance(0, 1, a, np.full((5, 3), np.nan))
    assert message(err) == "coordinates must be finite"
    for bad in [(-1, 0), (0.5, 0), ("0", 0)]:
        with pytest.raises((TypeError, OverflowError)):
            c.cross_covariance(*bad, a, a)


# ---- intrinsic ----------------------------------------------------------------------------------


def test_intrinsic_scales_one_variogram():
    v = Variogram([("spherical", 0.6, 50.0), ("gaussian", 0.2, 120.0)], nugget=0.2,
                  rotation=(45.0, 0.0, 0.0), ratios=(0.5, 0.5), length_unit="m")
    cov = [[4.0, 1.0], [1.0, 2.0]]
    c = Coregionalization.intrinsic(v, cov)
    assert c.nvar == 2 and c.rotation == (45.0, 0.0, 0.0) and c.ratios == (0.5, 0.5)
    np.testing.assert_allclose(c.nugget, np.array(cov) * 0.2, rtol=1e-15)
    assert [(m, r) for m, r, _ in c.structures] == [("spherical", 50.0), ("gaussian", 120.0)]
    np.testing.assert_allclose(c.structures[0][2], np.array(cov) * 0.6, rtol=1e-15)
    np.testing.assert_allclose(c.structures[1][2], np.array(cov) * 0.2, rtol=1e-15)
    # The correlation of the two variables is the same at every lag.
    a = np.zeros((3, 3))
    b = np.array([[0.0, 0.0, 0.0], [10.0, 5.0, 0.0], [60.0, 0.0, 0.0]])
    ratio = c.cross_covariance(0, 1, a, b) / np.sqrt(c.cross_covariance(0, 0, a, b) * c.cross_covariance(1, 1, a, b))
    np.testing.assert_allclose(ratio, 1.0 / np.sqrt(8.0), rtol=1e-12)


@pytest.mark.parametrize(
    "variogram, covariance, text",
    [
        (Variogram([], nugget=0.0), [[1.0]],
         "invalid parameters: an intrinsic model needs a variogram with a finite positive sill"),
        (Variogram([("spherical", 1.0, 10.0)]), [[1.0, 2.0], [2.0, 1.0]],
         "invalid parameters: covariance is not positive semi-definite: smallest eigenvalue -1.000e0" + FIT_HINT),
        (Variogram([("spherical", 1.0, 10.0)]), [[1.0, 0.0]],
         "invalid parameters: covariance is not 1 x 1" + FIT_HINT),
    ],
)
def test_intrinsic_refusals(variogram, covariance, text):
    with pytest.raises(InvalidInput) as err:
        Coregionalization.intrinsic(variogram, covariance)
    assert message(err) == text


def test_intrinsic_argument_types():
    with pytest.raises(TypeError):
        Coregionalization.intrinsic("spherical", [[1.0]])
    with pytest.raises(TypeError):
        Coregionalization.intrinsic(Variogram([("spherical", 1.0, 10.0)]), "1")


# ---- fitting -----------------------------------------------------------------------------------

LAGS = np.arange(1, 41) * 5.0


def noise_free(model, lags=LAGS, direction=(1.0, 0.0, 0.0)):
    """The exact direct and cross variograms of a model, upper triangle."""
    origin = np.zeros((len(lags), 3))
    ends = lags[:, None] * np.asarray(direction)
    out = []
    for i in range(model.nvar):
        row = []
        for j in range(model.nvar):
            if j < i:
                row.append(None)
                continue
            gamma = model.cross_covariance(i, j, origin, origin) - model.cross_covariance(i, j, origin, ends)
            row.append(_testing.experimental(lags, gamma, np.full(len(lags), 100.0)))
        out.append(row)
    return out


def assert_all_psd(c):
    for m in [c.nugget] + [s for _, _, s in c.structures]:
        np.testing.assert_array_equal(m, m.T)
        assert smallest_eigenvalue(m) >= -1e-12 * max(1.0, np.abs(m).max())


@pytest.mark.parametrize("weighting", ["uniform", "count", "count/gamma", "count/distance"])
def test_fit_recovers_a_noise_free_model(weighting):
    truth = Coregionalization([[0.1, 0.05, 0.0], [0.05, 0.2, 0.02], [0.0, 0.02, 0.05]],
                              structures=[("spherical", 60.0, [[1.0, 0.5, 0.3], [0.5, 2.0, -0.4],
                                                               [0.3, -0.4, 0.8]])])
    c = Coregionalization.fit(noise_free(truth), weighting=weighting)
    assert c.nvar == 3 and c.rotation == (0.0, 0.0, 0.0) and c.ratios == (1.0, 1.0)
    ((name, rng_, sills),) = c.structures
    assert name == "spherical" and rng_ == pytest.approx(60.0, rel=1e-6)
    np.testing.assert_allclose(c.nugget, truth.nugget, atol=1e-6)
    np.testing.assert_allclose(sills, truth.structures[0][2], atol=1e-6)
    assert_all_psd(c)


def test_fit_recovers_nested_structures():
    truth = two_structure_model()
    c = Coregionalization.fit(noise_free(truth, np.arange(1, 61) * 5.0), ["spherical", "exponential"])
    assert [(m, round(r, 4)) for m, r, _ in c.structures] == [("spherical", 40.0), ("exponential", 150.0)]
    np.testing.assert_allclose(c.nugget, truth.nugget, atol=1e-6)
    for (_, _, got), (_, _, want) in zip(c.structures, truth.structures):
        np.testing.assert_allclose(got, want, atol=1e-6)
    assert_all_psd(c)


def test_fit_keeps_every_matrix_psd_where_the_data_are_not():
    # A cross-variogram far larger than its direct variograms allow.
    truth = Coregionalization([[0.0, 0.0], [0.0, 0.0]], structures=[("spherical", 50.0, [[1.0, 0.9], [0.9, 1.0]])])
    m = noise_free(truth)
    m[0][1] = _testing.experimental(LAGS, m[0][1].gammas * 2.0, m[0][1].counts)
    c = Coregionalization.fit(m)
    assert_all_psd(c)
    # A missing cross entry is left to the constraint.
    m[0][1] = None
    assert_all_psd(Coregionalization.fit(m))


def test_fit_options():
    truth = two_structure_model()
    m = noise_free(truth)
    no_nugget = Coregionalization.fit(m, nugget=False)
    np.testing.assert_array_equal(no_nugget.nugget, np.zeros((2, 2)))
    fixed = Coregionalization.fit(m, ["spherical", "exponential"], ranges=[35.0, (100.0, 120.0)])
    assert fixed.structures[0][1] == 35.0 and 100.0 <= fixed.structures[1][1] <= 120.0
    # Below the diagonal anything is ignored.
    m[1][0] = "ignored"
    assert Coregionalization.fit(m).to_json() == Coregionalization.fit(noise_free(truth)).to_json()


def test_fit_intrinsic_recovers_the_covariance():
    v = Variogram([("spherical", 0.8, 70.0)], nugget=0.2)
    truth = Coregionalization.intrinsic(v, [[2.0, 0.6], [0.6, 1.0]])
    c = Coregionalization.fit(noise_free(truth), intrinsic=True)
    ((_, rng_, sills),) = c.structures
    assert rng_ == pytest.approx(70.0, rel=1e-6)
    np.testing.assert_allclose(c.nugget, truth.nugget, atol=1e-6)
    np.testing.assert_allclose(sills, truth.structures[0][2], atol=1e-6)
    # The fitted matrices are proportional to one another.
    np.testing.assert_allclose(c.nugget / c.nugget[0, 0], sills / sills[0, 0], rtol=1e-9)


def test_fit_with_directions_finds_the_anisotropy():
    truth = Coregionalization([[0.05, 0.0], [0.0, 0.05]], structures=[("spherical", 100.0, [[1.0, 0.4], [0.4, 0.6]])],
                              rotation=(0.0, 0.0, 0.0), ratios=(0.5, 1.0))
    lags = np.arange(1, 31) * 5.0
    along = noise_free(truth, lags, (0.0, 1.0, 0.0))  # azimuth 0: the major axis
    across = noise_free(truth, lags, (1.0, 0.0, 0.0))
    m = [[[along[i][j], across[i][j]] if j >= i else None for j in range(2)] for i in range(2)]
    c = Coregionalization.fit(m, directions=[(0.0, 0.0), (90.0, 0.0)], rotation=[0.0, 0.0, 0.0])
    assert c.rotation == (0.0, 0.0, 0.0)
    assert c.ratios[0] == pytest.approx(0.5, rel=1e-4)
    assert c.structures[0][1] == pytest.approx(100.0, rel=1e-4)
    np.testing.assert_allclose(c.structures[0][2], truth.structures[0][2], atol=1e-4)
    assert_all_psd(c)


@pytest.fixture(scope="module")
def sampled():
    rng = np.random.default_rng(11)
    coords = rng.uniform(0, 100, (300, 2))
    a = np.sin(coords[:, 0] / 15.0) + 0.3 * rng.normal(size=300)
    b = 0.7 * a + 0.5 * rng.normal(size=300)
    return coords, a, b


def test_fit_takes_a_variogram_set(sampled):
    coords, a, b = sampled
    s = experimental_variograms(coords, [a, b], 5.0, 50.0)
    assert isinstance(s, VariogramSet)
    c = Coregionalization.fit(s)
    assert c.nvar == 2
    assert_all_psd(c)
    # The set and its entries as a matrix give the same model.
    assert Coregionalization.fit([[s[0, 0], s[0, 1]], [None, s[1, 1]]]).to_json() == c.to_json()
    directional = experimental_variograms(coords, [a, b], 5.0, 50.0, directions=[(0.0, 0.0), (90.0, 0.0)])
    assert_all_psd(Coregionalization.fit(directional, ratios=[(0.2, 1.0), 1.0]))


@pytest.mark.parametrize(
    "make, kwargs, text",
    [
        (lambda s, e: s, {"directions": "not read"}, "a VariogramSet carries its own directions"),
        (lambda s, e: [[e, e]], {}, "experimentals must be an nvar x nvar matrix"),
        (lambda s, e: [[e, None], [None, None]], {}, "invalid parameters: missing direct variogram 1"),
        (lambda s, e: [[e, "junk"], [None, e]], {}, "without directions, give one variogram per pair"),
        (lambda s, e: [[e]], {"directions": [(0.0, 0.0)]}, "with directions, give one variogram per direction"),
        (lambda s, e: [[e]], {"rotation": [None, None, 0.0]}, "rotation and ratios need directions"),
        (lambda s, e: s, {"ratios": [None, None]}, "rotation and ratios need directions"),
        (lambda s, e: [[[e]]], {"directions": [(0.0, 0.0)], "rotation": [None, 0.0]},
         "rotation: expected 3 values, got 2"),
        (lambda s, e: [[[e]]], {"directions": [(0.0, 0.0)], "ratios": [None]}, "ratios: expected 2 values, got 1"),
        (lambda s, e: [[e]], {"ranges": [None, None]}, "ranges: expected 1 values, got 2"),
        (lambda s, e: [[e]], {"weighting": "Count"},
         'unknown weighting "Count"; use uniform, count, count/gamma or count/distance'),
        (lambda s, e: [[e]], {"model": "nope"}, 'unknown model "nope"'),
        (lambda s, e: [[[e, e]]], {"directions": [(0.0, 0.0)], "intrinsic": True},
         "invalid parameters: 2 experimental variograms for 1 directions"),
    ],
)
def test_fit_refusals(sampled, make, kwargs, text):
    coords, a, b = sampled
    s = experimental_variograms(coords, [a, b], 5.0, 50.0)
    e = experimental_variogram(coords, a, 5.0, 50.0)
    with pytest.raises(InvalidInput) as err:
        Coregionalization.fit(make(s, e), **kwargs)
    assert message(err) == text


def test_fit_argument_types(sampled):
    coords, a, _ = sampled
    e = experimental_variogram(coords, a, 5.0, 50.0)
    for args, kwargs in [(("ab",), {}), ((3,), {}), (([[e]], 3), {}), (([[e]],), {"nugget": None}),
                         (([[e]],), {"intrinsic": 1}), (([[e]],), {"weighting": 1}),
                         (([[e]],), {"directions": [[0.0, 0.0]]}), (([[e]],), {"ranges": "1"})]:
        with pytest.raises(TypeError):
            Coregionalization.fit(*args, **kwargs)


# ---- JSON ------------------------------------------------------------------------------------------


def test_json_example_round_trips_byte_for_byte():
    text = envelope(EXAMPLE)
    c = Coregionalization.from_json(text)
    assert c.to_json() == text
    built = Coregionalization([[0.1, 0.05], [0.05, 0.2]], structures=[("exponential", 100.0, [[1.0, 0.5], [0.5, 2.0]])])
    assert built.to_json() == text


def test_json_round_trip_keeps_everything():
    c = two_structure_model(rotation=(30.0, 10.0, -5.0), ratios=(0.5, 0.25))
    back = Coregionalization.from_json(c.to_json())
    assert back.to_json() == c.to_json()
    assert back.rotation == c.rotation and back.ratios == c.ratios
    np.testing.assert_array_equal(back.nugget, c.nugget)
    for (m1, r1, s1), (m2, r2, s2) in zip(back.structures, c.structures):
        assert (m1, r1) == (m2, r2)
        np.testing.assert_array_equal(s1, s2)
    a, b = np.zeros((2, 3)), np.array([[10.0, 3.0, 1.0], [0.0, 50.0, 0.0]])
    np.testing.assert_array_equal(back.cross_covariance(0, 1, a, b), c.cross_covariance(0, 1, a, b))


def with_fields(**changes):
    d = json.loads(EXAMPLE)
    d.update(changes)
    return json.dumps({"type": "Coregionalization", "format": 1, **d})


@pytest.mark.parametrize(
    "text, expected",
    [
        (with_fields(nvar=3), "invalid parameters: nvar 3 but a 2-row nugget"),
        (with_fields(nugget=[[1.0, 2.0], [2.0, 1.0]]),
         "invalid parameters: nugget is not positive semi-definite: smallest eigenvalue -1.000e0" + FIT_HINT),
        (with_fields(anisotropy={"azimuth": 0, "dip": 0, "rake": 0, "major": 1, "semi": 0, "minor": 1}),
         "invalid anisotropy: all ranges must be positive"),
        (with_fields(nvar=2.0), "invalid type: floating point `2.0`, expected u64"),
        ('{"type":"Variogram","format":1,"nugget":0,"structures":[]}',
         'expected a Coregionalization, found "Variogram"'),
        (with_fields(format=2), "format 2 is newer than this gralven reads (up to 1); upgrade gralven"),
        (with_fields(structures=[{"model": "Spherical", "range": 0.0, "sills": [[1.0, 0.5], [0.5, 2.0]]}]),
         "invalid parameters: structure 0 range must be > 0, got 0"),
        (with_fields(nugget=[[-0.1, 0.0], [0.0, 0.1]]),
         "invalid parameters: nugget is not positive semi-definite: smallest eigenvalue -1.000e-1" + FIT_HINT),
    ],
)
def test_json_refusals(text, expected):
    with pytest.raises(InvalidInput) as err:
        Coregionalization.from_json(text)
    assert message(err) == expected


def test_json_argument_and_missing_anisotropy():
    with pytest.raises(TypeError):
        Coregionalization.from_json(b"{}")
    d = json.loads(EXAMPLE)
    del d["anisotropy"]
    text = json.dumps({"type": "Coregionalization", "format": 1, **d})
    assert Coregionalization.from_json(text).to_json() == envelope(EXAMPLE)


# ---- registration -----------------------------------------------------------------------------


def test_registered_between_the_result_classes_and_the_functions():
    names = gralven.__all__
    assert names.index("VariogramSet") < names.index("Coregionalization") < names.index("experimental_variogram")
