"""gralven: geostatistics and mineral-resource modelling."""

import contextlib

from . import _gralven
from ._gralven import *  # noqa: F401,F403
from ._gralven import __version__


@contextlib.contextmanager
def units(*, columns=None, length=None):
    """Project-wide units for a ``with`` block, as `set_units` sets them.

    The defaults in effect before the block come back when it ends, also
    when `set_units` refuses a unit or the block raises.

    Parameters
    ----------
    columns : dict of str to str or None, optional
        Column name to unit, merged into the current defaults; None removes a
        default.
    length : str, optional
        Length unit of coordinates, such as ``m`` or ``ft``; None leaves the
        current one.
    """
    saved = _gralven._unit_defaults()
    try:
        _gralven.set_units(columns=columns, length=length)
        yield
    finally:
        _gralven._restore_unit_defaults(*saved)


__all__ = list(_gralven.__all__) + ["units"]
