"""Estimator classes and cross-validation results."""

from __future__ import annotations

import json
import math
import os
import types
from collections.abc import Sequence
from typing import Any, Self

import numpy as np

from . import _gralven
from ._gralven import LocalAnisotropy, Search, Variogram
from .errors import InvalidInput

__all__ = [
    "OrdinaryKriging",
    "SimpleKriging",
    "IndicatorKriging",
    "UniversalKriging",
    "ExternalDriftKriging",
    "FactorialKriging",
    "BlockKriging",
    "BayesianKriging",
    "InverseDistance",
    "NearestNeighbor",
    "MovingAverage",
    "MovingMedian",
    "LocalLeastSquares",
    "IndicatorCrossValidation",
    "CategoricalCrossValidation",
]


Searches = Search | Sequence[Search]

_NOT_FITTED = "estimator is not fitted; call fit first"
_PUBLIC_METHODS = ("fit", "predict", "cross_validate", "with_search", "to_parquet", "from_parquet")


def _variant(value: Any) -> tuple[str, Any]:
    """The tag and content of a saved method or kriging kind: a bare name, or
    an object with the name as its one key."""
    if isinstance(value, str):
        return value, None
    if isinstance(value, dict) and len(value) == 1:
        return next(iter(value.items()))
    raise InvalidInput(f"unexpected saved method {json.dumps(value)}")


def _method_options(method: Any) -> tuple[str, dict[str, Any]]:
    """The `_Estimator` method name and the class options of a saved method."""
    tag, content = _variant(method)
    if tag == "Kriging":
        kind, kc = _variant(content)
        if kind == "Ordinary":
            return "ordinary", {}
        if kind == "Simple":
            return "simple", {"mean": kc["mean"]}
        if kind == "Indicator":
            return "indicator", {"threshold": kc["threshold"]}
    elif tag == "Universal":
        return "universal", {"degree": content}
    elif tag == "ExternalDrift":
        return "external_drift", {"drift": list(content["drift"]), "degree": content["degree"]}
    elif tag == "Factorial":
        return "factorial", {"structures": list(content["structures"]), "nugget": content["nugget"]}
    elif tag == "Block":
        disc = content["disc"]
        return "block", {"size": tuple(content["size"]),
                         "discretization": (disc["nx"], disc["ny"], disc["nz"])}
    elif tag == "Bayesian":
        return "bayesian", {"prior_mean": list(content["mean"]),
                            "prior_variance": list(content["var"]), "degree": content["degree"]}
    elif tag == "InverseDistance":
        return "inverse_distance", {"power": content}
    elif tag == "LocalLeastSquares":
        return "local_least_squares", {"degree": content}
    elif tag in ("Nearest", "MovingAverage", "MovingMedian"):
        return {"Nearest": "nearest", "MovingAverage": "moving_average",
                "MovingMedian": "moving_median"}[tag], {}
    raise InvalidInput(f"unexpected saved method {json.dumps(method)}")


