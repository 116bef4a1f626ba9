import json

import numpy as np
import pyarrow as pa
import pytest
from scipy import stats

from gralven import MAF, PCA, PPMT, GaussianMixture, StepwiseConditional, Table
from gralven._units import UnitArray
from gralven.errors import InvalidInput, MissingColumn


def correlated(n=400, seed=0):
    rng = np.random.default_rng(seed)
    z = rng.normal(size=(n, 3))
    return z @ np.array([[2.0, 0.5, 0.1], [0.0, 1.0, 0.4], [0.0, 0.0, 0.3]]) + [10.0, -2.0, 0.5]


def skewed(n, seed):
    rng = np.random.default_rng(seed)
    a, b, c, d = rng.normal(size=(4, n))
    return np.column_stack([np.exp(a), a + 0.5 * b**2, np.exp(0.5 * b - 0.3 * a), 0.4 * a - c + 0.2 * d**2])


def gt_table(x):
    cols = {f"v{i}": x[:, i] for i in range(x.shape[1])}
    return Table(pa.table(cols)).with_units({k: "g/t" for k in cols})


def fitted(cls):
    x = correlated(200)
    if cls is MAF:
        return MAF(5.0).fit(x, np.random.default_rng(1).uniform(0, 100, (200, 2))), x
    return cls().fit(x), x


CLASSES = [PCA, MAF, StepwiseConditional, PPMT]


# ---- PCA -----------------------------------------------------------------------------------


