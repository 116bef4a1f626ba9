"""A PointSet read from a table may hold target rows at NaN or at infinity.
Every estimator and simulator reports NaN at such a row and gives the other
rows what it gives without it, bit for bit: no engine sees the row, so it
moves neither a random path nor the extent of the bands."""

import re
import warnings

import numpy as np
import pyarrow as pa
import pytest

from gralven import (DSS, PCA, SGS, SIS, BlockModel, CategoricalIndicatorKriging, Cokriging,
                     Coregionalization, DisjunctiveKriging, DualKriging, HermiteAnamorphosis,
                     MultigaussianKriging, MultipleIndicatorKriging, MultivariateSimulation,
                     Plurigaussian, PointSet, Search, TurningBands, Variogram)
from gralven.errors import InvalidInput
from gralven.estimation import (ExternalDriftKriging, InverseDistance, NearestNeighbor,
                                OrdinaryKriging, UniversalKriging)

RNG = np.random.default_rng(5)
XYZ = np.column_stack([RNG.uniform(0, 100, (30, 2)), np.zeros(30)])
AU = RNG.lognormal(0.0, 0.5, 30)
SAMPLES = PointSet(XYZ, {"au": AU, "rock": (np.arange(30) % 2).astype(float),
                         "variable": (np.arange(30) % 3 == 0).astype(float)})
VARIO = Variogram([("spherical", 0.9, 45.0)], nugget=0.1)
SEARCH = Search(60.0)
COREG = Coregionalization([[0.05, 0.0], [0.0, 0.1]],
                          structures=[("spherical", 60.0, [[1.0, 0.6], [0.6, 0.8]])])
GOOD = np.array([[10.0, 20.0, 0.0], [50.0, 50.0, 0.0], [80.0, 30.0, 0.0], [33.0, 66.0, 0.0],
                 [5.0, 95.0, 0.0]])


def table_points(xyz):
    # Built as an Arrow table, as a file reader hands it over: NaN stays NaN.
    return PointSet.from_table(pa.table({"x": xyz[:, 0], "y": xyz[:, 1], "z": xyz[:, 2]}),
                               x="x", y="y", z="z")


def arrays(result):
    """The per-row arrays of a result, by name; a category code of -1 (no
    category) reads NaN."""
    if isinstance(result, np.ndarray):
        return {"values": result}
    if isinstance(result, list):
        return {f"{i}.{k}": v for i, r in enumerate(result) for k, v in arrays(r).items()}
    out = {}
    for name in ("mean", "variance", "std", "cdf", "probabilities", "entropy", "correction",
                 "most_likely", "least_likely", "realizations", "probability_above", "mean_above",
                 "quantile_values"):
        value = getattr(result, name, None)
        if value is None:
            continue
        value = np.asarray(value)
        if value.dtype.kind == "i":
            value = np.where(value == -1, np.nan, value.astype(float))
        out[name] = value
    return out


def whole(result):
    """The statistics of a result over all rows, per realization."""
    if isinstance(result, list):
        return {f"{i}.{k}": v for i, r in enumerate(result) for k, v in whole(r).items()}
    names = ("proportions", "realization_mean", "realization_above")
    return {n: np.asarray(getattr(result, n)) for n in names if hasattr(result, n)}


def simulate(e, targets):
    return e.simulate(targets, n=3, seed=11, keep=True)


def simulate_continuous(e, targets, **kw):
    return e.simulate(targets, n=3, seed=11, keep=True, cutoffs=[1.0], quantiles=[0.5], **kw)


def side(xyz):
    return np.where(xyz[:, 0] < 50.0, "west", "east")


def simulate_by_side(e, targets):
    # One domain label per target row, the rows off the map included.
    return simulate_continuous(e, targets, domains=side(targets.coords))


