import math
from pathlib import Path

import numpy as np
import pyarrow as pa
import pytest

import gralven
from gralven import _gralven
from gralven._units import UnitArray
from gralven.errors import InvalidInput

LN2 = math.log(2.0)
X = np.array([[1.0, 2.0, 4.0], [0.1, 5.0, 3.0], [7.0, 7.0, 2.0], [1e-8, 1.0, 1e8]])


def closed(x):
    x = np.asarray(x, dtype=float)
    return x / x.sum(axis=1, keepdims=True)


def message(excinfo):
    return str(excinfo.value)


# --- frame ------------------------------------------------------------------------

ORDER = [
    "closure", "clr", "clr_inverse", "alr", "alr_inverse", "ilr", "ilr_inverse",
    "aitchison_distance", "partition_basis", "replace_below_detection", "perturbation",
    "powering", "aitchison_inner_product", "aitchison_norm", "composition_center",
    "variation_matrix", "total_variance",
]


def test_registration_order_and_reexport():
    names = [n for n in _gralven.__all__ if n in ORDER]
    assert names == ORDER
    start = _gralven.__all__.index("closure")
    assert _gralven.__all__[start:start + len(ORDER)] == ORDER
    for name in ORDER:
        assert getattr(gralven, name) is getattr(_gralven, name)
        assert getattr(gralven, name).__module__ == "_gralven"


@pytest.mark.parametrize("name, signature, doc", [
    ("closure", "(parts, *, total=1.0)", "Rescales each row of parts to sum to `total`."),
    ("clr", "(parts)", "Centerd log-ratio of each row."),
    ("clr_inverse", "(coords)",
     "Compositions of centred log-ratio coordinates: each row of `coords`\n"
     "``(n, D)`` exponentiated and closed to sum 1. Returns an ``(n, D)``\n"
     "float64 array; raises InvalidInput on rows without coordinates."),
    ("alr", "(parts, *, reference=None)",
     "Additive log-ratio against part `reference` (default the last)."),
    ("alr_inverse", "(coords, *, reference=None)",
     "Compositions of additive log-ratio coordinates, closed to sum 1: each\n"
     "row of `coords` ``(n, D - 1)`` holds the log-ratios of the parts to part\n"
     "`reference` (default the last), as `alr` gives them. Returns an\n"
     "``(n, D)`` float64 array; raises InvalidInput when `reference` is not\n"
     "below D."),
    ("ilr", "(parts, *, basis=None)",
     "Isometric log-ratio; `D` parts give `D - 1` coordinates, on `basis` (from\n"
     "`partition_basis`) or the default pivot balances."),
    ("ilr_inverse", "(coords, *, basis=None)",
     "Compositions of isometric log-ratio coordinates, closed to sum 1: each\n"
     "row of `coords` ``(n, D - 1)`` on `basis` (as given to `ilr`) or the\n"
     "default pivot balances. Returns an ``(n, D)`` float64 array, D being\n"
     "the width of `basis` when given; raises InvalidInput on rows without\n"
     "coordinates or with another count than the rows of `basis`."),
    ("powering", "(parts, alpha)",
     "Powering, the simplex scaling: each closed row to the power `alpha`."),
    ("perturbation", "(a, b)", "Perturbation, the simplex sum: the closed product of paired rows."),
    ("aitchison_norm", "(parts)", "Aitchison norm of each row: the length of its clr coordinates."),
    ("aitchison_inner_product", "(a, b)",
     "Aitchison inner product of paired rows: the dot product of their clr\ncoordinates."),
    ("variation_matrix", "(parts, *, weights=None)",
     "Variation matrix: the weighted variance of ``ln(x_i / x_j)`` for each\n"
     "pair of parts; ``(D, D)``, symmetric, zero on the diagonal."),
])
def test_signatures_and_docstrings(name, signature, doc):
    f = getattr(_gralven, name)
    assert f.__text_signature__ == signature
    assert f.__doc__ == doc


def test_long_docstrings():
    lines = gralven.partition_basis.__doc__.split("\n")
    assert lines[0] == "Orthonormal balances of a sequential binary partition, as the `basis` of"
    assert lines[3:6] == ["Parameters", "----------", "signs : array_like of int"]
    assert lines[-2:] == ["InvalidInput", "    If the rows do not form a sequential binary partition."]
    assert gralven.replace_below_detection.__text_signature__ == (
        "(parts, *, detection_limit, fraction=0.65)")
    assert "`fraction \u00d7 detection_limit`" in gralven.replace_below_detection.__doc__


def test_inputs_of_any_form_give_the_same_rows():
    want = gralven.clr(np.array([[1.0, 2.0, 4.0], [3.0, 1.0, 1.0]]))
    np.testing.assert_array_equal(gralven.clr([[1, 2, 4], [3, 1, 1]]), want)
    np.testing.assert_array_equal(gralven.clr(np.array([[1, 2, 4], [3, 1, 1]], dtype=np.int32)), want)
    strided = np.asfortranarray(np.array([[1.0, 9.0, 2.0, 9.0, 4.0], [3.0, 9.0, 1.0, 9.0, 1.0]]))[:, ::2]
    np.testing.assert_array_equal(gralven.clr(strided), want)
    table = gralven.Table({"x": [1.0, 3.0], "y": [2.0, 1.0], "z": [4.0, 1.0]})
    out = gralven.clr(table)
    assert out.shape == (2, 3)
    np.testing.assert_array_equal(out, want)


def test_results_are_new_c_ordered_float64():
    x = np.array([[2.0, 6.0]])
    out = gralven.closure(x)
    assert out.dtype == np.float64 and out.flags.c_contiguous
    assert not np.shares_memory(out, x)
    np.testing.assert_array_equal(x, [[2.0, 6.0]])


