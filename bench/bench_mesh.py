"""Triangle meshes of 10^6 triangles: the engine steps (construction,
validation, point-in-solid, distance) on the whole pool against one thread."""

import numpy as np

from common import best_of, report
from gralven._gralven import _testing as t


def uv_sphere(rings, sectors, radius):
    th = np.pi * np.arange(1, rings) / rings
    ph = 2 * np.pi * np.arange(sectors) / sectors
    ring = np.stack([np.outer(np.sin(th), np.cos(ph)), np.outer(np.sin(th), np.sin(ph)),
                     np.outer(np.cos(th), np.ones(sectors))], -1).reshape(-1, 3)
    v = np.vstack([[0, 0, 1], ring, [0, 0, -1]]) * radius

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
    return v, tris.astype(np.int64)


def main():
    v, tris = uv_sphere(708, 708, 100.0)  # 1,001,112 triangles
    rng = np.random.default_rng(0)
    pts = rng.uniform(-110.0, 110.0, size=(1_000_000, 3))
    tris32 = tris.astype(np.uint32)

    pool = t.thread_count()
    one = t.mesh_profile(v, tris32, pts[:100_000], threads=1)
    many = t.mesh_profile(v, tris32, pts[:100_000])
    for step, label in [("create", "mesh construction"), ("validate", "validation"),
                        ("tester", "point-in-solid tester build"),
                        ("contains", "contains, 1e5 points"), ("tree", "distance tree build"),
                        ("distance", "distance, 1e5 points"), ("surface", "surface grid build")]:
        report(f"{label}: 1e6 triangles, {pool} threads", many[step], one[step], "1 thread")

    ours, _ = best_of(lambda: t.mesh_contains(v, tris32, pts))
    print(f"{'contains: 1e6 points, 1e6 triangles':<48} gralven {ours * 1e3:10.2f} ms", flush=True)

if __name__ == "__main__":
    main()
