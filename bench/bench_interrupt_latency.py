"""Ctrl-C on a busy machine: four other processes spin on the CPUs while long
calls are stopped by SIGINT at two points of each, and the time from the
signal to the KeyboardInterrupt is measured. The figure to hold: within 0.5 s.

Each call runs in a child process of its own: the child builds its input, runs
the call once whole (a write replaces the file that run left, as a user's
second save does) and then GRALVEN_BENCH_RUNS times (default 3) at each point,
given as a share of the whole call or as seconds after its start; a run that
ends before its signal is timed and the point tried again with its time. The signal
comes from a separate process, so that it arrives when it would from a
terminal whether or not the call holds the interpreter lock; its time is that
process's clock, the same monotonic clock the child reads when the
KeyboardInterrupt reaches it. Each line gives the median and the largest
latency of the runs at one point, with the whole call's time beside them. The
object must stay usable and the file old or new: each child checks both.
GRALVEN_BENCH_ONLY picks cases by a comma-separated list of names. The
spinning processes are ended when the bench ends, however it ends."""

import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from common import busy_processes, latency_line  # noqa: E402

BUSY = 4

# Sleeps until the deadline each line gives, sends SIGINT to the process
# named on the command line and answers with the time it sent it.
SENDER = """
import os, sys, time
pid = int(sys.argv[1])
for line in sys.stdin:
    deadline = float(line)
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        time.sleep(min(left, 0.002) if left < 0.01 else left - 0.005)
    sent = time.monotonic()
    os.kill(pid, 2)
    print(sent, flush=True)
"""

# Shared by every child: the case defines build() returning the argument,
# call(arg) and check(arg), the points to signal at, and runs them.
CHILD = """
import json, os, subprocess, sys, time
import numpy as np
import pyarrow as pa
import gralven as g

tmp = {tmp!r}
rng = np.random.default_rng(5)
vario = g.Variogram([("spherical", 1.0, 30.0)])
{case}
arg = build()
t0 = time.monotonic()
call(arg)
whole = time.monotonic() - t0
check(arg)
sender = subprocess.Popen([sys.executable, "-c", {sender!r}, str(os.getpid())],
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
out = {{"whole": whole, "points": []}}
for point in POINTS:
    stops = []
    for _ in range({runs} + 2):
        if len(stops) == {runs}:
            break
        delay = point * whole if isinstance(point, float) else point
        started = time.monotonic()
        sender.stdin.write(f"{{time.monotonic() + delay}}\\n")
        sender.stdin.flush()
        returned = None
        try:
            call(arg)
            returned = time.monotonic()
            time.sleep(delay + 5)  # the signal is still to come
        except KeyboardInterrupt:
            ended = time.monotonic()
        sent = float(sender.stdout.readline())
        if returned is not None:
            # The call ended before the signal (the first run touched its
            # memory afresh): the point is tried again, timed from this run.
            whole = min(whole, returned - started)
            continue
        stops.append(ended - sent)
        check(arg)
    out["points"].append([str(point), stops])
sender.stdin.close()
sender.wait()
print(json.dumps(out))
"""