@pytest.mark.parametrize("call, label", [
    (lambda: gralven.clr([1, 2, 4]), "compositions"),
    (lambda: gralven.alr_inverse(np.ones((1, 2, 2))), "compositions"),
    (lambda: gralven.ilr([[1, 2, 4]], basis=[1, -1, 0]), "basis"),
    (lambda: gralven.perturbation([1, 2], [[1, 2]]), "a"),
    (lambda: gralven.perturbation([[1, 2]], [1, 2]), "b"),
    (lambda: gralven.aitchison_norm([1, 2]), "parts"),
    (lambda: gralven.composition_center([1, 2]), "parts"),
    (lambda: gralven.replace_below_detection([1, 2], detection_limit=0), "parts"),
])
def test_rows_must_be_two_dimensional(call, label):
    with pytest.raises(InvalidInput) as e:
        call()
    assert message(e) == f"{label} must be a 2-D numeric array"


def test_table_columns():
    with pytest.raises(InvalidInput, match="^column name is not numeric$"):
        gralven.clr(gralven.Table({"x": [1.0], "name": ["a"]}))
    # A null arrives as NaN: refused as a part, spread as a coordinate.
    nulls = gralven.Table(pa.table({"x": pa.array([1.0, None]), "y": [2.0, 3.0]}))
    with pytest.raises(InvalidInput, match="all parts must be positive and finite"):
        gralven.clr(nulls)
    assert np.isnan(gralven.clr_inverse(nulls)[1]).all()


def test_empty_inputs_give_zero_by_zero():
    for f in (gralven.closure, gralven.clr, gralven.alr, gralven.ilr, gralven.clr_inverse,
              gralven.alr_inverse, gralven.ilr_inverse):
        assert f(np.empty((0, 4))).shape == (0, 0)
    # Options that fit no row pass unnoticed without rows.
    assert gralven.alr(np.empty((0, 3)), reference=7).shape == (0, 0)
    assert gralven.ilr(np.empty((0, 3)), basis=[[1.0, -1.0]]).shape == (0, 0)
    assert gralven.aitchison_norm(np.empty((0, 3))).shape == (0,)


def test_first_failing_row_raises_and_nothing_returns():
    rows = [[1, 2], [3, 4], [0, 1], [-1, 1]]
    with pytest.raises(InvalidInput) as e:
        gralven.clr(rows)
    assert message(e) == "invalid composition: all parts must be positive and finite (row 2 of compositions, column 0)"
    assert type(e.value) is gralven.errors.InvalidInput
    assert isinstance(e.value, ValueError)


@pytest.mark.parametrize("call, exc", [
    (lambda: gralven.closure([[2, 6]], total=None), TypeError),
    (lambda: gralven.closure([[2, 6]], 1.0), TypeError),
    (lambda: gralven.closure(), TypeError),
    (lambda: gralven.clr([[1, 2]], basis=None), TypeError),
    (lambda: gralven.alr([[1, 2, 4]], reference=1.5), TypeError),
    (lambda: gralven.alr([[1, 2, 4]], reference=-1), OverflowError),
    (lambda: gralven.alr_inverse([[1, 2]], reference=-1), OverflowError),
    (lambda: gralven.powering([[1, 2]]), TypeError),
    (lambda: gralven.powering([[1, 2]], alpha="2"), TypeError),
    (lambda: gralven.replace_below_detection([[1, 2]]), TypeError),
    (lambda: gralven.replace_below_detection([[1, 2]], detection_limit=1, fraction=None), TypeError),
])
def test_argument_errors(call, exc):
    with pytest.raises(exc):
        call()


def test_option_errors_come_before_rows():
    with pytest.raises(TypeError) as e:
        gralven.alr("not rows", reference="x")
    assert "while processing 'reference'" in getattr(e.value, "__notes__", [])
    with pytest.raises(InvalidInput, match="^basis must be"):
        gralven.ilr([1, 2, 3], basis=[1, 2, 3])
    with pytest.raises(InvalidInput, match="^weights must be finite; drop missing values first$"):
        gralven.composition_center([1, 2, 3], weights=[np.nan, 1.0])


# --- log-ratio functions -----------------------------------------------------------

def test_known_values():
    np.testing.assert_array_equal(gralven.closure([[2, 6]]), [[0.25, 0.75]])
    np.testing.assert_array_equal(gralven.closure([[2, 6]], total=100), [[25.0, 75.0]])
    np.testing.assert_allclose(gralven.clr([[1, 2, 4]]), [[-LN2, 0, LN2]], atol=1e-15)
    np.testing.assert_allclose(gralven.alr([[1, 2, 4]]), [[-2 * LN2, -LN2]])
    np.testing.assert_allclose(gralven.alr([[1, 2, 4]], reference=0), [[LN2, 2 * LN2]])
    np.testing.assert_allclose(gralven.ilr([[1, 2, 4]]), [[-0.49012907, -0.84892845]], atol=1e-8)
    np.testing.assert_allclose(gralven.powering([[1, 2, 3]], 2), [[1 / 14, 4 / 14, 9 / 14]])
    np.testing.assert_allclose(gralven.perturbation([[1, 2, 3]], [[3, 2, 1]]), [[0.3, 0.4, 0.3]])


def test_round_trips():
    want = closed(X)
    np.testing.assert_allclose(gralven.clr_inverse(gralven.clr(X)), want, rtol=1e-12)
    np.testing.assert_allclose(gralven.alr_inverse(gralven.alr(X)), want, rtol=1e-12)
    np.testing.assert_allclose(gralven.ilr_inverse(gralven.ilr(X)), want, rtol=1e-12)
    for r in range(3):
        got = gralven.alr_inverse(gralven.alr(X, reference=r), reference=r)
        np.testing.assert_allclose(got, want, rtol=1e-12)
    basis = gralven.partition_basis([[1, 1, -1], [1, -1, 0]])
    np.testing.assert_allclose(gralven.ilr_inverse(gralven.ilr(X, basis=basis), basis=basis), want,
                               rtol=1e-12)


