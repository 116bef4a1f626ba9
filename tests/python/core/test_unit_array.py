import copy
import ctypes
import gc
import json
import mmap
import pickle
import sys
import threading

import numpy as np
import pytest

import gralven
from gralven import PointSet
from gralven import _units
from gralven._units import UnitArray
from gralven.errors import InvalidInput

AU = [0.5, 1.5, 3.0, 0.8]
COORDS = np.array([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [2.0, 0.0, 0.0], [3.0, 0.0, 0.0]])


@pytest.fixture
def au():
    return UnitArray(np.array(AU), "g/t")


# --- the column of a container --------------------------------------------------------


def test_filter_by_a_comparison_of_a_column_with_a_unit():
    pts = PointSet(COORDS, {"au": UnitArray(AU, "g/t")})
    rich = pts.filter(pts["au"] > 1)
    assert rich.units == {"au": "g/t"}
    np.testing.assert_array_equal(rich["au"], [1.5, 3.0])
    np.testing.assert_array_equal(rich.coords[:, 0], [1.0, 2.0])


def test_filter_by_a_comparison_of_a_column_with_a_default_unit():
    with gralven.units(columns={"au": "g/t"}):
        pts = PointSet(COORDS, {"au": AU})
    assert pts.units == {"au": "g/t"} and pts["au"].unit == "g/t"
    mask = (pts["au"] > 1) & (pts["au"] < 2.0 * pts["au"].mean())
    np.testing.assert_array_equal(pts.filter(mask).coords[:, 0], [1.0])
    # a computed column keeps the unit only when its values are still grades
    assert pts.with_column("half", pts["au"] / 2).units["half"] == "g/t"
    assert "sq" not in pts.with_column("sq", pts["au"] * pts["au"]).units


def test_the_column_gives_what_the_plain_values_give():
    plain = PointSet(COORDS, {"au": AU})["au"]
    tagged = PointSet(COORDS, {"au": UnitArray(AU, "g/t")})["au"]
    for f in (lambda a: a > 1, lambda a: a * 2, lambda a: a + a, lambda a: -a, lambda a: a.mean(),
              lambda a: a.sum(), lambda a: a.max(), lambda a: np.sort(a)[::-1], lambda a: a[a > 1]):
        np.testing.assert_array_equal(f(tagged), f(plain))


# --- what happens to the unit ---------------------------------------------------------

KEEP, PLAIN, SQUARED = "g/t", None, "(g/t)^2"
M = UnitArray(np.array([[3.0, 1.0], [2.0, 5.0]]), "g/t")

