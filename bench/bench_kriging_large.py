"""Ordinary kriging with large neighbourhoods, against the same kriging written
with NumPy and SciPy.

Global: 2,000 samples, every one a neighbour of each of 10^4 targets, with the
variance. The reference factorises the one bordered system
(scipy.linalg.lu_factor) and solves it for blocks of targets at once
(lu_solve with many right-hand sides). Each run is a child process pinned to
its CPUs, with the reference's BLAS given as many threads, timing gralven and
the reference alternately and reporting medians: once on every core (and
2,000 targets on one core); gralven keeps the factor of a fitted sample set,
so its first predict, which factorises, is timed apart (after predicting from
another sample set).

Dual: DualKriging of 10^5 targets from 2,000 samples, against the dual weights
solved once by SciPy and applied to blocks of targets; then the same run on
every core against one core (the worker pool follows the process's CPU
affinity, so each run is a child process pinned to its CPUs).

Moving: 2·10^4 samples, 2·10^5 targets, 24 neighbours each; against
PyKrige's OrdinaryKriging with its 24 closest points (its loop back end, the
one that takes a neighbour count) and against the batched dense solve of
cKDTree neighbourhoods written here, both on a subset of the targets; the
time per target is shown, with the CPU time of all threads per target.

Peers on the whole sample set: 1,000 samples, 200 targets, against gstools'
Ordinary kriging (its defaults, an exact interpolator as ours is) and
PyKrige's OrdinaryKriging (vectorised back end).
"""

import json
import os
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
from scipy.linalg import lu_factor, lu_solve
from scipy.spatial import cKDTree
from scipy.spatial.distance import cdist

sys.path.insert(0, str(Path(__file__).resolve().parent))
from common import best_of, report  # noqa: E402

import gralven as g  # noqa: E402

NUGGET, SILL, RANGE = 0.1, 1.0, 300.0


def covariance(h):
    r = np.minimum(h / RANGE, 1.0)
    return np.where(h == 0.0, NUGGET + SILL, SILL * (1.0 - (1.5 * r - 0.5 * r**3)))


def numpy_global(xy, values, targets, block=2_000):
    n = len(xy)
    a = np.ones((n + 1, n + 1))
    a[:n, :n] = covariance(cdist(xy, xy))
    a[n, n] = 0.0
    factor = lu_factor(a, check_finite=False)
    est = np.empty(len(targets))
    var = np.empty(len(targets))
    for lo in range(0, len(targets), block):
        rhs = np.ones((n + 1, min(block, len(targets) - lo)))
        rhs[:n] = covariance(cdist(xy, targets[lo:lo + block]))
        sol = lu_solve(factor, rhs, check_finite=False)
        est[lo:lo + block] = values @ sol[:n]
        var[lo:lo + block] = NUGGET + SILL - np.einsum("ij,ij->j", sol[:n], rhs[:n]) - sol[n]
    return est, var


def numpy_moving(tree, xy, values, targets, k):
    _, idx = tree.query(targets, k=k)
    pts = xy[idx]
    d = np.linalg.norm(pts[:, :, None, :] - pts[:, None, :, :], axis=-1)
    a = np.ones((len(targets), k + 1, k + 1))
    a[:, :k, :k] = covariance(d)
    a[:, k, k] = 0.0
    rhs = np.ones((len(targets), k + 1))
    rhs[:, :k] = covariance(np.linalg.norm(pts - targets[:, None, :], axis=-1))
    sol = np.linalg.solve(a, rhs[..., None])[..., 0]
    return (sol[:, :k] * values[idx]).sum(axis=1)


