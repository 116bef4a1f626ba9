import json
import math
import threading

import numpy as np
import pytest

import gralven
from gralven import Structure, Variogram
from gralven._gralven import _testing
from gralven.errors import InvalidInput


def sph(h, a):
    x = np.minimum(np.asarray(h, dtype=float) / a, 1.0)
    return 1.5 * x - 0.5 * x**3


def exp_shape(h, a):
    return 1.0 - np.exp(-3.0 * np.asarray(h, dtype=float) / a)


@pytest.fixture
def nested():
    return Variogram([("spherical", 0.8, 100.0)], nugget=0.2)


# ---- evaluation -------------------------------------------------------------------


def test_nugget_plus_spherical(nested):
    assert nested.gamma([50.0])[0] == pytest.approx(0.75, abs=1e-15)
    assert nested.covariance([50.0])[0] == pytest.approx(0.25, abs=1e-15)
    p = np.array([[1.0, 2.0, 3.0]])
    # Point covariance carries the nugget; between block discretisation points it never does.
    assert _testing.variogram_cov_points(nested, p, p)[0] == 1.0
    assert _testing.variogram_block_cov_points(nested, p, p)[0] == pytest.approx(0.8, abs=1e-15)


def test_pure_nugget_jumps_at_any_positive_lag():
    v = Variogram([], nugget=2.0)
    np.testing.assert_array_equal(v.gamma([1e-12, 0.0, -1.0, 5.0]), [2.0, 0.0, 0.0, 2.0])
    np.testing.assert_array_equal(v.covariance([0.0, 1e-12]), [2.0, 0.0])


def test_matern_at_its_range():
    v = Variogram([Structure("matern", 1.0, 30.0, order=1.5)])
    assert v.gamma([30.0])[0] == pytest.approx(0.965687, abs=5e-7)


def test_edge_lags_and_sills():
    v = Variogram([("spherical", 1.0, 100.0)], nugget=0.5)
    assert v.sill == 1.5
    np.testing.assert_array_equal(v.gamma([0.0, -3.0]), [0.0, 0.0])
    np.testing.assert_array_equal(v.covariance([0.0]), [1.5])
    empty = Variogram([])
    np.testing.assert_array_equal(empty.gamma([1.0]), [0.0])
    assert empty.sill == 0.0 and empty.structures == []


@pytest.mark.parametrize("n", [0, 7, 100_003])
def test_gamma_matches_formula_on_any_input_form(n):
    rng = np.random.default_rng(n)
    v = Variogram([("spherical", 0.6, 80.0), ("exponential", 0.3, 250.0)], nugget=0.1)
    h = rng.uniform(0.0, 400.0, size=2 * n)
    expected = np.where(h > 0, 0.1 + 0.6 * sph(h, 80.0) + 0.3 * exp_shape(h, 250.0), 0.0)
    view = h[::2]  # strided view read in place
    np.testing.assert_allclose(v.gamma(view), expected[::2], rtol=1e-14, atol=1e-15)
    np.testing.assert_allclose(v.gamma(list(view)), expected[::2], rtol=1e-14, atol=1e-15)
    np.testing.assert_allclose(v.gamma(view.astype(np.float32)), v.gamma(view.astype(np.float32).astype(float)))
    np.testing.assert_allclose(v.covariance(view), 1.0 - expected[::2], rtol=1e-13, atol=1e-15)
    np.testing.assert_array_equal(v.gamma(view.astype(">f8")), v.gamma(view))  # byte order honoured


def test_gamma_does_not_alias_its_input(nested):
    h = np.array([10.0, 20.0])
    out = nested.gamma(h)
    out[0] = -1.0
    assert h[0] == 10.0 and out.dtype == np.float64


def test_parallel_evaluation_from_threads(nested):
    h = np.linspace(0.0, 300.0, 400_001)
    expected = nested.gamma(h)
    results = [None] * 4

    def run(i):
        results[i] = nested.gamma(h)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for r in results:
        np.testing.assert_array_equal(r, expected)


