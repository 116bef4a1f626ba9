"""PointSet from a 10^7 x 3 array, against NumPy copying the same array into
one C-ordered block (the one copy a PointSet takes of its coordinates)."""

import numpy as np

from common import best_of, report
from gralven import PointSet


def main():
    rng = np.random.default_rng(0)
    coords = rng.uniform(0.0, 1000.0, size=(10_000_000, 3))
    ours, p = best_of(lambda: PointSet(coords))
    ref, _ = best_of(lambda: np.array(coords, order="C", copy=True))
    report("PointSet from 1e7x3 C-ordered array", ours, ref, "numpy copy",
           f"{len(p)} points")

    fortran = np.asfortranarray(coords)
    ours, p = best_of(lambda: PointSet(fortran))
    ref, _ = best_of(lambda: np.ascontiguousarray(fortran))
    report("PointSet from 1e7x3 Fortran-ordered array", ours, ref, "numpy ascontiguousarray",
           f"{len(p)} points")


if __name__ == "__main__":
    main()
