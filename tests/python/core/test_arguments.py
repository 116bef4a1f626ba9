import math
import sys
import warnings

import numpy as np
import pyarrow as pa
import pytest

import gralven
from gralven._gralven import _testing as t
from gralven.errors import InvalidInput, MissingColumn

SHAPE = "coordinates must be a 2-D array of shape (n, 2) or (n, 3)"
FINITE = "coordinates must be finite"


# --- coordinates ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "obj, expected",
    [
        (np.array([[1.0, 2.0], [3.0, 4.0]]), [[1, 2, 0], [3, 4, 0]]),
        (np.array([[1.0, 2.0, 3.0]]), [[1, 2, 3]]),
        ([[1, 2, 3], [4, 5, 6]], [[1, 2, 3], [4, 5, 6]]),
        (np.asfortranarray(np.arange(12.0).reshape(4, 3)), np.arange(12.0).reshape(4, 3)),
        (np.arange(12.0).reshape(4, 3)[::-1], np.arange(12.0).reshape(4, 3)[::-1]),
        (np.arange(12.0).reshape(3, 4).T[:, :3], np.arange(12.0).reshape(3, 4).T[:, :3]),
        (np.arange(9, dtype=np.int32).reshape(3, 3), np.arange(9.0).reshape(3, 3)),
    ],
    ids=["two-columns", "three-columns", "int-list", "fortran", "reversed", "transposed", "int32"],
)
def test_coordinates_are_read_in_row_order(obj, expected):
    out = t.coords_arg(obj)
    assert out.shape == (len(expected), 3)
    np.testing.assert_array_equal(out, np.asarray(expected, dtype=float))


def test_two_columns_give_positive_zero_z():
    out = t.coords_arg(np.ones((3, 2)))
    assert all(math.copysign(1.0, z) == 1.0 for z in out[:, 2])


@pytest.mark.parametrize("shape", [(0, 3), (0, 2)])
def test_empty_arrays_give_no_points(shape):
    assert t.coords_arg(np.zeros(shape)).shape == (0, 3)


@pytest.mark.parametrize(
    "obj, message",
    [
        ([], SHAPE),
        ([1.0, 2.0, 3.0], SHAPE),
        (np.zeros((2, 2, 3)), SHAPE),
        (np.zeros((2, 4)), "coordinates need 2 or 3 columns, got 4"),
        (np.zeros((2, 1)), "coordinates need 2 or 3 columns, got 1"),
        ([[1.0, np.inf, 0.0]], FINITE),
        ([[1.0, 0.0, -np.inf]], FINITE),
    ],
)
@pytest.mark.parametrize("rule", ["coords_arg", "coords_or_nan"])
def test_bad_coordinates_fail_both_rules(rule, obj, message):
    with pytest.raises(InvalidInput) as info:
        getattr(t, rule)(obj)
    assert str(info.value) == message


def test_nan_passes_only_coords_or_nan():
    a = np.array([[1.0, 2.0, 3.0], [np.nan, 0.0, 0.0]])
    out = t.coords_or_nan(a)
    assert np.isnan(out[1, 0]) and out[0, 2] == 3.0
    with pytest.raises(InvalidInput, match="^coordinates must be finite$"):
        t.coords_arg(a)


@pytest.mark.parametrize("obj", [[[1, "a", 2]], [[1, 2], [3]]], ids=["text", "ragged"])
def test_numpy_conversion_errors_pass_unchanged(obj):
    with pytest.raises(ValueError) as info:
        t.coords_arg(obj)
    assert not isinstance(info.value, InvalidInput)


def test_point_set_argument_is_copied_and_checked_for_nan():
    p = gralven.PointSet(np.arange(6.0).reshape(2, 3))
    np.testing.assert_array_equal(t.coords_arg(p), p.coords)
    with_nan = gralven.PointSet.from_table(pa.table({"X": [1.0, np.nan], "Y": [0.0, 1.0]}))
    assert np.isnan(t.coords_or_nan(with_nan)[1, 0])
    with pytest.raises(InvalidInput, match="^coordinates must be finite$"):
        t.coords_arg(with_nan)