# (name, fitted model, call on targets). Each call gives one row per target
# (along the last axis for kept realizations).
MODELS = [
    ("OrdinaryKriging", lambda: OrdinaryKriging(VARIO, SEARCH).fit(SAMPLES, "au"),
     lambda e, t: e.predict(t)),
    ("UniversalKriging", lambda: UniversalKriging(VARIO, SEARCH, degree=1).fit(SAMPLES, "au"),
     lambda e, t: e.predict(t, return_variance=True)[1]),
    ("InverseDistance", lambda: InverseDistance(SEARCH).fit(SAMPLES, "au"),
     lambda e, t: e.predict(t)),
    ("NearestNeighbor", lambda: NearestNeighbor(SEARCH).fit(SAMPLES, "au"),
     lambda e, t: e.predict(t)),
    ("MultipleIndicatorKriging",
     lambda: MultipleIndicatorKriging(VARIO, SEARCH, [0.8, 1.0, 1.3]).fit(SAMPLES, "au"),
     lambda e, t: e.predict(t)),
    ("MultigaussianKriging", lambda: MultigaussianKriging(VARIO, SEARCH).fit(SAMPLES, "au"),
     lambda e, t: e.predict(t)),
    ("CategoricalIndicatorKriging",
     lambda: CategoricalIndicatorKriging([VARIO, VARIO], SEARCH).fit(SAMPLES, "rock"),
     lambda e, t: e.predict(t)),
    ("Cokriging", lambda: Cokriging(COREG, SEARCH).fit(SAMPLES, "au", "variable"),
     lambda e, t: e.predict(t)),
    ("DisjunctiveKriging",
     lambda: DisjunctiveKriging(HermiteAnamorphosis(degree=8).fit(AU), VARIO, SEARCH).fit(
         SAMPLES, "au"),
     lambda e, t: e.predict(t)),
    ("DualKriging", lambda: DualKriging(VARIO, degree=1).fit(SAMPLES, "au"),
     lambda e, t: e.predict(t)),
    ("SGS", lambda: SGS(VARIO, SEARCH).fit(SAMPLES, "au"), simulate_continuous),
    ("SGS.passes", lambda: SGS(VARIO, [Search(10.0), SEARCH]).fit(SAMPLES, "au"),
     lambda e, t: e.passes(t)),
    ("SGS with domains",
     lambda: SGS(VARIO, SEARCH).fit(SAMPLES, "au", domains=side(XYZ)), simulate_by_side),
    ("DSS", lambda: DSS(VARIO, SEARCH).fit(SAMPLES, "au"), simulate_continuous),
    ("DSS.passes", lambda: DSS(VARIO, [Search(10.0), SEARCH]).fit(SAMPLES, "au"),
     lambda e, t: e.passes(t)),
    ("TurningBands", lambda: TurningBands(VARIO, search=SEARCH).fit(SAMPLES, "au"),
     simulate_continuous),
    ("TurningBands with domains",
     lambda: TurningBands(VARIO, search=SEARCH).fit(SAMPLES, "au", domains=side(XYZ)),
     simulate_by_side),
    ("SIS", lambda: SIS([VARIO, VARIO], SEARCH).fit(SAMPLES, "rock"), simulate),
    ("Plurigaussian",
     lambda: Plurigaussian([VARIO], proportions=[0.5, 0.5]).fit(SAMPLES, "rock"), simulate),
    ("MultivariateSimulation",
     lambda: MultivariateSimulation(
         PCA(), [SGS(VARIO, SEARCH), TurningBands(VARIO, search=SEARCH)]).fit(
             SAMPLES, ["au", "variable"]),
     simulate_continuous),
]


