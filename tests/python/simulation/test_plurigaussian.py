import json
import re

import numpy as np
import pytest
from scipy.stats import norm

from gralven import Plurigaussian, PointSet, Variogram, _gralven
from gralven.errors import InvalidInput


def exact(text):
    return "^" + re.escape(text) + "$"


V = Variogram([("spherical", 1.0, 20.0)])


def regions(p):
    return json.loads(p._state()[0])["rule"]["regions"]


def bound(x):
    return {"inf": np.inf, "-inf": -np.inf}.get(x, x) if isinstance(x, str) else x


# ---- construction ----------------------------------------------------------------------


def test_two_proportions_split_field_zero_at_the_quantile():
    r = regions(Plurigaussian(V, proportions=[0.3, 0.7]))
    t = norm.ppf(0.3)
    assert [x["facies"] for x in r] == [0, 1]
    assert bound(r[0]["bounds"][0][0]) == -np.inf and r[0]["bounds"][0][1] == pytest.approx(t, abs=1e-8)
    assert r[1]["bounds"][0][0] == pytest.approx(t, abs=1e-8) and bound(r[1]["bounds"][0][1]) == np.inf


def test_hierarchical_rule_sets_one_facies_apart():
    p = Plurigaussian([V, V], proportions=[0.2] * 5, rule=(0, [4, (1, [0, 1, 2, 3])]))
    r = regions(p)
    assert [x["facies"] for x in r] == [4, 0, 1, 2, 3]
    assert r[0]["bounds"][0][1] == pytest.approx(norm.ppf(0.2), abs=1e-8)
    assert [bound(b) for b in r[0]["bounds"][1]] == [-np.inf, np.inf]
    assert [x["bounds"][1][1] for x in r[1:4]] == pytest.approx(norm.ppf([0.25, 0.5, 0.75]), abs=1e-8)
    hierarchy = json.loads(p._state()[0])["hierarchy"]
    assert hierarchy == {"Split": {"field": 0, "children": [
        {"Facies": 4}, {"Split": {"field": 1, "children": [{"Facies": c} for c in range(4)]}}]}}


def test_single_proportion_holds_everything_and_explicit_regions_are_kept():
    r = regions(Plurigaussian(V, proportions=[1.0]))
    assert len(r) == 1 and [bound(b) for b in r[0]["bounds"][0]] == [-np.inf, np.inf]
    given = [([(-np.inf, 0.0)], 2), ([(0.0, np.inf), (-1.0, 1.0)], 0)]
    p = Plurigaussian([V, V, V], regions=given)
    assert [x["facies"] for x in regions(p)] == [2, 0]
    assert json.loads(p._state()[0])["hierarchy"] is None
    assert len(p.variograms) == 3


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(proportions=[0.5, 0.5], rule=(0, [0, 0])), "invalid parameters: facies 0 appears twice in the rule"),
        (dict(proportions=[0.5, 0.5], rule=(0, [0])), "invalid parameters: the rule must hold every facies once"),
        (dict(proportions=[0.5, 0.5], rule=(0, [0, 5])), "invalid parameters: facies 5 has no proportion"),
        (dict(proportions=[0.5, 0.5], rule=(0, [])), "invalid parameters: a split needs children"),
        (dict(proportions=[0.5, 0.5], rule=[0, [0, 1]]), "rule entries are facies or (field, [children])"),
        (dict(proportions=[0.5, 0.5], rule=(0, [0, -1])), "rule entries are facies or (field, [children])"),
        (dict(proportions=[0.5, 0.5], rule=(0, [0, 1.0])), "rule entries are facies or (field, [children])"),
        (dict(proportions=[0.2] * 5, rule=(0, [4, (1, [0, 1, 2, 3])])), "invalid parameters: the rule splits field 1 of 1"),
        (dict(), "give proportions, with an optional rule, or regions"),
        (dict(rule=0), "give proportions, with an optional rule, or regions"),
        (dict(proportions=[1.0], regions=[([(0.0, 1.0)], 0)]), "give proportions, with an optional rule, or regions"),
        (dict(proportions=[]), "proportions must be finite and non-negative"),
        (dict(proportions=[0.5, np.nan]), "proportions must be finite and non-negative"),
        (dict(proportions=[0.0, 0.0]), "proportions must not all be zero"),
        (dict(regions=[]), "the rule has no regions"),
        (dict(regions=[([(0, 1), (0, 1), (0, 1)], 0)]), "the rule thresholds 3 fields but 1 variograms were given"),
    ],
)
def test_constructor_refusals(kwargs, message):
    with pytest.raises(InvalidInput, match=exact(message)):
        Plurigaussian(V, **kwargs)