OPERATIONS = [
    # element by element, the quantity unchanged
    ("-a", lambda a, m: -a, KEEP),
    ("+a", lambda a, m: +a, KEEP),
    ("abs", lambda a, m: abs(a - 1), KEEP),
    ("a + a", lambda a, m: a + a, KEEP),
    ("a - 1", lambda a, m: a - 1, KEEP),
    ("1 - a", lambda a, m: 1 - a, KEEP),
    ("a * 2", lambda a, m: a * 2, KEEP),
    ("2 * a", lambda a, m: 2 * a, KEEP),
    ("a * plain", lambda a, m: a * np.arange(4.0), KEEP),
    ("a / 2", lambda a, m: a / 2, KEEP),
    ("a // 2", lambda a, m: a // 2, KEEP),
    ("a % 1", lambda a, m: a % 1, KEEP),
    ("maximum", lambda a, m: np.maximum(a, 1.0), KEEP),
    ("clip", lambda a, m: a.clip(1.0, 2.0), KEEP),
    ("np.clip", lambda a, m: np.clip(a, 1.0, 2.0), KEEP),
    ("round", lambda a, m: a.round(1), KEEP),
    ("np.round", lambda a, m: np.round(a, 1), KEEP),
    ("floor", lambda a, m: np.floor(a), KEEP),
    # selecting and rearranging
    ("mask", lambda a, m: a[a > 1], KEEP),
    ("slice", lambda a, m: a[1:3], KEEP),
    ("fancy", lambda a, m: a[[3, 0]], KEEP),
    ("copy", lambda a, m: a.copy(), KEEP),
    ("astype", lambda a, m: a.astype(np.float32), KEEP),
    ("reshape", lambda a, m: a.reshape(2, 2), KEEP),
    ("sort", lambda a, m: np.sort(a), KEEP),
    ("unique", lambda a, m: np.unique(a), KEEP),
    ("where", lambda a, m: np.where(a > 1, a, 0.0), KEEP),
    ("concatenate", lambda a, m: np.concatenate([a, a]), KEEP),
    ("stack", lambda a, m: np.stack([a, a]), KEEP),
    ("cumsum", lambda a, m: a.cumsum(), KEEP),
    ("diff", lambda a, m: np.diff(a), KEEP),
    # reductions that leave an array
    ("mean axis", lambda a, m: m.mean(axis=0), KEEP),
    ("sum axis", lambda a, m: m.sum(axis=1), KEEP),
    ("max axis", lambda a, m: np.max(m, axis=0), KEEP),
    ("std axis", lambda a, m: m.std(axis=0), KEEP),
    ("median axis", lambda a, m: np.median(m, axis=1), KEEP),
    ("percentiles", lambda a, m: np.percentile(a, [10, 90]), KEEP),
    ("quantiles", lambda a, m: np.nanquantile(a, [0.5]), KEEP),
    ("var axis", lambda a, m: m.var(axis=0), SQUARED),
    ("np.var axis", lambda a, m: np.var(m, axis=1), SQUARED),
    # plain results
    ("a > 1", lambda a, m: a > 1, PLAIN),
    ("a == a", lambda a, m: a == a, PLAIN),
    ("isnan", lambda a, m: np.isnan(a), PLAIN),
    ("isclose", lambda a, m: np.isclose(a, 1.5), PLAIN),
    ("a * a", lambda a, m: a * a, PLAIN),
    ("a / a", lambda a, m: a / a, PLAIN),
    ("1 / a", lambda a, m: 1 / a, PLAIN),
    ("a ** 2", lambda a, m: a**2, PLAIN),
    ("sqrt", lambda a, m: np.sqrt(a), PLAIN),
    ("log", lambda a, m: np.log(a), PLAIN),
    ("exp", lambda a, m: np.exp(a), PLAIN),
    ("cumprod", lambda a, m: a.cumprod(), PLAIN),
    ("outer", lambda a, m: np.outer(a, a), PLAIN),
    ("matmul", lambda a, m: m @ m, PLAIN),
    ("dot", lambda a, m: m.dot(m), PLAIN),
    ("argsort", lambda a, m: a.argsort(), PLAIN),
    ("argmax axis", lambda a, m: m.argmax(axis=0), PLAIN),
    ("searchsorted", lambda a, m: np.sort(a).searchsorted([1.0, 2.0]), PLAIN),
    ("histogram", lambda a, m: np.histogram(a, bins=2)[1], PLAIN),
]


@pytest.mark.parametrize("name, f, unit", OPERATIONS, ids=[o[0] for o in OPERATIONS])
def test_unit_of_results(au, name, f, unit):
    result = f(au, M)
    if unit is None:
        assert type(result) is np.ndarray
    else:
        assert type(result) is UnitArray and result.unit == unit
    np.testing.assert_array_equal(np.asarray(result), f(np.array(AU), M.values))


@pytest.mark.parametrize("name, f, unit", OPERATIONS, ids=[o[0] for o in OPERATIONS])
def test_results_that_keep_a_unit_are_unit_arrays_also_without_one(name, f, unit):
    # Where an array with a unit gives a UnitArray, one without unit gives a
    # UnitArray without unit, as the annotations say; plain results stay plain.
    result = f(UnitArray(np.array(AU)), UnitArray(M.values.copy()))
    if unit is None:
        assert type(result) is np.ndarray
    else:
        assert type(result) is UnitArray and result.unit is None
    np.testing.assert_array_equal(np.asarray(result), f(np.array(AU), M.values))


SCALARS = [
    ("mean", lambda a: a.mean(), 1.45),
    ("sum", lambda a: a.sum(), 5.8),
    ("max", lambda a: a.max(), 3.0),
    ("min", lambda a: np.min(a), 0.5),
    ("median", lambda a: np.median(a), 1.15),
    ("percentile", lambda a: np.percentile(a, 50), 1.15),
    ("std", lambda a: a.std(), np.std(AU)),
    ("var", lambda a: np.var(a), np.var(AU)),
    ("average", lambda a: np.average(a, weights=UnitArray([1.0, 1.0, 1.0, 1.0], "t")), 1.45),
    ("element", lambda a: a[2], 3.0),
    ("iteration", lambda a: list(a)[1], 1.5),
]


@pytest.mark.parametrize("name, f, value", SCALARS, ids=[s[0] for s in SCALARS])
def test_single_numbers_are_plain_scalars(au, name, f, value):
    x = f(au)
    assert type(x) is np.float64 and x == pytest.approx(value)
    # what a number from the plain values allows
    assert float(x) == pytest.approx(value) and round(x, 4) == pytest.approx(value, abs=1e-4)
    assert json.loads(json.dumps({"x": x}))["x"] == pytest.approx(value) and {x: 1}[x] == 1


# --- mixing units -----------------------------------------------------------------------


def test_arrays_in_units_that_convert_are_converted_to_the_first():
    gt = UnitArray([1.0, 2.0], "g/t")
    pct = UnitArray([0.0001, 0.0003], "%")  # 1 and 3 g/t
    ppm = UnitArray([2.0, 2.0], "ppm")
    s = gt + pct
    assert s.unit == "g/t"
    np.testing.assert_allclose(s, [2.0, 5.0])
    assert (pct + gt).unit == "%"
    np.testing.assert_allclose(pct + gt, [0.0002, 0.0005])
    np.testing.assert_array_equal(gt < pct, [False, True])
    np.testing.assert_array_equal(gt == ppm, [False, True])
    joined = np.concatenate([gt, pct])
    assert joined.unit == "g/t"
    np.testing.assert_allclose(joined, [1.0, 2.0, 1.0, 3.0])
    np.testing.assert_allclose(np.maximum(gt, pct), [1.0, 3.0])
    np.testing.assert_allclose(np.where([True, False], gt, pct), [1.0, 3.0])
    # stored into an array with a unit
    target = gt.copy()
    target[1] = UnitArray(0.0005, "%")
    target += ppm
    assert target.unit == "g/t"
    np.testing.assert_allclose(target, [3.0, 7.0])
    np.copyto(target, pct)
    np.testing.assert_allclose(target, [1.0, 3.0])
    np.putmask(target, [False, True], UnitArray([0.0, 0.0004], "%"))
    target.put([0], UnitArray([2.0], "ppm"))
    np.testing.assert_allclose(target, [2.0, 4.0])
    target.fill(UnitArray(0.0001, "%"))
    np.testing.assert_allclose(target, [1.0, 1.0])
    assert target.unit == "g/t"


@pytest.mark.parametrize(
    "f",
    [
        lambda a, b: a + b,
        lambda a, b: a - b,
        lambda a, b: a > b,
        lambda a, b: np.maximum(a, b),
        lambda a, b: np.concatenate([a, b]),
        lambda a, b: np.isclose(a, b),
        lambda a, b: a.__setitem__(0, b[0:1]),
        lambda a, b: np.copyto(a, b),
        lambda a, b: a.__setitem__(slice(0, 1), [UnitArray(1.0, b.unit)]),
        lambda a, b: a.flat.__setitem__(0, UnitArray(1.0, b.unit)),
        lambda a, b: a.__setitem__(slice(0, 2), objects(1.0, UnitArray(1.0, b.unit))),
    ],
)
def test_arrays_in_units_that_do_not_convert_are_refused(f):
    gt = UnitArray([1.0, 2.0], "g/t")
    with pytest.raises(InvalidInput, match=r" of g/t and m: cannot convert length \(m\) to grade"):
        f(gt, UnitArray([1.0, 2.0], "m"))
    with pytest.raises(InvalidInput, match="unknown unit"):
        f(gt, UnitArray([1.0, 2.0], "whatever"))
    np.testing.assert_array_equal(gt, [1.0, 2.0])


def test_plain_and_unitless_values_are_taken_in_the_unit_of_the_other():
    gt = UnitArray([1.0, 2.0], "g/t")
    for other in (1.0, [1.0, 1.0], np.ones(2), UnitArray([1.0, 1.0])):
        assert (gt + other).unit == "g/t" and (other - gt).unit == "g/t"
    # one unit that does not parse, on both sides, needs no conversion
    odd = UnitArray([1.0, 2.0], "whatever")
    assert (odd + odd).unit == "whatever"


def test_out_arguments_take_the_unit_of_the_result():
    a = UnitArray([1.0, 2.0], "g/t")
    a += 1
    assert a.unit == "g/t"
    a *= a
    assert a.unit is None
    np.testing.assert_array_equal(a, [4.0, 9.0])
    out = UnitArray(np.zeros(2), "m")
    assert np.add(UnitArray([1.0, 2.0], "g/t"), 1.0, out=out) is out and out.unit == "g/t"
    for sums in (UnitArray(np.zeros(2), None), UnitArray(np.zeros(2), "m")):
        assert np.sum(M, axis=0, out=sums) is sums and sums.unit == "g/t"
        np.testing.assert_array_equal(sums, [5.0, 6.0])
    positional = UnitArray(np.zeros(2), "ppm")
    assert np.sum(M, 0, None, positional) is positional and positional.unit == "g/t"
    np.testing.assert_array_equal(positional, [5.0, 6.0])


PCT = UnitArray(0.5, "%")  # 5000 g/t


def objects(*items):
    """A NumPy array of objects holding `items` as they are."""
    out = np.empty(len(items), object)
    for i, item in enumerate(items):
        out[i] = item
    return out


STORES = [
    ("item", lambda t: t.__setitem__(0, PCT)),
    ("list", lambda t: t.__setitem__(slice(0, 1), [PCT])),
    ("tuple", lambda t: t.__setitem__(slice(0, 2), (PCT, 1.5))),
    ("nested list", lambda t: t.reshape(2, 2).__setitem__(slice(0, 1), [[PCT, 1.5]])),
    ("flat", lambda t: t.flat.__setitem__(0, PCT)),
    ("flat list", lambda t: t.flat.__setitem__([0], [PCT])),
    ("put", lambda t: np.put(t, [0], [PCT])),
    ("copyto", lambda t: np.copyto(t[:1], [PCT])),
    ("objects", lambda t: t.__setitem__(slice(0, 1), objects(PCT))),
    ("objects and numbers", lambda t: t.__setitem__(slice(0, 2), objects(PCT, 1.5))),
    ("objects by rows", lambda t: t.reshape(2, 2).__setitem__(
        slice(0, 1), objects(PCT, 1.5).reshape(1, 2))),
    ("flat objects", lambda t: t.flat.__setitem__([0], objects(PCT))),
    ("put objects", lambda t: np.put(t, [0], objects(PCT))),
]


@pytest.mark.parametrize("name, f", STORES, ids=[s[0] for s in STORES])
def test_values_stored_in_another_unit_are_converted(name, f):
    target = UnitArray(np.array(AU), "g/t")
    f(target)
    assert target.unit == "g/t"
    np.testing.assert_allclose(target[0], 5000.0)
    np.testing.assert_array_equal(target[2:], AU[2:])


def test_the_flat_iterator_is_numpys(au):
    flat = au.flat
    assert len(flat) == 4 and list(flat) == AU and flat.base is au
    assert flat[1] == 1.5 and flat[[0, 2]].unit == "g/t"
    np.testing.assert_array_equal(np.asarray(M.flat), [3.0, 1.0, 2.0, 5.0])
    au.flat = UnitArray([1e-4, 2e-4], "%")
    np.testing.assert_allclose(au, [1.0, 2.0, 1.0, 2.0])
    au.flat[1:3] = 7.0
    np.testing.assert_array_equal(au, [1.0, 7.0, 7.0, 2.0])


# --- writes in place --------------------------------------------------------------------

PLAIN_OUT = [
    ("cumprod", lambda a, m, o: np.cumprod(a, out=o), (4,)),
    ("cumprod method", lambda a, m, o: a.cumprod(out=o), (4,)),
    ("nancumprod", lambda a, m, o: np.nancumprod(a, out=o), (4,)),
    ("prod", lambda a, m, o: np.prod(m, axis=0, out=o), (2,)),
    ("nanprod, out by position", lambda a, m, o: np.nanprod(m, 1, None, o), (2,)),
    ("dot", lambda a, m, o: np.dot(m, m, out=o), (2, 2)),
    ("dot method", lambda a, m, o: m.dot(m, out=o), (2, 2)),
    ("outer", lambda a, m, o: np.outer(a, a, out=o), (4, 4)),
    ("einsum", lambda a, m, o: np.einsum("i,i->i", a, a, out=o), (4,)),
    ("matmul", lambda a, m, o: np.matmul(m, m, out=o), (2, 2)),
    ("a * a", lambda a, m, o: np.multiply(a, a, out=o), (4,)),
]


@pytest.mark.parametrize("name, f, shape", PLAIN_OUT, ids=[p[0] for p in PLAIN_OUT])
def test_out_of_a_plain_result_is_left_without_unit(au, name, f, shape):
    out = UnitArray(np.zeros(shape), "g/t")
    assert f(au, M, out) is out and out.unit is None
    np.testing.assert_array_equal(out, f(np.array(AU), M.values, np.zeros(shape)))


SHARED_MESSAGE = (r"^[\w.]+ (in place( \([^)]+\))?|into out) would write values (without unit|"
                  r"in \S+) into memory shown by another array in g/t; any view of it still alive "
                  r"counts, also _ or Out\[n\] at a prompt: write into a copy$")

SHARED_WRITES = [
    ("*= itself", lambda b, v: b.__imul__(b), "multiply in place (*=)"),
    ("**= 2", lambda b, v: b.__ipow__(2), "square in place (**= 2)"),
    ("/= itself", lambda b, v: b.__itruediv__(b), "divide in place (/=)"),
    ("into the view", lambda b, v: np.multiply(v, v, out=v), "multiply in place (*=)"),
    ("into the plain values", lambda b, v: np.multiply(b, b, out=b.values), "multiply into out"),
    ("multiply.at", lambda b, v: np.multiply.at(v, [0], UnitArray([2.0], "g/t")),
     "multiply.at in place"),
    ("reduce", lambda b, v: np.multiply.reduce(M, axis=0, out=v[:2]), "multiply.reduce into out"),
    ("cumprod", lambda b, v: np.cumprod(v, out=v), "cumprod into out"),
    ("einsum", lambda b, v: np.einsum("i,i->i", b, b, out=b), "einsum into out"),
    ("var", lambda b, v: np.var(M, axis=0, out=v[:2]), "var into out"),
    ("result in ppm", lambda b, v: np.add(UnitArray(np.ones(4), "ppm"), 1.0, out=b),
     "add into out"),
]


@pytest.mark.parametrize("name, f, operation", SHARED_WRITES, ids=[w[0] for w in SHARED_WRITES])
def test_a_write_that_would_leave_another_array_in_the_old_unit_is_refused(au, name, f, operation):
    view = au[1:]
    with pytest.raises(InvalidInput, match=SHARED_MESSAGE) as caught:
        f(au, view)
    assert str(caught.value).startswith(operation)
    assert au.unit == "g/t" and view.unit == "g/t"
    np.testing.assert_array_equal(au, AU)


# The other array's unit as the refusal names it; an empty unit text names none.
SHOWN_IN = [
    ("g/t", "multiply in place (*=) would write values without unit into memory shown by "
            "another array in g/t; any view of it still alive counts, also _ or Out[n] at a "
            "prompt: write into a copy"),
    ("", "multiply in place (*=) would write values without unit into memory shown by "
         "another array; any view of it still alive counts, also _ or Out[n] at a prompt: "
         "write into a copy"),
]


@pytest.mark.parametrize("unit, message", SHOWN_IN, ids=["unit", "empty unit"])
def test_the_refusal_names_the_unit_the_other_array_shows(unit, message):
    base = UnitArray(np.array(AU), unit)
    view = base[1:]
    with pytest.raises(InvalidInput) as caught:
        base *= base
    assert str(caught.value) == message
    assert base.unit == view.unit == unit
    np.testing.assert_array_equal(base, AU)


@pytest.mark.parametrize("view", [lambda b: b[1:], lambda b: b.reshape(2, 2).T,
                                  lambda b: UnitArray(b.values[::2], "g/t")])
def test_a_unit_changing_write_goes_through_once_no_other_array_shows_the_values(view):
    b = UnitArray(np.array(AU), "g/t")
    v = view(b)
    b += 1  # the unit stays: every view still tells the truth
    np.multiply(v, 2, out=v)
    v[...] = UnitArray(np.full(v.shape, 1e-4), "%")
    np.testing.assert_allclose(v, 1.0)
    with pytest.raises(InvalidInput):
        b *= b
    before = b.values.copy()
    del v
    b *= b
    assert b.unit is None
    np.testing.assert_array_equal(b, before * before)


def _file(tmp_path):
    path = tmp_path / "values.bin"
    np.zeros(8).tofile(path)
    return path


def _memmap(path, offset=0, count=4):
    return np.memmap(path, np.float64, "r+", offset=8 * offset, shape=(count,))


# Two arrays over the same bytes through different owners: (written, other).
SAME_BYTES = [
    ("frombuffer twice", lambda b, f: (np.frombuffer(b, count=4), np.frombuffer(b, count=4))),
    ("frombuffer, other offsets", lambda b, f: (np.frombuffer(b, count=4),
                                               np.frombuffer(b, count=2, offset=24))),
    ("mmap", lambda b, f: (lambda m: (np.frombuffer(m, count=4), np.frombuffer(m, count=4)))(
        mmap.mmap(-1, 4096))),
    ("ctypes", lambda b, f: (lambda c: (np.ctypeslib.as_array(c), np.frombuffer(c)))(
        (ctypes.c_double * 4)())),
    ("memmap twice", lambda b, f: (_memmap(f), _memmap(f))),
    ("memmaps at other offsets", lambda b, f: (_memmap(f, 2), _memmap(f, 0, 3)[1:])),
    ("memmap readonly", lambda b, f: (_memmap(f), np.memmap(f, np.float64, "r", shape=(4,)))),
    ("views of views", lambda b, f: (np.frombuffer(b)[::-1][2:6][::2],
                                     np.frombuffer(b, count=6).reshape(3, 2).T[1])),
]

# Arrays next to each other or interleaved, sharing no byte.
NEXT_BYTES = [
    ("frombuffer halves", lambda b, f: (np.frombuffer(b, count=4),
                                        np.frombuffer(b, count=4, offset=32))),
    ("frombuffer interleaved", lambda b, f: (np.frombuffer(b)[::2], np.frombuffer(b)[1::2])),
    ("memmap halves", lambda b, f: (_memmap(f, 0), _memmap(f, 4))),
    ("memmaps interleaved", lambda b, f: (_memmap(f, 0, 8)[::2], _memmap(f, 0, 8)[1::2])),
    ("memmap copy on write", lambda b, f: (np.memmap(f, np.float64, "c", shape=(4,)), _memmap(f))),
]


@pytest.mark.parametrize("name, arrays", SAME_BYTES, ids=[a[0] for a in SAME_BYTES])
def test_arrays_over_the_same_bytes_are_found_whatever_owns_them(tmp_path, name, arrays):
    written, other = arrays(bytearray(64), _file(tmp_path))
    written[...] = 2.0
    w, o = UnitArray(written, "g/t"), UnitArray(other, "g/t")
    shown = o.values.copy()
    with pytest.raises(InvalidInput, match=r"^multiply in place \(\*=\) would write values "
                       r"without unit into memory shown by another array in g/t; "):
        w *= w
    np.testing.assert_array_equal(o, shown)
    assert w.unit == o.unit == "g/t"
    del o
    w *= w
    assert w.unit is None
    np.testing.assert_array_equal(w, 4.0)


@pytest.mark.parametrize("name, arrays", NEXT_BYTES, ids=[a[0] for a in NEXT_BYTES])
def test_arrays_that_share_no_byte_do_not_stop_a_write(tmp_path, name, arrays):
    written, other = arrays(bytearray(64), _file(tmp_path))
    written[...] = 2.0
    w, o = UnitArray(written, "g/t"), UnitArray(other, "g/t")
    w *= w
    assert w.unit is None and o.unit == "g/t"
    np.testing.assert_array_equal(w, 4.0)
    np.testing.assert_array_equal(o, 0.0)


def test_writes_from_many_threads_see_exactly_their_own_views():
    # Each thread squares its own part of one buffer through an owner of its
    # own, next to the others' parts: refused exactly while its view lives.
    buffer = bytearray(8 * 8 * 8)
    failures = []

    def work(part):
        rng = np.random.default_rng(part)
        for _ in range(300):
            w = UnitArray(np.frombuffer(buffer, count=8, offset=64 * part), "g/t")
            w[...] = 1.5
            view = UnitArray(np.frombuffer(buffer, count=2, offset=64 * part + 48), "g/t")
            kept = bool(rng.integers(2))
            if not kept:
                view = None
                gc.collect(0)
            try:
                w *= w
                refused = False
            except InvalidInput:
                refused = True
            if refused != kept or w.unit != ("g/t" if kept else None):
                failures.append((part, kept))
            view = None

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        threads = [threading.Thread(target=work, args=(part,)) for part in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(interval)
    assert not failures


def test_the_arrays_that_die_leave_nothing_behind():
    def groups():
        UnitArray(np.zeros(1), "g/t")  # a registration removes the dead ones
        return len(_units._GROUPS), sum(len(levels) for levels in _units._SPACES.values())

    gc.collect()
    before = groups()
    kept = [UnitArray(np.arange(float(n + 1)), "g/t")[::2] for n in range(2000)]
    assert groups()[0] >= before[0] + 2000
    del kept
    gc.collect()
    assert groups() == before


def test_a_write_into_part_of_out_keeps_its_unit():
    where = np.array([True, False, True, False])
    out = UnitArray(np.zeros(4), "m")
    for f in (lambda: np.add(UnitArray(AU, "g/t"), 1.0, out=out, where=where),
              lambda: np.clip(UnitArray(AU, "g/t"), 1.0, 2.0, out=out, where=where)):
        with pytest.raises(InvalidInput, match=r"^out is in m, but \w+ gives values in g/t and "
                           r"where= writes only part of out; give an out in g/t or without unit$"):
            f()
        assert out.unit == "m" and not out.any()
    np.multiply(UnitArray(AU, "g/t"), 2.0, out=out, where=np.ones(4, bool))
    assert out.unit == "g/t"
    unitless = UnitArray(np.zeros(4))
    np.add(UnitArray(AU, "g/t"), 1.0, out=unitless, where=where)  # plain values take the unit
    assert unitless.unit == "g/t"
    np.testing.assert_array_equal(unitless, [1.5, 0.0, 4.0, 0.0])


# Every array's values are in its unit, whatever is written where: views of a
# 3x4 array in g/t stay alive while it, one of them or a separate array is
# written; the same calls on plain arrays give the values expected.
FUZZ_VIEWS = [
    lambda b, wrap: b[1:],
    lambda b, wrap: b[:, ::2],
    lambda b, wrap: b.T,
    lambda b, wrap: b[2],
    lambda b, wrap: b.reshape(-1),
    lambda b, wrap: wrap(np.asarray(b)[1:, 1:]),  # a second array over the same values
    lambda b, wrap: b.copy(),
]
STORED = "the unit of the target"
FUZZ_WRITES = [
    ("+= 1", lambda t, s, pct: t.__iadd__(1.0), KEEP),
    ("*= 2", lambda t, s, pct: t.__imul__(2.0), KEEP),
    ("*= itself", lambda t, s, pct: t.__imul__(t), PLAIN),
    ("**= 2", lambda t, s, pct: t.__ipow__(2), PLAIN),
    ("/=", lambda t, s, pct: t.__itruediv__(s + 1.0), PLAIN),
    ("add", lambda t, s, pct: np.add(s, t, out=t), KEEP),
    ("multiply", lambda t, s, pct: np.multiply(s, s, out=t), PLAIN),
    ("sqrt", lambda t, s, pct: np.sqrt(t, out=t), PLAIN),
    ("negative", lambda t, s, pct: np.negative(s, out=t), KEEP),
    ("cumsum", lambda t, s, pct: np.cumsum(s, axis=-1, out=t), KEEP),
    ("cumprod", lambda t, s, pct: np.cumprod(s, axis=-1, out=t), PLAIN),
    ("nancumprod", lambda t, s, pct: np.nancumprod(s, axis=-1, out=t), PLAIN),
    ("sum", lambda t, s, pct: np.sum(np.stack([s, s]), axis=0, out=t), KEEP),
    ("prod", lambda t, s, pct: np.prod(np.stack([s, s]), axis=0, out=t), PLAIN),
    ("var", lambda t, s, pct: np.var(np.stack([s, s]), axis=0, out=t), SQUARED),
    ("dot", lambda t, s, pct: np.dot(s, np.eye(t.shape[-1]), out=t), PLAIN),
    ("einsum", lambda t, s, pct: np.einsum("...,...->...", s, s, out=t), PLAIN),
    ("clip", lambda t, s, pct: np.clip(s, 1.0, 2.0, out=t), KEEP),
    ("item", lambda t, s, pct: t.__setitem__(..., pct(0.5)), STORED),
    ("list", lambda t, s, pct: t.__setitem__(slice(0, 1), [pct(0.5)]), STORED),
    ("flat", lambda t, s, pct: t.flat.__setitem__(0, pct(0.5)), STORED),
    ("fill", lambda t, s, pct: t.fill(pct(0.5)), STORED),
    ("put", lambda t, s, pct: np.put(t, [0], [pct(0.5)]), STORED),
]


def _world(base, wrap, views, target, source):
    b = wrap(base.copy())
    arrays = [b] + [FUZZ_VIEWS[i](b, wrap) for i in views]
    t = arrays[target] if target is not None else wrap(np.zeros((3, 4)))
    s = t if source is None else wrap(source.ravel()[: t.size].reshape(t.shape))
    return arrays + [t, s]


def test_every_array_keeps_values_in_its_unit_through_any_write():
    rng = np.random.default_rng(7)
    base = rng.uniform(0.5, 3.0, (3, 4))
    for case in range(400):
        views = list(rng.choice(len(FUZZ_VIEWS), rng.integers(0, 3), replace=False))
        target = rng.integers(-1, len(views) + 1)
        target = None if target < 0 else int(target)
        source = None if rng.integers(2) else rng.uniform(0.5, 3.0, (4, 4))
        name, write, unit = FUZZ_WRITES[rng.integers(len(FUZZ_WRITES))]
        labelled = _world(base, lambda x: UnitArray(x, KEEP), views, target, source)
        plain = _world(base, lambda x: x, views, target, source)
        *arrays, t, s = labelled
        unit = t.unit if unit == STORED else unit
        before = [(a.copy(), a.unit) for a in arrays + [t]]
        context = f"case {case}: {name} into {target} with views {views}"
        try:
            write(plain[-2], plain[-1], lambda v: v * 1e4)
        except ValueError:  # NumPy refuses this out; so may the units
            with pytest.raises((ValueError, InvalidInput)):
                write(t, s, lambda v: UnitArray(v, "%"))
            continue
        liars = [a for a in arrays if a is not t and a.unit not in (None, unit)
                 and np.shares_memory(a, t)]
        try:
            write(t, s, lambda v: UnitArray(v, "%"))
        except InvalidInput:
            assert liars, context  # refused only when an array would show another unit
            for a, (values, old) in zip(arrays + [t], before):
                assert a.unit == old, context
                np.testing.assert_array_equal(a, values, err_msg=context)
            continue
        assert t.unit == unit, context
        for a, expected in zip(arrays + [t], plain[:-1]):
            np.testing.assert_allclose(a, expected, err_msg=context)
            assert a is t or a.unit in (None, unit) or not np.shares_memory(a, t), context


# --- an array like any other ------------------------------------------------------------


def test_array_protocols(au):
    assert isinstance(au, np.ndarray) and len(au) == 4
    assert au.shape == (4,) and au.dtype == np.float64
    plain = np.asarray(au)
    assert type(plain) is np.ndarray and np.shares_memory(plain, au)
    assert type(au.values) is np.ndarray and np.shares_memory(au.values, au)
    assert [type(x) for x in au] == [np.float64] * 4
    assert au.tolist() == AU and 1.5 in au
    wrapped = np.array([1.0, 2.0])
    assert np.shares_memory(UnitArray(wrapped, "g/t"), wrapped)  # no copy
    assert UnitArray([1, 2], "%").dtype.kind == "i" and UnitArray([1.0]).unit is None
    assert repr(au) == "UnitArray([0.5, 1.5, 3. , 0.8], unit='g/t')"
    assert repr(M) == "UnitArray([[3., 1.],\n           [2., 5.]], unit='g/t')"
    assert str(au) == str(au.values)
    np.testing.assert_allclose(au, AU)


def test_copies_and_pickles_keep_the_unit(au):
    for other in (copy.copy(au), copy.deepcopy(au), pickle.loads(pickle.dumps(au)), au.copy()):
        assert type(other) is UnitArray and other.unit == "g/t"
        np.testing.assert_array_equal(other, au)
        assert not np.shares_memory(other, au)


def test_subclasses_keep_their_type():
    class Grades(UnitArray):
        pass

    g = Grades([1.0, 2.0], "g/t")
    assert type(g * 2) is Grades and (g * 2).unit == "g/t"
    assert type(g[g > 1]) is Grades and type(np.sort(g)) is Grades
    assert type(g > 1) is np.ndarray


def test_other_array_types_keep_their_own_protocol():
    class Wrapped:
        def __array_ufunc__(self, ufunc, method, *inputs, **kwargs):
            return "handled"

    assert UnitArray([1.0], "g/t") + Wrapped() == "handled"