@pytest.mark.parametrize("h", [3.0, np.zeros((2, 2)), np.float64(2.0)])
def test_h_must_be_one_dimensional(nested, h):
    with pytest.raises(InvalidInput, match="^h must be a 1-D numeric array$"):
        nested.gamma(h)
    with pytest.raises(InvalidInput, match="^h must be a 1-D numeric array$"):
        nested.covariance(h)


def test_gamma_between_is_anisotropic():
    rng = np.random.default_rng(1)
    v = Variogram([("spherical", 0.7, 100.0), ("gaussian", 0.3, 300.0)], nugget=0.05,
                  rotation=(30.0, 10.0, 5.0), ratios=(0.5, 0.25))
    a = rng.uniform(-200, 200, size=(50_000, 3))
    b = a + rng.normal(scale=60.0, size=a.shape)
    r = _testing.rotation_matrix(30.0, 10.0, 5.0)
    u = (b - a) @ r.T / np.array([1.0, 0.5, 0.25])
    h = np.sqrt((u**2).sum(axis=1))
    expected = 0.05 + 0.7 * sph(h, 100.0) + 0.3 * (1 - np.exp(-3 * (h / 300.0) ** 2))
    np.testing.assert_allclose(v.gamma_between(a, b), expected, rtol=1e-12)
    # Two columns mean z = 0; coincident points give 0 despite the nugget.
    np.testing.assert_array_equal(v.gamma_between(a[:3, :2], a[:3, :2]), [0.0, 0.0, 0.0])


def test_gamma_between_counts(nested):
    with pytest.raises(InvalidInput, match="^b: expected 3 values, got 2$"):
        nested.gamma_between(np.zeros((3, 3)), np.zeros((2, 3)))
    with pytest.raises(InvalidInput, match="finite"):
        nested.gamma_between(np.array([[0.0, np.nan]]), np.zeros((1, 2)))


# ---- model names ------------------------------------------------------------------


@pytest.mark.parametrize(
    "name, canonical",
    [
        ("Spherical", "spherical"), ("SPHERICAL", "spherical"), ("sphe rical", "spherical"),
        ("s_p-h e r i c a l", "spherical"), ("Penta-Spherical", "pentaspherical"),
        ("penta_spherical", "pentaspherical"), ("SINE HOLE", "sinehole"), ("Hole", "sinehole"),
        ("sine-hole", "sinehole"), ("exponential", "exponential"), ("Gaussian", "gaussian"),
        ("cubic", "cubic"), ("circular", "circular"), ("Matern", "matern"), ("power", "power"),
    ],
)
def test_model_names(name, canonical):
    assert Structure(name, 1.0, 10.0).model == canonical
    assert Variogram([(name, 1.0, 10.0)]).structures[0].model == canonical


@pytest.mark.parametrize(
    "name, shown",
    [("spherical.", '"spherical."'), ("sphérical", '"sphérical"'), ("Lin Ear", '"linear"'),
     ("sph\terical", '"sph\\terical"'), ('a"b', '"a\\"b"')],
)
def test_unknown_model_shows_normalised_name(name, shown):
    with pytest.raises(InvalidInput) as e:
        Structure(name, 1.0, 10.0)
    assert str(e.value) == "unknown model " + shown


def test_model_parameters():
    # The default order is 1.5, the default exponent 1; other shapes ignore both.
    m15 = json.loads(Structure("matern", 1, 10).to_json())["model"]
    assert m15 == {"Matern": {"order": 1.5}}
    assert json.loads(Structure("matern", 1, 10, order=0.5).to_json())["model"] == {"Matern": {"order": 0.5}}
    assert json.loads(Structure("power", 1, 10).to_json())["model"] == {"Power": {"exponent": 1.0}}
    assert json.loads(Structure("gaussian", 1, 10, order=2.5).to_json())["model"] == "Gaussian"
    # Only orders with a closed form can be evaluated and saved.
    with pytest.raises(InvalidInput, match="^invalid parameters: matern order 0.7 is not supported"):
        Structure("matern", 1, 10, order=0.7)
    with pytest.raises(InvalidInput, match=r"^invalid parameters: power exponent 3 must be in \(0, 2\]$"):
        Structure("power", 1, 10, exponent=3.0)


# ---- Structure ----------------------------------------------------------------------


