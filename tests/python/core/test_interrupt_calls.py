"""Ctrl-C stops the long calls of fields, trends, transforms and block tools, and
long reads of Arrow streams."""

import json
import os
import signal
import time

import numpy as np
import pyarrow as pa
import pytest

import gralven
from gralven import (PPMT, BlockModel, GaussianMixture, HermiteAnamorphosis, LocalAnisotropy,
                     UniformConditioning, Variogram, detrend)
from gralven import _gralven as engine

RNG = np.random.default_rng(1)
# Every point within reach of every other: each location gathers all of them.
CLOUD = RNG.uniform(0, 100, (60_000, 3))
SMALL = RNG.uniform(0, 100, (300, 3))


def field():
    return LocalAnisotropy.from_points(SMALL, k=10)


def kernel_trend():
    # Wide enough that every target weighs all 5,000 samples.
    return detrend(CLOUD[:5000], CLOUD[:5000, 0], bandwidth=1e6)[0]


def sphere(n):
    p = RNG.normal(size=(n, 3))
    return p / np.linalg.norm(p, axis=1)[:, None]


# A million unit blocks; class codes scattered so every block borders others.
CUBE = BlockModel((0, 0, 0), (1, 1, 1), (100, 100, 100))
CODES = RNG.integers(0, 1000, 10**6)
TINY = BlockModel((0, 0, 0), (1, 1, 1), (6, 5, 4))
TINY_CODES = RNG.integers(0, 3, 120)
SHIFTED = BlockModel((0.5, 0.5, 0.5), (1, 1, 1), (199, 199, 199))
COARSE = BlockModel((0, 0, 0), (50, 50, 50), (4, 4, 4))


def fine():
    """Eight million unit blocks with four grades and one of five classes."""
    codes = RNG.integers(0, 5, 8 * 10**6)
    grades = {name: RNG.normal(size=8 * 10**6) for name in ("v", "w", "x", "y")}
    return BlockModel((0, 0, 0), (1, 1, 1), (200, 200, 200),
                      attributes={**grades, "c": codes}), codes


def plurigaussian():
    """A run on 4,000 samples and one on 30, three facies."""
    v = Variogram([("spherical", 1.0, 30.0)])
    made = []
    for n in (4000, 30):
        codes = RNG.integers(0, 3, n)
        made.append(gralven.Plurigaussian(v, proportions=[0.5, 0.3, 0.2]).fit(CLOUD[:n], codes))
    return made


# A ring of 20,000 vertices: each point measures against every edge.
ANGLES = np.linspace(0, 2 * np.pi, 20_000, endpoint=False)
RING = np.column_stack([50 + 40 * np.cos(ANGLES), 50 + 40 * np.sin(ANGLES)])


def density():
    return gralven.KernelDensity().fit(RNG.normal(size=10**5))


def hermite():
    return gralven.HermiteAnamorphosis(degree=100).fit(np.exp(RNG.normal(size=60)))


def disjunctive():
    values = np.exp(RNG.normal(size=60))
    anamorphosis = gralven.HermiteAnamorphosis(degree=100).fit(values)
    kriging = gralven.DisjunctiveKriging(anamorphosis, Variogram([("spherical", 1.0, 50.0)]),
                                         gralven.Search(80.0, max_samples=16))
    return kriging.fit(SMALL[:60, :2], values)


def drilled_ball():
    """200 vertical holes through a closed ball of 2,000 hull corners."""
    ball = gralven.convex_hull(sphere(2000) * 5 + [0.5, 0.5, 5.0])
    ids = np.array([f"H{i}" for i in range(200)], dtype=object)
    collars = {"HOLE_ID": ids, "X": np.linspace(-3, 3, 200), "Y": np.full(200, 0.5),
               "Z": np.full(200, 10.0)}
    survey = {"HOLE_ID": np.array([], dtype=object), "DEPTH": np.array([]),
              "AZIMUTH": np.array([]), "DIP": np.array([])}
    intervals = {"HOLE_ID": ids, "FROM": np.zeros(200), "TO": np.full(200, 10.0)}
    return gralven.Drillholes(collars, survey, intervals, hole="HOLE_ID"), ball


