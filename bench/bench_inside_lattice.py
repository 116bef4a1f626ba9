"""Point-in-solid at the lattice a closed isosurface was made on.

A wavy layer fitted by ImplicitModel to 1,500 samples in a 1000 x 1000 x 300
box is meshed with isosurface(closed=True) on a 100 x 100 x 60 block model of
10 x 10 x 5 blocks. Its vertices lie on the lattice of block centroids, so a
vertical ray from a centroid runs through mesh vertices and along the plan
lines of mesh edges. Cases, each in the same run:

- contains at 40,000 of the model's centroids against the same points
  jittered by up to 0.5 m, and at 4,000 of each against trimesh's contains;
- proportion and from_meshes of a 30 x 30 x 30 window of the lattice, against
  contains at the same number of jittered points (the cost of the ray alone);
- contains at all 600,000 centroids against the same points jittered;
- a binary field of block codes on a 65^3 lattice meshed at 0.5 by marching
  tetrahedra: every face cuts lattice edges halfway, so the centres of the
  64^3 lattice cells lie on it in numbers. contains at all the centres
  against the same points jittered, the answers and block proportions with
  the surface wound either way, and trimesh's contains at 200 of each.
"""

import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from common import best_of, report  # noqa: E402

import gralven as g  # noqa: E402
from gralven._gralven import _testing  # noqa: E402

SIZE = (10.0, 10.0, 5.0)
COUNT = (100, 100, 60)


def wavy_layer():
    rng = np.random.default_rng(0)
    samples = rng.uniform([0, 0, 0], [1000, 1000, 300], (1500, 3))
    middle = 150 + 40 * np.sin(samples[:, 0] / 130) * np.cos(samples[:, 1] / 170)
    values = 60 - np.abs(samples[:, 2] - middle)
    model = g.ImplicitModel().fit(samples, values)
    lattice = g.BlockModel((0.0, 0.0, 0.0), SIZE, COUNT)
    return model.isosurface(lattice, closed=True), lattice


def trimesh_contains(mesh):
    try:
        import rtree  # noqa: F401  (trimesh's ray queries need it)
        import trimesh
    except ImportError:
        return None
    tm = trimesh.Trimesh(mesh.coords, mesh.triangles, process=False)
    return tm.contains


def beside_trimesh(mesh, cases):
    """contains of each (label, points) timed beside trimesh's, where installed."""
    peer = trimesh_contains(mesh)
    for label, points in cases:
        t_ours, ours = best_of(lambda: mesh.contains(points), repeat=5)
        if peer is None:
            print(f"{label:<48} gralven {t_ours * 1e3:10.2f} ms   (trimesh or rtree not installed)", flush=True)
            continue
        t_peer, theirs = best_of(lambda: peer(points), repeat=1)
        report(label, t_ours, t_peer, "trimesh contains", f"disagree {int(np.sum(ours != theirs))}")


def subpoints(centres, sub):
    """The sub-point centres proportion uses, sub^3 per block, block by block."""
    steps = (np.arange(sub) + 0.5) / sub - 0.5
    offsets = np.stack(np.meshgrid(steps, steps, steps, indexing="ij"), -1).reshape(-1, 3)
    return (centres[:, None, :] + offsets[None, :, :] * np.array(SIZE)).reshape(-1, 3)


def binary_solid(n):
    """The 1s of a block-code field on an (n + 1)^3 lattice of nodes at whole
    metres, 0 on its border, meshed at 0.5: (outward mesh, inward mesh)."""
    i, j, k = np.meshgrid(*(np.arange(n + 1.0),) * 3, indexing="ij")
    codes = (np.sin(i / 12.0) * np.cos(j / 15.0) + np.sin(k / 10.0 + i / 20.0) > 0.5).astype(float)
    codes[[0, -1], :, :] = codes[:, [0, -1], :] = codes[:, :, [0, -1]] = 0.0
    vertices, triangles = _testing.marching_tetrahedra(codes.ravel(order="F"), codes.shape, 0.5)
    triangles = triangles.astype(np.int64)
    return g.Mesh(vertices, triangles), g.Mesh(vertices, triangles[:, [0, 2, 1]])


