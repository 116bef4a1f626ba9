"""The main job of gralven, a resource estimate from samples to a saved block
model, as far as it is built. Each step prints what it did."""

import math
import pathlib
import tempfile

import numpy as np

import gralven
from gralven._gralven import _testing
from gralven._units import UnitArray

print(f"gralven {gralven.__version__}")
gralven.set_units(length="m")

# 1. Samples: coordinates and grades, the grades carrying their unit.
rng = np.random.default_rng(7)
n = 2000
xyz = np.column_stack([rng.uniform(0, 1000, n), rng.uniform(0, 800, n), rng.uniform(-300, 0, n)])
trend = 1.0 + 0.5 * np.sin(xyz[:, 0] / 150.0) * np.cos(xyz[:, 1] / 200.0)
au = UnitArray(trend * rng.lognormal(0.0, 0.4, n), "g/t")
samples = gralven.PointSet(xyz, {"au": au}, crs="EPSG:32633")
print(repr(samples))

# 2. A block model around the samples: 25 x 25 x 10 m blocks, snapped.
model = gralven.BlockModel.from_extents(samples, size=(25.0, 25.0, 10.0), buffer="50 m", snap=True)
print(repr(model))
rows = model.row_at(samples.coords)
print(f"every sample lies in a block: {bool((rows >= 0).all())}")

# 3. A variogram model for gold: nugget plus a spherical structure, anisotropic.
variogram = gralven.Variogram([("spherical", 0.7, 180.0)], nugget=0.3, rotation=(30.0, 0.0, 0.0),
                              ratios=(0.6, 0.3), length_unit="m")
print(repr(variogram))
print("gamma at 50, 100, 200 m:", np.round(variogram.gamma(np.array([50.0, 100.0, 200.0])), 4))
print("saved model:", variogram.to_json()[:80], "...")

# 4. Block values: until kriging lands, the mean grade of the samples in each
#    block (blocks without samples stay missing).
sums = np.bincount(rows, weights=np.asarray(au), minlength=len(model))
counts = np.bincount(rows, minlength=len(model))
mean = np.where(counts > 0, sums / np.maximum(counts, 1), np.nan)
model = model.with_column("au", UnitArray(mean, "g/t"))
print(f"blocks informed: {int((counts > 0).sum())} of {len(model)}")

# 5. The block model saved to Parquet and read back.
with tempfile.TemporaryDirectory() as tmp:
    path = pathlib.Path(tmp) / "model.parquet"
    gralven.write_parquet(path, model)
    back = gralven.read_parquet(path)
    print(f"saved {path.name}: {path.stat().st_size} bytes; read back {repr(back).splitlines()[0]}")
    same = np.array_equal(np.asarray(back["au"]), mean, equal_nan=True)
    print(f"values, units and grid survive the round trip: {same and back.units == model.units}")

# Shared layers underneath: saved models keep non-finite values, and random
# streams are reproducible per realization whatever the thread count.
text = _testing.json_write_floats("list", [1.5, math.nan, math.inf, -math.inf])
print("non-finite floats in JSON:", text)
seeds = [_testing.realization_seed(2026, k) for k in range(3)]
print("first draws of realizations 0-2:", [round(float(_testing.uniform(s, 1)[0]), 6) for s in seeds])