def test_large_array_is_read_exactly():
    rng = np.random.default_rng(1)
    a = rng.normal(size=(200_000, 3))
    np.testing.assert_array_equal(t.coords_arg(a), a)
    a[150_000, 1] = np.inf
    with pytest.raises(InvalidInput, match="^coordinates must be finite$"):
        t.coords_or_nan(a)


def test_coordinates_do_not_modify_the_argument():
    a = np.arange(6.0).reshape(2, 3)
    a.flags.writeable = False
    t.coords_arg(a)
    np.testing.assert_array_equal(a, np.arange(6.0).reshape(2, 3))


# --- column values ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "values, n, expected",
    [
        (["a", None, "c"], 3, ("Utf8", ["a", None, "c"])),
        (np.array(["x", "y"]), 2, ("Utf8", ["x", "y"])),
        ([None, None], 2, ("Utf8", [None, None])),
        ([], 0, ("Utf8", [])),
        ([1.0, None, 3.0], 3, ("Float64", [1.0, None, 3.0])),
        ([True, False], 2, ("Float64", [1.0, 0.0])),
        (np.array([np.inf, np.nan]), 2, ("Float64", [math.inf, None])),
        ((1, 2), 2, ("Float64", [1.0, 2.0])),
    ],
)
def test_attribute_values(values, n, expected):
    assert t.attribute(values, n) == expected


@pytest.mark.parametrize(
    "values, n, message",
    [
        ([], 3, "values: expected 3 values, got 0"),
        (["a"], 2, "values: expected 2 values, got 1"),
        ([1.0, 2.0, 3.0], 2, "values: expected 2 values, got 3"),
        (5.0, 1, "values must be a 1-D numeric array"),
        ("5", 1, "values must be a 1-D numeric array"),
        ([[1.0], [2.0]], 2, "values must be a 1-D numeric array"),
    ],
)
def test_attribute_failures(values, n, message):
    with pytest.raises(InvalidInput) as info:
        t.attribute(values, n)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "values", [["a", 1.0], ["a", float("nan")], "abc"], ids=["mixed", "nan-text", "single-text"]
)
def test_failed_text_attempt_goes_to_numpy(values):
    with pytest.raises(ValueError) as info:
        t.attribute(values, len(values))
    assert not isinstance(info.value, InvalidInput)


def test_float_column_keeps_infinity_and_nulls_nan():
    assert t.float_column([1.0, -np.inf, np.nan], 3) == ("Float64", [1.0, -math.inf, None])
    with pytest.raises(InvalidInput, match="^values: expected 2 values, got 3$"):
        t.float_column([1.0, 2.0, 3.0], 2)


# --- labels ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "obj, expected",
    [
        (3, 3),
        (3.0, 3),
        (np.int64(3), 3),
        (-0.0, 0),
        (2.5, 2.5),
        (9e15, 9e15),
        (True, True),
        (np.bool_(True), True),
        ("Au", "Au"),
        (None, None),
        (float("nan"), None),
        (2**70, float(2**70)),
    ],
)
def test_label(obj, expected):
    got = t.label(obj)
    assert got == expected and type(got) is type(expected)


@pytest.mark.parametrize("obj, shown", [(float("inf"), "inf"), (-np.inf, "-inf"), ([1, 2], "[1, 2]")])
def test_label_failures(obj, shown):
    with pytest.raises(InvalidInput) as info:
        t.label(obj)
    assert str(info.value) == f"labels must be strings, finite numbers or booleans, not {shown}"


def test_label_with_unprintable_object(monkeypatch):
    class Bad:
        def __str__(self):
            raise RuntimeError("no")

    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: reported.append(u.exc_type))
    with pytest.raises(InvalidInput) as info:
        t.label(Bad())
    assert str(info.value) == (
        "labels must be strings, finite numbers or booleans, not <unprintable Bad object>")
    assert reported == [RuntimeError]


