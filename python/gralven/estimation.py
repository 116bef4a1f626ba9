"""Estimator classes and cross-validation results."""

import math as _math
import types as _types
from collections.abc import Sequence as _Sequence
from os import PathLike as _PathLike
from typing import TYPE_CHECKING as _TYPE_CHECKING, Any as _Any, Literal as _Literal
from typing import NoReturn as _NoReturn, Self as _Self, overload as _overload

import numpy as _np

from . import _gralven
from ._gralven import LocalAnisotropy as _LocalAnisotropy, Search as _Search
from ._gralven import Variogram as _Variogram
from .errors import InvalidInput as _InvalidInput

if _TYPE_CHECKING:
    from numpy.typing import NDArray as _NDArray

    from ._gralven import Table as _Table
    from ._units import UnitArray as _UnitArray

    # Estimates or variances: a UnitArray when the fitted values have a unit,
    # else plain floats.
    _Estimates = _UnitArray | _NDArray[_np.float64]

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


_Searches = _Search | _Sequence[_Search]

_NOT_FITTED = "estimator is not fitted; call fit first"
_PUBLIC_METHODS = ("fit", "predict", "cross_validate", "with_search", "to_parquet", "from_parquet")
# Marks the copies of the shared methods that a class of this module gets.
_SHARED = "_gralven_shared"


def _text_attr(obj: _Any, name: str) -> str | None:
    """The attribute `name` of `obj` when it is a str; None when it is missing
    or anything else."""
    value = getattr(obj, name, None)
    return value if isinstance(value, str) else None


def _value_unit(coords: _Any, values: _Any) -> str | None:
    """The unit of the values `fit` is given: that of a column of `coords`
    named by `values` (else the project's default unit of that column), or
    the `unit` of the values themselves (a UnitArray)."""
    if not isinstance(values, str):
        return _text_attr(values, "unit")
    units = getattr(coords, "units", None)
    unit = units.get(values) if units is not None else None
    if not isinstance(unit, str):
        unit = _gralven._unit_defaults()[0].get(values)
    return unit if isinstance(unit, str) else None


def _squared(unit: str) -> str:
    """The unit of a variance of values in `unit`."""
    return f"({unit})^2"


def _tagged(result: _Any, unit: str | None) -> _Any:
    """Estimates tagged with their unit: an array becomes a UnitArray in
    `unit`, an (estimates, variances) pair a pair of UnitArrays in `unit`
    and `unit` squared. Without a unit the result is returned as it is."""
    if unit is None:
        return result
    from ._units import UnitArray

    if isinstance(result, tuple):
        estimates, variances = result
        return UnitArray(estimates, unit), UnitArray(variances, _squared(unit))
    return UnitArray(result, unit)


# The diagnostics in the unit of the values, and in that unit squared.
_DIAGNOSTICS_IN_UNIT = ("value",)
_DIAGNOSTICS_IN_SQUARED = ("variance", "lagrange", "support_variance", "estimate_variance")


def _labelled(table: _Any, unit: str | None, length: str | None) -> _Any:
    """The diagnostics table with the units of its columns: the values'
    unit, that unit squared for the variances, the samples' length unit for
    the mean distance. A unit that the unit reader does not know is left out."""
    groups = []
    if unit is not None:
        groups.append({**dict.fromkeys(_DIAGNOSTICS_IN_UNIT, unit),
                       **dict.fromkeys(_DIAGNOSTICS_IN_SQUARED, _squared(unit))})
    if length is not None:
        groups.append({"mean_distance": length})
    for units in groups:
        try:
            table = table.with_units(units)
        except _InvalidInput:
            pass
    return table


def _overridden(cls: type, name: str) -> bool:
    """Whether a class between `cls` and `_EstimatorClass` defines `name`
    itself rather than holding this module's copy of the shared method."""
    for klass in cls.__mro__:
        if klass is _EstimatorClass:
            return False
        if name in klass.__dict__:
            raw = klass.__dict__[name]
            f = raw.__func__ if isinstance(raw, (classmethod, staticmethod)) else raw
            return not getattr(f, _SHARED, False)
    return False


