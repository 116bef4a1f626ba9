import json

import numpy as np
import pytest

from gralven import ImplicitModel
from gralven.errors import InvalidInput


def mixed_readings():
    rng = np.random.default_rng(5)
    coords = rng.uniform(0, 100, (12, 3))
    values = coords[:, 2] - 50.0
    boundaries = np.array([[10.0, 10.0, 50.0], [80.0, 20.0, 50.0]])
    planes = np.array([[50.0, 50.0, 50.0, 5.0, 30.0]])
    lineations = np.array([[30.0, 70.0, 50.0, 0.0, 45.0]])
    return coords, values, boundaries, planes, lineations


def fitted_model(**kw):
    coords, values, boundaries, planes, lineations = mixed_readings()
    return ImplicitModel(kernel="triharmonic", **kw).fit(
        coords, values, boundaries=boundaries, planes=planes, lineations=lineations)


def test_unfitted_model_round_trip(tmp_path):
    m = ImplicitModel(kernel="thin-plate", degree=0, smoothing=0.25, rotation=(10.0, 20.0, 30.0),
                      ratios=(0.5, 0.25), patch=50)
    meta, columns = m._state()
    assert columns is None
    assert json.loads(meta) == {
        "type": "ImplicitModel", "format": 1, "fitted": False, "engine": "rbf", "kernel": "thin-plate",
        "variogram": None, "degree": 0, "smoothing": 0.25, "rotation": [10.0, 20.0, 30.0],
        "ratios": [0.5, 0.25], "patch": 50}
    m.to_parquet(tmp_path / "m.parquet")
    for loaded in (ImplicitModel.from_parquet(tmp_path / "m.parquet"), ImplicitModel._from_state(meta, None)):
        assert loaded._state() == (meta, None)
        with pytest.raises(InvalidInput, match="^ImplicitModel is not fitted; call fit first$"):
            loaded.predict([[0.0, 0.0, 0.0]])


def test_fitted_model_saves_its_readings_and_predicts_the_same(tmp_path):
    m = fitted_model()
    meta, columns = m._state()
    assert json.loads(meta)["fitted"] is True
    names = [name for name, _ in columns]
    assert names == ["x", "y", "z", "value", "dip", "dip_direction", "plunge", "trend"]
    cols = dict(columns)
    # samples, then boundaries, planes and lineations, in reading order
    assert len(cols["x"]) == 16
    assert cols["value"][12:] == [None] * 4
    assert cols["dip"][14] == 5.0 and cols["dip_direction"][14] == 30.0
    assert cols["plunge"][15] == 0.0 and cols["trend"][15] == 45.0
    assert all(cols[k][12] is None for k in names[3:])  # a boundary point
    targets = np.random.default_rng(6).uniform(0, 100, (200, 3))
    expected = m.predict(targets)
    path = tmp_path / "fitted.parquet"
    m.to_parquet(path)
    for loaded in (ImplicitModel.from_parquet(path), ImplicitModel._from_state(meta, columns)):
        np.testing.assert_array_equal(loaded.predict(targets), expected)
        assert loaded._state() == (meta, columns)


@pytest.mark.parametrize("edit, message", [
    (lambda d: d.update(patch=5), "^patch must be 0 \\(dense\\) or at least 10$"),
    (lambda d: d.update(engine="RBF"), '^engine must be rbf, kriging or gp, not "RBF"$'),
    (lambda d: d.pop("smoothing"), "smoothing"),
    (lambda d: d.update(degree=-1), "^invalid value: integer `-1`, expected u64$"),
    (lambda d: d.update(degree=2), "^degree must be 0 or 1$"),
    (lambda d: d.update(degree=2**64 - 1), "^degree must be 0 or 1$"),
    (lambda d: d.update(rotation=[1.0, 2.0]), "rotation|length"),
])
@pytest.mark.parametrize("fitted", [False, True])
def test_saved_parameters_are_checked(edit, message, fitted):
    m = fitted_model() if fitted else ImplicitModel(kernel="triharmonic")
    meta, columns = m._state()
    d = json.loads(meta)
    edit(d)
    with pytest.raises(InvalidInput, match=message):
        ImplicitModel._from_state(json.dumps(d), columns)


def test_absent_optional_keys_load_as_none():
    meta, _ = ImplicitModel()._state()
    d = json.loads(meta)
    for key in ("patch", "rotation", "ratios", "variogram"):
        d.pop(key)
    loaded = ImplicitModel._from_state(json.dumps(d), None)
    assert json.loads(loaded._state()[0])["patch"] is None


@pytest.mark.parametrize("row, fill, message", [
    (2, {"dip": 10.0}, "^row 2 mixes constraint kinds$"),
    (13, {"trend": 10.0}, "^row 13 mixes constraint kinds$"),
    (14, {"dip_direction": None}, "^row 14 mixes constraint kinds$"),
])
def test_mixed_rows_are_refused(row, fill, message):
    meta, columns = fitted_model()._state()
    columns = [(name, list(values)) for name, values in columns]
    for name, values in columns:
        if name in fill:
            values[row] = fill[name]
    with pytest.raises(InvalidInput, match=message):
        ImplicitModel._from_state(meta, columns)


def test_saved_columns_are_checked():
    meta, columns = fitted_model()._state()
    short = [(n, v[:-1] if n == "z" else v) for n, v in columns]
    with pytest.raises(InvalidInput, match="^columns differ in length$"):
        ImplicitModel._from_state(meta, short)
    without = [(n, v) for n, v in columns if n != "plunge"]
    with pytest.raises(InvalidInput, match="^missing column plunge$"):
        ImplicitModel._from_state(meta, without)
    bad_angle = [(n, [95.0 if x == 5.0 and n == "dip" else x for x in v]) for n, v in columns]
    with pytest.raises(InvalidInput, match="^invalid parameter: dip must be between 0 and 90 degrees, got 95$"):
        ImplicitModel._from_state(meta, bad_angle)
