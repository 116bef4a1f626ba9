"""How many samples the gp engine leaves on the wrong side of its zero level
on real units coded +1 inside and -1 outside (contacts between them as
boundary picks), whether it warns, and what keeps them: the default rbf fit
(biharmonic), dual kriging with a spherical variogram fitted to the codes
(its nugget fixed at 0, or fitted), and gp with a constant trend or with
its axes turned to the unit's spread. Where rbf or kriging refuse a linear
drift across a section, the constant drift their refusal names is fitted.

For each set it gives the samples on the wrong side by code; the samples
clear of contacts whose field half a metre off is on the wrong side (a
field that keeps a sample only at its point, as kriging with a nugget does,
keeps none of it); and the held-out samples on the wrong side, all and by
code: each fifth of the holes held out in turn (the model fitted to the
rest, the held-out holes' contacts left out), or on a section each of its
holes in turn. A unit that is a third of the samples or less is classified
with fewer samples wrong by a field that drops it than by one that keeps
it, so the mean of the two codes' shares says more than their sum.

First, where gp fits: the largest share of a code it loses on smooth
surfaces drilled by vertical holes, coded or valued by signed distance.

The sets: Copper Creek's pqd and Tom Zone's TSGF and TSBF, each whole, on
every second hole and on every third sample of each hole, and real sections:
groups of 3 to 5 neighbouring holes that run within 10 m of one plane and
cross both codes (at least 15% of either).

    python bench/probe_gp_misses.py [sections]
"""

import sys
import warnings

import numpy as np
from scipy.spatial import cKDTree

import gralven as g
from gralven.errors import InvalidInput
from probe_implicit_heldout import unit


def angles(major, semi):
    """Azimuth, dip and rake whose major and semi-major axes are these."""
    if major[2] > 0:
        major = -major
    azimuth = np.degrees(np.arctan2(major[0], major[1]))
    dip = np.degrees(np.arcsin(np.clip(-major[2], -1.0, 1.0)))
    a, d = np.radians(azimuth), np.radians(dip)
    semi0 = np.array([-np.cos(a), np.sin(a), 0.0])
    minor0 = np.array([np.sin(a) * np.sin(d), np.cos(a) * np.sin(d), np.cos(d)])
    rake = np.degrees(np.arctan2(semi @ minor0, semi @ semi0))
    return float(azimuth), float(dip), float(rake)


def unit_axes(p, v):
    """The rotation along the spread of the samples inside the unit (of all
    samples where fewer than three lie inside)."""
    inside = p[v > 0] if np.sum(v > 0) >= 3 else p
    _, _, vt = np.linalg.svd(inside - inside.mean(axis=0), full_matrices=True)
    return angles(vt[0], vt[1])


def variogram_of(p, v, nugget=None):
    extent = float(np.max(np.ptp(p, axis=0)))
    return g.experimental_variogram(p, v, lag=extent / 60, max_lag=extent / 3).fit(nugget=nugget)


def fitter(way):
    """fit(p, v, c) -> (predict, what) for a way of fitting; `what` says
    whether the fit was refused and the constant drift its refusal names
    followed."""
    def arguments(p, v):
        if way == "gp degree=0":
            return "gp", {"degree": 0}
        if way == "gp rotation":
            return "gp", {"rotation": unit_axes(p, v)}
        if way == "kriging":
            return "kriging", {"variogram": variogram_of(p, v)}
        if way == "kriging nugget 0":
            return "kriging", {"variogram": variogram_of(p, v, nugget=0.0)}
        return way, {}

    def fit(p, v, c):
        engine, kwargs = arguments(p, v)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            try:
                return g.ImplicitModel(engine, **kwargs).fit(p, v, boundaries=c).predict, ""
            except InvalidInput as e:
                if "degree=0" not in str(e):
                    raise
                return g.ImplicitModel(engine, degree=0, **kwargs).fit(p, v, boundaries=c).predict, "degree=0"
    return fit


def wrong_by_code(f, v):
    return {code: (int(np.sum(np.sign(f[v == code]) != code)), int(np.sum(v == code))) for code in (1.0, -1.0)}


OFFSETS = 0.5 * np.r_[np.eye(3), -np.eye(3)]


def beside(predict, p, v, c):
    """Samples at least 2 m from a contact and from a sample of the other
    code whose field half a metre off along x, y or z falls on the wrong
    side somewhere, and how many such samples there are."""
    clear = np.ones(len(p), bool)
    if len(c):
        clear &= cKDTree(c).query(p)[0] >= 2.0
    for code in (1.0, -1.0):
        if np.any(v == -code):
            clear[v == code] &= cKDTree(p[v == -code]).query(p[v == code])[0] >= 2.0
    q = p[clear]
    f = predict((q[:, None, :] + OFFSETS[None]).reshape(-1, 3)).reshape(-1, len(OFFSETS))
    return int(np.sum(np.any(np.sign(f) != v[clear][:, None], axis=1))), int(np.sum(clear))


