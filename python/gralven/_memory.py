"""Memory that new allocations of this process can take.

The system's figure of available memory knows nothing of the limits set on
the process itself: a container's memory limit (its control group), an
address-space limit (``ulimit -v``) and a data-segment limit (``ulimit -d``).
Past the first the kernel ends the process; past the others every
allocation fails. So the figure reported is the smallest of these rooms.

The engine computes it, so that the checks made here and those its file
readers make compare with one figure.
"""

from . import _gralven


def available():
    """Bytes that new allocations can take without swapping or passing a limit
    set on the process (a container's memory limit, an address-space or a
    data-segment limit)."""
    return _gralven._available_memory()


__all__ = ["available"]
