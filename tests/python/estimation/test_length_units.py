"""The estimators with models of their own (indicator, multigaussian,
categorical, cokriging, disjunctive and dual kriging) and the simulators
conditioned by samples (SGS, DSS, TurningBands, SIS, Plurigaussian,
MultivariateSimulation) refuse samples in another length unit than their
variogram and search lengths, as the kriging classes do, and keep that unit
in their files. Every estimator and simulator, fitted or loaded, refuses
targets in another length unit or CRS than its samples (or, without a unit
of theirs, than its lengths or training image); SNESIM and ImageQuilting
refuse hard data in another frame than their training image."""

import json
import re

import numpy as np
import pytest

from gralven import (DSS, PCA, SGS, SIS, SNESIM, BlockModel, CategoricalIndicatorKriging,
                     Cokriging, Coregionalization, DisjunctiveKriging, DualKriging,
                     HermiteAnamorphosis, ImageQuilting, MultigaussianKriging,
                     MultipleIndicatorKriging, MultivariateSimulation, Plurigaussian, PointSet,
                     Search, TurningBands, Variogram, write_parquet)
from gralven.estimation import OrdinaryKriging
from gralven.errors import InvalidInput


def exact(text):
    return "^" + re.escape(text) + "$"


RNG = np.random.default_rng(5)
XYZ = np.column_stack([RNG.uniform(0, 100, (30, 2)), np.zeros(30)])
AU = RNG.lognormal(0.0, 0.5, 30)
COLUMNS = {"au": AU, "rock": (np.arange(30) % 2).astype(float),
           "variable": (np.arange(30) % 3 == 0).astype(float)}
ANAM = HermiteAnamorphosis(degree=8).fit(AU)
COREG = Coregionalization([[0.05, 0.0], [0.0, 0.1]],
                          structures=[("spherical", 60.0, [[1.0, 0.6], [0.6, 0.8]])])
MISMATCH = ("the variogram and search lengths are in ft and samples in m; convert one with "
            "to_length_unit('ft')")


def samples(unit):
    return PointSet(XYZ, COLUMNS, length_unit=unit)


# (class, builder from a variogram and a search, fit, takes a variogram,
# takes a search); Cokriging's Coregionalization keeps no length unit.
CLASSES = [
    (MultipleIndicatorKriging, lambda v, s: MultipleIndicatorKriging(v, s, [0.8, 1.0, 1.3]),
     lambda e, c: e.fit(c, "au"), True, True),
    (MultigaussianKriging, lambda v, s: MultigaussianKriging(v, s),
     lambda e, c: e.fit(c, "au"), True, True),
    (CategoricalIndicatorKriging, lambda v, s: CategoricalIndicatorKriging([v, v], s),
     lambda e, c: e.fit(c, "rock"), True, True),
    (Cokriging, lambda v, s: Cokriging(COREG, s), lambda e, c: e.fit(c, "au", "variable"), False,
     True),
    (DisjunctiveKriging, lambda v, s: DisjunctiveKriging(ANAM, v, s),
     lambda e, c: e.fit(c, "au"), True, True),
    (DualKriging, lambda v, s: DualKriging(v), lambda e, c: e.fit(c, "au"), True, False),
    (SGS, lambda v, s: SGS(v, s), lambda e, c: e.fit(c, "au"), True, True),
    (DSS, lambda v, s: DSS(v, s), lambda e, c: e.fit(c, "au"), True, True),
    (TurningBands, lambda v, s: TurningBands(v, search=s), lambda e, c: e.fit(c, "au"), True, True),
    (SIS, lambda v, s: SIS([v, v], s), lambda e, c: e.fit(c, "rock"), True, True),
    (Plurigaussian, lambda v, s: Plurigaussian([v], proportions=[0.5, 0.5]),
     lambda e, c: e.fit(c, "rock"), True, False),
    # One factor of each kind: the unit of an SGS and of a TurningBands.
    (MultivariateSimulation,
     lambda v, s: MultivariateSimulation(PCA(), [SGS(v, s), TurningBands(v, search=s)]),
     lambda e, c: e.fit(c, ["au", "variable"]), True, True),
]
IDS = [c[0].__name__ for c in CLASSES]