class _EstimatorClass:
    """What every estimator class shares: an `_Estimator` that holds the
    state and computes every result, and the class's name in its messages."""

    # The `_Estimator` method this class runs.
    _method = ""
    _by_method: dict[str, type[_EstimatorClass]] = {}

    _estimator: _gralven._Estimator
    _options: dict[str, Any]

    def __init_subclass__(cls, **kwargs: Any) -> None:
        super().__init_subclass__(**kwargs)
        _EstimatorClass._by_method[cls._method] = cls
        # Each class gets its own copy of the shared methods, so that argument
        # errors name the class ("OrdinaryKriging.fit() missing ...").
        for name in _PUBLIC_METHODS:
            raw = _EstimatorClass.__dict__[name]
            f = raw.__func__ if isinstance(raw, classmethod) else raw
            g = types.FunctionType(f.__code__, f.__globals__, f.__name__, f.__defaults__,
                                   f.__closure__)
            g.__kwdefaults__ = f.__kwdefaults__
            g.__annotations__ = f.__annotations__
            g.__doc__ = f.__doc__
            g.__module__ = f.__module__
            g.__qualname__ = f"{cls.__name__}.{name}"
            setattr(cls, name, classmethod(g) if isinstance(raw, classmethod) else g)

    def _build(self, search: Searches, variogram: Variogram | None, **options: Any) -> None:
        est = _gralven._Estimator(self._method, search, variogram, **options)
        self._estimator = est
        # Read back from the record: the forms the estimator stores (a block
        # size of three values, a list of drift names).
        self._options = _method_options(json.loads(est._state()[0])["method"])[1]

    @classmethod
    def _adopt(cls, est: _gralven._Estimator, meta: str | None = None) -> Self:
        """An object of this class around a loaded `_Estimator`, whose method
        must be this class's."""
        if meta is None:
            meta = est._state()[0]
        method, options = _method_options(json.loads(meta)["method"])
        if method != cls._method:
            raise InvalidInput(f'{cls.__name__} cannot load a "{method}" estimator')
        out = cls.__new__(cls)
        out._estimator = est
        out._options = options
        return out

    def _named(self, error: InvalidInput) -> InvalidInput:
        if str(error) == _NOT_FITTED:
            return InvalidInput(f"{type(self).__name__} is not fitted; call fit first")
        return error

    def fit(self, coords: Any, values: Any, *, holes: Any = None, error_variance: Any = None,
            domains: Any = None, domain_column: str | None = None) -> Self:
        """Stores the conditioning samples; returns the estimator itself.

        Parameters
        ----------
        coords : (n, 2) or (n, 3) array, PointSet or BlockModel
        values : array of n finite floats, or the name of a column of `coords`
        holes : drill-hole id per sample (or a column), for per-hole quotas
        error_variance : measurement-error variance per sample (kriging only)
        domains, domain_column : domain labels of the samples, or their column

        A failed fit leaves the estimator as it was.
        """
        self._estimator.fit(coords, values, holes=holes, error_variance=error_variance,
                            domains=domains, domain_column=domain_column)
        return self

    def predict(self, targets: Any, *, return_variance: bool = False,
                anisotropy: LocalAnisotropy | None = None, diagnostics: bool = False,
                domains: Any = None, domain_column: str | None = None
                ) -> Any:
        """Estimates at the targets (array, PointSet or BlockModel).

        Returns the estimates (NaN where no search pass estimated a target);
        with `return_variance`, (estimates, variances); with `diagnostics`, a
        Table of per-target diagnostics. With `anisotropy` (a
        LocalAnisotropy), every target is searched and estimated under the
        entry nearest to it. `domains` or `domain_column` give the targets'
        domains when the samples were fitted with domains.
        """
        try:
            return self._estimator.predict(
                targets, return_variance=return_variance, anisotropy=anisotropy,
                diagnostics=diagnostics, domains=domains, domain_column=domain_column)
        except InvalidInput as e:
            raise self._named(e) from None

    def cross_validate(self, *, folds: int | None = None) -> tuple[np.ndarray, np.ndarray]:
        """Re-estimates every sample from the others: leave-one-out, or with
        `folds` k-fold, keeping drill holes together. Returns (estimates,
        variances), NaN where a sample was not re-estimated."""
        try:
            return self._estimator.cross_validate(folds=folds)
        except InvalidInput as e:
            raise self._named(e) from None

    @property
    def values(self) -> np.ndarray:
        """The fitted samples' values."""
        try:
            return self._estimator.values
        except InvalidInput as e:
            raise self._named(e) from None

    @property
    def variogram(self) -> Variogram | None:
        """A copy of the variogram, without units; None when there is none."""
        return self._estimator.variogram

    def with_search(self, search: Searches) -> Self:
        """A new estimator with these search passes and everything else,
        fitted samples included, unchanged."""
        out = type(self).__new__(type(self))
        out._estimator = self._estimator.with_search(search)
        out._options = dict(self._options)
        return out

    def to_parquet(self, path: str | os.PathLike[str]) -> None:
        """Writes the estimator to a Parquet file: its samples as columns, its
        parameters as JSON metadata under the class's name."""
        self._estimator.to_parquet(path, type(self).__name__)

    @classmethod
    def from_parquet(cls, path: str | os.PathLike[str]) -> Self:
        """Reads a file written by `to_parquet` of this class.

        Raises InvalidInput on another class's file or a newer format.
        """
        return cls._adopt(_gralven._Estimator.from_parquet(path, cls.__name__))

    def _state(self) -> tuple[str, list[tuple[str, list[float | None]]] | None]:
        return self._estimator._state()

    @classmethod
    def _from_state(cls, meta: str,
                    columns: list[tuple[str, list[float | None]]] | None) -> Self:
        return cls._adopt(_gralven._Estimator._from_state(meta, columns), meta)

    def _declustering(self, coords: Any, values: Any, targets: Any) -> Any:
        return self._estimator._declustering(coords, values, targets)

    def _point_support(self) -> _EstimatorClass:
        est = self._estimator._point_support()
        return _EstimatorClass._by_method["ordinary" if self._method == "block"
                                          else self._method]._adopt(est)

    def _set_units(self, unit: str | None, coords: str | None, length: str | None) -> None:
        self._estimator._set_units(unit, coords, length)

    @property
    def _units(self) -> tuple[str | None, str | None, str | None]:
        return self._estimator._units

    @property
    def _sample_domains(self) -> list[Any] | None:
        try:
            return self._estimator._sample_domains
        except InvalidInput as e:
            raise self._named(e) from None

    def __repr__(self) -> str:
        parts = [f"{k}={v!r}" for k, v in self._options.items()]
        try:
            parts.append(f"samples={len(self._estimator.values)}")
        except InvalidInput:
            pass
        return f"{type(self).__name__}({', '.join(parts)})"


