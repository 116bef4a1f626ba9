"""Desurvey and compositing of 10^4 holes (50 stations, 100 assay intervals
each), against a vectorised NumPy minimum-curvature desurvey of the same
stations and a NumPy fixed-length compositing of the same intervals. The
aim: each at least twice as fast as its NumPy reference (ratio <= 0.5).

Each pair is timed alternately, gralven then NumPy, several times over, and
the medians are compared, so that load from other work on the machine falls
on both alike. Run under `taskset -c 0` for the figures of one core."""

import statistics
import time

import numpy as np

from common import report
from gralven import Drillholes

HOLES = 10_000
STATIONS = 50
SAMPLES = 100


def tables():
    rng = np.random.default_rng(0)
    ids = np.array([f"H{k:05d}" for k in range(HOLES)], dtype=object)
    collar = {"HOLE_ID": ids, "X": rng.uniform(0, 5000, HOLES), "Y": rng.uniform(0, 5000, HOLES),
              "Z": rng.uniform(200, 400, HOLES)}
    depth = np.tile(np.arange(STATIONS) * 4.0, HOLES)
    az = np.repeat(rng.uniform(0, 360, HOLES), STATIONS) + rng.normal(0, 2, HOLES * STATIONS)
    dip = np.repeat(rng.uniform(50, 80, HOLES), STATIONS) + rng.normal(0, 1, HOLES * STATIONS)
    survey = {"HOLE_ID": np.repeat(ids, STATIONS), "DEPTH": depth, "AZIMUTH": az % 360,
              "DIP": dip}
    edges = np.arange(SAMPLES + 1) * 1.8
    assay = {"HOLE_ID": np.repeat(ids, SAMPLES), "FROM": np.tile(edges[:-1], HOLES),
             "TO": np.tile(edges[1:], HOLES), "AU": rng.lognormal(size=HOLES * SAMPLES)}
    return collar, survey, assay


def numpy_min_curvature(collar, survey):
    d = survey["DEPTH"].reshape(HOLES, STATIONS)
    a = np.radians(survey["AZIMUTH"]).reshape(HOLES, STATIONS)
    i = np.radians(90.0 - survey["DIP"]).reshape(HOLES, STATIONS)
    md = np.diff(d, axis=1)
    i1, i2, a1, a2 = i[:, :-1], i[:, 1:], a[:, :-1], a[:, 1:]
    cos_b = np.cos(i2 - i1) - np.sin(i1) * np.sin(i2) * (1 - np.cos(a2 - a1))
    beta = np.arccos(np.clip(cos_b, -1, 1))
    safe = np.where(beta < 1e-12, 1.0, beta)
    rf = np.where(beta < 1e-12, 1.0, 2.0 / safe * np.tan(safe / 2))
    de = md / 2 * (np.sin(i1) * np.sin(a1) + np.sin(i2) * np.sin(a2)) * rf
    dn = md / 2 * (np.sin(i1) * np.cos(a1) + np.sin(i2) * np.cos(a2)) * rf
    dv = md / 2 * (np.cos(i1) + np.cos(i2)) * rf
    x = collar["X"][:, None] + np.concatenate([np.zeros((HOLES, 1)), np.cumsum(de, 1)], 1)
    y = collar["Y"][:, None] + np.concatenate([np.zeros((HOLES, 1)), np.cumsum(dn, 1)], 1)
    z = collar["Z"][:, None] - np.concatenate([np.zeros((HOLES, 1)), np.cumsum(dv, 1)], 1)
    return x, y, z


def numpy_composite(assay, length):
    # Fixed-length composites of contiguous, equal samples: length-weighted
    # means through cumulative metal at the composite boundaries.
    top = assay["TO"].reshape(HOLES, SAMPLES)[0, -1]
    cuts = np.arange(0.0, top, length)
    cuts = np.append(cuts, top)
    edges = np.append(assay["FROM"][:SAMPLES], top)
    au = assay["AU"].reshape(HOLES, SAMPLES)
    metal = np.concatenate([np.zeros((HOLES, 1)), np.cumsum(au * np.diff(edges), 1)], 1)
    at_cuts = np.stack([np.interp(cuts, edges, m) for m in metal])
    return np.diff(at_cuts, axis=1) / np.diff(cuts)


def alternating(ours, reference, repeat=7, settle=4):
    """Median seconds of ours() and of reference(), called in turn, and the
    last result of ours(). Each result is dropped before the next call, and
    the first `settle` calls of each are not timed: until the allocators of
    either side keep memory for results of this size, calls fault in fresh
    pages, and the steady state is what is compared."""
    times = ([], [])
    result = None
    for rep in range(settle + repeat):
        for k, fn in enumerate((ours, reference)):
            t0 = time.perf_counter()
            value = fn()
            if rep >= settle:
                times[k].append(time.perf_counter() - t0)
            if k == 0 and rep == settle + repeat - 1:
                result = value
            del value
    return statistics.median(times[0]), statistics.median(times[1]), result


def main():
    import pandas as pd
    import pyarrow as pa

    collar, survey, assay = tables()
    # The tables as Arrow tables, as they come from files or data frames; the
    # conversion of Python string objects is not what is measured.
    tabled = [pa.table(t) for t in (collar, survey, assay)]
    ours, ref, d = alternating(lambda: Drillholes(*tabled),
                               lambda: numpy_min_curvature(collar, survey))
    report(f"Drillholes desurvey, 1e4 holes x {STATIONS} stations", ours, ref, "numpy min-curv",
           f"{len(d)} holes")
    # The same tables as pandas frames: their conversion is counted.
    frames = [pd.DataFrame(t) for t in (collar, survey, assay)]
    ours, ref, _ = alternating(lambda: Drillholes(*frames),
                               lambda: numpy_min_curvature(collar, survey), repeat=5)
    report("Drillholes from pandas frames", ours, ref, "numpy min-curv")
    x, _, _ = numpy_min_curvature(collar, survey)
    t = pa.table(d.paths())
    got = t.column("x").to_numpy().reshape(HOLES, -1)[:, :STATIONS]
    err = float(np.max(np.abs(got - x)))
    ours, ref, c = alternating(lambda: d.composite(2.0, ["AU"]),
                               lambda: numpy_composite(assay, 2.0))
    report("composite 1e6 intervals to 2 m", ours, ref, "numpy cumsum",
           f"{len(c.coords)} composites, max |dx| vs numpy {err:.1e}")


if __name__ == "__main__":
    main()