@pytest.mark.parametrize(
    "obj, expected",
    [(True, "true"), (-4.0, "-4"), ("Au", "Au"), (np.int64(1), "1"), (2.5, "2.5"), (None, None)],
)
def test_text(obj, expected):
    assert t.text(obj) == expected


def test_texts():
    assert t.texts(["a", 1, 2.0, None, False], "ids") == ["a", "1", "2", None, "false"]
    assert t.texts(pa.array(["x", None]), "ids") == ["x", None]
    for bad in ["abc", 5, None]:
        with pytest.raises(InvalidInput, match="^ids must be a sequence of labels$"):
            t.texts(bad, "ids")


@pytest.mark.parametrize(
    "obj, n, expected",
    [
        ([1, 2, 1], 3, (["1", "2", "1"], [0, 1, 0])),
        (["B", "A", "B"], 3, (["B", "A", "B"], [0, 1, 0])),
        ([1, 2.5], 2, (["1.0", "2.5"], [0, 1])),
        (None, 3, None),
    ],
)
def test_holes(obj, n, expected):
    assert t.holes(obj, n) == expected


@pytest.mark.parametrize(
    "obj, n, message",
    [
        ([[1, 2]], 2, "holes must be a 1-D sequence of ids"),
        ("DH1", 1, "holes must be a 1-D sequence of ids"),
        (["a", "b"], 3, "holes: expected 3 values, got 2"),
    ],
)
def test_holes_failures(obj, n, message):
    with pytest.raises(InvalidInput) as info:
        t.holes(obj, n)
    assert str(info.value) == message


def test_domain_codes():
    assert t.domain_codes(None, "ore", None, 3) == (["ore"], [0, 0, 0])
    assert t.domain_codes(None, [2, 1.0, 2.0, "x"], None, 4) == ([2, 1, "x"], [0, 1, 0, 2])
    table = gralven.Table({"dom": ["a", "b", "a"]})
    assert t.domain_codes(table, None, "dom", 3) == (["a", "b"], [0, 1, 0])


@pytest.mark.parametrize(
    "container, domains, column, cls, message",
    [
        (None, [1], "dom", InvalidInput, "give one of domains or domain_column"),
        (None, None, None, InvalidInput, "give one of domains or domain_column"),
        (None, [1, 2], None, InvalidInput, "domains: expected 3 values, got 2"),
        ("table", None, "d2", InvalidInput, "domains: expected 3 values, got 2"),
        (None, None, "dom", InvalidInput, 'domain_column names column "dom"; that needs a container'),
        ("table", None, "nope", MissingColumn, None),
        (None, [1, None, 2], None, InvalidInput,
         "domain labels must be strings, finite numbers or booleans, not None"),
        (None, [1, float("nan"), 2], None, InvalidInput,
         "domain labels must be strings, finite numbers or booleans, not nan"),
    ],
)
def test_domain_code_failures(container, domains, column, cls, message):
    if container == "table":
        container = gralven.Table({"dom": ["a", "b", "a"]}) if column != "d2" else {"d2": ["a", "b"]}
    with pytest.raises(cls) as info:
        t.domain_codes(container, domains, column, 3)
    if message is not None:
        assert str(info.value) == message


# --- co-located samples ------------------------------------------------------------------


def distinct(coords, holes=None, domains=None):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        kept = t.distinct_in(np.asarray(coords, dtype=float), holes, domains)
    assert len(caught) <= 1
    return kept, (str(caught[0].message) if caught else None)


def test_distinct_example_with_holes():
    coords = [[0, 0, 0], [10, 20, 5], [7.5, 1, 0], [10, 20, 5], [7.5, 1, 0]]
    kept, message = distinct(coords, ["DH1", "DH2", "DH2", "DH3", "DH2"])
    assert kept == [0, 1, 2]
    assert message == ("2 locations hold several samples; kept the first of each: "
                       "holes DH2, DH3 at (10, 20, 5); holes DH2, DH2 at (7.5, 1, 0)")


