"""Domaining by ensemble spatial clustering: the domains function and class."""

import math
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from gralven import Categories, Domains, PointSet, domains
from gralven import _gralven
from gralven.errors import InvalidInput, MissingColumn

NAN = float("nan")


def two_blocks(n=800, seed=0):
    """Two populations, well apart in both columns, laid out as two spatial blocks."""
    rng = np.random.default_rng(seed)
    xyz = rng.uniform(0, 100, (n, 3))
    right = xyz[:, 0] >= 50
    a = np.where(right, rng.normal(6, 1, n), rng.normal(0, 1, n))
    b = np.where(right, rng.normal(3, 1, n), rng.normal(10, 1, n))
    return PointSet(xyz, {"a": a, "b": b}), right.astype(int)


def adjusted_rand_index(x, y):
    _, xi = np.unique(x, return_inverse=True)
    _, yi = np.unique(y, return_inverse=True)
    table = np.zeros((xi.max() + 1, yi.max() + 1))
    np.add.at(table, (xi, yi), 1)
    pairs = lambda v: (v * (v - 1) / 2).sum()
    index = pairs(table)
    rows, cols, total = pairs(table.sum(1)), pairs(table.sum(0)), pairs(np.array([len(x)]))
    expected = rows * cols / total
    return (index - expected) / ((rows + cols) / 2 - expected)


@pytest.mark.parametrize("method", ["consensus", "autocorrelation", "dual"])
def test_two_separated_populations_are_recovered(method):
    data, truth = two_blocks()
    d = domains(data, ["a", "b"], 2, method=method, realizations=20, seed=7)
    assert isinstance(d, Domains)
    assert adjusted_rand_index(d.labels, truth) > 0.95
    # Codes rise with the mean of the first column: the right block is D2.
    assert np.mean(d.labels[truth == 1]) > 0.95
    assert d.scheme == Categories(["D1", "D2"])
    assert 0 <= d.spatial_entropy < 0.5
    assert d.wcss < 0.5  # two columns: 2 for a single domain
    if method == "autocorrelation":
        assert d.agreement is None
    else:
        assert d.agreement.shape == (800,) and np.all((d.agreement > 0.5) & (d.agreement <= 1))


def test_same_seed_same_domains_and_seed_matters():
    data, _ = two_blocks(300, seed=1)
    one = domains(data, ["a", "b"], 3, realizations=10, seed=5)
    two = domains(data, ["a", "b"], 3, realizations=10, seed=5)
    assert one.labels.tobytes() == two.labels.tobytes()
    assert one.agreement.tobytes() == two.agreement.tobytes()
    other = domains(data, ["a", "b"], 3, realizations=10, seed=6)
    assert other.agreement.tobytes() != one.agreement.tobytes()


def test_labels_do_not_depend_on_the_thread_count(tmp_path):
    if not hasattr(os, "sched_setaffinity"):
        pytest.skip("needs CPU affinity to run the engine on one thread")
    if _gralven._testing.thread_count() < 2:
        pytest.skip("the worker pool has a single thread here")
    data, _ = two_blocks(1500, seed=2)
    mine = domains(data, ["a", "b"], 3, realizations=12, seed=11)
    out = tmp_path / "one_thread.npz"
    child = textwrap.dedent(f"""
        import os, sys
        os.sched_setaffinity(0, {{0}})
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        import numpy as np
        from gralven import _gralven, domains
        from test_domains import two_blocks
        assert _gralven._testing.thread_count() == 1
        data, _ = two_blocks(1500, seed=2)
        d = domains(data, ["a", "b"], 3, realizations=12, seed=11)
        np.savez({str(out)!r}, labels=d.labels, agreement=d.agreement,
                 scores=[d.wcss, d.spatial_entropy])
    """)
    subprocess.run([sys.executable, "-c", child], check=True, env=dict(os.environ))
    got = np.load(out)
    assert got["labels"].tobytes() == mine.labels.tobytes()
    assert got["agreement"].tobytes() == mine.agreement.tobytes()
    assert list(got["scores"]) == [mine.wcss, mine.spatial_entropy]


def test_samples_with_nan_get_no_domain():
    data, _ = two_blocks(200, seed=3)
    a = data["a"].copy()
    a[[0, 5]] = NAN
    p = PointSet(data.coords, {"a": a, "b": data["b"], "c": np.full(200, 4.0)})
    d = domains(p, ["a", "b", "c"], 2, realizations=6)
    assert np.isnan(d.labels[[0, 5]]).all() and np.isnan(d.agreement[[0, 5]]).all()
    assert np.array_equal(np.isnan(d.labels), np.isnan(d.agreement))
    assert set(np.unique(d.labels[~np.isnan(d.labels)])) == {0.0, 1.0}


