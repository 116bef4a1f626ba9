import numpy as np
import pytest

from gralven import ImplicitModel
from gralven.errors import InvalidInput

from implicit_shapes import EVERY_SOLVER, assert_gradient_is_derivative


def samples(n, seed=0):
    rng = np.random.default_rng(seed)
    c = rng.uniform(0, 1000, (n, 3))
    return c, np.sin(c[:, 0] / 200) + c[:, 2] / 500


@pytest.mark.parametrize("kwargs, rows, solver", [
    ({}, 2000, "dense"),
    ({}, 2001, "partition of unity"),
    ({"patch": 0}, 2500, "dense"),
    ({"patch": 10}, 50, "partition of unity"),
])
def test_solver_choice(kwargs, rows, solver):
    c, v = samples(rows)
    m = ImplicitModel(**kwargs).fit(c, v)
    assert m.report["solver"] == solver
    assert (m.report["patches"] == 1) == (solver == "dense")


def test_structural_rows_count_towards_the_dense_limit():
    c, v = samples(1999)
    planes = np.array([[500.0, 500.0, 500.0, 10.0, 20.0]])
    m = ImplicitModel(kernel="triharmonic").fit(c, v, planes=planes)  # 1999 + 2 rows
    assert m.report["solver"] == "partition of unity"


@pytest.mark.parametrize("kernel", ["biharmonic", "triharmonic", "thin-plate"])
def test_partition_honours_samples_and_agrees_with_dense(kernel):
    c, v = samples(1500, seed=1)
    t = np.random.default_rng(2).uniform(50, 950, (2000, 3))
    dense = ImplicitModel(kernel=kernel, patch=0).fit(c, v)
    part = ImplicitModel(kernel=kernel, patch=100).fit(c, v)
    assert part.report["patches"] > 8
    np.testing.assert_allclose(part.predict(c), v, atol=1e-9)
    # One patch holding every row is the dense field itself.
    single = ImplicitModel(kernel=kernel, patch=1500).fit(c, v)
    assert single.report == {"solver": "partition of unity", "patches": 1}
    span = np.ptp(v)
    assert np.max(np.abs(single.predict(t) - dense.predict(t))) < 1e-6 * span
    # Several patches approximate the dense field; a field both reproduce
    # exactly (linear, in the drift) agrees everywhere.
    assert np.max(np.abs(part.predict(t) - dense.predict(t))) < 0.05 * span
    lin = c @ [1.0, -2.0, 0.5]
    a = ImplicitModel(kernel=kernel, patch=0).fit(c, lin).predict(t)
    b = ImplicitModel(kernel=kernel, patch=100).fit(c, lin).predict(t)
    assert np.max(np.abs(a - b)) < 1e-6 * np.ptp(lin)


def test_partition_gradient_is_the_derivative_of_the_blend():
    c, v = samples(3000, seed=3)
    m = ImplicitModel(kernel="triharmonic").fit(c, v)
    assert m.report["solver"] == "partition of unity"
    t = np.random.default_rng(4).uniform(50, 950, (100, 3))
    assert_gradient_is_derivative(m, t, 1e-3, 1e-5, 1e-8)


def test_partition_with_structure_and_anisotropy():
    c, v = samples(2500, seed=5)
    planes = np.c_[c[:20], np.full(20, 10.0), np.full(20, 45.0)]
    m = ImplicitModel(kernel="triharmonic", rotation=(30.0, 10.0, 0.0), ratios=(0.5, 0.2), patch=200).fit(
        c, v, planes=planes)
    np.testing.assert_allclose(m.predict(c), v, atol=1e-8)
    far = np.array([[1e5, -1e5, 3e4], [-5e4, 0.0, 0.0]])
    f, g = m.predict(far, gradient=True)
    assert np.all(np.isfinite(f)) and np.all(np.isfinite(g))


def test_boundary_clusters_reach_out_to_samples():
    # Many boundary points far from the only samples: every patch still sees a sample.
    rng = np.random.default_rng(6)
    boundaries = rng.uniform(0, 100, (3000, 3))
    coords = np.array([[500.0, 500.0, 500.0], [600.0, 500.0, 500.0], [500.0, 600.0, 500.0],
                       [500.0, 500.0, 600.0], [-500.0, -500.0, -500.0]])
    m = ImplicitModel(degree=0).fit(coords, np.array([1.0, 2.0, 3.0, 4.0, -1.0]), boundaries=boundaries)
    assert m.report["solver"] == "partition of unity"
    np.testing.assert_allclose(m.predict(boundaries[:50]), 0.0, atol=1e-9)
    assert np.all(np.isfinite(m.predict(rng.uniform(0, 100, (50, 3)))))


def test_hundred_thousand_constraints():
    c, v = samples(100_000, seed=7)
    m = ImplicitModel().fit(c, v)
    assert m.report["solver"] == "partition of unity"
    np.testing.assert_allclose(m.predict(c[::97]), v[::97], atol=1e-9)


def test_dense_system_beyond_the_memory_budget_is_refused(monkeypatch):
    import gralven._memory
    monkeypatch.setattr(gralven._memory, "available", lambda: 10_000_000)
    c, v = samples(1500)
    with pytest.raises(InvalidInput, match="^invalid parameter: a dense system of 1504 rows needs 18 MB of memory but 7 MB are available"):
        ImplicitModel(patch=0).fit(c, v)
    assert ImplicitModel(patch=100).fit(c, v).report["solver"] == "partition of unity"


@pytest.mark.parametrize("rows, kwargs", EVERY_SOLVER)
def test_redundant_orientation_is_refused_at_every_patch_size(rows, kwargs):
    # A lineation along the strike of a plane measured at the same station
    # repeats one of the plane's rows: every system holding the station is
    # singular, however small it is rebuilt, though rounding may let its
    # solve pass.
    c, v = samples(rows)
    station = [500.0, 500.0, 500.0]
    planes = np.array([[*station, 60.0, 200.0]])
    model = ImplicitModel(kernel="triharmonic", **kwargs)
    with pytest.raises(InvalidInput) as e:
        model.fit(c, v, planes=planes, lineations=np.array([[*station, 0.0, 110.0]]))
    assert str(e.value).startswith("singular system: RBF system not invertible; the orientations at "
                                   "(500, 500, 500) repeat one another")
    # The model takes no gradient ridge, so the way on names none.
    assert "drop the repeat" in str(e.value) and "gradient_nugget" not in str(e.value)
    # A lineation across the plane adds information and is honoured.
    m = model.fit(c, v, planes=planes, lineations=np.array([[*station, 20.0, 100.0]]))
    np.testing.assert_allclose(m.predict(c), v, atol=1e-9)
