"""Arrays that carry their unit."""

from __future__ import annotations

import inspect
import mmap
import os
import threading
import types
import weakref
from typing import TYPE_CHECKING, Any, Literal, overload

import numpy as np

if TYPE_CHECKING:
    from collections.abc import Callable, Iterable
    from types import EllipsisType
    from typing import Self, SupportsIndex

    from numpy.typing import ArrayLike, NDArray

    from typing import TypeVar

    # An out argument, which a call gives back.
    _ArrayT = TypeVar("_ArrayT", bound=NDArray[Any])

try:  # NumPy 2
    from numpy.lib.array_utils import byte_bounds as _byte_bounds
except ImportError:  # pragma: no cover - NumPy 1
    _byte_bounds = np.byte_bounds  # type: ignore[attr-defined]

try:  # NumPy 2
    from numpy._core import umath as _umath
except ImportError:  # pragma: no cover - NumPy 1
    from numpy.core import umath as _umath  # type: ignore[no-redef]


class UnitArray(np.ndarray):
    """A NumPy array with its unit text, e.g. ``UnitArray([1.0, 2.5], "g/t")``.

    A ``UnitArray`` is a NumPy array (a subclass of ``numpy.ndarray``): code
    written for the plain values runs unchanged on it, and only the unit
    attached to the results differs. ``unit`` is the unit text, or ``None``
    for values without unit; ``values`` and ``numpy.asarray`` give the plain
    array (no copy). ``UnitArray(values, unit)`` wraps ``numpy.asarray(values)``
    without copying it.

    What happens to the unit:

    * Kept: views, slices, boolean and fancy indexing, copies, reshapes and
      dtype changes; negation, ``abs``, rounding (``round``, ``floor``,
      ``ceil``, ``trunc``, ``rint``); ``+``, ``-``, ``%``, ``maximum``,
      ``minimum``, ``hypot`` and ``clip``; multiplication by a plain number
      or array, and division or floor division of the array by one; the
      reductions ``sum``, ``min``, ``max``, ``ptp``, ``mean``, ``average``,
      ``median``, ``percentile``, ``quantile`` and ``std`` (and their ``nan``
      forms) when they leave an array (along an axis; to a single number
      see below), ``cumsum`` and ``diff``; sorting, ``unique``, ``where``,
      ``concatenate``, ``stack`` and the other functions that select or
      rearrange values.
    * ``var`` gives the unit of a variance, ``({unit})^2`` (``(g/t)^2`` for
      ``g/t``), as the estimators give their variances.
    * Plain results (a NumPy array or scalar, no unit): comparisons and every
      other boolean result (``isnan``, ``isclose``, ...); indices
      (``argmax``, ``argsort``, ``searchsorted``, ...); products, quotients
      and powers of two arrays with units, ``1 / a``, ``sqrt``, ``log``,
      ``exp``, trigonometry, ``prod``, ``cumprod``, ``dot``, ``matmul``; and
      any other NumPy function or ufunc. Units are never combined: a result
      whose unit would change carries none.
    * A plain number or array next to one with a unit (``a + 1``, ``a > 2``)
      is taken to be in that unit. Two arrays with different units are
      converted to the unit of the first one when the units convert
      (``g/t`` and ``ppm``, ``%`` and ``g/t``) before they are added,
      subtracted, compared, joined or stored one into the other (item
      assignment, also of a list holding arrays, ``a.flat[i] = x``,
      ``fill``, ``put``, ``copyto``, ...); units that do not convert raise
      ``InvalidInput``. Unitless arrays (``unit`` None) count as plain
      next to others; what keeps the unit of one gives a ``UnitArray``
      without unit, as its views are, so results have the same type
      whatever the unit.
    * A single number is a plain NumPy scalar, exactly as for the plain
      values: one element (``a[0]``, iterating) and a reduction of the whole
      array (``a.mean()``, ``np.max(a)``, ``np.percentile(a, 50)``). The
      unit stays on arrays only (``a.mean(axis=0)``, ``np.percentile(a,
      [10, 90])``); a scalar with it would not round, hash or serialize to
      JSON as the plain value does. ``a.unit`` still names the unit.
    * An ``out=`` argument, or the array changed by ``+=``, ``*=``, ``**=``
      and the like, takes the unit of the result: ``a += 1`` keeps it;
      ``a *= a``, ``a **= 2`` and a function with plain results
      (``np.cumprod(a, out=o)``, ``np.dot(a, b, out=o)``) leave ``unit``
      None. Such a write raises ``InvalidInput``, before anything is
      written, when another live array with a unit shares memory with the
      one written and would show the new values in its old unit: while
      ``v = a[1:]`` (in ``g/t``) is alive, ``a *= a`` is refused; write into
      a copy instead. Memory counts by its addresses, whatever owns it (two
      ``numpy.frombuffer`` of one buffer, ``ctypes``, an ``mmap``), and two
      ``numpy.memmap`` of one file share the bytes of the file. A view kept
      anywhere counts, also one that a prompt keeps as ``_`` or a notebook as
      ``Out[n]``. A write of part of an ``out`` through ``where=`` cannot
      change its unit to another one and is refused too. Stored values are
      converted also from a NumPy array of objects holding ``UnitArray``
      items, as from a list of them.
    """

    __slots__ = ("_label",)
    __array_priority__ = 10

    def __new__(cls, values: ArrayLike, unit: str | None = None) -> Self:
        obj = np.asarray(values).view(cls)
        obj.unit = unit
        return obj

    def __array_finalize__(self, obj: NDArray[Any] | None) -> None:
        self.unit = getattr(obj, "unit", None)
        _register(self)

    @property
    def unit(self) -> str | None:
        """The unit text of the values, such as ``g/t``, or None for values
        without unit. Setting it relabels the values without converting them."""
        return self._label

    @unit.setter
    def unit(self, unit: str | None) -> None:
        self._label = None if unit is None else str(unit)

    @property
    def values(self) -> NDArray[Any]:
        """The plain NumPy array, sharing this array's memory."""
        return self.view(np.ndarray)

    def __repr__(self) -> str:
        plain = repr(self.view(np.ndarray))
        if not plain.startswith("array("):
            return f"UnitArray({plain}, unit={self.unit!r})"
        body = plain[len("array("):-1].replace("\n      ", "\n          ")
        return f"UnitArray({body}, unit={self.unit!r})"

    # --- pickling: ndarray's state plus the unit ------------------------------

    def __reduce__(self) -> tuple[Any, ...]:
        constructor, args, state = super().__reduce__()  # type: ignore[str-unpack]
        return constructor, args, (state, self.unit)

    def __setstate__(self, state: tuple[Any, str | None], /) -> None:  # type: ignore[override]
        array_state, unit = state
        super().__setstate__(array_state)
        self.unit = unit

    # --- the NumPy protocols ----------------------------------------------------

    def __array_ufunc__(self, ufunc: np.ufunc, method: str, *inputs: Any, **kwargs: Any) -> Any:
        outs = kwargs.get("out", ())
        if not _only_known(inputs + tuple(outs)):
            return NotImplemented
        name = ufunc.__name__
        if method in ("reduce", "accumulate", "reduceat"):
            unit = _unit(inputs[0]) if ufunc in _REDUCE_KEEPS else _PLAIN
            plain = _plain_all(inputs)
        elif method == "at":
            # In place on the first operand, so the second one must be in its unit.
            plain, unit = _unify_call(ufunc, inputs[:1] + inputs[2:], name)
            plain = (plain[0], _plain(inputs[1])) + tuple(plain[1:])
        else:
            plain, unit = _unify_call(ufunc, inputs, name)
            if ufunc.nout != 1:
                unit = _PLAIN
        written = None if unit is _PLAIN else unit
        if method == "at":
            _check_outs(inputs[:1], written, name, True, (ufunc, method, inputs))
        else:
            partial = method == "__call__" and _partial(kwargs.get("where", True))
            _check_outs(outs, written, name, partial, (ufunc, method, inputs))
        if outs:
            kwargs["out"] = tuple(_plain(o) for o in outs)
        if "where" in kwargs:
            kwargs["where"] = _plain(kwargs["where"])
        result = getattr(ufunc, method)(*plain, **kwargs)
        if method == "at":
            if isinstance(inputs[0], UnitArray):
                inputs[0].unit = written
            return None
        if outs:
            for o in outs:
                if isinstance(o, UnitArray):
                    o.unit = written
        if isinstance(result, tuple):  # divmod, modf, frexp: plain results
            given = outs or (None,) * len(result)
            return tuple(r if o is None else o for r, o in zip(result, given))
        if outs:
            return outs[0]
        return _tag(result, unit, type(self))

    def __array_function__(self, func: Callable[..., Any],  # type: ignore[override]
                           types: Iterable[type], args: tuple[Any, ...],
                           kwargs: dict[str, Any]) -> Any:
        if not all(issubclass(t, np.ndarray) for t in types):
            return NotImplemented
        if func in _STORES:
            return _store(func, args, kwargs)
        rule = _FUNCTION_RULES.get(func)
        if func is np.where and len(args) + len(kwargs) == 1:
            rule = None  # the indices of the true elements
        if rule is None:
            out = _out_argument(func, args, kwargs)
            _check_outs(out, None, func.__name__)
            result = func(*_plain_all(args), **_plain_kwargs(kwargs))
            if isinstance(out, UnitArray):
                out.unit = None
                if isinstance(result, np.ndarray):  # else a scalar, as NumPy gives it
                    return out
            return result
        bound, unit, out = _in_one_unit(func, args, kwargs)
        if bound is None:  # NumPy's own message for a wrong call
            return func(*_plain_all(args), **_plain_kwargs(kwargs))
        if rule == "plain":
            unit = _PLAIN
        elif rule == "squared" and unit not in (None, _PLAIN):
            unit = f"({unit})^2"
        written = None if unit is _PLAIN else unit
        # clip writes element by element: where= leaves the rest of out as it was
        where = bound.arguments.get("kwargs", {}).get("where", True) if func is np.clip else True
        _check_outs(out, written, func.__name__, _partial(where))
        result = func(*bound.args, **bound.kwargs)
        if isinstance(out, UnitArray):
            out.unit = written
            return out
        if isinstance(result, list):
            return [_tag(r, unit, type(self)) for r in result]
        if isinstance(result, tuple):
            # unique(..., return_counts=True) and average(..., returned=True):
            # only the first item holds the data's values.
            items = (_tag(result[0], unit, type(self)),) + tuple(result[1:])
            return type(result)(*items) if hasattr(result, "_fields") else items
        return _tag(result, unit, type(self))

    # --- what NumPy's operators and methods give, for type checkers ---------------
    #
    # NumPy's own implementations run (through __array_ufunc__ and
    # __array_function__ above); these declarations only say what comes back.
    if TYPE_CHECKING:
        # One element of a one-dimensional array is a plain scalar, of a larger
        # one an array in the unit; slices, masks and index arrays select an
        # array in the unit. Masks and index arrays come first: NumPy's stubs
        # give every array __index__, so they would pass as SupportsIndex.
        @overload  # type: ignore[override]
        def __getitem__(self, key: NDArray[np.integer[Any]] | NDArray[np.bool_]) -> Self: ...
        @overload
        def __getitem__(self, key: SupportsIndex | tuple[SupportsIndex, ...] | str) -> Any: ...
        @overload
        def __getitem__(self, key: slice | EllipsisType | None | list[Any]
                        | tuple[Any, ...]) -> Self: ...
        def __getitem__(self, key: Any) -> Any: ...

        # Sums, differences and remainders keep the unit.
        def __add__(self, other: ArrayLike) -> Self: ...
        def __radd__(self, other: ArrayLike) -> Self: ...
        def __sub__(self, other: ArrayLike) -> Self: ...  # type: ignore[override]
        def __rsub__(self, other: ArrayLike) -> Self: ...  # type: ignore[override]
        def __mod__(self, other: ArrayLike) -> Self: ...
        def __rmod__(self, other: ArrayLike) -> Self: ...
        def __iadd__(self, other: ArrayLike) -> Self: ...  # type: ignore[override]
        def __isub__(self, other: ArrayLike) -> Self: ...  # type: ignore[override]

        # A product with a plain number or array, and the array divided by one,
        # keep the unit; a product or quotient of two UnitArrays is plain.
        @overload  # type: ignore[override]
        def __mul__(self, other: UnitArray) -> NDArray[Any]: ...
        @overload
        def __mul__(self, other: ArrayLike) -> Self: ...
        def __mul__(self, other: Any) -> Any: ...
        def __rmul__(self, other: ArrayLike) -> Self: ...
        @overload  # type: ignore[override]
        def __truediv__(self, other: UnitArray) -> NDArray[Any]: ...
        @overload
        def __truediv__(self, other: ArrayLike) -> Self: ...
        def __truediv__(self, other: Any) -> Any: ...
        @overload  # type: ignore[override]
        def __floordiv__(self, other: UnitArray) -> NDArray[Any]: ...
        @overload
        def __floordiv__(self, other: ArrayLike) -> Self: ...
        def __floordiv__(self, other: Any) -> Any: ...

        # A plain number divided by the array, powers and matrix products are
        # plain (a scalar for the product of two vectors).
        def __rtruediv__(self, other: ArrayLike) -> NDArray[Any]: ...
        def __rfloordiv__(self, other: ArrayLike) -> NDArray[Any]: ...
        def __pow__(self, other: ArrayLike) -> NDArray[Any]: ...  # type: ignore[override]
        def __rpow__(self, other: ArrayLike) -> NDArray[Any]: ...  # type: ignore[override]
        def __matmul__(self, other: ArrayLike) -> Any: ...

        def __neg__(self) -> Self: ...
        def __pos__(self) -> Self: ...
        def __abs__(self) -> Self: ...

        # Comparisons are plain booleans.
        def __lt__(self, other: ArrayLike) -> NDArray[np.bool_]: ...  # type: ignore[override]
        def __le__(self, other: ArrayLike) -> NDArray[np.bool_]: ...  # type: ignore[override]
        def __gt__(self, other: ArrayLike) -> NDArray[np.bool_]: ...  # type: ignore[override]
        def __ge__(self, other: ArrayLike) -> NDArray[np.bool_]: ...  # type: ignore[override]

        # Reductions of the whole array are plain NumPy scalars; along an axis
        # an array in the unit, but a scalar for a one-dimensional array, so
        # only keepdims=True always gives an array.
        @overload  # type: ignore[override]
        def sum(self, axis: Any = ..., dtype: Any = ..., out: None = ..., *,
                keepdims: Literal[True], **kwargs: Any) -> Self: ...
        @overload
        def sum(self, axis: Any = ..., dtype: Any = ..., out: Any = ...,
                keepdims: bool = ..., **kwargs: Any) -> Any: ...
        def sum(self, *args: Any, **kwargs: Any) -> Any: ...
        @overload  # type: ignore[override]
        def mean(self, axis: Any = ..., dtype: Any = ..., out: None = ..., *,
                 keepdims: Literal[True], **kwargs: Any) -> Self: ...
        @overload
        def mean(self, axis: Any = ..., dtype: Any = ..., out: Any = ...,
                 keepdims: bool = ..., **kwargs: Any) -> Any: ...
        def mean(self, *args: Any, **kwargs: Any) -> Any: ...
        @overload  # type: ignore[override]
        def max(self, axis: Any = ..., out: None = ..., *, keepdims: Literal[True],
                **kwargs: Any) -> Self: ...
        @overload
        def max(self, axis: Any = ..., out: Any = ..., keepdims: bool = ...,
                **kwargs: Any) -> Any: ...
        def max(self, *args: Any, **kwargs: Any) -> Any: ...
        @overload  # type: ignore[override]
        def min(self, axis: Any = ..., out: None = ..., *, keepdims: Literal[True],
                **kwargs: Any) -> Self: ...
        @overload
        def min(self, axis: Any = ..., out: Any = ..., keepdims: bool = ...,
                **kwargs: Any) -> Any: ...
        def min(self, *args: Any, **kwargs: Any) -> Any: ...

        # Running sums, clipping and rearranging keep the unit (an out given
        # is what comes back); running products are plain.
        @overload
        def cumsum(self, axis: SupportsIndex | None = ..., dtype: Any = ...,
                   out: None = ...) -> Self: ...
        @overload
        def cumsum(self, axis: SupportsIndex | None, dtype: Any, out: _ArrayT) -> _ArrayT: ...
        @overload
        def cumsum(self, axis: SupportsIndex | None = ..., dtype: Any = ..., *,
                   out: _ArrayT) -> _ArrayT: ...
        def cumsum(self, *args: Any, **kwargs: Any) -> Any: ...
        def cumprod(self, *args: Any, **kwargs: Any) -> NDArray[Any]: ...  # type: ignore[override]
        @overload  # type: ignore[override]
        def clip(self, min: ArrayLike | None = ..., max: ArrayLike | None = ...,
                 out: None = ..., **kwargs: Any) -> Self: ...
        @overload
        def clip(self, min: ArrayLike | None, max: ArrayLike | None, out: _ArrayT,
                 **kwargs: Any) -> _ArrayT: ...
        @overload
        def clip(self, min: ArrayLike | None = ..., max: ArrayLike | None = ..., *,
                 out: _ArrayT, **kwargs: Any) -> _ArrayT: ...
        def clip(self, *args: Any, **kwargs: Any) -> Any: ...
        def copy(self, *args: Any, **kwargs: Any) -> Self: ...
        def reshape(self, *args: Any, **kwargs: Any) -> Self: ...
        def astype(self, *args: Any, **kwargs: Any) -> Self: ...
        def flatten(self, *args: Any, **kwargs: Any) -> Self: ...
        def ravel(self, *args: Any, **kwargs: Any) -> Self: ...
        def squeeze(self, *args: Any, **kwargs: Any) -> Self: ...
        def transpose(self, *args: Any, **kwargs: Any) -> Self: ...
        @property
        def T(self) -> Self: ...

    # --- methods whose NumPy implementation would lose or mistake the unit -----

    def __setitem__(self, key: Any, value: Any) -> None:
        super().__setitem__(key, _stored(value, self.unit, "assignment"))

    def fill(self, value: Any) -> None:
        """Set every element to `value`, converted to this array's unit when it
        is a ``UnitArray`` in another unit (``InvalidInput`` when the units do
        not convert); a plain value is taken to be in this unit."""
        super().fill(_stored(value, self.unit, "fill"))

    @property  # type: ignore[override]
    def flat(self) -> _Flat:
        """NumPy's flat iterator over the array, storing values in its unit."""
        return _Flat(self)

    @flat.setter
    def flat(self, value: Any) -> None:
        stored = _stored(value, self.unit, "assignment")
        np.ndarray.flat.__set__(self, stored)  # type: ignore[attr-defined]

    def put(self, indices: ArrayLike, values: ArrayLike,
            mode: Literal["raise", "wrap", "clip"] = "raise") -> None:
        """Store `values` at the flat `indices`, as ``numpy.put``; values in
        another unit are converted to this array's unit first."""
        np.put(self, indices, values, mode=mode)  # type: ignore[arg-type]

    def round(self, decimals: SupportsIndex = 0, out: NDArray[Any] | None = None) -> Any:
        """The values rounded to `decimals` places, in this array's unit."""
        return np.round(self, decimals, out=out)

    def searchsorted(self, v: ArrayLike,
                     side: Literal["left", "right"] = "left",
                     sorter: ArrayLike | None = None) -> Any:
        """Indices (plain integers) at which `v` would be inserted to keep the
        sorted array sorted, as ``numpy.searchsorted``; `v` in another unit is
        converted to this array's unit first."""
        return np.searchsorted(self, v, side=side, sorter=sorter)  # type: ignore[arg-type]

    def argmax(self, *args: Any, **kwargs: Any) -> Any:
        """Index (plain integers) of the largest value, as ``numpy.argmax``."""
        return np.argmax(self, *args, **kwargs)

    def argmin(self, *args: Any, **kwargs: Any) -> Any:
        """Index (plain integers) of the smallest value, as ``numpy.argmin``."""
        return np.argmin(self, *args, **kwargs)

    def argsort(self, *args: Any, **kwargs: Any) -> NDArray[np.intp]:
        """Indices (plain integers) that sort the array, as ``numpy.argsort``."""
        return np.argsort(self, *args, **kwargs)

    def argpartition(self, *args: Any, **kwargs: Any) -> NDArray[np.intp]:
        """Indices (plain integers) that partition the array around the k-th
        value, as ``numpy.argpartition``."""
        return np.argpartition(self, *args, **kwargs)

    def var(self, *args: Any, **kwargs: Any) -> Any:
        """The variance, as ``numpy.var``: along an axis a ``UnitArray`` in
        ``({unit})^2``; of the whole array a plain NumPy scalar."""
        return np.var(self, *args, **kwargs)

    def std(self, *args: Any, **kwargs: Any) -> Any:
        """The standard deviation, as ``numpy.std``: along an axis a
        ``UnitArray`` in this array's unit; of the whole array a plain NumPy
        scalar."""
        return np.std(self, *args, **kwargs)

    def dot(self, b: ArrayLike, out: NDArray[Any] | None = None) -> Any:
        """The dot product with `b`, as ``numpy.dot``; a plain result (no unit),
        as every product of two arrays."""
        return np.dot(self, b, out=out)


