"""Booleans of two overlapping closed spheres of 10^5 and 10^6 triangles each,
and the capped plane cut, timed against one validation pass over both inputs
(the cost of reading every triangle once with its edge topology)."""

import numpy as np

from common import best_of, report
from gralven import Mesh


def uv_sphere(rings, sectors, radius, centre=(0.0, 0.0, 0.0), turn=0.0):
    th = np.pi * np.arange(1, rings) / rings
    ph = 2 * np.pi * np.arange(sectors) / sectors + turn
    ring = np.stack([np.outer(np.sin(th), np.cos(ph)), np.outer(np.sin(th), np.sin(ph)),
                     np.outer(np.cos(th), np.ones(sectors))], -1).reshape(-1, 3)
    v = np.vstack([[0, 0, 1], ring, [0, 0, -1]]) * radius + np.asarray(centre)

    def at(i, j):
        return 1 + (i - 1) * sectors + (j % sectors)

    j = np.arange(sectors)
    i = np.arange(1, rings - 1)[:, None]
    south = len(v) - 1
    tris = np.vstack([
        np.stack([np.zeros(sectors, int), at(1, j), at(1, j + 1)], 1),
        np.stack([at(i, j), at(i + 1, j), at(i + 1, j + 1)], -1).reshape(-1, 3),
        np.stack([at(i, j), at(i + 1, j + 1), at(i, j + 1)], -1).reshape(-1, 3),
        np.stack([np.full(sectors, south), at(rings - 1, j + 1), at(rings - 1, j)], 1),
    ])
    return Mesh(v, tris.astype(np.int64))


def main():
    for n, label in ((224, "1e5"), (708, "1e6")):
        a = uv_sphere(n, n, 100.0)
        b = uv_sphere(n, n, 100.0, centre=(60.0, 25.0, 10.0), turn=0.37)
        repeat = 3 if n < 500 else 1
        ref, _ = best_of(lambda: (a.validate(), b.validate()), repeat)
        volumes = {}
        for op in ("merge", "overlap", "subtract"):
            t, r = best_of(lambda: getattr(a, op)(b), repeat)
            volumes[op] = r.volume
            report(f"{op}: two {label}-triangle spheres", t, ref, "validate both",
                   f"{len(r.triangles)} triangles, closed {r.validate().summary['is_closed']}")
        va, vb = a.volume, b.volume
        rel = abs(volumes["merge"] - (va + vb - volumes["overlap"])) / volumes["merge"]
        print(f"  inclusion-exclusion relative gap {rel:.2e}", flush=True)
        t, r = best_of(lambda: a.cut((10.0, -5.0, 3.0), (0.3, 0.2, 1.0)), repeat)
        report(f"cut with cap: {label}-triangle sphere", t, ref / 2, "validate one",
               f"closed {r.validate().summary['is_closed']}")


if __name__ == "__main__":
    main()
