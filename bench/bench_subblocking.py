"""Sub-blocking a 10^6-block model (100 x 100 x 100 blocks of 1 m) by a closed
sphere of about 10^5 triangles on a 4 x 4 x 4 sub-grid, against NumPy testing
every sub-cell centre against the exact sphere (the analytic shortcut the
mesh does not allow). Both report the enclosed volume."""

import numpy as np

from common import best_of, report
from gralven import BlockModel, Mesh

RADIUS = 40.0
CENTRE = np.array([50.0, 50.0, 50.0])


def icosphere(levels):
    t = (1 + 5 ** 0.5) / 2
    v = [[-1, t, 0], [1, t, 0], [-1, -t, 0], [1, -t, 0], [0, -1, t], [0, 1, t], [0, -1, -t],
         [0, 1, -t], [t, 0, -1], [t, 0, 1], [-t, 0, -1], [-t, 0, 1]]
    f = [[0, 11, 5], [0, 5, 1], [0, 1, 7], [0, 7, 10], [0, 10, 11], [1, 5, 9], [5, 11, 4],
         [11, 10, 2], [10, 7, 6], [7, 1, 8], [3, 9, 4], [3, 4, 2], [3, 2, 6], [3, 6, 8],
         [3, 8, 9], [4, 9, 5], [2, 4, 11], [6, 2, 10], [8, 6, 7], [9, 8, 1]]
    v = [np.array(p, float) / np.linalg.norm(p) for p in v]
    for _ in range(levels):
        mid = {}

        def middle(a, b):
            key = (min(a, b), max(a, b))
            if key not in mid:
                p = v[a] + v[b]
                v.append(p / np.linalg.norm(p))
                mid[key] = len(v) - 1
            return mid[key]

        nf = []
        for a, b, c in f:
            ab, bc, ca = middle(a, b), middle(b, c), middle(c, a)
            nf += [[a, ab, ca], [b, bc, ab], [c, ca, bc], [ab, bc, ca]]
        f = nf
    return np.array(v) * RADIUS + CENTRE, np.array(f)


def numpy_volume(count, sub):
    """Volume of the sub-cells whose centre lies inside the exact sphere."""
    c = (np.arange(count * sub) + 0.5) / sub
    x, y = np.meshgrid(c, c, indexing="ij")
    plan = (x - CENTRE[0]) ** 2 + (y - CENTRE[1]) ** 2
    inside = 0
    for z in c:
        inside += int(np.count_nonzero(plan + (z - CENTRE[2]) ** 2 < RADIUS ** 2))
    return inside / sub ** 3


def bench_from_meshes():
    v, f = icosphere(6)  # 81 920 triangles
    sphere = Mesh(v, f)
    count, sub = 100, 4

    def ours():
        m = BlockModel.from_meshes((0, 0, 0), (1, 1, 1), (count, count, count),
                                   [(sphere, "inside", "ore")], sub)
        return float(np.sum(m.volumes))

    t_ours, vol = best_of(ours, repeat=2)
    t_ref, ref = best_of(lambda: numpy_volume(count, sub), repeat=2)
    report(f"from_meshes, 1e6 blocks, {len(f)} triangles, 4^3", t_ours, t_ref, "numpy sphere",
           f"volume {vol:.0f} (mesh {sphere.volume:.0f}, exact sphere cells {ref:.0f})")


def main():
    bench_from_meshes()


if __name__ == "__main__":
    main()