# --- helpers ------------------------------------------------------------------------

def _unit(x):
    return x.unit if isinstance(x, UnitArray) else None


def _plain(x):
    return x.view(np.ndarray) if isinstance(x, UnitArray) else x


def _plain_all(items):
    out = []
    for x in items:
        if isinstance(x, UnitArray):
            out.append(x.view(np.ndarray))
        elif type(x) in (list, tuple):
            out.append(type(x)(_plain_all(x)))
        else:
            out.append(x)
    return tuple(out)


def _plain_kwargs(kwargs):
    return {k: _plain_all((v,))[0] for k, v in kwargs.items()}


def _only_known(items):
    # Other array types that take part in the ufunc protocol handle the call.
    for x in items:
        if isinstance(x, np.ndarray):
            continue
        override = getattr(type(x), "__array_ufunc__", None)
        if override is not None and override is not np.ndarray.__array_ufunc__:
            return False
    return True


# The unit of a plain result: a NumPy array or scalar, where None is that of a
# UnitArray without unit.
_PLAIN: Any = object()


def _tag(result, unit, cls):
    if unit is _PLAIN or not isinstance(result, np.ndarray):
        return result  # scalars stay plain
    tagged = result.view(cls)
    tagged.unit = unit
    return tagged


def _conversion(source, target, what):
    from ._gralven import _conversion as conversion
    from .errors import InvalidInput

    try:
        return conversion(source, target)
    except InvalidInput as e:
        raise InvalidInput(f"{what} of {target} and {source}: {e}") from None


