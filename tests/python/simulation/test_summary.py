import json
import re

import numpy as np
import pyarrow.parquet as pq
import pytest

from gralven import SGS, PointSet, Search, SimulationSummary, Variogram
from gralven._units import UnitArray
from gralven.errors import InvalidInput


def exact(text):
    return "^" + re.escape(text) + "$"


def col(table, name):
    return np.asarray(table.column(name))


@pytest.fixture(scope="module")
def grid():
    g = np.arange(5.0, 60.0, 10.0)
    return np.column_stack([np.repeat(g, g.size), np.tile(g, g.size)])


@pytest.fixture(scope="module")
def run(grid):
    rng = np.random.default_rng(5)
    xy = rng.uniform(0, 60, (30, 2))
    values = UnitArray(rng.lognormal(0.0, 0.5, 30), "g/t")
    sgs = SGS(Variogram([("spherical", 1.0, 25.0)]), Search(40.0, max_samples=10)).fit(xy, values)
    return sgs.simulate(grid, n=40, seed=2, cutoffs=[0.5, 1.0], quantiles=[0.05, 0.5, 0.95],
                        tolerances=[0.15], keep=True)


def numpy_quantile(reals, p):
    return np.quantile(reals, p, axis=0, method="linear")


# ---- relative_error -----------------------------------------------------------------------


@pytest.mark.parametrize("confidence, center", [(0.9, "mean"), (0.9, "median")])
def test_relative_error_matches_numpy_on_kept_realizations(run, confidence, center):
    reals = np.asarray(run.realizations)
    lo, hi = (1 - confidence) / 2, (1 + confidence) / 2
    middle = reals.mean(axis=0) if center == "mean" else numpy_quantile(reals, 0.5)
    expected = (numpy_quantile(reals, hi) - numpy_quantile(reals, lo)) / (2 * middle)
    got = run.relative_error(confidence=confidence, center=center)
    assert type(got) is np.ndarray and got.dtype == np.float64
    np.testing.assert_allclose(got, expected, rtol=1e-12)


@pytest.mark.parametrize("kwargs, message", [
    (dict(confidence=1.0), "invalid parameters: confidence must be in (0, 1)"),
    (dict(confidence=0.0), "invalid parameters: confidence must be in (0, 1)"),
    (dict(confidence=float("nan")), "invalid parameters: confidence must be in (0, 1)"),
    (dict(center="mode"), "center must be 'mean' or 'median'"),
    (dict(center="mode", confidence=2.0), "center must be 'mean' or 'median'"),
    (dict(confidence=0.8), "invalid parameters: relative error at confidence 0.8 needs quantiles "
                           "0.1, 0.9; add them to quantiles="),
])
def test_relative_error_refusals(run, kwargs, message):
    with pytest.raises(InvalidInput, match=exact(message)):
        run.relative_error(**kwargs)


def test_relative_error_median_needs_its_quantile(grid):
    rng = np.random.default_rng(1)
    sgs = SGS(Variogram([("spherical", 1.0, 25.0)]), Search(40.0, max_samples=8)).fit(
        rng.uniform(0, 60, (20, 2)), rng.normal(2.0, 0.3, 20))
    s = sgs.simulate(grid, n=5, quantiles=[0.05, 0.95])
    assert s.relative_error().shape == (len(grid),)
    with pytest.raises(InvalidInput, match=exact(
            "invalid parameters: relative error at confidence 0.9 needs quantiles 0.5; "
            "add them to quantiles=")):
        s.relative_error(center="median")


@pytest.mark.parametrize("kwargs", [dict(confidence="high"), dict(center=1)])
def test_relative_error_argument_types(run, kwargs):
    with pytest.raises(TypeError, match=next(iter(kwargs))):
        run.relative_error(**kwargs)


# ---- validate -------------------------------------------------------------------------------


def test_validate_against_numpy(run):
    reals = np.asarray(run.realizations)
    truth = reals[3].copy()
    mean = reals.mean(axis=0)
    table = run.validate(truth)
    assert table.column_names == ["truth", "mean", "error", "covered"]
    np.testing.assert_array_equal(col(table, "truth"), truth)
    np.testing.assert_allclose(col(table, "mean"), mean, rtol=1e-12)
    np.testing.assert_allclose(col(table, "error"), (mean - truth) / truth, rtol=1e-9)
    mee = (numpy_quantile(reals, 0.95) - numpy_quantile(reals, 0.05)) / (2 * mean)
    np.testing.assert_array_equal(col(table, "covered"), np.abs(mee) >= np.abs((truth - mean) / mean))
    assert table.units == {"truth": "g/t", "mean": "g/t", "error": "ratio"}


