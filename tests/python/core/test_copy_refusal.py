"""copy.copy, copy.deepcopy and pickle refuse the package's objects with a
TypeError that says how to move or duplicate them instead."""

import copy
import pickle
import re

import numpy as np
import pytest

import gralven
from gralven import _gralven, estimation

PARQUET = "save it with to_parquet and load it with {0}.from_parquet, or "
JSON = "save it with to_json and load it with {0}.from_json, or "
WRITE = "write it with write_parquet and read it with read_parquet, or "


def refusals(cls, how):
    """(pickle text, copy text) for an object of `cls`."""
    advice = how.format(cls.__name__)
    return (f"cannot pickle '{cls.__name__}' object: {advice}build it in the worker",
            f"cannot copy '{cls.__name__}' object: {advice}build a new one")


def assert_refused(obj, how):
    texts = refusals(type(obj), how)
    for attempt, text in [(pickle.dumps, texts[0]), (copy.copy, texts[1]),
                          (copy.deepcopy, texts[1])]:
        with pytest.raises(TypeError, match="^" + re.escape(text) + "$"):
            attempt(obj)


V = gralven.Variogram([("spherical", 0.9, 45.0)], nugget=0.1)
S = gralven.Search(60.0, max_samples=12)
TI = gralven.BlockModel((0.0, 0.0, 0.0), (1.0, 1.0, 1.0), (12, 12, 1)).with_column(
    "f", (np.arange(144) // 3 % 2).astype(float))

# Every estimator and simulator, as built before any fit.
MODELS = {
    "SGS": lambda: gralven.SGS(V, S),
    "DSS": lambda: gralven.DSS(V, S),
    "TurningBands": lambda: gralven.TurningBands(V, search=S),
    "SIS": lambda: gralven.SIS([V, V], S),
    "Plurigaussian": lambda: gralven.Plurigaussian([V], proportions=[0.5, 0.5]),
    "MultivariateSimulation": lambda: gralven.MultivariateSimulation(gralven.PCA(),
                                                                     [gralven.SGS(V, S)]),
    "SNESIM": lambda: gralven.SNESIM(TI, "f", template_size=8, n_levels=1),
    "ImageQuilting": lambda: gralven.ImageQuilting(TI, "f", patch_size=4),
    "MultipleIndicatorKriging": lambda: gralven.MultipleIndicatorKriging(V, S, [0.8, 1.0]),
    "MultigaussianKriging": lambda: gralven.MultigaussianKriging(V, S),
    "CategoricalIndicatorKriging": lambda: gralven.CategoricalIndicatorKriging([V, V], S),
    "Cokriging": lambda: gralven.Cokriging(gralven.Coregionalization(
        [[0.05, 0.0], [0.0, 0.1]], structures=[("spherical", 60.0, [[1.0, 0.6], [0.6, 0.8]])]), S),
    "DisjunctiveKriging": lambda: gralven.DisjunctiveKriging(
        gralven.HermiteAnamorphosis(degree=4).fit(np.arange(1.0, 21.0)), V, S),
    "DualKriging": lambda: gralven.DualKriging(V),
    "OrdinaryKriging": lambda: estimation.OrdinaryKriging(V, S),
    "SimpleKriging": lambda: estimation.SimpleKriging(V, S, mean=0.2),
    "IndicatorKriging": lambda: estimation.IndicatorKriging(V, S, threshold=0.1),
    "UniversalKriging": lambda: estimation.UniversalKriging(V, S),
    "ExternalDriftKriging": lambda: estimation.ExternalDriftKriging(V, S, drift="depth"),
    "FactorialKriging": lambda: estimation.FactorialKriging(V, S, structures=[0]),
    "BlockKriging": lambda: estimation.BlockKriging(V, S, size=(10.0, 8.0, 2.0)),
    "BayesianKriging": lambda: estimation.BayesianKriging(V, S, prior_mean=[0.1],
                                                         prior_variance=[0.5]),
    "InverseDistance": lambda: estimation.InverseDistance(S),
    "NearestNeighbor": lambda: estimation.NearestNeighbor(S),
    "MovingAverage": lambda: estimation.MovingAverage(S),
    "MovingMedian": lambda: estimation.MovingMedian(S),
    "LocalLeastSquares": lambda: estimation.LocalLeastSquares(S),
}


@pytest.mark.parametrize("name", list(MODELS))
def test_estimators_and_simulators_point_to_their_files(name):
    obj = MODELS[name]()
    assert type(obj).__name__ == name
    assert_refused(obj, PARQUET)


@pytest.mark.parametrize("make, how", [
    (lambda: gralven.Table({"a": [1.0]}), WRITE),
    (lambda: gralven.PointSet(np.zeros((2, 3))), WRITE),
    (lambda: gralven.BlockModel((0, 0), (1, 1), (2, 2)), WRITE),
    (lambda: gralven.Polylines([np.zeros((2, 3))]), WRITE),
    (lambda: V, JSON),
    (lambda: S, JSON),
    (lambda: gralven.NormalScore().fit(np.arange(5.0)), JSON),
    (lambda: gralven.Mesh(np.eye(3), [[0, 1, 2]]), ""),
], ids=["Table", "PointSet", "BlockModel", "Polylines", "Variogram", "Search", "NormalScore",
        "Mesh"])
def test_other_objects_point_to_what_saves_them(make, how):
    assert_refused(make(), how)


def test_subclasses_are_named_as_themselves():
    class MySGS(gralven.SGS):
        pass

    class MyKriging(estimation.OrdinaryKriging):
        pass

    assert_refused(MySGS(V, S), PARQUET)
    assert_refused(MyKriging(V, S), PARQUET)
    assert "MyKriging.from_parquet" in refusals(MyKriging, PARQUET)[0]


def test_every_class_of_the_module_refuses():
    classes = [getattr(_gralven, n) for n in _gralven.__all__[1:]
               if isinstance(getattr(_gralven, n), type)]
    assert len(classes) > 50
    for cls in classes:
        # An object that was never initialised is enough: the refusal
        # depends on the class alone.
        obj = cls.__new__(cls)
        for attempt, verb in [(pickle.dumps, "pickle"), (copy.copy, "copy"),
                              (copy.deepcopy, "copy")]:
            with pytest.raises(TypeError) as info:
                attempt(obj)
            assert str(info.value).startswith(f"cannot {verb} '{cls.__name__}' object: "), cls


def test_refusal_text_arguments():
    assert _gralven._Estimator._copy_refusal(estimation.OrdinaryKriging, False) == refusals(
        estimation.OrdinaryKriging, PARQUET)[1]
    with pytest.raises(TypeError, match="'int' object is not an instance of 'type'"):
        _gralven._Estimator._copy_refusal(1, True)
    with pytest.raises(TypeError, match=r"^Table.__copy__\(\) takes 0 positional arguments"):
        gralven.Table({"a": [1.0]}).__copy__(1)