def _in_unit(x, unit, what):
    """The plain values of `x` expressed in `unit`, also those of the arrays
    with units in a list or tuple, or in a NumPy array of objects."""
    if type(x) in (list, tuple):
        if not _holds_units(x):
            return x
        return type(x)(_in_unit(item, unit, what) for item in x)
    own = _unit(x)
    values = _plain(x)
    if own is None and _objects(values):
        if not _holds_units(values.flat):
            return values
        converted = np.empty(values.shape, object)
        for index, item in np.ndenumerate(values):
            converted[index] = _in_unit(item, unit, what)
        return converted
    if own is None or own == unit:
        return values
    return values * _conversion(own, unit, what)


def _objects(x):
    return isinstance(x, np.ndarray) and x.dtype == object


def _holds_units(items):
    """Whether `items` hold an array with a unit, also inside lists, tuples
    and arrays of objects."""
    for x in items:
        if type(x) in (list, tuple):
            if _holds_units(x):
                return True
        elif _objects(x) and _unit(x) is None:
            if _holds_units(x.flat):
                return True
        elif isinstance(x, UnitArray):
            return True
    return False


def _stored(value, unit, what):
    """`value` as plain values to store into an array in `unit` (None: no unit)."""
    return _plain_all((value,))[0] if unit is None else _in_unit(value, unit, what)


