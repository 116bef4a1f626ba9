"""Per-call cost of the interface: a trivial method (`Variogram.gamma` on one
lag) and a trivial module function (`normal_cdf` on one value), each called
100 000 times on a one-value array, against a NumPy ufunc applied to the same
array as often."""

import numpy as np

import gralven
from common import best_of, report

CALLS = 100_000


def loop(fn, arg):
    def run():
        for _ in range(CALLS):
            fn(arg)
    return run


def loop_keyword(fn, arg):
    def run():
        for _ in range(CALLS):
            fn(h=arg)
    return run


def main():
    v = gralven.Variogram([("spherical", 0.8, 100.0)], nugget=0.2)
    one = np.array([10.0])
    assert abs(float(v.gamma(np.array([100.0]))[0]) - 1.0) < 1e-12
    ref, _ = best_of(loop(np.sqrt, one), repeat=7)
    cases = [
        ("Variogram.gamma, one lag", loop(v.gamma, one)),
        ("Variogram.gamma, one lag by keyword", loop_keyword(v.gamma, one)),
        ("normal_cdf, one value", loop(gralven.normal_cdf, one)),
    ]
    for name, run in cases:
        ours, _ = best_of(run, repeat=7)
        report(f"{name} x{CALLS}", ours, ref, "numpy.sqrt",
               f"{ours / CALLS * 1e9:.0f} ns per call")
