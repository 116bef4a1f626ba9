"""Arrays that carry their unit."""

import numpy as np


class UnitArray:
    """A NumPy array with its unit text, e.g. ``UnitArray([1.0, 2.5], "g/t")``.

    ``numpy.asarray`` gives the plain values; ``unit`` is the unit text (or
    ``None`` for a value without unit).
    """

    __slots__ = ("values", "unit")
    __array_priority__ = 10

    def __init__(self, values, unit=None):
        self.values = np.asarray(values)
        self.unit = None if unit is None else str(unit)

    def __array__(self, dtype=None, copy=None):
        if copy:
            return np.array(self.values, dtype=dtype, copy=True)
        return self.values if dtype is None else self.values.astype(dtype, copy=False)

    def __len__(self):
        return len(self.values)

    def __getitem__(self, key):
        return self.values[key]

    def __iter__(self):
        return iter(self.values)

    @property
    def shape(self):
        return self.values.shape

    @property
    def dtype(self):
        return self.values.dtype

    def __repr__(self):
        return f"UnitArray({self.values!r}, unit={self.unit!r})"


__all__ = ["UnitArray"]