def test_structure_attributes_and_repr():
    s = Structure("Matern", 1, 50, order=2.5)
    assert repr(s) == 'Structure("matern", sill=1, range=50)'
    assert (s.model, s.sill, s.range) == ("matern", 1.0, 50.0)
    assert repr(Structure("spherical", 0.9, 100)) == 'Structure("spherical", sill=0.9, range=100)'
    assert repr(Structure("spherical", 1e-7, 1e21)) == 'Structure("spherical", sill=0.0000001, range=1000000000000000000000)'
    with pytest.raises(AttributeError):
        s.sill = 2.0


@pytest.mark.parametrize(
    "args, message",
    [
        (("spherical", -1.0, 10.0), "need sill >= 0 and range > 0"),
        (("spherical", 1.0, 0.0), "need sill >= 0 and range > 0"),
        (("spherical", math.nan, 10.0), "need sill >= 0 and range > 0"),
        (("nope", -1.0, 10.0), "need sill >= 0 and range > 0"),  # sill before name
        (("spherical", math.inf, 10.0), "sill and range must be finite"),
    ],
)
def test_structure_refusals(args, message):
    with pytest.raises(InvalidInput) as e:
        Structure(*args)
    assert str(e.value) == message


@pytest.mark.parametrize("args", [("spherical", 1.0, "100 m"), (1, 1.0, 10.0), ("spherical", "1", 10.0)])
def test_structure_argument_types(args):
    with pytest.raises(TypeError):
        Structure(*args)


def test_structure_json():
    s = Structure("spherical", 0.9, 100)
    text = s.to_json()
    assert text == '{"type":"Structure","format":1,"model":"Spherical","sill":0.9,"range":100.0}'
    back = Structure.from_json(text)
    assert repr(back) == repr(s)
    # Loading repeats the constructor's checks.
    for sill, rng in [(-1, 5), (1, 0), (1, -2)]:
        with pytest.raises(InvalidInput, match="^need sill >= 0 and range > 0$"):
            Structure.from_json('{"type":"Structure","format":1,"model":"Cubic","sill":%d,"range":%d}' % (sill, rng))
    with pytest.raises(InvalidInput, match='^expected a Structure, found "Variogram"$'):
        Structure.from_json(Variogram([]).to_json())
    with pytest.raises(InvalidInput, match="^missing field `range`$"):
        Structure.from_json('{"type":"Structure","format":1,"model":"Cubic","sill":1}')


# ---- Variogram construction -----------------------------------------------------


def test_structure_items_and_units():
    assert Variogram([("spherical", 1.0, "100 m")]).length_unit == "m"
    v = Variogram([("spherical", 1.0, "100 m"), ("exponential", 1.0, "200 m")])
    assert v.length_unit == "m" and [s.range for s in v.structures] == [100.0, 200.0]
    assert Variogram([Structure("spherical", 1.0, 100.0)], length_unit="m").length_unit == "m"
    assert Variogram([("spherical", 1.0, 100)]).length_unit is None
    assert Variogram([("spherical", 0.0, 100.0)]).sill == 0.0  # zero partial sill accepted
    # Ranges are stored as given, whatever their unit.
    assert Variogram([("spherical", 1.0, "1 km")]).structures[0].range == 1.0
    assert v.unit is None