def test_distinct_rows_and_signed_zero():
    coords = np.zeros((10, 3))
    coords[:, 0] = np.arange(10)
    coords[[4, 7, 9]] = [1, 2, 3]
    coords[5] = [-0.0, 0.0, 0.25]
    coords[6] = [0.0, -0.0, 0.25]
    kept, message = distinct(coords)
    assert kept == [0, 1, 2, 3, 4, 5, 8]
    assert message == ("2 locations hold several samples; kept the first of each: "
                       "rows 4, 7, 9 at (1, 2, 3); rows 5, 6 at (-0, 0, 0.25)")


def test_distinct_without_groups_or_across_domains():
    assert distinct([[0, 0, 0], [1, 0, 0]]) == ([0, 1], None)
    assert distinct([[0, 0, 0], [0, 0, 0]], domains=[0, 1]) == ([0, 1], None)
    assert distinct(np.zeros((0, 3))) == ([], None)


def test_distinct_lists_twenty_groups():
    coords = np.repeat(np.arange(25.0), 2)[:, None] * [1.0, 0.0, 0.0]
    kept, message = distinct(coords)
    assert kept == list(range(0, 50, 2))
    head, listing = message.split(": ", 1)
    assert head == "25 locations hold several samples; kept the first of each"
    parts = listing.split("; ")
    assert len(parts) == 21 and parts[-1] == "and 5 more" and parts[19] == "rows 38, 39 at (19, 0, 0)"
    _, exactly20 = distinct(coords[:40])
    assert "more" not in exactly20 and exactly20.startswith("20 locations")


def test_distinct_warning_as_error():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="^1 locations hold several samples"):
            t.distinct_in(np.zeros((2, 3)), None, None)


def test_block_model_argument_gives_centroids_in_row_order():
    b = gralven.BlockModel((0.0, 0.0, 0.0), (10.0, 10.0, 5.0), (2, 2, 1))
    np.testing.assert_array_equal(t.coords_arg(b), [[5, 5, 2.5], [15, 5, 2.5], [5, 15, 2.5], [15, 15, 2.5]])


# --- the library's own objects where arrays or sequences are expected ---------------

TETRA_V = np.array([[0.0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]])
TETRA_T = np.array([[0, 2, 1], [0, 1, 3], [0, 3, 2], [1, 2, 3]])
ACCEPTS = "must be a PointSet, a BlockModel or an array of shape (n, 2) or (n, 3), not "


@pytest.fixture
def objects():
    return {
        "Mesh": gralven.Mesh(TETRA_V, TETRA_T),
        "Polylines": gralven.Polylines([TETRA_V]),
    }


# (A Table is read as coordinates: see test_table_coordinates.)
@pytest.mark.parametrize("kind", ["Mesh", "Polylines"])
@pytest.mark.parametrize(
    "call, param",
    [
        (lambda bm, o: bm.row_at(o), "points"),
        (lambda bm, o: gralven.PointSet(o), "coords"),
        (lambda bm, o: gralven.assign_domain(np.zeros((1, 3)), coords=o, domains=["a"]), "coords"),
        (lambda bm, o: gralven.assign_domain(o, coords=np.zeros((1, 3)), domains=["a"]), "targets"),
        (lambda bm, o: gralven.Unfold(gralven.Mesh(TETRA_V, TETRA_T), gralven.Mesh(TETRA_V + 1, TETRA_T)).transform(o),
         "coords"),
    ],
    ids=["row_at", "PointSet", "assign_domain-coords", "assign_domain-targets", "Unfold.transform"],
)
def test_library_objects_as_coordinates_name_the_argument(objects, kind, call, param):
    bm = gralven.BlockModel((0, 0, 0), (1, 1, 1), (2, 2, 2))
    with pytest.raises(TypeError) as e:
        call(bm, objects[kind])
    assert str(e.value) == f"{param} {ACCEPTS}{kind}"
    assert e.value.__notes__ == [f"while processing '{param}'"]


def test_coordinates_without_a_parameter_name_say_coordinates(objects):
    with pytest.raises(TypeError, match=r"^coordinates must be a PointSet.*, not Mesh$"):
        t.coords_arg(objects["Mesh"])