def test_no_variogram_and_bad_regions():
    with pytest.raises(InvalidInput, match=exact("give at least one variogram")):
        Plurigaussian([], proportions=[1.0])
    with pytest.raises(TypeError, match="regions"):
        Plurigaussian(V, regions=[("x", 0)])
    Plurigaussian([V, V, V], regions=[([(0, 1)], 0)])


def test_variograms_property_drops_units():
    p = Plurigaussian(Variogram([("spherical", 1.0, 20.0)], length_unit="m"), proportions=[0.5, 0.5])
    [v] = p.variograms
    assert v.length_unit is None


# ---- fit ---------------------------------------------------------------------------------


def test_fit_and_local_proportions_rules():
    xy = np.array([[0.0, 0.0], [5.0, 0.0], [10.0, 0.0]])
    p = Plurigaussian(V, proportions=[0.5, 0.5])
    assert p.fit(xy, [0, 1, 1], proportions=np.full((3, 2), 0.5)) is p
    explicit = Plurigaussian(V, regions=[([(-np.inf, 0.0)], 0), ([(0.0, np.inf)], 1)])
    with pytest.raises(InvalidInput, match=exact("local proportions need a rule built from proportions")):
        explicit.fit(xy, [0, 1, 1], proportions=np.full((3, 2), 0.5))
    with pytest.raises(InvalidInput, match=exact("proportions must have shape (n, 2)")):
        p.fit(xy, [0, 1, 1], proportions=np.full((3, 3), 0.5))
    with pytest.raises(InvalidInput, match=exact("categories: expected 3 values, got 2")):
        p.fit(xy, [0, 1])


def test_simulate_argument_checks():
    xy = np.array([[0.0, 0.0], [5.0, 0.0]])
    p = Plurigaussian(V, proportions=[0.5, 0.5])
    with pytest.raises(InvalidInput, match=exact("simulator is not fitted; call fit first")):
        p.simulate(xy)
    p.fit(xy, [0, 1])
    with pytest.raises(InvalidInput, match=exact("give local proportions at both fit and simulate, or at neither")):
        p.simulate(xy, proportions=np.full((2, 2), 0.5))


# ---- indicator variograms and their fit ----------------------------------------------------


def test_indicator_variograms_limits_and_symmetry():
    p = Plurigaussian(V, proportions=[0.2, 0.3, 0.5])
    g = p.indicator_variograms([-10.0, 10.0, 0.0, 100.0])
    assert g.shape == (3, 4)
    np.testing.assert_array_equal(g[:, 0], g[:, 1])
    np.testing.assert_allclose(g[:, 2], 0.0, atol=1e-8)
    np.testing.assert_allclose(g[:, 3], [0.2 * 0.8, 0.3 * 0.7, 0.5 * 0.5], atol=1e-9)
    assert p.indicator_variograms(np.zeros(0)).shape == (3, 0)
    with pytest.raises(InvalidInput):
        p.indicator_variograms([np.nan])


def test_fit_variograms_recovers_the_range():
    truth = Plurigaussian(Variogram([("spherical", 1.0, 30.0)]), proportions=[0.4, 0.6])
    lags = np.arange(2.0, 40.0, 3.0)
    gammas = truth.indicator_variograms(lags)
    exp = [_gralven._testing.experimental(lags, gammas[0], np.full(lags.size, 50)), None]
    p = Plurigaussian(Variogram([("spherical", 1.0, 10.0)]), proportions=[0.4, 0.6])
    assert p.fit_variograms(exp) is p
    [v] = p.variograms
    assert v.structures[0].range == pytest.approx(30.0, rel=0.01)
    with pytest.raises(InvalidInput, match=exact("give one experimental variogram per facies (2)")):
        p.fit_variograms([exp[0]])
    with pytest.raises(InvalidInput, match=exact("insufficient data: no experimental indicator semivariogram to fit")):
        p.fit_variograms([None, None])