@pytest.mark.parametrize(
    "structures, kwargs, message",
    [
        ([("spherical", 1.0, "100 m")], {"length_unit": "ft"},
         "the variogram and search lengths are in ft and m; give them one length unit"),
        ([("spherical", 1.0, "100 m"), ("spherical", 1.0, "200 ft")], {"length_unit": "m"},
         "the variogram and search lengths are in m and ft; give them one length unit"),
        ([("spherical", 1.0, "100 kg")], {},
         "coordinates need a length unit such as m or ft, got mass (kg)"),
        ([("nope", 1.0, 10.0)], {"nugget": -0.1}, "nugget must be >= 0"),
        ([["spherical", 1.0, 100.0]], {}, "structures are Structure or (model, sill, range) tuples"),
        ([("spherical", 1.0)], {}, "structures are Structure or (model, sill, range) tuples"),
        ([("spherical", 1.0, 1.0, 1.0)], {}, "structures are Structure or (model, sill, range) tuples"),
        ([(3, 1.0, 100.0)], {}, "structures are Structure or (model, sill, range) tuples"),
        ([("spherical", "x", 100.0)], {}, "structures are Structure or (model, sill, range) tuples"),
        ([("spherical", 1.0, None)], {}, "range must be a number or text such as '150 ft'"),
        ([("spherical", 1.0, 0.0)], {}, "need sill >= 0 and range > 0"),
        ([("spherical", math.nan, 100.0)], {}, "need sill >= 0 and range > 0"),
        ([("nope", -1, 100)], {}, "need sill >= 0 and range > 0"),
        ([("nope", 1, 100)], {}, 'unknown model "nope"'),
        ([("spherical", 1.0, 10.0)], {"ratios": (0.0, 1.0)}, "invalid anisotropy: all ranges must be positive"),
        ([("spherical", 1.0, 10.0)], {"nugget": math.inf}, "invalid parameters: nugget must be finite, got inf"),
    ],
)
def test_variogram_refusals(structures, kwargs, message):
    with pytest.raises(InvalidInput) as e:
        Variogram(structures, **kwargs)
    assert str(e.value) == message


def test_range_text_that_does_not_parse():
    with pytest.raises(InvalidInput, match="^range: "):
        Variogram([("spherical", 1.0, "100 zorks")])


@pytest.mark.parametrize(
    "args, kwargs",
    [
        (([("spherical", 1.0, 10.0)],), {"rotation": [30, 0, 0]}),
        (([("spherical", 1.0, 10.0)],), {"ratios": [1, 1]}),
        (([("spherical", 1.0, 10.0)],), {"rotation": (30, 0)}),
        (([("spherical", 1.0, 10.0)],), {"nugget": "0.1"}),
        (([("spherical", 1.0, 10.0)],), {"length_unit": 3}),
        (("spherical",), {}),
        ((), {}),
        (([],), {"sill": 1.0}),
    ],
)
def test_variogram_argument_types(args, kwargs):
    with pytest.raises(TypeError):
        Variogram(*args, **kwargs)


def test_rotation_and_ratios():
    v = Variogram([("spherical", 1.0, 10.0)], rotation=(30, 0, 0))
    assert v.rotation == (30.0, 0.0, 0.0) and v.ratios == (1.0, 1.0)
    assert json.loads(v.to_json())["anisotropy"] == {
        "azimuth": 30.0, "dip": 0.0, "rake": 0.0, "major": 1.0, "semi": 1.0, "minor": 1.0}
    iso = Variogram([("spherical", 1.0, 10.0)], rotation=(-0.0, 0, 0), ratios=(1, 1))
    assert json.loads(iso.to_json())["anisotropy"] is None
    assert iso.rotation == (0.0, 0.0, 0.0) and iso.ratios == (1.0, 1.0)
    assert Variogram([("spherical", 1.0, 10.0)], ratios=(1, 0.5)).ratios == (1.0, 0.5)


def test_with_anisotropy_and_standardized():
    v = Variogram([("spherical", 3.0, "100 m")], nugget=1.0)
    w = v.with_anisotropy((45, 0, 0), (0.5, 0.5))
    assert w.rotation == (45.0, 0.0, 0.0) and w.ratios == (0.5, 0.5) and w.length_unit == "m"
    assert v.rotation == (0.0, 0.0, 0.0)  # the original is unchanged
    assert json.loads(w.with_anisotropy((0, 0, 0), (1, 1)).to_json())["anisotropy"] is None
    with pytest.raises(InvalidInput, match="^invalid anisotropy: all ranges must be positive$"):
        v.with_anisotropy((0, 0, 0), (1, -1))
    with pytest.raises(TypeError):
        v.with_anisotropy((0, 0, 0))

    s = v.standardized(sill=2.0)
    assert (s.nugget, s.structures[0].sill, s.sill) == (0.5, 1.5, 2.0)
    assert s.length_unit == "m" and s.unit is None
    assert s.standardized(sill=2.0).nugget == 0.5
    assert v.standardized().sill == pytest.approx(1.0)


