"""The main job of gralven, a resource estimate from samples to a saved block
model, as far as it is built. Each step prints what it did."""

import math

import numpy as np

import gralven
from gralven._units import UnitArray
from gralven._gralven import _testing

print(f"gralven {gralven.__version__}")

# 1. Samples arrive as a table; units travel with the columns.
rng = np.random.default_rng(7)
n = 500
samples = gralven.Table({
    "x": rng.uniform(0, 1000, n),
    "y": rng.uniform(0, 1000, n),
    "z": rng.uniform(-200, 0, n),
    "au": UnitArray(rng.lognormal(0.0, 0.8, n), "g/t"),
})
print(repr(samples))
print("units:", samples.units)

# 2. Anisotropy frames: the major, semi-major and minor axes of an ellipsoid
#    at azimuth 30, dip 20, rake 10.
axes = _testing.rotation_matrix(30.0, 20.0, 10.0)
for name, row in zip(("major", "semi-major", "minor"), axes):
    print(f"{name:>10}: ({row[0]:+.4f}, {row[1]:+.4f}, {row[2]:+.4f})")

# 3. Saved models keep non-finite values: NaN and infinities survive JSON.
text = _testing.json_write_floats("list", [1.5, math.nan, math.inf, -math.inf])
print("saved floats:", text, "->", _testing.json_read_floats("list", text))

# 4. Reproducible random streams: realization k of seed s has its own stream,
#    whatever the number of threads.
seeds = [_testing.realization_seed(2026, k) for k in range(3)]
print("realization seeds:", seeds)
print("first draws:", [round(float(_testing.uniform(s, 1)[0]), 6) for s in seeds])