def test_ilr_default_basis_is_orthonormal():
    # The default basis is the image of the unit vectors of ilr space.
    for d in (2, 3, 6):
        basis = gralven.clr(gralven.ilr_inverse(np.eye(d - 1)))
        np.testing.assert_allclose(basis @ basis.T, np.eye(d - 1), atol=1e-12)
        rng = np.random.default_rng(d)
        x = rng.uniform(0.1, 10, size=(5, d))
        np.testing.assert_allclose(gralven.ilr(x, basis=basis), gralven.ilr(x), atol=1e-12)
        # An isometry: Aitchison distances equal Euclidean distances of coordinates.
        z = gralven.ilr(x)
        np.testing.assert_allclose(gralven.aitchison_distance(x[:-1], x[1:]),
                                   np.linalg.norm(z[:-1] - z[1:], axis=1), rtol=1e-12)


def test_partition_basis():
    b = gralven.partition_basis([[1, 1, -1], [1, -1, 0]])
    assert b.shape == (2, 3) and b.dtype == np.float64
    np.testing.assert_allclose(b, [[0.408248290463863, 0.408248290463863, -0.816496580927726],
                                   [0.7071067811865476, -0.7071067811865476, 0.0]], atol=1e-15)
    np.testing.assert_array_equal(gralven.partition_basis(np.array([[1, -1, 0], [1, 1, -1]])), b[::-1])
    np.testing.assert_allclose(gralven.ilr(X, basis=b), gralven.ilr(X)[:, ::-1], rtol=1e-12)
    np.testing.assert_array_equal(gralven.partition_basis(((1, -1),)), [[2 ** -0.5, -(2 ** -0.5)]])


@pytest.mark.parametrize("signs, exc, text", [
    ([[1, -1, 0], [1, 0, -1]], InvalidInput,
     "invalid parameters: the signs are not a sequential binary partition: balances overlap"),
    ([[1, 1, -1], [1, -1]], InvalidInput,
     "invalid parameters: a partition of D parts has D - 1 rows of D signs"),
    ([[1]], InvalidInput, "invalid parameters: a partition of D parts has D - 1 rows of D signs"),
    ([[1, 1, 0], [1, -1, 0]], InvalidInput,
     "invalid parameters: each balance needs signs 1, -1 or 0, with at least one 1 and one -1"),
    ([[1.0, 1.0, -1.0], [1.0, -1.0, 0.0]], TypeError, None),
    (np.array([[1.0, -1.0]]), TypeError, None),
    ("1-1", TypeError, None),
    (["1-", "-1"], TypeError, None),
    ([[1, -1, 0], [1, 1, 128]], OverflowError, None),
    ([[1, -1, 0], [1, 1, -129]], OverflowError, None),
])
def test_partition_basis_errors(signs, exc, text):
    with pytest.raises(exc) as e:
        gralven.partition_basis(signs)
    if text:
        assert message(e) == text


@pytest.mark.parametrize("call, text", [
    (lambda: gralven.alr([[1, 2, 4]], reference=3),
     "invalid parameters: reference 3 is not one of 3 parts"),
    (lambda: gralven.alr([[1]]), "invalid composition: need \u2265 2 parts"),
    (lambda: gralven.ilr([[1]]), "invalid composition: need \u2265 2 parts"),
    (lambda: gralven.clr(np.empty((2, 0))), "invalid composition: empty composition"),
    (lambda: gralven.clr_inverse(np.empty((2, 0))), "invalid parameters: empty coordinates"),
    (lambda: gralven.ilr_inverse(np.empty((2, 0))), "invalid parameters: empty coordinates"),
    (lambda: gralven.alr_inverse([[1.0, 2.0]], reference=3),
     "invalid parameters: reference 3 is not one of 3 parts"),
    (lambda: gralven.ilr([[1, 0, 2, 3]], basis=[[1, -1, 0]]),
     "invalid parameters: the basis has 3 parts, the composition 4"),
    (lambda: gralven.ilr_inverse([[1.0, 2.0]], basis=[[1, -1, 0]]),
     "invalid parameters: expected 1 coordinates, got 2"),
    (lambda: gralven.ilr_inverse([[1.0, 2.0]], basis=np.empty((0, 3))),
     "invalid parameters: expected 0 coordinates, got 2"),
    (lambda: gralven.perturbation([[1, 2, 3]] * 3, [[1, 2, 3]] * 2), "b: expected 3 values, got 2"),
    (lambda: gralven.perturbation([[1, 2, 3]], [[1, 2, 3, 4]]),
     "invalid parameters: 3 parts against 4"),
    (lambda: gralven.powering([[1, 9]], 400),
     "invalid composition: all parts must be positive and finite (row 0 of compositions, column 0)"),
])
def test_log_ratio_errors(call, text):
    with pytest.raises(InvalidInput) as e:
        call()
    assert message(e) == text


def test_inverse_edges():
    np.testing.assert_array_equal(gralven.alr_inverse(np.empty((2, 0))), [[1.0], [1.0]])
    np.testing.assert_array_equal(gralven.alr_inverse([[1000.0, 0.0]]), [[1.0, 0.0, 0.0]])
    assert np.isnan(gralven.ilr_inverse([[np.nan, 1.0]])).all()


# --- metrics and summaries ------------------------------------------------------------

def test_metrics_known_values():
    np.testing.assert_allclose(gralven.aitchison_norm([[1, 2, 4], [5, 5, 5]]), [0.9802581434685471, 0])
    np.testing.assert_array_equal(gralven.aitchison_norm([[5.0]]), [0.0])
    np.testing.assert_allclose(gralven.aitchison_inner_product([[1, 2, 4]], [[4, 2, 1]]),
                               [-0.9609060278364028])
    d = gralven.aitchison_distance([[1, 2, 4], [1, 2, 4]], [[4, 2, 1], [2, 4, 8]])
    np.testing.assert_allclose(d, [1.9605162869370942, 0.0])
    assert d[1] == 0.0