class _Flat:
    """The flat iterator of a UnitArray: NumPy's, with values stored in the
    array's unit (NumPy's own would store them past ``__setitem__``)."""

    __slots__ = ("_array", "_flat")

    def __init__(self, array: UnitArray) -> None:
        self._array = array
        self._flat = np.ndarray.flat.__get__(array)

    def __setitem__(self, key: Any, value: Any) -> None:
        self._flat[key] = _stored(value, self._array.unit, "assignment")

    def __getitem__(self, key: Any) -> Any:
        return self._flat[key]

    def __iter__(self) -> _Flat:
        return self

    def __next__(self) -> Any:
        return next(self._flat)

    def __len__(self) -> int:
        return len(self._flat)

    def __array__(self, *args: Any, **kwargs: Any) -> NDArray[Any]:
        return self._flat.__array__(*args, **kwargs)

    def __getattr__(self, name: str) -> Any:  # base, coords, index, copy
        return getattr(self._flat, name)


def _common(items, what):
    """The plain items, those with units converted to the first unit found."""
    unit = next((u for u in map(_unit, items) if u is not None), None)
    if unit is None:
        return _plain_all(items), None
    return tuple(_in_unit(x, unit, what) for x in items), unit


# Ufuncs whose operands must share a unit, which the result keeps.
_SAME_UNIT = {np.add, np.subtract, np.maximum, np.minimum, np.fmax, np.fmin, np.hypot,
              np.fmod, np.remainder, _umath.clip}  # type: ignore[attr-defined]
