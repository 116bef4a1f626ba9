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

Then sections: holes drilled down one vertical section, straying off it
by their curves (3 to 8 holes 100 to 400 m long, 30 to 100 m apart, dipping
45 to 90 degrees, curving up to 60 m one way or 10 m alternately), coded
+1/-1 about a contact, or a band, dipping in the section, so that the code
50 m either side of the section is the sample's own. For each engine it
counts the fits that keep fewer than 0.9 of the codes 50 m either side, the
refusals, and the refusals whose way on, followed, keeps fewer. Then the
named cases: six holes of 300 m at 60 degrees curving 3 to 40 m one way or
1 to 5 m alternately, three real fences of Copper Creek holes within 5 m of
one plane and one real hole, and the gp engine on three holes along a grid
line and turned 37 degrees.

    python bench/probe_thin_drift.py [sets] [sections]
"""

import re
import sys
import time
from pathlib import Path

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
                    if "spherical structures" in got:
                        # Kriging's way on with structures that condition close samples.
                        spherical = g.Variogram([g.Structure("spherical", 1.0, 2.0 * length)])
                        way = reach(lambda **kw: g.ImplicitModel("kriging", variogram=spherical, **kw), points,
                                    values, targets, degree=0)
                    else:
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


def section(rng):
    """A random section: its samples, their codes and its normal."""
    a = rng.uniform(0, np.pi)
    along, normal = np.array([np.sin(a), np.cos(a), 0.0]), np.array([np.cos(a), -np.sin(a), 0.0])
    holes, spacing, length = int(rng.integers(3, 9)), rng.uniform(30, 100), rng.uniform(100, 400)
    dip, step = np.radians(rng.uniform(45, 90)), rng.uniform(1, 3)
    alternate = rng.random() < 0.4
    curve = rng.uniform(0, 10) if alternate else rng.uniform(0, 60)
    slope = np.tan(np.radians(rng.uniform(-50, 50)))
    top = -length * np.sin(dip) * rng.uniform(0.1, 0.9)
    band, thickness = rng.random() < 0.3, rng.uniform(10, 60)
    s = np.arange(step / 2, length, step)
    points, codes = [], []
    for i in range(holes):
        u, z = spacing * i + np.cos(dip) * s, -np.sin(dip) * s
        off = ((-1) ** i if alternate else 1) * curve * (s / length) ** 2
        below = z - (top + slope * u)
        codes.append(np.where(np.abs(below) < thickness if band else below >= 0, 1.0, -1.0))
        points.append(ORIGIN + np.outer(u, along) + np.outer(z, [0.0, 0.0, 1.0]) + np.outer(off, normal))
    return np.concatenate(points), np.concatenate(codes), normal


def kept(m, points, codes, normal):
    """The smaller share of the codes the field keeps 50 m either side."""
    return min(np.mean(np.sign(m.predict(points + side * 50.0 * normal)) == codes) for side in (1.0, -1.0))


def carried(make, points, codes, normal, **kwargs):
    """("fitted" or "refused", the share kept by the fit or by the way on
    the refusal names, or None when it names none), and the refusal."""
    try:
        return "fitted", kept(make().fit(points, codes, **kwargs), points, codes, normal), ""
    except InvalidInput as e:
        said = str(e)
    if "degree=0" not in said:
        return "refused", None, said
    if "spherical structures" in said:
        # Kriging's way on with structures of the same ranges that condition close samples.
        way = g.ImplicitModel("kriging", variogram=g.Variogram([g.Structure("spherical", 1.0, 300.0)]), degree=0)
    else:
        way = (g.ImplicitModel(degree=0) if 'kernel="biharmonic"' in said else make(degree=0))
    return "refused", kept(way.fit(points, codes, **kwargs), points, codes, normal), said


def section_engines(variogram):
    return {
        "rbf": lambda **k: g.ImplicitModel(**k),
        "rbf triharmonic": lambda **k: g.ImplicitModel(kernel="triharmonic", **k),
        "kriging": lambda **k: g.ImplicitModel("kriging", variogram=variogram, **k),
        "gp": lambda **k: g.ImplicitModel("gp", **k),
    }


def sections(count=100):
    rng = np.random.default_rng(11)
    spherical = g.Variogram([g.Structure("spherical", 1.0, 300.0)])
    names = list(section_engines(spherical))
    tally = {e: {"fitted": 0, "short": 0, "refused": 0, "way short": 0, "no way": 0, "shares": []}
             for e in names}
    constant_short, sets = 0, 0
    for _ in range(count):
        points, codes, normal = section(rng)
        if len(np.unique(codes)) < 2:
            continue
        sets += 1
        constant_short += kept(g.ImplicitModel(degree=0).fit(points, codes), points, codes, normal) < 0.9
        for name, make in section_engines(spherical).items():
            t = tally[name]
            what, share, _ = carried(make, points, codes, normal)
            t[what] += 1
            if share is None:
                t["no way"] += 1
                continue
            t["shares"].append(share)
            t["short" if what == "fitted" else "way short"] += share < 0.9
    print(f"{sets} random sections; shares of the codes kept 50 m either side (the smaller side); "
          f"degree=0 keeps fewer than 0.9 on {constant_short}")
    for name in names:
        t = tally[name]
        print(f"  {name:<16} fitted {t['fitted']:3d} (keeping < 0.9: {t['short']:3d})   refused {t['refused']:3d} "
              f"(way on keeping < 0.9: {t['way short']}, no way on: {t['no way']})   "
              f"median share {np.median(t['shares']):.2f}, tenth {np.quantile(t['shares'], 0.1):.2f}")


def six_holes(curve, alternate):
    """Six holes of 300 m at 60 degrees down a section, collars 60 m apart,
    curving `curve` m off it, coded about a contact near their tops."""
    a = np.radians(30.0)
    along, normal = np.array([np.sin(a), np.cos(a), 0.0]), np.array([np.cos(a), -np.sin(a), 0.0])
    s = np.arange(1.0, 300.0, 2.0)
    points, codes = [], []
    for i in range(6):
        u, z = 60.0 * i + 0.5 * s, -np.sqrt(3.0) / 2.0 * s
        off = ((-1.0) ** i if alternate else 1.0) * curve * (s / 300) ** 2
        points.append(ORIGIN + np.outer(u, along) + np.outer(z, [0.0, 0.0, 1.0]) + np.outer(off, normal))
        codes.append(np.where(z >= -60.0 + 0.4 * u, 1.0, -1.0))
    return np.concatenate(points), np.concatenate(codes), normal


def named():
    def show(label, points, codes, normal, variogram, **kwargs):
        row = []
        for name, make in section_engines(variogram).items():
            what, share, said = carried(make, points, codes, normal, **kwargs)
            reach = re.search(r"reaches ([0-9.e+]+) times", said)
            way = "no way on" if share is None else f"{share:.2f}"
            row.append(f"{name} {share:.2f}" if what == "fitted" else
                       f"{name} refused ({reach.group(1) if reach else '?'}; way on {way})")
        print(f"  {label:<36} " + ", ".join(row))

    print("named cases: share kept 50 m either side (the smaller side), or the refusal (reach one extent "
          "across) and the share its way on keeps")
    cubic = g.Variogram([g.Structure("cubic", 1.0, 300.0)])
    for curve, alternate in [(3, False), (10, False), (40, False), (1, True), (3, True), (5, True)]:
        show(f"six holes curving {curve} m {'alternately' if alternate else 'one way'}",
             *six_holes(curve, alternate), cubic)
    data = np.load(Path(__file__).parent.parent / "tests/python/modeling/data/copper_creek_pqd.npz")
    spherical = g.Variogram([g.Structure("spherical", 1.0, 300.0)])
    for holes in (["AH-5", "NE-8", "RAE-11-054"], ["CA38_PLUS_6", "FCD-23-023", "FCD-23-027"],
                  ["CA38_PLUS_7", "CA40_PLUS_7", "HN-17"], ["NE-1"]):
        points, codes = data["points"][np.isin(data["hole"], holes)], data["values"][np.isin(data["hole"], holes)]
        contacts = data["contacts"][np.isin(data["contact_hole"], holes)]
        rows = np.r_[points, contacts]
        normal = np.linalg.svd(rows - rows.mean(axis=0))[2][-1]
        show(", ".join(holes), points, codes, normal, spherical, boundaries=contacts)

    print("gp on three holes along a section, surveyed to 3 cm: samples on the wrong side, share kept, lengthscales")
    rng = np.random.default_rng(5)
    noise = rng.uniform(-0.03, 0.03, (450, 3))
    for azimuth in (0.0, 37.0):
        a = np.radians(azimuth)
        along, normal = np.array([np.cos(a), np.sin(a), 0.0]), np.array([-np.sin(a), np.cos(a), 0.0])
        s = np.arange(1.0, 301.0, 2.0)
        u = np.concatenate([100.0 * i + 0.5 * s for i in range(3)])
        z = np.tile(-np.sqrt(3.0) / 2.0 * s, 3)
        points = ORIGIN + np.outer(u, along) + np.outer(z, [0.0, 0.0, 1.0]) + noise
        codes = np.where(z >= -180.0 + 0.4 * u, 1.0, -1.0)
        m = g.ImplicitModel("gp").fit(points, codes)
        wrong = int(np.sum(np.sign(m.predict(points)) != codes))
        print(f"  azimuth {azimuth:4.0f}: {wrong} of {len(codes)} wrong, kept {kept(m, points, codes, normal):.2f}, "
              f"status {m.report['status']}, lengthscales {np.round(m.report['lengthscales'], 3).tolist()}")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 600)
    sections(int(sys.argv[2]) if len(sys.argv) > 2 else 100)
    named()