@pytest.mark.parametrize("kind", ["Mesh", "Polylines"])
def test_library_objects_as_sequences_name_the_argument(objects, kind):
    bm = gralven.BlockModel((0, 0, 0), (1, 1, 1), (2, 2, 2))
    with pytest.raises(TypeError) as e:
        bm.subblock(objects[kind], 2)
    assert str(e.value) == f"'{kind}' object is not an instance of 'Sequence'"
    assert e.value.__notes__ == ["while processing 'meshes'"]
    # The right shape still works.
    if kind == "Mesh":
        assert len(bm.subblock([(objects[kind], "inside", "a")], 2, fill="b")) > 0


# --- NumPy numbers where Python numbers are expected ---------------------------------


def _classes():
    return gralven.BlockModel((0, 0, 0), (1, 1, 1), (4, 4, 2)).with_column("c", np.arange(32) % 3 * 1.0)


def _cube():
    v = np.array([[x, y, z] for z in (0, 1) for y in (0, 1) for x in (0, 1)], float) * 2 + 0.5
    t = np.array([[0, 2, 1], [1, 2, 3], [4, 5, 6], [5, 7, 6], [0, 1, 4], [1, 5, 4],
                  [2, 6, 3], [3, 6, 7], [0, 4, 2], [2, 4, 6], [1, 3, 5], [3, 7, 5]])
    return gralven.Mesh(v, t)


def _same(a, b):
    if isinstance(a, gralven.BlockModel):
        assert a.origin == b.origin and a.size == b.size and a.count == b.count
        a, b = a.to_table(), b.to_table()
    if isinstance(a, gralven.Drillholes):
        a, b = a.paths(), b.paths()
    if isinstance(a, gralven.Table):
        assert pa.table(a).equals(pa.table(b))
    else:
        np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize(
    "call",
    [
        lambda n, x: gralven.BlockModel((x(0.5), 0, 0), (x(1.5), 1, 1), (n(4), n(3), 2),
                                        rotation=(x(10), n(0), 0)),
        lambda n, x: gralven.BlockModel((0, 0, 0), (1, 1, 1), (4, 4, 4)).discretize(n(2)),
        lambda n, x: gralven.BlockModel((0, 0, 0), (1, 1, 1), (4, 4, 4)).discretize((n(2), n(1), 3)),
        lambda n, x: gralven.BlockModel((0, 0, 0), (1, 1, 1), (4, 4, 1)).subblock(
            [(_cube(), "inside", "a")], n(2), fill="b"),
        lambda n, x: gralven.BlockModel.from_extents(np.array([[0.0, 0, 0], [7, 3, 2]]), size=(x(2), n(2), 1),
                                                     buffer=x(0.5), snap=x(1.0)),
        lambda n, x: gralven.smooth_classes(_classes(), "c", window=(n(3), n(3), n(1)), iterations=n(2)),
        lambda n, x: gralven.planned_drillholes(np.array([[0.0, 0, 0], [20, 20, -10]]), (x(10), n(5)),
                                                dip=x(60), azimuth=n(30)),
    ],
    ids=["BlockModel", "discretize", "discretize-axes", "subblock", "from_extents", "smooth_classes",
         "planned_drillholes"],
)
@pytest.mark.parametrize("ints, floats", [(np.int64, np.float32), (np.uint8, np.float64), (np.int32, np.float16)])
def test_numpy_numbers_act_as_python_numbers(call, ints, floats):
    _same(call(ints, floats), call(int, float))


@pytest.mark.parametrize("bad", [np.bool_(True), np.float64(2.0), np.float32(2.0)])
def test_counts_refuse_bools_arrays_and_floats(bad):
    with pytest.raises(TypeError) as e:
        gralven.BlockModel((0, 0, 0), (1, 1, 1), (4, 4, 4)).discretize(bad)
    assert e.value.__notes__ == [
        "while processing 'n'",
        f"n must be a non-negative integer, or a sequence of 2 or 3 of them, not numpy.{type(bad).__name__}"]


