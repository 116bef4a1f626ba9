"""MultivariateSimulation: 3 correlated grades, 10^5 nodes x 10 realizations,
against the same three factors simulated as independent SGS runs (the cost
of the decorrelation, back-transform and per-variable summaries on top)."""

import numpy as np

import gralven
from common import best_of, report


def main():
    rng = np.random.default_rng(0)
    n_data = 2_000
    xy = rng.uniform(0, 1000, (n_data, 2))
    base = rng.standard_normal(n_data)
    z = np.column_stack([base, 0.8 * base + 0.6 * rng.standard_normal(n_data),
                         0.6 * base + 0.8 * rng.standard_normal(n_data)])
    data = np.exp(0.5 * z)
    g = np.arange(0.0, 1000.0, 1000.0 / 316)
    nodes = np.column_stack([np.repeat(g, g.size), np.tile(g, g.size)])[:100_000]
    vario = gralven.Variogram([("spherical", 1.0, 150.0)])

    def simulators():
        return [gralven.SGS(vario, gralven.Search(200.0, max_samples=16)) for _ in range(3)]

    n = 10
    for transform in (gralven.PCA(), gralven.PPMT()):
        ms = gralven.MultivariateSimulation(transform, simulators()).fit(xy, data)
        ours, _ = best_of(lambda: ms.simulate(nodes, n=n, seed=1), repeat=1)
        factors = np.array(ms._state()[1][3:6], dtype=object)
        runs = [gralven.SGS(vario, gralven.Search(200.0, max_samples=16)).fit(
            xy[: len(col[1])], np.array(col[1], dtype=float)) for col in factors]
        ref, _ = best_of(lambda: [r.simulate(nodes, n=n, seed=1, path="random") for r in runs],
                         repeat=1)
        report(f"MultivariateSimulation {type(transform).__name__} 3 x 1e5 nodes x {n}", ours, ref,
               "3 SGS runs", f"{3 * len(nodes) * n / ours:,.0f} node values/s")


if __name__ == "__main__":
    main()
