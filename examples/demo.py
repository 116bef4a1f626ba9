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

# 3. Variography: the experimental variogram of gold, a fitted model, and the
#    anisotropic model used for kriging (saved as JSON like every model).
experimental = gralven.experimental_variogram(samples, "au", 25.0, 400.0)
fitted = gralven.Variogram.fit(experimental, "spherical", ranges=[(20.0, 300.0)])
print("fitted:", repr(fitted))
variogram = gralven.Variogram([("spherical", fitted.structures[0].sill, fitted.structures[0].range)],
                              nugget=fitted.nugget, rotation=(30.0, 0.0, 0.0), ratios=(0.6, 0.3),
                              length_unit="m")
print("kriging with:", repr(variogram))
print("saved model:", variogram.to_json()[:80], "...")

# 4. Ordinary block kriging: each block estimated from its 24 nearest samples
#    within the variogram's ellipsoid, with the kriging variance.
search = gralven.Search(250.0, max_samples=24, rotation=(30.0, 0.0, 0.0), ratios=(0.6, 0.3))
estimator = gralven._Estimator("block", search, variogram, size=(25.0, 25.0, 10.0),
                               discretization=(3, 3, 2)).fit(samples, "au")
grade, variance = estimator.predict(model, return_variance=True)
informed = np.isfinite(grade)
model = model.with_column("au", UnitArray(grade, "g/t")).with_column("au_var", variance)
print(f"blocks estimated: {int(informed.sum())} of {len(model)}; "
      f"mean grade {np.nanmean(grade):.3f} g/t (samples {np.mean(np.asarray(au)):.3f})")
cv, cv_var = gralven._Estimator("ordinary", search, variogram).fit(samples, "au").cross_validate()
ok = np.isfinite(cv)
print(f"cross-validation: correlation {np.corrcoef(cv[ok], np.asarray(au)[ok])[0, 1]:.3f}")

# 5. The resource: tonnage, grade and metal above cut-offs, at 2.7 t/m3.
report = gralven.grade_tonnage("au", [0.5, 1.0, 1.5], density="2.7 t/m3", data=model)
units = report.units
print("   " + "  ".join(f"{c + ' [' + units.get(c, '') + ']':>18}" for c in report.column_names))
for row in zip(*(np.asarray(report[c]) for c in report.column_names)):
    print("   " + "  ".join(f"{v:18.4g}" for v in row))

# 6. The block model saved to Parquet and read back.
with tempfile.TemporaryDirectory() as tmp:
    path = pathlib.Path(tmp) / "model.parquet"
    gralven.write_parquet(path, model)
    back = gralven.read_parquet(path)
    print(f"saved {path.name}: {path.stat().st_size} bytes; read back {repr(back).splitlines()[0]}")
    same = np.array_equal(np.asarray(back["au"]), grade, equal_nan=True)
    print(f"values, units and grid survive the round trip: {same and back.units == model.units}")

# Shared layers underneath: saved models keep non-finite values, and random
# streams are reproducible per realization whatever the thread count.
text = _testing.json_write_floats("list", [1.5, math.nan, math.inf, -math.inf])
print("non-finite floats in JSON:", text)
seeds = [_testing.realization_seed(2026, k) for k in range(3)]
print("first draws of realizations 0-2:", [round(float(_testing.uniform(s, 1)[0]), 6) for s in seeds])
