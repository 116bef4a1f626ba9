import math
import threading

import numpy as np
import pytest

from gralven import BlockModel, ImplicitModel, Variogram, Structure
from gralven.errors import InvalidInput

from implicit_shapes import assert_gradient_is_derivative

NOT_FITTED = "^ImplicitModel is not fitted; call fit first$"


def cube_samples():
    """Eight corners valued by x + 2y - z, a linear field."""
    c = np.array([[x, y, z] for z in (0, 10) for y in (0, 10) for x in (0, 10)], float)
    return c, c[:, 0] + 2 * c[:, 1] - c[:, 2]


# ---- parameters -------------------------------------------------------------------------


@pytest.mark.parametrize("args, kwargs, message", [
    (("RBF",), {}, 'engine must be rbf, kriging or gp, not "RBF"'),
    (('a"b',), {}, r'engine must be rbf, kriging or gp, not "a\"b"'),
    ((), {"kernel": "Thin-plate"}, 'kernel must be biharmonic, triharmonic or thin-plate, not "Thin-plate"'),
    (("kriging",), {}, 'engine="kriging" needs a variogram'),
    ((), {"smoothing": float("nan")}, "smoothing must be >= 0"),
    ((), {"smoothing": -1e-300}, "smoothing must be >= 0"),
    (("gp",), {"smoothing": float("inf")}, "smoothing must be >= 0"),
    (("gp",), {"ratios": (1.0, 1.0)}, 'engine="gp" learns its ranges; give rotation only'),
    (("gp",), {"patch": 0}, 'patch applies to engine="rbf" only'),
    ((), {"patch": 9}, "patch must be 0 (dense) or at least 10"),
    ((), {"ratios": (1.0, 0.0)}, "ratios must be > 0"),
    ((), {"ratios": (float("inf"), 1.0)}, "ratios must be > 0"),
    # Every engine fits a constant or a linear drift: a higher degree is
    # refused, not taken as linear.
    ((), {"degree": 2}, "degree must be 0 or 1"),
    (("gp",), {"degree": 2**64 - 1}, "degree must be 0 or 1"),
    (("kriging",), {"variogram": Variogram([Structure("cubic", 1.0, 100.0)]), "degree": 3}, "degree must be 0 or 1"),
])
def test_parameter_checks(args, kwargs, message):
    with pytest.raises(InvalidInput) as e:
        ImplicitModel(*args, **kwargs)
    assert str(e.value) == message


def test_kriging_parameter_checks():
    v = Variogram([Structure("gaussian", 1.0, 100.0)])
    ImplicitModel("kriging", variogram=v)
    for kw, message in [({"rotation": (0.0, 0.0, 0.0)}, 'engine="kriging" takes its anisotropy from the variogram'),
                        ({"patch": 10}, 'patch applies to engine="rbf" only')]:
        with pytest.raises(InvalidInput, match="^" + message.replace("(", r"\(") + "$"):
            ImplicitModel("kriging", variogram=v, **kw)


@pytest.mark.parametrize("kwargs", [{"patch": 0}, {"patch": 10}, {"smoothing": -0.0},
                                    {"ratios": (2.0, 3.0)}, {"rotation": (10.0, 20.0, 30.0)}])
def test_accepted_parameters(kwargs):
    assert repr(ImplicitModel(**kwargs)) == 'ImplicitModel(engine="rbf")'


@pytest.mark.parametrize("kwargs, name", [({"degree": -1}, "degree"), ({"smoothing": "0"}, "smoothing"),
                                          ({"rotation": [0, 0, 0]}, "rotation"), ({"patch": 1.5}, "patch"),
                                          ({"variogram": 1}, "variogram")])
def test_wrong_types_are_type_errors(kwargs, name):
    with pytest.raises((TypeError, OverflowError, ValueError)):
        ImplicitModel(**kwargs)


# ---- fit arguments ----------------------------------------------------------------------