def build(make, vario_unit=None, search_unit=None):
    v = Variogram([("spherical", 0.9, 45.0)], nugget=0.1, length_unit=vario_unit)
    return make(v, Search(60.0, max_samples=12, length_unit=search_unit))


@pytest.mark.parametrize("cls, make, fit, has_vario, has_search", CLASSES, ids=IDS)
def test_samples_in_another_length_unit_are_refused_at_fit(cls, make, fit, has_vario,
                                                           has_search):
    # (variogram unit, search unit, samples' length unit, refused)
    cases = [(None, None, "m", False), ("ft", "ft", "ft", False), ("ft", "ft", None, False)]
    if has_search:
        cases += [(None, "ft", "m", True)]
    if has_vario:
        cases += [("ft", None, "m", True)]
    if has_vario and has_search:
        cases += [("ft", "ft", "m", True)]
    for vario_unit, search_unit, samples_unit, refused in cases:
        e = fit(build(make, vario_unit, search_unit), samples(None))
        if not refused:
            assert fit(e, samples(samples_unit)) is e
            continue
        before = e._state()
        with pytest.raises(InvalidInput, match=exact(MISMATCH)):
            fit(e, samples(samples_unit))
        assert e._state() == before  # a refused fit leaves the samples as they were
    if has_vario and has_search:
        with pytest.raises(InvalidInput, match=exact(
                "the variogram and search lengths are in ft and m; give them one length unit")):
            build(make, "ft", "m")


@pytest.mark.parametrize("cls, make, fit, has_vario, has_search", CLASSES, ids=IDS)
def test_the_length_unit_is_saved_and_checked_on_loading(cls, make, fit, has_vario, has_search):
    with pytest.raises(InvalidInput) as empty:
        PointSet(XYZ, length_unit="")
    plain = json.loads(fit(build(make), samples(None))._state()[0])
    assert "length_unit" not in plain  # files without length units stay as they were
    units = ("ft" if has_vario else None, "ft" if has_search else None)
    meta, cols = fit(build(make, *units), samples(None))._state()
    assert json.loads(meta)["length_unit"] == "ft"
    loaded = cls._from_state(meta, cols)
    with pytest.raises(InvalidInput, match=exact(MISMATCH)):
        fit(loaded, samples("m"))
    assert fit(loaded, samples("ft")) is loaded

    def edited(value):
        record = json.loads(meta)
        record["length_unit"] = value
        return json.dumps(record)

    with pytest.raises(InvalidInput, match=exact(str(empty.value))):
        cls._from_state(edited(""), cols)
    with pytest.raises(InvalidInput, match="^coordinates need a length unit"):
        cls._from_state(edited("kg"), cols)
    if cls in (CategoricalIndicatorKriging, SGS, DSS, TurningBands):
        # Their passes keep their own unit, which the saved one must match.
        with pytest.raises(InvalidInput, match=exact(
                "the variogram and search lengths are in m and ft; give them one length unit")):
            cls._from_state(edited("m"), cols)


@pytest.mark.parametrize("make", [
    lambda v, w, s: SIS([v, w], s),
    lambda v, w, s: Plurigaussian([v, w], proportions=[0.5, 0.5]),
    lambda v, w, s: MultivariateSimulation(PCA(), [SGS(v, s), TurningBands(w)]),
], ids=["SIS", "Plurigaussian", "MultivariateSimulation"])
def test_the_variograms_of_a_simulator_need_one_length_unit(make):
    v = Variogram([("spherical", 1.0, 45.0)], length_unit="ft")
    w = Variogram([("spherical", 1.0, 45.0)], length_unit="m")
    with pytest.raises(InvalidInput, match=exact(
            "the variogram and search lengths are in ft and m; give them one length unit")):
        make(v, w, Search(60.0, max_samples=12, length_unit="ft"))