# Comparisons: operands in one unit, a plain (boolean) result.
_COMPARISONS = {np.greater, np.greater_equal, np.less, np.less_equal, np.equal,
                np.not_equal}
# One operand, the result in its unit.
_KEEPS = {np.negative, np.positive, np.absolute, np.fabs, np.rint, np.floor, np.ceil,
          np.trunc, np.conjugate}
# reduce, accumulate and reduceat that keep the unit (sum, max, cumsum, ...).
_REDUCE_KEEPS = {np.add, np.subtract, np.maximum, np.minimum, np.fmax, np.fmin, np.hypot}


def _unify_call(ufunc, inputs, name):
    """(plain inputs, unit of the result) of a ufunc called element by element.

    A result that keeps the unit of a UnitArray operand is a UnitArray, its
    unit None when that operand has none; _PLAIN: a plain result."""
    units = [_unit(x) for x in inputs]
    present = [u for u in units if u is not None]
    labelled = [isinstance(x, UnitArray) for x in inputs]
    if ufunc in _SAME_UNIT or ufunc in _COMPARISONS:
        plain, unit = _common(inputs, name)
        return plain, (_PLAIN if ufunc in _COMPARISONS or not any(labelled) else unit)
    plain = _plain_all(inputs)
    if ufunc in _KEEPS and labelled[0]:
        return plain, units[0]
    # A product or quotient of two UnitArrays is plain, also without units.
    if ufunc is np.multiply and (len(present) == 1 or (not present and sum(labelled) == 1)):
        return plain, present[0] if present else None
    if (ufunc in (np.divide, np.floor_divide) and labelled[0] and units[1] is None
            and (units[0] is not None or not labelled[1])):
        return plain, units[0]
    return plain, _PLAIN