class OrdinaryKriging(_EstimatorClass):
    """Ordinary kriging: a linear estimate whose weights sum to one, so the
    unknown mean of each neighbourhood is filtered out.

    Parameters
    ----------
    variogram : Variogram
        The variogram of the values; its anisotropy orients the estimate.
    search : Search or sequence of Search
        The neighbourhood; several passes are tried in turn for each target.

    Examples
    --------
    >>> v = gralven.Variogram([("spherical", 0.8, 100.0)], nugget=0.2)
    >>> ok = OrdinaryKriging(v, gralven.Search(50.0, max_samples=16)).fit(xyz, au)
    >>> grade, variance = ok.predict(blocks, return_variance=True)
    """

    _method = "ordinary"

    def __init__(self, variogram: Variogram, search: Searches) -> None:
        self._build(search, variogram)


class SimpleKriging(_EstimatorClass):
    """Simple kriging: a linear estimate around a known, stationary mean;
    the weights need not sum to one.

    Parameters
    ----------
    variogram : Variogram
        The variogram of the values.
    search : Search or sequence of Search
        The neighbourhood; several passes are tried in turn for each target.
    mean : float, default 0.0
        The known mean of the values.

    Examples
    --------
    >>> v = gralven.Variogram([("spherical", 1.0, 100.0)])
    >>> sk = SimpleKriging(v, gralven.Search(50.0), mean=1.2).fit(xyz, au)
    >>> grade = sk.predict(blocks)
    """

    _method = "simple"

    def __init__(self, variogram: Variogram, search: Searches, *, mean: float = 0.0) -> None:
        self._build(search, variogram, mean=mean)


class IndicatorKriging(_EstimatorClass):
    """Indicator kriging: ordinary kriging of the indicator 1[value <= threshold],
    which estimates the probability of not exceeding the threshold.

    Parameters
    ----------
    variogram : Variogram
        The variogram of the indicator.
    search : Search or sequence of Search
        The neighbourhood; several passes are tried in turn for each target.
    threshold : float, default 0.0
        The value the indicator is taken at.

    Examples
    --------
    >>> vi = gralven.Variogram([("spherical", 0.25, 80.0)])
    >>> ik = IndicatorKriging(vi, gralven.Search(60.0), threshold=1.0).fit(xyz, au)
    >>> probability_below = ik.predict(blocks)
    """

    _method = "indicator"

    def __init__(self, variogram: Variogram, search: Searches, *,
                 threshold: float = 0.0) -> None:
        self._build(search, variogram, threshold=threshold)


class UniversalKriging(_EstimatorClass):
    """Universal kriging: kriging with a polynomial drift of the coordinates
    fitted in each neighbourhood.

    Parameters
    ----------
    variogram : Variogram
        The variogram of the residuals from the drift.
    search : Search or sequence of Search
        The neighbourhood; several passes are tried in turn for each target.
    degree : int, default 1
        Degree of the drift polynomial (0 is ordinary kriging's constant).

    Examples
    --------
    >>> v = gralven.Variogram([("spherical", 1.0, 100.0)])
    >>> uk = UniversalKriging(v, gralven.Search(80.0), degree=1).fit(xyz, au)
    >>> grade = uk.predict(blocks)
    """

    _method = "universal"

    def __init__(self, variogram: Variogram, search: Searches, *, degree: int = 1) -> None:
        self._build(search, variogram, degree=degree)


