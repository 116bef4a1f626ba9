"""Fits refused for what the readings ask, whatever solves them: readings
that all ask for a field of 0, which the zero field meets and which has no
surface, and orientations under a kernel that takes none, named before any
fault of the orientations themselves."""

import numpy as np
import pytest

from gralven import ImplicitModel, Structure, Variogram
from gralven.errors import InvalidInput

from implicit_shapes import EVERY_SOLVER, fibonacci_sphere, tangent_planes

CUBIC = Variogram([Structure("cubic", 1.0, 300.0)])
ZERO = (" for a field of 0, and the zero field meets them everywhere, which is no surface; add samples valued on "
        "either side of the surface: +1 and -1 codes (values with a cutoff give them) or a signed distance to the "
        "contact")

ENGINES = {
    "rbf-dense": lambda: ImplicitModel(kernel="triharmonic", patch=0),
    "rbf-partition": lambda: ImplicitModel(kernel="triharmonic", patch=10),
    "rbf-default": lambda: ImplicitModel(kernel="triharmonic"),
    "kriging": lambda: ImplicitModel("kriging", variogram=CUBIC),
    "gp": lambda: ImplicitModel("gp"),
}


def sphere_readings(n=60):
    u = fibonacci_sphere(n)
    contacts = 100.0 * u
    down = np.c_[contacts[:4], np.full(4, 30.0), np.full(4, 120.0)]
    return {
        "contacts and planes": ({"boundaries": contacts, "planes": tangent_planes(contacts, u)},
                                f"{n} boundary points and {2 * n} structural constraints all ask"),
        "contacts": ({"boundaries": contacts}, f"{n} boundary points all ask"),
        "contacts and lineations": ({"boundaries": contacts, "lineations": down},
                                    f"{n} boundary points and 4 structural constraints all ask"),
        "samples valued 0": ({"coords": 150.0 * u[:8], "values": np.zeros(8), "boundaries": contacts},
                             f"8 samples valued 0 and {n} boundary points all ask"),
    }


@pytest.mark.parametrize("engine", list(ENGINES))
@pytest.mark.parametrize("readings", list(sphere_readings()))
def test_readings_that_all_ask_for_zero_are_refused(engine, readings):
    kwargs, counted = sphere_readings()[readings]
    m = ENGINES[engine]()
    # An earlier fit stays in place.
    inside = {"coords": np.zeros((1, 3)), "values": [1.0]}
    fitted = {**kwargs, "coords": np.r_[kwargs.get("coords", np.empty((0, 3))), inside["coords"]],
              "values": np.r_[kwargs.get("values", []), inside["values"]]}
    m.fit(**fitted)
    before = m.predict(fitted["boundaries"][:5])
    with pytest.raises(InvalidInput) as e:
        m.fit(**kwargs)
    assert str(e.value) == "insufficient data: " + counted + ZERO
    np.testing.assert_array_equal(m.predict(fitted["boundaries"][:5]), before)
    # One sample on a side gives the field its surface: the contacts lie on
    # its zero level (the gp engine's up to its noise) and the sample on its side.
    np.testing.assert_allclose(before, 0.0, atol=1e-2 if engine == "gp" else 1e-6)
    assert m.predict(inside["coords"])[0] > 0.0


def test_a_saved_model_whose_readings_all_ask_for_zero_is_refused_on_loading():
    readings, counted = sphere_readings(20)["contacts and planes"]
    m = ImplicitModel(kernel="triharmonic").fit([[0.0, 0.0, 0.0]], [1.0], **readings)
    meta, columns = m._state()
    # The same file without its one sample, as an earlier version saved it.
    without = [(name, values[1:]) for name, values in columns]
    with pytest.raises(InvalidInput, match="^insufficient data: " + counted):
        ImplicitModel._from_state(meta, without)


def test_biharmonic_samples_valued_0_and_one_valued_1_fit():
    u = fibonacci_sphere(30)
    coords = np.r_[100.0 * u, [[0.0, 0.0, 0.0]]]
    m = ImplicitModel().fit(coords, np.r_[np.zeros(30), 1.0])
    np.testing.assert_allclose(m.predict(coords), np.r_[np.zeros(30), 1.0], atol=1e-9)


def samples(n, seed=0):
    rng = np.random.default_rng(seed)
    c = rng.uniform(0, 1000, (n, 3))
    return c, np.sin(c[:, 0] / 150) + c[:, 2] / 400


@pytest.mark.parametrize("rows, kwargs", EVERY_SOLVER)
@pytest.mark.parametrize("kernel, formula", [("biharmonic", "r"), ("thin-plate", "r² ln r")])
def test_the_kernel_is_checked_before_the_orientations(rows, kwargs, kernel, formula):
    # A lineation along the strike of a plane measured at one station
    # repeats one of its rows, and one straight hole leaves a linear drift
    # undetermined: neither is named while the kernel takes no orientations.
    said = (f"invalid parameter: the {kernel} kernel cannot take structural data: a field with a φ(r) = "
            f"{formula} kernel is not differentiable, so its gradient at a point does not exist. Use the "
            "triharmonic (r³) kernel for dip and foliation constraints.")
    c, v = samples(rows)
    station = [500.0, 500.0, 500.0]
    with pytest.raises(InvalidInput) as e:
        ImplicitModel(kernel=kernel, **kwargs).fit(c, v, planes=np.array([[*station, 60.0, 200.0]]),
                                                   lineations=np.array([[*station, 0.0, 110.0]]))
    assert str(e.value) == said
    depth = np.arange(0.5, rows / 10, 0.1)
    hole = np.c_[np.full(depth.size, 500.0), np.full(depth.size, 500.0), 500.0 - depth]
    with pytest.raises(InvalidInput) as e:
        ImplicitModel(kernel=kernel, **kwargs).fit(hole, np.sign(depth - rows / 20),
                                                   planes=np.array([[*hole[3], 30.0, 40.0]]))
    assert str(e.value) == said