def test_distance_invariant_to_closure_and_perturbation():
    rng = np.random.default_rng(7)
    a, b = rng.uniform(0.01, 5, size=(2, 6, 4))
    p = rng.uniform(0.01, 5, size=(6, 4))
    d = gralven.aitchison_distance(a, b)
    np.testing.assert_allclose(gralven.aitchison_distance(gralven.closure(a, total=100), b), d, rtol=1e-12)
    np.testing.assert_allclose(
        gralven.aitchison_distance(gralven.perturbation(a, p), gralven.perturbation(b, p)), d, rtol=1e-12)
    np.testing.assert_allclose(gralven.aitchison_inner_product(a, a), gralven.aitchison_norm(a) ** 2,
                               rtol=1e-12)


@pytest.mark.parametrize("call, text", [
    (lambda: gralven.aitchison_distance([[1, 2, 3]], [[1, 2, 3, 4]]), "invalid parameters: length mismatch"),
    (lambda: gralven.aitchison_inner_product([[1, 2, 3]], [[1, 2, 3, 4]]),
     "invalid parameters: 3 parts against 4"),
    (lambda: gralven.aitchison_distance([[1, 2]] * 2, [[1, 2]] * 3), "b: expected 2 values, got 3"),
    # Rows of parts but no rows: the fault is the missing rows, whatever the width.
    (lambda: gralven.composition_center(np.empty((0, 3))), "invalid composition: no rows in parts"),
    (lambda: gralven.variation_matrix(np.empty((0, 5)), weights=[]), "invalid composition: no rows in parts"),
    (lambda: gralven.total_variance(gralven.Table({"cu": [], "zn": []})),
     "invalid composition: no rows in parts"),
    (lambda: gralven.total_variance(np.empty((0, 0))), "invalid composition: no rows in parts"),
    (lambda: gralven.total_variance([[1.0], [2.0]]),
     "invalid composition: need rows of at least 2 parts each"),
    (lambda: gralven.variation_matrix([[1, 2], [1, 0]]),
     "invalid composition: all parts must be positive and finite (row 1 of parts, column 1)"),
    (lambda: gralven.composition_center([[1, 2], [2, 1]], weights=[0, 0]),
     "invalid parameters: weights must be non-negative with a positive sum"),
    (lambda: gralven.composition_center([[1, 2], [2, 1], [1, 1]], weights=[1, 1]),
     "invalid parameters: 2 weights for 3 rows"),
    (lambda: gralven.total_variance([[1, 2]], weights=[[1.0]]), "weights must be a 1-D numeric array"),
])
def test_metric_errors(call, text):
    with pytest.raises(InvalidInput) as e:
        call()
    assert message(e) == text


def test_center_variation_total_variance():
    rows = [[1, 2, 4], [4, 2, 1]]
    np.testing.assert_allclose(gralven.composition_center(rows), [1 / 3] * 3)
    weighted = gralven.composition_center(rows, weights=[3, 1])
    np.testing.assert_allclose(weighted, [0.2265409, 0.3203772, 0.4530818], atol=1e-7)
    np.testing.assert_allclose(gralven.composition_center(rows, weights=np.array([0.75, 0.25])), weighted,
                               rtol=1e-15)
    t = gralven.variation_matrix(rows)
    l2 = LN2 ** 2
    np.testing.assert_allclose(t, [[0, l2, 4 * l2], [l2, 0, l2], [4 * l2, l2, 0]], atol=1e-15)
    np.testing.assert_array_equal(t, t.T)
    assert np.all(np.diag(t) == 0)
    tv = gralven.total_variance(rows)
    assert type(tv) is float
    assert tv == pytest.approx(2 * l2, rel=1e-13)
    assert gralven.total_variance([[1, 2, 4]]) == 0.0
    np.testing.assert_array_equal(gralven.variation_matrix(rows, weights=[1, 0]), np.zeros((3, 3)))
    np.testing.assert_allclose(gralven.composition_center(rows, weights=[1, 0]), closed([[1, 2, 4]])[0])


def test_total_variance_is_summed_clr_variance():
    rng = np.random.default_rng(3)
    x = rng.uniform(0.1, 9, size=(40, 5))
    w = rng.uniform(0, 2, size=40)
    z = gralven.clr(x)
    mean = np.average(z, axis=0, weights=w)
    want = np.average((z - mean) ** 2, axis=0, weights=w).sum()
    assert gralven.total_variance(x, weights=w) == pytest.approx(want, rel=1e-12)


# --- replacement below detection -------------------------------------------------

def test_replacement_values():
    out = gralven.replace_below_detection([[50, 0.005, 49.995]], detection_limit=0.01)
    assert type(out) is np.ndarray
    assert out.tolist() == [[49.99924996249812, 0.006500000000000001, 49.99425003750187]]
    np.testing.assert_allclose(gralven.replace_below_detection([[60, 0, 30, 10]], detection_limit=0.5),
                               [[59.805, 0.325, 29.9025, 9.9675]])
    assert gralven.replace_below_detection([[0.5, 9.5]], detection_limit=0.5).tolist() == [[0.5, 9.5]]
    np.testing.assert_allclose(gralven.replace_below_detection([[0.2, 0.5]], detection_limit=[0.5, 0.5],
                                                               fraction=0.65), [[0.325, 0.375]])
    # Per-part limits, from any iterable; -0.0 counts as zero.
    got = gralven.replace_below_detection([[-0.0, 4.0, 6.0]], detection_limit=iter([1, 0, 0]), fraction=0.5)
    np.testing.assert_allclose(got, [[0.5, 3.8, 5.7]])
    assert gralven.replace_below_detection(np.empty((0, 3)), detection_limit=1, fraction=0).shape == (0, 0)