@pytest.mark.parametrize("p0, longer", [(0.2, False), (0.25, False), (0.4, True), (0.5, True)])
def test_fit_variograms_bends_the_range_when_proportions_miss_the_sill(p0, longer):
    # Semivariograms of a 0.3/0.7 rule with range 100 level off at 0.21; a rule
    # with other proportions keeps its own sill p0 (1 - p0), so only the range
    # can move: shorter under a higher plateau, longer under a lower one.
    lags = np.arange(5.0, 300.0, 10.0)
    truth = Plurigaussian(Variogram([("spherical", 1.0, 100.0)]), proportions=[0.3, 0.7])
    gammas = truth.indicator_variograms(lags)
    exp = [_gralven._testing.experimental(lags, gammas[f], np.full(lags.size, 100)) for f in (0, 1)]
    p = Plurigaussian(Variogram([("spherical", 1.0, 50.0)]), proportions=[p0, 1.0 - p0])
    [v] = p.fit_variograms(exp).variograms
    assert (v.structures[0].range > 100.0 * 1.1) if longer else (v.structures[0].range < 100.0 / 1.1)
    # The long-lag check shows the mismatch.
    np.testing.assert_allclose(p.indicator_variograms(lags[-1:])[:, 0], p0 * (1.0 - p0))
    assert abs(gammas[0, -1] - p0 * (1.0 - p0)) > 0.01


def test_fit_variograms_keeps_the_length_unit_of_the_lags():
    lags = np.arange(2.0, 40.0, 3.0)
    gammas = Plurigaussian(V, proportions=[0.4, 0.6]).indicator_variograms(lags)
    in_m = [_gralven._testing.experimental(lags, gammas[0], np.full(lags.size, 50), length_unit="m"),
            None]
    in_ft = Plurigaussian(Variogram([("spherical", 1.0, 10.0)], length_unit="ft"),
                          proportions=[0.4, 0.6])
    with pytest.raises(InvalidInput, match=exact(
            "the variogram and search lengths are in ft and m; give them one length unit")):
        in_ft.fit_variograms(in_m)
    assert in_ft.variograms[0].structures[0].range == 10.0
    # Variograms without a unit are fitted in the lags' unit and keep it.
    p = Plurigaussian(Variogram([("spherical", 1.0, 10.0)]), proportions=[0.4, 0.6])
    p.fit_variograms(in_m)
    assert json.loads(p._state()[0])["length_unit"] == "m"
    with pytest.raises(InvalidInput, match=exact(
            "the variogram and search lengths are in m and samples in ft; convert one with "
            "to_length_unit('m')")):
        p.fit(PointSet([[0.0, 0.0, 0.0], [5.0, 0.0, 0.0]], length_unit="ft"), [0, 1])
    # Nor do lags in another unit than samples already fitted.
    q = Plurigaussian(Variogram([("spherical", 1.0, 10.0)]), proportions=[0.4, 0.6])
    q.fit(PointSet([[0.0, 0.0, 0.0], [5.0, 0.0, 0.0]], length_unit="ft"), [0, 1])
    with pytest.raises(InvalidInput, match=exact(
            "the variogram and search lengths are in m and samples in ft; convert one with "
            "to_length_unit('m')")):
        q.fit_variograms(in_m)
    assert q.variograms[0].structures[0].range == 10.0


# ---- saved state --------------------------------------------------------------------------


def test_state_round_trip_with_local_proportions(tmp_path):
    xy = np.array([[0.0, 0.0], [5.0, 0.0], [10.0, 0.0]])
    rows = np.array([[0.2, 0.8], [0.5, 0.5], [0.9, 0.1]])
    p = Plurigaussian([V, V], proportions=[0.3, 0.7], rule=(1, [1, 0])).fit(xy, [0, 1, 1], proportions=rows)
    meta, columns = p._state()
    assert [name for name, _ in columns] == ["x", "y", "z", "category", "proportion_0", "proportion_1"]
    back = Plurigaussian._from_state(meta, columns)
    assert back._state() == (meta, columns)
    path = tmp_path / "pgs.parquet"
    p.to_parquet(path)
    assert Plurigaussian.from_parquet(path)._state() == (meta, columns)
    # A null in proportion_0 loads without local proportions.
    columns[4] = ("proportion_0", [None, 0.5, 0.9])
    assert [name for name, _ in Plurigaussian._from_state(meta, columns)._state()[1]] == ["x", "y", "z", "category"]