def ppmt():
    return PPMT(iterations=20_000, candidates=1).fit(RNG.normal(size=(200, 3)))


def deep_uc():
    # An expansion of the largest degree a fit allows, padded with zeros.
    fitted = UniformConditioning(HermiteAnamorphosis(degree=10).fit(np.exp(RNG.normal(size=500))),
                                 0.8, r_panel=0.5)
    state = json.loads(fitted.to_json())
    for key in ("point", "smu", "panel"):
        c = state[key]["coefficients"]
        state[key]["coefficients"] = c + [0.0] * (10_001 - len(c))
    return UniformConditioning.from_json(json.dumps(state))


def ipc_stream(batches):
    """An Arrow IPC stream of `batches` batches of one row, read by pyarrow's
    own code with no Python code behind it."""
    batch = pa.record_batch({"x": [1.0], "y": [2.0]})
    return pa.py_buffer(batch.schema.serialize().to_pybytes() +
                        batch.serialize().to_pybytes() * batches +
                        b"\xff\xff\xff\xff\x00\x00\x00\x00")


class CStream:
    """Another library's stream over a reader: only the C stream interface."""

    def __init__(self, reader):
        self.reader = reader

    def __arrow_c_stream__(self, requested_schema=None):
        return self.reader.__arrow_c_stream__(requested_schema)


