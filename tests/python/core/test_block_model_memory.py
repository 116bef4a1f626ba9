"""Per-row arrays of a block model are refused up front when they cannot fit
in the available memory, instead of failing deep inside the allocation."""

import os
import subprocess
import sys
import zlib

import numpy as np
import pyarrow as pa
import pytest

import gralven
import gralven._memory
from gralven import BlockModel, PointSet, Search, block_shell, data_spacing, neighborhood_stats
from gralven.errors import InvalidInput
import tiff_bytes

# (what the message names, bytes per row, the call)
CASES = [
    ("volumes", 8, lambda m: m.volumes),
    ("bounds", 192, lambda m: m.bounds),
    ("corners", 192, lambda m: m.corners),
    ("a table", 48, lambda m: m.to_table()),
    ("a table", 48, lambda m: pa.table(m)),
    ("block_shell", 72, block_shell),
]


@pytest.mark.parametrize("what, per_row, call", CASES, ids=[c[0] + str(i) for i, c in enumerate(CASES)])
def test_per_row_arrays_beyond_available_memory_are_refused(what, per_row, call, monkeypatch):
    m = BlockModel((0, 0, 0), (1, 1, 1), (10**5, 10**5, 1))  # 10^10 blocks, no rows built
    monkeypatch.setattr(gralven._memory, "available", lambda: 50_000_000)
    need = per_row * 10**10 / 1e9
    with pytest.raises(InvalidInput, match=rf"^{what} of 10000000000 blocks needs {need:.1f} GB of memory, "
                                           r"more than the 50\.0 MB available; "):
        call(m)


def test_a_model_that_fits_is_not_refused(monkeypatch):
    m = BlockModel((0, 0, 0), (2, 2, 2), (300, 300, 10))  # 900 000 blocks, some 170 MB of corners
    monkeypatch.setattr(gralven._memory, "available", lambda: 10**12)
    corners = m.corners
    assert corners.shape == (900_000, 8, 3)
    assert m.bounds == ([0.0, 0.0, 0.0], [600.0, 600.0, 20.0])
    np.testing.assert_array_equal(m.volumes[:3], [8.0, 8.0, 8.0])


XY = np.random.default_rng(0).uniform(0, 100, (40, 2))


# Any use of a model as points builds its centroids first.
@pytest.mark.parametrize("call", [
    PointSet,
    lambda m: data_spacing(m, XY, Search(30.0, max_samples=8)),
    lambda m: neighborhood_stats(m, XY, np.ones(40)),
], ids=["PointSet", "data_spacing", "neighborhood_stats"])
def test_centroids_beyond_available_memory_are_refused(call, monkeypatch):
    m = BlockModel((0, 0, 0), (1, 1, 1), (10**5, 10**5, 1))
    monkeypatch.setattr(gralven._memory, "available", lambda: 50_000_000)
    with pytest.raises(InvalidInput, match=r"^the centroids of 10000000000 blocks needs 240\.0 GB of memory, "
                                           r"more than the 50\.0 MB available; work on the model in parts"):
        call(m)


CUBE_V = np.array([[x, y, z] for z in (0, 1) for y in (0, 1) for x in (0, 1)], float)
CUBE_T = np.array([[0, 2, 1], [1, 2, 3], [4, 5, 6], [5, 7, 6], [0, 1, 4], [1, 5, 4],
                   [2, 6, 3], [3, 6, 7], [0, 4, 2], [2, 4, 6], [1, 3, 5], [3, 7, 5]])


@pytest.mark.parametrize(
    "reported, error, text",
    [
        (-1, OverflowError, "can't convert negative int to unsigned"),
        (1.5e12, TypeError, "'float' object cannot be interpreted as an integer"),
        (None, TypeError, "'NoneType' object cannot be interpreted as an integer"),
    ],
)
@pytest.mark.parametrize(
    "call",
    [
        lambda: BlockModel((0, 0, 0), (1, 1, 1), (10**5, 10**5, 1)).volumes,
        lambda: BlockModel((0, 0, 0), (1, 1, 1), (2, 2, 2)).subblock(
            [(gralven.Mesh(CUBE_V, CUBE_T), "inside", "a")], 2),
    ],
    ids=["memory-check", "sub-block-budget"],
)
def test_an_unusable_memory_report_raises_its_conversion_error(reported, error, text, call, monkeypatch):
    monkeypatch.setattr(gralven._memory, "available", lambda: reported)
    with pytest.raises(error) as e:
        call()
    assert str(e.value) == text


# --- running out of memory while building a model ------------------------------------

LIMIT = 1_500_000_000

# The child processes run under an address-space limit. AddressSanitizer
# reserves terabytes of address space for its shadow memory, so no process
# under it can.
limited = pytest.mark.skipif(
    not sys.platform.startswith("linux") or "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="needs an address-space limit, which AddressSanitizer cannot run under")

# Each case: what writes the input file (small, so that the limited child
# inherits no freed memory of it), the child's setup before the limit, and
# the call under it.
BUILDS = {
    # 1.7 GB of values, copied into the model's column (or first into a NaN
    # test or a contiguous copy of the reversed view).
    "constructor": ("", "import numpy as np\nvalues = np.zeros(600**3)",
                    "gralven.BlockModel((0, 0, 0), (1, 1, 1), (600, 600, 600), attributes={{'a': values}})"),
    "constructor_reversed": ("", "import numpy as np\nvalues = np.zeros(600**3)[::-1]",
                             "gralven.BlockModel((0, 0, 0), (1, 1, 1), (600, 600, 600), "
                             "attributes={{'a': values}})"),
    # 12,000 x 12,000 zeros compress to a small file and read back as 1.2 GB.
    "read_geotiff": (lambda path: zeros_geotiff(path, 12_000), "", "gralven.read_geotiff({path!r})"),
}


def zeros_geotiff(path, n):
    """An n x n GeoTIFF of float64 zeros with the tags write_geotiff gives
    it, one deflated strip of 8 rows repeated: a small file, built without
    the model of n * n values it would take to write it."""
    rows = 8
    strip = zlib.compress(bytes(8 * n * rows))
    entries = {256: (3, [n]), 257: (3, [n]), 258: (3, [64]), 259: (3, [8]), 262: (3, [1]),
               277: (3, [1]), 278: (3, [rows]), 284: (3, [1]), 317: (3, [1]), 339: (3, [3]),
               33550: (12, [1.0, 1.0, 1.0]), 33922: (12, [0.0, 0.0, 0.0, 0.0, float(n), 0.0]),
               34735: (3, [1, 1, 0, 1, 1025, 0, 1, 1]), 42113: (2, b"-9999\0")}
    path.write_bytes(tiff_bytes.build(entries, [strip] * (n // rows)))


@limited
@pytest.mark.parametrize("name", list(BUILDS))
def test_running_out_of_memory_is_memory_error(tmp_path, name):
    prepare, setup, call = BUILDS[name]
    path = tmp_path / "zeros.tif"
    setup, call = setup.format(path=str(path)), call.format(path=str(path))
    if prepare:
        prepare(path)
    code = "\n".join([
        "import resource", "import gralven", setup,
        f"resource.setrlimit(resource.RLIMIT_AS, ({LIMIT}, {LIMIT}))",
        "try:", f"    {call}", "except Exception as e:", "    print(type(e).__name__, e)",
        "else:", "    print('built')"])
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert out.stdout.startswith("MemoryError"), out.stdout + out.stderr[-2000:]
