import numpy as np
import pyarrow as pa
import pytest

from gralven import PointSet, Table, despike
from gralven._units import UnitArray
from gralven.errors import InvalidInput, MissingColumn


@pytest.fixture
def points():
    rng = np.random.default_rng(11)
    coords = rng.uniform(0, 100, (30, 3))
    au = rng.lognormal(0, 1, 30) + 0.1
    au[:10] = 0.05  # a detection limit
    cu = np.where(np.arange(30) < 15, 0.2, rng.uniform(0, 1, 30))
    return PointSet(coords, {"au": UnitArray(au, "g/t"), "cu": cu}), coords, au, cu


def test_one_column_breaks_ties_and_keeps_order(points):
    ps, coords, au, _ = points
    out = despike(ps, "au")
    assert out.unit == "g/t"
    values = np.asarray(out)
    assert len(np.unique(values)) == len(values)
    # Untied values are unchanged and the order of distinct values holds.
    untied = au != 0.05
    np.testing.assert_array_equal(values[untied], au[untied])
    assert np.all(values[~untied] >= 0.05) and np.all(values[~untied] < au[untied].min())
    np.testing.assert_array_equal(np.asarray(despike(ps, "au")), values)


def test_forms_of_values(points):
    ps, coords, au, cu = points
    table = despike(ps, ["cu", "au"])
    assert isinstance(table, Table)
    schema = pa.table(table).schema
    assert schema.names == ["cu", "au"] and not schema.field("au").nullable
    assert table.units == {"au": "g/t"}
    plain = despike(coords, list(au))  # a list of numbers is one variable
    assert isinstance(plain, np.ndarray) and plain.shape == (30,)
    both = despike(coords, np.column_stack([au, cu, au]))
    assert isinstance(both, np.ndarray) and both.shape == (30, 3)
    # Variables despiked together share one ordering.
    np.testing.assert_array_equal(both[:, 0], both[:, 2])


def test_seed_and_radii(points):
    _, coords, au, _ = points
    a = despike(coords, au, radii=[0.0], seed=1)
    b = despike(coords, au, radii=[0.0], seed=2)
    np.testing.assert_array_equal(np.sort(a), np.sort(b))
    assert not np.array_equal(a, b)
    with pytest.raises(InvalidInput, match="^invalid parameters: radii must be finite and non-negative$"):
        despike(coords, au, radii=[-1.0])
    with pytest.raises(TypeError):
        despike(coords, au, radii="1")


def test_failures(points):
    ps, coords, au, _ = points
    with pytest.raises(InvalidInput, match="^values: expected 30 values, got 29$"):
        despike(coords, au[:29])
    with pytest.raises(InvalidInput, match="^values: expected 30 values, got 2$"):
        despike(coords, np.zeros((2, 2)))
    with pytest.raises(MissingColumn):
        despike(ps, ["au", "ag"])
    with pytest.raises(InvalidInput, match="^values must be finite; drop missing values first$"):
        despike(coords, np.column_stack([au, np.full(30, np.nan)]))
    with pytest.raises(InvalidInput, match="^values names column \"au\"; that needs a container$"):
        despike(coords, "au")
    with pytest.raises(InvalidInput, match="^insufficient data: no samples$"):
        despike(np.zeros((0, 3)), [])
