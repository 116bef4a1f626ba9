"""Ordinary kriging of 10^6 targets from 10^5 samples, against the same kriging
written with NumPy and SciPy (k-d tree neighbours, batched dense solves) on a
subset of the targets; times are compared per target.

Then, each in child processes pinned to their CPUs:
- scaling: 4·10^6 targets (GRALVEN_BENCH_SCALE_TARGETS) with the variance on
  up to 8 cores against 1 core (the figure to hold: 6x or more), with the peak
  memory the call adds per target (the returned value and variance take 16
  bytes), the median of GRALVEN_BENCH_REPEAT runs (default 3);
- local anisotropy: 10^5 targets kriged each in its own frame of a
  LocalAnisotropy field against the same kriging without the field (the
  figure to hold: within 2x);
- Ctrl-C: the time from a SIGINT to the KeyboardInterrupt while predicting
  2·10^7 targets, the worst of five (the figure to hold: about 0.5 s)."""

import json
import os
import statistics
import subprocess
import sys
from pathlib import Path

import numpy as np
from scipy.spatial import cKDTree

sys.path.insert(0, str(Path(__file__).resolve().parent))
from common import best_of, report  # noqa: E402

import gralven as g  # noqa: E402

NUGGET, SILL, RANGE = 0.1, 1.0, 300.0
K = 16


def covariance(h):
    r = np.minimum(h / RANGE, 1.0)
    return np.where(h == 0.0, NUGGET + SILL, SILL * (1.0 - (1.5 * r - 0.5 * r**3)))


def numpy_ordinary(tree, xy, values, targets):
    _, idx = tree.query(targets, k=K)
    pts = xy[idx]                                    # (m, K, 2)
    d = np.linalg.norm(pts[:, :, None, :] - pts[:, None, :, :], axis=-1)
    a = np.ones((len(targets), K + 1, K + 1))
    a[:, :K, :K] = covariance(d)
    a[:, K, K] = 0.0
    rhs = np.ones((len(targets), K + 1))
    rhs[:, :K] = covariance(np.linalg.norm(pts - targets[:, None, :], axis=-1))
    sol = np.linalg.solve(a, rhs[..., None])[..., 0]
    est = (sol[:, :K] * values[idx]).sum(axis=1)
    var = NUGGET + SILL - (sol[:, :K] * rhs[:, :K]).sum(axis=1) - sol[:, K]
    return est, var


def peer_case():
    rng = np.random.default_rng(0)
    n, m, sub = 100_000, 1_000_000, 20_000
    xy = rng.uniform(0, 10_000, (n, 2))
    values = np.sin(xy[:, 0] / 700.0) + rng.normal(0, 0.3, n)
    targets = rng.uniform(0, 10_000, (m, 2))

    vario = g.Variogram([("spherical", SILL, RANGE)], nugget=NUGGET)
    est = g._Estimator("ordinary", g.Search(1e9, max_samples=K, min_samples=K), vario).fit(xy, values)
    ours, (value, variance) = best_of(lambda: est.predict(targets, return_variance=True), repeat=1)

    tree = cKDTree(xy)
    ref, (rvalue, rvariance) = best_of(lambda: numpy_ordinary(tree, xy, values, targets[:sub]), repeat=1)
    agree = np.max(np.abs(value[:sub] - rvalue))
    report("ordinary kriging, per 10^6 targets (16 nbrs)", ours, ref * (m / sub),
           "numpy+scipy", f"{ours / m * 1e6:.3f} us/target, max |diff| {agree:.1e} over {sub} targets")


SETUP = """
import json, signal, statistics, sys, time
import numpy as np
import gralven as g
rng = np.random.default_rng(0)
n = 100_000
xy = rng.uniform(0, 10_000, (n, 2))
values = np.sin(xy[:, 0] / 700.0) + rng.normal(0, 0.3, n)
vario = g.Variogram([("spherical", 1.0, 300.0)], nugget=0.1)
est = g._Estimator("ordinary", g.Search(1e9, max_samples=16, min_samples=16), vario).fit(xy, values)
est.predict(xy[:1000], return_variance=True)

def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1]) * 1024
"""

