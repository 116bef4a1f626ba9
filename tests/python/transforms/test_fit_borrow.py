"""A fit running on one thread holds its object: every read of the same object
from another thread meanwhile gets the borrow error instead of an answer from
the model being replaced, and the object answers again once the fit is done."""

import threading

import numpy as np
import pytest

import gralven as g

RNG = np.random.default_rng(3)
X = RNG.normal(size=(300, 3)) @ np.array([[1.0, 0.4, 0.1], [0.0, 1.0, 0.3], [0.0, 0.0, 0.5]])
XY = RNG.uniform(0, 100, (300, 2))
V = np.exp(RNG.normal(0.0, 0.6, 300))
WAIT = 120  # seconds: a guard against a hang, never a measurement


class Gate:
    """Array-like data whose first conversion (made by the fit while it holds
    the object) signals `started` and waits for `proceed`."""

    def __init__(self, data):
        self.data = data
        self.started = threading.Event()
        self.proceed = threading.Event()

    def __array__(self, dtype=None, copy=None):
        if not self.started.is_set():
            self.started.set()
            self.proceed.wait(WAIT)
        return np.asarray(self.data, dtype=dtype)


# (name, fitted object, data of the new fit, the fit, reads of the object)
CASES = [
    ("NormalScore", lambda: g.NormalScore().fit(V), V, lambda o, d: o.fit(d),
     {"transform": lambda o: o.transform(V), "inverse_transform": lambda o: o.inverse_transform([0.0]),
      "to_json": lambda o: o.to_json(), "table_": lambda o: o.table_}),
    ("NormalScore.fit_transform", lambda: g.NormalScore().fit(V), V, lambda o, d: o.fit_transform(d),
     {"transform": lambda o: o.transform(V)}),
    ("BoxCox", lambda: g.BoxCox().fit(V), V, lambda o, d: o.fit(d),
     {"transform": lambda o: o.transform(V), "inverse_transform": lambda o: o.inverse_transform([0.1]),
      "to_json": lambda o: o.to_json(), "lambda_": lambda o: o.lambda_}),
    ("HermiteAnamorphosis", lambda: g.HermiteAnamorphosis(degree=10).fit(V), V, lambda o, d: o.fit(d),
     {"transform": lambda o: o.transform(V), "inverse_transform": lambda o: o.inverse_transform([0.0]),
      "to_json": lambda o: o.to_json(), "mean_": lambda o: o.mean_,
      "coefficients_": lambda o: o.coefficients_}),
    ("KernelDensity", lambda: g.KernelDensity().fit(V), V, lambda o, d: o.fit(d),
     {"pdf": lambda o: o.pdf([1.0]), "cdf": lambda o: o.cdf([1.0]), "quantile": lambda o: o.quantile([0.5]),
      "sample": lambda o: o.sample(3), "to_json": lambda o: o.to_json(),
      "bandwidth_": lambda o: o.bandwidth_}),
    ("PCA", lambda: g.PCA().fit(X), X, lambda o, d: o.fit(d),
     {"transform": lambda o: o.transform(X), "inverse_transform": lambda o: o.inverse_transform(X),
      "components_": lambda o: o.components_, "explained_variance_": lambda o: o.explained_variance_,
      "explained_variance_ratio_": lambda o: o.explained_variance_ratio_}),
    ("MAF", lambda: g.MAF(10.0).fit(X, XY), X, lambda o, d: o.fit(d, XY),
     {"transform": lambda o: o.transform(X), "gammas_": lambda o: o.gammas_}),
    ("StepwiseConditional", lambda: g.StepwiseConditional(classes=3).fit(X), X, lambda o, d: o.fit(d),
     {"transform": lambda o: o.transform(X), "to_json": lambda o: o.to_json()}),
    ("GaussianMixture", lambda: g.GaussianMixture(components=2).fit(X), X, lambda o, d: o.fit(d),
     {"pdf": lambda o: o.pdf(X), "predict": lambda o: o.predict(X), "sample": lambda o: o.sample(3),
      "to_json": lambda o: o.to_json(), "proportions_": lambda o: o.proportions_,
      "means_": lambda o: o.means_, "covariances_": lambda o: o.covariances_, "bic_": lambda o: o.bic_}),
    ("PPMT", lambda: g.PPMT(iterations=3).fit(X), X, lambda o, d: o.fit(d),
     {"transform": lambda o: o.transform(X), "inverse_transform": lambda o: o.inverse_transform(X),
      "to_json": lambda o: o.to_json()}),
    ("GaussianImputer", lambda: g.GaussianImputer().fit(X), X, lambda o, d: o.fit(d),
     {"transform": lambda o: o.transform(X), "correlation_": lambda o: o.correlation_,
      "to_json": lambda o: o.to_json()}),
]

PARAMS = [pytest.param(make, data, refit, read, id=f"{name}.{what}")
          for name, make, data, refit, reads in CASES for what, read in reads.items()]


@pytest.mark.parametrize("make, data, refit, read", PARAMS)
def test_a_read_during_a_fit_on_another_thread_gets_the_borrow_error(make, data, refit, read):
    obj = make()
    before = read(obj)
    gate = Gate(data)
    failure = []

    def fit():
        try:
            refit(obj, gate)
        except BaseException as e:  # reported below, on the test's thread
            failure.append(e)
        finally:
            gate.started.set()

    worker = threading.Thread(target=fit)
    worker.start()
    try:
        assert gate.started.wait(WAIT)
        with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
            read(obj)
    finally:
        gate.proceed.set()
        worker.join(WAIT)
    assert not worker.is_alive()
    assert not failure, failure
    # The hold ends with the fit.
    assert type(read(obj)) is type(before)


def test_a_fit_during_a_fit_on_another_thread_gets_the_exclusive_borrow_error():
    obj = g.BoxCox().fit(V)
    gate = Gate(V)
    worker = threading.Thread(target=lambda: obj.fit(gate))
    worker.start()
    try:
        assert gate.started.wait(WAIT)
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            obj.fit(V)
    finally:
        gate.proceed.set()
        worker.join(WAIT)
    assert obj.lambda_ == g.BoxCox().fit(V).lambda_