def test_window_may_be_an_integer_array():
    m = _classes()
    _same(gralven.smooth_classes(m, "c", window=np.array([3, 3, 1])), gralven.smooth_classes(m, "c", window=(3, 3, 1)))


# --- integers beyond their range name the argument ---------------------------------

_XY = np.array([[0.0, 0, 0], [10, 0, 0], [0, 10, 0], [10, 10, 0]])
_V = np.array([0.1, 0.5, -0.2, 0.3])
_VARIO = gralven.Variogram([("spherical", 1.0, 30.0)])
_GRID = gralven.BlockModel((0, 0, 0), (1, 1, 1), (4, 4, 1))
_TI = gralven.BlockModel((0, 0, 0), (1, 1, 1), (20, 20, 1)).with_column("f", (np.arange(400) % 7 < 3) * 1.0)


def _sgs():
    return gralven.SGS(_VARIO, gralven.Search(50.0, max_samples=8)).fit(_XY, _V)


def _snesim(**kw):
    return gralven.SNESIM(_TI, "f", template_size=8, n_levels=1, **kw)


UNSIGNED = [-1, 2**64]


@pytest.mark.parametrize(
    "call, param, values",
    [
        (lambda x: _sgs().simulate(_GRID, n=1, seed=x), "seed", UNSIGNED),
        (lambda x: _sgs().simulate(_GRID, n=x), "n", UNSIGNED),
        (lambda x: gralven.TurningBands(_VARIO).fit(_XY, _V).simulate(_GRID, n=1, seed=x), "seed", UNSIGNED),
        (lambda x: _snesim().simulate(_GRID, n=x), "n", UNSIGNED),
        (lambda x: _snesim().simulate(_GRID, n=1, seed=x), "seed", UNSIGNED),
        (lambda x: _snesim(min_replicates=x), "min_replicates", [-1, 2**32]),
        (lambda x: gralven.ImageQuilting(_TI, "f").simulate(_GRID, n=x), "n", UNSIGNED),
        (lambda x: gralven.ImageQuilting(_TI, "f").simulate(_GRID, n=1, seed=x), "seed", UNSIGNED),
        (lambda x: gralven.spatial_bootstrap(_XY, _V, _VARIO, n=x), "n", UNSIGNED),
        (lambda x: gralven.spatial_bootstrap(_XY, _V, _VARIO, n=1, seed=x), "seed", UNSIGNED),
        (lambda x: gralven.select_realizations(np.zeros((3, 4)), x), "n", UNSIGNED),
        (lambda x: gralven.GaussianMixture(seed=x), "seed", UNSIGNED),
        (lambda x: gralven.KernelDensity().fit(_V).sample(x), "n", UNSIGNED),
        (lambda x: gralven.KernelDensity().fit(_V).sample(1, seed=x), "seed", UNSIGNED),
        (lambda x: gralven.gibbs(_XY, np.zeros((4, 2)), _VARIO, seed=x), "seed", UNSIGNED),
        (lambda x: gralven.object_training_image(_GRID, [], background=x), "background", [-1, 256]),
        (lambda x: gralven.BlockModel.subblocked((0, 0, 0), (1, 1, 1), (1, 1, 1), np.array([0], np.uint64),
                                                 np.array([[0, 0, 0, 1, 1, 1.0]]), subgrid=(x, 1, 1)),
         "subgrid", [-1, 2**32]),
        (lambda x: gralven.partition_basis([[1, -1, 0], [1, 1, x]]), "signs", [-129, 128]),
        (lambda x: gralven.alr([[1, 2, 4]], reference=x), "reference", UNSIGNED),
    ],
    ids=["SGS-seed", "SGS-n", "TurningBands-seed", "SNESIM-n", "SNESIM-seed", "SNESIM-min_replicates",
         "ImageQuilting-n", "ImageQuilting-seed", "spatial_bootstrap-n", "spatial_bootstrap-seed",
         "select_realizations-n", "GaussianMixture-seed", "KernelDensity-n", "KernelDensity-seed", "gibbs-seed",
         "object_training_image-background", "subblocked-subgrid", "partition_basis-signs", "alr-reference"],
)
def test_integers_beyond_their_range_name_the_argument(call, param, values):
    for value in values:
        with pytest.raises(OverflowError) as e:
            call(value)
        message = str(e.value)
        assert message.startswith(f"{param} must be ") and message.endswith(f", got {value}"), message
        assert e.value.__notes__ == [f"while processing '{param}'"]