CASES = {
    "write_shapefile, 3e6 points": ("""
def build():
    n = 3_000_000
    xyz = rng.uniform(0, 1000, (n, 3))
    return g.PointSet(xyz, attributes={"grade": rng.normal(size=n)})
def call(p):
    g.write_shapefile(os.path.join(tmp, "points.shp"), p)
def check(p):
    assert len(g.read_shapefile(os.path.join(tmp, "points.shp")).coords) == len(p.coords)
POINTS = [0.3, 0.7]
"""),
    "SGS.to_parquet, 8e6 samples": ("""
import pyarrow.parquet as pq
def build():
    small = os.path.join(tmp, "small.parquet")
    xy = rng.uniform(0, 100, (200, 2))
    g.SGS(vario, g.Search(30.0, max_samples=8)).fit(xy, rng.normal(size=200)).to_parquet(small)
    n = 8_000_000
    xyz = rng.uniform(0, 1000, (n, 3))
    table = pa.table({"x": xyz[:, 0], "y": xyz[:, 1], "z": xyz[:, 2], "value": rng.normal(size=n),
                      "weight": pa.nulls(n, pa.float64()), "hole": pa.nulls(n, pa.float64())})
    pq.write_table(table.replace_schema_metadata(pq.read_schema(small).metadata),
                   os.path.join(tmp, "big.parquet"), compression="zstd")
    return g.SGS.from_parquet(os.path.join(tmp, "big.parquet"))
def call(s):
    s.to_parquet(os.path.join(tmp, "saved.parquet"))
def check(s):
    assert pq.read_metadata(os.path.join(tmp, "saved.parquet")).num_rows == 8_000_000
POINTS = [0.3, 1]
"""),
    "DualKriging.fit, 9,000 samples": ("""
def build():
    n = 9_000
    return g.DualKriging(g.Variogram([("spherical", 1.0, 300.0)], nugget=0.1)), \\
        rng.uniform(0, 1000, (n, 2)), rng.normal(size=n)
def call(a):
    a[0].fit(a[1], a[2])
def check(a):
    assert np.isfinite(a[0].predict(a[1][:5])).all()
POINTS = [0.3, 0.7]
"""),
    "TurningBands.simulate, 1e6 targets": ("""
def build():
    xy = rng.uniform(0, 100, (200, 2))
    return g.TurningBands(vario).fit(xy, rng.normal(size=200)), rng.uniform(0, 100, (10**6, 2))
def call(a):
    a[0].simulate(a[1], n=5)
def check(a):
    assert np.isfinite(a[0].simulate(a[1][:10], n=2).mean).all()
POINTS = [0.3, 0.7]
"""),
    "Plurigaussian.simulate, 1e5 targets": ("""
def build():
    xyz = rng.uniform(0, 100, (4000, 3))
    p = g.Plurigaussian(vario, proportions=[0.5, 0.3, 0.2]).fit(xyz, rng.integers(0, 3, 4000))
    return p, rng.uniform(0, 100, (10**5, 3))
def call(a):
    a[0].simulate(a[1], n=4, seed=1)
def check(a):
    assert len(a[0].simulate(a[1][:10], n=2, seed=1).proportions)
POINTS = [0.3, 0.7]
"""),
    "write_jpeg, 8000 x 8000 x 3": ("""
def build():
    n = 8_000
    noise = rng.integers(0, 256, (3, n * n), dtype=np.uint8)
    return g.BlockModel((0, 0, 0), (1, 1, 1), (n, n, 1),
                        attributes=pa.table({f"band_{b + 1}": noise[b] for b in range(3)}))
def call(m):
    g.write_jpeg(os.path.join(tmp, "image.jpg"), m, quality=95)
def check(m):
    assert os.path.getsize(os.path.join(tmp, "image.jpg")) > 10_000
POINTS = [0.3, 0.7]
"""),
    "write_vtk, 4.8e7 cells": ("""
def build():
    return g.BlockModel((0, 0, 0), (1, 1, 1), (400, 400, 300),
                        attributes={"v": rng.normal(size=48_000_000)})
def call(m):
    g.write_vtk(os.path.join(tmp, "cells.vti"), m)
def check(m):
    assert os.path.getsize(os.path.join(tmp, "cells.vti")) > 48_000_000
POINTS = [0.3, 0.7]
"""),
}


def run_case(name, case, runs):
    with tempfile.TemporaryDirectory() as tmp:
        code = CHILD.format(tmp=tmp, case=case, sender=SENDER, runs=runs)
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
        if out.returncode != 0:
            print(f"{name:<40} failed: {out.stderr.strip().splitlines()[-1:]}", flush=True)
            return
        result = json.loads(out.stdout.strip().splitlines()[-1])
    for point, stops in result["points"]:
        at = f"{float(point) * 100:.0f} %" if "." in point else f"{point} s"
        latency_line(name + " at " + at, stops, result["whole"], 48,
                     "" if stops else " (the call ended first)")


def main():
    runs = int(os.environ.get("GRALVEN_BENCH_RUNS", 3))
    only = [s.strip() for s in os.environ.get("GRALVEN_BENCH_ONLY", "").split(",") if s.strip()]
    with busy_processes(BUSY):
        for name, case in CASES.items():
            if only and not any(o in name for o in only):
                continue
            run_case(name, case, runs)


if __name__ == "__main__":
    main()