@pytest.mark.parametrize("standardize", [False, True])
def test_pca_agrees_with_a_direct_eigen_decomposition(standardize):
    x = correlated()
    pca = PCA(standardize=standardize).fit(x)
    c = np.cov(x.T, bias=True)
    if standardize:
        s = np.sqrt(np.diag(c))
        c = c / np.outer(s, s)
    values, vectors = np.linalg.eigh(c)
    values, vectors = values[::-1], vectors[:, ::-1]
    # The sign rule: each eigenvector's largest-magnitude entry is positive.
    signs = np.sign(vectors[np.argmax(np.abs(vectors), axis=0), range(3)])
    np.testing.assert_allclose(pca.explained_variance_, values, rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(pca.components_, (vectors * signs).T, atol=1e-10)
    np.testing.assert_allclose(pca.explained_variance_ratio_.sum(), 1.0, rtol=1e-12)
    if standardize:
        assert pca.explained_variance_.sum() == pytest.approx(3.0, rel=1e-12)
    y = pca.transform(x)
    np.testing.assert_allclose(np.cov(y.T, bias=True), np.diag(values), atol=1e-9)


def test_pca_weights_and_worked_example():
    x = np.array([[0.0, 0.0], [2.0, 0.0], [0.0, 1.0], [2.0, 1.0]])
    pca = PCA().fit(x)
    np.testing.assert_array_equal(pca.explained_variance_, [1.0, 0.25])
    np.testing.assert_array_equal(pca.transform([[2.0, 1.0]]), [[1.0, 0.5]])
    rows = np.array([[1.0, 3.0], [2.0, -1.0], [7.0, 7.0]])
    a = PCA().fit(rows, weights=[1, 1, 0])
    b = PCA().fit(rows[:2])
    np.testing.assert_array_equal(a.transform(rows), b.transform(rows))


LAYOUTS = {
    "C order": lambda x: np.ascontiguousarray(x),
    "Fortran order": np.asfortranarray,
    "every other row": lambda x: np.repeat(x, 2, axis=0)[::2],
    "reversed columns": lambda x: np.ascontiguousarray(x[:, ::-1])[:, ::-1],
    "misaligned": lambda x: np.frombuffer(b"\0" + np.ascontiguousarray(x).tobytes(), dtype=float,
                                          offset=1).reshape(x.shape),
    "list": lambda x: x.tolist(),
    "Table": lambda x: Table(pa.table({f"v{i}": x[:, i] for i in range(x.shape[1])})),
}


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("cls", [PCA, MAF])
def test_linear_maps_give_the_same_bits_for_every_layout_of_the_data(cls, layout):
    x = correlated(5000, 4)
    xy = np.random.default_rng(2).uniform(0, 100, (5000, 2))
    fit = (lambda o, d: o.fit(d, xy)) if cls is MAF else (lambda o, d: o.fit(d))
    make = (lambda: MAF(5.0)) if cls is MAF else PCA
    expected = fit(make(), x)
    data = LAYOUTS[layout](x)
    got = fit(make(), data)
    assert got.to_json() == expected.to_json()
    for name in ("transform", "inverse_transform"):
        want = getattr(expected, name)(x)
        out = getattr(expected, name)(data)
        assert out.flags.c_contiguous and out.dtype == np.float64
        assert np.asarray(out).tobytes() == np.asarray(want).tobytes()


# ---- shared behaviour of the four decorrelating classes --------------------------------------


@pytest.mark.parametrize("cls", CLASSES)
def test_forward_then_inverse_returns_the_data(cls):
    obj, x = fitted(cls)
    y = obj.transform(x)
    assert y.shape == x.shape and not isinstance(y, UnitArray)
    np.testing.assert_allclose(obj.inverse_transform(y), x, atol=1e-9)
    # No rows still map to one column per variable.
    assert obj.transform(x[:0]).shape == (0, 3)
    assert obj.inverse_transform(np.zeros((0, 3))).shape == (0, 3)


@pytest.mark.parametrize("cls", CLASSES)
def test_not_fitted_comes_before_reading_data(cls):
    obj = MAF(1.0) if cls is MAF else cls()
    name = cls.__name__
    for call in (obj.transform, obj.inverse_transform):
        with pytest.raises(InvalidInput, match=f"^{name} is not fitted; call fit first$"):
            call("not an array")


@pytest.mark.parametrize("cls", CLASSES)
def test_width_then_finiteness_of_transform_input(cls):
    obj, x = fitted(cls)
    for call in (obj.transform, obj.inverse_transform):
        with pytest.raises(InvalidInput, match=r"^data must have 3 columns$"):
            call(np.ones((4, 2)))
        bad = x[:3].copy()
        bad[1, 1] = np.nan
        with pytest.raises(InvalidInput, match=r"^data must be finite$"):
            call(bad)


@pytest.mark.parametrize("cls", CLASSES)
def test_units_tag_only_inverse_results(cls):
    x = correlated(120)
    table = gt_table(x)
    obj = MAF(5.0) if cls is MAF else cls()
    args = (np.random.default_rng(2).uniform(0, 100, (120, 2)),) if cls is MAF else ()
    y = obj.fit_transform(table, *args)
    assert not isinstance(y, UnitArray)
    back = obj.inverse_transform(y)
    assert isinstance(back, UnitArray) and back.unit == "g/t"
    np.testing.assert_allclose(np.asarray(back), x, atol=1e-9)
    mixed = Table(pa.table({"a": x[:, 0], "b": x[:, 1], "c": x[:, 2]})).with_units({"a": "g/t", "b": "%"})
    obj.fit(mixed, *args)
    assert not isinstance(obj.inverse_transform(y), UnitArray)


@pytest.mark.parametrize("cls", CLASSES)
def test_json_round_trip(cls):
    obj, x = fitted(cls)
    text = obj.to_json()
    state = json.loads(text)
    assert list(state)[:2] == ["type", "format"] and state["type"] == cls.__name__
    again = cls.from_json(text)
    np.testing.assert_array_equal(again.transform(x), obj.transform(x))
    assert again.to_json() == text
    other = PCA if cls is not PCA else MAF
    with pytest.raises(InvalidInput):
        other.from_json(text)
    newer = dict(state, format=2)
    with pytest.raises(InvalidInput, match="newer"):
        cls.from_json(json.dumps(newer))


@pytest.mark.parametrize(
    "obj, expected",
    [
        (PCA(), {"type": "PCA", "format": 1, "standardize": False, "fitted": None}),
        (MAF(5), {"type": "MAF", "format": 1, "lag": 5.0, "tolerance": None, "fitted": None}),
        (StepwiseConditional(), {"type": "StepwiseConditional", "format": 1, "classes": 10, "fitted": None}),
        (
            PPMT(),
            {
                "type": "PPMT",
                "format": 1,
                "params": {"iterations": 30, "candidates": 60, "seed": 0, "marginal": True},
                "fitted": None,
            },
        ),
    ],
)
def test_unfitted_states(obj, expected):
    assert json.loads(obj.to_json()) == expected
    again = type(obj).from_json(obj.to_json())
    assert again.to_json() == obj.to_json()


@pytest.mark.parametrize(
    "cls, state, message",
    [
        (PCA, {"fitted": None}, "missing field `standardize`"),
        (MAF, {"lag": None}, "invalid type: null, expected f64"),
        (StepwiseConditional, {"classes": 3.0}, "invalid type: floating point `3.0`, expected usize"),
        (PPMT, {"params": {"iterations": 1}}, "missing field `candidates`"),
        (PCA, {"standardize": True, "fitted": [1]}, "invalid length 1, expected a tuple of size 2"),
    ],
)
def test_bad_states(cls, state, message):
    text = json.dumps({"type": cls.__name__, "format": 1, **state})
    with pytest.raises(InvalidInput, match="^" + message.replace("(", r"\(")):
        cls.from_json(text)


def test_saved_model_of_the_wrong_width_is_refused():
    pca = PCA().fit(correlated(50))
    state = json.loads(pca.to_json())
    state["fitted"][1] = 2
    with pytest.raises(InvalidInput, match="does not match its number of variables"):
        PCA.from_json(json.dumps(state))


def scaled_fit(cls):
    # Variables orders of magnitude apart round the saved maps the most; MAF
    # takes covariances of a condition number up to 1e12.
    if cls is MAF:
        x = correlated(300) * [1e-2, 1.0, 1e2]
        return MAF(10.0).fit(x, np.random.default_rng(2).uniform(0, 100, (300, 2))), x
    x = correlated(300) * [1e-5, 1.0, 1e5]
    if cls is PPMT:
        return PPMT(iterations=5, marginal=False).fit(x), x
    return PCA(standardize=True).fit(x), x


@pytest.mark.parametrize("cls", [PCA, MAF, PPMT])
def test_saved_fits_of_widely_scaled_variables_load(cls):
    obj, x = scaled_fit(cls)
    back = cls.from_json(obj.to_json())
    np.testing.assert_array_equal(back.transform(x), obj.transform(x))


NOT_INVERSE = "the inverse of the fitted transform does not undo it"
RANKS = "each PPMT step must map the training rows' projections to their rank normal scores"


def edit_inverse(state, factor, shift):
    entries = state["fitted"][0]["map"]["inverse"][0]
    entries[:] = [e * factor for e in entries]
    entries[1] += shift


def edit_ppmt(path, change):
    def edit(state):
        node = state["fitted"]
        for key in path:
            node = node[key]
        change(node)

    return edit


@pytest.mark.parametrize(
    "cls, edit, message",
    [
        (MAF, lambda s: edit_inverse(s, 1e9, 0.0), NOT_INVERSE),
        (MAF, lambda s: edit_inverse(s, 1.0, 0.1), NOT_INVERSE),
        (PCA, lambda s: edit_inverse(s, 1.0, 0.1), NOT_INVERSE),
        (PPMT, edit_ppmt(["steps", 0, "values"], lambda v: v.reverse()),
         "the fitted table must hold ascending finite values and scores"),
        (PPMT, edit_ppmt(["steps", 1, "scores"], lambda v: v.__setitem__(3, 4.3)),
         "the fitted table must hold ascending finite values and scores"),
        (PPMT, edit_ppmt(["marginals", 0, "values"], lambda v: v.__setitem__(0, 1e9)),
         "the fitted table must hold ascending finite values and scores"),
        (PPMT, edit_ppmt(["steps", 0, "direction"], lambda v: v.__setitem__(0, v[0] + 4.3)),
         "a PPMT direction must have unit length"),
        (PPMT, edit_ppmt(["dewhiten"], lambda m: m[0].__setitem__(0, m[0][0] * 4.3)),
         NOT_INVERSE),
        # Each step is a valid map, but a fit with these settings makes one step per iteration.
        (PPMT, edit_ppmt(["steps"], lambda s: s.extend(list(s))),
         "the fitted PPMT model has 8 projection steps, not the 4 of its iterations"),
        (PPMT, edit_ppmt(["steps"], lambda s: s.pop()),
         "the fitted PPMT model has 3 projection steps, not the 4 of its iterations"),
        # Tied scores make a step lose what it maps; fit's are the ranks' own scores.
        (PPMT, edit_ppmt(["steps", 2, "scores"], lambda v: v.__setitem__(1, v[0])), RANKS),
        (PPMT, edit_ppmt(["steps", 1], lambda st: (st["values"].pop(), st["scores"].pop())), RANKS),
        (PPMT, edit_ppmt(["steps", 0], lambda st: st.update(values=sorted(st["values"] * 2), scores=sorted(st["scores"] * 2))),
         RANKS),
        (PPMT, edit_ppmt(["marginals"], lambda m: m.clear()),
         "the fitted PPMT model lacks the marginal normal scores of its settings"),
    ],
)
def test_edited_fitted_states_are_refused(cls, edit, message):
    x = correlated(200)
    if cls is MAF:
        obj = MAF(5.0).fit(x, np.random.default_rng(1).uniform(0, 100, (200, 2)))
    else:
        obj = cls(iterations=4).fit(x) if cls is PPMT else cls().fit(x)
    cls.from_json(obj.to_json())
    state = json.loads(obj.to_json())
    edit(state)
    with pytest.raises(InvalidInput, match="^" + message + "$"):
        cls.from_json(json.dumps(state))


def refit(cls, data, n):
    if cls is MAF:
        return MAF(5.0).fit(data, np.random.default_rng(1).uniform(0, 100, (n, 2)))
    return cls(iterations=3).fit(data) if cls is PPMT else cls().fit(data)


@pytest.mark.parametrize("cls", CLASSES)
def test_failed_fit_leaves_the_object_unchanged(cls):
    x = correlated(60)
    obj = refit(cls, gt_table(x), len(x))
    saved = obj.to_json()
    before = obj.transform(x)
    # A fit on unit-less data that is refused.
    bad = x.copy()
    bad[3, 1] = np.nan
    with pytest.raises(InvalidInput):
        obj.fit(bad) if cls is not MAF else obj.fit(bad, np.zeros((len(bad), 2)))
    assert obj.to_json() == saved
    np.testing.assert_array_equal(obj.transform(x), before)
    assert obj.inverse_transform(before).unit == "g/t"


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda: PCA().fit(np.ones((3, 2)), weights=[1, 1]), InvalidInput,
         "^invalid parameters: weights must match rows, be ≥ 0 and sum > 0$"),
        (lambda: PCA().fit(np.ones((3, 2)), weights=[1, np.nan, 1]), InvalidInput,
         "^weights must be finite; drop missing values first$"),
        (lambda: PCA().fit([[1.0, np.nan], [2.0, 3.0]]), InvalidInput, "^invalid parameters: non-finite value$"),
        (lambda: PCA().fit(np.ones(3)), InvalidInput, "^data must be a 2-D numeric array$"),
        (lambda: PCA(standardize=1), TypeError, "bool"),
        (lambda: PCA(standardize=True).fit([[1.0, 5.0], [3.0, 5.0]]), InvalidInput,
         "^invalid parameters: standardize needs every variable to vary; variable 1 is constant$"),
        (lambda: MAF("x"), TypeError, None),
        (lambda: MAF(1).fit(np.ones((5, 2)), np.ones((4, 2))), InvalidInput, "^coords: expected 5 values, got 4$"),
        (lambda: MAF(0).fit(correlated(20), np.ones((20, 2))), InvalidInput,
         "^invalid parameters: lag and tolerance must be > 0$"),
        (lambda: StepwiseConditional(classes=0).fit(correlated(20)), InvalidInput,
         "^invalid parameters: classes must be in 1..=65535$"),
        (lambda: StepwiseConditional(classes=-1), (TypeError, OverflowError, ValueError), None),
        (lambda: PPMT(marginal=False).fit(correlated(20), weights=np.ones(20)), InvalidInput,
         "^invalid parameters: weights need the marginal step$"),
        (lambda: PPMT().fit(correlated(20), weights=np.ones(19)), InvalidInput, "^weights: expected 20 values, got 19$"),
        (lambda: PCA().fit(np.vstack([correlated(20), [1e308, 0.0, 0.0]])), InvalidInput,
         "^invalid parameters: the values are too large: their covariance overflows$"),
    ],
)
def test_argument_and_engine_errors(call, exc, message):
    with pytest.raises(exc, match=message):
        call()


