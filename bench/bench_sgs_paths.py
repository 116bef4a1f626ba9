"""SGS on a block model: the shared multigrid path against the random path,
per realization, and the shared path on one core against every core (the
worker pool follows the process's CPU affinity, so the one-core run is a
child process pinned to one CPU)."""

import os
import subprocess
import sys
import time

import numpy as np

import gralven
from common import best_of, report

CHILD = """
import os, sys, time
import numpy as np
import gralven
rng = np.random.default_rng(0)
xyz = rng.uniform(0, 500, (10_000, 3)) * [1.0, 1.0, 0.1]
values = rng.lognormal(0.0, 0.6, 10_000)
sgs = gralven.SGS(gralven.Variogram([("spherical", 1.0, 60.0)]),
                  gralven.Search(80.0, max_samples=16)).fit(xyz, values)
bm = gralven.BlockModel((0.0, 0.0, 0.0), (5.0, 5.0, 5.0), (100, 100, 10))
t0 = time.perf_counter()
sgs.simulate(bm, n=8, seed=1, path="shared")
print(time.perf_counter() - t0)
"""


def timed_child(cpus):
    env = dict(os.environ)
    pre = (lambda: os.sched_setaffinity(0, cpus)) if cpus else None
    out = subprocess.run([sys.executable, "-c", CHILD], capture_output=True, text=True, env=env,
                         preexec_fn=pre, check=True)
    return float(out.stdout.strip().splitlines()[-1])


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
    cores = sorted(os.sched_getaffinity(0))
    many = timed_child(None)
    one = timed_child({cores[0]})
    report(f"SGS shared path 1e5 nodes x 8, {len(cores)} cores", many, one, "1 core",
           f"speed-up {one / many:.1f}x")


if __name__ == "__main__":
    main()
