import itertools
import json

import numpy as np
import pytest
from scipy import stats

from gralven import GaussianImputer, GaussianMixture, NormalScore, Variogram
from gralven.errors import InvalidInput

WEIGHTS = np.array([0.5, 0.3, 0.2])
MEANS = np.array([[0.0, 0.0, 0.0], [6.0, 1.0, -4.0], [-3.0, 7.0, 3.0]])
COVS = np.array(
    [
        [[1.0, 0.5, 0.0], [0.5, 2.0, 0.3], [0.0, 0.3, 1.0]],
        [[2.0, -0.6, 0.2], [-0.6, 1.0, 0.0], [0.2, 0.0, 0.5]],
        [[0.5, 0.1, 0.0], [0.1, 0.8, -0.3], [0.0, -0.3, 1.5]],
    ]
)


def draw(n, seed, labelled=False):
    rng = np.random.default_rng(seed)
    labels = rng.choice(3, size=n, p=WEIGHTS)
    x = np.empty((n, 3))
    for k in range(3):
        inside = labels == k
        x[inside] = rng.multivariate_normal(MEANS[k], COVS[k], size=inside.sum())
    return (x, labels) if labelled else x


@pytest.fixture(scope="module")
def three():
    x, labels = draw(6000, 1, labelled=True)
    return x, GaussianMixture(components=3, seed=2).fit(x), labels


def fitted_state(obj):
    return json.loads(obj.to_json())["fitted"]


# ---- GaussianMixture ---------------------------------------------------------------------------


def test_recovers_a_known_mixture(three):
    x, gm, labels = three
    # Match the fitted components to the true ones by their means.
    order = min(itertools.permutations(range(3)), key=lambda p: np.abs(gm.means_[list(p)] - MEANS).sum())
    order = list(order)
    np.testing.assert_allclose(gm.proportions_[order], WEIGHTS, atol=0.02)
    np.testing.assert_allclose(gm.means_[order], MEANS, atol=0.1)
    np.testing.assert_allclose(gm.covariances_[order], COVS, atol=0.25)
    # The clusters barely overlap: the fit reproduces each drawn cluster's own moments.
    for k in range(3):
        inside = x[labels == k]
        assert gm.proportions_[order[k]] == pytest.approx(len(inside) / len(x), abs=0.003)
        np.testing.assert_allclose(gm.means_[order[k]], inside.mean(axis=0), atol=0.01)
        np.testing.assert_allclose(gm.covariances_[order[k]], np.cov(inside.T, bias=True), atol=0.02)
    assert gm.covariances_.shape == (3, 3, 3)
    assert list(gm.bic_) == [3]


def test_log_likelihood_and_density_match_a_direct_evaluation(three):
    x, gm, _ = three
    direct = sum(
        p * stats.multivariate_normal(m, c).pdf(x) for p, m, c in zip(gm.proportions_, gm.means_, gm.covariances_)
    )
    np.testing.assert_allclose(gm.pdf(x), direct, rtol=1e-10)
    state = fitted_state(gm)[0]
    assert state["log_likelihood"] == pytest.approx(np.log(direct).sum(), rel=1e-10)
    n, d, k = 6000, 3, 3
    p = k + k * d + k * d * (d + 1) // 2 - 1
    assert gm.bic_[3] == pytest.approx(p * np.log(n) - 2 * state["log_likelihood"], rel=1e-12)
    labels = gm.predict(x)
    assert labels.dtype == np.int64 and set(labels) == {0, 1, 2}


def test_missing_entries_and_thread_independent_fits():
    x = draw(3000, 5)
    x[::4, 1] = np.nan
    x[1::7, 2] = np.nan
    a = GaussianMixture(components=3, seed=4).fit(x)
    b = GaussianMixture(components=3, seed=4).fit(x)
    assert a.to_json() == b.to_json()
    order = list(min(itertools.permutations(range(3)), key=lambda p: np.abs(a.means_[list(p)] - MEANS).sum()))
    np.testing.assert_allclose(a.means_[order], MEANS, atol=0.15)
    # A row with nothing present belongs to each component by its proportion.
    row = np.full((1, 3), np.nan)
    with pytest.raises(InvalidInput, match="^invalid parameters: rows must have 3 finite values$"):
        a.pdf(row)
    assert a.predict(row)[0] == int(np.argmax(a.proportions_))