def held_out(fit, p, v, c, hole, contact_hole, folds):
    """Held-out samples on the wrong side, by code: {code: (wrong, count)}."""
    names = list(dict.fromkeys(hole))
    wrong = {1.0: [0, 0], -1.0: [0, 0]}
    for fold in range(folds):
        out = names[fold::folds]
        held, kept = np.isin(hole, out), ~np.isin(contact_hole, out)
        try:
            predict, _ = fit(p[~held], v[~held], c[kept])
        except InvalidInput:
            # The rest all of one code without contacts: every engine refuses
            # it, and its held-out samples count as on no side.
            predict = lambda q: np.zeros(len(q))
        for code, (w, n) in wrong_by_code(predict(p[held]), v[held]).items():
            wrong[code][0] += w
            wrong[code][1] += n
    return wrong


def shares(w):
    """Overall and per-code shares of a {code: (wrong, count)}."""
    total = sum(x[0] for x in w.values()) / max(sum(x[1] for x in w.values()), 1)
    return total, {code: x[0] / x[1] if x[1] else 0.0 for code, x in w.items()}


def thinned(data, how):
    p, v, c, hole, contact_hole = data
    names = list(dict.fromkeys(hole))
    if how == "every second hole":
        keep = set(names[::2])
        rows, crows = np.isin(hole, list(keep)), np.isin(contact_hole, list(keep))
    else:
        rows = np.zeros(len(p), bool)
        for h in names:
            rows[np.flatnonzero(hole == h)[::3]] = True
        crows = np.ones(len(c), bool)
    return p[rows], v[rows], c[crows], hole[rows], contact_hole[crows]


def sections(data, count, tolerance=10.0, reach=250.0, seed=0):
    """Groups of 3 to 5 neighbouring holes whose rows all lie within
    `tolerance` of one plane and cross both codes."""
    p, v, c, hole, contact_hole = data
    names = [h for h in dict.fromkeys(hole) if np.sum(hole == h) >= 8]
    rows = {h: p[hole == h] for h in names}
    mean = {h: rows[h].mean(axis=0) for h in names}
    along = {h: np.linalg.svd(rows[h] - mean[h], full_matrices=False)[2][0] for h in names}
    found, seen = [], set()
    for s in np.random.default_rng(seed).permutation(len(names)):
        s = names[s]
        near = [h for h in names if h != s and np.linalg.norm(mean[h] - mean[s]) < reach]
        best = []
        for j in near:
            normal = np.cross(along[s], mean[j] - mean[s])
            if np.linalg.norm(normal) < 1e-6 * np.linalg.norm(mean[j] - mean[s]):
                continue
            normal /= np.linalg.norm(normal)
            members = [s] + [h for h in near if np.max(np.abs((rows[h] - mean[s]) @ normal)) < tolerance]
            if np.max(np.abs((rows[s] - mean[s]) @ normal)) < tolerance and len(members) > len(best):
                best = members
        if len(best) < 3:
            continue
        best = sorted(best[1:], key=lambda h: np.linalg.norm(mean[h] - mean[s]))[:4] + [s]
        key = frozenset(best)
        if key in seen:
            continue
        seen.add(key)
        r, cr = np.isin(hole, best), np.isin(contact_hole, best)
        share = np.mean(v[r] > 0)
        if not 0.15 <= share <= 0.85:
            continue
        found.append((p[r], v[r], c[cr], hole[r], contact_hole[cr]))
        if len(found) == count:
            break
    return found


WAYS = ("gp", "rbf", "kriging nugget 0", "kriging", "gp degree=0", "gp rotation")


def gp_warns(p, v, c):
    with warnings.catch_warnings(record=True) as said:
        warnings.simplefilter("always")
        g.ImplicitModel("gp").fit(p, v, boundaries=c)
    return any("on the other side of 0" in str(w.message) for w in said)


def held_out_text(ho):
    total, by = shares(ho)
    wrong = sum(x[0] for x in ho.values())
    return (f"{wrong:4d}/{sum(x[1] for x in ho.values()):<4d} {100 * total:4.1f}%  +1 {100 * by[1.0]:4.1f}%  "
            f"-1 {100 * by[-1.0]:4.1f}%  mean {50 * (by[1.0] + by[-1.0]):4.1f}%")


def whole_sets(ways):
    print("Whole and thinned sets. Per way: samples on the wrong side, inside (+1) and outside (-1); samples at "
          "least 2 m from a contact and the other code whose field 0.5 m off along x, y or z is on the wrong "
          "side; held-out samples on the wrong side (each fifth of the holes in turn): all, by code, and the "
          "mean of the two codes' shares.")
    for name, label in (("copper_creek_pqd", "pqd"), ("tom_zone_tsgf", "TSGF"), ("tom_zone_unit", "TSBF")):
        data = unit(name)
        for how in ("whole", "every second hole", "every third sample"):
            d = data if how == "whole" else thinned(data, how)
            p, v, c = d[:3]
            print(f"{label} {how} (gp {'warns' if gp_warns(p, v, c) else 'does not warn'}):", flush=True)
            for way in ways:
                fit = fitter(way)
                predict, what = fit(p, v, c)
                w = wrong_by_code(predict(p), v)
                b, nb = beside(predict, p, v, c)
                print(f"    {way + (' (' + what + ')' if what else ''):<18} +1 {w[1.0][0]:4d}/{w[1.0][1]:<4d} "
                      f"-1 {w[-1.0][0]:4d}/{w[-1.0][1]:<4d} beside {b:4d}/{nb:<4d} held out "
                      f"{held_out_text(held_out(fit, *d, folds=5))}", flush=True)


