"""The estimators with models of their own (indicator, multigaussian,
categorical, cokriging, disjunctive and dual kriging) and the simulators
conditioned by samples (SGS, DSS, TurningBands, SIS, Plurigaussian,
MultivariateSimulation) refuse samples in another length unit than their
variogram and search lengths, as the kriging classes do, and keep that unit
in their files."""

import json
import re

import numpy as np
import pytest

from gralven import (DSS, PCA, SGS, SIS, CategoricalIndicatorKriging, Cokriging, Coregionalization,
                     DisjunctiveKriging, DualKriging, HermiteAnamorphosis,
                     MultigaussianKriging, MultipleIndicatorKriging, MultivariateSimulation,
                     Plurigaussian, PointSet, Search, TurningBands, Variogram)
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