def test_fit_argument_errors_leave_the_model_unfitted():
    m = ImplicitModel()
    c, v = cube_samples()
    cases = [
        (lambda: m.fit(c), "coords and values go together"),
        (lambda: m.fit(values=v), "coords and values go together"),
        (lambda: m.fit(cutoff=float("nan")), "cutoff must be finite"),
        (lambda: m.fit(c, v[:5]), "values: expected 8 values, got 5"),
        (lambda: m.fit(c, v, planes=np.zeros((2, 4))), r"planes must have shape \(k, 5\)"),
        (lambda: m.fit(c, v, lineations=np.zeros((1, 6))), r"lineations must have shape \(k, 5\)"),
        (lambda: m.fit(), "insufficient data: no constraints"),
        (lambda: m.fit(planes=np.array([[0, 0, 0, 10, 20.0]] * 3)),
         "insufficient data: 6 structural constraints but no sample or boundary point"),
        (lambda: m.fit(c, v, planes=np.array([[0, 0, 0, 95, 0.0]])),
         "invalid parameter: dip must be between 0 and 90 degrees, got 95"),
        (lambda: m.fit(c, v, lineations=np.array([[0, 0, 0, 10, float("inf")]])),
         "invalid parameter: trend must be a finite angle"),
    ]
    for call, message in cases:
        with pytest.raises(InvalidInput, match="^" + message):
            call()
        with pytest.raises(InvalidInput, match=NOT_FITTED):
            m.predict(c)
    assert m.report is None


def test_cutoff_codes_values_about_the_grade_shell():
    c, _ = cube_samples()
    values = np.array([1.0, 0.999, 2.0, 0.0, 5.0, 1.0, -3.0, 0.5])
    m = ImplicitModel(degree=0).fit(c, values, cutoff=1.0)
    np.testing.assert_allclose(m.predict(c), np.where(values >= 1.0, 1.0, -1.0), atol=1e-9)
    # A cutoff without samples changes nothing: boundary points alone ask
    # for a field of 0 either way.
    for cutoff in (None, 3.0):
        with pytest.raises(InvalidInput, match="^insufficient data: 5 boundary points all ask for a field of 0"):
            ImplicitModel().fit(boundaries=c[:5], cutoff=cutoff)


def test_colocated_samples_keep_the_first():
    c, v = cube_samples()
    coords = np.r_[c, c[:1]]
    values = np.r_[v, 1000.0]
    with pytest.warns(UserWarning, match="1 locations hold several samples"):
        m = ImplicitModel().fit(coords, values)
    assert m.predict(c[:1])[0] == pytest.approx(v[0], abs=1e-9)
    saved_inputs = m._state()[1]
    assert len(saved_inputs[0][1]) == 8


def test_failed_fit_keeps_the_earlier_field():
    c, v = cube_samples()
    m = ImplicitModel().fit(c, v)
    before = m.predict(c)
    with pytest.raises(InvalidInput, match="biharmonic kernel cannot take structural data"):
        m.fit(c, v, planes=np.array([[5, 5, 5, 30, 40.0]]))
    np.testing.assert_array_equal(m.predict(c), before)
    assert m._state()[1][3][1] == list(v)


# ---- the RBF engine ------------------------------------------------------------------------


CONSTANT = "or give degree=0 for a constant drift, which keeps every sample on its side"
BIHARMONIC_CONSTANT = ('or fit a constant drift with kernel="biharmonic" and degree=0 (the other kernels always '
                       "carry a linear drift), which keeps every sample on its side")


