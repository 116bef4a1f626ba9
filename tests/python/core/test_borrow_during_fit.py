"""A fit holds its object: reads of the same object that reach it meanwhile
(here from a callback while the fit reads its data) get the borrow error
instead of an answer from the model being replaced."""

import numpy as np
import pytest

import gralven as g

RNG = np.random.default_rng(0)
X = RNG.normal(size=(40, 2))
XY = RNG.uniform(0, 40, (40, 2))
GRADES = np.exp(RNG.normal(0, 0.5, 40))


class Reentering:
    """Array-like data whose conversion first calls `call`; `outcome` is what
    the first conversion's call gave (fit_transform reads its data twice)."""

    def __init__(self, data, call):
        self.data, self.call, self.outcome = data, call, None

    def __array__(self, dtype=None, copy=None):
        if self.outcome is None:
            try:
                self.call()
                self.outcome = "answered"
            except RuntimeError as e:
                self.outcome = str(e)
        return np.asarray(self.data, dtype=dtype)


def mik():
    return g.MultipleIndicatorKriging(g.Variogram([("spherical", 0.25, 30.0)]),
                                      g.Search(15.0, max_samples=20, min_samples=3), [0.5, 1.0, 2.0])


CASES = [
    # (fitted object, refit with data, read)
    (lambda: g.PCA().fit(X), lambda o, d: o.fit(d), lambda o: o.transform(X)),
    (lambda: g.PCA().fit(X), lambda o, d: o.fit(d), lambda o: o.inverse_transform(X)),
    (lambda: g.PCA().fit(X), lambda o, d: o.fit_transform(d), lambda o: o.to_json()),
    (lambda: g.GaussianMixture(components=1).fit(X), lambda o, d: o.fit(d), lambda o: o.to_json()),
    (lambda: g.PPMT().fit(X), lambda o, d: o.fit(d), lambda o: o.transform(X)),
    (lambda: g.PPMT().fit(X), lambda o, d: o.fit(d), lambda o: o.to_json()),
    (lambda: g.GaussianImputer(seed=4).fit(X), lambda o, d: o.fit(d), lambda o: o.to_json()),
    (lambda: mik().fit(XY, GRADES), lambda o, d: o.fit(XY, d), lambda o: o.predict(XY[:3])),
]


@pytest.mark.parametrize("make, refit, read", CASES,
                         ids=["PCA.transform", "PCA.inverse_transform", "PCA.to_json",
                              "GaussianMixture.to_json", "PPMT.transform", "PPMT.to_json",
                              "GaussianImputer.to_json", "MultipleIndicatorKriging.predict"])
def test_reads_during_a_fit_get_the_borrow_error(make, refit, read):
    obj = make()
    before = read(obj)  # free: the read answers
    data = X if not isinstance(obj, g.MultipleIndicatorKriging) else GRADES
    probe = Reentering(data, lambda: read(obj))
    refit(obj, probe)
    assert probe.outcome == "Already mutably borrowed"
    # The hold ends with the fit.
    after = read(obj)
    assert type(after) is type(before)


def test_a_fit_during_a_read_gets_the_exclusive_borrow_error():
    obj = g.PCA().fit(X)
    probe = Reentering(X, lambda: obj.fit(X))
    obj.transform(probe)
    assert probe.outcome == "Already borrowed"
