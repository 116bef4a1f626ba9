"""How well implicit models of real units classify holes they were not fitted
to: each fifth of the holes of the Tom Zone units TSBF and TSGF (samples
coded +1 inside, -1 outside, contacts between them) held out in turn, the
model fitted to the rest (their contacts included, the held-out holes'
left out), and the held-out samples on the wrong side of its zero level
counted. The default rbf fit with the biharmonic and triharmonic kernels,
beside SciPy's cubic RBFInterpolator on the 400 nearest rows, the local form
a SciPy user would pick at this size.

    python bench/probe_implicit_heldout.py
"""

import warnings
from pathlib import Path

import numpy as np
from scipy.interpolate import RBFInterpolator
from scipy.spatial import cKDTree

import gralven as g

DATA = Path(__file__).resolve().parent.parent / "tests" / "python" / "modeling" / "data"


def unit(name):
    """Samples, codes, contacts and each one's hole; TSBF shares TSGF's
    holes and points, and its contacts take the hole of the nearest sample."""
    d = np.load(DATA / f"{name}.npz")
    holes = d["hole"] if "hole" in d.files else np.load(DATA / "tom_zone_tsgf.npz")["hole"]
    p, v, c = d["points"], d["values"], d["contacts"]
    contact_hole = d["contact_hole"] if "contact_hole" in d.files else holes[cKDTree(p).query(c)[1]]
    return p, v, c, holes, contact_hole


def wrong(fit, p, v, c, hole, contact_hole):
    names = list(dict.fromkeys(hole))
    count = 0
    for fold in range(5):
        out = names[fold::5]
        held, kept = np.isin(hole, out), ~np.isin(contact_hole, out)
        predict = fit(p[~held], v[~held], c[kept])
        count += int(np.sum(np.sign(predict(p[held])) != v[held]))
    return count


def gralven_fit(kernel):
    def fit(p, v, c):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return g.ImplicitModel(kernel=kernel).fit(p, v, boundaries=c).predict
    return fit


def scipy_fit(p, v, c):
    rows = np.r_[p, c]
    origin = rows.mean(axis=0)
    f = RBFInterpolator(rows - origin, np.r_[v, np.zeros(len(c))], kernel="cubic", neighbors=400)
    return lambda q: f(q - origin)


def main():
    fits = {"gralven biharmonic": gralven_fit("biharmonic"), "gralven triharmonic": gralven_fit("triharmonic"),
            "scipy cubic, 400 nearest": scipy_fit}
    for name in ("tom_zone_unit", "tom_zone_tsgf"):
        data = unit(name)
        for label, fit in fits.items():
            print(f"{name:15s} {label:26s} {wrong(fit, *data):5d} of {len(data[0])} held-out samples on the wrong side",
                  flush=True)


if __name__ == "__main__":
    main()