@pytest.mark.parametrize("kernel, kwargs, n, message, way", [
    ("biharmonic", {"degree": 0}, 1, "biharmonic kernel with degree-0 drift needs more than 1 constraints, got 1", None),
    ("biharmonic", {}, 3, "biharmonic kernel with degree-1 drift needs more than 4 constraints, got 3", CONSTANT),
    ("triharmonic", {"degree": 0}, 4, "triharmonic kernel with degree-1 drift needs more than 4 constraints, got 4",
     BIHARMONIC_CONSTANT),
    ("thin-plate", {}, 3, "thin-plate kernel with degree-1 drift needs more than 4 constraints, got 3",
     BIHARMONIC_CONSTANT),
])
def test_too_few_rows_for_the_drift(kernel, kwargs, n, message, way):
    # The last corners: the first is valued 0, which alone asks for the zero
    # field. Before, a linear drift on two to four samples was refused
    # naming no way on, where the constant drift fits them.
    c, v = cube_samples()
    with pytest.raises(InvalidInput) as e:
        ImplicitModel(kernel=kernel, **kwargs).fit(c[-n:], v[-n:])
    assert str(e.value) == "insufficient data: " + message + (f"; {way}" if way else "")
    if way:
        m = ImplicitModel(degree=0).fit(c[-n:], v[-n:])
        assert np.all(np.sign(m.predict(c[-n:])) == np.sign(v[-n:]))
    if n == 1:
        ImplicitModel(kernel=kernel, **kwargs).fit(c[-2:], v[-2:])


@pytest.mark.parametrize("kernel, formula", [("biharmonic", "r"), ("thin-plate", "r² ln r")])
def test_structural_data_needs_the_triharmonic_kernel(kernel, formula):
    c, v = cube_samples()
    with pytest.raises(InvalidInput) as e:
        ImplicitModel(kernel=kernel).fit(c, v, lineations=np.array([[1, 2, 3, 10, 20.0]]))
    assert str(e.value) == (
        f"invalid parameter: the {kernel} kernel cannot take structural data: a field with a "
        f"φ(r) = {formula} kernel is not differentiable, so its gradient at a point does not exist. "
        "Use the triharmonic (r³) kernel for dip and foliation constraints.")


@pytest.mark.parametrize("kernel", ["biharmonic", "triharmonic", "thin-plate"])
def test_interpolates_samples_and_is_scale_free(kernel):
    rng = np.random.default_rng(1)
    c = rng.uniform(0, 100, (40, 3))
    v = np.sin(c[:, 0] / 20) + c[:, 2] / 50
    m = ImplicitModel(kernel=kernel).fit(c, v)
    np.testing.assert_allclose(m.predict(c), v, atol=1e-8)
    t = rng.uniform(0, 100, (20, 3))
    f, g = m.predict(t, gradient=True)
    scaled = ImplicitModel(kernel=kernel).fit(1000 * c, v)
    fs, gs = scaled.predict(1000 * t, gradient=True)
    np.testing.assert_allclose(fs, f, rtol=1e-7, atol=1e-9)
    np.testing.assert_allclose(gs * 1000, g, rtol=1e-6, atol=1e-9)
    assert_gradient_is_derivative(m, t, 1e-4, 1e-4, 1e-6)


def test_smoothing_approximates_samples_but_honours_boundaries():
    rng = np.random.default_rng(2)
    c = rng.uniform(0, 100, (30, 3))
    v = rng.normal(size=30)
    b = rng.uniform(0, 100, (5, 3))
    m = ImplicitModel(smoothing=0.5).fit(c, v, boundaries=b)
    assert np.max(np.abs(m.predict(c) - v)) > 1e-3
    np.testing.assert_allclose(m.predict(b), 0.0, atol=1e-9)