class ExternalDriftKriging(_EstimatorClass):
    """Kriging with an external drift: the mean follows covariates known at
    the samples and the targets (and a polynomial of the coordinates).

    Parameters
    ----------
    variogram : Variogram
        The variogram of the residuals from the drift.
    search : Search or sequence of Search
        The neighbourhood; several passes are tried in turn for each target.
    drift : str or sequence of str
        Names of the covariate columns; `fit` and `predict` read them from
        their `coords` and `targets`.
    degree : int, default 0
        Degree of the polynomial part of the drift.

    Examples
    --------
    >>> v = gralven.Variogram([("spherical", 1.0, 100.0)])
    >>> ed = ExternalDriftKriging(v, gralven.Search(80.0), drift="depth").fit(pts, "au")
    >>> grade = ed.predict(blocks)  # blocks carry a "depth" column
    """

    _method = "external_drift"

    def __init__(self, variogram: Variogram, search: Searches, *, drift: str | Sequence[str],
                 degree: int = 0) -> None:
        self._build(search, variogram, degree=degree, drift=drift)


class FactorialKriging(_EstimatorClass):
    """Factorial kriging: estimates the component of chosen variogram
    structures (and optionally of the nugget) instead of the whole value.

    Parameters
    ----------
    variogram : Variogram
        The nested variogram whose structures are the components.
    search : Search or sequence of Search
        The neighbourhood; several passes are tried in turn for each target.
    structures : sequence of int, default ()
        Indices of the structures whose component is estimated.
    nugget : bool, default False
        Whether the nugget component is part of the estimate.

    Examples
    --------
    >>> v = gralven.Variogram([("spherical", 0.5, 20.0), ("spherical", 0.5, 200.0)])
    >>> regional = FactorialKriging(v, gralven.Search(100.0), structures=[1]).fit(xyz, au)
    >>> long_range = regional.predict(blocks)
    """

    _method = "factorial"

    def __init__(self, variogram: Variogram, search: Searches, *,
                 structures: Sequence[int] = (), nugget: bool = False) -> None:
        self._build(search, variogram, nugget=nugget, structures=structures)


class BlockKriging(_EstimatorClass):
    """Block kriging: ordinary kriging of the mean value over a block centred
    on each target, from a grid of discretisation points.

    Parameters
    ----------
    variogram : Variogram
        The point-support variogram of the values.
    search : Search or sequence of Search
        The neighbourhood; several passes are tried in turn for each target.
    size : sequence of 2 or 3 floats
        The block's extent along x, y (and z; 1.0 when left out).
    discretization : tuple of 3 int, default (4, 4, 1)
        Discretisation points along x, y and z.

    Examples
    --------
    >>> v = gralven.Variogram([("spherical", 0.8, 100.0)], nugget=0.2)
    >>> bk = BlockKriging(v, gralven.Search(50.0), size=(10.0, 10.0, 5.0)).fit(xyz, au)
    >>> grade, variance = bk.predict(blocks, return_variance=True)
    """

    _method = "block"

    def __init__(self, variogram: Variogram, search: Searches, *, size: Sequence[float],
                 discretization: tuple[int, int, int] = (4, 4, 1)) -> None:
        self._build(search, variogram, size=size, discretization=discretization)


class BayesianKriging(_EstimatorClass):
    """Bayesian kriging: universal kriging whose drift coefficients have a
    Gaussian prior, so the estimate leans on the prior where data are few.

    Parameters
    ----------
    variogram : Variogram
        The variogram of the residuals from the drift.
    search : Search or sequence of Search
        The neighbourhood; several passes are tried in turn for each target.
    prior_mean : sequence of float
        Prior means of the drift coefficients, one per drift term (1 for
        degree 0, 4 for degree 1 in three dimensions).
    prior_variance : sequence of float
        Prior variances of the same coefficients, each >= 0.
    degree : int, default 0
        Degree of the drift polynomial.

    Examples
    --------
    >>> v = gralven.Variogram([("spherical", 1.0, 100.0)])
    >>> bk = BayesianKriging(v, gralven.Search(80.0), prior_mean=[1.0], prior_variance=[0.1])
    >>> grade = bk.fit(xyz, au).predict(blocks)
    """

    _method = "bayesian"

    def __init__(self, variogram: Variogram, search: Searches, *,
                 prior_mean: Sequence[float], prior_variance: Sequence[float],
                 degree: int = 0) -> None:
        self._build(search, variogram, degree=degree, prior_mean=prior_mean,
                    prior_variance=prior_variance)


