"""The type stub lets a type checker refuse what fails at run time."""

import ast
import pathlib
import subprocess
import sys

import pytest
from mypy_env import mypy_env

import gralven

CODE = '''\
import gralven
from gralven import BlockModel, PointSet, Trend, MeshReport

BlockModel((0, 0, 0), (1, 1, 1), (2, 2, 2))
Trend()
MeshReport(1)

class Points(PointSet):
    pass

class Blocks(BlockModel):
    pass
'''


def mypy_errors(tmp_path, code, *options):
    """The lines mypy flags in `code`, checked against the built stub and the
    package's own annotations, and its output."""
    pytest.importorskip("mypy")
    stub = pathlib.Path(gralven.__file__).parent / "_gralven.pyi"
    assert stub.exists()
    src = tmp_path / "use.py"
    src.write_text(code, encoding="utf-8")
    out = subprocess.run(
        [sys.executable, "-m", "mypy", "--follow-imports=silent", "--no-error-summary",
         "--cache-dir", str(tmp_path / "cache"), *options, str(src)],
        cwd=tmp_path, env=mypy_env(),
        capture_output=True, text=True)
    lines = {int(line.split(":")[1]) for line in out.stdout.splitlines()
             if ": error:" in line and pathlib.Path(line.split(":")[0]).name == src.name}
    return lines, out


def test_a_type_checker_refuses_missing_constructors_and_final_classes(tmp_path):
    lines, out = mypy_errors(tmp_path, CODE)
    # Trend() and MeshReport(1) have no constructor; PointSet cannot be subclassed.
    assert lines == {5, 6, 8}, out.stdout + out.stderr


def test_the_stub_agrees_with_the_run_time_behaviour():
    text = (pathlib.Path(gralven.__file__).parent / "_gralven.pyi").read_text(encoding="utf-8")
    module = gralven._gralven
    for name in module.__all__[1:]:
        cls = getattr(module, name)
        if not isinstance(cls, type):
            continue
        block = text[text.index(f"\nclass {name}"):]
        block = block[: block.find("\nclass ", 1) if "\nclass " in block[1:] else len(block)]
        final = text[: text.index(f"\nclass {name}")].endswith("@final")
        try:
            type("Sub", (cls,), {})
            assert not final, name
        except TypeError:
            assert final, name
        try:
            cls()
            constructible = True
        except TypeError as e:
            constructible = "no constructor" not in str(e)
        except Exception:
            constructible = True
        assert ("no_constructor" in block) == (not constructible), name


def stub_returns():
    """The return annotation of every definition in the stub, by qualified name."""
    tree = ast.parse((pathlib.Path(gralven.__file__).parent / "_gralven.pyi").read_text(encoding="utf-8"))
    out = {}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            out[node.name] = ast.unparse(node.returns)
        elif isinstance(node, ast.ClassDef):
            for item in node.body:
                if isinstance(item, ast.FunctionDef) and not any(
                        ast.unparse(d).endswith(".setter") for d in item.decorator_list):
                    out[f"{node.name}.{item.name}"] = ast.unparse(item.returns)
    return out


FLOATS = "numpy.typing.NDArray[numpy.float64]"


@pytest.mark.parametrize("qualified, annotation", [
    # Static methods, methods and properties of the containers.
    ("BlockModel.from_extents", "BlockModel"),
    ("BlockModel.subblocked", "BlockModel"),
    ("BlockModel.filter", "BlockModel"),
    ("BlockModel.to_table", "Table"),
    ("BlockModel.row_at", "numpy.typing.NDArray[numpy.int64]"),
    ("BlockModel.coords", FLOATS),
    ("BlockModel.index", "numpy.typing.NDArray[numpy.uint64] | None"),
    ("BlockModel.crs", "str | None"),
    ("PointSet.bounds", "tuple[list[float], list[float]] | None"),
    ("PointSet.attributes", "Table"),
    ("Mesh.triangles", "numpy.typing.NDArray[numpy.int64]"),
    ("BlockModelFile.chunks", "Iterator[BlockModel]"),
    # Module functions of several domains, readers and writers.
    ("read_csv", "Table"),
    ("write_csv", "None"),
    ("read_parquet", "Table | PointSet | Polylines | BlockModel"),
    ("read_mesh", "Mesh"),
    ("clr", FLOATS),
    ("total_variance", "float"),
    ("assign_domain", f"tuple[list[str], {FLOATS}]"),
    ("despike", f"{FLOATS} | Table"),
    # Properties of fitted objects and results.
    ("ExperimentalVariogram.lags", FLOATS),
    ("VariogramSet.__getitem__", "ExperimentalVariogram | list[ExperimentalVariogram] | None"),
    ("PCA.components_", FLOATS),
    ("Search.high_grade", "HighGrade | None"),
    ("_Estimator.variogram", "Variogram | None"),
    ("SimulationSummary.cutoffs", "list[float]"),
    ("Categories.__eq__", "bool"),
    # Estimates and simulated values: a UnitArray when the values have a unit.
    ("_Estimator.cross_validate", f"tuple[{FLOATS}, {FLOATS}]"),
    ("DualKriging.predict", f"UnitArray | {FLOATS}"),
    ("DisjunctiveKriging.predict_tonnage", "UnitArray"),
    ("MultipleIndicatorKriging.cross_validate", "IndicatorCrossValidation"),
    ("CategoricalIndicatorKriging.cross_validate", "CategoricalCrossValidation"),
    ("SimulationSummary.mean", f"UnitArray | {FLOATS}"),
    ("SimulationSummary.realizations", f"UnitArray | {FLOATS} | None"),
])
def test_the_stub_names_what_comes_back(qualified, annotation):
    assert stub_returns()[qualified] == annotation