# ---- targets against what a fitted or loaded object holds -------------------------------

FRAME = {"length_unit": "m", "crs": "EPSG:32633"}
TARGETS_IN_FT = "samples are in m and targets in ft; convert one with to_length_unit('m')"
TARGETS_IN_CRS = "samples are in CRS EPSG:32633 and targets in EPSG:32634; give them one CRS"


def points(**frame):
    return PointSet(XYZ[:6] + 1.0, **frame)


def blocks(**frame):
    return BlockModel((0, 0, -5), (20, 20, 10), (3, 3, 1), **frame)


def smus(**frame):
    return BlockModel((0, 0, -5), (10, 10, 10), (6, 6, 1), attributes={"rank": np.arange(36.0)},
                      **frame)


def to_parquet_targets(e, frame, folder):
    path = folder / "targets.parquet"
    write_parquet(path, blocks(**frame))
    return e.simulate_to_parquet(path, folder / "out.parquet", n=2)


# (builder from a variogram and a search, fit, takes a variogram, takes a
# search, the methods that take targets: (name, call(e, frame, folder), the
# targets' name in the messages)).
TARGET_CLASSES = [
    (lambda v, s: OrdinaryKriging(v, s), lambda e, c: e.fit(c, "au"), True, True,
     [("predict", lambda e, f, d: e.predict(points(**f)), "targets")]),
    (lambda v, s: MultipleIndicatorKriging(v, s, [0.8, 1.0, 1.3]), lambda e, c: e.fit(c, "au"),
     True, True,
     [("predict", lambda e, f, d: e.predict(points(**f)), "targets"),
      ("localize", lambda e, f, d: e.localize(smus(**f), "rank", blocks(**f)), "smus")]),
    (lambda v, s: MultigaussianKriging(v, s), lambda e, c: e.fit(c, "au"), True, True,
     [("predict", lambda e, f, d: e.predict(points(**f)), "targets")]),
    (lambda v, s: CategoricalIndicatorKriging([v, v], s), lambda e, c: e.fit(c, "rock"), True, True,
     [("predict", lambda e, f, d: e.predict(points(**f)), "targets")]),
    (lambda v, s: Cokriging(COREG, s), lambda e, c: e.fit(c, "au", "variable"), False, True,
     [("predict", lambda e, f, d: e.predict(points(**f)), "targets")]),
    (lambda v, s: DisjunctiveKriging(ANAM, v, s), lambda e, c: e.fit(c, "au"), True, True,
     [("predict", lambda e, f, d: e.predict(points(**f)), "targets"),
      ("predict_tonnage", lambda e, f, d: e.predict_tonnage(points(**f), 1.0), "targets")]),
    (lambda v, s: DualKriging(v), lambda e, c: e.fit(c, "au"), True, False,
     [("predict", lambda e, f, d: e.predict(points(**f)), "targets")]),
    (lambda v, s: SGS(v, s), lambda e, c: e.fit(c, "au"), True, True,
     [("simulate", lambda e, f, d: e.simulate(points(**f), n=2), "targets"),
      ("passes", lambda e, f, d: e.passes(points(**f)), "targets")]),
    (lambda v, s: DSS(v, s), lambda e, c: e.fit(c, "au"), True, True,
     [("simulate", lambda e, f, d: e.simulate(points(**f), n=2), "targets"),
      ("passes", lambda e, f, d: e.passes(points(**f)), "targets")]),
    (lambda v, s: TurningBands(v, search=s), lambda e, c: e.fit(c, "au"), True, True,
     [("simulate", lambda e, f, d: e.simulate(points(**f), n=2), "targets"),
      ("simulate_to_parquet", to_parquet_targets, "targets")]),
    (lambda v, s: SIS([v, v], s), lambda e, c: e.fit(c, "rock"), True, True,
     [("simulate", lambda e, f, d: e.simulate(points(**f), n=2), "targets")]),
    (lambda v, s: Plurigaussian([v], proportions=[0.5, 0.5]), lambda e, c: e.fit(c, "rock"), True,
     False, [("simulate", lambda e, f, d: e.simulate(points(**f), n=2), "targets")]),
    (lambda v, s: MultivariateSimulation(PCA(), [SGS(v, s), TurningBands(v, search=s)]),
     lambda e, c: e.fit(c, ["au", "variable"]), True, True,
     [("simulate", lambda e, f, d: e.simulate(points(**f), n=2), "targets")]),
]
TARGET_IDS = [type(c[0](Variogram([("spherical", 1.0, 45.0)]), Search(60.0))).__name__
              for c in TARGET_CLASSES]


