"""An ImplicitModel, fitted or loaded, refuses targets and block models in
another length unit or CRS than its fitted points (without a unit of theirs,
than the kriging engine's variogram), and keeps that frame in its files; the
kriging engine refuses points in another length unit than its variogram."""

import json
import re

import numpy as np
import pytest

from gralven import BlockModel, ImplicitModel, PointSet, Variogram
from gralven.errors import InvalidInput

RNG = np.random.default_rng(3)
XYZ = RNG.uniform(0, 100, (16, 3))
VALUES = XYZ[:, 2] - 50.0
FRAME = {"length_unit": "m", "crs": "EPSG:32633"}


def exact(text):
    return "^" + re.escape(text) + "$"


def in_ft(name):
    return f"samples are in m and {name} in ft; convert one with to_length_unit('m')"


def in_crs(name):
    return f"samples are in CRS EPSG:32633 and {name} in EPSG:32634; give them one CRS"


def targets(**frame):
    return PointSet(XYZ[:5] + 1.0, **frame)


def blocks(**frame):
    return BlockModel((0, 0, 0), (25, 25, 25), (4, 4, 4), **frame)


# (method, call(model, frame of the targets), the targets' name in messages)
CALLS = [
    ("predict", lambda m, f: m.predict(targets(**f)), "targets"),
    ("predict gradient", lambda m, f: m.predict(targets(**f), gradient=True), "targets"),
    ("isosurface", lambda m, f: m.isosurface(blocks(**f)), "model"),
]


def fitted_and_loaded(m, folder):
    path = folder / "model.parquet"
    m.to_parquet(path)
    meta, cols = m._state()
    return [("fitted", m), ("from_parquet", ImplicitModel.from_parquet(path)),
            ("_from_state", ImplicitModel._from_state(meta, cols))]


@pytest.mark.parametrize("fit", [
    lambda m: m.fit(PointSet(XYZ, **FRAME), VALUES),
    # Boundary points give the frame that the samples lack.
    lambda m: m.fit(XYZ, VALUES, boundaries=PointSet(XYZ[:2] + 0.5, **FRAME)),
], ids=["samples", "boundaries"])
def test_targets_in_another_length_unit_or_crs_are_refused(tmp_path, fit):
    m = fit(ImplicitModel())
    for state, obj in fitted_and_loaded(m, tmp_path):
        for method, call, name in CALLS:
            with pytest.raises(InvalidInput, match=exact(in_ft(name))):
                call(obj, {"length_unit": "ft"})
            with pytest.raises(InvalidInput, match=exact(in_crs(name))):
                call(obj, {"crs": "EPSG:32634"})
            # Targets in the samples' frame, or with none, run.
            for frame in (FRAME, {}):
                assert call(obj, frame) is not None, f"{state} {method}"


def test_boundaries_share_the_samples_frame():
    m = ImplicitModel()
    for frame, message in (({"length_unit": "ft"}, in_ft("boundaries")),
                           ({"crs": "EPSG:32634"}, in_crs("boundaries"))):
        with pytest.raises(InvalidInput, match=exact(message)):
            m.fit(PointSet(XYZ, **FRAME), VALUES, boundaries=PointSet(XYZ[:2] + 0.5, **frame))
        assert m.report is None  # a refused fit leaves the model as it was
    assert m.fit(PointSet(XYZ, **FRAME), VALUES, boundaries=XYZ[:2] + 0.5) is m


def test_without_a_samples_unit_targets_meet_the_kriging_variogram(tmp_path):
    v = Variogram([("gaussian", 1.0, 80.0)], length_unit="ft")
    kriging = ImplicitModel("kriging", variogram=v).fit(XYZ, VALUES)
    for state, obj in fitted_and_loaded(kriging, tmp_path):
        for method, call, name in CALLS:
            with pytest.raises(InvalidInput, match=exact(
                    f"the variogram and search lengths are in ft and {name} in m; convert one "
                    "with to_length_unit('ft')")):
                call(obj, {"length_unit": "m"})
            assert call(obj, {"length_unit": "ft"}) is not None, f"{state} {method}"
    # The other engines ignore the variogram, and its unit with it.
    rbf = ImplicitModel(variogram=v).fit(XYZ, VALUES)
    assert rbf.predict(targets(length_unit="m")).shape == (5,)


def test_the_frame_is_saved_and_checked_on_loading():
    meta, cols = ImplicitModel().fit(PointSet(XYZ, **FRAME), VALUES)._state()
    record = json.loads(meta)
    assert (record["coords_length_unit"], record["coords_crs"]) == ("m", "EPSG:32633")
    plain = json.loads(ImplicitModel().fit(XYZ, VALUES)._state()[0])
    assert "coords_length_unit" not in plain and "coords_crs" not in plain

    def loaded(**changes):
        edited = dict(record)
        for key, value in changes.items():
            if value is None:
                edited.pop(key)
            else:
                edited[key] = value
        return ImplicitModel._from_state(json.dumps(edited), cols)

    # A file written before the frame was kept checks no target.
    old = loaded(coords_length_unit=None, coords_crs=None)
    assert old.predict(targets(length_unit="ft", crs="EPSG:32634")).shape == (5,)
    with pytest.raises(InvalidInput, match="^coordinates need a length unit"):
        loaded(coords_length_unit="kg")
    with pytest.raises(InvalidInput):
        loaded(coords_crs=5)


