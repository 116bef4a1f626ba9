import subprocess
import sys

import pytest

import gralven
from gralven import _gralven, errors

# The registration order of the module's names; the names present must keep
# this relative order.
REGISTRATION_ORDER = """
__version__ Table _conversion _same_crs _quantity set_units _unit_defaults _restore_unit_defaults
PointSet Polylines BlockModel BlockModelFile map_blocks write_parquet read_parquet read_csv write_csv
read_gslib write_gslib read_mesh write_mesh read_shapefile write_shapefile read_geojson write_geojson
read_vtk write_vtk _decode_geometries _encode_geometries read_geotiff write_geotiff read_jpeg
write_jpeg read_segy write_segy NormalScore HermiteAnamorphosis BoxCox PPMT GaussianImputer
KernelDensity GaussianMixture PCA MAF StepwiseConditional UniformConditioning Trend Declustering
detrend cell_declustering polygon_declustering despike spatial_bootstrap affine_correction
indirect_lognormal_correction upscale downscale normal_cdf normal_ppf Structure Variogram
ExperimentalVariogram VariogramSet VariogramMap VariogramVolume Coregionalization Transiogram
experimental_variogram experimental_variograms dissemination _realization_variograms variogram_map
variogram_volume experimental_transiogram change_of_support block_correlation hole_distance compare
Search HighGrade _Estimator DualKriging neighborhood_stats Cokriging DisjunctiveKriging
MultipleIndicatorKriging IndicatorSummary planned_drillholes snap_to_surface Drillholes
merge_intervals check_drillholes fix_drillholes closure clr clr_inverse alr alr_inverse ilr
ilr_inverse aitchison_distance partition_basis replace_below_detection perturbation powering
aitchison_inner_product aitchison_norm composition_center variation_matrix total_variance _outline
_tin _tin_residuals smooth_classes remove_small_units contact_distance buffer_domains Mesh MeshReport
PolygonSelector Unfold point_in_polygon polygon_distance assign_domain block_shell convex_hull
grid_surface LocalGrid LocalAnisotropy local_variogram_parameters ImplicitModel
MultivariateSimulation SGS DSS TurningBands SIS Plurigaussian gibbs localize object_training_image
correct_distribution select_realizations _realization_seed _summary_rows SimulationSummary
CategoricalSummary ImageQuilting SNESIM domains Domains uncertainty_curve required_spacing pairs
data_spacing paired_bias validate_model duplicates describe domain_change transition_matrix
describe_by grade_tonnage compare_models capping_report swath contact soft_boundary capping Capping
h_scatter correlation Categories vertical_proportions combine_proportions
CategoricalIndicatorKriging CategoricalIndicatorSummary MultigaussianKriging
training_image_consistency
""".split()


def test_registration_table_is_complete():
    assert len(REGISTRATION_ORDER) == 178
    assert len(set(REGISTRATION_ORDER)) == 178


def test_module_attributes():
    assert gralven.__version__ == "0.6.0"
    assert _gralven.__version__ == "0.6.0"
    assert _gralven.__doc__ == ""
    assert _gralven.__all__[0] == "__version__"
    assert len(set(_gralven.__all__)) == len(_gralven.__all__)
    for name in _gralven.__all__:
        assert hasattr(_gralven, name), name
        assert hasattr(gralven, name), name


def test_names_keep_registration_order():
    position = {name: i for i, name in enumerate(REGISTRATION_ORDER)}
    unknown = [n for n in _gralven.__all__ if n not in position]
    assert unknown == []
    ranks = [position[n] for n in _gralven.__all__]
    assert ranks == sorted(ranks)


def test_classes_report_the_package_and_functions_the_module():
    for name in _gralven.__all__[1:]:
        obj = getattr(_gralven, name)
        if isinstance(obj, type):
            assert obj.__module__ == "gralven", name
        else:
            assert obj.__module__ == "_gralven", name


def test_import_does_not_load_pyarrow_or_numpy_eagerly(tmp_path):
    code = "import gralven, sys; print(gralven.__version__, 'pyarrow' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True,
                         text=True, check=True)
    assert out.stdout.split() == ["0.6.0", "False"]


