"""The main job of gralven, a resource estimate: drillholes are desurveyed and
composited, a variogram is fitted, blocks are kriged, the resource is reported
above cut-offs and the block model is saved. Each step prints what it did."""

import math
import pathlib
import tempfile

import numpy as np

import gralven
from gralven._gralven import _testing
from gralven._units import UnitArray
from gralven.estimation import BlockKriging, OrdinaryKriging

print(f"gralven {gralven.__version__}")
gralven.set_units(length="m")

# 1. Drillholes: collars on a 100 m grid, inclined holes, 1 m gold assays.
#    Desurveyed by minimum curvature (dip positive downward) and composited
#    to 2 m.
rng = np.random.default_rng(7)
ids, cx, cy = [], [], []
for i, x in enumerate(np.arange(50.0, 1000.0, 100.0)):
    for j, y in enumerate(np.arange(50.0, 800.0, 100.0)):
        ids.append(f"DH{i:02d}{j:02d}")
        cx.append(x + rng.normal(0, 5))
        cy.append(y + rng.normal(0, 5))
n_holes, depth = len(ids), 300.0
collar = {"hole": ids, "x": cx, "y": cy, "z": np.zeros(n_holes)}
survey = {"hole": ids * 2, "at": [0.0] * n_holes + [depth] * n_holes,
          "azimuth": [30.0] * (2 * n_holes), "dip": [70.0] * n_holes + [65.0] * n_holes}  # positive down
starts = np.arange(0.0, depth, 1.0)
assay_hole = np.repeat(ids, len(starts)).tolist()
froms = np.tile(starts, n_holes)
# Grades follow a smooth field along the holes' paths (approximated here by
# the collar position and depth) times lognormal noise.
xs = np.repeat(cx, len(starts)) + froms * np.cos(np.radians(70)) * np.sin(np.radians(30))
ys = np.repeat(cy, len(starts)) + froms * np.cos(np.radians(70)) * np.cos(np.radians(30))
field = 1.0 + 0.5 * np.sin(xs / 150.0) * np.cos(ys / 200.0)
assays = {"hole": assay_hole, "from": froms, "to": froms + 1.0,
          "au": UnitArray(field * rng.lognormal(0.0, 0.5, froms.size), "g/t")}
holes = gralven.Drillholes(collar, survey, assays, hole="hole", x="x", y="y", z="z", at="at",
                           azimuth="azimuth", dip="dip", from_="from", to="to", length_unit="m")
print(repr(holes).splitlines()[0])
samples = holes.composite(2.0, ["au"])
print(repr(samples).splitlines()[0], "units:", samples.units.get("au"))
au = samples["au"]

# 2. A block model around the samples: 25 x 25 x 10 m blocks, snapped.
model = gralven.BlockModel.from_extents(samples, size=(25.0, 25.0, 10.0), buffer="50 m", snap=True)
print(repr(model))
rows = model.row_at(samples.coords)
print(f"every composite lies in a block: {bool((rows >= 0).all())}")

# 3. Variography: the experimental variogram of gold, a fitted model, and the
#    anisotropic model used for kriging (saved as JSON like every model).
experimental = gralven.experimental_variogram(samples, "au", 10.0, 300.0)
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
estimator = BlockKriging(variogram, search, size=(25.0, 25.0, 10.0),
                         discretization=(3, 3, 2)).fit(samples, "au")
print("estimator:", repr(estimator))
grade, variance = estimator.predict(model, return_variance=True)
informed = np.isfinite(grade)
# The estimates keep the samples' unit (g/t), the variances its square.
model = model.with_column("au", grade).with_column("au_var", variance)
print(f"blocks estimated: {int(informed.sum())} of {len(model)}; "
      f"mean grade {np.nanmean(grade):.3f} g/t (samples {np.mean(np.asarray(au)):.3f})")
cv, cv_var = OrdinaryKriging(variogram, search).fit(samples, "au").cross_validate()
ok = np.isfinite(cv)
print(f"cross-validation: correlation {np.corrcoef(cv[ok], np.asarray(au)[ok])[0, 1]:.3f}")

# 5. The resource: tonnage, grade and metal above cut-offs, at 2.7 t/m3.
report = gralven.grade_tonnage("au", [0.5, 1.0, 1.5], density="2.7 t/m3", data=model)
units = report.units
print("   " + "  ".join(f"{c + ' [' + units.get(c, '') + ']':>18}" for c in report.column_names))
for row in zip(*(np.asarray(report[c]) for c in report.column_names)):
    print("   " + "  ".join(f"{v:18.4g}" for v in row))

# 5b. Uncertainty: 20 realizations by sequential Gaussian simulation on the
#     shared multigrid path (one kriging plan per block for a whole batch),
#     summarized per block and as grade-tonnage quantiles over realizations.
sgs = gralven.SGS(gralven.Variogram([("spherical", 0.6, 300.0)], nugget=0.4,
                                    rotation=(30.0, 0.0, 0.0), ratios=(0.6, 0.3), length_unit="m"),
                  search).fit(samples, "au")
sim = sgs.simulate(model, n=20, seed=7, cutoffs=["1 g/t"], grade_tonnage_cutoffs=[0.5, 1.0],
                   density="2.7 t/m3")
p_above = np.asarray(sim.probability_above)[:, 0]
print(f"simulation: mean of block means {np.nanmean(sim.mean):.3f} g/t; "
      f"{int((p_above > 0.9).sum())} blocks above 1 g/t with probability > 0.9")
gt = sim.grade_tonnage()
above = np.asarray(gt["cutoff"]) == 1.0
print(f"   P10/P50/P90 tonnage above 1 g/t [{gt.units.get('tonnage', '')}]:",
      [f"{t:.4g}" for t in np.asarray(gt["tonnage"])[above]])
model = model.with_column("p_above_1", p_above)

# 6. The block model saved to Parquet and read back.
with tempfile.TemporaryDirectory() as tmp:
    path = pathlib.Path(tmp) / "model.parquet"
    gralven.write_parquet(path, model)
    back = gralven.read_parquet(path)
    print(f"saved {path.name}: {path.stat().st_size} bytes; read back {repr(back).splitlines()[0]}")
    same = np.array_equal(np.asarray(back["au"]), grade, equal_nan=True)
    print(f"values, units and grid survive the round trip: {same and back.units == model.units}"
          f" (units {back.units})")
    vti = pathlib.Path(tmp) / "model.vti"
    gralven.write_vtk(vti, model)
    print(f"for viewers: {vti.name}, {vti.stat().st_size} bytes of VTK image data")

# Shared layers underneath: saved models keep non-finite values, and random
# streams are reproducible per realization whatever the thread count.
text = _testing.json_write_floats("list", [1.5, math.nan, math.inf, -math.inf])
print("non-finite floats in JSON:", text)
seeds = [_testing.realization_seed(2026, k) for k in range(3)]
print("first draws of realizations 0-2:", [round(float(_testing.uniform(s, 1)[0]), 6) for s in seeds])