def _functions(*names):
    return {getattr(np, n) for n in names if hasattr(np, n)}


# NumPy functions and what they do with the unit: "same" keeps the unit of the
# data (array arguments with units are converted to the first unit); "plain"
# converts the same way but gives plain results; "squared" gives the unit of
# a variance. Functions not listed give plain results from plain arguments.
_FUNCTION_RULES = dict.fromkeys(_functions(
    # selecting, rearranging and joining values
    "reshape", "ravel", "transpose", "squeeze", "expand_dims", "moveaxis", "swapaxes",
    "rollaxis", "atleast_1d", "atleast_2d", "atleast_3d", "broadcast_to", "flip", "fliplr",
    "flipud", "rot90", "roll", "repeat", "tile", "resize", "take", "take_along_axis",
    "compress", "extract", "choose", "select", "diagonal", "diag", "trim_zeros", "delete",
    "insert", "append", "concatenate", "stack", "hstack", "vstack", "dstack",
    "column_stack", "block", "split", "array_split", "hsplit", "vsplit", "dsplit", "copy",
    "sort", "partition", "unique", "unique_values", "where", "clip", "nan_to_num", "round",
    "around", "fix", "real", "intersect1d", "union1d", "setdiff1d", "setxor1d",
    "zeros_like", "ones_like", "empty_like", "full_like",
    # statistics in the data's unit
    "sum", "nansum", "mean", "nanmean", "median", "nanmedian", "percentile",
    "nanpercentile", "quantile", "nanquantile", "min", "max", "amin", "amax", "nanmin",
    "nanmax", "ptp", "std", "nanstd", "average", "cumsum", "nancumsum", "diff", "ediff1d",
), "same")
_FUNCTION_RULES.update(dict.fromkeys(_functions(
    "isclose", "allclose", "array_equal", "array_equiv", "searchsorted", "digitize", "isin",
    "in1d"), "plain"))
_FUNCTION_RULES.update(dict.fromkeys(_functions("var", "nanvar"), "squared"))

# Arguments that are not data (conditions, indices, counts, weights), passed
# on without conversion.
_SKIPPED = {f: names for fs, names in [
    (("where", "compress", "extract"), {"condition"}),
    (("select",), {"condlist"}),
    (("choose",), {"a"}),
    (("take", "take_along_axis"), {"indices"}),
    (("repeat",), {"repeats"}),
    (("tile",), {"reps"}),
    (("resize",), {"new_shape"}),
    (("insert", "delete"), {"obj"}),
    (("average",), {"weights"}),
    (("percentile", "nanpercentile", "quantile", "nanquantile"), {"q"}),
    (("searchsorted",), {"sorter"}),
] for f in _functions(*fs)}

_SIGNATURES: dict[Callable[..., Any], inspect.Signature] = {}

# Functions that write values into their first argument: (target, values).
_STORES = {f: names for fs, names in [
    (("copyto",), ("dst", "src")),
    (("putmask",), ("a", "values")),
    (("place",), ("arr", "vals")),
    (("put",), ("a", "v")),
    (("put_along_axis",), ("arr", "values")),
    (("fill_diagonal",), ("a", "val")),
] for f in _functions(*fs)}


def _signature(func):
    signature = _SIGNATURES.get(func)
    if signature is None:
        signature = _SIGNATURES[func] = inspect.signature(func)
    return signature


def _bind(func, args, kwargs):
    return _signature(func).bind(*args, **kwargs)


def _store(func, args, kwargs):
    """`func` writing values into its target, converted to the target's unit."""
    try:
        bound = _bind(func, args, kwargs)
    except TypeError:  # NumPy's own message for a wrong call
        return func(*_plain_all(args), **_plain_kwargs(kwargs))
    target, values = _STORES[func]
    unit = _unit(bound.arguments.get(target))
    for name, value in bound.arguments.items():
        if name == values and unit is not None:
            bound.arguments[name] = _in_unit(value, unit, func.__name__)
        else:
            bound.arguments[name] = _plain_all((value,))[0]
    return func(*bound.args, **bound.kwargs)


def _in_one_unit(func, args, kwargs):
    """(bound arguments, unit, out): the arguments of `func` with its data in one unit.

    The arrays with units among the data arguments are converted to the first
    one's unit (None: the data hold only UnitArrays without unit; _PLAIN: no
    UnitArray); `out` is the caller's ``out`` argument, to be written in place.
    The bound arguments are None when the call does not fit the signature.
    """
    try:
        bound = _bind(func, args, kwargs)
    except TypeError:
        return None, None, None
    skipped = _SKIPPED.get(func, ())
    data = [value for name, value in bound.arguments.items()
            if name not in skipped and name != "out"]
    unit = _first_unit(data) if _holds_units(data) else _PLAIN
    out = bound.arguments.get("out")
    for name, value in bound.arguments.items():
        if name in skipped or name == "out" or unit in (None, _PLAIN):
            bound.arguments[name] = _plain_all((value,))[0]
        else:
            bound.arguments[name] = _in_unit(value, unit, func.__name__)
    return bound, unit, out