def test_validate_classifies_ore_and_waste(run):
    reals = np.asarray(run.realizations)
    truth = reals[0].copy()
    table = run.validate(truth, cutoff=1.0, probability=0.6)
    assert table.column_names == ["truth", "mean", "error", "covered", "type_1", "type_2"]
    ore = (reals >= 1.0).mean(axis=0) >= 0.6
    np.testing.assert_array_equal(col(table, "type_1"), ore & (truth < 1.0))
    np.testing.assert_array_equal(col(table, "type_2"), ~ore & (truth >= 1.0))
    # A cutoff within the tolerance matches; a quantity text converts to g/t.
    near = run.validate(truth, cutoff=1.0000000001, probability=0.6)
    np.testing.assert_array_equal(col(near, "type_1"), col(table, "type_1"))
    text = run.validate(truth, cutoff="1000 ppb", probability=0.6)
    np.testing.assert_array_equal(col(text, "type_2"), col(table, "type_2"))


def test_validate_converts_truth_unit(run):
    truth_gt = np.asarray(run.realizations)[1]
    table = run.validate(UnitArray(truth_gt / 10000.0, "%"))
    np.testing.assert_allclose(col(table, "truth"), truth_gt, rtol=1e-12)
    base = run.validate(truth_gt)
    np.testing.assert_array_equal(col(table, "covered"), col(base, "covered"))


def test_validate_truth_from_a_column(run, grid):
    truth = np.asarray(run.realizations)[2]
    pts = PointSet(grid, {"au": truth / 10000.0}).with_units({"au": "%"})
    table = run.validate("au", data=pts)
    np.testing.assert_allclose(col(table, "truth"), truth, rtol=1e-12)


def test_validate_zero_mean_row_is_not_covered():
    s = summary_from(mean=[0.0, 2.0], quantiles=[0.05, 0.95], q=[[-1.0, 1.0], [1.5, 2.5]])
    np.testing.assert_array_equal(s.relative_error(), [np.nan, 0.375])
    table = s.validate([0.0, 2.1])
    assert col(table, "covered").tolist() == [False, True]
    assert np.isnan(col(table, "error")[0])
    assert table.units == {"error": "ratio"}


@pytest.mark.parametrize("args, kwargs, message", [
    (lambda n: np.ones(n - 1), {}, "invalid parameters: {m} truth values for {n} rows"),
    (lambda n: np.ones(n), dict(cutoff=0.7),
     "invalid parameters: validate at cutoff 0.7 needs its probability above; add 0.7 to cutoffs= in simulate"),
    (lambda n: np.ones(n), dict(cutoff=1.0, probability=1.5),
     "invalid parameters: probability must be in [0, 1]"),
    (lambda n: np.ones(n), dict(confidence=1.0), "invalid parameters: confidence must be in (0, 1)"),
])
def test_validate_refusals(run, grid, args, kwargs, message):
    n = len(grid)
    with pytest.raises(InvalidInput, match=exact(message.format(n=n, m=n - 1))):
        run.validate(args(n), **kwargs)


def test_validate_refuses_truth_of_another_dimension(run, grid):
    with pytest.raises(InvalidInput):
        run.validate(UnitArray(np.ones(len(grid)), "m"))


# ---- grade_tonnage (records loaded through the stored form) ---------------------------------


def meta_with(**extra):
    meta = {"type": "SimulationSummary", "format": 1, "fitted": True, "n": 4, "cutoffs": [],
            "quantiles": [], "realization_mean": [1.0, 1.0, 1.0, 1.0], "realization_above": [],
            "kept": []}
    meta.update(extra)
    return json.dumps(meta)


def summary_from(mean, quantiles=(), q=(), columns=(), **extra):
    columns = [("mean", list(mean)), ("variance", [1.0] * len(mean)), *columns]
    for p, values in zip(quantiles, q):
        columns.append((f"q{p}", list(values)))
    return SimulationSummary._from_state(meta_with(quantiles=list(quantiles), **extra), columns)


TONNAGE = [[[10.0, 0.0, 30.0, 20.0], [5.0, 0.0, 0.0, 10.0]],  # category 0 (cutoff 1, cutoff 2)
           [[40.0, 20.0, 60.0, 50.0], [8.0, 0.0, 0.0, 12.0]]]  # all rows