# Each marked line is wrong only if the checker knows the returned type; the
# rest passes the strictest check, also the calls of the annotated Python code.
TYPED = '''\
import numpy as np
import gralven
from gralven import BlockModel, PointSet

pts = PointSet(np.zeros((3, 3)), {"au": np.ones(3)})
bm = BlockModel.from_extents(pts, size=(1.0, 1.0, 1.0))
bm.no_such_method()
n: int = bm.coords
text: str = gralven.read_csv("a.csv")
ev = gralven.experimental_variogram(pts, "au", 1.0, 2.0)
v = gralven.Variogram.fit(ev)
v.gamma(np.array([1.0])).shape
total: float = float(bm.filter(bm.coords[:, 2] > 0).volumes.sum())
radius: str = gralven.Search(1.0).high_grade
for chunk in gralven.BlockModelFile("a.parquet").chunks():
    chunk.coords.shape
from gralven._units import UnitArray
grades = UnitArray(np.array([0.5, 1.2]), "g/t")
grades.fill(UnitArray(1e-4, "%"))
grades[0] = 2.0
label: str | None = grades.unit
grades.unit = "ppm"
count: int = grades.unit
values = grades.values + grades.round(1) + grades.std() + grades[grades.argsort()]
doubled: str | None = (grades * 2.0).unit
first_two: str | None = grades[:2].unit
shifted: str | None = (1.0 - grades[grades > 1.0]).unit
squares: str | None = (grades * grades).unit
above: str | None = (grades > 1.0).unit
from numpy.typing import NDArray
from gralven.estimation import IndicatorCrossValidation, OrdinaryKriging
ok = OrdinaryKriging(v, gralven.Search(50.0)).fit(pts, "au")
def estimates() -> NDArray[np.float64]:
    return ok.predict(bm)
variances: NDArray[np.float64] = ok.predict(bm, return_variance=True)[1]
diagnostics: gralven.Table = ok.predict(bm, diagnostics=True)
ok.predict(bm).unit
reestimated, errors = ok.cross_validate()
reestimated.unit
def proportions(dk: gralven.DisjunctiveKriging) -> str | None:
    return dk.predict_tonnage(bm, 1.0).unit
def dual(dk: gralven.DualKriging) -> NDArray[np.float64]:
    return dk.predict(bm)
def checked(mik: gralven.MultipleIndicatorKriging) -> IndicatorCrossValidation:
    return mik.cross_validate()
def e_type(sgs: gralven.SGS) -> NDArray[np.float64]:
    return sgs.simulate(bm, n=10).mean
'''


def test_a_type_checker_sees_what_comes_back(tmp_path):
    lines, out = mypy_errors(tmp_path, TYPED, "--strict")
    # Estimates are a UnitArray only when the values have a unit: .unit of
    # one that may be plain is refused, as of a product or a comparison.
    assert lines == {7, 8, 9, 14, 23, 28, 29, 37, 39}, out.stdout + out.stderr


def test_a_type_checker_sees_masks_and_index_arrays_select_a_unit_array(tmp_path):
    code = '''\
import numpy as np
from gralven._units import UnitArray
grades = UnitArray(np.array([0.5, 1.2]), "g/t")
above: int = grades[grades > 1.0].unit
picked: int = grades[np.flatnonzero(grades > 1.0)].unit
first: int = grades[0]
kept: str | None = grades[grades > 1.0].unit
'''
    lines, out = mypy_errors(tmp_path, code, "--strict")
    # .unit of a selection is text, not an int; one element is a plain scalar.
    assert lines == {4, 5}, out.stdout + out.stderr
