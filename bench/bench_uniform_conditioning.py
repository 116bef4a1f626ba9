"""Uniform conditioning of 1e5 panels onto 1e6 selective blocks, against the
same discrete Gaussian arithmetic written with NumPy; and point kriging of
1e5 targets in locally varying anisotropy frames, against the same kriging
with one global frame (the cost of the field)."""

import json
import math
from statistics import NormalDist

import numpy as np

from common import best_of, report
from gralven import (BlockModel, HermiteAnamorphosis, LocalAnisotropy, Search, UniformConditioning,
                     Variogram, _Estimator)

PANEL_COUNT = (100, 100, 10)
PANEL_SIZE = (20.0, 20.0, 10.0)
SMU_SIZE = (4.0, 10.0, 10.0)  # ten SMUs per panel


def hermite(n, y):
    """H_0 .. H_n at y (any shape), stacked on the last axis."""
    h = [np.ones_like(y), -y]
    for k in range(1, n):
        h.append((-y * h[k] - math.sqrt(k) * h[k - 1]) / math.sqrt(k + 1))
    return np.stack(h[: n + 1], axis=-1)


def numpy_band_means(state, grades, m):
    """Band means of m bands of every panel, fixed r_panel."""
    smu = np.array(state["smu"]["coefficients"])
    panel = state["panel"]
    s = state["s"]
    n = len(smu)
    # Gaussian values of the grades by interpolation in a fine table.
    y = np.linspace(panel["y_min"], panel["y_max"], 20001)
    z = hermite(len(panel["coefficients"]) - 1, y) @ np.array(panel["coefficients"])
    yv = np.interp(np.clip(grades, z[0], z[-1]), z, y)
    mean, spread = s * yv, math.sqrt(1 - s * s)
    p = len(grades)
    prev = np.zeros((p, n))
    prev[:, 0] = 1.0
    c = smu[0] * prev
    cur = np.zeros((p, n))
    cur[:, 0] = -mean
    cur[:, 1] = spread
    c = c + smu[1] * cur
    j = np.arange(n)
    up, down = np.sqrt(j[:-1] + 1.0), np.sqrt(j[1:])
    for k in range(1, n - 1):
        x = np.zeros((p, n))
        x[:, 1:] -= up * cur[:, :-1]
        x[:, :-1] -= down * cur[:, 1:]
        nxt = ((-mean)[:, None] * cur - spread * x - math.sqrt(k) * prev) / math.sqrt(k + 1)
        prev, cur = cur, nxt
        c = c + smu[k + 1] * cur
    edges = [NormalDist().inv_cdf(i / m) for i in range(1, m)]
    tails = np.zeros((m + 1, n))
    tails[0, 0] = 1.0
    for i, e in enumerate(edges, start=1):
        g = math.exp(-e * e / 2) / math.sqrt(2 * math.pi)
        tails[i, 0] = 1 - NormalDist().cdf(e)
        tails[i, 1:] = -g * hermite(n - 2, np.array(e)) / np.sqrt(np.arange(1, n))
    return m * (c @ (tails[:-1] - tails[1:]).T)


def numpy_localize(state, grades, panel_of, ranking, m):
    bands = numpy_band_means(state, grades, m)
    order = np.lexsort((ranking, panel_of))
    position = np.empty(len(order), dtype=np.int64)
    position[order] = np.arange(len(order)) % m
    return bands[panel_of, position]