def test_selection_by_bic():
    x = draw(1200, 3)
    gm = GaussianMixture(seed=1).fit(x)
    assert list(gm.bic_) == [1, 2, 3, 4, 5, 6]
    best = min(gm.bic_, key=gm.bic_.get)
    assert len(gm.proportions_) == best
    assert fitted_state(gm)[0]["bic"] == gm.bic_[best]


def test_one_variable_sampling_and_json():
    rng = np.random.default_rng(0)
    v = np.concatenate([rng.normal(0, 1, 500), rng.normal(8, 2, 500)])
    gm = GaussianMixture(components=2).fit(v)
    assert gm.covariances_.shape == (2, 1, 1) and gm.means_.shape == (2, 1)
    assert gm.sample(0).shape == (0, 1)
    np.testing.assert_array_equal(gm.sample(20, seed=5), gm.sample(20, seed=5))
    assert gm.sample(20, seed=5).shape == (20, 1)
    again = GaussianMixture.from_json(gm.to_json())
    assert again.bic_ == gm.bic_
    np.testing.assert_array_equal(again.means_, gm.means_)
    np.testing.assert_array_equal(again.pdf(v[:10]), gm.pdf(v[:10]))
    assert again.to_json() == gm.to_json()


def test_predict_ties_go_to_the_higher_index():
    state = {
        "type": "GaussianMixture",
        "format": 1,
        "max_components": 6,
        "seed": 0,
        "fitted": [
            {
                "proportions": [0.5, 0.5],
                "means": [[[-1.0], 1, None], [[1.0], 1, None]],
                "covariances": [[[1.0], 1, 1], [[1.0], 1, 1]],
                "log_likelihood": 0.0,
                "bic": 0.0,
            },
            [[2, 0.0]],
        ],
    }
    gm = GaussianMixture.from_json(json.dumps(state))
    assert json.loads(gm.to_json())["components"] is None
    np.testing.assert_array_equal(gm.predict([0.0, -3.0, 3.0]), [1, 0, 1])
    state["fitted"][0]["covariances"][1] = [[-1.0], 1, 1]
    with pytest.raises(InvalidInput, match="positive definite"):
        GaussianMixture.from_json(json.dumps(state))


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda: GaussianMixture().pdf("not data"), InvalidInput, "^GaussianMixture is not fitted; call fit first$"),
        (lambda: GaussianMixture().sample(3), InvalidInput, "^GaussianMixture is not fitted; call fit first$"),
        (lambda: GaussianMixture().means_, InvalidInput, "^GaussianMixture is not fitted; call fit first$"),
        (lambda: GaussianMixture().fit(np.ones((2, 2, 2))), InvalidInput, "^data must be a 2-D numeric array$"),
        (lambda: GaussianMixture().fit([[1.0, 2.0], [3.0]]), ValueError, None),
        (lambda: GaussianMixture().fit(draw(50, 1), weights=[1.0, np.inf] * 25), InvalidInput,
         "^weights must be finite; drop missing values first$"),
        (lambda: GaussianMixture(components=0).fit(draw(50, 1)), InvalidInput,
         "^invalid parameters: components must be ≥ 1$"),
        (lambda: GaussianMixture(max_components=0).fit(draw(50, 1)), InvalidInput,
         "^invalid parameters: max_components must be ≥ 1$"),
        (lambda: GaussianMixture(components=3).fit(draw(8, 1)[:, :2]), InvalidInput,
         "^insufficient data: 8 rows are too few for 3 components$"),
        (lambda: GaussianMixture(components=1).fit([[1.0, 2.0], [1.0, 3.0], [1.0, 4.0]]), InvalidInput,
         "^invalid parameters: variable 0 is constant$"),
        (lambda: GaussianMixture(components=-1), (TypeError, OverflowError, ValueError), None),
        (lambda: GaussianMixture.from_json('{"type":"GaussianMixture","format":1,"seed":0}'), InvalidInput,
         "^missing field `max_components`$"),
        (lambda: GaussianMixture.from_json('{"type":"GaussianMixture","format":1,"max_components":-1,"seed":0}'),
         InvalidInput, "^invalid value: integer `-1`, expected usize$"),
    ],
)
def test_mixture_errors(call, exc, message):
    with pytest.raises(exc, match=message):
        call()