def test_pca_accepts_numpy_bools():
    assert json.loads(PCA(standardize=np.True_).to_json())["standardize"] is True


# ---- MAF -------------------------------------------------------------------------------------


def test_maf_tolerance_default_and_two_column_coordinates():
    x = correlated(150, seed=4)
    xy = np.random.default_rng(3).uniform(0, 50, (150, 2))
    xyz = np.column_stack([xy, np.zeros(150)])
    a = MAF(10).fit(x, xy)
    b = MAF(10, tolerance=5).fit(x, xyz)
    np.testing.assert_array_equal(a.gammas_, b.gammas_)
    assert np.all(np.diff(a.gammas_) > 0)
    f = a.transform(x)
    np.testing.assert_allclose(np.cov(f.T, bias=True), np.eye(3), atol=1e-10)
    assert json.loads(MAF(10, tolerance=2).to_json())["tolerance"] == 2.0


# ---- stepwise conditional ----------------------------------------------------------------------


def test_stepwise_scores_are_gaussian_within_classes():
    x = skewed(4000, 5)[:, :2]
    sc = StepwiseConditional(classes=5)
    y = sc.fit_transform(x)
    np.testing.assert_array_equal(y, StepwiseConditional(classes=5).fit(x).transform(x))
    for col in y.T:
        assert stats.kstest(col, "norm").statistic < 0.03
    # Within each class of the first score, the second is standard normal.
    classes = np.minimum(np.floor(5 * stats.norm.cdf(y[:, 0])), 4)
    for k in range(5):
        inside = y[classes == k, 1]
        assert len(inside) > 700
        assert abs(inside.mean()) < 0.03 and abs(inside.std() - 1) < 0.05