@pytest.mark.parametrize("parts, limit, fraction, text", [
    ([[0.1, 0.2]], 1, 0.65, "invalid composition: the replacements would exceed the row total (row 0 of parts)"),
    ([[0, 0, 5]], [0, 0, 6], 0.65,
     "invalid composition: the replacements would exceed the row total (row 0 of parts)"),
    ([[0.1, 0.2]], [1, 0.1], 0.65,
     "invalid composition: the replacements would exceed the row total (row 0 of parts)"),
    ([[1, 2]], 0.1, 0.0, "invalid parameters: fraction must be in (0, 1) and limits non-negative"),
    ([[1, 2]], 0.1, 1.0, "invalid parameters: fraction must be in (0, 1) and limits non-negative"),
    ([[1, 2]], 0.1, float("nan"), "invalid parameters: fraction must be in (0, 1) and limits non-negative"),
    ([[1, 2]], [0.1, -1], 0.5, "invalid parameters: fraction must be in (0, 1) and limits non-negative"),
    ([[1, -2]], 0.1, 0.5, "invalid composition: parts must be non-negative and finite (row 0 of parts, column 1)"),
    ([[1, 2, 3, 4]], [1, 1, 1], 0.5, "invalid parameters: 3 detection limits for 4 parts"),
    ([[1, 2]], None, 0.5, "detection_limit must be numbers or texts such as '0.01 g/t'"),
    ([[1, 2]], [1, None], 0.5, "detection_limit must be a number or text such as '150 ft'"),
])
def test_replacement_errors(parts, limit, fraction, text):
    with pytest.raises(InvalidInput) as e:
        gralven.replace_below_detection(parts, detection_limit=limit, fraction=fraction)
    assert message(e) == text


def test_replacement_units():
    plain = np.array([[0.0, 20.0, 80.0]])
    with pytest.raises(InvalidInput) as e:
        gralven.replace_below_detection(plain, detection_limit="10 ppm")
    assert message(e) == ("detection_limit is in ppm, but the data have no unit to convert it to; "
                          "declare theirs")
    tagged = UnitArray(plain, "%")
    out = gralven.replace_below_detection(tagged, detection_limit="10000 ppm")
    assert isinstance(out, UnitArray) and out.unit == "%"
    np.testing.assert_allclose(np.asarray(out)[0, 0], 0.65)
    with pytest.raises(InvalidInput, match="^detection_limit: "):
        gralven.replace_below_detection(tagged, detection_limit="1 m")

    table = gralven.Table({"a": [0.0, 1.0], "b": [5.0, 4.0]})
    same = table.with_units({"a": "g/t", "b": "g/t"})
    out = gralven.replace_below_detection(same, detection_limit="0.5 ppm")
    assert isinstance(out, UnitArray) and out.unit == "g/t"
    np.testing.assert_allclose(np.asarray(out), [[0.325, 4.675], [1.0, 4.0]])
    # g/t and ppm are one unit under two names: the same numbers, but no one unit text.
    out = gralven.replace_below_detection(table.with_units({"a": "g/t", "b": "ppm"}), detection_limit=0.5)
    assert type(out) is np.ndarray
    np.testing.assert_array_equal(out, gralven.replace_below_detection(table, detection_limit=0.5))


def test_large_inputs_match_small_ones():
    # Large calls run in parallel without the interpreter lock: same values,
    # and the first failing row still decides the error.
    rng = np.random.default_rng(11)
    x = rng.uniform(0.01, 10, size=(60000, 5))
    z = gralven.ilr(x)
    parts = [gralven.ilr(x[i:i + 1000]) for i in range(0, len(x), 1000)]
    np.testing.assert_array_equal(z, np.vstack(parts))
    np.testing.assert_array_equal(gralven.clr(x)[123], gralven.clr(x[123:124])[0])
    bad = x.copy()
    bad[50000] = 0.0
    bad[59000, 1] = -1.0
    with pytest.raises(InvalidInput, match="the replacements would exceed the row total"):
        gralven.replace_below_detection(bad, detection_limit=0.1)
    bad[10, 0] = np.nan
    with pytest.raises(InvalidInput, match="parts must be non-negative and finite"):
        gralven.replace_below_detection(bad, detection_limit=0.1)


# --- units of a Table's columns ----------------------------------------------------

# Assays as labs report them: silver in ppm beside lead and zinc in %.
ASSAYS = {"ag": [15.0, 2.4, 0.8, 120.0], "pb": [0.9, 0.05, 1.2, 3.1], "zn": [6.6, 0.31, 2.2, 11.0]}
ASSAY_UNITS = {"ag": "ppm", "pb": "%", "zn": "%"}


def assay_table(units=ASSAY_UNITS, data=ASSAYS):
    return gralven.Table(data).with_units(units)


def in_ppm(data=ASSAYS, units=ASSAY_UNITS):
    # The same assays in one unit, converted here rather than by the library.
    per_ppm = {"ppm": 1.0, "g/t": 1.0, "%": 1e4}
    return np.column_stack([np.asarray(data[c]) * per_ppm[units[c]] for c in data])


ROW_TOOLS = {
    "closure": lambda x: gralven.closure(x, total=100),
    "clr": gralven.clr,
    "alr": lambda x: gralven.alr(x, reference=0),
    "ilr": gralven.ilr,
    "powering": lambda x: gralven.powering(x, 0.5),
    "aitchison_norm": gralven.aitchison_norm,
    "composition_center": lambda x: gralven.composition_center(x, weights=[1, 2, 1, 3]),
    "variation_matrix": gralven.variation_matrix,
    "total_variance": gralven.total_variance,
    "perturbation a": lambda x: gralven.perturbation(x, [[1.0, 2.0, 3.0]] * 4),
    "perturbation b": lambda x: gralven.perturbation([[1.0, 2.0, 3.0]] * 4, x),
    "aitchison_distance": lambda x: gralven.aitchison_distance(x, [[1.0, 2.0, 3.0]] * 4),
    "aitchison_inner_product": lambda x: gralven.aitchison_inner_product([[1.0, 2.0, 3.0]] * 4, x),
}


@pytest.mark.parametrize("tool", ROW_TOOLS.values(), ids=ROW_TOOLS.keys())
def test_mixed_unit_tables_are_read_in_one_unit(tool):
    mixed = assay_table()
    want = tool(in_ppm())
    np.testing.assert_allclose(tool(mixed), want, rtol=1e-12, atol=1e-15)
    # The library's own conversion gives the very same numbers.
    converted = mixed.convert_units("pb", to="ppm").convert_units("zn", to="ppm")
    np.testing.assert_array_equal(tool(mixed), tool(converted))


