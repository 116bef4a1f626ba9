"""Implicit modelling of far groups of holes: one vertical hole of 3,000
samples 0.1 m apart and two holes of 20 samples 1 m apart, 1, 5 and 10 km
away, fitted by default (a partition of unity, since there are more than
2,000 rows) with the biharmonic and the triharmonic kernel, against SciPy's
dense RBFInterpolator (kernel "linear", degree 1) on all rows, in the same
run.

The samples carry +1/-1 codes: the long hole changes code at four contacts,
at depths of 42, 117, 183 and 251 m (half-way between samples); each short
hole once, 8 and 12 m below its collar. The shapes:

- beside, with contacts: the short holes collared at the long hole's level,
  at (d, 0) and (0.6 d, 0.8 d) from it, a boundary point at each contact
  (3,046 rows);
- beside, codes only: the same holes without boundary points (3,040 rows);
- below, with contacts: a deep target, the short holes sampled from d below
  the long hole's collar at (300, 0) and (0, 400) from it.

Each line gives the fit's time against SciPy's and, for the triharmonic
kernel, its time over its own at 1 km of the same shape; the largest miss at
the samples, relative to the codes, follows."""

import sys
import warnings
from pathlib import Path

import numpy as np
from scipy.interpolate import RBFInterpolator

sys.path.insert(0, str(Path(__file__).resolve().parent))
from common import best_of, report  # noqa: E402

import gralven as g  # noqa: E402
from gralven.errors import InvalidInput  # noqa: E402

CONTACTS = np.array([42.0, 117.0, 183.0, 251.0])


def far_group(distance, contacts, below):
    """Coordinates, codes and boundary points (None without contacts)."""
    depth = (np.arange(3000) + 0.5) * 0.1
    long_hole = np.c_[np.zeros(3000), np.zeros(3000), 300.0 - depth]
    codes = np.where(np.searchsorted(CONTACTS, depth) % 2 == 0, 1.0, -1.0)
    if below:
        collars = [[300.0, 0.0, 300.0 - distance], [0.0, 400.0, 300.0 - distance]]
    else:
        collars = [[distance, 0.0, 300.0], [0.6 * distance, 0.8 * distance, 300.0]]
    coords, values, picks = [long_hole], [codes], [np.c_[np.zeros(4), np.zeros(4), 300.0 - CONTACTS]]
    for k, (x, y, z) in enumerate(collars):
        change = 8 + 4 * k
        depth = np.arange(20) + 0.5
        coords.append(np.c_[np.full(20, x), np.full(20, y), z - depth])
        values.append(np.where(depth < change, 1.0, -1.0))
        picks.append([[x, y, z - change]])
    return (np.concatenate(coords), np.concatenate(values),
            np.concatenate(picks) if contacts else None)


SHAPES = [("beside, with contacts", True, False), ("beside, codes only", False, False),
          ("below, with contacts", True, True)]


def main():
    warnings.simplefilter("ignore")  # a drift kept along the long hole is warned of
    for shape, contacts, below in SHAPES:
        at_1km = {}
        for km in (1, 5, 10):
            coords, values, picks = far_group(1000.0 * km, contacts, below)
            rows = coords if picks is None else np.r_[coords, picks]
            targets = np.r_[values, np.zeros(0 if picks is None else len(picks))]
            ref, _ = best_of(lambda: RBFInterpolator(rows, targets, kernel="linear", degree=1), repeat=3)
            for kernel in ("biharmonic", "triharmonic"):
                try:
                    ours, model = best_of(
                        lambda: g.ImplicitModel(kernel=kernel).fit(coords, values, boundaries=picks), repeat=3)
                except InvalidInput as refused:
                    # Three groups of holes far apart lie near one plane, whose
                    # drift across it is refused with the way on tried.
                    print(f"far group {km:>2} km, {shape}, {kernel}: refused: {refused}", flush=True)
                    continue
                miss = np.max(np.abs(model.predict(coords) - values))
                extra = f"{model.report['patches']} local systems, miss {miss:.1e}"
                if kernel == "triharmonic":
                    at_1km.setdefault(kernel, ours)
                    extra = f"{ours / at_1km[kernel]:.2f} x its time at 1 km, " + extra
                report(f"far group {km:>2} km, {shape}, {kernel}", ours, ref,
                       "scipy RBFInterpolator", extra)


if __name__ == "__main__":
    main()