def test_failed_fit_keeps_the_previous_mixture(three):
    x = three[0]
    gm = GaussianMixture(components=2).fit(x[:300])
    before = gm.to_json()
    with pytest.raises(InvalidInput):
        gm.fit(x[:5])
    assert gm.to_json() == before


# ---- as a normal-score reference ---------------------------------------------------------------


def test_one_variable_mixture_as_a_normal_score_reference():
    rng = np.random.default_rng(4)
    v = np.concatenate([rng.normal(0, 1, 300), rng.normal(5, 1, 200)])
    gm = GaussianMixture(components=2).fit(v)
    ns = NormalScore(reference=gm).fit(v)
    values, scores = ns.table_
    assert len(values) == 401 and scores[0] == -5.0 and scores[200] == 0.0
    assert scores[399] == 4.975000000000001 and scores[400] == 5.0
    # The table values are the mixture's quantiles of the grid's probabilities.
    props, means, sds = gm.proportions_, gm.means_[:, 0], np.sqrt(gm.covariances_[:, 0, 0])
    cdf = sum(p * stats.norm(m, s).cdf(values[1:-1]) for p, m, s in zip(props, means, sds))
    np.testing.assert_allclose(cdf, stats.norm.cdf(scores[1:-1]), atol=1e-12)
    tails = json.loads(ns.to_json())["fitted"]["table"]["tails"]
    assert tails == [values[0], values[-1]]
    # The reference is a copy: refitting the mixture leaves the transform as it was.
    before = ns.transform(v[:20])
    gm.fit(v[:100])
    np.testing.assert_array_equal(ns.transform(v[:20]), before)
    again = NormalScore.from_json(ns.to_json())
    assert again.to_json() == ns.to_json()
    assert list(json.loads(ns.to_json())["reference"]) == ["GaussianMixture"]


@pytest.mark.parametrize(
    "reference, message",
    [
        (GaussianMixture(), "^GaussianMixture is not fitted; call fit first$"),
        (GaussianMixture(components=1).fit(draw(50, 2)), "^reference needs a one-variable GaussianMixture$"),
    ],
)
def test_unsuitable_mixture_references(reference, message):
    with pytest.raises(InvalidInput, match=message):
        NormalScore(reference=reference)


# ---- GaussianImputer ----------------------------------------------------------------------------------


def interp_scores(table, values):
    return np.interp(values, table["values"], table["scores"])


def test_imputed_values_follow_the_mixture_conditional():
    # Fit on a bimodal pair, then impute the second variable of many rows that
    # share one value of the first: the draws' scores must have the mean and
    # variance of the mixture's conditional distribution.
    rng = np.random.default_rng(3)
    n = 4000
    first = rng.random(n) < 0.6
    a = np.where(first, rng.normal(0, 1, n), rng.normal(4, 1, n))
    b = np.where(first, 0.8 * a + rng.normal(0, 0.6, n), -0.5 * a + rng.normal(6, 0.8, n))
    data = np.column_stack([a, b])
    imputer = GaussianImputer(components=2, seed=9).fit(data)
    state = fitted_state(imputer)
    tables, mix = state["tables"], state["mixture"]
    c = 1.5
    y0 = interp_scores(tables[0], c)
    props = np.array(mix["proportions"])
    means = [np.array(m[0]) for m in mix["means"]]
    covs = [np.array(s[0]).reshape(2, 2, order="F") for s in mix["covariances"]]
    post = np.array([p * stats.norm(m[0], np.sqrt(s[0, 0])).pdf(y0) for p, m, s in zip(props, means, covs)])
    post /= post.sum()
    cm = np.array([m[1] + s[1, 0] / s[0, 0] * (y0 - m[0]) for m, s in zip(means, covs)])
    cv = np.array([s[1, 1] - s[1, 0] ** 2 / s[0, 0] for s in covs])
    mean = post @ cm
    var = post @ (cv + cm**2) - mean**2
    rows = np.column_stack([np.full(20000, c), np.full(20000, np.nan)])
    out = imputer.transform(rows)
    assert np.all(out[:, 0] == c)
    scores = interp_scores(tables[1], out[:, 1])
    assert scores.mean() == pytest.approx(mean, abs=0.03)
    assert scores.var() == pytest.approx(var, rel=0.05)


