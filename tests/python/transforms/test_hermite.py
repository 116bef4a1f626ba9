import json
import re

import numpy as np
import pyarrow as pa
import pytest

import gralven
from gralven._units import UnitArray
from gralven.errors import InvalidInput, MissingColumn


class _Api:
    """The module's functions, or their test registration until they are wired in."""

    def __getattr__(self, name):
        if hasattr(gralven, name):
            return getattr(gralven, name)
        return getattr(gralven._gralven._testing, name)


@pytest.fixture
def api():
    return _Api()


@pytest.fixture
def grades():
    return np.random.default_rng(7).lognormal(0.0, 0.8, 400)


def exact(text):
    return "^" + re.escape(text) + "$"


NOT_FITTED = exact("HermiteAnamorphosis is not fitted; call fit first")


# ---- HermiteAnamorphosis -------------------------------------------------------------------


def test_fit_reproduces_moments_and_round_trips(api, grades):
    h = api.HermiteAnamorphosis()
    assert h.fit(grades) is h
    assert json.loads(h.to_json())["degree"] == 30
    # phi_0 is the mean of the empirical anamorphosis; the truncated variance
    # cannot exceed the data's.
    assert h.mean_ == pytest.approx(grades.mean(), rel=1e-9)
    assert 0.9 * grades.var() < h.variance_ <= grades.var()
    np.testing.assert_allclose(h.variance_, np.sum(h.coefficients_[1:] ** 2), rtol=1e-14)
    y = h.transform(grades)
    assert type(y) is np.ndarray and y.dtype == np.float64 and y.shape == grades.shape
    order = np.argsort(grades)
    assert np.all(np.diff(y[order]) >= 0)
    # Inside the validity interval forward and back are inverse.
    inner = (grades > np.quantile(grades, 0.1)) & (grades < np.quantile(grades, 0.9))
    np.testing.assert_allclose(h.inverse_transform(y)[inner], grades[inner], rtol=1e-6)
    np.testing.assert_array_equal(api.HermiteAnamorphosis().fit_transform(grades), y)


def test_weights_and_data_columns(api):
    values = np.array([1.0, 2.0, 3.0, 10.0])
    weights = np.array([1.0, 1.0, 1.0, 3.0])
    h = api.HermiteAnamorphosis(degree=8).fit("cu", weights="w", data={"cu": values, "w": weights})
    assert h.mean_ == pytest.approx(np.average(values, weights=weights), rel=1e-9)
    with pytest.raises(MissingColumn):
        api.HermiteAnamorphosis().fit("au", data={"cu": values})
    with pytest.raises(InvalidInput, match=exact("weights: expected 4 values, got 2")):
        api.HermiteAnamorphosis().fit(values, weights=[1.0, 2.0])
    with pytest.raises(InvalidInput, match=exact("invalid parameters: weights sum ≤ 0")):
        api.HermiteAnamorphosis().fit(values, weights=np.zeros(4))


@pytest.mark.parametrize(
    "kwargs, values, message",
    [
        ({"degree": 0}, [1.0, 2.0], "invalid parameters: degree must be ≥ 1"),
        ({}, [], "insufficient data: no values"),
        ({}, [1.0, np.nan], "values must be finite; drop missing values first"),
        ({}, [[1.0, 2.0]], "values must be a 1-D numeric array"),
    ],
)
def test_fit_errors_leave_object_unfitted(api, kwargs, values, message):
    h = api.HermiteAnamorphosis(**kwargs)
    with pytest.raises(InvalidInput, match=exact(message)):
        h.fit(values)
    with pytest.raises(InvalidInput, match=NOT_FITTED):
        h.mean_


def test_failed_fit_keeps_previous_model_and_unit(api, grades):
    h = api.HermiteAnamorphosis(degree=10).fit(UnitArray(grades, "g/t"))
    before = h.coefficients_
    with pytest.raises(InvalidInput):
        h.fit(UnitArray([1.0, np.nan], "%"))
    np.testing.assert_array_equal(h.coefficients_, before)
    back = h.inverse_transform([0.0])
    assert isinstance(back, UnitArray) and back.unit == "g/t"


