"""UniformConditioning: SMU recoveries and localised grades from panel grades."""

import json
import re
from statistics import NormalDist

import numpy as np
import pytest

from gralven import BlockModel, HermiteAnamorphosis, NormalScore, UniformConditioning
from gralven.errors import InvalidInput, MissingColumn

INVALID = "invalid parameters: "


def exact(text):
    return "^" + re.escape(text) + "$"


@pytest.fixture(scope="module")
def ana():
    z = np.random.default_rng(0).lognormal(0.0, 0.8, 3000)
    return HermiteAnamorphosis(degree=30).fit(z)


@pytest.fixture(scope="module")
def fixed(ana):
    return UniformConditioning(ana, 0.8, r_panel=0.4)


@pytest.fixture(scope="module")
def per_panel(ana):
    return UniformConditioning(ana, 0.8)


def state(u):
    return json.loads(u.to_json())


def point_variance(u):
    c = state(u)["point"]["coefficients"]
    return float(np.sum(np.square(c[1:])))


# ---- construction ------------------------------------------------------------------------


@pytest.mark.parametrize("r_smu, r_panel, s, has_panel", [
    (0.8, 0.8, 0.999999999, True),
    (0.8, 0.4, 0.5, True),
    (1.0000000000005, 0.5, 0.5 / 1.0000000000005, True),
    (0.8, None, 0.0, False),
    (1.0000000000005, None, 0.0, False),
])
def test_construction_fixes_the_mode(ana, r_smu, r_panel, s, has_panel):
    u = UniformConditioning(ana, r_smu, r_panel=r_panel)
    st = state(u)
    assert st["s"] == s and st["r_smu"] == r_smu
    assert (st["panel"] is not None) == has_panel
    # The SMU model is the point model blocked with r_smu.
    point = np.array(st["point"]["coefficients"])
    np.testing.assert_allclose(st["smu"]["coefficients"], point * r_smu ** np.arange(len(point)),
                               rtol=1e-13)
    if has_panel:
        np.testing.assert_allclose(st["panel"]["coefficients"],
                                   point * (r_smu * s) ** np.arange(len(point)), rtol=1e-14)


@pytest.mark.parametrize("r_smu, r_panel, message", [
    (1.01, None, "require 0 < r_smu ≤ 1"),
    (0.0, None, "require 0 < r_smu ≤ 1"),
    (-0.5, None, "require 0 < r_smu ≤ 1"),
    (float("nan"), None, "require 0 < r_smu ≤ 1"),
    (0.5, 0.6, "require 0 < r_panel ≤ r_smu ≤ 1"),
    (0.5, 0.0, "require 0 < r_panel ≤ r_smu ≤ 1"),
    (1.01, 0.5, "require 0 < r_panel ≤ r_smu ≤ 1"),
    (0.5, float("nan"), "require 0 < r_panel ≤ r_smu ≤ 1"),
    (float("nan"), 0.5, "require 0 < r_panel ≤ r_smu ≤ 1"),
])
def test_coefficients_out_of_range(ana, r_smu, r_panel, message):
    with pytest.raises(InvalidInput, match=exact(INVALID + message)):
        UniformConditioning(ana, r_smu, r_panel=r_panel)


def test_constructor_arguments(ana):
    with pytest.raises(InvalidInput, match=exact("HermiteAnamorphosis is not fitted; call fit first")):
        UniformConditioning(HermiteAnamorphosis(), 0.5)
    for args, kw, param in [((NormalScore(), 0.5), {}, "anamorphosis"),
                            ((ana, "0.5"), {}, "r_smu"),
                            ((ana, 0.5), {"r_panel": "0.2"}, "r_panel")]:
        with pytest.raises(TypeError, match=param):
            UniformConditioning(*args, **kw)
    with pytest.raises(TypeError):
        UniformConditioning(ana, 0.5, 0.2)  # r_panel is keyword-only


# ---- the conditional distribution of one panel --------------------------------------------


