"""gralven: geostatistics and mineral-resource modelling."""

import contextlib as _contextlib
from typing import Any as _Any

from . import _gralven
from ._gralven import *  # noqa: F401,F403
from ._gralven import __version__


@_contextlib.contextmanager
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


def weight_declustering(estimator: _Any, coords: _Any, values: _Any, targets: _Any) -> "_gralven.Declustering":
    """Declustering weights from the weights an estimator gives the data.

    A copy of `estimator` is fitted to `coords` and `values` and estimates
    `targets`; each datum's weight is the sum of the weights it received,
    scaled so that the weights sum to the number of data. Clustered data
    share the weight of the targets around them and come out light. The
    estimator itself is not changed.

    Parameters
    ----------
    estimator : estimator of `gralven.estimation` or `_Estimator`
        Its method must be linear in the data: ordinary, simple, indicator,
        universal or block kriging, inverse distance, nearest neighbour or
        moving average.
    coords, values : array_like
        The data, read as ``fit`` reads them; of several data at one
        location only the first is a sample, and they share its weight.
    targets : array_like
        The locations the estimator is applied at, such as block centres.

    Returns
    -------
    Declustering
        ``weights`` (one per datum, in input order) and the declustered
        ``mean``.

    Examples
    --------
    >>> from gralven.estimation import OrdinaryKriging
    >>> est = OrdinaryKriging(variogram=gralven.Variogram([("spherical", 1.0, 50.0)]),
    ...                       search=gralven.Search(100.0))
    >>> d = gralven.weight_declustering(est, coords, values, block_centres)  # doctest: +SKIP
    """
    declustering = getattr(estimator, "_declustering", None)
    if declustering is None:
        raise TypeError(f"estimator must be a gralven estimator, not {type(estimator).__name__}")
    return declustering(coords, values, targets)


__all__ = list(_gralven.__all__) + ["units", "weight_declustering"]
