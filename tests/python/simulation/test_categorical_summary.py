import json
import re

import numpy as np
import pytest

from gralven import SIS, CategoricalSummary, Search, Variogram
from gralven.errors import InvalidInput


def exact(text):
    return "^" + re.escape(text) + "$"


def meta(n=2, categories=3, proportions=None, kept=(), **extra):
    if proportions is None:
        proportions = [[1 / categories] * categories for _ in range(n)]
    fields = {"type": "CategoricalSummary", "format": 1, "fitted": True, "n": n,
              "categories": categories, "proportions": proportions, "kept": list(kept)}
    fields.update(extra)
    return json.dumps(fields)


def columns(probabilities, most_likely=None, entropy=None, realizations=()):
    p = np.asarray(probabilities, dtype=float)
    t, k = p.shape
    cols = [("most_likely", list(map(float, most_likely if most_likely is not None else p.argmax(1)))),
            ("entropy", list(entropy if entropy is not None else [0.0] * t))]
    cols += [(f"probability_{c}", p[:, c].tolist()) for c in range(k)]
    cols += [(f"realization_{r}", list(map(float, codes))) for r, codes in realizations]
    return cols


def test_least_likely_skips_absent_categories_and_breaks_ties_to_smaller_code():
    probabilities = [
        [1.0, 0.0, 0.0],  # one category: undefined
        [0.5, 0.25, 0.25],  # a tie between 1 and 2: the smaller code
        [0.0, 0.9, 0.1],  # the absent category 0 is never the least likely
        [0.5, 0.5, 0.0],  # equal counts: most likely is the smaller code
    ]
    s = CategoricalSummary._from_state(meta(), columns(probabilities, most_likely=[0, 0, 1, 0]))
    np.testing.assert_array_equal(s.least_likely, [-1, 1, 2, 0])
    np.testing.assert_array_equal(s.most_likely, [0, 0, 1, 0])
    np.testing.assert_array_equal(s.probabilities, probabilities)
    assert s.probabilities.dtype == np.float64 and s.most_likely.dtype == np.int64
    assert repr(s) == "CategoricalSummary(n=2, targets=4, categories=3)"


def test_arrays_are_copies():
    s = CategoricalSummary._from_state(meta(), columns([[0.2, 0.3, 0.5]]))
    s.probabilities[0, 0] = 9.0
    s.entropy[0] = 9.0
    assert s.probabilities[0, 0] == 0.2 and s.entropy[0] == 0.0


def test_kept_realizations_follow_their_indices():
    v = Variogram([("spherical", 0.2, 10.0)])
    sis = SIS([v, v], Search(30.0)).fit([[0.0, 0.0], [20.0, 0.0]], [0, 1])
    targets = np.column_stack([np.linspace(0, 20, 9), np.zeros(9)])
    r = sis.simulate(targets, n=9, seed=4, keep=[7, 3])
    every = sis.simulate(targets, n=9, seed=4, keep=True)
    assert r.kept == [3, 7]
    np.testing.assert_array_equal(r.realizations, every.realizations[[3, 7]])
    names = [name for name, _ in r._state()[1]]
    assert names == ["most_likely", "entropy", "probability_0", "probability_1",
                     "realization_3", "realization_7"]
    none = sis.simulate(targets, n=2)
    assert none.kept == [] and none.realizations is None
    assert not any(name.startswith("realization_") for name, _ in none._state()[1])


def test_state_and_parquet_round_trips_reproduce_every_property(tmp_path):
    rng = np.random.default_rng(2)
    d = np.arange(2.5, 50.0, 5.0)
    xy = np.column_stack([np.repeat(d, d.size), np.tile(d, d.size)])
    v = Variogram([("spherical", 0.2, 10.0)])
    sis = SIS([v, v, v], Search(20.0)).fit(xy, rng.choice(3, len(xy)))
    r = sis.simulate(xy + 1.0, n=7, keep=[1, 5])
    path = tmp_path / "summary.parquet"
    r.to_parquet(path)
    for back in (CategoricalSummary._from_state(*r._state()), CategoricalSummary.from_parquet(path)):
        for name in ["n", "kept"]:
            assert getattr(back, name) == getattr(r, name)
        for name in ["probabilities", "proportions", "most_likely", "least_likely", "entropy", "realizations"]:
            np.testing.assert_array_equal(getattr(back, name), getattr(r, name), err_msg=name)


def test_unfitted_state_has_no_rows():
    s = CategoricalSummary._from_state(meta(kept=[1]), None)
    assert s.probabilities.shape == (0, 3) and s.most_likely.shape == (0,)
    assert s.realizations.shape == (0, 0) and s.kept == [1]
    assert s.proportions.shape == (2, 3)


def test_nonfinite_proportions_are_read_from_strings():
    s = CategoricalSummary._from_state(meta(n=1, categories=2, proportions=[["NaN", "inf"]]), None)
    assert np.isnan(s.proportions[0, 0]) and s.proportions[0, 1] == np.inf


@pytest.mark.parametrize(
    "state, message",
    [
        ((meta(proportions=[[0.5, 0.5, 0.0]]), None), "proportions need n rows of categories"),
        ((meta(proportions=[[0.5, 0.5, 0.0, 0.0]] * 2), None), "proportions need n rows of categories"),
        ((json.dumps({"type": "CategoricalSummary", "format": 1, "fitted": True, "categories": 1,
                      "proportions": [], "kept": []}), None), "missing field `n`"),
        ((meta(), [c if c[0] != "most_likely" else ("most_likely", [1.5]) for c in columns([[0.5, 0.5, 0.0]])]),
         "1.5 is not an index"),
        ((meta(), [c if c[0] != "most_likely" else ("most_likely", [-1.0]) for c in columns([[0.5, 0.5, 0.0]])]),
         "-1 is not an index"),
        ((meta(), [c if c[0] != "entropy" else ("entropy", [None]) for c in columns([[0.5, 0.5, 0.0]])]),
         "null in column entropy"),
        ((meta(), [c for c in columns([[0.5, 0.5, 0.0]]) if c[0] != "probability_2"]),
         "missing column probability_2"),
        ((meta(kept=[1]), columns([[0.5, 0.5, 0.0]])), "missing column realization_1"),
        ((meta(kept=[1]), columns([[0.5, 0.5, 0.0]], realizations=[(1, [3])])), "category out of range"),
        ((meta(kept=[2]), None), "invalid parameters: keep lists realization 2, but there are 2; indices start at 0"),
        ((meta(), columns([[0.5, 3.5, 0.0]])), "column probability_1 must hold probabilities in [0, 1]"),
        ((meta(), columns([[0.5, 0.5, float("nan")]])), "column probability_2 must hold probabilities in [0, 1]"),
        ((meta(), columns([[-0.5, 0.5, 1.0]])), "column probability_0 must hold probabilities in [0, 1]"),
    ],
)
def test_loading_refuses_bad_state(state, message):
    with pytest.raises(InvalidInput, match=exact(message)):
        CategoricalSummary._from_state(*state)


def test_no_python_constructor():
    with pytest.raises(TypeError):
        CategoricalSummary()