@pytest.mark.parametrize("grade", [0.4, 1.0, 1.7, 3.0])
def test_band_means_average_to_the_panel_grade(fixed, grade):
    bands = fixed.localized_grades(grade, 25)
    assert bands.shape == (25,) and bands.dtype == np.float64
    assert np.all(np.diff(bands) > 0)
    c0 = fixed.localized_grades(grade, 1)
    assert c0.shape == (1,)
    # The bands average to c_0, and c_0 is the panel grade up to the truncation.
    assert bands.mean() == pytest.approx(c0[0], rel=1e-12)
    assert c0[0] == pytest.approx(grade, rel=1e-3)
    assert fixed.localized_grades(grade, 0).shape == (0,)


def hermite_sum(coefficients, y):
    """Sum of c_k H_k(y), H_0 = 1, H_1 = -y, the normalised recurrence."""
    h_prev, h = np.ones_like(y), -y
    total = coefficients[0] * h_prev + coefficients[1] * h
    for k in range(1, len(coefficients) - 1):
        h_prev, h = h, (-y * h - np.sqrt(k) * h_prev) / np.sqrt(k + 1)
        total = total + coefficients[k + 1] * h
    return total


@pytest.mark.parametrize("grade, n", [(0.6, 4), (1.4, 7), (2.5, 3)])
def test_band_means_are_conditional_means_of_the_smu_grades(fixed, grade, n):
    st = state(fixed)
    s = st["s"]
    panel, smu = st["panel"], st["smu"]
    # The panel's Gaussian value, by bisection on the panel expansion.
    lo, hi = panel["y_min"], panel["y_max"]
    for _ in range(200):
        mid = 0.5 * (lo + hi)
        lo, hi = (mid, hi) if hermite_sum(panel["coefficients"], np.array(mid)) < grade else (lo, mid)
    mean, spread = s * lo, np.sqrt(1 - s * s)
    # The mean of the SMU grade over each equal-probability band of U, by quadrature.
    edges = [-8.0] + [NormalDist().inv_cdf(i / n) for i in range(1, n)] + [8.0]
    want = []
    for a, b in zip(edges[:-1], edges[1:]):
        u = np.linspace(a, b, 20001)
        f = hermite_sum(smu["coefficients"], mean + spread * u) * np.exp(-u * u / 2) / np.sqrt(2 * np.pi)
        want.append(n * np.sum((f[1:] + f[:-1]) / 2 * np.diff(u)))
    np.testing.assert_allclose(fixed.localized_grades(grade, n), want, rtol=1e-6)


def test_nearly_equal_smus_when_the_panel_is_as_selective(ana):
    u = UniformConditioning(ana, 0.8, r_panel=0.8)
    bands = u.localized_grades(1.2, 10)
    # The conditional spread is sqrt(1 - 0.999999999^2), about 4.47e-5.
    assert np.ptp(bands) < 1e-3
    assert bands.mean() == pytest.approx(1.2, rel=1e-3)
    assert np.ptp(UniformConditioning(ana, 0.8, r_panel=0.4).localized_grades(1.2, 10)) > 0.5


def test_per_panel_coefficient_from_the_estimate_variance(ana, per_panel):
    v = point_variance(per_panel)
    # At or above the point variance: r_V = 1, s capped, nearly equal SMUs.
    for variance in (v, 2 * v):
        assert np.ptp(per_panel.localized_grades(1.2, 10, estimate_variance=variance)) < 1e-3
    # A tiny variance: s = 1e-6, the panel grade hardly matters.
    low = per_panel.localized_grades(0.5, 10, estimate_variance=1e-30)
    high = per_panel.localized_grades(3.0, 10, estimate_variance=1e-30)
    np.testing.assert_allclose(low, high, rtol=1e-4)
    # The variance of the estimate decides the smoothing: same as a fixed r_panel
    # whose block variance is that variance.
    st = state(per_panel)
    phi = np.array(st["point"]["coefficients"])
    k = np.arange(len(phi))
    r_panel = 0.5
    variance = float(np.sum(phi[1:] ** 2 * r_panel ** (2 * k[1:])))
    want = UniformConditioning(ana, 0.8, r_panel=r_panel).localized_grades(1.3, 6)
    got = per_panel.localized_grades(1.3, 6, estimate_variance=variance)
    np.testing.assert_allclose(got, want, rtol=1e-9)


def test_grade_beyond_the_panel_range_is_clamped(fixed):
    z_max = state(fixed)["panel"]["z_max"]
    np.testing.assert_array_equal(fixed.localized_grades(z_max * 10, 4),
                                  fixed.localized_grades(z_max, 4))