@pytest.mark.parametrize("sill", [0.0, -1.0, math.nan])
def test_standardized_refusals(sill):
    v = Variogram([("spherical", 1.0, 10.0)])
    with pytest.raises(InvalidInput, match="^standardizing needs positive sills$"):
        v.standardized(sill=sill)
    with pytest.raises(InvalidInput, match="^standardizing needs positive sills$"):
        Variogram([]).standardized()
    with pytest.raises(TypeError):
        v.standardized(2.0)  # keyword-only


def test_attributes_are_read_only_copies():
    v = Variogram([("spherical", 0.9, 100.0)], nugget=0.1)
    structures = v.structures
    assert structures is not v.structures
    assert [type(s) for s in structures] == [Structure]
    for name in ["nugget", "structures", "rotation", "ratios", "sill", "length_unit", "unit"]:
        with pytest.raises(AttributeError):
            setattr(v, name, None)


def test_reprs():
    v = Variogram([("spherical", 0.9, 100)], nugget=0.1)
    assert repr(v) == ('Variogram(nugget=0.1, structures=[Structure("spherical", sill=0.9, range=100)], '
                       'rotation=(0.0, 0.0, 0.0), ratios=(1.0, 1.0))')
    assert repr(Variogram([])) == "Variogram(nugget=0, structures=[], rotation=(0.0, 0.0, 0.0), ratios=(1.0, 1.0))"
    w = Variogram([("exponential", 1, 10), ("cubic", 2.5, 30)], rotation=(1e-5, 2.5e16, 0.0001), ratios=(0.5, 1))
    assert repr(w) == ('Variogram(nugget=0, structures=[Structure("exponential", sill=1, range=10), '
                       'Structure("cubic", sill=2.5, range=30)], rotation=(1e-5, 2.5e16, 0.0001), '
                       'ratios=(0.5, 1.0))')


def test_module_registration():
    assert Variogram.__module__ == "gralven" and Structure.__module__ == "gralven"
    names = gralven.__all__
    assert names.index("Structure") < names.index("Variogram")


# ---- JSON -------------------------------------------------------------------------------

EXAMPLE = ('{"nugget":0.1,"structures":[{"model":"Spherical","sill":0.6,"range":80.0},'
           '{"model":{"Matern":{"order":1.5}},"sill":0.3,"range":250.0}],'
           '"anisotropy":{"azimuth":30.0,"dip":0.0,"rake":0.0,"major":1.0,"semi":0.5,"minor":0.25}}')


def test_engine_example_round_trips_byte_for_byte():
    text = '{"type":"Variogram","format":1,' + EXAMPLE[1:]
    v = Variogram.from_json(text)
    assert v.to_json() == text
    assert v.rotation == (30.0, 0.0, 0.0) and v.ratios == (0.5, 0.25)
    assert [s.model for s in v.structures] == ["spherical", "matern"]


def test_json_with_units_round_trips():
    v = Variogram([("spherical", 0.9, "100 m")], nugget=0.1)
    text = v.to_json()
    assert text == ('{"type":"Variogram","format":1,"nugget":0.1,"structures":[{"model":"Spherical",'
                    '"sill":0.9,"range":100.0}],"anisotropy":null,"length_unit":"m"}')
    back = Variogram.from_json(text)
    assert back.to_json() == text and repr(back) == repr(v) and back.length_unit == "m"
    doc = json.loads(text)
    doc["unit"] = "g/t"
    doc["comment"] = "extra keys are ignored"
    assert Variogram.from_json(json.dumps(doc)).unit == "g/t"