# Each case: a builder of the object (or None), the call that would run for
# minutes or more, and a short call on the same object that must still work
# afterwards and give what it gave before.
CASES = {
    "field_from_points": (lambda: None,
                          lambda _: LocalAnisotropy.from_points(CLOUD, k=len(CLOUD)),
                          lambda _: LocalAnisotropy.from_points(SMALL, k=10).angles),
    # A window of 61 cells a side: each cell sums 226,981 gradients.
    "field_from_grid": (lambda: CUBE.with_column("v", RNG.normal(size=10**6)),
                        lambda m: LocalAnisotropy.from_grid(m, "v", window=30),
                        lambda _: LocalAnisotropy.from_grid(
                            TINY.with_column("v", np.arange(120.0) % 7), "v").angles),
    "field_smooth": (field, lambda f: f.at(CLOUD).smooth(1e9), lambda f: f.smooth(10.0).angles),
    "kernel_trend_fit": (lambda: np.linspace(1e3, 1e6, 64),
                         lambda widths: detrend(CLOUD, CLOUD[:, 0], bandwidth=widths),
                         lambda _: detrend(SMALL, SMALL[:, 0], bandwidth=[5.0, 20.0])[1]),
    "kernel_trend_predict": (kernel_trend, lambda t: t.predict(CLOUD[:, :3].repeat(50, 0)),
                             lambda t: t.predict(SMALL[:5])),
    # Seeding 60 centres among 200,000 rows, then EM over them.
    "gaussian_mixture_fit": (lambda: GaussianMixture(components=60),
                             lambda g: g.fit(RNG.normal(size=(200_000, 4))),
                             lambda g: g.to_json()),
    # Each band or cutoff sums an expansion of degree 10,000.
    "uniform_conditioning_bands": (deep_uc, lambda u: u.localized_grades(1.0, 10**7),
                                   lambda u: u.localized_grades(1.0, 3)),
    "uniform_conditioning_recovery": (deep_uc,
                                      lambda u: u.panel_recovery(1.0, np.linspace(0.1, 5.0, 10**7)),
                                      lambda u: u.panel_recovery(1.0, [1.0]).to_pandas().to_numpy()),
    "ppmt_transform": (ppmt, lambda p: p.transform(RNG.normal(size=(200_000, 3))),
                       lambda p: p.transform(SMALL[:5] / 100)),
    "ppmt_inverse": (ppmt, lambda p: p.inverse_transform(RNG.normal(size=(200_000, 3))),
                     lambda p: p.inverse_transform(SMALL[:5] / 100)),
    # Every target scans every sample.
    "hole_distance": (lambda: None,
                      lambda _: gralven.hole_distance(CLOUD.repeat(4, 0), CLOUD[:20_000],
                                                      np.arange(20_000) // 10, 3),
                      lambda _: gralven.hole_distance(SMALL[:20], SMALL, np.arange(300) // 10, 3)),
    "neighborhood_stats": (lambda: None,
                           lambda _: gralven.neighborhood_stats(CLOUD, CLOUD, CLOUD[:, 0]),
                           lambda _: gralven.neighborhood_stats(SMALL[:20], SMALL, SMALL[:, 0])
                           .to_pandas().to_numpy()),
    # Half the values tied, each searched around within a wide radius.
    "despike": (lambda: None,
                lambda _: gralven.despike(CLOUD, np.round(CLOUD[:, 0] / 10), radii=[200.0]),
                lambda _: gralven.despike(SMALL, np.round(SMALL[:, 0] / 10))),
    "polygon_declustering": (lambda: None,
                             lambda _: gralven.polygon_declustering(CLOUD, CLOUD[:, 0],
                                                                    nodes=10**6),
                             lambda _: gralven.polygon_declustering(SMALL, SMALL[:, 0],
                                                                    nodes=1000).weights),
    "kernel_density_pdf": (density, lambda d: d.pdf(CLOUD.ravel()), lambda d: d.pdf([0.0, 1.0])),
    "kernel_density_quantile": (density, lambda d: d.quantile(np.linspace(0.01, 0.99, 5000)),
                                lambda d: d.quantile([0.5])),
    "variation_matrix": (lambda: None,
                         lambda _: gralven.variation_matrix(RNG.uniform(0.1, 1.0, (20_000, 500))),
                         lambda _: gralven.variation_matrix(SMALL + 1.0)),
    # Every pair of 180,000 samples is looked at and almost none kept.
    "h_scatter": (lambda: None,
                  lambda _: gralven.h_scatter(CLOUD.repeat(3, 0), CLOUD[:, 0].repeat(3),
                                              50.0, 1e-3),
                  lambda _: gralven.h_scatter(SMALL, SMALL[:, 0], 20.0, 5.0)[2]),
    "pairs": (lambda: None,
              lambda _: gralven.pairs(CLOUD, CLOUD, 1000.0,
                                      holes=(np.zeros(len(CLOUD)), np.zeros(len(CLOUD)))),
              lambda _: gralven.pairs(SMALL, SMALL[::-1], 10.0).to_pandas().to_numpy()),
    # One cell of crowded points: each pair of them is compared.
    "duplicates": (lambda: None, lambda _: gralven.duplicates(np.zeros((200_000, 3)), tolerance=1.0),
                   lambda _: gralven.duplicates(np.repeat(SMALL[:5], 2, 0))[1]),
    "polygon_distance": (lambda: None,
                         lambda _: gralven.polygon_distance(CLOUD.repeat(10, 0), RING),
                         lambda _: gralven.polygon_distance(SMALL, RING[::100])),
    "spatial_bootstrap": (
        lambda: Variogram([("spherical", 1.0, 30.0)]),
        lambda v: gralven.spatial_bootstrap(CLOUD[:6000], CLOUD[:6000, 0], v, n=10**6),
        lambda v: gralven.spatial_bootstrap(SMALL, SMALL[:, 0], v, n=5).to_pandas().to_numpy()),
    # Each value inverts a Hermite expansion of degree 100.
    "hermite_transform": (hermite, lambda h: h.transform(np.exp(RNG.normal(size=3 * 10**6))),
                          lambda h: h.transform(SMALL[:5, 0])),
    # Each of 3 million samples inverts a Hermite expansion of degree 100; the
    # stopped fit keeps the samples of the last one.
    "disjunctive_kriging_fit": (disjunctive,
                                lambda d: d.fit(RNG.uniform(0, 100, (3 * 10**6, 2)),
                                                np.exp(RNG.normal(size=3 * 10**6))),
                                lambda d: d.predict(SMALL[:5, :2])),
    # Ten million solid tests down each hole.
    "mesh_intervals": (drilled_ball, lambda d: d[0].mesh_intervals(d[1], step=1e-6),
                       lambda d: d[0].mesh_intervals(d[1], step=0.1).to_pandas().to_numpy()),
    # Points on a sphere are all hull corners: each one scans every face so far.
    "convex_hull": (lambda: None, lambda _: gralven.convex_hull(sphere(200_000)),
                    lambda _: gralven.convex_hull(SMALL).coords),
    # The triangulation itself cannot stop; the residual of each of the
    # 180,000 points (a surface through its neighbours) can.
    "tin_residuals": (lambda: None,
                      lambda _: engine._tin_residuals(CLOUD.repeat(3, 0)
                                                      + RNG.normal(size=(180_000, 3))),
                      lambda _: engine._tin_residuals(SMALL)),
    "smooth_classes": (lambda: None,
                       lambda _: gralven.smooth_classes(CUBE, CODES, window=(41, 41, 41)),
                       lambda _: gralven.smooth_classes(TINY, TINY_CODES, window=(3, 3, 3))),
    "contact_distance": (lambda: None, lambda _: gralven.contact_distance(CUBE, CODES),
                         lambda _: gralven.contact_distance(TINY, TINY_CODES)),
    "remove_small_units": (
        fine,
        lambda f: gralven.remove_small_units(f[0], f[1], min_blocks=10**6),
        lambda _: gralven.remove_small_units(TINY, TINY_CODES, min_blocks=3)),
    # The sweeps of the Gibbs sampler, and a plurigaussian run whose Gibbs
    # precision matrix alone takes a while to build.
    "gibbs": (lambda: Variogram([("spherical", 1.0, 30.0)]),
              lambda v: gralven.gibbs(CLOUD[:2000], np.tile([-1.0, 1.0], (2000, 1)), v,
                                      iterations=10**6),
              lambda v: gralven.gibbs(SMALL[:20], np.tile([-1.0, 1.0], (20, 1)), v, seed=2)),
    "plurigaussian": (plurigaussian,
                      lambda p: p[0].simulate(TINY, n=4, seed=1),
                      lambda p: p[1].simulate(TINY, n=2, seed=1).proportions),
    "regularize": (fine, lambda f: f[0].regularize(SHIFTED),
                   lambda f: np.asarray(f[0].regularize(COARSE).attributes["v"])),
    # Seconds of reading, a batch at a time, read as pyarrow's reader and as
    # another library's C stream.
    "pyarrow stream": (lambda: ipc_stream(500_000),
                       lambda b: gralven.Table(pa.ipc.open_stream(b)),
                       lambda _: gralven.Table(pa.ipc.open_stream(ipc_stream(3)))["y"]),
    "C stream": (lambda: ipc_stream(500_000),
                 lambda b: gralven.Table(CStream(pa.ipc.open_stream(b))),
                 lambda _: gralven.Table(CStream(pa.ipc.open_stream(ipc_stream(3))))["y"]),
}


@pytest.mark.parametrize("name", list(CASES))
def test_ctrl_c_stops_a_long_call(name):
    build, long_call, short_call = CASES[name]
    obj = build()
    before = np.asarray(short_call(obj))

    def interrupt(signum, frame):
        raise KeyboardInterrupt

    # A timer signal reaches the process as Ctrl-C does, whichever thread
    # holds the interpreter lock: calls that keep the lock must stop too.
    previous = signal.signal(signal.SIGALRM, interrupt)
    sent = time.monotonic() + 0.3
    signal.setitimer(signal.ITIMER_REAL, 0.3)
    try:
        with pytest.raises(KeyboardInterrupt):
            long_call(obj)
        raised = time.monotonic()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    # Well under a second on an idle machine; the margin is for loaded ones.
    assert raised - sent < 2.0
    # The interruption leaves nothing behind: the next call gives what it gave before.
    np.testing.assert_array_equal(np.asarray(short_call(obj)), before)


# ---- after a stream is read: joining its batches, gathering coordinates ---------------

# Eight batches of ten points, and what a whole read of them gives.
STREAM_SCHEMA = pa.schema({"x": pa.float64(), "y": pa.float64()})
STREAM_BATCHES = [pa.record_batch({"x": np.arange(10.0) + 10 * k, "y": -np.arange(10.0) - 10 * k},
                                  schema=STREAM_SCHEMA) for k in range(8)]
STREAM_XY = np.column_stack([np.arange(80.0), -np.arange(80.0)])


def reader():
    return pa.RecordBatchReader.from_batches(STREAM_SCHEMA, iter(STREAM_BATCHES))


# Made beforehand: reading its coordinates looks at the flag too.
EIGHTY = gralven.PointSet(np.zeros((80, 3)))


def values_of(stream):
    return np.asarray(EIGHTY.with_column("v", stream)["v"])


# Each case: the call (whatever is left of the work once the batches are in:
# a join, the gathering of coordinates, or both) on a stream made afresh, and
# its result as an array.
AFTER_THE_READ = {
    "Table of a reader": lambda: np.asarray(gralven.Table(reader())["x"]),
    "Table of a C stream": lambda: np.asarray(gralven.Table(CStream(reader()))["x"]),
    "Table of a pyarrow Table": lambda: np.asarray(gralven.Table(pa.Table.from_batches(STREAM_BATCHES))["x"]),
    "PointSet of a reader": lambda: gralven.PointSet(reader()).coords,
    "PointSet of a C stream": lambda: gralven.PointSet(CStream(reader())).coords,
    "PointSet.from_table of a reader": lambda: gralven.PointSet.from_table(reader(), x="x", y="y").coords,
    "values of a chunked array": lambda: values_of(pa.chunked_array([b.column(0) for b in STREAM_BATCHES])),
}
WHOLE = {name: (STREAM_XY[:, 0] if name.startswith("Table") or name.startswith("values") else
                np.column_stack([STREAM_XY, np.zeros(80)])) for name in AFTER_THE_READ}


@pytest.mark.parametrize("look", [1, 5])
@pytest.mark.parametrize("name", list(AFTER_THE_READ))
def test_ctrl_c_after_a_stream_is_read_stops_the_rest_of_the_call(name, look):
    # The engine's flag rises at a given look, as the watcher raises it when
    # Ctrl-C comes: the first, at the start of the work, or one part way.
    engine._testing.interrupt_at_look(look)
    try:
        with pytest.raises(KeyboardInterrupt):
            AFTER_THE_READ[name]()
    finally:
        engine._testing.interrupt_at_look(0)
    # The flag went down with the call, and nothing of it is left: the same
    # call gives the whole result.
    np.testing.assert_array_equal(AFTER_THE_READ[name](), WHOLE[name])


# ---- the long form of polylines --------------------------------------------------------

# 200,000 vertices of 500 lines whose rows interleave, so that the rows of a
# line come together only when the table is read.
LONG_FORM = pa.table({"line": np.arange(200_000) % 500, "x": np.arange(200_000.0),
                      "y": -np.arange(200_000.0), "z": np.zeros(200_000)})


def long_form_vertices():
    lines = gralven.Polylines.from_table(LONG_FORM, feature="line", x="x", y="y", z="z")
    return np.concatenate(lines.parts)


def test_ctrl_c_stops_reading_polylines_at_every_look():
    whole = long_form_vertices()
    np.testing.assert_array_equal(whole[:400, 0], np.arange(0, 200_000, 500))
    # Every look the work makes at the flag stops it: reading the
    # coordinates, grouping rows by line and gathering the vertices.
    stopped = 0
    for look in range(1, 100):
        engine._testing.interrupt_at_look(look)
        try:
            long_form_vertices()
        except KeyboardInterrupt:
            stopped += 1
            continue
        finally:
            engine._testing.interrupt_at_look(0)
        break
    assert stopped >= 8, stopped
    # Nothing of an interrupted call is left behind.
    np.testing.assert_array_equal(long_form_vertices(), whole)