# --- integers of the wrong type name the argument ------------------------------------

# Each refused by the one integer reader, naming the argument and the range in
# the message itself, as an integer out of range is.
NOT_INTEGERS = [(1.5, "float"), ("3", "str"), (np.float64(2.0), "numpy.float64")]


def _turning_bands():
    return gralven.TurningBands(_VARIO).fit(_XY, _V)


# Counts whose default is a number: None is a value like any other there,
# not a way to ask for the default.
COUNTS_WITH_DEFAULTS = [
    (lambda x: _snesim().simulate(_GRID, n=x), "n"),
    (lambda x: _snesim().simulate(_GRID, n=1, seed=x), "seed"),
    (lambda x: _sgs().simulate(_GRID, n=x), "n"),
    (lambda x: _sgs().simulate(_GRID, n=1, seed=x), "seed"),
    (lambda x: _turning_bands().simulate(_GRID, n=x), "n"),
    (lambda x: _turning_bands().simulate_to_parquet("in.parquet", "out.parquet", n=1, rows=x), "rows"),
    (lambda x: gralven.ImageQuilting(_TI, "f").simulate(_GRID, n=x), "n"),
    (lambda x: gralven.ImageQuilting(_TI, "f").simulate(_GRID, n=1, seed=x), "seed"),
    (lambda x: gralven.gibbs(_XY, np.zeros((4, 2)), _VARIO, iterations=x), "iterations"),
    (lambda x: gralven.gibbs(_XY, np.zeros((4, 2)), _VARIO, burn_in=x), "burn_in"),
    (lambda x: gralven.Search(50.0, max_samples=x), "max_samples"),
    (lambda x: gralven.smooth_classes(_classes(), "c", iterations=x), "iterations"),
    (lambda x: gralven.remove_small_units(_classes(), "c", min_blocks=2, connectivity=x), "connectivity"),
]
COUNT_IDS = ["SNESIM-n", "SNESIM-seed", "SGS-n", "SGS-seed", "TurningBands-n", "simulate_to_parquet-rows",
             "ImageQuilting-n", "ImageQuilting-seed", "gibbs-iterations", "gibbs-burn_in", "Search-max_samples",
             "smooth_classes-iterations", "remove_small_units-connectivity"]
OTHER_COUNTS = [
    (lambda x: gralven.Search(50.0, sectors=x), "sectors"),
    (lambda x: gralven.KernelDensity().fit(_V).sample(x), "n"),
]


def _refused_naming(call, value, param, type_name):
    with pytest.raises(TypeError) as e:
        call(value)
    assert str(e.value) == f"{param} must be a non-negative integer below 2^64, not {type_name}"
    assert e.value.__notes__ == [f"while processing '{param}'"]


@pytest.mark.parametrize("call, param", COUNTS_WITH_DEFAULTS + OTHER_COUNTS,
                         ids=COUNT_IDS + ["Search-sectors", "KernelDensity-n"])
@pytest.mark.parametrize("value, type_name", NOT_INTEGERS, ids=[t for _, t in NOT_INTEGERS])
def test_integers_of_the_wrong_type_name_the_argument(call, param, value, type_name):
    _refused_naming(call, value, param, type_name)


@pytest.mark.parametrize("call, param", COUNTS_WITH_DEFAULTS, ids=COUNT_IDS)
def test_none_for_a_count_with_a_default_is_refused(call, param):
    _refused_naming(call, None, param, "None")


def test_none_for_a_window_with_a_default_is_refused():
    with pytest.raises(TypeError) as e:
        gralven.smooth_classes(_classes(), "c", window=None)
    assert str(e.value) == "'None' is not an instance of 'tuple[int, int, int]'"
    assert e.value.__notes__ == ["while processing 'window'"]
