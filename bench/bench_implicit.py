"""Implicit modelling: a dense biharmonic RBF with a linear drift, fitted to
5·10^3 constraints and evaluated at 2·10^4 targets, against SciPy's
RBFInterpolator with the same kernel (its "linear", -r) and degree; the
evaluation alone of fitted dense fields (biharmonic, triharmonic and
thin-plate, SciPy's "linear", "cubic" and "thin_plate_spline") at 2·10^5
targets; the partition-of-unity field on
10^5 constraints; isosurface extraction on a 256^3 lattice."""

import sys
from pathlib import Path

import numpy as np
from scipy.interpolate import RBFInterpolator

sys.path.insert(0, str(Path(__file__).resolve().parent))
from common import best_of, report  # noqa: E402

import gralven as g  # noqa: E402


def sphere_readings(n):
    i = np.arange(n) + 0.5
    polar = np.arccos(1 - 2 * i / n)
    turn = np.pi * (1 + 5**0.5) * i
    u = np.c_[np.cos(turn) * np.sin(polar), np.sin(turn) * np.sin(polar), np.cos(polar)]
    return 100 * u


def main():
    rng = np.random.default_rng(0)
    n = 5000
    coords = rng.uniform(0, 1000, (n, 3))
    values = np.sin(coords[:, 0] / 150) + coords[:, 2] / 400
    targets = rng.uniform(0, 1000, (20_000, 3))

    def ours_dense():
        m = g.ImplicitModel(kernel="biharmonic", patch=0).fit(coords, values)
        return m.predict(targets)

    def scipy_dense():
        return RBFInterpolator(coords, values, kernel="linear", degree=1)(targets)

    ours, mine = best_of(ours_dense, repeat=2)
    ref, theirs = best_of(scipy_dense, repeat=2)
    report("dense RBF fit + 2x10^4 evaluations, 5000 rows", ours, ref, "scipy RBFInterpolator",
           f"max |diff| {np.max(np.abs(mine - theirs)):.1e}")

    many = rng.uniform(0, 1000, (200_000, 3))
    for kernel, theirs_kernel in [("biharmonic", "linear"), ("triharmonic", "cubic"),
                                  ("thin-plate", "thin_plate_spline")]:
        model = g.ImplicitModel(kernel=kernel, patch=0).fit(coords, values)
        interpolator = RBFInterpolator(coords, values, kernel=theirs_kernel, degree=1)
        ours, mine = best_of(lambda: model.predict(many), repeat=3)
        ref, theirs = best_of(lambda: interpolator(many), repeat=3)
        report(f"{kernel} (5000 rows), 2x10^5 evaluations", ours, ref,
               "scipy RBFInterpolator", f"max |diff| {np.max(np.abs(mine - theirs)):.1e}")

    n = 100_000
    coords = rng.uniform(0, 1000, (n, 3))
    values = np.sin(coords[:, 0] / 150) + coords[:, 2] / 400
    fit_time, model = best_of(lambda: g.ImplicitModel().fit(coords, values), repeat=1)
    eval_time, _ = best_of(lambda: model.predict(targets), repeat=1)
    print(f"{'partition of unity, 10^5 rows':<48} fit {fit_time * 1e3:10.2f} ms   "
          f"2x10^4 evaluations {eval_time * 1e3:10.2f} ms   {model.report}", flush=True)

    contacts = sphere_readings(300)
    inside = np.array([[0.0, 0.0, 0.0]])
    sphere = g.ImplicitModel().fit(inside, [100.0], boundaries=contacts)
    lattice = g.BlockModel((-128.0, -128.0, -128.0), (1.0, 1.0, 1.0), (256, 256, 256))
    iso_time, mesh = best_of(lambda: sphere.isosurface(lattice), repeat=1)
    print(f"{'isosurface, 256^3 lattice (301 centres)':<48} total {iso_time * 1e3:10.2f} ms   "
          f"{len(mesh.triangles)} triangles, closed {mesh.is_closed}", flush=True)


if __name__ == "__main__":
    main()