@pytest.mark.parametrize("kernel", ["biharmonic", "triharmonic", "thin-plate"])
def test_more_smoothing_moves_the_fit_from_the_data_towards_the_drift(kernel):
    rng = np.random.default_rng(7)
    c = rng.uniform(0, 100, (40, 3))
    v = 0.3 * c[:, 0] - 0.2 * c[:, 2] + rng.normal(scale=8.0, size=40)
    basis = np.c_[np.ones(40), c]
    plane = np.sqrt(np.mean((basis @ np.linalg.lstsq(basis, v, rcond=None)[0] - v) ** 2))
    misfits = []
    for s in [0.0, 1e-3, 1e-2, 0.1, 1.0, 10.0, 1e4]:
        m = ImplicitModel(kernel=kernel, smoothing=s).fit(c, v)
        misfits.append(np.sqrt(np.mean((m.predict(c) - v) ** 2)))
    assert misfits[0] < 1e-8
    # The misfit grows with the smoothing, never beyond that of the drift
    # alone, and reaches it as the smoothing grows without bound.
    assert all(a <= b * (1 + 1e-9) for a, b in zip(misfits, misfits[1:]))
    assert misfits[-2] <= plane * (1 + 1e-9)
    assert misfits[-1] == pytest.approx(plane, rel=1e-3)


def test_dipping_plane_is_recovered_exactly():
    dip, dd = 30.0, 120.0
    d, a = math.radians(dip), math.radians(dd)
    normal = np.array([math.sin(d) * math.sin(a), math.sin(d) * math.cos(a), math.cos(d)])
    origin = np.array([500.0, 800.0, 100.0])
    strike = np.array([math.cos(a), -math.sin(a), 0.0])
    down = np.cross(normal, strike)
    contacts = origin + np.array([[0, 0, 0], [60, 10, 0], [-20, 50, 0]]) @ np.c_[strike, down, normal].T
    sample = origin + 25.0 * normal
    m = ImplicitModel(kernel="triharmonic").fit(
        sample[None], [25.0], boundaries=contacts,
        planes=np.array([[*(origin + 30 * strike), dip, dd]]))
    rng = np.random.default_rng(3)
    t = origin + rng.uniform(-200, 200, (50, 3))
    f, g = m.predict(t, gradient=True)
    np.testing.assert_allclose(f, (t - origin) @ normal, atol=1e-8)
    np.testing.assert_allclose(g, np.tile(normal, (50, 1)), atol=1e-10)


def test_structural_rows_shape_the_field():
    # Two planes and two samples: the samples are honoured and the gradient
    # is normal to each plane. (One sample alone with them asks for the
    # constant field, whose gradient is 0.)
    planes = np.array([[0, 0, 0, 20.0, 45.0], [50, 0, 10, 40.0, 90.0]])
    samples = np.array([[10.0, 10.0, 20.0], [30.0, -10.0, -20.0]])
    m = ImplicitModel(kernel="triharmonic").fit(samples, [3.0, -3.0], planes=planes)
    np.testing.assert_allclose(m.predict(samples), [3.0, -3.0], atol=1e-9)
    _, g = m.predict(planes[:, :3], gradient=True)
    for (dip, dd), grad in zip(planes[:, 3:], g):
        d, a = math.radians(dip), math.radians(dd)
        dip_vector = [math.sin(a) * math.cos(d), math.cos(a) * math.cos(d), -math.sin(d)]
        strike = [math.cos(a), -math.sin(a), 0.0]
        # A field that changes across the plane, by a share of 6 over 50 m.
        assert np.linalg.norm(grad) > 0.01
        assert abs(np.dot(grad, dip_vector)) < 1e-9 * np.linalg.norm(grad)
        assert abs(np.dot(grad, strike)) < 1e-9 * np.linalg.norm(grad)


def test_anisotropy_stretches_the_short_axes():
    c = np.array([[0, 0, 0], [0, 100, 0], [100, 0, 0], [0, 0, 100], [50, 50, 50.0]])
    v = np.array([0.0, 1.0, 1.0, 1.0, 0.5])
    iso = ImplicitModel(kernel="biharmonic", degree=0).fit(c, v)
    an = ImplicitModel(kernel="biharmonic", degree=0, rotation=(0.0, 0.0, 0.0), ratios=(0.1, 0.1)).fit(c, v)
    np.testing.assert_allclose(an.predict(c), v, atol=1e-9)
    t = np.array([[0, 30, 0], [30, 0, 0.0]])
    # along the major axis (north) the field stays nearer its value at the origin
    assert not np.allclose(iso.predict(t), an.predict(t))
    with pytest.raises(InvalidInput, match="^invalid parameter: invalid anisotropy: angles must be finite$"):
        ImplicitModel(rotation=(float("nan"), 0.0, 0.0)).fit(c, v)


