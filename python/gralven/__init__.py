"""gralven: geostatistics and mineral-resource modelling."""

from . import _gralven
from ._gralven import *  # noqa: F401,F403
from ._gralven import __version__

__all__ = list(_gralven.__all__)