METAL = [[[15.0, 0.0, 60.0, 30.0], [12.0, 0.0, 0.0, 25.0]],
         [[70.0, 30.0, 100.0, 80.0], [20.0, 0.0, 0.0, 30.0]]]
RECORDS = {"cutoffs": [1.0, 2.0], "groups": [0, None], "names": ["oxide"],
           "tonnage": TONNAGE, "metal": METAL}


def test_grade_tonnage_quantiles_match_numpy():
    s = summary_from([1.0, 2.0], grade_tonnage=RECORDS, unit="g/t", tonnes="t")
    table = s.grade_tonnage()
    assert table.column_names == ["category", "cutoff", "probability", "tonnage", "metal", "mean_grade"]
    assert table.num_rows == 12
    assert col(table, "category").tolist() == ["oxide"] * 6 + ["all"] * 6
    assert col(table, "cutoff").tolist() == [1.0] * 3 + [2.0] * 3 + [1.0] * 3 + [2.0] * 3
    assert col(table, "probability").tolist() == [0.1, 0.5, 0.9] * 4
    expected_t, expected_m, expected_g = [], [], []
    for curve in range(2):
        for j in range(2):
            t, m = np.array(TONNAGE[curve][j]), np.array(METAL[curve][j])
            g = m[t > 0] / t[t > 0]
            for p in (0.1, 0.5, 0.9):
                expected_t.append(np.quantile(t, p))
                expected_m.append(np.quantile(m, p))
                expected_g.append(np.quantile(g, p))
    units = table.units
    assert units["probability"] == "ratio" and units["cutoff"] == "g/t" and units["mean_grade"] == "g/t"
    scale_t = {"t": 1.0, "kt": 1e3, "Mt": 1e6}[units["tonnage"]]
    np.testing.assert_allclose(col(table, "tonnage") * scale_t, expected_t, rtol=1e-12)
    np.testing.assert_allclose(col(table, "mean_grade"), expected_g, rtol=1e-12)
    assert "metal" in units


def test_grade_tonnage_without_units_and_unnamed_code():
    records = dict(RECORDS, names=[], groups=[3, None])
    table = summary_from([1.0], grade_tonnage=records).grade_tonnage(probabilities=np.array([0.5]))
    assert col(table, "category").tolist() == ["3", "3", "all", "all"]
    assert table.units == {"probability": "ratio"}


def test_grade_tonnage_without_tonnes_above_gives_nan_grade():
    records = {"cutoffs": [99.0], "groups": [None], "names": [],
               "tonnage": [[[0.0, 0.0, 0.0, 0.0]]], "metal": [[[0.0, 0.0, 0.0, 0.0]]]}
    table = summary_from([1.0], grade_tonnage=records).grade_tonnage()
    assert np.isnan(col(table, "mean_grade")).all()
    assert col(table, "tonnage").tolist() == [0.0, 0.0, 0.0]


def test_grade_tonnage_refusals(run):
    with pytest.raises(InvalidInput, match=exact(
            "no grade-tonnage curves; simulate with grade_tonnage_cutoffs=")):
        run.grade_tonnage()
    s = summary_from([1.0], grade_tonnage=RECORDS)
    for bad in ([1.5], [float("nan")], [-0.1]):
        with pytest.raises(InvalidInput, match=exact("invalid parameters: probabilities must be in [0, 1]")):
            s.grade_tonnage(probabilities=bad)
    with pytest.raises(TypeError, match="probabilities"):
        s.grade_tonnage(probabilities="0.5")
    with pytest.raises(TypeError, match="probabilities"):
        s.grade_tonnage(probabilities=[0.5, "x"])


# ---- stored form -------------------------------------------------------------------------------

PROPS = ["mean", "variance", "probability_above", "mean_above", "quantile_values", "precision",
         "realizations", "realization_mean", "realization_above"]


def assert_same(a, b):
    assert (a.n, a.cutoffs, a.quantiles, a.tolerances, a.kept, a.groups) == (
        b.n, b.cutoffs, b.quantiles, b.tolerances, b.kept, b.groups)
    for name in PROPS:
        x, y = getattr(a, name), getattr(b, name)
        np.testing.assert_array_equal(np.asarray(x), np.asarray(y), err_msg=name)
        assert getattr(x, "unit", None) == getattr(y, "unit", None), name