class InverseDistance(_EstimatorClass):
    """Inverse-distance weighting: the weighted mean of the neighbours, each
    weighted by its distance to the power -`power`.

    Parameters
    ----------
    search : Search or sequence of Search
        The neighbourhood; several passes are tried in turn for each target.
    power : float, default 2.0
        The power of the inverse distance.
    variogram : Variogram, optional
        Only its anisotropy is used: distances are measured in it.

    Examples
    --------
    >>> idw = InverseDistance(gralven.Search(50.0, max_samples=12), power=2.0)
    >>> idw.fit(xyz, au)
    >>> grade = idw.predict(blocks)
    """

    _method = "inverse_distance"

    def __init__(self, search: Searches, *, power: float = 2.0,
                 variogram: Variogram | None = None) -> None:
        self._build(search, variogram, power=power)


class NearestNeighbor(_EstimatorClass):
    """Nearest neighbour: the value of the nearest sample of the neighbourhood
    (the polygonal estimate).

    Parameters
    ----------
    search : Search or sequence of Search
        The neighbourhood; several passes are tried in turn for each target.
    variogram : Variogram, optional
        Only its anisotropy is used: distances are measured in it.

    Examples
    --------
    >>> nn = NearestNeighbor(gralven.Search(50.0))
    >>> nn.fit(xyz, au)
    >>> grade = nn.predict(blocks)
    """

    _method = "nearest"

    def __init__(self, search: Searches, *, variogram: Variogram | None = None) -> None:
        self._build(search, variogram)


class MovingAverage(_EstimatorClass):
    """Moving average: the plain mean of the neighbours, with their spread
    as the variance.

    Parameters
    ----------
    search : Search or sequence of Search
        The neighbourhood; several passes are tried in turn for each target.
    variogram : Variogram, optional
        Only its anisotropy is used: the search measures distances in it.

    Examples
    --------
    >>> ma = MovingAverage(gralven.Search(50.0, max_samples=20))
    >>> ma.fit(xyz, au)
    >>> local_mean = ma.predict(blocks)
    """

    _method = "moving_average"

    def __init__(self, search: Searches, *, variogram: Variogram | None = None) -> None:
        self._build(search, variogram)


class MovingMedian(_EstimatorClass):
    """Moving median: the median of the neighbours' values.

    Parameters
    ----------
    search : Search or sequence of Search
        The neighbourhood; several passes are tried in turn for each target.
    variogram : Variogram, optional
        Only its anisotropy is used: the search measures distances in it.

    Examples
    --------
    >>> mm = MovingMedian(gralven.Search(50.0, max_samples=20))
    >>> mm.fit(xyz, au)
    >>> local_median = mm.predict(blocks)
    """

    _method = "moving_median"

    def __init__(self, search: Searches, *, variogram: Variogram | None = None) -> None:
        self._build(search, variogram)


class LocalLeastSquares(_EstimatorClass):
    """Local least squares: a polynomial of the coordinates fitted to the
    neighbours by least squares, evaluated at the target.

    Parameters
    ----------
    search : Search or sequence of Search
        The neighbourhood; several passes are tried in turn for each target.
    degree : int, default 1
        Degree of the local polynomial.
    variogram : Variogram, optional
        Only its anisotropy is used: distances are measured in it.

    Examples
    --------
    >>> lls = LocalLeastSquares(gralven.Search(80.0, max_samples=24), degree=1)
    >>> lls.fit(xyz, au)
    >>> grade = lls.predict(blocks)
    """

    _method = "local_least_squares"

    def __init__(self, search: Searches, *, degree: int = 1,
                 variogram: Variogram | None = None) -> None:
        self._build(search, variogram, degree=degree)



def _nan_mean(values):
    values = values[~np.isnan(values)]
    return float(values.mean()) if values.size else math.nan