def _first_unit(items):
    """The unit of the first array with a unit among `items`, nested in lists
    (or arrays of objects) or not."""
    for x in items:
        if type(x) in (list, tuple):
            unit = _first_unit(x)
        elif _objects(x) and _unit(x) is None:
            unit = _first_unit(x.flat)
        else:
            unit = _unit(x)
        if unit is not None:
            return unit
    return None


def _out_argument(func, args, kwargs):
    """The ``out`` argument of a call of `func`, given by name or position; None without one."""
    if "out" in kwargs:
        return kwargs["out"]
    try:
        signature = _signature(func)
    except (TypeError, ValueError):  # no signature to find it by
        return None
    parameter = signature.parameters.get("out")
    if parameter is None or parameter.kind not in (parameter.POSITIONAL_ONLY,
                                                   parameter.POSITIONAL_OR_KEYWORD):
        return None
    position = list(signature.parameters).index("out")
    return args[position] if position < len(args) else None


# --- writes in place ----------------------------------------------------------------

# Every live UnitArray, found by the memory it shows. The arrays are grouped by
# the array at the end of their chain of bases, whose bytes hold those of all
# of them, and the groups are indexed by where those bytes lie: two owners of
# one memory (two frombuffer of one buffer, ctypes, an mmap) are different
# groups over the same addresses, and a write through one must see the arrays
# of the other. Two numpy.memmap of one file sit at different addresses over
# the same bytes of the file, so a group over a file mapped by numpy.memmap is
# also indexed by its positions in that file.
#
# Per space (None: the process memory; else a file's device and inode), a
# group of n bytes sits on level k, the smallest with 2**k >= n (at least
# 2**_MIN_LEVEL), in the one or two aligned buckets of 2**k bytes it touches: a
# range meets it only in one of those. A lookup visits, per level, the buckets
# the range touches or, when fewer, that level's groups.
#
# Most arrays (every result, every view) come and go without an in-place
# write: a new group waits in _NEW and is placed in the index at the next
# lookup, which finds its root through a live member. Arrays that die leave
# their weak reference in _GONE (an append, safe from a collection anywhere);
# the next registration or lookup removes them under the lock. The lock is
# re-entrant because a collection inside it may run a __del__ that makes a
# UnitArray.
_MIN_LEVEL = 12
_LOCK = threading.RLock()
_GROUPS: dict[int, _Group] = {}  # id(root) -> group
_NEW: dict[int, _Group] = {}  # id(root) -> group not yet in _SPACES
# space -> level -> ({bucket: {id(root): group}}, {id(root): group})
_SPACES: dict[Any, dict[int, tuple[dict[int, dict[int, _Group]], dict[int, _Group]]]] = {}
_GONE: list[_Ref] = []


class _Group:
    __slots__ = ("key", "places", "members")

    def __init__(self, key):
        self.key = key
        self.places = ()  # what _places gives for the root, once indexed
        self.members = {}  # id(array) -> _Ref


class _Ref(weakref.ref):
    __slots__ = ("key", "ident")


def _root(array):
    base = array.base
    while isinstance(base, np.ndarray):
        array, base = base, base.base
    return array


def _extent(array):
    """[start, end): the addresses of the bytes `array` shows."""
    if array.size == 0:
        start = array.__array_interface__["data"][0]
        return start, start
    return _byte_bounds(array)


def _places(array, root):
    """Where the bytes of `array` (whose chain of bases ends at `root`) lie:
    (space, start, end, shift) in the process memory (space None) and, over a
    file mapped by numpy.memmap, in that file too; a position in the space is
    an address plus shift. Nothing for an array without bytes."""
    start, end = _extent(array)
    if start == end:
        return ()
    file = _mapped_file(root)
    if file is None:
        return ((None, start, end, 0),)
    space, shift = file
    return (None, start, end, 0), (space, start + shift, end + shift, shift)


def _mapped_file(root):
    """(file identity, offset in the file minus address) of a root that maps a
    file shared with its other mappings; None for any other root."""
    if (not isinstance(root, np.memmap) or not isinstance(root.base, mmap.mmap)
            or root.mode == "c" or root.filename is None):
        return None
    try:
        stat = os.stat(root.filename)
    except OSError:  # gone since: no other mapping can be made of it
        return None
    return (stat.st_dev, stat.st_ino), root.offset - root.__array_interface__["data"][0]


def _register(array):
    root = _root(array)
    key = id(root)
    ref = _Ref(array, _GONE.append)
    ref.key, ref.ident = key, id(array)
    with _LOCK:
        if _GONE:
            _sweep()
        group = _GROUPS.get(key)
        if group is None:
            group = _GROUPS.setdefault(key, _Group(key))
            _NEW[key] = group
        group.members[ref.ident] = ref


def _sweep():
    while _GONE:
        ref = _GONE.pop()
        group = _GROUPS.get(ref.key)
        if group is None or group.members.get(ref.ident) is not ref:
            continue  # its slot already holds a newer array of the same id
        del group.members[ref.ident]
        if not group.members:
            del _GROUPS[ref.key]
            _NEW.pop(ref.key, None)
            _unindex(group)


def _level(start, end):
    return max(_MIN_LEVEL, (end - start - 1).bit_length())


def _index_new():
    while _NEW:
        _, group = _NEW.popitem()
        for ref in list(group.members.values()):
            member = ref()
            if member is not None:
                root = _root(member)
                group.places = _places(root, root)
                if _GROUPS.get(group.key) is group:  # not swept meanwhile
                    _index(group)
                break
        # else every member is gone, and the group with them at the next sweep