GLOBAL_CHILD = """
import json, statistics, sys, time
import numpy as np
sys.path.insert(0, {here!r})
from bench_kriging_large import numpy_global, NUGGET, SILL, RANGE
import gralven as g
rng = np.random.default_rng(0)
n, m = 2_000, {targets}
vario = g.Variogram([("spherical", SILL, RANGE)], nugget=NUGGET)
sets = []
for _ in range(2):
    xy = rng.uniform(0, 1_000, (n, 2))
    values = np.sin(xy[:, 0] / 150.0) + rng.normal(0, 0.3, n)
    est = g._Estimator("ordinary", g.Search(1e9, max_samples=n, min_samples=n), vario).fit(xy, values)
    sets.append((xy, values, est))
targets = rng.uniform(0, 1_000, (m, 2))
xy, values, est = sets[0]
times = {{"first": [], "again": [], "reference": []}}
for r in range({repeat}):
    sets[1][2].predict(targets[:2], return_variance=True)  # another factor in between
    t0 = time.perf_counter()
    est.predict(targets, return_variance=True)
    times["first"].append(time.perf_counter() - t0)
    t0 = time.perf_counter()
    value, variance = est.predict(targets, return_variance=True)
    times["again"].append(time.perf_counter() - t0)
    t0 = time.perf_counter()
    rvalue, rvariance = numpy_global(xy, values, targets)
    times["reference"].append(time.perf_counter() - t0)
out = {{k: statistics.median(v) for k, v in times.items()}}
out["diff"] = float(max(np.max(np.abs(value - rvalue)), np.max(np.abs(variance - rvariance))))
print(json.dumps(out))
"""