def test_degree_is_a_non_negative_integer(api):
    with pytest.raises(OverflowError):
        api.HermiteAnamorphosis(degree=-1)
    with pytest.raises(TypeError):
        api.HermiteAnamorphosis(degree=2.5)
    with pytest.raises(TypeError):
        api.HermiteAnamorphosis(5)


def test_units_follow_the_fitted_values(api, grades):
    h = api.HermiteAnamorphosis(degree=12).fit(UnitArray(grades, "g/t"))
    scores = h.transform(UnitArray(grades, "g/t"))
    assert type(scores) is np.ndarray
    back = h.inverse_transform(scores)
    assert isinstance(back, UnitArray) and back.unit == "g/t"
    plain = api.HermiteAnamorphosis(degree=12).fit(grades).inverse_transform(scores)
    assert type(plain) is np.ndarray


@pytest.mark.parametrize(
    "call",
    [
        lambda h: h.transform([1.0]),
        lambda h: h.inverse_transform([0.0]),
        lambda h: h.grade_tonnage([1.0]),
        lambda h: h.block(0.5),
        lambda h: h.mean_,
        lambda h: h.variance_,
        lambda h: h.coefficients_,
    ],
)
def test_unfitted_members_raise(api, call):
    with pytest.raises(InvalidInput, match=NOT_FITTED):
        call(api.HermiteAnamorphosis())


@pytest.mark.parametrize("r", [0.0, 1.5, float("nan"), -0.5])
def test_block_checks_r_before_fitted(api, r):
    with pytest.raises(InvalidInput, match=exact("r must be in (0, 1]")):
        api.HermiteAnamorphosis().block(r)


def test_block_scales_coefficients_in_a_new_object(api, grades):
    h = api.HermiteAnamorphosis(degree=12).fit(UnitArray(grades, "g/t"))
    phi = h.coefficients_
    same = h.block(1.0)
    assert same is not h
    np.testing.assert_array_equal(same.coefficients_, phi)
    assert json.loads(same.to_json())["degree"] == len(phi) - 1
    b = h.block(0.5)
    np.testing.assert_allclose(b.coefficients_, phi * 0.5 ** np.arange(len(phi)), rtol=1e-15)
    assert b.mean_ == h.mean_ and b.variance_ < h.variance_
    assert b.inverse_transform([0.0]).unit == "g/t"
    np.testing.assert_array_equal(h.coefficients_, phi)


def test_grade_tonnage_table(api, grades):
    h = api.HermiteAnamorphosis(degree=20).fit(UnitArray(grades, "g/t"))
    cutoffs = [-1.0, 0.5, 1.0, 2.0, 1e6]
    table = h.grade_tonnage(cutoffs)
    assert isinstance(table, gralven.Table)
    t = pa.table(table)
    assert t.column_names == ["cutoff", "tonnage", "mean_grade", "metal", "benefit"]
    assert all(f.type == pa.float64() for f in t.schema)
    assert table.units == {
        "cutoff": "g/t", "tonnage": "ratio", "mean_grade": "g/t", "metal": "g/t", "benefit": "g/t"
    }
    d = t.to_pydict()
    assert d["cutoff"] == cutoffs
    # Below every value: the whole material at the mean grade.
    assert d["tonnage"][0] == 1.0 and d["metal"][0] == pytest.approx(h.mean_)
    assert np.all(np.diff(d["tonnage"]) <= 0)
    # Tonnage near the data's proportion above the cutoff.
    assert d["tonnage"][2] == pytest.approx(np.mean(grades > 1.0), abs=0.03)
    # Above every value: no tonnage, no metal, a null mean grade in a nullable field.
    assert d["tonnage"][-1] == 0.0 and d["metal"][-1] == 0.0 and d["mean_grade"][-1] is None
    assert t.schema.field("mean_grade").nullable and not t.schema.field("tonnage").nullable
    for i in range(4):
        assert d["mean_grade"][i] == pytest.approx(d["metal"][i] / d["tonnage"][i])
        assert d["benefit"][i] == pytest.approx(d["metal"][i] - cutoffs[i] * d["tonnage"][i])