@pytest.mark.parametrize("make, call", [m[1:] for m in MODELS], ids=[m[0] for m in MODELS])
def test_a_row_off_the_map_reads_nan_and_leaves_the_other_rows_as_they_were(make, call):
    model = make()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # DSS may warn about clamped draws
        result = call(model, table_points(GOOD))
        expected = arrays(result)
        assert expected
        # Shares and means over all rows, per realization, leave the row out.
        shares = whole(result)
        for bad in ([np.nan, 40.0, 0.0], [np.inf, 40.0, 0.0], [10.0, -np.inf, 0.0],
                    [10.0, 40.0, np.nan]):
            for at in (0, 2, len(GOOD)):
                out = call(model, table_points(np.insert(GOOD, at, bad, axis=0)))
                for name, values in whole(out).items():
                    np.testing.assert_array_equal(values, shares[name], err_msg=name)
                got = arrays(out)
                assert got.keys() == expected.keys()
                for name, values in got.items():
                    where = f"{name} with {bad} at row {at}"
                    # Rows run along the first axis, or the last for kept realizations.
                    axis = -1 if name.endswith("realizations") else 0
                    assert np.isnan(np.take(values, at, axis=axis)).all(), where
                    np.testing.assert_array_equal(np.delete(values, at, axis=axis),
                                                  expected[name], err_msg=where)


def test_every_row_off_the_map_gives_nan_everywhere():
    bad = np.full((3, 3), np.inf)
    for e, call in [(DualKriging(VARIO).fit(SAMPLES, "au"), lambda e, t: e.predict(t)),
                    (SGS(VARIO, SEARCH).fit(SAMPLES, "au"), lambda e, t: simulate(e, t).mean),
                    (TurningBands(VARIO).fit(SAMPLES, "au"), lambda e, t: simulate(e, t).mean)]:
        out = np.asarray(call(e, table_points(bad)))
        assert out.shape == (3,) and np.isnan(out).all()


def test_summaries_over_groups_windows_blocks_and_tonnage_leave_out_a_row_off_the_map():
    e = SGS(VARIO, SEARCH).fit(SAMPLES, "au")
    labels = np.array(["a", "b", "a", "b", "a"])

    def run(xyz, names, **kw):
        t = pa.table({"x": xyz[:, 0], "y": xyz[:, 1], "z": xyz[:, 2], "g": names,
                      "d": np.full(len(names), 2.0)})
        return e.simulate(PointSet.from_table(t, x="x", y="y", z="z"), n=4, seed=3, **kw)

    bad = np.insert(GOOD, 1, [np.inf, 40.0, 0.0], axis=0)
    with_bad = np.insert(labels, 1, "b")
    # The row off the map sits in group "b": the group's mean is that of its
    # other rows.
    np.testing.assert_array_equal(run(bad, with_bad, groups="g").mean,
                                  run(GOOD, labels, groups="g").mean)
    # A window takes in no row off the map, which reads NaN.
    windowed = run(bad, with_bad, window=[50.0, 50.0]).mean
    assert np.isnan(windowed[1])
    np.testing.assert_array_equal(np.delete(windowed, 1),
                                  run(GOOD, labels, window=[50.0, 50.0]).mean)
    # A block holds no row off the map.
    blocks = BlockModel((0.0, 0.0, -0.5), (50.0, 50.0, 1.0), (2, 2, 1))
    np.testing.assert_array_equal(run(bad, with_bad, blocks=blocks).mean,
                                  run(GOOD, labels, blocks=blocks).mean)
    sis = SIS([VARIO, VARIO], SEARCH).fit(SAMPLES, "rock")
    np.testing.assert_array_equal(
        sis.simulate(table_points(bad), n=4, seed=3, blocks=blocks).probabilities,
        sis.simulate(table_points(GOOD), n=4, seed=3, blocks=blocks).probabilities)
    # Its tonnes count in no grade-tonnage curve.
    tonnage = dict(grade_tonnage_cutoffs=[0.5, 1.0], density="d")
    a, b = run(GOOD, labels, **tonnage), run(bad, with_bad, **tonnage)
    assert pa.table(b.grade_tonnage()).equals(pa.table(a.grade_tonnage()))
    assert np.isnan(b.mean[1])