def test_state_columns_and_metadata(grid):
    rng = np.random.default_rng(3)
    sgs = SGS(Variogram([("spherical", 1.0, 25.0)]), Search(40.0, max_samples=8)).fit(
        rng.uniform(0, 60, (20, 2)), rng.normal(2.0, 0.3, 20))
    s = sgs.simulate(grid, n=10, cutoffs=[0.5, 1.0], quantiles=[0.05, 0.95], tolerances=[0.15],
                     keep=[0, 7])
    meta, columns = s._state()
    assert [c[0] for c in columns] == [
        "mean", "variance", "p_above_0.5", "mean_above_0.5", "p_above_1", "mean_above_1", "q0.05",
        "q0.95", "precision_0.15", "realization_0", "realization_7"]
    doc = json.loads(meta)
    assert list(doc) == ["type", "format", "fitted", "n", "cutoffs", "quantiles", "tolerances",
                         "realization_mean", "realization_above", "kept"]
    assert doc["type"] == "SimulationSummary" and doc["fitted"] is True and doc["kept"] == [0, 7]
    assert_same(SimulationSummary._from_state(meta, columns), s)
    empty = SimulationSummary._from_state(meta, None)
    assert empty.n == 10 and empty.mean.shape == (0,) and empty.probability_above.shape[0] == 0
    assert empty.realization_mean.shape == (10,)


def test_parquet_round_trip_with_units_groups_and_records(run, tmp_path):
    path = tmp_path / "s.parquet"
    run.to_parquet(path)
    back = SimulationSummary.from_parquet(str(path))
    assert_same(back, run)
    assert back.mean.unit == "g/t" and back.variance.unit == "(g/t)^2"
    np.testing.assert_array_equal(back.relative_error(), run.relative_error())

    s = summary_from([1.0, np.nan], columns=[("p_above_NaN", [0.0, 1.0]), ("mean_above_NaN", [np.nan, 2.0])],
                     grade_tonnage=RECORDS, groups=["a", 2], unit="g/t", tonnes="t",
                     cutoffs=["NaN"], realization_above=[[0.1, 0.2, 0.3, 0.4]])
    s_meta, s_cols = s._state()
    s2 = SimulationSummary._from_state(s_meta, s_cols)
    path2 = tmp_path / "g.parquet"
    s.to_parquet(path2)
    loaded = SimulationSummary.from_parquet(path2)
    assert json.loads(s_meta)["cutoffs"] == ["NaN"]
    assert loaded.groups == ["a", 2] and np.isnan(loaded.cutoffs[0])
    # NaN is stored as a value, not a null
    assert pq.read_table(path2).column("mean").null_count == 0
    assert np.isnan(loaded.mean[1])
    np.testing.assert_array_equal(loaded.mean_above, s.mean_above)
    np.testing.assert_array_equal(loaded.probability_above, s.probability_above)
    for other in (s2, loaded):
        a, b = s.grade_tonnage(), other.grade_tonnage()
        assert a.units == b.units
        for name in a.column_names:
            np.testing.assert_array_equal(col(a, name), col(b, name), err_msg=name)


def test_tolerances_key_optional():
    s = summary_from([1.0])
    meta, _ = s._state()
    assert "tolerances" not in json.loads(meta)
    assert s.tolerances == [] and s.precision.shape == (1, 0)


@pytest.mark.parametrize("extra, message", [
    (dict(realization_mean=[1.0, 1.0, 1.0]), "per-realization arrays need n values"),
    (dict(cutoffs=[0.5]), "per-realization arrays need n values"),
    (dict(cutoffs=[0.5], realization_above=[[1.0, 1.0]]), "per-realization arrays need n values"),
    (dict(n=10**18), "per-realization arrays need n values"),
    (dict(kept=[4]), "invalid parameters: keep lists realization 4, but there are 4; indices start at 0"),
    (dict(kept=[1, 1]), "invalid parameters: keep lists realization 1 twice"),
    (dict(grade_tonnage=dict(RECORDS, groups=[None])),
     "grade_tonnage: tonnage and metal need one list per cutoff for every curve"),
    (dict(grade_tonnage=dict(RECORDS, tonnage=[[[1.0]], [[1.0]]])),
     "grade_tonnage: tonnage and metal need one list per cutoff for every curve"),
])
def test_loading_checks_metadata(extra, message):
    with pytest.raises(InvalidInput, match=exact(message)):
        SimulationSummary._from_state(meta_with(**extra), [("mean", [1.0]), ("variance", [1.0])])


