"""How the implicit models judge real lines of holes, and what the holes
beside them say of it.

Lines are cut from every unit of the shipped drillholes (TSBF and TSGF of
Tom Zone, which share holes and points, and pqd of Copper Creek): 3 to 8
whole holes within a 12.5 or 25 m window of one vertical plane, no two
neighbours along it more than 200 m apart, carrying both codes, and at
most half their holes shared with a line already taken. The truth is the
samples of the other holes 12.5 to 62.5 m off that plane, within the line's
extent along it and down it (20 at least).

Each line is fitted with the default (biharmonic) and the triharmonic
kernel, with and without its contacts. A fit is either kept, with the
share of the truth it keeps, or refused: then the way on it names is
followed, and it works when it fits with every sample on its side; its
share is given. Each is set against the constant drift (degree=0) and the
majority code of the truth. A kept fit "puts one code on each side" when
its codes 50 m either side of the plane, at the line's samples, differ in
more than 0.8 of them.

Then the named cases: the TSBF line of seven holes, ribbons of six lone
samples coded by depth, three holes at the corners of a triangle (the
far-group benchmark's holes 200 m to 10 km apart, the third at 53, 90 and
120 degrees), and kriging under a cubic covariance of 300 m on the lines:
the section refusals that name no way on.

    python bench/probe_sections.py [--lines N] [--before DIR]

N lines at most from each unit and window (40). With --before, the same
probe runs on the gralven package in DIR (a directory holding a built
`gralven`, as PYTHONPATH takes it), and the two are printed side by side."""

import argparse
import json
import os
import subprocess
import sys
import warnings
from pathlib import Path

import numpy as np

SHAPES = Path(__file__).resolve().parent.parent / "tests" / "python" / "modeling"
DATA = SHAPES / "data"
sys.path.insert(0, str(SHAPES))
from implicit_shapes import corners, lone_ribbon  # noqa: E402
ORIGIN = np.array([452_300.0, 6_913_800.0, 1_150.0])
CONFIGS = [("biharmonic", False), ("biharmonic", True), ("triharmonic", False), ("triharmonic", True)]


def units():
    """Each unit's samples, codes, hole ids, contacts and the contacts' holes."""
    tsgf, tsbf = np.load(DATA / "tom_zone_tsgf.npz"), np.load(DATA / "tom_zone_unit.npz")
    cc = np.load(DATA / "copper_creek_pqd.npz")
    points, hole = tsgf["points"], tsgf["hole"]
    nearest = np.argmin(np.linalg.norm(tsbf["contacts"][:, None, :] - points[None, :, :], axis=2), axis=1)
    return {"TSBF": (points, tsbf["values"], hole, tsbf["contacts"], hole[nearest]),
            "TSGF": (points, tsgf["values"], hole, tsgf["contacts"], tsgf["contact_hole"]),
            "pqd": (cc["points"], cc["values"], cc["hole"], cc["contacts"], cc["contact_hole"])}


def cut(points, values, hole, window):
    """The lines: {holes: (a point on the plane, its horizontal normal)}."""
    from scipy.spatial import cKDTree

    names = np.unique(hole)
    rows = {h: np.flatnonzero(hole == h) for h in names}
    centre = np.array([points[rows[h]].mean(axis=0) for h in names])
    tree = cKDTree(centre[:, :2])
    found = {}
    for i in range(len(names)):
        for j in tree.query_ball_point(centre[i, :2], 300.0):
            if j <= i:
                continue
            d = centre[j, :2] - centre[i, :2]
            length = np.linalg.norm(d)
            if length < 25.0:
                continue
            along = np.r_[d / length, 0.0]
            normal = np.array([-along[1], along[0], 0.0])
            middle = (centre[i] + centre[j]) / 2
            members = [k for k in tree.query_ball_point(middle[:2], 600.0)
                       if np.all(np.abs((points[rows[names[k]]] - middle) @ normal) <= window / 2)]
            if not 3 <= len(members) <= 8 or i not in members or j not in members:
                continue
            if np.max(np.diff(np.sort((centre[members] - middle) @ along))) > 200.0:
                continue
            key = frozenset(names[members])
            if key in found or len(np.unique(values[np.isin(hole, list(key))])) < 2:
                continue
            found[key] = (middle, normal)
    return found


