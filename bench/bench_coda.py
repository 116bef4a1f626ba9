"""clr and ilr of 1e7 five-part compositions against the same transforms
written in NumPy: closure, logarithms, geometric means and the pivot balances
as one matrix product."""

import numpy as np

from common import best_of, report
from gralven import clr, ilr


def numpy_clr(x):
    logs = np.log(x / x.sum(axis=1, keepdims=True))
    return logs - logs.mean(axis=1, keepdims=True)


def pivot_basis(d):
    basis = np.zeros((d - 1, d))
    for k in range(1, d):
        q = np.sqrt(k / (k + 1))
        basis[k - 1, :k] = q / k
        basis[k - 1, k] = -q
    return basis


def numpy_ilr(x, basis):
    return numpy_clr(x) @ basis.T


def main():
    x = np.random.default_rng(0).uniform(0.01, 100.0, size=(10_000_000, 5))
    basis = pivot_basis(5)
    t_ours, a = best_of(lambda: clr(x), repeat=2)
    t_ref, b = best_of(lambda: numpy_clr(x), repeat=2)
    report("clr, 1e7 x 5 compositions", t_ours, t_ref, "numpy",
           f"max |diff| {float(np.max(np.abs(a - b))):.1e}")
    del a, b
    t_ours, a = best_of(lambda: ilr(x), repeat=2)
    t_ref, b = best_of(lambda: numpy_ilr(x, basis), repeat=2)
    report("ilr, 1e7 x 5 compositions", t_ours, t_ref, "numpy",
           f"max |diff| {float(np.max(np.abs(a - b))):.1e}")


if __name__ == "__main__":
    main()