def test_stepwise_table_with_a_null_fails_in_the_engine():
    t = Table(pa.table({"a": [1.0, None, 3.0], "b": [1.0, 2.0, 3.0]}))
    with pytest.raises(InvalidInput, match="^invalid parameters: non-finite value$"):
        StepwiseConditional().fit(t)


# ---- PPMT ---------------------------------------------------------------------------------------


def test_ppmt_makes_skewed_correlated_data_independent_gaussian():
    x = skewed(10_000, 11)
    assert abs(np.corrcoef(x.T)[0, 1]) > 0.5
    # The default 30 steps leave some departure in four variables; 100 remove it.
    z = PPMT(iterations=100, seed=3).fit_transform(x)
    for col in z.T:
        assert stats.kstest(col, "norm").statistic < 0.03
    r = np.corrcoef(z.T)
    assert np.max(np.abs(r - np.eye(4))) < 0.02


def test_ppmt_columns_and_weight_columns():
    x = skewed(300, 2)[:, :2]
    data = {"a": x[:, 0], "b": x[:, 1], "w": np.linspace(1, 2, 300)}
    by_name = PPMT(iterations=3).fit(data, columns=["a", "b"], weights="w")
    by_array = PPMT(iterations=3).fit(x, weights=data["w"])
    np.testing.assert_array_equal(by_name.transform(data, columns=["a", "b"]), by_array.transform(x))
    with pytest.raises(MissingColumn):
        PPMT().fit(data, columns=["a", "nope"])
    with pytest.raises(InvalidInput, match="columns"):
        PPMT().fit(x, columns=["a"])
    with pytest.raises(InvalidInput, match="^a must be finite; drop missing values first$"):
        PPMT().fit({"a": [1.0, np.nan], "b": [1.0, 2.0]})
    with pytest.raises(InvalidInput, match="^data must have 2 columns$"):
        PPMT(iterations=3).fit(data, columns=["a", "b"]).transform(data, columns=[])