def test_imputation_keeps_present_values_and_repeats():
    x = draw(600, 7)
    x[::3, 2] = np.nan
    x[5] = np.nan
    imputer = GaussianImputer(seed=4)
    out = imputer.fit_transform(x)
    present = ~np.isnan(x)
    np.testing.assert_array_equal(out[present], x[present])
    assert not np.isnan(out).any()
    np.testing.assert_array_equal(imputer.transform(x), out)
    np.testing.assert_array_equal(GaussianImputer(seed=4).fit(x).transform(x), out)
    corr = imputer.correlation_
    np.testing.assert_allclose(np.diag(corr), 1.0, rtol=1e-12)
    complete = draw(50, 8)
    np.testing.assert_array_equal(imputer.transform(complete), complete)
    # Complete rows draw nothing: adding them leaves the other rows' draws alone.
    gaps = x[np.isnan(x).any(axis=1)]
    np.testing.assert_array_equal(imputer.transform(np.vstack([complete, gaps]))[50:], imputer.transform(gaps))


def test_spatial_imputation_and_saved_coordinates():
    rng = np.random.default_rng(12)
    xy = rng.uniform(0, 100, (300, 2))
    x = draw(300, 9)[:, :2]
    x[::5, 1] = np.nan
    vario = Variogram([("spherical", 0.9, 30.0)], nugget=0.1)
    imputer = GaussianImputer(spatial=vario, neighbors=8, seed=1).fit(x, coords=xy)
    state = json.loads(imputer.to_json())
    assert list(state) == ["type", "format", "components", "seed", "spatial", "neighbors", "coords", "fitted"]
    assert state["fitted"]["spatial"]["neighbors"] == 8
    out = imputer.transform(x)
    np.testing.assert_array_equal(imputer.transform(x, coords=xy), out)
    again = GaussianImputer.from_json(imputer.to_json())
    np.testing.assert_array_equal(again.transform(x), out)
    with pytest.raises(InvalidInput, match="^coords: expected 10 values, got 300$"):
        imputer.transform(x[:10])
    # A pure nugget correlates nothing: the spatial result is the plain one.
    nugget = GaussianImputer(spatial=Variogram([], nugget=1.0), seed=1).fit(x, coords=xy)
    plain = GaussianImputer(seed=1).fit(x, coords=xy)
    assert "coords" not in json.loads(plain.to_json())
    np.testing.assert_array_equal(nugget.transform(x), plain.transform(x))


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: GaussianImputer(neighbors=0), "^neighbors must be at least 1$"),
        (lambda: GaussianImputer(spatial=Variogram([("power", 1.0, 1.0)])),
         "^spatial needs a variogram with a finite, positive sill$"),
        (lambda: GaussianImputer(spatial=Variogram([], nugget=0.0)),
         "^spatial needs a variogram with a finite, positive sill$"),
        (lambda: GaussianImputer().transform(np.ones((2, 2))), "^GaussianImputer is not fitted; call fit first$"),
        (lambda: GaussianImputer().correlation_, "^GaussianImputer is not fitted; call fit first$"),
        (lambda: GaussianImputer().fit(np.ones((10, 2)), coords=np.ones((9, 2))), "^coords: expected 10 values, got 9$"),
        (lambda: GaussianImputer(spatial=Variogram([], nugget=1.0)).fit(np.ones((10, 2))),
         "^a spatial GaussianImputer needs coords$"),
        (lambda: GaussianImputer().fit(draw(10, 1), weights=np.ones(9)),
         "^invalid parameters: weights must match rows, be ≥ 0 and sum > 0$"),
        (lambda: GaussianImputer().fit(draw(10, 1), weights=[np.nan] * 10),
         "^weights must be finite; drop missing values first$"),
        (lambda: GaussianImputer().fit([[1.0, np.nan], [2.0, np.nan], [3.0, 6.0]]),
         "^insufficient data: variable 1 has < 2 values$"),
        (lambda: GaussianImputer(components=0).fit(draw(10, 1)), "^invalid parameters: components must be ≥ 1$"),
        (lambda: GaussianImputer.from_json('{"type":"GaussianImputer","format":1,"seed":0,"neighbors":null}'),
         "^invalid type: null, expected usize$"),
        (lambda: GaussianImputer.from_json('{"type":"PCA","format":1,"standardize":false}'), "GaussianImputer"),
    ],
)
def test_imputer_errors(call, message):
    with pytest.raises(InvalidInput, match=message):
        call()