def test_grade_tonnage_edges(api, grades):
    unfitted = api.HermiteAnamorphosis()
    with pytest.raises(InvalidInput, match=exact("cutoffs must be finite; drop missing values first")):
        unfitted.grade_tonnage([0.5, float("nan")])
    h = api.HermiteAnamorphosis(degree=6).fit(grades)
    empty = pa.table(h.grade_tonnage([]))
    assert empty.num_rows == 0 and len(empty.column_names) == 5
    table = h.grade_tonnage([1.0])
    assert table.units == {"tonnage": "ratio"}
    assert not pa.table(table).schema.field("mean_grade").nullable


def test_json_round_trip(api, grades):
    h = api.HermiteAnamorphosis(degree=9).fit(UnitArray(grades, "g/t"))
    text = h.to_json()
    state = json.loads(text)
    assert list(state) == ["type", "format", "degree", "fitted", "unit"]
    assert list(state["fitted"]) == ["coefficients", "y_min", "y_max", "z_min", "z_max"]
    back = api.HermiteAnamorphosis.from_json(text)
    np.testing.assert_array_equal(back.coefficients_, h.coefficients_)
    np.testing.assert_array_equal(back.transform(grades), h.transform(grades))
    assert back.inverse_transform([0.0]).unit == "g/t"
    assert back.to_json() == text

    unfitted = api.HermiteAnamorphosis(degree=7).to_json()
    assert json.loads(unfitted) == {"type": "HermiteAnamorphosis", "format": 1, "degree": 7, "fitted": None}
    again = api.HermiteAnamorphosis.from_json(unfitted)
    assert json.loads(again.to_json())["degree"] == 7
    with pytest.raises(InvalidInput, match=NOT_FITTED):
        again.coefficients_


def envelope(**state):
    return json.dumps({"type": "HermiteAnamorphosis", "format": 1, **state})


@pytest.mark.parametrize(
    "text, message",
    [
        (envelope(), "missing field `degree`"),
        (envelope(degree=30.0), "invalid type: floating point `30.0`, expected usize"),
        (envelope(degree=-1), "invalid value: integer `-1`, expected usize"),
        (envelope(Degree=3), "missing field `degree`"),
        (envelope(degree=3, unit=5), "invalid type: integer `5`, expected a string"),
        (json.dumps({"type": "BoxCox", "format": 1, "degree": 3}), None),
        (
            envelope(degree=3, fitted={"coefficients": [], "y_min": 0, "y_max": 0, "z_min": 0, "z_max": 0}),
            None,
        ),
        (
            envelope(degree=3, fitted={"coefficients": [1.0, None], "y_min": 0, "y_max": 0, "z_min": 0, "z_max": 0}),
            None,
        ),
    ],
)
def test_from_json_refuses(api, text, message):
    with pytest.raises(InvalidInput, match=exact(message) if message else None):
        api.HermiteAnamorphosis.from_json(text)


def test_from_json_skips_unknown_keys(api):
    a = api.HermiteAnamorphosis.from_json(envelope(degree=4, comment="x", fitted=None, unit=None))
    assert json.loads(a.to_json()) == json.loads(envelope(degree=4, fitted=None))


def test_reentrant_use_during_fit_is_refused(api):
    h = api.HermiteAnamorphosis(degree=4)

    class Units:
        def get(self, name):
            h.transform([1.0])

    class Sneaky(dict):
        units = Units()

    with pytest.raises(RuntimeError, match="borrowed"):
        h.fit("cu", data=Sneaky(cu=np.array([1.0, 2.0, 3.0])))
    with pytest.raises(InvalidInput, match=NOT_FITTED):
        h.mean_
    assert h.fit([1.0, 2.0, 3.0]) is h


# ---- support corrections ---------------------------------------------------------------------


def test_affine_correction(api):
    z = np.array([1.0, 2.0, 3.0])
    np.testing.assert_array_equal(api.affine_correction(z, 1.0), z)
    np.testing.assert_array_equal(api.affine_correction(z, 0.0), [2.0, 2.0, 2.0])
    np.testing.assert_allclose(api.affine_correction(z, 0.25), [1.5, 2.0, 2.5], rtol=1e-15)
    w = np.array([3.0, 1.0, 0.0])
    m = np.average(z, weights=w)
    np.testing.assert_allclose(api.affine_correction(z, 0.64, weights=w), m + 0.8 * (z - m), rtol=1e-15)