@pytest.mark.parametrize("iterations, bound", [(30, 25.0), (3000, 500.0)])
def test_ppmt_maps_points_beyond_the_training_range_finitely(iterations, bound):
    # Every step meets new points beyond its 200 training projections; over
    # thousands of one-candidate steps the map there must not compound.
    rng = np.random.default_rng(0)
    model = PPMT(iterations=iterations, candidates=1).fit(rng.normal(size=(200, 3)))
    z = model.transform(rng.normal(size=(1000, 3)) * 1.5)
    assert np.isfinite(z).all()
    assert np.abs(z).max() < bound


def test_ppmt_inverts_points_beyond_the_training_range():
    rng = np.random.default_rng(1)
    model = PPMT(iterations=30, candidates=1, marginal=False).fit(rng.normal(size=(200, 3)))
    far = rng.normal(size=(500, 3)) * 3.0
    z = model.transform(far)
    assert np.abs(z).max() < 25.0
    np.testing.assert_allclose(model.inverse_transform(z), far, atol=1e-6)


def test_ppmt_seed_changes_only_the_steps():
    x = skewed(500, 8)
    a = json.loads(PPMT(iterations=2, seed=1).fit(x).to_json())["fitted"]
    b = json.loads(PPMT(iterations=2, seed=2).fit(x).to_json())["fitted"]
    assert a["marginals"] == b["marginals"] and a["whiten"] == b["whiten"]
    assert a["steps"] != b["steps"]


def test_other_objects_are_not_decorrelating_templates():
    assert not isinstance(GaussianMixture(), (PCA, MAF, StepwiseConditional, PPMT))


def test_a_long_fit_stops_on_ctrl_c_and_keeps_the_object():
    import _thread
    import threading

    x = skewed(2000, 3)
    # A fitted object whose next fit would run for ever (its steps do not
    # record the candidates tried, so the saved state stays one a fit leaves).
    state = json.loads(PPMT(iterations=3).fit(x).to_json())
    state["params"]["candidates"] = 10**9
    ppmt = PPMT.from_json(json.dumps(state))
    before = ppmt.to_json()
    timer = threading.Timer(0.3, _thread.interrupt_main)
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            ppmt.fit(x)
    finally:
        timer.cancel()
    assert ppmt.to_json() == before
    # The next call is not affected by the earlier interrupt.
    assert PPMT(iterations=1).fit(x).transform(x).shape == x.shape