def test_import_starts_no_thread_and_reserves_little(tmp_path):
    # Arrow's libraries are loaded first (they start an allocator thread of
    # their own); the module itself, with the BLAS it links, adds no thread
    # and no large reservation of address space.
    code = """
import ctypes, glob, importlib.util, os
def status():
    d = dict(line.split(":", 1) for line in open("/proc/self/status"))
    return int(d["Threads"]), int(d["VmSize"].split()[0])
libs = os.path.dirname(importlib.util.find_spec("pyarrow").origin)
for name in ("arrow", "arrow_compute", "parquet"):
    ctypes.CDLL(sorted(glob.glob(os.path.join(libs, "lib%s.so.*" % name)))[0])
before = status()
import gralven
after = status()
print(before[0], after[0], after[1] - before[1])
"""
    out = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True,
                         text=True, check=True)
    threads_before, threads_after, vm_growth_kb = map(int, out.stdout.split())
    assert threads_after == threads_before
    assert vm_growth_kb < 400_000


def test_objects_a_daemon_thread_holds_at_exit_are_not_reported(tmp_path):
    # The thread still holds its objects when the interpreter ends: nanobind
    # would report them and every class as leaked. Only debug and sanitizer
    # builds keep that report.
    code = """
import threading, time
import numpy as np
import gralven

def hold():
    table = gralven.Table({"a": np.arange(3.0)})
    points = gralven.PointSet(np.zeros((2, 3)))
    started.set()
    while True:
        time.sleep(0.01)

started = threading.Event()
threading.Thread(target=hold, daemon=True).start()
started.wait()
"""
    out = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True,
                         text=True, check=True)
    assert ("leaked" in out.stderr) == _gralven._testing.leak_reports(), out.stderr


def test_error_classes_derive_from_builtins():
    assert issubclass(errors.InvalidInput, ValueError)
    assert issubclass(errors.FileError, OSError)
    assert issubclass(errors.MissingColumn, KeyError)
    for cls in (errors.InvalidInput, errors.FileError, errors.MissingColumn):
        assert issubclass(cls, errors.GralvenError)
        assert str(cls("a 'text'")) == "a 'text'"


# Executes a second module object from the extension's definition, with
# attribute writes failing for one name, and reports what the execution did.
INJECTED_FAILURE = """
import _imp, types, warnings
from gralven import _gralven

class Failing(types.ModuleType):
    def __setattr__(self, name, value):
        if name == "Polylines":
            raise LookupError("injected failure")
        super().__setattr__(name, value)

module = _imp.create_dynamic(_gralven.__spec__)
module.__class__ = Failing
try:
    _imp.exec_dynamic(module)
except BaseException as e:
    print(type(e).__name__, str(e), e.__cause__ is None, e.__context__ is None)
print(" ".join(module.__all__))
print(module.Table is _gralven.Table, module.PointSet is _gralven.PointSet)
print(hasattr(module, "Polylines"), hasattr(module, "BlockModel"))
"""


def test_failing_addition_raises_its_own_exception(tmp_path):
    out = subprocess.run([sys.executable, "-c", INJECTED_FAILURE], cwd=tmp_path,
                         capture_output=True, text=True, check=True)
    raised, names, reused, later = out.stdout.splitlines()
    # Not wrapped into an ImportError, nothing chained.
    assert raised == "LookupError injected failure True True"
    # The failing name was appended before its attribute write; nothing after it ran.
    assert names.split() == REGISTRATION_ORDER[:REGISTRATION_ORDER.index("Polylines") + 1]
    assert reused == "True True"
    assert later == "False False"


def test_classes_carry_the_package_in_their_full_type_name():
    assert repr(_gralven.PointSet) == "<class 'gralven.PointSet'>"
    with pytest.raises(AttributeError, match="^'gralven.PointSet' object has no attribute 'nope'$"):
        _gralven.PointSet([[0.0, 0.0, 0.0]]).nope


# Executes two more module objects from the extension's definition, with every
# warning an error, and reports how their names relate to the first module's.
SECOND_EXECUTION = """
import importlib.util, warnings
warnings.simplefilter("error")
from gralven import _gralven

spec = importlib.util.find_spec("gralven._gralven")
for _ in range(2):
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    assert module.__all__ == _gralven.__all__
    classes = functions = 0
    for name in module.__all__[1:]:
        mine, first = getattr(module, name), getattr(_gralven, name)
        if isinstance(first, type):
            assert mine is first, name
            classes += 1
        else:
            assert type(mine) is type(first) and mine.__module__ == "_gralven", name
            assert mine.__self__ is module, name
            assert mine.__text_signature__ == first.__text_signature__, name
            functions += 1
    assert module._testing is _gralven._testing
    print(classes > 0, functions > 0, module.normal_cdf([0.0])[0])
"""


def test_a_later_execution_reuses_the_classes(tmp_path):
    out = subprocess.run([sys.executable, "-c", SECOND_EXECUTION], cwd=tmp_path,
                         capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["True True 0.5"] * 2