def bench_uniform_conditioning():
    rng = np.random.default_rng(0)
    ana = HermiteAnamorphosis(degree=30).fit(rng.lognormal(0.0, 0.8, 5000))
    uc = UniformConditioning(ana, 0.8, r_panel=0.5)
    n_panels = PANEL_COUNT[0] * PANEL_COUNT[1] * PANEL_COUNT[2]
    grades = rng.lognormal(0.0, 0.5, n_panels)
    panels = BlockModel((0, 0, 0), PANEL_SIZE, PANEL_COUNT, attributes={"au": grades})
    smu_count = tuple(int(c * p / s) for c, p, s in zip(PANEL_COUNT, PANEL_SIZE, SMU_SIZE))
    n_smu = smu_count[0] * smu_count[1] * smu_count[2]
    ranking = rng.permutation(n_smu).astype(float)
    smus = BlockModel((0, 0, 0), SMU_SIZE, smu_count, attributes={"rank": ranking})

    rows = np.arange(n_smu)
    i = rows % smu_count[0]
    j = (rows // smu_count[0]) % smu_count[1]
    k = rows // (smu_count[0] * smu_count[1])
    panel_of = (i // 5) + PANEL_COUNT[0] * ((j // 2) + PANEL_COUNT[1] * k)
    state = json.loads(uc.to_json())

    ours, out = best_of(lambda: uc.localize(smus, "rank", panels, "au"), repeat=2)
    ref, want = best_of(lambda: numpy_localize(state, grades, panel_of, ranking, 10), repeat=2)
    got = out.to_table().to_pyarrow().column("localized").to_numpy()
    report("uc localize, 1e5 panels onto 1e6 SMUs", ours, ref, "numpy",
           f"max rel diff {np.max(np.abs(got - want) / np.abs(want)):.1e}")

    cutoffs = np.linspace(0.2, 3.0, 15)
    ours, table = best_of(lambda: uc.grade_tonnage(panels, "au", cutoffs), repeat=2)
    ref, _ = best_of(lambda: numpy_band_means(state, grades, 10), repeat=2)
    report("uc grade_tonnage, 1e5 panels x 15 cutoffs", ours, ref, "numpy bands of all panels")

    # Per panel: each panel's coefficient from its estimate variance, its own
    # panel anamorphosis built for the panel.
    variances = rng.uniform(0.05, 0.4, n_panels)
    with_variance = panels.with_column("var", variances)
    per_panel = UniformConditioning(ana, 0.8)
    ours, _ = best_of(lambda: per_panel.grade_tonnage(with_variance, "au", cutoffs,
                                                      estimate_variance="var"), repeat=2)
    fixed, _ = best_of(lambda: uc.grade_tonnage(panels, "au", cutoffs), repeat=2)
    report("uc grade_tonnage per panel, 1e5 panels", ours, fixed, "fixed r_panel")


def bench_local_anisotropy():
    rng = np.random.default_rng(1)
    samples = rng.uniform(0, 1000, (5000, 3))
    samples[:, 2] *= 0.1
    values = np.sin(samples[:, 0] / 80.0) + rng.normal(0, 0.2, len(samples))
    targets = rng.uniform(0, 1000, (100_000, 3))
    targets[:, 2] *= 0.1
    angles = (30.0, 0.0, 0.0)
    ratios = (0.5, 0.5)
    search = Search(120.0, max_samples=16)
    rotated = _Estimator("ordinary", search, Variogram([("spherical", 1.0, 150.0)], nugget=0.1,
                                                       rotation=angles, ratios=ratios))
    rotated.fit(samples, values)
    plain = _Estimator("ordinary", search, Variogram([("spherical", 1.0, 150.0)], nugget=0.1))
    plain.fit(samples, values)
    # A field of 2500 locations whose azimuth turns across the area.
    nodes = rng.uniform(0, 1000, (2500, 3))
    field_angles = np.column_stack([nodes[:, 0] * 0.09, np.zeros(2500), np.zeros(2500)])
    field = LocalAnisotropy(nodes, field_angles, np.tile(ratios, (2500, 1)))
    constant = LocalAnisotropy(nodes, np.tile(angles, (2500, 1)), np.tile(ratios, (2500, 1)))

    ref, want = best_of(lambda: rotated.predict(targets), repeat=2)
    ours, got = best_of(lambda: plain.predict(targets, anisotropy=constant), repeat=2)
    report("predict 1e5 targets, constant field", ours, ref, "global frame",
           f"max diff {np.nanmax(np.abs(got - want)):.1e}")
    ours, _ = best_of(lambda: plain.predict(targets, anisotropy=field), repeat=2)
    report("predict 1e5 targets, turning field", ours, ref, "global frame")


def main():
    bench_uniform_conditioning()
    bench_local_anisotropy()


if __name__ == "__main__":
    main()
