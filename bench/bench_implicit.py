"""Implicit modelling: a dense triharmonic RBF fit and evaluation of 5·10^3
constraints against the same system assembled with NumPy and solved with
SciPy's LU; the partition-of-unity field on 10^5 constraints; isosurface
extraction on a 256^3 lattice."""

import sys
from pathlib import Path

import numpy as np
import scipy.linalg

sys.path.insert(0, str(Path(__file__).resolve().parent))
from common import best_of, report  # noqa: E402

import gralven as g  # noqa: E402


def numpy_triharmonic(coords, values, targets):
    """Triharmonic interpolant with a linear drift in normalised coordinates."""
    centre = coords.mean(axis=0)
    scale = np.abs(coords - centre).max()
    y = (coords - centre) / scale
    n = len(y)
    a = np.zeros((n + 4, n + 4))
    a[:n, :n] = np.linalg.norm(y[:, None, :] - y[None, :, :], axis=-1) ** 3
    a[:n, n] = a[n, :n] = 1.0
    a[:n, n + 1:] = y
    a[n + 1:, :n] = y.T
    b = np.zeros(n + 4)
    b[:n] = values
    x = scipy.linalg.lu_solve(scipy.linalg.lu_factor(a, check_finite=False), b)
    t = (targets - centre) / scale
    out = np.empty(len(t))
    for lo in range(0, len(t), 2000):
        chunk = t[lo:lo + 2000]
        d = np.linalg.norm(chunk[:, None, :] - y[None, :, :], axis=-1) ** 3
        out[lo:lo + 2000] = d @ x[:n] + x[n] + chunk @ x[n + 1:]
    return out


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
    targets = rng.uniform(0, 1000, (10_000, 3))

    def ours_dense():
        m = g.ImplicitModel(kernel="triharmonic", patch=0).fit(coords, values)
        return m.predict(targets)

    ours, mine = best_of(ours_dense, repeat=1)
    ref, theirs = best_of(lambda: numpy_triharmonic(coords, values, targets), repeat=1)
    report("dense RBF fit + 10^4 evaluations, 5000 rows", ours, ref, "numpy+scipy LU",
           f"max |diff| {np.max(np.abs(mine - theirs)):.1e}")

    n = 100_000
    coords = rng.uniform(0, 1000, (n, 3))
    values = np.sin(coords[:, 0] / 150) + coords[:, 2] / 400
    fit_time, model = best_of(lambda: g.ImplicitModel().fit(coords, values), repeat=1)
    eval_time, _ = best_of(lambda: model.predict(targets), repeat=1)
    print(f"{'partition of unity, 10^5 rows':<48} fit {fit_time * 1e3:10.2f} ms   "
          f"10^4 evaluations {eval_time * 1e3:10.2f} ms   {model.report}", flush=True)

    contacts = sphere_readings(300)
    inside = np.array([[0.0, 0.0, 0.0]])
    sphere = g.ImplicitModel().fit(inside, [100.0], boundaries=contacts)
    lattice = g.BlockModel((-128.0, -128.0, -128.0), (1.0, 1.0, 1.0), (256, 256, 256))
    iso_time, mesh = best_of(lambda: sphere.isosurface(lattice), repeat=1)
    print(f"{'isosurface, 256^3 lattice (301 centres)':<48} total {iso_time * 1e3:10.2f} ms   "
          f"{len(mesh.triangles)} triangles, closed {mesh.is_closed}", flush=True)


if __name__ == "__main__":
    main()