def truth(points, hole, key, middle, normal):
    """The rows of the other holes 12.5 to 62.5 m off the plane, within the
    line's extent along it and down it."""
    on = np.isin(hole, list(key))
    along = np.array([normal[1], -normal[0], 0.0])
    t, w = (points - middle) @ along, (points - middle) @ normal
    return (~on & (np.abs(w) >= 12.5) & (np.abs(w) <= 62.5) & (t >= t[on].min()) & (t <= t[on].max())
            & (points[:, 2] >= points[on, 2].min()) & (points[:, 2] <= points[on, 2].max()))


def lines(limit):
    """Up to `limit` lines from each unit and window, the same in every run."""
    out = []
    for unit, (points, values, hole, contacts, contact_hole) in units().items():
        for window in (12.5, 25.0):
            found = cut(points, values, hole, window)
            keys = sorted(found, key=lambda k: sorted(k))
            np.random.default_rng(1).shuffle(keys)
            taken = []
            for k in keys:
                if len(taken) >= limit:
                    break
                if any(len(k & q) > len(k) // 2 for q in taken):
                    continue
                if truth(points, hole, k, *found[k]).sum() < 20:
                    continue
                taken.append(k)
                out.append((unit, window, sorted(k), found[k]))
    return out


def way_options(text, kernel):
    """The options the refusal's way on names, or None."""
    if 'kernel="biharmonic" and degree=0' in text:
        return {"degree": 0}
    if "degree=0" in text:
        return {"kernel": kernel, "degree": 0}
    return None


def judge(g, points, codes, contacts, targets, truth_codes, normal, **options):
    """What a fit does: ("kept", share, one code each side) or ("refused",
    the way on's share or None, whether it works)."""
    from gralven.errors import InvalidInput

    try:
        m = g.ImplicitModel(**options).fit(points, codes, boundaries=contacts)
    except InvalidInput as e:
        way = way_options(str(e), options.get("kernel", "biharmonic"))
        if way is None:
            return {"fit": "refused", "way": None}
        try:
            m = g.ImplicitModel(**way).fit(points, codes, boundaries=contacts)
        except InvalidInput:
            return {"fit": "refused", "way": None, "works": False}
        works = bool(np.all(np.sign(m.predict(points)) == codes))
        return {"fit": "refused", "way": float(np.mean(np.sign(m.predict(targets)) == truth_codes)), "works": works}
    sides = [np.sign(m.predict(points + s * 50.0 * normal)) for s in (1.0, -1.0)]
    return {"fit": "kept", "share": float(np.mean(np.sign(m.predict(targets)) == truth_codes)),
            "one code each side": bool(np.mean(sides[0] != sides[1]) > 0.8)}


def worker(limit):
    """Every figure of this build, as JSON on standard output."""
    import gralven as g
    from gralven.errors import InvalidInput

    warnings.simplefilter("ignore")
    data = units()
    out = {"lines": [], "named": {}}
    cubic = g.Variogram([g.Structure("cubic", 1.0, 300.0)])
    kriging = {"section refusals": 0, "no way on": 0, "way works": 0}
    for unit, window, holes, (middle, normal) in lines(limit):
        points, values, hole, contacts, contact_hole = data[unit]
        beside = truth(points, hole, holes, middle, normal)
        on = np.isin(hole, holes)
        line, codes, picks = points[on], values[on], contacts[np.isin(contact_hole, holes)]
        record = {"unit": unit, "window": window, "holes": holes,
                  "majority": float(max(np.mean(values[beside] == 1.0), np.mean(values[beside] == -1.0)))}
        for with_contacts in (False, True):
            b = picks if with_contacts and len(picks) else None
            tag = "contacts" if with_contacts else "codes"
            constant = g.ImplicitModel(degree=0).fit(line, codes, boundaries=b)
            record["degree=0 " + tag] = float(np.mean(np.sign(constant.predict(points[beside])) == values[beside]))
            # The constant drift under ranges five times as long across the
            # line as along and down it.
            azimuth = float(np.degrees(np.arctan2(normal[0], normal[1])) % 360.0)
            across = g.ImplicitModel(degree=0, rotation=(azimuth, 0.0, 0.0), ratios=(0.2, 0.2)).fit(
                line, codes, boundaries=b)
            record["across " + tag] = float(np.mean(np.sign(across.predict(points[beside])) == values[beside]))
            for kernel, c in CONFIGS:
                if c == with_contacts:
                    record[f"{kernel} {tag}"] = judge(g, line, codes, b, points[beside], values[beside], normal,
                                                      kernel=kernel)
            try:
                g.ImplicitModel("kriging", variogram=cubic).fit(line, codes, boundaries=b)
            except InvalidInput as e:
                text = str(e)
                if "a linear drift across" in text:
                    kriging["section refusals"] += 1
                    if "or fit a constant drift with" not in text:
                        kriging["no way on"] += 1
                    else:
                        way = (g.Variogram([g.Structure("spherical", 1.0, 300.0)])
                               if "spherical structures" in text else cubic)
                        m = g.ImplicitModel("kriging", variogram=way, degree=0).fit(line, codes, boundaries=b)
                        kriging["way works"] += bool(np.all(np.sign(m.predict(line)) == codes))
        out["lines"].append(record)
    out["named"]["kriging, cubic 300 m, on the lines"] = kriging
    # The seven TSBF holes of the report, with their contacts.
    points, values, hole, contacts, contact_hole = data["TSBF"]
    seven = ["TS001", "TS041", "TS17-005", "TS18-004", "TS18-007", "TS18-011", "TS21-001"]
    on = np.isin(hole, seven)
    line = points[on]
    centre = line.mean(axis=0)
    along = np.r_[np.linalg.svd(line[:, :2] - centre[:2])[2][0], 0.0]
    normal = np.array([-along[1], along[0], 0.0])
    beside = truth(points, hole, seven, centre, normal)
    picks = contacts[np.isin(contact_hole, seven)]
    named = {"majority": float(max(np.mean(values[beside] == 1.0), np.mean(values[beside] == -1.0))),
             "degree=0": float(np.mean(np.sign(g.ImplicitModel(degree=0).fit(line, values[on], boundaries=picks)
                                               .predict(points[beside])) == values[beside]))}
    for kernel in ("biharmonic", "triharmonic"):
        named[kernel] = judge(g, line, values[on], picks, points[beside], values[beside], normal, kernel=kernel)
    out["named"]["TSBF line of seven holes, with contacts"] = named
    # Ribbons of lone samples.
    ribbons = {"biharmonic": [], "triharmonic": []}
    for seed in range(12):
        p, c, _ = lone_ribbon(seed)
        p = ORIGIN + p
        if len(np.unique(c)) < 2:
            continue
        rng = np.random.default_rng(seed)
        across = [p + s * rng.uniform(25.0, 50.0, (6, 1)) * np.array([0.0, 1.0, 0.0]) for s in (1.0, -1.0)]
        for kernel in ribbons:
            try:
                m = g.ImplicitModel(kernel=kernel).fit(p, c)
                what = "kept"
            except InvalidInput:
                m, what = g.ImplicitModel(degree=0).fit(p, c), "refused, way on"
            ribbons[kernel].append((what, min(float(np.mean(np.sign(m.predict(q)) == c)) for q in across)))
    out["named"]["ribbons of six lone samples (12 seeds)"] = ribbons
    # Three holes at the corners of a triangle.
    triangles = {}
    for distance in (200.0, 1000.0, 5000.0, 10000.0):
        for angle in (53.13, 90.0, 120.0):
            for with_contacts in (True, False):
                p, c, b = corners(distance, angle, with_contacts)
                row = []
                for kernel in ("biharmonic", "triharmonic"):
                    try:
                        g.ImplicitModel(kernel=kernel).fit(ORIGIN + p, c, boundaries=None if b is None else ORIGIN + b)
                        row.append("fitted")
                    except InvalidInput as e:
                        row.append("refused: " + str(e).split(";")[0])
                triangles[f"{distance:g} m, {angle:g} degrees, {'contacts' if with_contacts else 'codes'}"] = row
    out["named"]["triangles"] = triangles
    json.dump(out, sys.stdout)


def summary(records, config):
    """The figures of one fit over the lines."""
    kept = [r for r in records if r[config]["fit"] == "kept"]
    refused = [r for r in records if r[config]["fit"] == "refused"]
    constant = "degree=0 " + config.split()[1]
    worse = [r for r in kept if r[config]["share"] < min(r[constant], r["majority"]) - 0.1]
    below = [r for r in kept if r[config]["share"] < r[constant] - 0.05]
    one = [r for r in kept if r[config]["one code each side"]]
    works = [r for r in refused if r[config].get("works")]
    med = lambda xs: f"{np.median(xs):.2f}" if xs else "-"  # noqa: E731
    return {"kept": len(kept), "one code each side": len(one), "0.1 below both": len(worse),
            "0.05 below degree=0": len(below), "kept share": med([r[config]["share"] for r in kept]),
            "refused": len(refused), "way works": len(works), "no way": len([r for r in refused if r[config]["way"] is None]),
            "way share": med([r[config]["way"] for r in works]),
            "degree=0 on refused": med([r[constant] for r in refused]),
            "majority on refused": med([r["majority"] for r in refused])}


def print_tables(runs):
    names = list(runs)
    first = runs[names[0]]["lines"]
    print(f"{len(first)} real lines (" + ", ".join(
        f"{u} {w:g} m: {sum(1 for r in first if r['unit'] == u and r['window'] == w)}"
        for u in ("TSBF", "TSGF", "pqd") for w in (12.5, 25.0)) + ")")
    keys = list(summary(first, "biharmonic codes"))
    for kernel, c in CONFIGS:
        config = f"{kernel} {'contacts' if c else 'codes'}"
        print(f"\n{config}")
        print(f"  {'':24}" + "".join(f"{n:>22}" for n in names))
        sums = {n: summary(runs[n]["lines"], config) for n in names}
        for k in keys:
            print(f"  {k:24}" + "".join(f"{str(sums[n][k]):>22}" for n in names))
    print("\nby unit and window, all four fits: kept with one code on each side / kept 0.1 below both / refused")
    for u in ("TSBF", "TSGF", "pqd"):
        for w in (12.5, 25.0):
            row = []
            for n in names:
                rs = [r for r in runs[n]["lines"] if r["unit"] == u and r["window"] == w]
                cs = [f"{k} {'contacts' if c else 'codes'}" for k, c in CONFIGS]
                one = sum(r[c]["fit"] == "kept" and r[c]["one code each side"] for r in rs for c in cs)
                worse = sum(r[c]["fit"] == "kept" and r[c]["share"] < min(r["degree=0 " + c.split()[1]], r["majority"]) - 0.1
                            for r in rs for c in cs)
                refused = sum(r[c]["fit"] == "refused" for r in rs for c in cs)
                row.append(f"{one:>4} / {worse:>3} / {refused:>3} of {4 * len(rs):<4}")
            print(f"  {u:5} {w:>5g} m   " + "   ".join(f"{n}: {x}" for n, x in zip(names, row)))
    print("\nthe constant drift (degree=0) on every line, and with rotation=(the azimuth of the line's normal, 0, 0)"
          " and ratios=(0.2, 0.2); the majority code: share of the holes beside kept, 10th percentile, median, 90th")
    for n in names:
        rs = runs[n]["lines"]
        for label, keys in [("degree=0", ["degree=0 codes", "degree=0 contacts"]),
                            ("across", ["across codes", "across contacts"]), ("majority", ["majority"])]:
            xs = [r[k] for r in rs for k in keys if k in r]
            if xs:
                q = np.quantile(xs, [0.1, 0.5, 0.9])
                print(f"  {n}: {label:<10} {q[0]:.2f} {q[1]:.2f} {q[2]:.2f} over {len(xs)} fits")
    for case in runs[names[0]]["named"]:
        print(f"\n{case}")
        for n in names:
            print(f"  {n}: {json.dumps(runs[n]['named'][case])}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--lines", type=int, default=40)
    parser.add_argument("--before", help="a directory holding another build of gralven")
    parser.add_argument("--json", help="a file to write every figure to")
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker(args.lines)
        return
    runs = {}
    for name, path in [("before", args.before), ("this build", None)]:
        if name == "before" and not path:
            continue
        env = dict(os.environ)
        if path:
            env["PYTHONPATH"] = path + os.pathsep + env.get("PYTHONPATH", "")
        done = subprocess.run([sys.executable, __file__, "--worker", "--lines", str(args.lines)], env=env,
                              capture_output=True, text=True, check=True)
        runs[name] = json.loads(done.stdout)
    if args.json:
        Path(args.json).write_text(json.dumps(runs))
    print_tables(runs)


if __name__ == "__main__":
    main()