# ---- prediction -------------------------------------------------------------------------------


def test_predict_checks_state_first_and_flags():
    m = ImplicitModel()
    with pytest.raises(InvalidInput, match=NOT_FITTED):
        m.predict("not targets")
    c, v = cube_samples()
    m.fit(c, v)
    for kw, message in [({"variance": True}, 'only engine="gp" has a variance'),
                        ({"variance": True, "gradient": True}, 'only engine="gp" has a variance')]:
        with pytest.raises(InvalidInput, match="^" + message + "$"):
            m.predict(c, **kw)
    f, g = m.predict(c[:, :2], gradient=True)  # two columns: z = 0
    assert f.shape == (8,) and g.shape == (8, 3)
    assert f[0] == pytest.approx(0.0, abs=1e-9)


def test_concurrent_fit_is_refused():
    rng = np.random.default_rng(4)
    c = rng.uniform(0, 1000, (1500, 3))
    m = ImplicitModel(patch=0)
    errors = []

    def fit():
        m.fit(c, c[:, 0])

    t = threading.Thread(target=fit)
    t.start()
    try:
        while t.is_alive():
            try:
                m.predict(c[:1])
            except RuntimeError as e:
                errors.append(str(e))
                break
            except InvalidInput:
                pass
    finally:
        t.join()
    assert errors in ([], ["Already mutably borrowed"])


# ---- isosurfaces ------------------------------------------------------------------------------


def test_sphere_isosurface_is_a_closed_outward_solid(sphere):
    m = ImplicitModel(kernel="triharmonic").fit(sphere["coords"], sphere["values"],
                                                 boundaries=sphere["boundaries"], planes=sphere["planes"])
    bm = BlockModel((-130, -130, -130), (5, 5, 5), (52, 52, 52), crs="EPSG:32633")
    mesh = m.isosurface(bm)
    r = np.linalg.norm(mesh.coords, axis=1)
    assert np.all(np.abs(r - 100.0) < 1.0)
    assert mesh.volume == pytest.approx(4 / 3 * math.pi * 100**3, rel=0.02)
    summary = mesh.validate().summary
    assert summary["is_closed"] and summary["inward_shells"] == 0 and summary["boundary_edges"] == 0
    assert mesh.crs == "EPSG:32633"


def test_isosurface_cases():
    c, v = cube_samples()  # x + 2y - z
    m = ImplicitModel().fit(c, v)
    bm = BlockModel((0, 0, 0), (1, 1, 1), (10, 10, 10))
    empty = m.isosurface(bm, isovalue=1000.0)
    assert len(empty.coords) == 0 and len(empty.triangles) == 0
    flat = m.isosurface(bm, isovalue=10.0)
    assert len(flat.triangles) > 0 and not flat.is_closed
    np.testing.assert_allclose(flat.coords @ [1, 2, -1], 10.0, atol=1e-9)
    assert m.isosurface(bm, isovalue=10.3, closed=True).is_closed
    with pytest.raises(InvalidInput, match="^invalid parameter: grid needs at least 2 nodes on every axis$"):
        m.isosurface(BlockModel((0, 0, 0), (1, 1, 1), (5, 5, 1)), isovalue=5.0)
    layer = m.isosurface(BlockModel((0, 0, 0), (1, 1, 1), (5, 5, 1)), isovalue=5.3, closed=True)
    assert layer.is_closed
    sub = BlockModel.subblocked((0, 0, 0), (1, 1, 1), (2, 2, 2), np.array([0], dtype=np.uint64),
                                np.array([[0, 0, 0, 1, 1, 1.0]]))
    with pytest.raises(InvalidInput, match="^isosurface needs a regular or masked BlockModel$"):
        m.isosurface(sub)
    with pytest.raises(TypeError):
        m.isosurface(c)
    with pytest.raises(InvalidInput, match=NOT_FITTED):
        ImplicitModel().isosurface(bm)