@pytest.mark.parametrize("grade, variance, which, message", [
    (float("nan"), None, "fixed", "panel grades must be finite"),
    (float("inf"), None, "fixed", "panel grades must be finite"),
    (1.0, 0.2, "fixed", "r_panel is fixed; estimate variances apply without it"),
    (1.0, None, "per_panel", "without r_panel, every panel needs its estimate variance"),
    (1.0, 0.0, "per_panel", "estimate variances must be positive"),
    (1.0, -0.1, "per_panel", "estimate variances must be positive"),
    (1.0, float("inf"), "per_panel", "estimate variances must be positive"),
    (1.0, float("nan"), "per_panel", "estimate variances must be positive"),
    (float("nan"), 0.2, "per_panel", "panel grades must be finite"),
])
def test_per_panel_rules(fixed, per_panel, grade, variance, which, message):
    u = fixed if which == "fixed" else per_panel
    for call in (lambda: u.localized_grades(grade, 3, estimate_variance=variance),
                 lambda: u.panel_recovery(grade, [0.5], estimate_variance=variance)):
        with pytest.raises(InvalidInput, match=exact(INVALID + message)):
            call()


def test_localized_grades_arguments(fixed):
    with pytest.raises((TypeError, OverflowError), match="n_smu"):
        fixed.localized_grades(1.0, -1)
    with pytest.raises(TypeError, match="panel_grade"):
        fixed.localized_grades("1.0", 2)
    with pytest.raises(InvalidInput, match="n_smu must be at most"):
        fixed.localized_grades(1.0, 10**12)


# ---- recoveries of one panel ----------------------------------------------------------------


def test_panel_recovery_matches_the_bands(fixed):
    grade = 1.3
    n = 4000
    bands = fixed.localized_grades(grade, n)
    cutoffs = [0.5, 1.0, 1.5, 2.5]
    table = fixed.panel_recovery(grade, cutoffs).to_pandas()
    np.testing.assert_array_equal(table["cutoff"], cutoffs)
    for row in table.itertuples():
        above = bands[bands >= row.cutoff]
        assert row.tonnage == pytest.approx(len(above) / n, abs=2.0 / n)
        assert row.metal == pytest.approx(above.sum() / n, abs=0.01)
        assert row.mean_grade == pytest.approx(row.metal / row.tonnage, rel=1e-12)
        assert row.benefit == pytest.approx(row.metal - row.cutoff * row.tonnage, rel=1e-12)


def test_cutoffs_outside_the_smu_range(fixed):
    smu = state(fixed)["smu"]
    c0 = fixed.localized_grades(1.3, 1)[0]
    table = fixed.panel_recovery(1.3, [smu["z_min"] - 1.0, smu["z_min"], smu["z_max"], 1e9])
    d = table.to_pyarrow().to_pydict()
    assert d["tonnage"][:2] == [1.0, 1.0]
    assert d["metal"][:2] == pytest.approx([c0, c0], rel=1e-14)
    assert d["tonnage"][2:] == [0.0, 0.0] and d["metal"][2:] == [0.0, 0.0]
    assert d["mean_grade"][2:] == [None, None]
    assert table.units == {"tonnage": "ratio"}


def test_panel_recovery_cutoffs_must_be_finite(fixed):
    with pytest.raises(InvalidInput, match=exact("cutoffs must be finite; drop missing values first")):
        fixed.panel_recovery(1.0, [0.5, float("nan")])


# ---- panel models ----------------------------------------------------------------------------


def panel_model(grades, variances=None, length_unit=None, grade_unit=None, **kw):
    attrs = {"au": np.array(grades, float)}
    if variances is not None:
        attrs["var"] = np.array(variances, float)
    m = BlockModel((0, 0, 0), (10, 10, 5), (2, 2, 1), attributes=attrs, length_unit=length_unit, **kw)
    if grade_unit:
        m = m.with_column("au", attrs["au"], unit=grade_unit)
    return m


