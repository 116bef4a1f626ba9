"""Fits that rounding cannot change: every coordinate moved by one unit in
the last place, or the dense factorisations run on another processor's
kernels, moves the field beside the samples by rounding alone, never from
one fit to another (smoothed or not, one local system or its smaller ones,
the solve passed or refused)."""

import json
import os
import platform
import subprocess
import sys
import warnings
from pathlib import Path

import numpy as np
import pytest

from gralven import ImplicitModel

DATA = Path(__file__).parent / "data"


def load(name, every=1, contacts="all"):
    """Every `every`th sample of a unit, with all its contacts, every
    `every`th of them ("thinned"), or none."""
    d = np.load(DATA / f"{name}.npz")
    picks = {"all": d["contacts"], "thinned": d["contacts"][::every], None: None}[contacts]
    return d["points"][::every], d["values"][::every], picks


def around(points, count=3000, reach=10.0, seed=13):
    """Points 0 to `reach` metres from samples, in random directions."""
    rng = np.random.default_rng(seed)
    u = rng.normal(size=(count, 3))
    u /= np.linalg.norm(u, axis=1)[:, None]
    return points[rng.integers(0, len(points), count)] + u * rng.uniform(0, reach, (count, 1))


def fitted(kernel, p, v, c):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return ImplicitModel(kernel=kernel).fit(p, v, boundaries=c)


def moved(a, direction):
    return None if a is None else np.nextafter(a, direction)


# Before, the triharmonic default moved by up to 0.22 of its largest value
# 0-10 m from pqd's samples (14.5 where it reached 65), 11 of the 3,000 points
# changing side; by 9e-3 beside TSGF's and 1.4e-3 beside the Tom Zone unit's;
# by 0.32 and 0.13 on every second and third pqd midpoint; and by 1.4e-2
# beside pqd's midpoints without contacts, where local systems were kept or
# rebuilt smaller by the miss of a solve that rounding decided. Every second
# pqd sample with every second contact moved by 6e-3 where the least
# smoothing a local system solved passed or failed by rounding.
@pytest.mark.parametrize("kernel", ["triharmonic", "thin-plate", "biharmonic"])
@pytest.mark.parametrize("name, every, contacts", [
    ("tom_zone_unit", 1, "all"),
    ("tom_zone_tsgf", 1, "all"),
    ("copper_creek_pqd", 1, "all"),
    ("copper_creek_pqd", 2, "all"),
    ("copper_creek_pqd", 3, "all"),
    ("copper_creek_pqd", 1, None),
    ("tom_zone_tsgf", 2, "all"),
    ("tom_zone_unit", 3, "all"),
    ("copper_creek_pqd", 2, "thinned"),
    ("tom_zone_tsgf", 3, "thinned"),
])
def test_a_last_digit_moves_the_field_by_rounding_alone(name, every, contacts, kernel):
    p, v, c = load(name, every, contacts)
    q = around(p)
    f = fitted(kernel, p, v, c).predict(q)
    largest = np.max(np.abs(f))
    for direction in (-np.inf, np.inf):
        g = fitted(kernel, moved(p, direction), v, moved(c, direction)).predict(q)
        assert np.max(np.abs(g - f)) <= 1e-3 * largest


# The fit of a subprocess whose OpenBLAS runs the kernels of another core
# type: the field at the points beside the samples, as JSON.
_CHILD = """
import json, sys, warnings
import numpy as np
from gralven import ImplicitModel
d = np.load(sys.argv[1])
p, v, c = d["points"], d["values"], d["contacts"]
rng = np.random.default_rng(13)
u = rng.normal(size=(3000, 3))
u /= np.linalg.norm(u, axis=1)[:, None]
q = p[rng.integers(0, len(p), 3000)] + u * rng.uniform(0, 10.0, (3000, 1))
with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    m = ImplicitModel(kernel=sys.argv[2]).fit(p, v, boundaries=c)
print(json.dumps(m.predict(q).tolist()))
"""


def field_under(core_type, name, kernel):
    env = dict(os.environ)
    env.pop("OPENBLAS_CORETYPE", None)
    if core_type:
        env["OPENBLAS_CORETYPE"] = core_type
    out = subprocess.run([sys.executable, "-c", _CHILD, str(DATA / f"{name}.npz"), kernel],
                         env=env, capture_output=True, text=True, check=True)
    return np.array(json.loads(out.stdout))


@pytest.mark.skipif(platform.machine() not in ("x86_64", "AMD64"), reason="OpenBLAS core types of x86-64")
@pytest.mark.parametrize("name", ["copper_creek_pqd", "tom_zone_tsgf"])
def test_another_processors_kernels_move_the_field_by_rounding_alone(name):
    # Prescott's kernels (SSE3) run on every x86-64 processor, and differ
    # from the wider ones this machine picks by itself in how they round.
    # Before, an AVX-512 machine's kernels moved the triharmonic default on
    # pqd by up to 105 beside its samples against Haswell's.
    own = field_under(None, name, "triharmonic")
    other = field_under("Prescott", name, "triharmonic")
    assert np.max(np.abs(other - own)) <= 1e-3 * np.max(np.abs(own))


@pytest.mark.parametrize("kernel", ["triharmonic", "biharmonic", "thin-plate"])
def test_every_vector_width_gives_the_same_field(kernel):
    # The field's sums and the dense solves run at the widest vector width
    # the processor has; each narrower one forms every sum and entry alike,
    # so a fit, its field and its gradients keep every bit.
    from gralven import _gralven

    p, v, c = load("copper_creek_pqd", 2, "thinned")
    q = around(p)
    own = _gralven._testing.vector_width()
    try:
        fields = {}
        for width in (8, 4, 2):
            if _gralven._testing.vector_width(width) == width:
                fields[width] = fitted(kernel, p, v, c).predict(q, gradient=True)
    finally:
        _gralven._testing.vector_width(own)
    assert len(fields) >= 2
    widest = fields[max(fields)]
    for width, (field, gradient) in fields.items():
        np.testing.assert_array_equal(field, widest[0], err_msg=f"width {width}")
        np.testing.assert_array_equal(gradient, widest[1], err_msg=f"gradients, width {width}")