def _index(group):
    for space, start, end, _ in group.places:
        level = _level(start, end)
        buckets, groups = _SPACES.setdefault(space, {}).setdefault(level, ({}, {}))
        groups[group.key] = group
        for b in range(start >> level, ((end - 1) >> level) + 1):
            buckets.setdefault(b, {})[group.key] = group


def _unindex(group):
    for space, start, end, _ in group.places:
        levels = _SPACES.get(space, {})
        level = _level(start, end)
        buckets, groups = levels.get(level, ({}, {}))
        if groups.get(group.key) is not group:
            continue
        del groups[group.key]
        for b in range(start >> level, ((end - 1) >> level) + 1):
            bucket = buckets.get(b)
            if bucket is not None:
                bucket.pop(group.key, None)
                if not bucket:
                    del buckets[b]
        if not groups:
            del levels[level]
            if not levels:
                del _SPACES[space]


def _near(array):
    """The live UnitArrays whose group's bytes meet those of `array`, each
    with the move that brings it to the addresses of `array` (None: it is
    already there)."""
    found = []
    with _LOCK:
        if _GONE:
            _sweep()
        if _NEW:
            _index_new()
        for space, start, end, shift in _places(array, _root(array)):
            for level, (buckets, groups) in list(_SPACES.get(space, {}).items()):
                first, last = start >> level, (end - 1) >> level
                if last - first < len(groups):
                    seen = {}
                    for b in range(first, last + 1):
                        seen.update(buckets.get(b, ()))
                    candidates = seen.values()
                else:
                    candidates = list(groups.values())
                for group in candidates:
                    for place in group.places:
                        if place[0] == space and place[1] < end and start < place[2]:
                            by = None if space is None else place[3] - shift
                            found.extend((ref, by) for ref in group.members.values())
    return [(a, by) for a, by in ((ref(), by) for ref, by in found) if a is not None]


def _moved(array, by):
    """The layout of `array` at addresses moved by `by`, to compare with
    arrays of another mapping of its file; never read."""
    interface = {"data": (array.__array_interface__["data"][0] + by, True),
                 "shape": array.shape, "strides": array.strides,
                 "typestr": f"|V{array.itemsize}", "version": 3}
    return np.asarray(types.SimpleNamespace(__array_interface__=interface))


def _overlap(a, b):
    if not np.may_share_memory(a, b):
        return False
    try:
        return np.shares_memory(a, b, max_work=10_000)
    except np.exceptions.TooHardError:
        return True


def _partial(where):
    """Whether a ``where=`` argument leaves some elements of ``out`` unwritten."""
    return where is not True and not np.all(_plain(where))


def _check_outs(outs, unit, name, partial=False, call=None):
    """Refuses to write values in `unit` (None: no unit) into the arrays `outs`
    when another UnitArray over their memory would then show them in its own
    unit, or when a write of only part of an ``out`` would change its unit.
    `call` is (ufunc, method, inputs) of a ufunc call, for the message."""
    if not isinstance(outs, tuple):
        outs = (outs,)
    result = "values without unit" if unit is None else f"values in {unit}"
    for out in outs:
        if not isinstance(out, np.ndarray):
            continue
        own = _unit(out)
        if partial and own is not None and unit is not None and own != unit:
            raise _invalid(f"out is in {own}, but {name} gives {result} and where= writes only "
                           f"part of out; give an out in {unit} or without unit")
        shown = _shown_in(out, unit)
        if shown is not None:
            operation = f"{name} into out" if call is None else _operation(*call, outs)
            # An empty unit text names no unit to show the values in.
            other = f"another array in {shown}" if shown else "another array"
            raise _invalid(f"{operation} would write {result} into memory shown by {other}; "
                           f"any view of it still alive counts, also _ or Out[n] at a prompt: "
                           f"write into a copy")


# The augmented assignments, by the ufunc they call with the target as out.
_IN_PLACE = {np.add: "+=", np.subtract: "-=", np.multiply: "*=", np.divide: "/=",
             np.floor_divide: "//=", np.remainder: "%=", np.power: "**=", np.matmul: "@=",
             np.bitwise_and: "&=", np.bitwise_or: "|=", np.bitwise_xor: "^=",
             np.left_shift: "<<=", np.right_shift: ">>=",
             # NumPy's own shortcuts for a few powers
             np.square: "**= 2", np.sqrt: "**= 0.5", np.reciprocal: "**= -1"}


def _operation(ufunc, method, inputs, outs):
    """The write a ufunc call makes, as the message names it: ``multiply in
    place (*=)``, ``sqrt into out``, ``multiply.at in place``."""
    name = ufunc.__name__ if method == "__call__" else f"{ufunc.__name__}.{method}"
    if method == "at":
        return f"{name} in place"
    symbol = _IN_PLACE.get(ufunc)
    if symbol is not None and method == "__call__" and len(outs) == 1 and inputs[0] is outs[0]:
        return f"{name} in place ({symbol})"
    return f"{name} into out"


def _shown_in(out, unit):
    """The unit of another UnitArray over the memory of `out` that is not `unit`.

    None when there is none. Only the unit is returned: the error raised with
    it must not keep the array alive in its frames.
    """
    for other, by in _near(out):
        if other is not out and other.unit not in (None, unit) and _overlap(
                other if by is None else _moved(other, by), out):
            return other.unit
    return None


def _invalid(message):
    from .errors import InvalidInput

    return InvalidInput(message)


__all__ = ["UnitArray"]