def test_grade_tonnage_sums_the_panels(fixed):
    grades = [0.8, np.nan, 1.6, 2.4]  # the second panel has no grade
    panels = panel_model(grades)
    cutoffs = [0.5, 1.0, 2.0]
    got = fixed.grade_tonnage(panels, "au", cutoffs, density=2.5).to_pandas()
    w = 10 * 10 * 5 * 2.5
    rows = [fixed.panel_recovery(g, cutoffs).to_pandas() for g in grades if not np.isnan(g)]
    tonnage = w * sum(r["tonnage"] for r in rows)
    metal = w * sum(r["metal"] for r in rows)
    benefit = w * sum(r["benefit"] for r in rows)
    np.testing.assert_allclose(got["tonnage"], tonnage, rtol=1e-12)
    np.testing.assert_allclose(got["metal"], metal, rtol=1e-12)
    np.testing.assert_allclose(got["benefit"], benefit, rtol=1e-12)
    np.testing.assert_allclose(got["mean_grade"], metal / tonnage, rtol=1e-12)
    assert list(got.columns) == ["cutoff", "tonnage", "mean_grade", "metal", "benefit"]


def test_grade_tonnage_per_panel_variances(per_panel):
    panels = panel_model([0.8, 1.2, np.nan, 2.0], variances=[0.3, 0.2, np.nan, 0.4])
    got = per_panel.grade_tonnage(panels, "au", [1.0], estimate_variance="var").to_pyarrow().to_pydict()
    want = sum(per_panel.panel_recovery(g, [1.0], estimate_variance=v).to_pyarrow().to_pydict()["tonnage"][0]
               for g, v in [(0.8, 0.3), (1.2, 0.2), (2.0, 0.4)])
    assert got["tonnage"][0] == pytest.approx(500.0 * want, rel=1e-12)


def test_grade_tonnage_units(fixed):
    panels = panel_model([0.8, 1.1, 1.6, 2.4], length_unit="m", grade_unit="g/t")
    t = fixed.grade_tonnage(panels, "au", ["0.5 g/t", 1.0], density="2.7 t/m^3")
    assert t.to_pyarrow().to_pydict()["cutoff"] == [0.5, 1.0]
    assert t.units["cutoff"] == "g/t" and t.units["mean_grade"] == "g/t"
    assert t.units["tonnage"] in ("t", "kt", "Mt")
    assert "metal" in t.units and t.units["benefit"] == t.units["metal"]
    plain = fixed.grade_tonnage(panels, "au", [0.5], density=2.7)
    assert "tonnage" not in plain.units and "metal" not in plain.units
    assert "tonnage" not in fixed.grade_tonnage(panels, "au", [0.5]).units
    # A cutoff above every SMU grade.
    top = fixed.grade_tonnage(panels, "au", [1e6]).to_pyarrow().to_pydict()
    assert top["tonnage"] == [0.0] and top["mean_grade"] == [None]


@pytest.mark.parametrize("which, grades, variances, kw, error, message", [
    ("per_panel", [1.0, np.nan, 1.0, 1.0], None, {}, InvalidInput,
     INVALID + "without r_panel, every panel needs its estimate variance"),
    ("fixed", [1.0, 1.0, 1.0, 1.0], [0.1] * 4, {"estimate_variance": "var"}, InvalidInput,
     INVALID + "r_panel is fixed; estimate variances apply without it"),
    ("per_panel", [1.0, 1.0, 1.0, 1.0], [0.1, np.nan, 0.1, 0.1], {"estimate_variance": "var"},
     InvalidInput, INVALID + "an estimated panel has no estimate variance"),
    ("per_panel", [1.0, 1.0, 1.0, 1.0], [0.1] * 4, {"estimate_variance": "nope"}, MissingColumn, None),
    ("fixed", [1.0, 1.0, 1.0, 1.0], None, {"density": [1.0, 2.0]}, InvalidInput, None),
])
def test_grade_tonnage_errors(fixed, per_panel, which, grades, variances, kw, error, message):
    u = fixed if which == "fixed" else per_panel
    with pytest.raises(error, match=None if message is None else exact(message)):
        u.grade_tonnage(panel_model(grades, variances), "au", [0.5], **kw)