SCALE_CHILD = SETUP + """
targets = rng.uniform(0, 10_000, ({targets}, 2))
times, peaks = [], []
for _ in range({repeat}):
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = status("VmRSS")
    t0 = time.perf_counter()
    out = est.predict(targets, return_variance=True)
    times.append(time.perf_counter() - t0)
    peaks.append((status("VmHWM") - before) / len(targets))
    del out
print(json.dumps({{"time": statistics.median(times), "spread": max(times) / min(times),
                   "bytes": max(peaks)}}))
"""

STOP_CHILD = SETUP + """
targets = rng.uniform(0, 10_000, ({targets}, 2))
def interrupt(signum, frame):
    raise KeyboardInterrupt
signal.signal(signal.SIGALRM, interrupt)
waits = []
for _ in range(5):
    signal.setitimer(signal.ITIMER_REAL, 0.5)
    sent = time.monotonic() + 0.5
    try:
        est.predict(targets, return_variance=True)
    except KeyboardInterrupt:
        waits.append(time.monotonic() - sent)
print(json.dumps({{"worst": max(waits), "median": statistics.median(waits)}}))
"""

LOCAL_CHILD = SETUP + """
m = 100_000
targets = rng.uniform(0, 10_000, (m, 2))
local = g._Estimator("ordinary", g.Search(600.0, max_samples=16, min_samples=4), vario).fit(xy, values)
nodes = np.column_stack([rng.uniform(0, 10_000, (2_000, 2)), np.zeros(2_000)])
angles = np.column_stack([rng.uniform(0, 180, 2_000), np.zeros(2_000), np.zeros(2_000)])
field = g.LocalAnisotropy(nodes, angles, np.tile([0.5, 1.0], (2_000, 1)))
times = {{"plain": [], "field": []}}
for _ in range({repeat}):
    t0 = time.perf_counter()
    local.predict(targets, return_variance=True)
    times["plain"].append(time.perf_counter() - t0)
    t0 = time.perf_counter()
    local.predict(targets, return_variance=True, anisotropy=field)
    times["field"].append(time.perf_counter() - t0)
print(json.dumps({{k: statistics.median(v) for k, v in times.items()}}))
"""


def child(code, cpus):
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                         preexec_fn=lambda: os.sched_setaffinity(0, cpus))
    return json.loads(out.stdout.strip().splitlines()[-1])


def scaling_case():
    targets = int(os.environ.get("GRALVEN_BENCH_SCALE_TARGETS", 4_000_000))
    repeat = int(os.environ.get("GRALVEN_BENCH_REPEAT", 3))
    cores = sorted(os.sched_getaffinity(0))[:8]
    code = SCALE_CHILD.format(targets=targets, repeat=repeat)
    many = child(code, set(cores))
    one = child(code, {cores[0]})
    report(f"ordinary kriging {targets} targets, {len(cores)} cores", many["time"], one["time"], "1 core",
           f"speed-up {one['time'] / many['time']:.1f}x (run spread {many['spread']:.2f}x), "
           f"peak {many['bytes']:.0f} B/target beyond the caller's arrays")


def local_case():
    repeat = int(os.environ.get("GRALVEN_BENCH_REPEAT", 3))
    r = child(LOCAL_CHILD.format(repeat=repeat), set(sorted(os.sched_getaffinity(0))[:8]))
    report("ordinary kriging 10^5 targets, LocalAnisotropy", r["field"], r["plain"], "without field",
           f"field / plain {r['field'] / r['plain']:.2f}x")


def stop_case():
    r = child(STOP_CHILD.format(targets=20_000_000), set(sorted(os.sched_getaffinity(0))[:8]))
    print(f"{'Ctrl-C during predict of 2e7 targets':<48} stops after {r['worst'] * 1e3:.0f} ms at worst "
          f"(median {r['median'] * 1e3:.0f} ms) of 5", flush=True)


def main():
    peer_case()
    scaling_case()
    local_case()
    stop_case()


if __name__ == "__main__":
    main()