def lengths_differ(variogram, samples):
    return (f"the variogram and search lengths are in {variogram} and samples in {samples}; "
            f"convert one with to_length_unit('{variogram}')")


def kriging(unit):
    return ImplicitModel("kriging", variogram=Variogram([("gaussian", 1.0, 80.0)], length_unit=unit))


# (the variogram's length unit, the fitted points' (fit's coords, boundaries),
# the refusal or None): the kriging engine reads its ranges in the samples'
# unit, so the two must agree where both are known, as for the estimators.
FITS = [
    ("m", ({"length_unit": "ft"}, None), lengths_differ("m", "ft")),
    ("ft", ({"length_unit": "m", "crs": "EPSG:32633"}, None), lengths_differ("ft", "m")),
    ("m", (None, {"length_unit": "ft"}), lengths_differ("m", "ft")),
    ("m", ({"length_unit": "m"}, None), None),
    ("m", ({"length_unit": "m"}, {"length_unit": "m"}), None),
    (None, ({"length_unit": "ft"}, None), None),
    ("m", ({}, None), None),
    ("m", (None, None), None),
]
FIT_IDS = ["ft samples", "m samples", "ft boundaries", "same unit", "same unit with boundaries",
           "variogram without unit", "samples without unit", "arrays"]


def fit_frames(model, frames):
    samples, boundaries = frames
    coords = XYZ if samples is None else PointSet(XYZ, **samples)
    extra = {} if boundaries is None else {"boundaries": PointSet(XYZ[:2] + 0.5, **boundaries)}
    return model.fit(coords, VALUES, **extra)


@pytest.mark.parametrize("unit, frames, message", FITS, ids=FIT_IDS)
def test_kriging_fit_compares_the_variogram_length_unit(unit, frames, message):
    m = kriging(unit)
    if message is None:
        assert fit_frames(m, frames) is m
        assert m.predict(XYZ[:3]).shape == (3,)
        return
    with pytest.raises(InvalidInput, match=exact(message)):
        fit_frames(m, frames)
    with pytest.raises(InvalidInput, match="is not fitted"):
        m.predict(XYZ[:3])  # a refused fit leaves the model as it was
    # The other engines ignore the variogram, and its unit with it.
    variogram = Variogram([("gaussian", 1.0, 80.0)], length_unit=unit)
    assert fit_frames(ImplicitModel(variogram=variogram), frames).report is not None


@pytest.mark.parametrize("unit, frames, message", FITS, ids=FIT_IDS)
def test_loaded_kriging_models_compare_the_variogram_length_unit(tmp_path, unit, frames, message):
    # A state saved by a model of one unit throughout, then given the
    # variogram unit of the case by hand: the loader refuses what fit refuses.
    samples, boundaries = frames
    own = (samples or {}).get("length_unit") or (boundaries or {}).get("length_unit")
    saved = fit_frames(kriging(own or unit), frames)
    meta, cols = saved._state()
    record = json.loads(meta)
    if unit is None:
        record["variogram"].pop("length_unit", None)
    else:
        record["variogram"]["length_unit"] = unit
    edited = json.dumps(record)
    if message is not None:
        with pytest.raises(InvalidInput, match=exact(message)):
            ImplicitModel._from_state(edited, cols)
        # The loader checks the frame of an unfitted state as well.
        with pytest.raises(InvalidInput, match=exact(message)):
            ImplicitModel._from_state(json.dumps({**record, "fitted": False}), None)
        return
    loaded = ImplicitModel._from_state(edited, cols)
    np.testing.assert_array_equal(loaded.predict(XYZ[:5]), saved.predict(XYZ[:5]))
    # Targets meet the samples' unit, or without one the variogram's.
    frame = own or unit
    if frame is not None:
        other = "ft" if frame == "m" else "m"
        with pytest.raises(InvalidInput, match="; convert one with to_length_unit"):
            loaded.predict(targets(length_unit=other))
        assert loaded.predict(targets(length_unit=frame)).shape == (5,)


def test_saved_variogram_length_units_are_checked():
    meta, cols = kriging("m").fit(PointSet(XYZ, length_unit="m"), VALUES)._state()
    record = json.loads(meta)
    record["variogram"]["length_unit"] = "kg"
    with pytest.raises(InvalidInput, match="^coordinates need a length unit"):
        ImplicitModel._from_state(json.dumps(record), cols)
