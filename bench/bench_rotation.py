"""Rotating 10^7 offsets into an anisotropy frame, against NumPy's matmul."""

import numpy as np

from common import best_of, report
from gralven._gralven import _testing


def main():
    rng = np.random.default_rng(0)
    offsets = rng.normal(size=(10_000_000, 3))
    angles = (30.0, 20.0, 10.0)
    r = _testing.rotation_matrix(*angles)
    ours, a = best_of(lambda: _testing.rotate(offsets, *angles))
    ref, b = best_of(lambda: offsets @ r.T)
    report("rotation_matrix applied to 1e7 offsets", ours, ref, "numpy matmul",
           f"max diff {np.abs(a - b).max():.1e}")