class IndicatorCrossValidation:
    """Cross-validated conditional distributions at the fitted samples.

    Attributes
    ----------
    values : ndarray (n,)
        The samples' own values.
    mean, variance : ndarray (n,)
        E-type mean and variance of each sample's re-estimated distribution.
    thresholds : list of float
    cdf : ndarray (n, k)
        Corrected cumulative probabilities at the thresholds.
    probability : ndarray (n,)
        The re-estimated cumulative probability at the sample's own value;
        NaN where the sample was not re-estimated.
    """

    def __init__(self, values, mean, variance, thresholds, cdf, probability):
        self.values = np.asarray(values, dtype=float)
        self.mean = np.asarray(mean, dtype=float)
        self.variance = np.asarray(variance, dtype=float)
        self.thresholds = [float(t) for t in thresholds]
        self.cdf = np.asarray(cdf, dtype=float)
        self.probability = np.asarray(probability, dtype=float)

    @property
    def errors(self):
        """E-type mean minus the sample's value (NaN where unestimated)."""
        return self.mean - self.values

    @property
    def mean_error(self):
        return _nan_mean(self.errors)

    @property
    def rmse(self):
        return math.sqrt(_nan_mean(self.errors**2))

    def indicator_errors(self):
        """(n, k) re-estimated cdf minus the samples' indicators 1[z <= t]."""
        indicators = (self.values[:, None] <= np.asarray(self.thresholds)[None, :]).astype(float)
        return self.cdf - indicators

    def accuracy(self, levels=None):
        """For each probability level p, the share of estimated samples whose
        value falls in the symmetric p-probability interval of their own
        distribution; a distribution is accurate where the share is >= p."""
        if levels is None:
            levels = np.linspace(0.05, 0.95, 19)
        levels = np.asarray(levels, dtype=float)
        p = self.probability[~np.isnan(self.probability)]
        if p.size == 0:
            return levels, np.full(levels.shape, math.nan)
        inside = np.abs(p[None, :] - 0.5) <= levels[:, None] / 2.0
        return levels, inside.mean(axis=1)

    def __len__(self):
        return len(self.values)

    def __repr__(self):
        estimated = int(np.count_nonzero(~np.isnan(self.probability)))
        return (
            f"IndicatorCrossValidation(samples={len(self.values)}, estimated={estimated}, "
            f"thresholds={len(self.thresholds)}, mean_error={self.mean_error!r}, "
            f"rmse={self.rmse!r})"
        )


class CategoricalCrossValidation:
    """Cross-validated category probabilities at the fitted samples.

    Attributes
    ----------
    values : ndarray (n,)
        The samples' own category codes.
    probabilities : ndarray (n, k)
        Re-estimated probability of each category; NaN rows where a sample
        was not re-estimated.
    names : list of str
        Category names in code order.
    """

    def __init__(self, values, probabilities, names):
        self.values = np.asarray(values, dtype=float)
        self.probabilities = np.asarray(probabilities, dtype=float)
        self.names = [str(n) for n in names]

    @property
    def estimated(self):
        """True where the sample was re-estimated."""
        if self.probabilities.shape[1] == 0:
            return np.zeros(len(self.values), dtype=bool)
        return ~np.isnan(self.probabilities).any(axis=1)

    @property
    def predicted(self):
        """The most probable code (ties to the lowest), NaN where unestimated."""
        out = np.full(len(self.values), math.nan)
        ok = self.estimated
        if ok.any():
            out[ok] = np.argmax(self.probabilities[ok], axis=1)
        return out

    @property
    def accuracy(self):
        """Share of the re-estimated samples whose most probable category is theirs."""
        ok = self.estimated
        if not ok.any():
            return math.nan
        return float(np.mean(self.predicted[ok] == self.values[ok]))

    @property
    def brier(self):
        """Mean squared difference between the probabilities and the indicators."""
        ok = self.estimated
        if not ok.any():
            return math.nan
        k = self.probabilities.shape[1]
        codes = self.values[ok].astype(int)
        indicators = np.zeros((codes.size, k))
        inside = (codes >= 0) & (codes < k)
        indicators[np.nonzero(inside)[0], codes[inside]] = 1.0
        return float(np.mean(((self.probabilities[ok] - indicators) ** 2).sum(axis=1)))

    def confusion(self):
        """(k, k) counts: row the true category, column the most probable one."""
        k = self.probabilities.shape[1]
        out = np.zeros((k, k), dtype=np.int64)
        ok = self.estimated
        for true, pred in zip(self.values[ok].astype(int), self.predicted[ok].astype(int)):
            if 0 <= true < k:
                out[true, pred] += 1
        return out

    def __len__(self):
        return len(self.values)

    def __repr__(self):
        return (
            f"CategoricalCrossValidation(samples={len(self.values)}, "
            f"categories={self.names!r}, accuracy={self.accuracy!r})"
        )
