"""How far from thin sets the implicit-model engines extrapolate a linear
drift: 600 near-lines and near-planes, 1 to 100 m long, whose points stray
off their line or plane by 1e-5 to 4e-4 of their length (survey noise of a
few millimetres on a short hole), valued at random in [-1, 1].

For each engine it counts the sets refused, the sets fitted whose field
reaches beyond 10·(1 + 50 m / the box's longest side) at 50 m outside the
box, and the largest |field| there; a refusal that names degree=0 is
followed, and the field it gives is probed the same way. Then the two cases
of the report: a straight hole 96 m long surveyed to 3.6 mm, and a set 1 m
across and 0.34 mm thick.

    python bench/probe_thin_drift.py [sets]
"""

import re
import sys
import time

import numpy as np

import gralven as g
from gralven.errors import InvalidInput

ORIGIN = np.array([452_300.0, 6_913_800.0, 1_150.0])


def rotation(rng):
    q, r = np.linalg.qr(rng.normal(size=(3, 3)))
    return q * np.sign(np.diag(r))


def thin_set(rng, kind, length, spread, n):
    """`n` points on a line (or in a square) `length` long along the first
    rows of a random rotation, moved off it by up to `spread` of `length`."""
    axes = rotation(rng)
    wide = 1 if kind == "line" else 2
    s = rng.uniform(-length / 2, length / 2, (n, wide))
    off = rng.uniform(-spread * length, spread * length, (n, 3 - wide))
    local = np.c_[s, off]
    points = ORIGIN + rng.uniform(-500, 500, 3) + local @ axes
    return points, rng.uniform(-1, 1, n)


def probes(points, rng, reach=50.0, count=24):
    """Points `reach` beyond the sphere around the box of `points`."""
    lo, hi = points.min(axis=0), points.max(axis=0)
    centre = (lo + hi) / 2
    radius = np.linalg.norm(hi - lo) / 2
    u = rng.normal(size=(count, 3))
    u /= np.linalg.norm(u, axis=1, keepdims=True)
    # The axes of the set's own spread too, across the thin axis above all.
    _, _, vt = np.linalg.svd(points - points.mean(axis=0), full_matrices=False)
    u = np.r_[u, vt, -vt]
    return centre + (radius + reach) * u


def engines(length):
    cubic = g.Variogram([g.Structure("cubic", 1.0, 2.0 * length)])
    return {
        "rbf": lambda **k: g.ImplicitModel(**k),
        "rbf triharmonic": lambda **k: g.ImplicitModel(kernel="triharmonic", **k),
        "kriging": lambda **k: g.ImplicitModel("kriging", variogram=cubic, **k),
        "gp": lambda **k: g.ImplicitModel("gp", **k),
    }


def reach(make, points, values, targets, **kwargs):
    """The largest |field| at `targets`, or the refusal's message."""
    try:
        m = make(**kwargs).fit(points, values)
    except InvalidInput as e:
        return str(e)
    return float(np.max(np.abs(m.predict(targets))))


def main(sets=600):
    rng = np.random.default_rng(2024)
    names = list(engines(1.0))
    tally = {e: {"refused": 0, "beyond": 0, "1e4": 0, "worst": 0.0, "way": 0, "way beyond": 0,
                 "way worst": 0.0, "seconds": 0.0, "changes": []} for e in names}
    for k in range(sets):
        kind = "line" if k % 2 == 0 else "plane"
        length = 10 ** rng.uniform(0, 2)
        spread = 10 ** rng.uniform(np.log10(1e-5), np.log10(4e-4))
        points, values = thin_set(rng, kind, length, spread, int(rng.integers(20, 61)))
        targets = probes(points, rng)
        longest = np.max(np.ptp(points, axis=0))
        aim = 10 * (1 + 50 / longest)
        for name, make in engines(length).items():
            t0 = time.perf_counter()
            got = reach(make, points, values, targets)
            tally[name]["seconds"] += time.perf_counter() - t0
            t = tally[name]
            if isinstance(got, str):
                t["refused"] += 1
                # How far the refused field reached across, where the refusal says.
                said = re.search(r"the field fitted to them reaches ([0-9.e+]+) times", got)
                if said:
                    t["changes"].append(float(said.group(1)))
                if "degree=0" in got:
                    way = reach(make, points, values, targets, degree=0)
                    if isinstance(way, str):
                        # The way on names the constant drift with the kernel that fits it.
                        way = reach(lambda **kw: g.ImplicitModel(**kw), points, values, targets, degree=0)
                    if isinstance(way, str):
                        print(f"set {k}: {name}: the way on fails: {way}")
                        continue
                    t["way"] += 1
                    t["way beyond"] += way > aim
                    t["way worst"] = max(t["way worst"], way)
                continue
            t["beyond"] += got > aim
            t["1e4"] += got >= 1e4
            t["worst"] = max(t["worst"], got)
    print(f"{sets} thin sets, spread 1e-5 to 4e-4 of 1 to 100 m, values in [-1, 1]; "
          "|field| at 50 m outside the box against 10·(1 + 50 m / longest side)")
    for name in names:
        t = tally[name]
        print(f"  {name:<16} refused {t['refused']:4d}   fitted beyond the aim {t['beyond']:4d}   "
              f">= 1e4 {t['1e4']:4d}   worst fitted {t['worst']:10.3g}   "
              f"degree=0 followed {t['way']:4d} (beyond {t['way beyond']}, worst {t['way worst']:.3g})   "
              f"{t['seconds']:.1f} s")
        if t["changes"]:
            c = np.array(t["changes"])
            print(f"  {'':<16} refused fields reach {c.min():.3g} to {c.max():.3g} times the values' "
                  f"half-range one extent across (median {np.median(c):.3g})")

    # The two cases of the report.
    rng = np.random.default_rng(7)
    depth = np.arange(0.5, 96.0, 1.0)
    down = np.array([0.3, -0.2, -0.93]) / np.linalg.norm([0.3, -0.2, -0.93])
    hole = ORIGIN + depth[:, None] * down + rng.uniform(-0.0036, 0.0036, (depth.size, 3))
    hole_values = rng.uniform(-1, 1, depth.size)
    s = rng.uniform(-0.5, 0.5, (40, 2))
    plane = ORIGIN + np.c_[s, rng.uniform(-0.00017, 0.00017, 40)]
    plane_values = rng.uniform(-1, 1, 40)
    for label, points, values in [("straight hole 96 m, 3.6 mm", hole, hole_values),
                                  ("set 1 m across, 0.34 mm thick", plane, plane_values)]:
        targets = probes(points, np.random.default_rng(1))
        longest = np.max(np.ptp(points, axis=0))
        print(f"{label}: aim {10 * (1 + 50 / longest):.3g}")
        for name, make in engines(longest).items():
            got = reach(make, points, values, targets)
            print(f"  {name:<16} {got if isinstance(got, str) else f'{got:.4g}'}")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 600)
