"""Block lookup and resampling of large block models, against NumPy doing the
same arithmetic: floor division in the rotated grid frame for `row_at`, and
volume-weighted bincounts for `regularize` of sub-blocks onto their parents."""

import numpy as np

from common import best_of, report
from gralven import BlockModel
from gralven._gralven import _testing


def numpy_row_at(points, origin, size, count, angles):
    r = _testing.rotation_matrix(*angles)
    frame = np.column_stack([-r[1], r[0], r[2]])
    ijk = np.floor(((points - origin) @ frame) / size).astype(np.int64)
    inside = np.all((ijk >= 0) & (ijk < count), axis=1)
    rows = ijk[:, 0] + count[0] * (ijk[:, 1] + count[1] * ijk[:, 2])
    return np.where(inside, rows, -1)


def bench_row_at():
    origin, size, count = np.array([1000.0, 2000.0, 100.0]), np.array([5.0, 5.0, 2.5]), (200, 200, 100)
    angles = (30.0, 10.0, 5.0)
    m = BlockModel(tuple(origin), tuple(size), count, rotation=angles)
    rng = np.random.default_rng(0)
    lo, hi = m.bounds
    points = rng.uniform(lo, hi, size=(10_000_000, 3))
    ours, a = best_of(lambda: m.row_at(points))
    ref, b = best_of(lambda: numpy_row_at(points, origin, size, np.array(count), angles))
    report("row_at, 1e7 points, 200x200x100 rotated", ours, ref, "numpy floor",
           f"mismatches {int((a != b).sum())}")


def bench_regularize():
    count = (100, 50, 50)
    cells = count[0] * count[1] * count[2]
    parent = np.repeat(np.arange(cells, dtype=np.uint64), 4)
    cuts = np.array([0.0, 0.25, 0.5, 0.75, 1.0])
    extents = np.zeros((cells * 4, 6))
    extents[:, 0] = np.tile(cuts[:-1], cells)
    extents[:, 3] = np.tile(cuts[1:], cells)
    extents[:, 4:6] = 1.0
    rng = np.random.default_rng(1)
    values = rng.uniform(0, 5, size=cells * 4)
    src = BlockModel.subblocked((0, 0, 0), (10, 10, 5), count, parent, extents, subgrid=(4, 1, 1),
                                attributes={"au": values})
    target = BlockModel((0, 0, 0), (10, 10, 5), count)
    volumes = src.volumes
    idx = parent.astype(np.int64)

    def numpy_regularize():
        w = np.bincount(idx, weights=volumes, minlength=cells)
        return np.bincount(idx, weights=values * volumes, minlength=cells) / w

    ours, out = best_of(lambda: src.regularize(target))
    ref, mean = best_of(numpy_regularize)
    report("regularize, 1e6 sub-blocks onto 250k parents", ours, ref, "numpy bincount",
           f"max diff {np.abs(np.asarray(out['au']) - mean).max():.1e}")


def main():
    bench_row_at()
    bench_regularize()


if __name__ == "__main__":
    main()