def real_sections(count, ways):
    print(f"\nReal sections, {count // 3} of each set's holes: per way the samples on the wrong side (all of the "
          "sections together, and the share of the code losing most: median and range), and the held-out "
          "samples on the wrong side, each hole of a section left out in turn (all sections together). Where "
          "rbf and kriging refuse a linear drift across the section, the constant drift the refusal names.")
    for name, label in (("copper_creek_pqd", "pqd"), ("tom_zone_tsgf", "TSGF"), ("tom_zone_unit", "TSBF")):
        found = sections(unit(name), count // 3)
        warned = sum(gp_warns(*s[:3]) for s in found)
        print(f"{label}: {len(found)} sections of 3 to 5 holes, {sum(len(s[0]) for s in found)} samples; gp warns "
              f"on {warned}", flush=True)
        for way in ways:
            fit = fitter(way)
            at = {1.0: [0, 0], -1.0: [0, 0]}
            ho = {1.0: [0, 0], -1.0: [0, 0]}
            most, followed = [], 0
            for d in found:
                p, v, c, hole, _ = d
                predict, what = fit(p, v, c)
                followed += what != ""
                w = wrong_by_code(predict(p), v)
                most.append(max(w[1.0][0] / w[1.0][1], w[-1.0][0] / w[-1.0][1]))
                for code in (1.0, -1.0):
                    at[code][0] += w[code][0]
                    at[code][1] += w[code][1]
                for code, (x, n) in held_out(fit, *d, folds=len(set(hole))).items():
                    ho[code][0] += x
                    ho[code][1] += n
            print(f"    {way + (f' ({followed} with degree=0)' if followed else ''):<28} +1 {at[1.0][0]:4d}/{at[1.0][1]:<4d} "
                  f"-1 {at[-1.0][0]:4d}/{at[-1.0][1]:<4d} code losing most {100 * np.median(most):5.1f}% "
                  f"({100 * min(most):.1f} to {100 * max(most):.1f}) held out {held_out_text(ho)}", flush=True)


def surface(kind, x, y):
    if kind == "flat":
        return 0.1 * x - 0.05 * y
    if kind == "fold":
        return 25.0 * np.sin(2 * np.pi * x / 500.0) * np.cos(2 * np.pi * y / 600.0)
    return 80.0 - 0.4 * np.hypot(x - 300.0, y - 300.0)


def sound_fits():
    """The share of each code gp loses where it fits: smooth surfaces (a
    plane, a fold, a dome) drilled by vertical holes on a square grid,
    coded +1/-1 or valued by the height above the surface, with the
    contact in each hole; 4 and 9 holes 200 to 400 m apart sampled every 5
    to 20 m, and 16 to 256 holes 40 to 160 m apart sampled every 4 m."""
    cases = [(kind, np.linspace(100.0, 500.0, n), step, reach)
             for kind in ("flat", "fold", "dome") for n in (2, 3) for step, reach in ((5.0, 100), (10.0, 100), (20.0, 100))]
    cases += [(kind, np.arange(0.0, 601.0, spacing), 4.0, 150)
              for kind in ("flat", "fold", "dome") for spacing in (40.0, 80.0, 160.0)]
    worst = {}
    for kind, xs, step, reach in cases:
        x, y = (a.ravel() for a in np.meshgrid(xs, xs))
        z = np.arange(-reach, reach, step) + step / 2
        p = np.array([(a, b, c) for a, b in zip(x, y) for c in z])
        height = p[:, 2] - surface(kind, p[:, 0], p[:, 1])
        contacts = np.c_[x, y, surface(kind, x, y)]
        contacts = contacts[np.abs(contacts[:, 2]) < reach]
        for signed in (False, True):
            v = height if signed else np.where(height >= 0, 1.0, -1.0)
            with warnings.catch_warnings(record=True) as said:
                warnings.simplefilter("always")
                f = g.ImplicitModel("gp").fit(p, v, boundaries=contacts).predict(p)
            lost = max(np.mean(np.sign(f[v > 0]) != 1), np.mean(np.sign(f[v < 0]) != -1))
            key = ("distances" if signed else "codes", len(p) >= 1200)
            worst[key] = max(worst.get(key, 0.0), lost)
            if said:
                print(f"  gp warns on {kind}, {len(x)} holes, {len(p)} samples, {key[0]}: {100 * lost:.2f}%")
    print("Sound fits: the largest share of a code gp lost on smooth surfaces: " + ", ".join(
        f"{k[0]} {'from 1200 samples up' if k[1] else 'below 1200 samples'} {100 * x:.2f}%"
        for k, x in sorted(worst.items())), flush=True)


if __name__ == "__main__":
    sound_fits()
    whole_sets(WAYS)
    real_sections(int(sys.argv[1]) if len(sys.argv) > 1 else 42, WAYS)
