"""Co-located samples: the check every fit makes for samples at one location,
and what it leaves behind for the next large call.

duplicates of 4·10^6 3-D points (one in ten repeats another row) against
numpy.unique(axis=0, return_inverse=True, return_counts=True) on the same
rows; OrdinaryKriging.fit of those samples against that NumPy time; the first
predict after such a fit against the second; the first SGS.to_parquet after
fitting 8·10^6 samples against the second. Each case runs in a fresh child
process, so no case inherits another's heap."""

import json
import subprocess
import sys

from common import report

SETUP = """
import json, os, sys, tempfile, time
import numpy as np
import gralven as g
from gralven.estimation import OrdinaryKriging
rng = np.random.default_rng(7)
def samples(n):
    xyz = rng.uniform(0, 1000, (n, 3))
    xyz[rng.integers(0, n, n // 10)] = xyz[rng.integers(0, n, n // 10)]
    return xyz, rng.normal(size=n)
def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out
vario = g.Variogram([("spherical", 1.0, 50.0)], nugget=0.1)
"""

CASES = {
    "numpy": """
xyz, _ = samples(4_000_000)
t, _ = timed(lambda: np.unique(xyz, axis=0, return_inverse=True, return_counts=True))
out = {"time": t}
""",
    "duplicates": """
xyz, _ = samples(4_000_000)
t, (table, group) = timed(lambda: g.duplicates(xyz))
out = {"time": t, "groups": int(table.num_rows)}
""",
    "kriging": """
import warnings
xyz, values = samples(4_000_000)
targets = rng.uniform(0, 1000, (100_000, 3))
k = OrdinaryKriging(vario, g.Search(60.0, max_samples=16))
with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    fit, _ = timed(lambda: k.fit(xyz, values))
first, _ = timed(lambda: k.predict(targets))
second, _ = timed(lambda: k.predict(targets))
out = {"fit": fit, "first": first, "second": second}
""",
    "sgs": """
import warnings
xyz, values = samples(8_000_000)
s = g.SGS(vario, g.Search(30.0, max_samples=8))
with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    fit, _ = timed(lambda: s.fit(xyz, values))
with tempfile.TemporaryDirectory() as tmp:
    path = os.path.join(tmp, "sgs.parquet")
    first, _ = timed(lambda: s.to_parquet(path))
    second, _ = timed(lambda: s.to_parquet(path))
out = {"fit": fit, "first": first, "second": second}
""",
}


def run(name):
    code = SETUP + CASES[name] + "\nprint(json.dumps(out))\n"
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"{name}: {done.stderr.strip().splitlines()[-1:]}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def first_line(name, first, second):
    ratio = first / second if second > 0 else float("inf")
    print(f"{name:<48} first {first * 1e3:10.2f} ms   second {second * 1e3:10.2f} ms   "
          f"first/second {ratio:6.2f}", flush=True)


def main():
    numpy = run("numpy")["time"]
    ours = run("duplicates")
    report("duplicates, 4e6 points", ours["time"], numpy, "numpy.unique",
           f"{ours['groups']} groups")
    kriging = run("kriging")
    report("OrdinaryKriging.fit, 4e6 samples", kriging["fit"], numpy, "numpy.unique")
    first_line("OrdinaryKriging.predict after the fit, 1e5", kriging["first"], kriging["second"])
    sgs = run("sgs")
    print(f"{'SGS.fit, 8e6 samples':<48} gralven {sgs['fit'] * 1e3:10.2f} ms", flush=True)
    first_line("SGS.to_parquet after the fit, 8e6 samples", sgs["first"], sgs["second"])


if __name__ == "__main__":
    main()
