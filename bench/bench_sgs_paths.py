"""SGS on a block model: the shared multigrid path against the random path,
per realization, and the shared path's scaling with threads."""

import numpy as np

import gralven
from common import best_of, report


def model(nx, ny, nz):
    return gralven.BlockModel((0.0, 0.0, 0.0), (5.0, 5.0, 5.0), (nx, ny, nz))


def main():
    rng = np.random.default_rng(0)
    n_data = 10_000
    xyz = rng.uniform(0, 500, (n_data, 3)) * [1.0, 1.0, 0.1]
    values = rng.lognormal(0.0, 0.6, n_data)
    sgs = gralven.SGS(gralven.Variogram([("spherical", 1.0, 60.0)]),
                      gralven.Search(80.0, max_samples=16)).fit(xyz, values)
    for (nx, ny, nz), n in [((100, 100, 10), 8), ((200, 200, 25), 8)]:
        bm = model(nx, ny, nz)
        nodes = nx * ny * nz
        shared, _ = best_of(lambda: sgs.simulate(bm, n=n, seed=1, path="shared"), repeat=1)
        rand, _ = best_of(lambda: sgs.simulate(bm, n=n, seed=1, path="random"), repeat=1)
        report(f"SGS {nodes:.0e} nodes x {n}: shared vs random path", shared, rand, "random path",
               f"{nodes * n / shared:,.0f} nodes/s shared, {nodes * n / rand:,.0f} random")


if __name__ == "__main__":
    main()