def binary_cells(n=64):
    outward, inward = binary_solid(n)
    cells = g.BlockModel((0.0, 0.0, 0.0), (1.0, 1.0, 1.0), (n, n, n))
    centres = cells.coords
    shaken = centres + np.random.default_rng(3).uniform(-0.5, 0.5, centres.shape)
    t_centres, inside = best_of(lambda: outward.contains(centres), repeat=3)
    t_shaken, _ = best_of(lambda: outward.contains(shaken), repeat=3)
    on = int(np.sum(outward.distance(centres) == 0.0))
    report(f"contains, {n}^3 binary cell centres", t_centres, t_shaken, "the same jittered",
           f"{t_centres / len(centres) * 1e6:.2f} us a point   {len(outward.triangles)} triangles, "
           f"{on} centres on the surface, {int(np.sum(inward.contains(centres) != inside))} "
           f"differ wound inward")
    t_prop, share = best_of(lambda: outward.proportion(cells, discretization=2), repeat=2)
    t_ray, _ = best_of(lambda: outward.contains(np.repeat(shaken, 8, axis=0)), repeat=1)
    turned = inward.proportion(cells, discretization=2)
    report(f"proportion, {n}^3 binary cells, 2^3 points", t_prop, t_ray,
           f"contains at {8 * len(shaken)} jittered",
           f"volume {np.sum(share):.3f} m3, wound inward {np.sum(turned):.3f} m3, "
           f"the mesh's {outward.volume:.3f} m3")

    # trimesh's rays along the lattice lines meet edges everywhere: a few
    # hundred points take seconds and gigabytes there.
    pick = np.random.default_rng(4).choice(len(centres), 200, replace=False)
    beside_trimesh(outward, [("contains, 200 binary cell centres", centres[pick]),
                             ("contains, 200 binary jittered", shaken[pick])])


def main():
    binary_cells()
    mesh, lattice = wavy_layer()
    triangles = len(mesh.triangles)
    centroids = lattice.coords
    rng = np.random.default_rng(1)
    chosen = centroids[rng.choice(len(centroids), 40_000, replace=False)]
    jittered = chosen + rng.uniform(-0.5, 0.5, chosen.shape)
    t_lattice, _ = best_of(lambda: mesh.contains(chosen), repeat=5)
    t_jittered, _ = best_of(lambda: mesh.contains(jittered), repeat=5)
    print(f"{'contains, 40000 centroids / the same jittered':<48} "
          f"{t_lattice / len(chosen) * 1e6:.2f} us / {t_jittered / len(chosen) * 1e6:.2f} us "
          f"a point = {t_lattice / t_jittered:.2f}   {triangles} triangles", flush=True)

    beside_trimesh(mesh, [("contains, 4000 centroids", chosen[:4000]),
                          ("contains, 4000 jittered", jittered[:4000])])

    n, sub = 30, 4
    origin = (300.0, 300.0, 100.0)
    window = g.BlockModel(origin, SIZE, (n, n, n))
    points = subpoints(window.coords, sub)
    shaken = points + rng.uniform(-0.5, 0.5, points.shape) * np.array(SIZE) / sub
    t_ray, _ = best_of(lambda: mesh.contains(shaken), repeat=2)
    t_prop, share = best_of(lambda: mesh.proportion(window, discretization=sub), repeat=2)
    expected = mesh.contains(points).reshape(n ** 3, -1).mean(axis=1)
    report(f"proportion, {n}^3 window, {sub}^3 points", t_prop, t_ray,
           f"contains at {len(shaken)} jittered",
           f"max |diff| to contains at its points {np.max(np.abs(share - expected)):.1e}")

    def from_meshes():
        return g.BlockModel.from_meshes(origin, SIZE, (n, n, n), [(mesh, "inside", "ore")], sub)

    t_from, model = best_of(from_meshes, repeat=2)
    volume = float(np.sum(model.volumes))
    report(f"from_meshes, {n}^3 window, {sub}^3 sub-blocks", t_from, t_ray,
           f"contains at {len(shaken)} jittered",
           f"ore volume {volume:.0f} (proportion {np.sum(share) * np.prod(SIZE):.0f})")

    everything = centroids + rng.uniform(-0.5, 0.5, centroids.shape)
    t_all, inside_all = best_of(lambda: mesh.contains(centroids), repeat=1)
    t_shaken, _ = best_of(lambda: mesh.contains(everything), repeat=1)
    report(f"contains, all {len(centroids)} centroids", t_all, t_shaken, "the same jittered",
           f"{int(np.sum(inside_all))} inside")


if __name__ == "__main__":
    main()