def test_mixed_unit_closure_against_numpy():
    mixed = assay_table()
    x = in_ppm()
    np.testing.assert_allclose(gralven.closure(mixed), x / x.sum(axis=1, keepdims=True), rtol=1e-14)
    # Paired tables whose units differ, column by column and in the unit each
    # is read in, are the same compositions.
    in_percent = mixed.convert_units("ag", to="%")
    np.testing.assert_allclose(gralven.aitchison_distance(mixed, in_percent), np.zeros(4), atol=1e-14)
    np.testing.assert_allclose(gralven.perturbation(mixed, in_percent), gralven.powering(x, 2.0),
                               rtol=1e-13)


@pytest.mark.parametrize("units, data", [
    ({"ag": "%", "pb": "%", "zn": "%"}, ASSAYS),
    ({"ag": "g/t", "pb": "ppm", "zn": "g/t"}, ASSAYS),
    (None, ASSAYS),
])
@pytest.mark.parametrize("tool", ROW_TOOLS.values(), ids=ROW_TOOLS.keys())
def test_one_unit_tables_and_arrays_keep_their_numbers(tool, units, data):
    table = gralven.Table(data) if units is None else gralven.Table(data).with_units(units)
    plain = np.column_stack([data[c] for c in data])
    np.testing.assert_array_equal(tool(table), tool(plain))
    if units is not None and len(set(units.values())) == 1:
        unit = next(iter(units.values()))
        np.testing.assert_array_equal(tool(UnitArray(plain, unit)), tool(plain))


def replaced_by_hand(x, limits, fraction):
    # Multiplicative replacement of one row, every number in one unit.
    below = x < limits
    total, replaced = x.sum(), (fraction * limits[below]).sum()
    return np.where(below, fraction * limits, x * (total - replaced) / x[~below].sum())


@pytest.mark.parametrize("limits", [
    ["0.2 ppm", "0.001 %", "0.01 %"],
    [0.2, 0.001, 0.01],
    ["0.2 g/t", "10 ppm", "100 ppm"],
])
def test_replacement_sums_mixed_units_in_one(limits):
    data = {"ag": [0.1, 8.0, 2.0], "pb": [0.0, 0.5, 0.2], "zn": [3.4, 6.0, 1.5]}
    table = assay_table(data=data)
    out = gralven.replace_below_detection(table, detection_limit=limits)
    # Parts in ppm and % have no one unit: the result is plain, each column in its own.
    assert type(out) is np.ndarray
    to_ppm = np.array([1.0, 1e4, 1e4])
    x = in_ppm(data)
    limits_ppm = np.array([0.2, 10.0, 100.0])
    for i in range(3):
        want = replaced_by_hand(x[i], limits_ppm, 0.65) / to_ppm
        np.testing.assert_allclose(out[i], want, rtol=1e-13)
    # Nothing below: the rows come back exactly as they were.
    np.testing.assert_array_equal(out[1:], np.column_stack([data[c] for c in data])[1:])


@pytest.mark.parametrize("call, text", [
    (lambda t: gralven.clr(t),
     "compositions: column `pb` has no unit, but `ag` is in ppm; give every column its unit "
     "(with_units)"),
    (lambda t: gralven.composition_center(t),
     "parts: column `pb` has no unit, but `ag` is in ppm; give every column its unit (with_units)"),
    (lambda t: gralven.replace_below_detection(t, detection_limit=0.1),
     "parts: column `pb` has no unit, but `ag` is in ppm; give every column its unit (with_units)"),
    (lambda t: gralven.perturbation([[1, 2, 3]], t),
     "b: column `pb` has no unit, but `ag` is in ppm; give every column its unit (with_units)"),
])
def test_a_unit_beside_no_unit_is_refused(call, text):
    table = gralven.Table({"ag": [15.0], "pb": [0.9], "zn": [6.6]}).with_units({"ag": "ppm", "zn": "%"})
    with pytest.raises(InvalidInput) as e:
        call(table)
    assert message(e) == text


@pytest.mark.parametrize("data, text", [
    ({"ag": UnitArray([15.0], "ppm"), "from": UnitArray([3.0], "m")},
     "compositions: columns `ag` and `from`: cannot convert length (m) to grade (ppm); pass only "
     "the parts of one composition, or correct their units with with_units"),
    ({"ag": UnitArray([15.0], "ppm"), "zn": UnitArray([6.6], "ratio")},
     "compositions: columns `ag` and `zn`: cannot convert ratio (ratio) to grade (ppm); pass only "
     "the parts of one composition, or correct their units with with_units"),
    ({"ag": UnitArray([15.0], "ppm"), "zn": UnitArray([6.6], "wt%")},
     "compositions: the unit `wt%` of column `zn` is not understood; correct it with with_units"),
    ({"a": [1.0], "b": [2.0], "c": [3.0], "ag": UnitArray([15.0], "ppm"), "d": [1.0], "e": [1.0],
      "f": [1.0], "g": [1.0]},
     "compositions: columns `a`, `b`, `c`, `d`, `e` and 2 more have no unit, but `ag` is in ppm; "
     "give every column its unit (with_units)"),
])
def test_units_that_cannot_be_put_in_one_are_refused(data, text):
    with pytest.raises(InvalidInput) as e:
        gralven.closure(gralven.Table(data))
    assert message(e) == text


# --- errors that say where -----------------------------------------------------------

# --- parts at the edges of doubles -----------------------------------------------------

# NumPy's references work on logarithms, which np.log takes exactly of any
# positive double, subnormal or huge; compositions come back through a
# softmax, shifted by the largest logarithm.
def clr_np(x):
    logs = np.log(x)
    return logs - logs.mean(axis=1, keepdims=True)


def pivot_np(x):
    d = x.shape[1]
    basis = np.zeros((d - 1, d))
    for k in range(1, d):
        q = math.sqrt(k / (k + 1))
        basis[k - 1, :k], basis[k - 1, k] = q / k, -q
    return clr_np(x) @ basis.T