@pytest.mark.parametrize("text, message", [
    ('{"type":"SimulationSummary","format":1,"fitted":true,"n":0,"cutoffs":[],"quantiles":[],'
     '"realization_mean":[],"realization_above":[]}', "missing field `kept`"),
    ('{"type":"SimulationSummary","format":1,"fitted":true,"n":0,"n":0,"cutoffs":[],"quantiles":[],'
     '"realization_mean":[],"realization_above":[],"kept":[]}', "duplicate field `n`"),
])
def test_loading_metadata_key_errors(text, message):
    with pytest.raises(InvalidInput, match=re.escape(message)):
        SimulationSummary._from_state(text, None)


@pytest.mark.parametrize("columns, message", [
    ([("mean", [1.0])], "missing column variance"),
    ([("mean", [1.0]), ("variance", [None])], "null in column variance"),
    ([("mean", [1.0, 2.0]), ("variance", [1.0])], "columns differ in length"),
])
def test_loading_checks_columns(columns, message):
    with pytest.raises(InvalidInput, match=exact(message)):
        SimulationSummary._from_state(meta_with(), columns)


@pytest.mark.parametrize("extra, columns, message", [
    (dict(quantiles=[3.5]), [("q3.5", [1.0])], "quantiles must be in [0, 1]"),
    (dict(quantiles=["NaN"]), [("qnan", [1.0])], "quantiles must be in [0, 1]"),
    (dict(cutoffs=[1.0], realization_above=[[0.5] * 4]), [("p_above_1", [3.5]), ("mean_above_1", [2.0])],
     "column p_above_1 must hold probabilities in [0, 1]"),
    (dict(cutoffs=[1.0], realization_above=[[0.5] * 4]), [("p_above_1", [float("nan")]), ("mean_above_1", [2.0])],
     "column p_above_1 must hold probabilities in [0, 1]"),
])
def test_loading_refuses_probabilities_outside_0_1(extra, columns, message):
    cols = [("mean", [1.0]), ("variance", [1.0]), *columns]
    with pytest.raises(InvalidInput, match=exact(message)):
        SimulationSummary._from_state(meta_with(**extra), cols)


@pytest.mark.parametrize("mean, variance, message", [
    # Distinct values near 1e308 lie so far apart that their variance overflows.
    ([1.0, 1e308], [1.0, 1.0], "row 1: the variance of values with so large a mean is 0 or overflows"),
    ([-1e300], [2.0], "row 0: the variance of values with so large a mean is 0 or overflows"),
    ([float("inf")], [0.0], "column mean must hold finite values or NaN"),
    ([1.0], [-0.5], "column variance must hold values >= 0"),
    # What realizations can give: equal values, an overflowed spread, NaN values.
    ([1e308, -1e308], [0.0, float("inf")], None),
    ([1e150, float("nan")], [1e280, 1.0], None),
])
def test_loading_refuses_moments_no_realizations_give(mean, variance, message):
    cols = [("mean", mean), ("variance", variance)]
    if message is None:
        loaded = SimulationSummary._from_state(meta_with(), cols)
        np.testing.assert_array_equal(loaded.variance, variance)
        return
    with pytest.raises(InvalidInput, match=exact(message)):
        SimulationSummary._from_state(meta_with(), cols)


def test_loading_checks_group_count():
    cols = [("mean", [1.0] * 5), ("variance", [1.0] * 5)]
    with pytest.raises(InvalidInput, match=exact("groups: expected 5 values, got 4")):
        SimulationSummary._from_state(meta_with(groups=[1, 2, 3, 4]), cols)


def test_from_parquet_missing_column_and_wrong_type(run, tmp_path):
    path = tmp_path / "s.parquet"
    run.to_parquet(path)
    table = pq.read_table(path)
    pq.write_table(table.drop_columns(["q0.95"]), tmp_path / "d.parquet", compression="zstd")
    with pytest.raises(InvalidInput, match=exact("missing column q0.95")):
        SimulationSummary.from_parquet(tmp_path / "d.parquet")
    meta, _ = run._state()
    other = meta.replace('"SimulationSummary"', '"CategoricalSummary"', 1)
    with pytest.raises(InvalidInput, match="expected a SimulationSummary"):
        SimulationSummary._from_state(other, None)
