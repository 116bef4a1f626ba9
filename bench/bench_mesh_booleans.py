"""Booleans of two overlapping closed spheres of 8.2 x 10^4, 10^5 and 10^6
triangles each against manifold3d on the same meshes, comparing volumes, and
the three in a row; and the capped plane cut against manifold3d's split by
the plane with the two halves capped, comparing the kept volume.

gralven's meshes are built once, outside the timing, and so are manifold3d's
manifolds in the first line of each pair ("built once"); the second line
("+ build") times manifold3d building its manifolds from the arrays inside
every operation as well, which its users pay once per mesh they bring in."""

import manifold3d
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


def to_manifold(mesh):
    m = manifold3d.Mesh(vert_properties=np.asarray(mesh.coords, dtype=np.float32),
                        tri_verts=np.asarray(mesh.triangles, dtype=np.uint32))
    return manifold3d.Manifold(m)


def main():
    peer_op = {"merge": lambda x, y: x + y, "overlap": lambda x, y: x ^ y,
               "subtract": lambda x, y: x - y}
    for n, label in ((203, "8.2e4"), (224, "1e5"), (708, "1e6")):
        a = uv_sphere(n, n, 100.0)
        b = uv_sphere(n, n, 100.0, centre=(60.0, 25.0, 10.0), turn=0.37)
        repeat = 3 if n < 500 else 1
        ma, mb = to_manifold(a), to_manifold(b)
        t, _ = best_of(lambda: [getattr(a, op)(b) for op in peer_op], repeat)
        ref, _ = best_of(lambda: [peer_op[op](ma, mb).volume() for op in peer_op], repeat)
        built, _ = best_of(lambda: [peer_op[op](to_manifold(a), to_manifold(b)).volume()
                                    for op in peer_op], repeat)
        report(f"merge + overlap + subtract: {label}-triangle spheres", t, ref, "manifold3d built once")
        report(f"merge + overlap + subtract: {label}-triangle spheres", t, built, "manifold3d + build")
        for op in ("merge", "overlap", "subtract"):
            t, r = best_of(lambda: getattr(a, op)(b), repeat)
            ref, pr = best_of(lambda: peer_op[op](ma, mb).volume(), repeat)
            built, _ = best_of(lambda: peer_op[op](to_manifold(a), to_manifold(b)).volume(), repeat)
            extra = (f"{len(r.triangles)} triangles, closed {r.validate().summary['is_closed']}, "
                     f"volume rel diff {abs(r.volume - pr) / pr:.1e}")
            report(f"{op}: two {label}-triangle spheres", t, ref, "manifold3d built once", extra)
            report(f"{op}: two {label}-triangle spheres", t, built, "manifold3d + build")
        normal = np.array([0.3, 0.2, 1.0])
        t, r = best_of(lambda: a.cut((10.0, -5.0, 3.0), tuple(normal)), repeat)
        unit = normal / np.linalg.norm(normal)
        offset = float(np.dot(unit, (10.0, -5.0, 3.0)))

        def split(m):
            # manifold3d evaluates lazily: asking for the volumes finishes the split.
            halves = m.split_by_plane(tuple(unit), offset)
            return sorted(h.volume() for h in halves)

        ref, vols = best_of(lambda: split(ma), repeat)
        built, _ = best_of(lambda: split(to_manifold(a)), repeat)
        report(f"cut with cap: {label}-triangle sphere", t, ref, "manifold3d split built once",
               f"closed {r.validate().summary['is_closed']}, kept volume {r.volume:.0f} vs halves "
               f"{vols[0]:.0f} / {vols[1]:.0f}")
        report(f"cut with cap: {label}-triangle sphere", t, built, "manifold3d split + build")


if __name__ == "__main__":
    main()