def test_one_domain():
    data, _ = two_blocks(100, seed=4)
    constant = PointSet(data.coords, {"a": data["a"], "c": np.ones(100)})
    d = domains(constant, ["a", "c"], 1, realizations=4)
    assert np.all(d.labels == 0) and np.all(d.agreement == 1)
    assert d.spatial_entropy == 0
    assert d.wcss == pytest.approx(1.0)  # one non-constant column
    assert repr(d) == "Domains(k=1, wcss=1.000, spatial_entropy=0.000)"


def test_scheme_is_a_fresh_copy_and_k_equals_m():
    p = PointSet(np.array([[0.0, 0, 0], [1, 0, 0], [5, 0, 0]]), {"a": [1.0, 2.0, 9.0]})
    d = domains(p, ["a"], 3, neighbors=1, realizations=3)
    assert sorted(d.labels) == [0, 1, 2]
    assert list(d.labels) == [0, 1, 2]  # codes rise with the values
    assert d.scheme is not d.scheme and len(d.scheme) == 3
    labels = d.labels
    labels[0] = 99
    assert d.labels[0] == 0


@pytest.mark.parametrize("args, kwargs, error, message", [
    ((["a"], 2), dict(method="Dual"), InvalidInput, "method must be 'consensus', 'autocorrelation' or 'dual'"),
    ((["zz"], 2), {}, MissingColumn, ""),
    ((["a"], 0), {}, InvalidInput,
     "invalid input: k must be between 1 and the 4 samples without NaN, and there must be two"),
    ((["a"], 5), {}, InvalidInput,
     "invalid input: k must be between 1 and the 4 samples without NaN, and there must be two"),
    ((["a"], 2), dict(neighbors=0), InvalidInput, "invalid input: neighbors and realizations must be positive"),
    ((["a"], 2), dict(realizations=0), InvalidInput, "invalid input: neighbors and realizations must be positive"),
    (([], 2), {}, InvalidInput, "invalid input: give at least one column"),
    ((["inf"], 2), {}, InvalidInput, "invalid input: values must be finite or NaN"),
    (("a", 2), {}, TypeError, "columns"),
    ((["a"], -1), {}, (TypeError, OverflowError, ValueError), ""),
])
def test_domains_errors(args, kwargs, error, message):
    p = PointSet(np.eye(4, 3), {"a": [1.0, 2.0, 3.0, 4.0], "inf": [1.0, math.inf, 0.0, 0.0]})
    with pytest.raises(error, match=message or None):
        domains(p, *args, **kwargs)


def test_domains_data_and_realizations_with_autocorrelation():
    p = PointSet(np.eye(4, 3), {"a": [1.0, 2.0, 3.0, 4.0]})
    assert domains(p, ["a"], 2, method="autocorrelation", realizations=0).agreement is None
    with pytest.raises(InvalidInput, match="^data must be a PointSet or Drillholes$"):
        domains({"a": [1.0, 2.0]}, ["a"], 2)
    with pytest.raises(InvalidInput, match="^method must be"):
        domains({"a": [1.0, 2.0]}, ["a"], 2, method="Dual")
    two = PointSet(np.eye(2, 3), {"a": [1.0, NAN]})
    with pytest.raises(InvalidInput, match="the 1 samples without NaN"):
        domains(two, ["a"], 1)
    with pytest.raises(TypeError):
        Domains()


class Samples:
    """Anything with `coords` that answers subscription by column name."""

    def __init__(self, coords, columns):
        self.coords = coords
        self.columns = columns

    def __getitem__(self, name):
        return self.columns[name]


def test_any_object_with_coords():
    data, _ = two_blocks(150, seed=8)
    duck = Samples(data.coords, {"a": data["a"], "b": data["b"]})
    assert domains(duck, ["a", "b"], 2, realizations=5).labels.tobytes() == \
        domains(data, ["a", "b"], 2, realizations=5).labels.tobytes()


def test_huge_neighbourhoods_take_every_sample():
    data, _ = two_blocks(60, seed=9)
    # Past the number of samples every neighbourhood is the whole list, however
    # large the number: no size overflows.
    every = domains(data, ["a", "b"], 2, neighbors=2**39, realizations=4)
    huge = domains(data, ["a", "b"], 2, neighbors=2**64 - 1, realizations=4)
    assert huge.labels.tobytes() == every.labels.tobytes()
    assert huge.agreement.tobytes() == every.agreement.tobytes()
    assert huge.spatial_entropy == every.spatial_entropy
