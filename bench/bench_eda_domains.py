"""Data spacing of 1e6 block centroids from 1e5 samples, domaining of 1e5
samples with 4 columns (and its scaling with threads), and the validation of a
1e7-block model, each against a plain NumPy / SciPy cKDTree form written here."""

import os
import subprocess
import sys
import textwrap
import time

import numpy as np
from scipy.spatial import cKDTree

from common import best_of, report
import gralven as g

RANKS = np.arange(4, 11)


# --- data spacing -----------------------------------------------------------------------

def numpy_spacing(samples, targets):
    tree = cKDTree(samples[:, :2])
    d, _ = tree.query(targets[:, :2], k=RANKS[-1] + 1)
    m = (d[:, RANKS - 1] + d[:, RANKS]) / 2
    return np.sqrt(np.pi * m * m / RANKS).mean(axis=1)


# --- domains ------------------------------------------------------------------------------

def numpy_kmeans(x, k, rng, runs=10, iterations=100):
    best, kept = np.inf, None
    for _ in range(runs):
        centres = [x[rng.integers(len(x))]]
        d = ((x - centres[0]) ** 2).sum(1)
        while len(centres) < k:
            centres.append(x[np.searchsorted(np.cumsum(d), rng.uniform() * d.sum(), side="right")])
            d = np.minimum(d, ((x - centres[-1]) ** 2).sum(1))
        c = np.array(centres)
        labels = None
        for _ in range(iterations):
            dist = ((x[:, None, :] - c[None, :, :]) ** 2).sum(-1)
            new = dist.argmin(1)
            if labels is not None and np.array_equal(new, labels):
                break
            labels = new
            for e in range(k):
                if np.any(labels == e):
                    c[e] = x[labels == e].mean(0)
        inertia = dist[np.arange(len(x)), labels].sum()
        if inertia < best:
            best, kept = inertia, labels
    return kept


def numpy_autocorrelation_domains(xyz, columns, k, neighbors, seed):
    z = (columns - columns.mean(0)) / columns.std(0)
    _, idx = cKDTree(xyz).query(xyz, k=neighbors + 1)
    means = z[idx[:, 1:]].mean(1)
    features = np.column_stack([np.column_stack([z[:, q], means[:, q]]) for q in range(z.shape[1])])
    return numpy_kmeans(features, k, np.random.default_rng(seed))


def adjusted_rand_index(x, y):
    _, xi = np.unique(x, return_inverse=True)
    _, yi = np.unique(y, return_inverse=True)
    table = np.zeros((xi.max() + 1, yi.max() + 1))
    np.add.at(table, (xi, yi), 1)
    pairs = lambda v: (v * (v - 1) / 2).sum()
    rows, cols, total = pairs(table.sum(1)), pairs(table.sum(0)), pairs(np.array([len(x)]))
    expected = rows * cols / total
    return (pairs(table) - expected) / ((rows + cols) / 2 - expected)


def domain_samples(n=100_000):
    rng = np.random.default_rng(1)
    xyz = rng.uniform(0, 1000, (n, 3))
    columns = np.column_stack([np.sin(xyz[:, q % 3] / (100 + 30 * q)) + rng.normal(0, 0.3, n)
                               for q in range(4)])
    return xyz, columns


SCALING = textwrap.dedent("""
    import os, sys, time
    os.sched_setaffinity(0, set(range({threads})))
    sys.path.insert(0, {here!r})
    import gralven as g
    from bench_eda_domains import domain_samples
    xyz, columns = domain_samples()
    p = g.PointSet(xyz, {{f"c{{q}}": columns[:, q] for q in range(4)}})
    t0 = time.perf_counter()
    d = g.domains(p, ["c0", "c1", "c2", "c3"], 4, realizations={realizations})
    print(time.perf_counter() - t0, d.labels.tobytes().hex()[:16])
""")


def scaling(realizations):
    here = os.path.dirname(os.path.abspath(__file__))
    cpus = len(os.sched_getaffinity(0))
    times = {}
    for threads in (1, 2, 4, 8):
        if threads > cpus:
            break
        code = SCALING.format(threads=threads, here=here, realizations=realizations)
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                             check=True).stdout.split()
        times[threads] = (float(out[0]), out[1])
    return times