@pytest.mark.parametrize("make, call", [
    (lambda: SIS([VARIO, VARIO], SEARCH).fit(SAMPLES, "rock"), simulate),
    (lambda: SGS(VARIO, SEARCH).fit(SAMPLES, "au"), simulate_continuous),
], ids=["CategoricalSummary", "SimulationSummary"])
def test_a_summary_with_rows_off_the_map_reads_back_from_parquet(tmp_path, make, call):
    summary = call(make(), table_points(np.insert(GOOD, 1, [np.nan, 0.0, 0.0], axis=0)))
    path = tmp_path / "summary.parquet"
    summary.to_parquet(path)
    back = type(summary).from_parquet(path)
    saved = arrays(summary)
    assert np.isnan(saved["probabilities" if "probabilities" in saved else "mean"][1]).all()
    loaded = arrays(back)
    assert loaded.keys() == saved.keys()
    for name, values in loaded.items():
        np.testing.assert_array_equal(values, saved[name], err_msg=name)


# Per-row arguments given with the targets. A file row without coordinates
# usually has no label, drift or secondary either: that row is left out, so
# its missing value must not refuse the call. The same gap at a row on the
# map is still refused.
DRIFT_SAMPLES = PointSet(XYZ, {"au": AU, "d": XYZ[:, 0] / 10.0 + RNG.normal(0.0, 0.5, 30)})


def with_column(xyz, values):
    # One extra Arrow column "v", nulls where a value is None.
    t = pa.table({"x": xyz[:, 0], "y": xyz[:, 1], "z": xyz[:, 2], "v": values})
    return PointSet.from_table(t, x="x", y="y", z="z")


def shares(xyz, east, west):
    return [east if x >= 50.0 else west for x in xyz[:, 0]]


def predict_by_side(e, xyz, labels):
    return e.predict(with_column(xyz, labels), domain_column="v")


def simulate_with(name):
    return lambda e, xyz, values: simulate_continuous(e, table_points(xyz), **{name: values})


def simulate_facies(e, xyz, rows):
    return e.simulate(table_points(xyz), n=3, seed=11, keep=True, proportions=rows)