@pytest.mark.parametrize(
    "text, message",
    [
        ('{"type":"Variogram","format":1,"nugget":0.1}', "missing field `structures`"),
        ('{"type":"Variogram","format":1,"structures":[]}', "missing field `nugget`"),
        (Structure("cubic", 1, 2).to_json(), 'expected a Variogram, found "Structure"'),
        ('{"format":1,"nugget":0,"structures":[]}', "expected a Variogram, found null"),
        ('{"type":"Variogram","format":2,"nugget":0,"structures":[]}',
         "format 2 is newer than this gralven reads (up to 1); upgrade gralven"),
        ('[1]', "expected a JSON object"),
        ('{"type":"Variogram","format":1,"nugget":0,"structures":[],'
         '"anisotropy":{"azimuth":0,"dip":0,"rake":0,"major":1,"semi":0,"minor":1}}',
         "invalid anisotropy: all ranges must be positive"),
        # Saved models meet the constructor's checks.
        ('{"type":"Variogram","format":0,"nugget":-0.5,"structures":[]}', "nugget must be >= 0"),
        ('{"type":"Variogram","format":1,"nugget":0,"structures":[{"model":"Spherical","sill":-1.0,"range":5.0}]}',
         "need sill >= 0 and range > 0"),
        ('{"type":"Variogram","format":1,"nugget":0,"structures":[{"model":"Cubic","sill":1.0,"range":0.0}]}',
         "need sill >= 0 and range > 0"),
    ],
)
def test_from_json_refusals(text, message):
    with pytest.raises(InvalidInput) as e:
        Variogram.from_json(text)
    assert str(e.value) == message


def test_from_json_wrong_value_types_and_unchecked_values():
    with pytest.raises(InvalidInput, match="invalid type"):
        Variogram.from_json('{"type":"Variogram","format":1,"nugget":0,"structures":[],"length_unit":3}')
    with pytest.raises(InvalidInput, match="invalid type"):
        Variogram.from_json('{"type":"Variogram","format":1,"nugget":"0","structures":[]}')
    v = Variogram.from_json('{"type":"Variogram","format":0,"nugget":0.5,"structures":[],"length_unit":null}')
    assert v.nugget == 0.5 and v.length_unit is None


# ---- fit argument readers (through the test hook) ---------------------------------------


@pytest.fixture
def experimental():
    lags = np.arange(1, 21) * 10.0
    gammas = 0.1 + 0.9 * sph(lags, 120.0)
    return lags, gammas, np.full(20, 100.0)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"model": ["spherical", "spherical"], "sills": [1.0]}, "sills: expected 2 values, got 1"),
        ({"model": ["spherical", "nope"], "ranges": [None]}, "ranges: expected 2 values, got 1"),
        ({"model": ["nope", "bad"]}, 'unknown model "nope"'),
        ({"model": ["spherical"] * 4}, "invalid parameters: fit one to three structures, got 4"),
        ({"model": []}, "invalid parameters: fit one to three structures, got 0"),
        ({"nugget": (0.2, 0.1)}, "invalid parameters: nugget bounds need 0 <= low <= high, got (0.2, 0.1)"),
    ],
)
def test_fit_request_refusals(experimental, kwargs, message):
    with pytest.raises(InvalidInput) as e:
        _testing.fit_nested(*experimental, **kwargs)
    assert str(e.value) == message


@pytest.mark.parametrize(
    "kwargs",
    [{"nugget": [0, 0.1]}, {"nugget": (0, 0.1, 0.2)}, {"nugget": "0.1"}, {"sills": "1"},
     {"sills": [[0, 1]]}, {"model": 3}, {"model": ["spherical", 3]}],
)
def test_fit_argument_types(experimental, kwargs):
    with pytest.raises(TypeError):
        _testing.fit_nested(*experimental, **kwargs)


def test_fit_constraints_reach_the_engine(experimental):
    v, _ = _testing.fit_nested(*experimental, nugget=0.0)
    assert v.nugget == 0.0
    v, _ = _testing.fit_nested(*experimental, ["spherical", "spherical"], sills=[None, 0.25],
                               ranges=[(10, 50), None])
    assert v.structures[1].sill == 0.25 and 10 <= v.structures[0].range <= 50
    v, _ = _testing.fit_nested(*experimental, "matern", nugget=np.float64(0.1))
    assert v.nugget == 0.1
    assert json.loads(v.to_json())["structures"][0]["model"] == {"Matern": {"order": 1.5}}
    v, wsse = _testing.fit_nested(*experimental)
    assert v.nugget == pytest.approx(0.1, abs=1e-6) and v.structures[0].range == pytest.approx(120, rel=1e-4)
    assert wsse < 1e-8