def global_run(targets, cpus, repeat=3):
    code = GLOBAL_CHILD.format(here=str(Path(__file__).resolve().parent), targets=targets,
                               repeat=repeat)
    env = dict(os.environ, OPENBLAS_NUM_THREADS=str(len(cpus)), OMP_NUM_THREADS=str(len(cpus)),
               MKL_NUM_THREADS=str(len(cpus)))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env,
                         preexec_fn=lambda: os.sched_setaffinity(0, cpus), check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def global_case():
    m = int(os.environ.get("GRALVEN_BENCH_GLOBAL_TARGETS", 10_000))
    cores = sorted(os.sched_getaffinity(0))
    for label, cpus, targets in ((f"{len(cores)} cores", set(cores), m),
                                 ("1 core", {cores[0]}, max(m // 5, 2))):
        r = global_run(targets, cpus)
        what = f"global ordinary kriging, {targets} targets, {label}"
        report(what, r["again"], r["reference"], "numpy+scipy lu", f"max |diff| {r['diff']:.1e}")
        report(f"  first predict (factorises)", r["first"], r["reference"], "numpy+scipy lu")


def dual_case(rng, vario):
    n, m = 2_000, 100_000
    xy = rng.uniform(0, 1_000, (n, 2))
    values = np.sin(xy[:, 0] / 150.0) + rng.normal(0, 0.3, n)
    targets = rng.uniform(0, 1_000, (m, 2))

    def numpy_dual():
        a = np.ones((n + 1, n + 1))
        a[:n, :n] = covariance(cdist(xy, xy))
        a[n, n] = 0.0
        rhs = np.append(values, 0.0)
        sol = lu_solve(lu_factor(a, check_finite=False), rhs, check_finite=False)
        out = np.empty(m)
        for lo in range(0, m, 5_000):
            out[lo:lo + 5_000] = covariance(cdist(targets[lo:lo + 5_000], xy)) @ sol[:n] + sol[n]
        return out

    def ours():
        return g.DualKriging(vario).fit(xy, values).predict(targets)

    t, value = best_of(ours, repeat=3)
    ref, rvalue = best_of(numpy_dual, repeat=1)
    report(f"dual kriging, fit + {m} targets (2000 samples)", t, ref, "numpy+scipy",
           f"max |diff| {np.max(np.abs(value - rvalue)):.1e}")


DUAL_CHILD = """
import time
import numpy as np
import gralven as g
rng = np.random.default_rng(1)
xy = rng.uniform(0, 1_000, (2_000, 2))
values = np.sin(xy[:, 0] / 150.0) + rng.normal(0, 0.3, 2_000)
targets = rng.uniform(0, 1_000, (100_000, 2))
model = g.DualKriging(g.Variogram([("spherical", 1.0, 300.0)], nugget=0.1)).fit(xy, values)
best = float("inf")
for _ in range(3):
    t0 = time.perf_counter()
    model.predict(targets)
    best = min(best, time.perf_counter() - t0)
print(best)
"""


def timed_child(code, cpus):
    pre = (lambda: os.sched_setaffinity(0, cpus)) if cpus else None
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         env=dict(os.environ), preexec_fn=pre, check=True)
    return float(out.stdout.strip().splitlines()[-1])


def dual_threads_case():
    cores = sorted(os.sched_getaffinity(0))
    many = timed_child(DUAL_CHILD, set(cores[:8]))
    one = timed_child(DUAL_CHILD, {cores[0]})
    report(f"dual kriging predict 100000 targets, {min(len(cores), 8)} cores", many, one, "1 core",
           f"speed-up {one / many:.1f}x")


def moving_case(rng, vario):
    import pykrige

    n, m, sub, k = 20_000, 200_000, 20_000, 24
    xy = rng.uniform(0, 10_000, (n, 2))
    values = np.sin(xy[:, 0] / 700.0) + rng.normal(0, 0.3, n)
    targets = rng.uniform(0, 10_000, (m, 2))
    est = g._Estimator("ordinary", g.Search(1e9, max_samples=k, min_samples=k), vario).fit(xy, values)
    cpu = []

    def timed_predict():
        c0 = time.process_time()
        out = est.predict(targets, return_variance=True)
        cpu.append(time.process_time() - c0)
        return out

    ours, (value, _) = best_of(timed_predict, repeat=3)
    # CPU time of all threads: the wall time's share of a busy machine.
    per_target = f"gralven {ours / m * 1e6:.3f} us/target (cpu {min(cpu) / m * 1e6:.2f})"
    tree = cKDTree(xy)
    ref, rvalue = best_of(lambda: numpy_moving(tree, xy, values, targets[:sub], k), repeat=1)
    report(f"moving ordinary kriging, per {m} targets ({k} nbrs)", ours, ref * (m / sub),
           "numpy+scipy", f"max |diff| {np.max(np.abs(value[:sub] - rvalue)):.1e} over {sub} "
           f"targets; {per_target}")
    few = 2_000
    ok = pykrige.OrdinaryKriging(xy[:, 0], xy[:, 1], values, variogram_model="spherical",
                                 variogram_parameters={"psill": SILL, "range": RANGE,
                                                       "nugget": NUGGET})
    ref, (pvalue, _) = best_of(lambda: ok.execute("points", targets[:few, 0], targets[:few, 1],
                                                  backend="loop", n_closest_points=k), repeat=1)
    report(f"moving ordinary kriging, per {m} targets ({k} nbrs)", ours, ref * (m / few),
           "pykrige loop", f"max |diff| {np.max(np.abs(value[:few] - np.asarray(pvalue))):.1e} "
           f"over {few} targets; {per_target}")


def peers_global_case(rng, vario):
    import gstools
    import pykrige

    n, m = 1_000, 200
    xy = rng.uniform(0, 1_000, (n, 2))
    values = np.sin(xy[:, 0] / 150.0) + rng.normal(0, 0.3, n)
    targets = rng.uniform(0, 1_000, (m, 2))

    def ours():
        est = g._Estimator("ordinary", g.Search(1e9, max_samples=n, min_samples=n), vario)
        return est.fit(xy, values).predict(targets, return_variance=True)

    def with_gstools():
        model = gstools.Spherical(dim=2, var=SILL, len_scale=RANGE, nugget=NUGGET)
        krige = gstools.krige.Ordinary(model, xy.T, values, exact=True)
        return krige(targets.T, mesh_type="unstructured")

    def with_pykrige():
        ok = pykrige.OrdinaryKriging(xy[:, 0], xy[:, 1], values, variogram_model="spherical",
                                     variogram_parameters={"psill": SILL, "range": RANGE,
                                                           "nugget": NUGGET})
        return ok.execute("points", targets[:, 0], targets[:, 1])

    t, (value, variance) = best_of(ours, repeat=5)
    t_gs, (gvalue, gvariance) = best_of(with_gstools, repeat=3)
    t_pk, (pvalue, pvariance) = best_of(with_pykrige, repeat=3)
    # PyKrige reports the variance with a variogram, so its variance is the same number.
    report(f"global ordinary kriging, {n} samples -> {m} targets", t, t_gs, "gstools",
           f"max |diff| value {np.max(np.abs(value - gvalue)):.1e} "
           f"variance {np.max(np.abs(variance - gvariance)):.1e}")
    report(f"global ordinary kriging, {n} samples -> {m} targets", t, t_pk, "pykrige",
           f"max |diff| value {np.max(np.abs(value - np.asarray(pvalue))):.1e} "
           f"variance {np.max(np.abs(variance - np.asarray(pvariance))):.1e}")


def main():
    rng = np.random.default_rng(0)
    vario = g.Variogram([("spherical", SILL, RANGE)], nugget=NUGGET)
    peers_global_case(rng, vario)
    global_case()
    dual_case(rng, vario)
    dual_threads_case()
    moving_case(rng, vario)


if __name__ == "__main__":
    main()
