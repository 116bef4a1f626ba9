"""Triangle meshes of 10^6 triangles: the engine steps (construction,
validation, point-in-solid, distance) on the whole pool against one thread,
and Mesh.validate against plain NumPy/SciPy checks."""

import time

import numpy as np
from scipy.sparse import coo_matrix
from scipy.sparse.csgraph import connected_components

import gralven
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


def cpu_seconds(fn):
    start = time.process_time()
    fn()
    return time.process_time() - start


def numpy_checks(v, tris):
    """The topological checks of Mesh.validate in plain NumPy/SciPy:
    degenerate, duplicate faces and vertices, boundary, non-manifold and
    inconsistently wound edges, and shells. No self-intersection or
    orientation test, which Mesh.validate also runs."""
    a, b, c = v[tris[:, 0]], v[tris[:, 1]], v[tris[:, 2]]
    area2 = np.linalg.norm(np.cross(b - a, c - a), axis=1)
    repeated = (tris[:, 0] == tris[:, 1]) | (tris[:, 1] == tris[:, 2]) | (tris[:, 0] == tris[:, 2])
    ok = ~repeated & (area2 > 0)
    good = tris[ok]
    _, first = np.unique(np.sort(good, axis=1), axis=0, return_index=True)
    duplicate_faces = len(good) - len(first)
    duplicate_vertices = len(v) - len(np.unique(v, axis=0))
    heads = good.ravel()
    tails = good[:, [1, 2, 0]].ravel()
    lo, hi = np.minimum(heads, tails), np.maximum(heads, tails)
    key = lo.astype(np.int64) * len(v) + hi
    order = np.argsort(key, kind="stable")
    key_sorted = key[order]
    starts = np.flatnonzero(np.r_[True, key_sorted[1:] != key_sorted[:-1]])
    counts = np.diff(np.r_[starts, len(key_sorted)])
    boundary = int(np.sum(counts == 1))
    non_manifold = int(np.sum(counts > 2))
    pairs = starts[counts == 2]
    first_use, second_use = order[pairs], order[pairs + 1]
    inconsistent = int(np.sum(heads[first_use] == heads[second_use]))
    face = np.repeat(np.arange(len(good)), 3)
    graph = coo_matrix((np.ones(len(pairs)), (face[first_use], face[second_use])),
                       shape=(len(good), len(good)))
    shells, _ = connected_components(graph, directed=False)
    return dict(degenerate=int(np.sum(~ok)), duplicate_faces=duplicate_faces,
                duplicate_vertices=duplicate_vertices, boundary=boundary,
                non_manifold=non_manifold, inconsistent=inconsistent, shells=shells)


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

    mesh = gralven.Mesh(v, tris)
    ours, full = best_of(mesh.validate)
    reference, checks = best_of(lambda: numpy_checks(v, tris))
    summary = full.summary
    for name, key in [("degenerate", "degenerate_faces"), ("duplicate_faces", "duplicate_faces"),
                      ("boundary", "boundary_edges"), ("non_manifold", "non_manifold_edges"),
                      ("inconsistent", "inconsistent_edges"), ("shells", "shells")]:
        assert checks[name] == summary[key], (name, checks[name], summary[key])
    # Processor time as well: on a busy machine the pool gets fewer cores.
    ours_cpu, reference_cpu = cpu_seconds(mesh.validate), cpu_seconds(lambda: numpy_checks(v, tris))
    report("validate: 1e6 triangles (NumPy: topology only)", ours, reference, "NumPy",
           f"cpu {ours_cpu:.2f} s vs {reference_cpu:.2f} s")

    ours, _ = best_of(lambda: t.mesh_contains(v, tris32, pts))
    print(f"{'contains: 1e6 points, 1e6 triangles':<48} gralven {ours * 1e3:10.2f} ms", flush=True)

if __name__ == "__main__":
    main()