class _EstimatorClass:
    """What every estimator class shares: an `_Estimator` that holds the
    state and computes every result, and the class's name in its messages.

    The record's units hold the unit of the fitted values and the CRS and
    length unit of their coordinates; estimates come back in the values'
    unit (a `UnitArray`), variances in that unit squared.
    """

    # The `_Estimator` method this class runs.
    _method = ""
    # Whether the estimates are in the unit of the values (not probabilities).
    _estimates_in_unit = True
    # The classes of this module by their method.
    _by_method: "dict[str, type[_EstimatorClass]]" = {}

    _estimator: _gralven._Estimator
    _options: dict[str, _Any]

    def __init_subclass__(cls, **kwargs: _Any) -> None:
        super().__init_subclass__(**kwargs)
        # A user's subclass neither takes the place of the class it derives
        # from nor loses its own methods.
        if cls.__module__ == __name__:
            _EstimatorClass._by_method[cls._method] = cls
        # Each class gets its own copy of the shared methods it does not
        # define, so that argument errors name the class
        # ("OrdinaryKriging.fit() missing ...").
        for name in _PUBLIC_METHODS:
            if _overridden(cls, name):
                continue
            raw = _EstimatorClass.__dict__[name]
            f = raw.__func__ if isinstance(raw, classmethod) else raw
            g = _types.FunctionType(f.__code__, f.__globals__, f.__name__, f.__defaults__,
                                    f.__closure__)
            g.__kwdefaults__ = f.__kwdefaults__
            g.__annotations__ = f.__annotations__
            g.__doc__ = f.__doc__
            g.__module__ = f.__module__
            g.__qualname__ = f"{cls.__name__}.{name}"
            setattr(g, _SHARED, True)
            setattr(cls, name, classmethod(g) if isinstance(raw, classmethod) else g)

    @classmethod
    def _saved_name(cls) -> str:
        """The name files are saved under: the class of this module that
        `cls` is or derives from, so that a file of a user's subclass loads
        wherever the package does."""
        for klass in cls.__mro__:
            if klass.__module__ == __name__ and klass is not _EstimatorClass:
                return klass.__name__
        return cls.__name__

    def _build(self, search: _Searches, variogram: _Variogram | None, **options: _Any) -> None:
        est = _gralven._Estimator(self._method, search, variogram, **options)
        self._estimator = est
        # Read back from the record: the forms the estimator stores (a block
        # size of three values, a list of drift names).
        self._options = est._method_options[1]

    @classmethod
    def _adopt(cls, est: _gralven._Estimator) -> _Self:
        """An object of this class around a loaded `_Estimator`, whose method
        must be this class's."""
        method, options = est._method_options
        if method != cls._method:
            raise _InvalidInput(f'{cls.__name__} cannot load a "{method}" estimator')
        out = cls.__new__(cls)
        out._estimator = est
        out._options = options
        return out

    def _raise_named(self, error: _InvalidInput) -> _NoReturn:
        """Raises `error` as it came, its cause kept, or in place of the
        engine's not-fitted message one that names this estimator."""
        if str(error) == _NOT_FITTED:
            raise _InvalidInput(f"{type(self).__name__} is not fitted; call fit first") from None
        raise error

    def _unit(self) -> str | None:
        """The unit the estimates are in, None when they have none."""
        return self._estimator._units[0] if self._estimates_in_unit else None

    def fit(self, coords: _Any, values: _Any, *, holes: _Any = None, error_variance: _Any = None,
            domains: _Any = None, domain_column: str | None = None) -> _Self:
        """Stores the conditioning samples; returns the estimator itself.

        Parameters
        ----------
        coords : (n, 2) or (n, 3) array, PointSet or BlockModel
        values : array of n finite floats, or the name of a column of `coords`
        holes : drill-hole id per sample (or a column), for per-hole quotas
        error_variance : measurement-error variance per sample (kriging only)
        domains, domain_column : domain labels of the samples, or their column

        The unit of the values (a column's unit, else the project's default
        unit of that column set by `gralven.set_units`, or the unit of a
        UnitArray) and the CRS and length unit of `coords` are kept with
        the samples. Samples in another length unit than the variogram's or
        a search's lengths are refused. A failed fit leaves the estimator as
        it was.
        """
        units = (_value_unit(coords, values), _text_attr(coords, "crs"),
                 _text_attr(coords, "length_unit"))
        self._estimator.fit(coords, values, holes=holes, error_variance=error_variance,
                            domains=domains, domain_column=domain_column)
        self._estimator._set_units(*units)
        return self

    @_overload
    def predict(self, targets: _Any, *, return_variance: _Literal[False] = False,
                anisotropy: _LocalAnisotropy | None = None, diagnostics: _Literal[False] = False,
                domains: _Any = None, domain_column: str | None = None) -> "_Estimates": ...

    @_overload
    def predict(self, targets: _Any, *, return_variance: _Literal[True],
                anisotropy: _LocalAnisotropy | None = None, diagnostics: _Literal[False] = False,
                domains: _Any = None, domain_column: str | None = None
                ) -> "tuple[_Estimates, _Estimates]": ...

    @_overload
    def predict(self, targets: _Any, *, return_variance: bool = False,
                anisotropy: _LocalAnisotropy | None = None, diagnostics: _Literal[True],
                domains: _Any = None, domain_column: str | None = None) -> "_Table": ...

    @_overload
    def predict(self, targets: _Any, *, return_variance: bool = False,
                anisotropy: _LocalAnisotropy | None = None, diagnostics: bool = False,
                domains: _Any = None, domain_column: str | None = None
                ) -> "_Estimates | tuple[_Estimates, _Estimates] | _Table": ...

    def predict(self, targets: _Any, *, return_variance: bool = False,
                anisotropy: _LocalAnisotropy | None = None, diagnostics: bool = False,
                domains: _Any = None, domain_column: str | None = None
                ) -> "_Estimates | tuple[_Estimates, _Estimates] | _Table":
        """Estimates at the targets (array, PointSet or BlockModel).

        Returns the estimates (NaN where no search pass estimated a target);
        with `return_variance`, (estimates, variances); with `diagnostics`, a
        Table of per-target diagnostics. With `anisotropy` (a
        LocalAnisotropy), every target is searched and estimated under the
        entry nearest to it. `domains` or `domain_column` give the targets'
        domains when the samples were fitted with domains.

        A PointSet row with a coordinate at NaN or infinity (as a table read
        from a file may hold) is not estimated: it reads NaN, its domain and
        drift values are not read, and the other rows come out as without it.

        When the fitted values have a unit, the estimates are a UnitArray in
        it and the variances a UnitArray in it squared, "(g/t)^2" for "g/t"
        (indicator kriging's probabilities have no unit); the diagnostics
        carry the same units. Targets in another length unit or CRS than the
        samples are refused.

        A BlockModel target stands for its block centroids. Every estimator
        but BlockKriging estimates the value at that point (point support),
        not the mean over the block. BlockKriging estimates the mean over a
        block of its own `size`, centred on each target and discretised by
        its `discretization`; it does not read the model's block sizes.
        """
        length = self._estimator._units[2]
        try:
            result = self._estimator.predict(
                targets, return_variance=return_variance, anisotropy=anisotropy,
                diagnostics=diagnostics, domains=domains, domain_column=domain_column)
        except _InvalidInput as e:
            self._raise_named(e)
        if diagnostics:
            return _labelled(result, self._unit(), length)
        return _tagged(result, self._unit())

    def cross_validate(self, *, folds: int | None = None) -> "tuple[_Estimates, _Estimates]":
        """Re-estimates every sample from the others: leave-one-out, or with
        `folds` k-fold, keeping drill holes together. Returns (estimates,
        variances), NaN where a sample was not re-estimated, in the values'
        unit and that unit squared as `predict` gives them."""
        try:
            result = self._estimator.cross_validate(folds=folds)
        except _InvalidInput as e:
            self._raise_named(e)
        return _tagged(result, self._unit())

    @property
    def values(self) -> _np.ndarray:
        """The fitted samples' values."""
        try:
            return self._estimator.values
        except _InvalidInput as e:
            self._raise_named(e)

    @property
    def variogram(self) -> _Variogram | None:
        """A copy of the variogram, without units; None when there is none."""
        return self._estimator.variogram

    def with_search(self, search: _Searches) -> _Self:
        """A new estimator of the same class with these search passes and
        everything else, fitted samples included, unchanged; the attributes a
        subclass of your own set on this object are set on the new one too.

        Search lengths in another unit than the variogram's or the fitted
        samples' are refused, as `fit` refuses them.
        """
        est = self._estimator.with_search(search)
        out = type(self).__new__(type(self))
        out.__dict__.update(self.__dict__)
        out._estimator = est
        out._options = dict(self._options)
        return out

    def to_parquet(self, path: str | _PathLike[str]) -> None:
        """Writes the estimator to a Parquet file: its samples as columns, its
        parameters and units as JSON metadata under the class's name (for a
        subclass of your own, the name of the gralven class it derives from)."""
        self._estimator.to_parquet(path, self._saved_name())

    @classmethod
    def from_parquet(cls, path: str | _PathLike[str]) -> _Self:
        """Reads a file written by `to_parquet` of this class, or of the
        gralven class a subclass of your own derives from; returns an object
        of the class it is called on.

        The object is built without calling the class's `__init__`: a
        subclass of your own gets back the gralven class's state only, and
        the attributes its `__init__` sets are absent until you set them
        (override `from_parquet` to do so).

        Raises InvalidInput on another class's file or a newer format.
        """
        return cls._adopt(_gralven._Estimator.from_parquet(path, cls._saved_name()))

    def _state(self) -> tuple[str, list[tuple[str, list[float | None]]] | None]:
        return self._estimator._state()

    @classmethod
    def _from_state(cls, meta: str,
                    columns: list[tuple[str, list[float | None]]] | None) -> _Self:
        return cls._adopt(_gralven._Estimator._from_state(meta, columns))

    def _declustering(self, coords: _Any, values: _Any, targets: _Any) -> _Any:
        return self._estimator._declustering(coords, values, targets)

    def _point_support(self) -> "_EstimatorClass":
        est = self._estimator._point_support()
        return _EstimatorClass._by_method[est._method_options[0]]._adopt(est)

    def _set_units(self, unit: str | None, coords: str | None, length: str | None) -> None:
        self._estimator._set_units(unit, coords, length)

    @property
    def _units(self) -> tuple[str | None, str | None, str | None]:
        return self._estimator._units

    @property
    def _sample_domains(self) -> list[_Any] | None:
        try:
            return self._estimator._sample_domains
        except _InvalidInput as e:
            self._raise_named(e)

    # The engine's objects do not copy or pickle, and a copy sharing one
    # would refit the original with it: copy.copy, copy.deepcopy and pickle
    # all refuse, as they do for those objects, and say what works instead.
    def __reduce_ex__(self, protocol: _Any) -> _NoReturn:
        raise TypeError(_gralven._Estimator._copy_refusal(type(self), True))

    def __copy__(self) -> _NoReturn:
        raise TypeError(_gralven._Estimator._copy_refusal(type(self), False))

    def __deepcopy__(self, memo: _Any) -> _NoReturn:
        raise TypeError(_gralven._Estimator._copy_refusal(type(self), False))

    def __repr__(self) -> str:
        parts = [f"{k}={v!r}" for k, v in self._options.items()]
        try:
            parts.append(f"samples={len(self._estimator.values)}")
        except _InvalidInput:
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

    def __init__(self, variogram: _Variogram, search: _Searches) -> None:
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

    def __init__(self, variogram: _Variogram, search: _Searches, *, mean: float = 0.0) -> None:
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
    _estimates_in_unit = False

    def __init__(self, variogram: _Variogram, search: _Searches, *,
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

    def __init__(self, variogram: _Variogram, search: _Searches, *, degree: int = 1) -> None:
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

    def __init__(self, variogram: _Variogram, search: _Searches, *, drift: str | _Sequence[str],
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

    def __init__(self, variogram: _Variogram, search: _Searches, *,
                 structures: _Sequence[int] = (), nugget: bool = False) -> None:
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

    def __init__(self, variogram: _Variogram, search: _Searches, *, size: _Sequence[float],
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

    def __init__(self, variogram: _Variogram, search: _Searches, *,
                 prior_mean: _Sequence[float], prior_variance: _Sequence[float],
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

    def __init__(self, search: _Searches, *, power: float = 2.0,
                 variogram: _Variogram | None = None) -> None:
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

    def __init__(self, search: _Searches, *, variogram: _Variogram | None = None) -> None:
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

    def __init__(self, search: _Searches, *, variogram: _Variogram | None = None) -> None:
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

    def __init__(self, search: _Searches, *, variogram: _Variogram | None = None) -> None:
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

    def __init__(self, search: _Searches, *, degree: int = 1,
                 variogram: _Variogram | None = None) -> None:
        self._build(search, variogram, degree=degree)



def _nan_mean(values):
    values = values[~_np.isnan(values)]
    return float(values.mean()) if values.size else _math.nan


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
        self.values = _np.asarray(values, dtype=float)
        self.mean = _np.asarray(mean, dtype=float)
        self.variance = _np.asarray(variance, dtype=float)
        self.thresholds = [float(t) for t in thresholds]
        self.cdf = _np.asarray(cdf, dtype=float)
        self.probability = _np.asarray(probability, dtype=float)

    @property
    def errors(self):
        """E-type mean minus the sample's value (NaN where unestimated)."""
        return self.mean - self.values

    @property
    def mean_error(self):
        """Mean of `errors` over the samples, NaN ones left out."""
        return _nan_mean(self.errors)

    @property
    def rmse(self):
        """Root of the mean squared `errors`, NaN ones left out."""
        return _math.sqrt(_nan_mean(self.errors**2))

    def indicator_errors(self):
        """(n, k) re-estimated cdf minus the samples' indicators 1[z <= t]."""
        indicators = (self.values[:, None] <= _np.asarray(self.thresholds)[None, :]).astype(float)
        return self.cdf - indicators

    def accuracy(self, levels=None):
        """For each probability level p, the share of estimated samples whose
        value falls in the symmetric p-probability interval of their own
        distribution; a distribution is accurate where the share is >= p."""
        if levels is None:
            levels = _np.linspace(0.05, 0.95, 19)
        levels = _np.asarray(levels, dtype=float)
        p = self.probability[~_np.isnan(self.probability)]
        if p.size == 0:
            return levels, _np.full(levels.shape, _math.nan)
        inside = _np.abs(p[None, :] - 0.5) <= levels[:, None] / 2.0
        return levels, inside.mean(axis=1)

    def __len__(self):
        return len(self.values)

    def __repr__(self):
        estimated = int(_np.count_nonzero(~_np.isnan(self.probability)))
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
        self.values = _np.asarray(values, dtype=float)
        self.probabilities = _np.asarray(probabilities, dtype=float)
        self.names = [str(n) for n in names]

    @property
    def estimated(self):
        """True where the sample was re-estimated."""
        if self.probabilities.shape[1] == 0:
            return _np.zeros(len(self.values), dtype=bool)
        return ~_np.isnan(self.probabilities).any(axis=1)

    @property
    def predicted(self):
        """The most probable code (ties to the lowest), NaN where unestimated."""
        out = _np.full(len(self.values), _math.nan)
        ok = self.estimated
        if ok.any():
            out[ok] = _np.argmax(self.probabilities[ok], axis=1)
        return out

    @property
    def accuracy(self):
        """Share of the re-estimated samples whose most probable category is theirs."""
        ok = self.estimated
        if not ok.any():
            return _math.nan
        return float(_np.mean(self.predicted[ok] == self.values[ok]))

    @property
    def brier(self):
        """Mean squared difference between the probabilities and the indicators."""
        ok = self.estimated
        if not ok.any():
            return _math.nan
        k = self.probabilities.shape[1]
        codes = self.values[ok].astype(int)
        indicators = _np.zeros((codes.size, k))
        inside = (codes >= 0) & (codes < k)
        indicators[_np.nonzero(inside)[0], codes[inside]] = 1.0
        return float(_np.mean(((self.probabilities[ok] - indicators) ** 2).sum(axis=1)))

    def confusion(self):
        """(k, k) counts: row the true category, column the most probable one."""
        k = self.probabilities.shape[1]
        out = _np.zeros((k, k), dtype=_np.int64)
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