def fitted_and_loaded(e, folder):
    path = folder / "saved.parquet"
    e.to_parquet(path)
    return [("fitted", e), ("loaded", type(e).from_parquet(path))]


@pytest.mark.parametrize("make, fit, has_vario, has_search, calls", TARGET_CLASSES, ids=TARGET_IDS)
def test_targets_in_another_length_unit_or_crs_than_the_samples_are_refused(
        tmp_path, make, fit, has_vario, has_search, calls):
    e = fit(build(make), PointSet(XYZ, COLUMNS, **FRAME))
    for state, obj in fitted_and_loaded(e, tmp_path):
        for method, call, name in calls:
            where = f"{state} {method}"
            with pytest.raises(InvalidInput, match=exact(TARGETS_IN_FT.replace("targets", name))):
                call(obj, {"length_unit": "ft"}, tmp_path)
            with pytest.raises(InvalidInput,
                               match=exact(TARGETS_IN_CRS.replace("targets", name))):
                call(obj, {"crs": "EPSG:32634"}, tmp_path)
            # Targets in the samples' frame, or with none, run.
            for frame in (FRAME, {}):
                assert call(obj, frame, tmp_path) is not None, where


@pytest.mark.parametrize("make, fit, has_vario, has_search, calls", TARGET_CLASSES, ids=TARGET_IDS)
def test_without_a_samples_unit_targets_meet_the_variogram_and_search_lengths(
        tmp_path, make, fit, has_vario, has_search, calls):
    # Fit took unitless samples to be in the unit of the lengths.
    units = ("ft" if has_vario else None, "ft" if has_search else None)
    e = fit(build(make, *units), samples(None))
    for state, obj in fitted_and_loaded(e, tmp_path):
        for method, call, name in calls:
            with pytest.raises(InvalidInput, match=exact(
                    f"the variogram and search lengths are in ft and {name} in m; convert one "
                    "with to_length_unit('ft')")):
                call(obj, {"length_unit": "m"}, tmp_path)
            assert call(obj, {"length_unit": "ft"}, tmp_path) is not None, f"{state} {method}"


# OrdinaryKriging keeps the samples' units in its "units" member.
@pytest.mark.parametrize("make, fit, has_vario, has_search, calls", TARGET_CLASSES[1:],
                         ids=TARGET_IDS[1:])
def test_the_samples_frame_is_saved_and_checked_on_loading(make, fit, has_vario, has_search,
                                                           calls):
    meta, cols = fit(build(make), PointSet(XYZ, COLUMNS, **FRAME))._state()
    record = json.loads(meta)
    assert (record["coords_length_unit"], record["coords_crs"]) == ("m", "EPSG:32633")

    def loaded(**changes):
        edited = dict(record)
        for key, value in changes.items():
            if value is None:
                edited.pop(key, None)
            else:
                edited[key] = value
        return type(fit(build(make), samples(None)))._from_state(json.dumps(edited), cols)

    # A file written before the frame was kept checks no target.
    old = loaded(coords_length_unit=None, coords_crs=None)
    _, call, _ = calls[0]
    assert call(old, {"length_unit": "ft", "crs": "EPSG:32634"}, None) is not None
    with pytest.raises(InvalidInput, match="^coordinates need a length unit"):
        loaded(coords_length_unit="kg")
    if has_vario or has_search:
        units = ("ft" if has_vario else None, "ft" if has_search else None)
        meta, cols = fit(build(make, *units), samples("ft"))._state()
        record = json.loads(meta)
        assert record["coords_length_unit"] == "ft"
        record["coords_length_unit"] = "m"
        with pytest.raises(InvalidInput, match=exact(MISMATCH)):
            type(fit(build(make), samples(None)))._from_state(json.dumps(record), cols)