def variation_np(x):
    logs = np.log(x)
    d = x.shape[1]
    return np.array([[np.var(logs[:, i] - logs[:, j]) for j in range(d)] for i in range(d)])


def softmax_np(logs):
    e = np.exp(logs - logs.max(axis=-1, keepdims=True))
    return e / e.sum(axis=-1, keepdims=True)


@pytest.fixture(scope="module")
def drillhole_parts():
    # Positive rows of real spread: the Tom Zone midpoints' offsets from their
    # lowest corner, in metres (1 m to a few km), and a second set beside them.
    d = np.load(Path(__file__).parents[1] / "modeling" / "data" / "tom_zone_unit.npz")
    x = d["points"] - d["points"].min(axis=0) + 1.0
    pick = np.random.default_rng(3).choice(len(x), 600, replace=False)
    return x[pick[:300]], x[pick[300:]]


# (our call on the rows x beside the rows y, NumPy's)
SCALE_FREE = {
    "clr": (lambda x, y: gralven.clr(x), lambda x, y: clr_np(x)),
    "alr": (lambda x, y: gralven.alr(x), lambda x, y: np.log(x[:, :-1]) - np.log(x[:, -1:])),
    "alr reference": (lambda x, y: gralven.alr(x, reference=0),
                      lambda x, y: np.log(x[:, 1:]) - np.log(x[:, :1])),
    "ilr": (lambda x, y: gralven.ilr(x), lambda x, y: pivot_np(x)),
    "aitchison_norm": (lambda x, y: gralven.aitchison_norm(x), lambda x, y: np.linalg.norm(clr_np(x), axis=1)),
    "aitchison_distance": (lambda x, y: gralven.aitchison_distance(x, y),
                           lambda x, y: np.linalg.norm(clr_np(x) - clr_np(y), axis=1)),
    "aitchison_inner_product": (lambda x, y: gralven.aitchison_inner_product(y, x),
                                lambda x, y: (clr_np(x) * clr_np(y)).sum(axis=1)),
    "variation_matrix": (lambda x, y: gralven.variation_matrix(x), lambda x, y: variation_np(x)),
    "total_variance": (lambda x, y: gralven.total_variance(x, weights=np.ones(len(x))),
                       lambda x, y: variation_np(x).sum() / (2 * x.shape[1])),
    "composition_center": (lambda x, y: gralven.composition_center(x),
                           lambda x, y: softmax_np(np.log(x).mean(axis=0))),
    # Powering between the composition and the centre of the simplex, and beyond it.
    "powering between": (lambda x, y: gralven.powering(x, 0.5), lambda x, y: softmax_np(0.5 * np.log(x))),
    "powering beyond": (lambda x, y: gralven.powering(x, 3.0), lambda x, y: softmax_np(3.0 * np.log(x))),
    "powering opposite": (lambda x, y: gralven.powering(x, -2.0), lambda x, y: softmax_np(-2.0 * np.log(x))),
    "perturbation": (lambda x, y: gralven.perturbation(x, y), lambda x, y: softmax_np(np.log(x) + np.log(y))),
}
# Whole rows scaled by one power of two, and rows whose parts lie far apart:
# the first column subnormal beside the others; one beside 1e300.
SCALES = {"subnormal": [-1070] * 3, "tiny": [-1050] * 3, "huge": [1010] * 3, "near max": [1013] * 3,
          "subnormal beside normal": [-1070, 0, 0], "subnormal beside huge": [-1070, 0, 990]}
# Results a double cannot hold where the parts lie that far apart (a closed
# part below 2^-1074): refused, naming where.
APART = {"subnormal beside normal", "subnormal beside huge"}
BEYOND = {"powering beyond": APART, "powering opposite": APART, "perturbation": APART,
          "composition_center": {"subnormal beside huge"}}


@pytest.mark.parametrize("scale", SCALES.keys())
@pytest.mark.parametrize("tool", SCALE_FREE.keys())
def test_parts_at_any_scale_give_finite_results(drillhole_parts, tool, scale):
    # Rows of metres scaled by powers of two: 2^-1070 m is about 1e-320,
    # 2^1013 m reaches 1e308. NumPy's logarithms of 1e308 are only good to
    # about 1e-13, hence the tolerance.
    ours, numpys = SCALE_FREE[tool]
    x, y = (np.ldexp(rows, SCALES[scale]) for rows in drillhole_parts)
    assert np.isfinite(x).all() and (x > 0).all()
    if scale in BEYOND.get(tool, ()):
        with pytest.raises(InvalidInput, match=r"^invalid composition: all parts must be positive and "
                                               r"finite \((row 0 of (compositions|a and b), )?column \d"):
            ours(x, y)
        return
    got = np.asarray(ours(x, y))
    assert np.isfinite(got).all()
    np.testing.assert_allclose(got, numpys(x, y), rtol=1e-10, atol=1e-11)


def test_rows_spanning_the_whole_range_of_doubles():
    tiny, huge = 5e-324, 1.7e308
    rows = np.array([[tiny, huge, 1.0], [1e-320, 2e-320, 1e308], [tiny, tiny, tiny]])
    # NumPy's logarithm is exact to rounding on these; no ratio of them is.
    want = clr_np(rows)
    assert np.isfinite(want).all()
    np.testing.assert_allclose(gralven.clr(rows), want, rtol=1e-15, atol=1e-12)
    np.testing.assert_array_equal(gralven.clr(rows)[2], [0.0, 0.0, 0.0])
    np.testing.assert_allclose(gralven.aitchison_norm(rows), np.linalg.norm(want, axis=1), rtol=1e-15)
    # Closed parts that a double can hold come back; those it cannot are 0.
    np.testing.assert_array_equal(gralven.closure(rows[:1]), [[0.0, 1.0, 1.0 / huge]])
    np.testing.assert_allclose(gralven.closure([[1e-320, 1e5]], total=1e10)[0, 0],
                               np.float64(1e-320) * 1e5, rtol=1e-3)