@pytest.mark.parametrize(
    "edit, message",
    [
        (lambda m: m.replace('"hierarchy":{"Split":{"field":0,"children":[{"Facies":0},{"Facies":1}]}}',
                             '"hierarchy":{"Split":{"field":0,"children":[{"Facies":0},{"Facies":0}]}}'),
         "invalid parameters: facies 0 appears twice in the rule"),
        (lambda m: m.replace('"rule":{"regions":[', '"rule":{"regions":[{"bounds":[[0,1],[0,1]],"facies":0},'),
         "the rule thresholds 2 fields but 1 variograms were given"),
        (lambda m: m.replace('"variograms":', '"other":'), "missing field `variograms`"),
    ],
)
def test_loading_refuses_what_the_constructor_refuses(edit, message):
    meta, _ = Plurigaussian(V, proportions=[0.5, 0.5])._state()
    with pytest.raises(InvalidInput, match=message):
        Plurigaussian._from_state(edit(meta), None)


@pytest.mark.parametrize(
    "edit, message",
    [
        # Facies 0 reaches into facies 1's slice: values there would take facies 0.
        (lambda r: r[0]["bounds"][0].__setitem__(1, 1.0), "invalid parameters: the regions of facies 0 and 1 overlap"),
        (lambda r: r.reverse(), "invalid parameters: the rule does not follow its hierarchy"),
        (lambda r: r.pop(1), "invalid parameters: the rule does not follow its hierarchy"),
    ],
    ids=["overlap", "order", "missing"],
)
def test_loading_refuses_a_rule_its_hierarchy_does_not_build(edit, message):
    meta, columns = Plurigaussian(V, proportions=[0.2, 0.3, 0.5]).fit([[0.0, 0.0], [5.0, 0.0]], [0, 2])._state()
    state = json.loads(meta)
    edit(state["rule"]["regions"])
    with pytest.raises(InvalidInput, match=exact(message)):
        Plurigaussian._from_state(json.dumps(state), columns)


def test_loading_keeps_overlapping_explicit_regions():
    # Explicit regions are the caller's, overlaps included, as at construction.
    p = Plurigaussian(V, regions=[([(-np.inf, 1.0)], 0), ([(0.0, np.inf)], 1)])
    meta, columns = p._state()
    assert Plurigaussian._from_state(meta, columns)._state() == (meta, columns)


def test_loading_refuses_codes_outside_the_rule():
    meta, columns = Plurigaussian(V, proportions=[0.5, 0.5]).fit([[0.0, 0.0]], [1])._state()
    columns[3] = ("category", [2.0])
    with pytest.raises(InvalidInput, match=exact("category out of range")):
        Plurigaussian._from_state(meta, columns)


# ---- simulate ------------------------------------------------------------------------------


def test_realizations_honour_the_data_and_the_proportions():
    rng = np.random.default_rng(0)
    xy = rng.uniform(0, 100, (40, 2))
    cats = rng.choice(3, 40, p=[0.3, 0.3, 0.4])
    p = Plurigaussian(V, proportions=[0.3, 0.3, 0.4]).fit(xy, cats)
    g = np.arange(2.5, 100.0, 5.0)
    grid = np.column_stack([np.repeat(g, g.size), np.tile(g, g.size)])
    s = p.simulate(np.vstack([grid, xy]), n=30, seed=1, keep=True)
    r = np.asarray(s.realizations)
    assert (r[:, len(grid):] == cats).all()
    got = [(r[:, :len(grid)] == k).mean() for k in range(3)]
    np.testing.assert_allclose(got, [0.3, 0.3, 0.4], atol=0.06)
    again = p.simulate(np.vstack([grid, xy]), n=30, seed=1, keep=True)
    np.testing.assert_array_equal(np.asarray(again.realizations), r)


def test_facies_the_rule_keeps_apart_never_touch():
    # One smooth latent field cut at two thresholds: facies 0 and 2 lie on
    # either side of facies 1, so no neighbouring nodes hold 0 and 2.
    smooth = Variogram([("gaussian", 1.0, 60.0)])
    rng = np.random.default_rng(3)
    xy = rng.uniform(0, 100, (20, 2))
    p = Plurigaussian(smooth, proportions=[0.3, 0.4, 0.3]).fit(xy, rng.integers(0, 3, 20))
    g = np.arange(1.0, 100.0, 2.0)
    grid = np.column_stack([np.repeat(g, g.size), np.tile(g, g.size)])
    r = np.asarray(p.simulate(grid, n=5, seed=2, keep=True).realizations).reshape(5, g.size, g.size)
    for a, b in ((r[:, 1:, :], r[:, :-1, :]), (r[:, :, 1:], r[:, :, :-1])):
        assert not (((a == 0) & (b == 2)) | ((a == 2) & (b == 0))).any()
    assert (r == 0).any() and (r == 2).any()
