"""Fits refused for what the readings ask, whatever solves them: readings
that all ask for a field of 0, which the zero field meets and which has no
surface, or for one other value, which the constant field meets and which has
no surface at any level, and orientations under a kernel that takes none, named before any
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


def one_value(value, count):
    return (f" for a field of {value}, and the constant field {value} meets {'it' if count == 1 else 'them'} "
            "everywhere, which has no surface at any level; add samples valued on either side of the surface: +1 "
            "and -1 codes (a cutoff within the values' range gives them) or a signed distance to the contact")


def one_side_readings(n=40):
    u = fibonacci_sphere(n)
    coords = 150.0 * u
    grades = np.random.default_rng(3).uniform(2.0, 3.0, n)
    stations = 100.0 * u[:3]
    return {
        "samples valued 1": ({"coords": coords, "values": np.ones(n)}, f"{n} samples valued 1 all ask", 1),
        "a cutoff below every value": ({"coords": coords, "values": grades, "cutoff": 1.5},
                                       f"{n} samples valued 1 all ask", 1),
        "a cutoff above every value": ({"coords": coords, "values": grades, "cutoff": 3.5},
                                       f"{n} samples valued -1 all ask", -1),
        "samples valued 2.5 and planes": ({"coords": coords, "values": np.full(n, 2.5),
                                           "planes": tangent_planes(stations, u[:3])},
                                          f"{n} samples valued 2.5 and 6 structural constraints all ask", 2.5),
    }
    # One sample is refused by each engine's own count of rows.


@pytest.mark.parametrize("engine", list(ENGINES))
@pytest.mark.parametrize("readings", list(one_side_readings()))
def test_readings_that_all_ask_for_one_value_are_refused(engine, readings):
    kwargs, counted, value = one_side_readings()[readings]
    m = ENGINES[engine]()
    # An earlier fit stays in place.
    earlier = 150.0 * fibonacci_sphere(20)
    m.fit(earlier, np.r_[np.ones(10), -np.ones(10)])
    before = m.predict(earlier)
    with pytest.raises(InvalidInput) as e:
        m.fit(**kwargs)
    assert str(e.value) == "insufficient data: " + counted + one_value(value, len(kwargs["coords"]))
    np.testing.assert_array_equal(m.predict(earlier), before)


@pytest.mark.parametrize("engine", list(ENGINES))
def test_samples_of_several_values_on_one_side_of_0_fit(engine):
    # A grade shell at another level than 0: samples valued 2 and 3 give a
    # field that crosses 2.5 between them.
    u = fibonacci_sphere(40)
    coords = np.r_[150.0 * u, np.zeros((1, 3))]
    values = np.r_[np.full(40, 2.0), 3.0]
    m = ENGINES[engine]().fit(coords, values)
    field = m.predict(np.r_[np.zeros((1, 3)), 150.0 * u[:5]])
    assert field[0] > 2.5 and np.all(field[1:] < 2.5)


def test_a_saved_model_whose_samples_all_ask_for_one_value_is_refused_on_loading():
    coords = np.r_[np.zeros((1, 3)), 150.0 * fibonacci_sphere(20)]
    m = ImplicitModel(kernel="triharmonic").fit(coords, np.r_[-1.0, np.ones(20)])
    meta, columns = m._state()
    # The same file without its one sample across the others.
    without = [(name, values[1:]) for name, values in columns]
    with pytest.raises(InvalidInput) as e:
        ImplicitModel._from_state(meta, without)
    assert str(e.value) == "insufficient data: 20 samples valued 1 all ask" + one_value(1, 20)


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