def test_imputer_states():
    assert json.loads(GaussianImputer().to_json()) == {
        "type": "GaussianImputer", "format": 1, "components": 1, "seed": 0, "neighbors": 16, "fitted": None,
    }
    assert json.loads(GaussianImputer(components=None).to_json())["components"] is None
    minimal = GaussianImputer.from_json('{"type":"GaussianImputer","format":1,"seed":3}')
    assert json.loads(minimal.to_json()) == {
        "type": "GaussianImputer", "format": 1, "components": None, "seed": 3, "neighbors": 16, "fitted": None,
    }
    bic = GaussianImputer(components=None).fit(draw(400, 2))
    assert 1 <= len(fitted_state(bic)["mixture"]["proportions"]) <= 6


@pytest.mark.parametrize("d, n, need", [(1, 10**9, "64.0 GB"), (3, 10**8, "9.6 GB")])
def test_sample_refuses_more_rows_than_memory_holds(d, n, need, monkeypatch):
    import gralven._memory

    x = np.random.default_rng(2).normal(size=(200, d))
    gm = GaussianMixture(components=1).fit(x if d > 1 else x[:, 0])
    monkeypatch.setattr(gralven._memory, "available", lambda: 50_000_000)
    with pytest.raises(InvalidInput, match=rf"^GaussianMixture\.sample of {n} rows needs {need} of memory, "
                                           r"more than the 50\.0 MB available; "):
        gm.sample(n)
    # A request that fits is served.
    assert gm.sample(1000, seed=1).shape == (1000, d)


def test_imputing_no_rows_keeps_the_width():
    x = np.random.default_rng(5).normal(size=(60, 3))
    x[::4, 1] = np.nan
    assert GaussianImputer().fit(x).transform(x[:0]).shape == (0, 3)


@pytest.mark.parametrize(
    "proportions, message",
    [
        ([0.5, 1e6, 0.0], "mixture proportions must sum to 1"),
        ([0.25, 0.25, 0.25], "mixture proportions must sum to 1"),
        ([1.5, -0.5, 0.0], "mixture proportions must be finite and ≥ 0"),
    ],
)
def test_from_json_refuses_proportions_fit_never_makes(three, proportions, message):
    x, gm, _ = three
    back = GaussianMixture.from_json(gm.to_json())
    np.testing.assert_array_equal(back.pdf(x[:5]), gm.pdf(x[:5]))
    state = json.loads(gm.to_json())
    state["fitted"][0]["proportions"] = proportions
    with pytest.raises(InvalidInput, match=f"^{message}$"):
        GaussianMixture.from_json(json.dumps(state))