@pytest.mark.parametrize("name", ["affine_correction", "indirect_lognormal_correction"])
@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        (([1.0, 2.0, 3.0], 1.2), {}, "invalid parameters: variance reduction factor must be in [0, 1], got 1.2"),
        (([1.0, 2.0, 3.0], -2), {}, "invalid parameters: variance reduction factor must be in [0, 1], got -2"),
        (([1.0, 2.0, 3.0], float("nan")), {}, "invalid parameters: variance reduction factor must be in [0, 1], got NaN"),
        (([], 0.5), {}, "insufficient data: no values"),
        (([1.0, 2.0, 3.0], 0.5), {"weights": [1, 1]}, "invalid parameters: weights length mismatch"),
        (([1.0, 2.0, 3.0], 0.5), {"weights": [1, -1, 1]}, "invalid parameters: weights must be ≥ 0"),
        (([1.0, 2.0, 3.0], 0.5), {"weights": [0, 0, 0]}, "invalid parameters: weights sum ≤ 0"),
        # The weights are read before the values.
        (([1.0, np.nan], 0.5), {"weights": [1, np.nan]}, "weights must be finite; drop missing values first"),
        (([1.0, np.nan], 0.5), {}, "values must be finite; drop missing values first"),
    ],
)
def test_correction_errors(api, name, args, kwargs, message):
    with pytest.raises(InvalidInput, match=exact(message)):
        getattr(api, name)(*args, **kwargs)


def test_correction_f_must_be_a_number(api):
    with pytest.raises(TypeError):
        api.affine_correction([1.0], "0.5")


def test_indirect_lognormal_correction(api):
    same = np.array([2.0, 2.0, 2.0])
    np.testing.assert_array_equal(api.indirect_lognormal_correction(same, 0.3), same)
    with pytest.raises(
        InvalidInput,
        match=exact("invalid parameters: indirect lognormal correction requires non-negative values with a positive mean"),
    ):
        api.indirect_lognormal_correction([1.0, -0.5, 3.0], 0.5)
    z = np.random.default_rng(3).lognormal(0.0, 1.0, 500)
    w = np.random.default_rng(4).uniform(0.5, 2.0, 500)
    out = api.indirect_lognormal_correction(z, 0.4, weights=w)
    assert np.average(out, weights=w) == pytest.approx(np.average(z, weights=w), rel=1e-12)
    # The ranks are kept and the spread shrinks.
    np.testing.assert_array_equal(np.argsort(out, kind="stable"), np.argsort(z, kind="stable"))
    assert np.cov(out, aweights=w) < np.cov(z, aweights=w)
    np.testing.assert_allclose(api.indirect_lognormal_correction(z, 1.0), z, rtol=1e-12)


# ---- upscale and downscale -------------------------------------------------------------------


def test_upscale_averages_and_orders_cells(api):
    coords = np.array([[12.0, 1.0, 0.5], [1.0, 15.0, 0.2], [2.0, 3.0, 0.1], [4.0, 5.0, 0.9], [1.0, 1.0, -0.5]])
    values = np.array([10.0, 20.0, 1.0, 3.0, 7.0])
    centers, means, counts = api.upscale(coords, values, (10, 10))
    # Height 1 and origin (0, 0, 0) by default; sorted by x, then y, then z.
    np.testing.assert_array_equal(
        centers, [[5.0, 5.0, -0.5], [5.0, 5.0, 0.5], [5.0, 15.0, 0.5], [15.0, 5.0, 0.5]]
    )
    np.testing.assert_array_equal(means, [7.0, 2.0, 20.0, 10.0])
    np.testing.assert_array_equal(counts, [1.0, 2.0, 1.0, 1.0])
    assert counts.dtype == np.float64 and centers.shape == (4, 3)
    centers, _, _ = api.upscale(coords[:1], values[:1], [5.0, 5.0, 5.0], origin=(1.0, 1.0))
    np.testing.assert_array_equal(centers, [[13.5, 3.5, 2.5]])