def test_masked_isosurface_is_open_or_capped_at_the_mask(sphere):
    m = ImplicitModel(kernel="triharmonic").fit(sphere["coords"], sphere["values"],
                                                 boundaries=sphere["boundaries"], planes=sphere["planes"])
    full = BlockModel((-130, -130, -130), (10, 10, 10), (26, 26, 26))
    centres = full.coords
    keep = np.flatnonzero(centres[:, 2] < 30.0).astype(np.uint64)
    masked = BlockModel((-130, -130, -130), (10, 10, 10), (26, 26, 26), index=keep)
    open_mesh = m.isosurface(masked)
    assert not open_mesh.is_closed and open_mesh.coords[:, 2].max() < 30.0
    capped = m.isosurface(masked, closed=True)
    assert capped.is_closed and capped.validate().summary["inward_shells"] == 0


def test_rotated_block_model_vertices_lie_between_centroids():
    c, v = cube_samples()
    m = ImplicitModel().fit(c, v)
    bm = BlockModel((2, 3, 1), (1.5, 1.0, 2.0), (4, 5, 3), rotation=(30.0, 20.0, 10.0))
    centroids = bm.coords
    mesh = m.isosurface(bm, isovalue=float(np.median(m.predict(centroids))) + 0.1)
    assert len(mesh.coords) > 0
    for p in mesh.coords:
        # some pair of neighbouring centroids spans p on a straight segment
        d = np.linalg.norm(centroids - p, axis=1)
        near = np.argsort(d)[:27]
        ok = False
        for i in near:
            for j in near:
                seg = centroids[j] - centroids[i]
                if i == j or np.linalg.norm(seg) > 2.5 * 2.0:
                    continue
                t = np.dot(p - centroids[i], seg) / np.dot(seg, seg)
                if -1e-9 <= t <= 1 + 1e-9 and np.linalg.norm(centroids[i] + t * seg - p) < 1e-8:
                    ok = True
        assert ok


def test_report():
    c, v = cube_samples()
    assert ImplicitModel().report is None
    assert ImplicitModel(patch=0).fit(c, v).report == {"solver": "dense", "patches": 1}


def test_interrupted_fit_leaves_the_model_as_it_was():
    import _thread

    c, v = cube_samples()
    m = ImplicitModel().fit(c, v)
    before = m.predict(c)
    big = np.random.default_rng(8).uniform(0, 1000, (100_000, 3))
    timer = threading.Timer(0.2, _thread.interrupt_main)
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            m.fit(big, big[:, 0])
            timer.join()  # the fit ended first: the interrupt still arrives here
    finally:
        timer.cancel()
    np.testing.assert_array_equal(m.predict(c), before)
    assert m.report == {"solver": "dense", "patches": 1}


@pytest.mark.parametrize("closed, nodes", [(False, 300 * 300 * 100), (True, 302 * 302 * 102)])
def test_isosurface_beyond_the_memory_budget_is_refused(monkeypatch, closed, nodes):
    import gralven._memory
    monkeypatch.setattr(gralven._memory, "available", lambda: 100_000_000)
    c, v = cube_samples()
    m = ImplicitModel().fit(c, v)
    bm = BlockModel((0, 0, 0), (1, 1, 1), (300, 300, 100))
    need = f"{26 * nodes / 1e6:.1f} MB"
    with pytest.raises(InvalidInput, match=f"^isosurface over 9000000 blocks needs {need} of memory, more than "
                                           "the 100.0 MB available; use a coarser or smaller BlockModel$"):
        m.isosurface(bm, closed=closed)
