"""SGS on a block model: the shared multigrid path against the random path,
per realization, and both paths on one core against eight (the worker pool
follows the process's CPU affinity, so each timed run is a child process
pinned to its CPUs). The random-path runs are 10^6 nodes × 8 realizations
and × 1 (GRALVEN_BENCH_SGS_GRID="nx,ny,nz" sets another grid)."""

import os
import subprocess
import sys
import time

import numpy as np

import gralven
from common import best_of, report

CHILD = """
import sys, time
import numpy as np
import gralven
nx, ny, nz, path, n = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], int(sys.argv[5])
rng = np.random.default_rng(0)
xyz = rng.uniform(0, 500, (10_000, 3)) * [1.0, 1.0, 0.1]
values = rng.lognormal(0.0, 0.6, 10_000)
sgs = gralven.SGS(gralven.Variogram([("spherical", 1.0, 60.0)]),
                  gralven.Search(80.0, max_samples=16)).fit(xyz, values)
bm = gralven.BlockModel((0.0, 0.0, 0.0), (500.0 / nx, 500.0 / ny, 50.0 / nz), (nx, ny, nz))
t0 = time.perf_counter()
sgs.simulate(bm, n=n, seed=1, path=path)
print(time.perf_counter() - t0)
"""


def timed_child(cpus, *args):
    pre = (lambda: os.sched_setaffinity(0, cpus)) if cpus else None
    out = subprocess.run([sys.executable, "-c", CHILD, *map(str, args)], capture_output=True,
                         text=True, env=dict(os.environ), preexec_fn=pre, check=True)
    return float(out.stdout.strip().splitlines()[-1])


def scaling(path, grid, n=8):
    cores = sorted(os.sched_getaffinity(0))
    many = timed_child(set(cores[:8]), *grid, path, n)
    one = timed_child({cores[0]}, *grid, path, n)
    nodes = grid[0] * grid[1] * grid[2]
    report(f"SGS {path} path {nodes:.0e} nodes x {n}, {min(len(cores), 8)} cores", many, one, "1 core",
           f"speed-up {one / many:.1f}x")


def main():
    rng = np.random.default_rng(0)
    n_data = 10_000
    xyz = rng.uniform(0, 500, (n_data, 3)) * [1.0, 1.0, 0.1]
    values = rng.lognormal(0.0, 0.6, n_data)
    sgs = gralven.SGS(gralven.Variogram([("spherical", 1.0, 60.0)]),
                      gralven.Search(80.0, max_samples=16)).fit(xyz, values)
    for (nx, ny, nz), n in [((100, 100, 10), 8), ((200, 200, 25), 8)]:
        bm = gralven.BlockModel((0.0, 0.0, 0.0), (5.0, 5.0, 5.0), (nx, ny, nz))
        nodes = nx * ny * nz
        shared, _ = best_of(lambda: sgs.simulate(bm, n=n, seed=1, path="shared"), repeat=1)
        rand, _ = best_of(lambda: sgs.simulate(bm, n=n, seed=1, path="random"), repeat=1)
        report(f"SGS {nodes:.0e} nodes x {n}: shared vs random path", shared, rand, "random path",
               f"{nodes * n / shared:,.0f} nodes/s shared, {nodes * n / rand:,.0f} random")
    scaling("shared", (100, 100, 10))
    grid = tuple(int(v) for v in os.environ.get("GRALVEN_BENCH_SGS_GRID", "200,200,25").split(","))
    scaling("random", grid)
    scaling("random", grid, n=1)


if __name__ == "__main__":
    main()