@pytest.mark.parametrize("cutoffs, density, message", [
    ([0.5, float("nan")], None, "cutoffs must be finite; drop missing values first"),
    (["0.5 g/t", float("inf")], None, "cutoffs must be finite; drop missing values first"),
    ([0.5], -2.7, "density must be finite and not negative"),
    ([0.5], [1.0, -1.0, 1.0, 1.0], "density must be finite and not negative"),
])
def test_grade_tonnage_refuses_nan_cutoffs_and_negative_densities(fixed, cutoffs, density, message):
    panels = panel_model([0.8, 1.1, 1.6, 2.4], grade_unit="g/t")
    with pytest.raises(InvalidInput, match=exact(message)):
        fixed.grade_tonnage(panels, "au", cutoffs, density=density)


def test_grade_tonnage_skips_ungraded_panels_whatever_their_variance(per_panel):
    panels = panel_model([np.nan, 1.0, 1.0, 1.0], variances=[np.nan, 0.1, 0.1, 0.1])
    per_panel.grade_tonnage(panels, "au", [0.5], estimate_variance="var")
    with pytest.raises(MissingColumn):
        per_panel.grade_tonnage(panels, "ag", [0.5], estimate_variance="var")
    with pytest.raises(TypeError, match="panels"):
        per_panel.grade_tonnage(np.zeros((4, 3)), "au", [0.5])


# ---- localisation onto an SMU model ------------------------------------------------------------


def smu_model(ranking, origin=(0, 0, 0), size=(5, 5, 5), count=(5, 4, 1), **kw):
    return BlockModel(origin, size, count, attributes={"rank": np.array(ranking, float)}, **kw)


