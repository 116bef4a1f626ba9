"""A text where a saved state holds a number is refused as damaged state."""

import json

import numpy as np
import pytest

import gralven
from gralven import DSS, SGS, DualKriging, LocalAnisotropy, MultigaussianKriging, Search, Variogram
from gralven import _Estimator, errors

RNG = np.random.default_rng(4)
XY = RNG.uniform(0, 100, (30, 2))
Z = RNG.normal(size=30)
VARIO = Variogram([("spherical", 1.0, 30.0)])
SEARCH = Search(30.0, max_samples=8)

FITTED = {
    "SGS": lambda: SGS(VARIO, SEARCH).fit(XY, Z),
    "DSS": lambda: DSS(VARIO, SEARCH).fit(XY, Z),
    "_Estimator": lambda: _Estimator("ordinary", SEARCH, VARIO).fit(XY, Z),
    "MultigaussianKriging": lambda: MultigaussianKriging(VARIO, SEARCH).fit(XY, np.exp(Z)),
    "DualKriging": lambda: DualKriging(VARIO).fit(XY, Z),
    "LocalAnisotropy": lambda: LocalAnisotropy.from_points(RNG.uniform(0, 100, (20, 3)), k=5),
}


@pytest.mark.parametrize("cls, column, text, found", [
    ("SGS", "value", "1.5", 'string "1.5"'),
    ("SGS", "x", "abc", 'string "abc"'),
    ("DSS", "weight", True, "boolean `true`"),
    ("_Estimator", "y", [1.0], "sequence"),
    ("MultigaussianKriging", "value", {}, "map"),
    ("DualKriging", "x", 'a"b', r'string "a\"b"'),
    ("LocalAnisotropy", "x", object(), "object"),
])
def test_text_in_a_saved_column_is_invalid_input(cls, column, text, found):
    meta, columns = FITTED[cls]()._state()
    damaged = [(name, [text if name == column and i == 0 else v for i, v in enumerate(values)])
               for name, values in columns]
    with pytest.raises(errors.InvalidInput) as info:
        getattr(gralven, cls)._from_state(meta, damaged)
    assert str(info.value) == f"invalid type: {found}, expected f64 in column {column}"


# z is all zeros, exact as an int or a float32.
@pytest.mark.parametrize("z_type", [np.float32, int, np.int64])
def test_numbers_of_any_numeric_type_still_load(z_type):
    meta, columns = FITTED["SGS"]()._state()
    kinds = {"x": np.float64, "z": z_type}
    retyped = [(name, [v if v is None else kinds.get(name, float)(v) for v in values])
               for name, values in columns]
    assert SGS._from_state(meta, retyped)._state() == (meta, columns)


@pytest.mark.parametrize("make, field", [
    (lambda: gralven.KernelDensity().fit(Z), ("fitted", "centers", 0)),
    (lambda: gralven.NormalScore().fit(Z), ("fitted", "scores", 1)),
    (lambda: VARIO, ("structures", 0, "range")),
    (lambda: SEARCH, ("radius",)),
])
@pytest.mark.parametrize("text", ["1.5", "abc"])
def test_text_in_a_saved_number_field_is_invalid_input(make, field, text):
    obj = make()
    state = json.loads(obj.to_json())
    node = state
    for key in field[:-1]:
        node = node[key]
    node[field[-1]] = text
    with pytest.raises(errors.InvalidInput, match=f'"{text}"'):
        type(obj).from_json(json.dumps(state))


def test_text_in_a_saved_metadata_number_is_invalid_input():
    meta, columns = FITTED["SGS"]()._state()
    state = json.loads(meta)
    state["variogram"]["structures"][0]["sill"] = "1.5"
    with pytest.raises(errors.InvalidInput, match='"1.5"'):
        SGS._from_state(json.dumps(state), columns)