@pytest.mark.parametrize("call, text", [
    # A result part too small for a double, though every input part is fine.
    (lambda: gralven.powering([[1e-320, 1.0, 1e308]], 1.0),
     "all parts must be positive and finite (row 0 of compositions, column 0)"),
    (lambda: gralven.perturbation([[1.0, 2.0], [1e-300, 1.0]], [[1.0, 2.0], [1e-300, 1.0]]),
     "all parts must be positive and finite (row 1 of a and b, column 0)"),
    (lambda: gralven.perturbation([[1.0, 2.0], [1e-300, 1.0]],
                                  gralven.Table({"cu": [1.0, 1e-300], "zn": [2.0, 1.0]})),
     'all parts must be positive and finite (row 1 of a and b, column "cu")'),
    # The part that spoils a product is named in the argument that holds it.
    (lambda: gralven.perturbation([[1.0, -1.0]], [[1.0, 2.0]]),
     "all parts must be positive and finite (row 0 of a, column 1)"),
    (lambda: gralven.perturbation([[1.0, 2.0]], [[1.0, -2.0]]),
     "all parts must be positive and finite (row 0 of b, column 1)"),
    (lambda: gralven.perturbation([[-1.0, 2.0]], [[0.0, 2.0]]),
     "all parts must be positive and finite (row 0 of b, column 0)"),
    (lambda: gralven.perturbation([[np.inf, 2.0]], [[-1.0, 2.0]]),
     "all parts must be positive and finite (row 0 of a, column 0)"),
])
def test_results_beyond_doubles_are_refused_where_they_lie(call, text):
    with pytest.raises(InvalidInput) as e:
        call()
    assert message(e) == "invalid composition: " + text


def test_products_beyond_doubles_still_close():
    np.testing.assert_allclose(gralven.perturbation([[1e-200, 1e-200], [1e200, 1e200]],
                                                    [[1e-200, 3e-200], [1e200, 3e200]]),
                               [[0.25, 0.75], [0.25, 0.75]], rtol=1e-15)
    np.testing.assert_allclose(gralven.perturbation([[-1.0, -2.0]], [[-1.0, -2.0]]), [[0.2, 0.8]], rtol=1e-15)
    np.testing.assert_array_equal(gralven.powering([[3.0, 3.0]], 5000.0), [[0.5, 0.5]])
    # A closed part too small for a double whose root is not.
    np.testing.assert_allclose(gralven.powering([[1e-320, 1e5]], 0.5),
                               [[math.sqrt(1e-320) / math.sqrt(1e5), 1.0]], rtol=1e-12)


ALL_PARTS = "all parts must be positive and finite"
# (call on the rows x and a same-shaped array of ones, message, operand named)
WHOLE_TABLE_TOOLS = {
    "closure": (lambda x, one: gralven.closure(x), ALL_PARTS, "compositions"),
    "clr": (lambda x, one: gralven.clr(x), ALL_PARTS, "compositions"),
    "alr": (lambda x, one: gralven.alr(x, reference=1), ALL_PARTS, "compositions"),
    "ilr": (lambda x, one: gralven.ilr(x), ALL_PARTS, "compositions"),
    "ilr basis": (lambda x, one: gralven.ilr(x, basis=gralven.partition_basis([[1, 1, -1], [1, -1, 0]])),
                  ALL_PARTS, "compositions"),
    "powering": (lambda x, one: gralven.powering(x, 2), ALL_PARTS, "compositions"),
    "perturbation a": (lambda x, one: gralven.perturbation(x, one), ALL_PARTS, "a"),
    "perturbation b": (lambda x, one: gralven.perturbation(one, x), ALL_PARTS, "b"),
    "aitchison_norm": (lambda x, one: gralven.aitchison_norm(x), ALL_PARTS, "parts"),
    "aitchison_distance a": (lambda x, one: gralven.aitchison_distance(x, one), ALL_PARTS, "a"),
    "aitchison_distance b": (lambda x, one: gralven.aitchison_distance(one, x), ALL_PARTS, "b"),
    "aitchison_inner_product": (lambda x, one: gralven.aitchison_inner_product(one, x), ALL_PARTS, "b"),
    "composition_center": (lambda x, one: gralven.composition_center(x), ALL_PARTS, "parts"),
    "variation_matrix": (lambda x, one: gralven.variation_matrix(x, weights=np.ones(len(one))),
                         ALL_PARTS, "parts"),
    "total_variance": (lambda x, one: gralven.total_variance(x), ALL_PARTS, "parts"),
    "replace_below_detection": (lambda x, one: gralven.replace_below_detection(x, detection_limit=0.01),
                                "parts must be non-negative and finite", "parts"),
}


@pytest.mark.parametrize("n", [1000, 12000])
@pytest.mark.parametrize("as_table", [False, True], ids=["array", "table"])
@pytest.mark.parametrize("tool, text, operand", WHOLE_TABLE_TOOLS.values(), ids=WHOLE_TABLE_TOOLS.keys())
def test_bad_parts_are_named_by_row_and_column(tool, text, operand, as_table, n):
    # Every function names the argument, the row and the column at fault; large
    # inputs run in parallel, and the first bad row is still the one named.
    x = np.random.default_rng(n).uniform(0.5, 10.0, size=(n, 3))
    x[417, 2] = -1.0
    x[n - 1, 0] = -2.0
    column = "2"
    if as_table:
        x = gralven.Table({"cu": x[:, 0], "pb": x[:, 1], "zn": x[:, 2]})
        column = '"zn"'
    with pytest.raises(InvalidInput) as e:
        tool(x, np.ones((n, 3)))
    assert message(e) == f"invalid composition: {text} (row 417 of {operand}, column {column})"


def test_rows_at_fault_as_a_whole_are_named():
    rows = [[5.0, 5.0], [4.0, 6.0], [0.05, 0.1]]
    with pytest.raises(InvalidInput) as e:
        gralven.replace_below_detection(rows, detection_limit=[1.0, 0.1])
    assert message(e) == "invalid composition: the replacements would exceed the row total (row 2 of parts)"