# ---- training images ------------------------------------------------------------------------

def image_grid(n=12, **frame):
    x = np.arange(n * n) % n
    return BlockModel((0, 0, 0), (1, 1, 1), (n, n, 1), attributes={"f": (x // 3) % 2}, **frame)


TI_CLASSES = [
    lambda ti: SNESIM(ti, "f", template_size=8, n_levels=1, categorical=True),
    lambda ti: ImageQuilting(ti, "f", patch_size=4, overlap=1, categorical=True),
]
HARD = np.array([[0.5, 0.5, 0.5], [3.5, 2.5, 0.5]])


@pytest.mark.parametrize("make", TI_CLASSES, ids=["SNESIM", "ImageQuilting"])
def test_the_training_image_the_samples_and_the_targets_share_one_frame(tmp_path, make):
    sim = make(image_grid(**FRAME))
    image = "training image cells are in m and {} in ft; convert one with to_length_unit('m')"
    image_crs = "training image cells are in CRS EPSG:32633 and {} in EPSG:32634; give them one CRS"
    # Hard data and targets of an unfitted simulator meet the image.
    with pytest.raises(InvalidInput, match=exact(image.format("samples"))):
        sim.fit(PointSet(HARD, length_unit="ft"), [0, 1])
    with pytest.raises(InvalidInput, match=exact(image_crs.format("samples"))):
        sim.fit(PointSet(HARD, crs="EPSG:32634"), [0, 1])
    with pytest.raises(InvalidInput, match=exact(image.format("targets"))):
        sim.simulate(image_grid(8, length_unit="ft"), n=1)
    with pytest.raises(InvalidInput, match=exact(image_crs.format("targets"))):
        sim.simulate(image_grid(8, crs="EPSG:32634"), n=1)
    # Fitted, then loaded: targets meet the samples.
    assert sim.fit(PointSet(HARD, **FRAME), [0, 1]) is sim
    for state, obj in fitted_and_loaded(sim, tmp_path):
        with pytest.raises(InvalidInput, match=exact(TARGETS_IN_FT)):
            obj.simulate(image_grid(8, length_unit="ft"), n=1)
        with pytest.raises(InvalidInput, match=exact(TARGETS_IN_CRS)):
            obj.simulate(image_grid(8, crs="EPSG:32634"), n=1)
        assert obj.simulate(image_grid(8, **FRAME), n=1).n == 1, state
    # A saved frame is checked as fit checks it; a file without one checks nothing.
    meta, cols = sim._state()
    record = json.loads(meta)
    assert (record["ti_length_unit"], record["coords_length_unit"]) == ("m", "m")
    edited = dict(record, coords_length_unit="ft")
    with pytest.raises(InvalidInput, match=exact(image.format("samples"))):
        type(sim)._from_state(json.dumps(edited), cols)
    old = {k: v for k, v in record.items() if k not in ("ti_length_unit", "ti_crs",
                                                         "coords_length_unit", "coords_crs")}
    loaded = type(sim)._from_state(json.dumps(old), cols)
    assert loaded.simulate(image_grid(8, length_unit="ft", crs="EPSG:32634"), n=1).n == 1


def test_snesim_images_of_one_frame():
    with pytest.raises(InvalidInput, match=exact(
            "the training images are in m and ft; give them one length unit")):
        SNESIM({"a": (image_grid(length_unit="m"), "f"), "b": (image_grid(length_unit="ft"), "f")})
    with pytest.raises(InvalidInput, match=exact(
            "the training images are in CRS EPSG:32633 and EPSG:32634; give them one CRS")):
        SNESIM({"a": (image_grid(crs="EPSG:32633"), "f"), "b": (image_grid(crs="EPSG:32634"), "f")})
