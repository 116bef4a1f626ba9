"""Estimating at a block model whose rows cannot fit in the available memory is
refused up front, before its centroids are built; a large predict keeps little
per target beyond what it returns."""

import os
import subprocess
import sys

import numpy as np
import pytest

import gralven._memory
from gralven import BlockModel, DualKriging, Search, Variogram, _Estimator
from gralven.errors import InvalidInput

V = Variogram([("spherical", 1.0, 30.0)])
RNG = np.random.default_rng(0)
XY = RNG.uniform(0, 100, (40, 2))
VALUES = RNG.normal(size=40)

ESTIMATORS = {
    "ordinary": (lambda: _Estimator("ordinary", Search(30.0, max_samples=8), V).fit(XY, VALUES), "predict"),
    "nearest": (lambda: _Estimator("nearest", Search(30.0, max_samples=8)).fit(XY, VALUES), "predict"),
    "dual": (lambda: DualKriging(V).fit(XY, VALUES), "DualKriging.predict"),
}


@pytest.mark.parametrize("name", ESTIMATORS)
def test_block_model_beyond_available_memory_is_refused(name, monkeypatch):
    make, what = ESTIMATORS[name]
    estimator = make()
    huge = BlockModel((0, 0, 0), (1, 1, 1), (10**5, 10**5, 1))  # 10^10 blocks, no rows built
    monkeypatch.setattr(gralven._memory, "available", lambda: 1_000_000)
    with pytest.raises(InvalidInput, match=rf"^{what} at 10000000000 blocks needs \d+\.\d GB of memory, more "
                                           r"than the 1\.0 MB available; estimate the model in parts"):
        estimator.predict(huge)
    # A model that fits is estimated as before.
    monkeypatch.setattr(gralven._memory, "available", lambda: 10**12)
    small = BlockModel((0, 0, 0), (10, 10, 1), (10, 10, 1))
    values = np.asarray(estimator.predict(small))
    assert values.shape[0] == 100 and np.isfinite(values).any()


# Peak memory of one predict over a large target set, per target, measured in
# a child process from its resident size just before the call.
PEAK_CHILD = """
import numpy as np
from gralven import Search, Variogram, _Estimator

def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1]) * 1024

rng = np.random.default_rng(0)
xy = rng.uniform(0, 1000, (5000, 2))
search = {search}
est = _Estimator("ordinary", search, Variogram([("spherical", 1.0, 100.0)])).fit(xy, rng.normal(size=5000))
targets = rng.uniform(0, 1000, ({targets}, 2))
est.predict(targets[:1000], return_variance=True)
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # the peak starts again from the resident size
before = status("VmRSS")
value, variance = est.predict(targets, return_variance=True)
assert np.isfinite(value).all()
print((status("VmHWM") - before) / {targets})
"""


@pytest.mark.skipif(not os.access("/proc/self/clear_refs", os.W_OK), reason="needs Linux's peak reset")
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer's shadow memory and quarantine change the peak")
@pytest.mark.parametrize("search", [
    "Search(1e9, max_samples=8, min_samples=8)",
    # A first pass that leaves some targets to a second one.
    "[Search(12.0, max_samples=8, min_samples=3), Search(1e9, max_samples=8)]",
])
def test_predict_keeps_little_per_target_beyond_what_it_returns(search):
    # The value and the variance take 16 bytes a target and the targets as
    # points 24 more; the working memory stays a small part on top.
    code = PEAK_CHILD.format(search=search, targets=2_000_000)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    per_target = float(out.stdout.strip().splitlines()[-1])
    assert per_target < 80.0