def test_upscale_of_no_samples_keeps_three_columns(api):
    centers, means, counts = api.upscale(np.zeros((0, 3)), [], (1.0, 1.0, 1.0))
    assert centers.shape == (0, 3) and centers.dtype == np.float64
    assert means.shape == (0,) and counts.shape == (0,)


def test_upscale_reads_columns_of_a_point_set(api):
    ps = gralven.PointSet(np.array([[0.5, 0.5, 0.5], [0.7, 0.2, 0.1]]), attributes={"cu": [1.0, 2.0]})
    centers, means, counts = api.upscale(ps, "cu", (1.0, 1.0, 1.0))
    np.testing.assert_array_equal(means, [1.5])
    np.testing.assert_array_equal(counts, [2.0])


@pytest.mark.parametrize(
    "size, kwargs, error, message",
    [
        ((10, 0, 5), {}, InvalidInput, exact("invalid parameters: block_size must be > 0")),
        ((10, float("nan")), {}, InvalidInput, exact("invalid parameters: block_size must be > 0")),
        ((10,), {}, InvalidInput, exact("size needs 2 or 3 values")),
        ((10, 10), {"origin": (0, 0, 0, 0)}, InvalidInput, exact("origin needs 2 or 3 values")),
        ((10, 10), {"origin": (float("nan"), 0)}, InvalidInput, exact("origin must be finite")),
        ("10", {}, TypeError, None),
        ((10, "a"), {}, TypeError, None),
        ((10, 10), {"origin": "0"}, TypeError, None),
        ((10, 10), {"origin": None}, TypeError, None),
    ],
)
def test_upscale_errors(api, size, kwargs, error, message):
    with pytest.raises(error, match=message) as info:
        api.upscale(np.zeros((2, 3)), [1.0, 2.0], size, **kwargs)
    if error is TypeError:
        notes = getattr(info.value, "__notes__", [])
        assert any("origin" in n or "size" in n for n in notes)


def test_upscale_needs_one_value_per_point(api):
    with pytest.raises(InvalidInput, match=exact("values: expected 10 values, got 9")):
        api.upscale(np.zeros((10, 3)), np.ones(9), (1, 1))


def test_downscale(api):
    centers, values = api.downscale((5, 5, 5), (10, 10, 10), 1.5, (2, 1, 1))
    np.testing.assert_array_equal(centers, [[2.5, 5.0, 5.0], [7.5, 5.0, 5.0]])
    np.testing.assert_array_equal(values, [1.5, 1.5])
    centers, _ = api.downscale((5, 5), (10, 10), 2.0, (1, 1, 2))
    np.testing.assert_array_equal(centers[:, 2], [-0.25, 0.25])
    # x outermost, z innermost.
    centers, values = api.downscale((0, 0, 0), (2, 2, 2), 3.0, (2, 2, 2))
    assert centers.shape == (8, 3) and values.shape == (8,)
    np.testing.assert_array_equal(centers[:2], [[-0.5, -0.5, -0.5], [-0.5, -0.5, 0.5]])
    np.testing.assert_array_equal(centers[-1], [0.5, 0.5, 0.5])


@pytest.mark.parametrize(
    "args, error, message",
    [
        (((0, 0, 0), (1, 1, 1), 1.0, (0, 1, 1)), InvalidInput, exact("invalid parameters: refine must be ≥ 1 per axis")),
        (((0, 0, 0), (1, 1, 1), 1.0, (10**6, 10**6, 10**6)), InvalidInput, "^invalid parameters: refine must give at most"),
        (((0,), (1, 1, 1), 1.0, (1, 1, 1)), InvalidInput, exact("center needs 2 or 3 values")),
        (((0, 0, 0), (1, 1, 1), 1.0, (1, 1)), TypeError, None),
        (((0, 0, 0), (1, 1, 1), 1.0, (1, -1, 1)), OverflowError, None),
        (((0, 0, 0), (1, 1, 1), "x", (1, 1, 1)), TypeError, None),
    ],
)
def test_downscale_errors(api, args, error, message):
    with pytest.raises(error, match=message):
        api.downscale(*args)