# --- validate_model --------------------------------------------------------------------------

def numpy_summary(x, w):
    ok = ~np.isnan(x)
    x, w = x[ok], w[ok]
    mean = np.average(x, weights=w)
    var = np.average((x - mean) ** 2, weights=w)
    order = np.argsort(x, kind="stable")
    xs, ws = x[order], w[order]
    positions = (np.cumsum(ws) - 0.5 * ws) / ws.sum()
    return mean, var, np.interp([0.1, 0.5, 0.9], positions, xs)


def numpy_validation(grades, tonnage, values):
    naive = numpy_summary(values, np.ones_like(values))
    model = numpy_summary(grades, tonnage)
    return naive, model, model[0] / naive[0] - 1, model[1] / naive[1]


def main():
    rng = np.random.default_rng(0)

    # data spacing: 1e5 collars on a jittered 10 m pattern, 1e6 block centroids.
    gx, gy = np.meshgrid(np.arange(316) * 10.0, np.arange(316) * 10.0)
    samples = np.column_stack([gx.ravel(), gy.ravel(), np.zeros(gx.size)])[:100_000]
    samples[:, :2] += rng.uniform(-2, 2, (len(samples), 2))
    cx = (np.arange(1000) + 0.5) * 3.16
    tx, ty = np.meshgrid(cx, cx, indexing="ij")
    targets = np.column_stack([tx.ravel(), ty.ravel(), np.full(tx.size, -95.0)])
    t_ours, ours = best_of(lambda: g.data_spacing(targets, samples, None), repeat=2)
    t_ref, ref = best_of(lambda: numpy_spacing(samples, targets), repeat=2)
    diff = np.nanmax(np.abs(ours - ref))
    report("data_spacing, 1e6 targets from 1e5 samples", t_ours, t_ref, "scipy cKDTree",
           f"max diff {diff:.1e} m")

    # domains: the autocorrelation method against a NumPy form of it.
    xyz, columns = domain_samples()
    p = g.PointSet(xyz, {f"c{q}": columns[:, q] for q in range(4)})
    names = ["c0", "c1", "c2", "c3"]
    t_ours, d = best_of(lambda: g.domains(p, names, 4, method="autocorrelation"), repeat=1)
    t_ref, labels = best_of(lambda: numpy_autocorrelation_domains(xyz, columns, 4, 16, 0), repeat=1)
    report("domains autocorrelation, 1e5 samples x 4", t_ours, t_ref, "numpy+cKDTree",
           f"ARI vs reference {adjusted_rand_index(d.labels, labels):.3f}")
    t_ours, _ = best_of(lambda: g.domains(p, names, 4, realizations=20), repeat=1)
    report("domains consensus (20 realizations), 1e5 x 4", t_ours, t_ref, "numpy+cKDTree (autocorr.)")
    times = scaling(20)
    base = times[1][0]
    print("domains consensus 1e5 x 4, 20 realizations, by threads: " +
          ", ".join(f"{k}: {v[0]:.2f} s (x{base / v[0]:.1f})" for k, v in times.items()) +
          ("; labels identical" if len({v[1] for v in times.values()}) == 1 else "; LABELS DIFFER"),
          flush=True)

    # validate_model: 1e7 blocks, 1e5 samples.
    bm = g.BlockModel((0, 0, 0), (5, 5, 5), (250, 200, 200),
                      attributes={"au": rng.lognormal(0, 1, 10_000_000)})
    grades = np.asarray(bm["au"])
    values = rng.lognormal(0, 1.1, 100_000)
    data = {"au": values}
    t_ours, t = best_of(lambda: g.validate_model(bm, "au", data, "au", density=2.7), repeat=2)
    tonnage = np.full(grades.size, 125 * 2.7)
    t_ref, (naive, modelrow, mean_diff, var_ratio) = best_of(
        lambda: numpy_validation(grades, tonnage, values), repeat=2)
    diff = max(abs(t["mean_diff"][1] - mean_diff), abs(t["variance_ratio"][1] / var_ratio - 1),
               abs(t["P50"][1] / modelrow[2][1] - 1))
    report("validate_model, 1e7 blocks + 1e5 samples", t_ours, t_ref, "numpy",
           f"max rel diff {diff:.1e}")


if __name__ == "__main__":
    main()