def test_localize_ranks_the_smus_of_each_panel(fixed):
    panels = panel_model([0.8, np.nan, 1.6, 2.4], grade_unit="g/t")
    # 5 x 4 SMUs: the fifth column lies beyond the panels.
    rng = np.random.default_rng(2)
    ranking = rng.permutation(20).astype(float)
    smus = smu_model(ranking)
    out = fixed.localize(smus, "rank", panels, "au")
    grades = out.to_table().to_pyarrow().to_pydict()["localized"]
    assert out.units == {"localized": "g/t"}
    assert smus.attributes.column_names == ["rank"]  # the input is unchanged
    cells = np.arange(20)
    i, j = cells % 5, cells // 5
    panel_of = np.where(i < 4, i // 2 + 2 * (j // 2), -1)
    for p, grade in enumerate([0.8, None, 1.6, 2.4]):
        rows = np.flatnonzero(panel_of == p)
        values = [grades[r] for r in rows]
        if grade is None:
            assert values == [None] * 4
            continue
        order = rows[np.argsort(ranking[rows], kind="stable")]
        np.testing.assert_allclose([grades[r] for r in order], fixed.localized_grades(grade, 4),
                                   rtol=1e-15)
        assert np.mean(values) == pytest.approx(grade, rel=1e-3)
    assert all(grades[r] is None for r in np.flatnonzero(panel_of < 0))


def test_localize_replaces_a_column_and_takes_ties_in_row_order(fixed):
    panels = panel_model([1.0, 1.0, 1.0, 1.0])
    smus = smu_model(np.zeros(16), count=(4, 4, 1)).with_column("localized", np.ones(16))
    out = fixed.localize(smus, "rank", panels, "au", name="localized").to_table().to_pyarrow().to_pydict()
    assert list(out) == ["x", "y", "z", "rank", "localized"]
    bands = fixed.localized_grades(1.0, 4)
    np.testing.assert_allclose(out["localized"][:2] + out["localized"][4:6], bands, rtol=1e-15)
    assert not fixed.localize(smus, "rank", panels, "au", name="g").units


def test_localize_per_panel(per_panel):
    panels = panel_model([1.0, 2.0, np.nan, 1.5], variances=[0.2, 0.3, np.nan, 0.1])
    smus = smu_model(np.arange(16.0), count=(4, 4, 1))
    out = per_panel.localize(smus, "rank", panels, "au", estimate_variance="var")
    got = out.to_table().to_pyarrow().to_pydict()["localized"]
    np.testing.assert_allclose([got[0], got[1], got[4], got[5]],
                               per_panel.localized_grades(1.0, 4, estimate_variance=0.2), rtol=1e-15)


NEST = INVALID + "selective blocks must nest in the panels: sizes dividing the panel sizes, grids aligned"


@pytest.mark.parametrize("smus, message", [
    (smu_model(np.arange(16.0), size=(3, 3, 5), count=(4, 4, 1)), NEST),
    (smu_model(np.arange(16.0), origin=(2.5, 0, 0), count=(4, 4, 1)), NEST),
    (smu_model(np.arange(4.0), size=(20, 20, 5), count=(2, 2, 1)), NEST),
    (smu_model(np.arange(16.0), count=(4, 4, 1), rotation=(10.0, 0.0, 0.0)),
     INVALID + "selective blocks must share the panels' rotation"),
    (smu_model([np.nan] + [1.0] * 15, count=(4, 4, 1)),
     INVALID + "a null rank in an estimated panel"),
])
def test_localize_errors(fixed, smus, message):
    with pytest.raises(InvalidInput, match=exact(message)):
        fixed.localize(smus, "rank", panel_model([1.0, 1.0, 1.0, 1.0]), "au")


def test_localize_arguments(fixed, per_panel):
    panels = panel_model([1.0, np.nan, 1.0, 1.0], variances=[0.1, 0.1, np.nan, 0.1])
    smus = smu_model(np.arange(16.0), count=(4, 4, 1))
    with pytest.raises(MissingColumn):
        fixed.localize(smus, "nope", panels, "au")
    with pytest.raises(MissingColumn):
        fixed.localize(smus, "rank", panels, "nope")
    with pytest.raises(TypeError, match="smus"):
        fixed.localize(panels.to_table(), "rank", panels, "au")
    with pytest.raises(InvalidInput, match=exact(INVALID + "without r_panel, every panel needs its "
                                                 "estimate variance")):
        per_panel.localize(smus, "rank", panels, "au")
    # The panel without a grade is skipped whatever its variance.
    panels = panel_model([1.0, np.nan, 1.0, 1.0], variances=[0.1, np.nan, 0.1, 0.1])
    per_panel.localize(smus, "rank", panels, "au", estimate_variance="var")


@pytest.mark.parametrize("column", ["rank", "au"])
def test_localize_refuses_a_column_with_no_numbers(fixed, column):
    panels = panel_model([1.0, 1.2, 1.0, 1.4])
    smus = smu_model(np.arange(16.0), count=(4, 4, 1))
    words = np.array(["low", "high", "mid", "top"] * 4, dtype=object)
    if column == "rank":
        smus = smus.with_column("rank", words)
    else:
        panels = panels.with_column("au", words[:4])
    with pytest.raises(InvalidInput, match=exact(f"column '{column}' holds no numeric values")):
        fixed.localize(smus, "rank", panels, "au")
    # Texts that read as numbers still convert, one by one.
    smus = smus.with_column("rank", np.array([str(i) for i in range(16)], dtype=object))
    panels = panels.with_column("au", np.array(["1.0", "1.2", "x", "1.4"], dtype=object))
    out = fixed.localize(smus, "rank", panels, "au").to_table().to_pyarrow().to_pydict()["localized"]
    assert sum(v is None for v in out) == 4


# ---- saved state -------------------------------------------------------------------------------


@pytest.mark.parametrize("r_panel", [0.4, None])
def test_json_round_trip(ana, r_panel):
    u = UniformConditioning(ana, 0.8, r_panel=r_panel)
    text = u.to_json()
    back = UniformConditioning.from_json(text)
    assert back.to_json() == text
    np.testing.assert_array_equal(back.localized_grades(1.2, 5, estimate_variance=None if r_panel else 0.2),
                                  u.localized_grades(1.2, 5, estimate_variance=None if r_panel else 0.2))
    st = json.loads(text)
    assert list(st) == ["type", "format", "point", "smu", "panel", "s", "r_smu"]
    if r_panel is None:
        assert st["panel"] is None and '"s":0.0' in text


def test_json_optional_fields(fixed, per_panel):
    st = state(per_panel)
    del st["panel"]
    st["unknown"] = 1
    read = UniformConditioning.from_json(json.dumps(st))
    with pytest.raises(InvalidInput, match="without r_panel"):
        read.localized_grades(1.0, 3)
    # r_smu is never optional: read as 0 it made a state no constructor makes.
    for u in (fixed, per_panel):
        st = state(u)
        del st["r_smu"]
        with pytest.raises(InvalidInput, match=exact("missing field `r_smu`")):
            UniformConditioning.from_json(json.dumps(st))


@pytest.mark.parametrize("terms, ok", [(10001, True), (10002, False)])
def test_json_degree_is_capped_as_in_fit(fixed, ana, terms, ok):
    # Every expansion padded with zero coefficients up to `terms` terms.
    st = state(fixed)
    for key in ("point", "smu", "panel"):
        c = st[key]["coefficients"]
        st[key]["coefficients"] = c + [0.0] * (terms - len(c))
    h = json.loads(ana.to_json())
    h["fitted"]["coefficients"] = st["point"]["coefficients"]
    h["degree"] = terms - 1
    if ok:
        UniformConditioning.from_json(json.dumps(st))
        HermiteAnamorphosis.from_json(json.dumps(h))
        return
    with pytest.raises(InvalidInput, match=exact("degree must be ≤ 10000")):
        UniformConditioning.from_json(json.dumps(st))
    with pytest.raises(InvalidInput, match=exact("degree must be ≤ 10000")):
        HermiteAnamorphosis.from_json(json.dumps(h))


def edited(u, change):
    st = state(u)
    change(st)
    return json.dumps(st)


@pytest.mark.parametrize("change, message", [
    (lambda s: s.pop("point"), "missing field `point`"),
    (lambda s: s.pop("s"), "missing field `s`"),
    (lambda s: s.update(type="HermiteAnamorphosis"), 'expected a UniformConditioning, found "HermiteAnamorphosis"'),
    (lambda s: s.update(format=99), "format 99 is newer"),
    (lambda s: s.update(point=3), "expected struct HermiteAnamorphosis"),
    (lambda s: s["smu"].update(coefficients=[]), "anamorphosis has no coefficients"),
    (lambda s: s.update(panel=None), "require 0 < r_smu ≤ 1"),  # per panel needs r_smu > 0 ...
    (lambda s: s.update(s=1.5), "require 0 < s < 1"),
    (lambda s: s.update(r_smu=2.0), "r_smu ≤ 1"),
])
def test_json_state_is_checked(fixed, change, message):
    st = state(fixed)
    st["r_smu"] = 0.0 if message == "require 0 < r_smu ≤ 1" else st["r_smu"]
    change(st)
    with pytest.raises(InvalidInput, match=re.escape(message)):
        UniformConditioning.from_json(json.dumps(st))


def test_json_duplicate_key(fixed):
    text = fixed.to_json()
    with pytest.raises(InvalidInput, match="duplicate field `s`"):
        UniformConditioning.from_json(text[:-1] + ',"s":0.5}')


def set_in(key, **fields):
    return lambda s: s[key].update(fields)


def big_coefficient(key):
    return lambda s: s[key]["coefficients"].__setitem__(3, 1e308)


@pytest.mark.parametrize("change, message", [
    (set_in("point", y_min=-300.0), "y_min and y_max must lie within [-4, 4]"),
    (set_in("panel", y_min=-300.0, y_max=300.0), "y_min and y_max must lie within [-4, 4]"),
    (big_coefficient("smu"), "the anamorphosis variance must be finite"),
    (big_coefficient("panel"), "the anamorphosis variance must be finite"),
    (set_in("smu", z_min=5.0, z_max=1.0), "z_min must be ≤ z_max"),
])
def test_json_refuses_anamorphoses_no_fit_makes(fixed, ana, change, message):
    with pytest.raises(InvalidInput, match=exact(message)):
        UniformConditioning.from_json(edited(fixed, change))
    # The anamorphosis itself is read with the same rules.
    h = json.loads(ana.to_json())
    change({"point": h["fitted"], "smu": h["fitted"], "panel": h["fitted"]})
    with pytest.raises(InvalidInput, match=exact(message)):
        HermiteAnamorphosis.from_json(json.dumps(h))


def test_fit_refuses_values_whose_expansion_overflows():
    z = np.random.default_rng(1).lognormal(0.0, 1.0, 200) * 1e160
    with pytest.raises(InvalidInput, match=exact(INVALID + "the anamorphosis variance must be finite")):
        HermiteAnamorphosis(degree=20).fit(z)