# (name, fitted model, call(model, coordinates, per-row values), per-row
# values at finite coordinates, the value a row can lack, refusal of that
# value at a row on the map)
NOT_LABEL = "domain labels must be strings, finite numbers or booleans, not None"
PER_ROW = [
    ("OrdinaryKriging domain_column",
     lambda: OrdinaryKriging(VARIO, SEARCH).fit(SAMPLES, "au", domains=side(XYZ)),
     predict_by_side, lambda xyz: list(side(xyz)), None, NOT_LABEL),
    ("CategoricalIndicatorKriging domains",
     lambda: CategoricalIndicatorKriging([VARIO, VARIO], SEARCH).fit(
         SAMPLES, "rock", domains=side(XYZ)),
     lambda e, xyz, labels: e.predict(table_points(xyz), domains=labels),
     lambda xyz: list(side(xyz)), None, NOT_LABEL),
    ("ExternalDriftKriging drift",
     lambda: ExternalDriftKriging(VARIO, SEARCH, drift="d").fit(DRIFT_SAMPLES, "au"),
     lambda e, xyz, d: e.predict(PointSet.from_table(
         pa.table({"x": xyz[:, 0], "y": xyz[:, 1], "z": xyz[:, 2], "d": d}), x="x", y="y", z="z")),
     lambda xyz: list(xyz[:, 0] / 10.0), np.nan, "drift must be finite; drop missing values first"),
    ("Cokriging collocated",
     lambda: Cokriging(COREG, SEARCH).fit(SAMPLES, "au", "variable"),
     lambda e, xyz, v: e.predict(with_column(xyz, v), collocated={1: "v"}),
     lambda xyz: list(xyz[:, 0] / 100.0), None,
     "collocated must be finite; drop missing values first"),
    ("SGS domains",
     lambda: SGS(VARIO, SEARCH).fit(SAMPLES, "au", domains=side(XYZ)), simulate_with("domains"),
     lambda xyz: list(side(xyz)), None, NOT_LABEL),
    # Facies simulated first, grades within them: a facies simulation codes
    # a row off the map -1.
    ("SGS simulated domains",
     lambda: SGS(VARIO, SEARCH).fit(SAMPLES, "au", domains=SAMPLES["rock"]),
     lambda e, xyz, rows: simulate_continuous(e, table_points(xyz), domains=np.array(rows).T),
     lambda xyz: [[int(x < 50.0), int(y < 50.0), 1] for x, y in xyz[:, :2]], [-1, -1, -1],
     "domain -1 has no samples"),
    ("SGS.passes domain_column",
     lambda: SGS(VARIO, SEARCH).fit(SAMPLES, "au", domains=side(XYZ)),
     lambda e, xyz, labels: e.passes(with_column(xyz, labels), domain_column="v"),
     lambda xyz: list(side(xyz)), None, NOT_LABEL),
    ("SGS trend",
     lambda: SGS(VARIO, SEARCH).fit(SAMPLES, "au", trend=XYZ[:, 0]), simulate_with("trend"),
     lambda xyz: list(xyz[:, 0]), np.nan, "trend must be finite; drop missing values first"),
    ("TurningBands trend",
     lambda: TurningBands(VARIO, search=SEARCH).fit(SAMPLES, "au", trend=XYZ[:, 0]),
     simulate_with("trend"),
     lambda xyz: list(xyz[:, 0]), np.inf, "trend must be finite; drop missing values first"),
    ("SGS secondary",
     lambda: SGS(VARIO, SEARCH).fit(SAMPLES, "au", secondary=XYZ[:, 1]),
     simulate_with("secondary"),
     lambda xyz: list(xyz[:, 1]), np.nan, "secondary must be finite at every target"),
    ("DSS secondary",
     lambda: DSS(VARIO, SEARCH).fit(SAMPLES, "au", secondary=XYZ[:, 1]),
     simulate_with("secondary"),
     lambda xyz: list(xyz[:, 1]), np.nan, "secondary must be finite at every target"),
    ("SIS proportions",
     lambda: SIS([VARIO, VARIO], SEARCH).fit(SAMPLES, "rock", proportions=shares(
         XYZ, [0.3, 0.7], [0.6, 0.4])),
     simulate_facies, lambda xyz: shares(xyz, [0.3, 0.7], [0.6, 0.4]), [np.nan, np.nan],
     "proportions must be finite and non-negative"),
    ("Plurigaussian proportions",
     lambda: Plurigaussian([VARIO], proportions=[0.5, 0.5]).fit(
         SAMPLES, "rock", proportions=shares(XYZ, [0.3, 0.7], [0.6, 0.4])),
     simulate_facies, lambda xyz: shares(xyz, [0.3, 0.7], [0.6, 0.4]), [np.nan, np.nan],
     "proportions must be finite and non-negative"),
]


@pytest.mark.parametrize("make, call, values, gap, refusal", [c[1:] for c in PER_ROW],
                         ids=[c[0] for c in PER_ROW])
def test_a_row_off_the_map_needs_no_per_row_argument(make, call, values, gap, refusal):
    model = make()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # DSS may warn about clamped draws
        expected = arrays(call(model, GOOD, values(GOOD)))
        assert expected
        for bad in ([np.nan, 40.0, 0.0], [10.0, np.inf, 0.0]):
            for at in (0, 2, len(GOOD)):
                given = values(GOOD)
                given.insert(at, gap)
                got = arrays(call(model, np.insert(GOOD, at, bad, axis=0), given))
                assert got.keys() == expected.keys()
                for name, out in got.items():
                    where = f"{name} with {bad} at row {at}"
                    axis = -1 if name.endswith("realizations") else 0
                    assert np.isnan(np.take(out, at, axis=axis)).all(), where
                    np.testing.assert_array_equal(np.delete(out, at, axis=axis), expected[name],
                                                  err_msg=where)
        # The same gap at a row on the map is refused as before.
        given = values(GOOD)
        given[1] = gap
        with pytest.raises(InvalidInput, match=f"^{re.escape(refusal)}$"):
            call(model, GOOD, given)
