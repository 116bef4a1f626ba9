import math

import numpy as np
import pytest

from gralven import BlockModel, ImplicitModel
from gralven.errors import InvalidInput


def samples(n, seed=0):
    rng = np.random.default_rng(seed)
    c = rng.uniform(0, 100, (n, 3))
    return c, np.sin(c[:, 0] / 30) + c[:, 2] / 50


def test_gp_prediction_variance_and_report():
    c, v = samples(60)
    m = ImplicitModel("gp").fit(c, v)
    rep = m.report
    assert list(rep) == ["status", "iterations", "elbo", "gradient_norm", "inducing", "observations",
                         "signal_variance", "noise_variance", "lengthscales"]
    assert rep["status"] in ("converged", "maxIterations", "lineSearchStalled")
    assert rep["inducing"] == 60 and rep["observations"] == 60
    assert len(rep["lengthscales"]) == 3 and all(x > 0 for x in rep["lengthscales"])
    t = np.random.default_rng(1).uniform(0, 100, (30, 3))
    values, var = m.predict(t, variance=True)
    assert values.shape == var.shape == (30,)
    assert np.all(var >= 0) and np.all(var <= rep["signal_variance"])
    np.testing.assert_array_equal(values, m.predict(t))
    # close to the samples, within the learned noise
    assert np.max(np.abs(m.predict(c) - v)) < 0.1 * np.ptp(v)
    far_values, far_var = m.predict([[1e7, 1e7, 1e7]], variance=True)
    assert far_var[0] == rep["signal_variance"]
    for kw, message in [({"gradient": True}, 'engine="gp" has no gradient'),
                        ({"gradient": True, "variance": True}, 'engine="gp" has no gradient')]:
        with pytest.raises(InvalidInput, match="^" + message + "$"):
            m.predict(t, **kw)


def test_gp_fits_are_reproducible_and_persist(tmp_path):
    c, v = samples(80, seed=2)
    lineations = np.array([[50.0, 50.0, 50.0, 10.0, 30.0]])
    a = ImplicitModel("gp", rotation=(30.0, 0.0, 0.0)).fit(c, v, lineations=lineations)
    b = ImplicitModel("gp", rotation=(30.0, 0.0, 0.0)).fit(c, v, lineations=lineations)
    assert a.report == b.report
    t = np.random.default_rng(3).uniform(0, 100, (50, 3))
    np.testing.assert_array_equal(a.predict(t), b.predict(t))
    a.to_parquet(tmp_path / "gp.parquet")
    loaded = ImplicitModel.from_parquet(tmp_path / "gp.parquet")
    np.testing.assert_array_equal(loaded.predict(t, variance=True)[1], a.predict(t, variance=True)[1])
    assert loaded.report == a.report


def test_gp_refuses_collapsed_data():
    with pytest.raises(InvalidInput, match="^insufficient data: the constraints collapse onto fewer than two distinct locations$"):
        ImplicitModel("gp").fit(np.ones((1, 3)), [1.0], boundaries=np.ones((4, 3)))


def test_gp_sphere(sphere):
    m = ImplicitModel("gp").fit(sphere["coords"], sphere["values"], boundaries=sphere["boundaries"],
                                planes=sphere["planes"])
    mesh = m.isosurface(BlockModel((-130, -130, -130), (5, 5, 5), (52, 52, 52)))
    r = np.linalg.norm(mesh.coords, axis=1)
    assert np.all(np.abs(r - 100.0) < 1.0)
    assert mesh.volume == pytest.approx(4 / 3 * math.pi * 100**3, rel=0.02)
    assert mesh.validate().summary["is_closed"]
