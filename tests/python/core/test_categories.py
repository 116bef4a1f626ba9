import json
import math

import numpy as np
import pyarrow as pa
import pytest

import gralven
from gralven import Categories, combine_proportions, vertical_proportions
from gralven.errors import InvalidInput, MissingColumn


def raises(message, exc=InvalidInput):
    return pytest.raises(exc, match="^" + __import__("re").escape(message) + "$")


# --- construction -------------------------------------------------------------------


def test_other_is_appended_and_shown():
    c = Categories(["a", "b"], other="other")
    assert c.names == ["a", "b", "other"]
    assert len(c) == 3
    assert repr(c) == 'Categories(["a", "b", "other"], other="other")'
    assert str(c) == repr(c)
    assert repr(Categories([1, 2])) == 'Categories(["1", "2"])'
    assert repr(Categories(['q"\\', "x\ny", "é"])) == r'Categories(["q\"\\", "x\ny", "é"])'


@pytest.mark.parametrize(
    "names, expected",
    [
        ([1, 2.0, True], ["1", "2", "true"]),
        ("ab", ["a", "b"]),
        ((x for x in ["p", "q"]), ["p", "q"]),
        (np.array([3, 4]), ["3", "4"]),
        ([2.5, -0.0, 1e16], ["2.5", "0", "1e16"]),
    ],
)
def test_names_are_label_texts(names, expected):
    assert Categories(names).names == expected


def test_properties_are_copies():
    c = Categories(["a", "b"], colors=["r", "g"], mapping={"z": "a", "y": "b"})
    assert c.colors == ["r", "g"]
    assert c.other is None
    m = c.mapping
    assert list(m.items()) == [("y", "b"), ("z", "a")]  # key order
    m["q"] = "a"
    c.names.append("x")
    assert c.mapping == {"y": "b", "z": "a"} and c.names == ["a", "b"]
    with pytest.raises(AttributeError):
        c.names = ["q"]


def test_mapping_keys_of_one_text_keep_the_last():
    c = Categories(["a", "b"], mapping={1: "a", "1": "b"})
    assert c.mapping == {"1": "b"}


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(names=["a", None]), "names and mapping entries must not be null"),
        (dict(names=["a"], mapping={"x": None}), "names and mapping entries must not be null"),
        (dict(names=["a"], mapping={math.nan: "a"}), "names and mapping entries must not be null"),
        (dict(names=["a"], other=math.nan), "names and mapping entries must not be null"),
        (dict(names=["a", math.inf]), "labels must be strings, finite numbers or booleans, not inf"),
        (dict(names=[]), "invalid categories: need at least one name"),
        (dict(names=["a", "a"]), "invalid categories: names must be distinct"),
        (dict(names=["a", "c", "b"], other="c"), "invalid categories: other must be the last name"),
        (dict(names=["a", "b"], other="c", colors=["red", "blue"]),
         "invalid categories: need 3 colors, one per name"),
        (dict(names=["a"], mapping={"a": "a"}), "invalid categories: mapping key a is a name"),
        (dict(names=["a"], mapping={"x": "q"}),
         "invalid categories: mapping sends x to q, not a name"),
    ],
)
def test_constructor_refuses(kwargs, message):
    with raises(message):
        Categories(**kwargs)


@pytest.mark.parametrize(
    "kwargs, name",
    [
        (dict(names=["x"], mapping=[("a", "x")]), "mapping"),
        (dict(names=[None], mapping=[("a", "x")]), "mapping"),  # type checks come first
        (dict(names=["x"], colors="red"), "colors"),
        (dict(names=["x"], colors=5), "colors"),
        (dict(names=["x"], colors=[1]), "colors"),
    ],
)
def test_constructor_type_errors_name_the_argument(kwargs, name):
    with pytest.raises(TypeError, match=name):
        Categories(**kwargs)


def test_binding_errors():
    with pytest.raises(TypeError):
        Categories()
    with pytest.raises(TypeError):
        Categories(5)  # not iterable
    with pytest.raises(TypeError):
        Categories(["a"], ["red"])  # colors is keyword-only
    with pytest.raises(TypeError):
        Categories(["a"], colour=["red"])


def test_type_is_final_unhashable_and_from_gralven():
    assert Categories.__module__ == "gralven"
    assert Categories.__doc__.startswith(
        "Categories(names, *, colors=None, mapping=None, other=None)"
    )
    with pytest.raises(TypeError):

        class Sub(Categories):
            pass

    with pytest.raises(TypeError):
        hash(Categories(["a"]))


def test_equality():
    c = Categories(["a", "b"], colors=["r", "g"], mapping={"A": "a"}, other="b")
    assert c == Categories(c.names, colors=c.colors, mapping=c.mapping, other=c.other)
    assert not (c != Categories(c.names, colors=c.colors, mapping=c.mapping, other=c.other))
    for different in [
        Categories(["a", "b"], colors=["r", "g"], mapping={"A": "a"}),
        Categories(["a", "b"], mapping={"A": "a"}, other="b"),
        Categories(["a", "b"], colors=["r", "g"], other="b"),
        Categories(["b", "a"], colors=["r", "g"], mapping={"A": "a"}),
    ]:
        assert c != different
    assert c != "a" and not (c == "a")
    assert c != None  # noqa: E711
    with pytest.raises(TypeError):
        c < c


# --- from_values ----------------------------------------------------------------------


def test_from_values_orders_and_lumps():
    assert Categories.from_values([2, 10, 1, None, 10]).names == ["1", "2", "10"]
    assert Categories.from_values([2, 10, 1, None, "x"]).names == ["1", "10", "2", "x"]
    c = Categories.from_values(["x", "y", "z"], weights=[6, 3, 1], min_share=0.2)
    assert c.names == ["x", "y", "other"]
    assert c.mapping == {"z": "other"}
    c = Categories.from_values(["x", "y", "z"], weights=[6, 3, 1], min_share=0.2, other="rest",
                               colors=["r", "g", "b"])
    assert c.names == ["x", "y", "rest"] and c.colors == ["r", "g", "b"]
    assert type(Categories.from_values(["a"])) is Categories
    arrow = Categories.from_values(pa.array(["b", None, "a"]))
    assert arrow.names == ["a", "b"]


@pytest.mark.parametrize(
    "args, kwargs, exc, message",
    [
        (["ab"], {}, InvalidInput, "values must be a sequence of labels"),
        ([5], {}, InvalidInput, "values must be a sequence of labels"),
        ([["a", {}]], {}, InvalidInput,
         "labels must be strings, finite numbers or booleans, not {}"),
        ([["a"]], dict(weights=[math.nan]), InvalidInput,
         "weights must be finite; drop missing values first"),
        ([["a", "b"]], dict(weights=[1.0]), InvalidInput, "expected 2 rows, found 1"),
        ([["a"]], dict(weights=[-1.0]), InvalidInput,
         "invalid categories: weights must be finite and >= 0"),
        ([[None]], {}, InvalidInput, "invalid categories: no labels with positive weight"),
        ([["a"]], dict(min_share=2), InvalidInput, "invalid categories: min_share must be in [0, 1]"),
        ([["b", "a", None]], dict(colors=["r"]), InvalidInput,
         "invalid categories: need 2 colors, one per name"),
        ([["a"]], dict(mapping={"a": None}), InvalidInput,
         "names and mapping entries must not be null"),
    ],
)
def test_from_values_refuses(args, kwargs, exc, message):
    with raises(message, exc):
        Categories.from_values(*args, **kwargs)


@pytest.mark.parametrize("kwargs", [dict(min_share="x"), dict(other=1), dict(mapping=[1]),
                                    dict(colors="r")])
def test_from_values_type_errors(kwargs):
    with pytest.raises(TypeError, match=next(iter(kwargs))):
        Categories.from_values(["a"], **kwargs)


# --- encode, decode, lump, shares ---------------------------------------------------


def test_encode_and_decode():
    c = Categories(["a", "b"], mapping={"1": "b"}, other="o")
    codes = c.encode([None, math.nan, "a", 1, "zzz", 1.0])
    assert codes.dtype == np.float64 and codes.ndim == 1
    np.testing.assert_array_equal(codes, [np.nan, np.nan, 0, 1, 2, 1])
    assert c.decode([0, np.nan, 2]) == ["a", None, "o"]
    assert c.decode(np.array([], dtype=np.int64)) == []


def test_encode_unlisted_labels():
    c = Categories(["a"])
    with raises("2 labels are not categories: x (2 rows), y (1 row); known labels are a"):
        c.encode(["x", "a", "y", "x"])
    with raises("values must be a sequence of labels"):
        c.encode("a")


@pytest.mark.parametrize(
    "codes, message",
    [
        ([-1], "-1 is not a code"),
        ([0.5], "0.5 is not a code"),
        ([4294967295], "4294967295 is not a code"),
        ([math.inf], "inf is not a code"),
        ([-math.inf], "-inf is not a code"),
        ([4294967294], "invalid categories: code 4294967294 is not below 1"),
        ([1], "invalid categories: code 1 is not below 1"),
        ([[0]], "codes must be a 1-D numeric array"),
        (["x"], None),  # NumPy's own error
    ],
)
def test_decode_refuses(codes, message):
    c = Categories(["a"])
    if message is None:
        with pytest.raises(ValueError):
            c.decode(codes)
    else:
        with raises(message):
            c.decode(codes)


def test_lump():
    c = Categories(["a", "b"], colors=["r", "g", "k"], other="other")
    lumped = c.lump(["a"], into="x")
    assert lumped.names == ["b", "x", "other"]
    assert lumped.colors == ["g", "0.6", "k"]
    assert lumped.mapping == {"a": "x"}
    # The default target is the text "other", whatever the scheme's own other is.
    d = Categories(["a", "b"], other="rest").lump(["a"])
    assert d.names == ["b", "other", "rest"] and d.other == "rest"
    e = Categories(["a", "b"]).lump(["a"])
    assert e.names == ["b", "other"] and e.other == "other"
    assert c.names == ["a", "b", "other"]  # unchanged
    with raises("invalid categories: cannot lump other into other"):
        c.lump(["other"])
    with raises("invalid categories: q is not a name"):
        c.lump(["q"])
    for bad in ["a", 5, [1]]:
        with pytest.raises(TypeError, match="names"):
            c.lump(bad)
    with pytest.raises(TypeError, match="into"):
        c.lump(["a"], into=1)


def test_shares():
    c = Categories(["a", "b", "c"])
    s = c.shares([0, 0, 1, np.nan])
    assert s.dtype == np.float64
    np.testing.assert_allclose(s, [2 / 3, 1 / 3, 0])
    np.testing.assert_array_equal(c.shares([2, 0], weights=[1, 3]), [0.75, 0, 0.25])
    with raises("weights must be finite; drop missing values first"):
        c.shares([-1], weights=[math.inf])  # weights are converted first
    with raises("expected 2 rows, found 1"):
        c.shares([0, 1], weights=[1])
    with raises("invalid categories: no codes with positive weight"):
        c.shares([np.nan])


# --- JSON -------------------------------------------------------------------------------


def test_json_round_trip():
    c = Categories(["a", "b"], colors=["r", "g", "k"], mapping={"Z": "a", "y": "b"}, other="other")
    text = c.to_json()
    assert text.startswith('{"type":"Categories","format":1,"names":')
    assert text == (
        '{"type":"Categories","format":1,"names":["a","b","other"],"colors":["r","g","k"],'
        '"mapping":{"Z":"a","y":"b"},"other":"other"}'
    )
    assert Categories.from_json(text) == c
    plain = Categories(["é"])
    assert Categories.from_json(plain.to_json()) == plain
    # Order, white space, format 0 and unknown members do not matter.
    loose = '{ "names": ["q"], "extra": 1,\n "format": 0, "type": "Categories" }'
    assert Categories.from_json(loose) == Categories(["q"])


def envelope(**members):
    return json.dumps({"type": "Categories", "format": 1, **members})


@pytest.mark.parametrize(
    "text, message",
    [
        ('{"type":"Variogram","format":1}', 'expected a Categories, found "Variogram"'),
        ('{"format":1,"names":["a"]}', "expected a Categories, found null"),
        ('{"type":"Categories","format":2,"names":["a"]}',
         "format 2 is newer than this gralven reads (up to 1); upgrade gralven"),
        ('{"type":"Categories","format":1.0,"names":["a"]}', "missing or invalid format number"),
        ('{"type":"Categories","format":"1","names":["a"]}', "missing or invalid format number"),
        ('{"type":"Categories","names":["a"]}', "missing or invalid format number"),
        ("[1]", "expected a JSON object"),
        ('"Categories"', "expected a JSON object"),
        (envelope(colors=None), "missing field `names`"),
        (envelope(names=["a"], mapping=None), "invalid type: null, expected a map"),
        (envelope(names=["a"], mapping={"x": None}), "invalid type: null, expected a string"),
        (envelope(names=["a", "a"]), "invalid categories: names must be distinct"),
        (envelope(names=["a"], other="b", colors=["r"]),
         "invalid categories: need 2 colors, one per name"),
        (envelope(names=["a"], mapping={"a": "a"}), "invalid categories: mapping key a is a name"),
    ],
)
def test_from_json_refuses(text, message):
    with raises(message):
        Categories.from_json(text)


def test_from_json_refuses_repeated_keys_and_trailing_values():
    with pytest.raises(InvalidInput, match="duplicate field `names`"):
        Categories.from_json('{"type":"Categories","format":1,"names":["a"],"names":["b"]}')
    with pytest.raises(InvalidInput):
        Categories.from_json('{"type":"Categories","format":1,"names":["a"]} {}')
    with pytest.raises(TypeError, match="text"):
        Categories.from_json(b"{}")


# --- proportions ------------------------------------------------------------------------


def columns(table):
    return {name: list(table[name]) for name in table.column_names}


def test_vertical_proportions_drops_null_labels_first():
    t = vertical_proportions(np.zeros((3, 3)), ["a", None, "b"], size=1,
                             elevation=[0.5, math.nan, 1.5])
    assert t.column_names == ["elevation", "weight", "a", "b"]
    assert columns(t) == {"elevation": [0.5, 1.5], "weight": [1, 1], "a": [1, 0], "b": [0, 1]}
    coords = np.array([[0, 0, 0.5], [0, 0, math.nan], [0, 0, 1.5]])
    with raises("coordinates must be finite"):
        vertical_proportions(coords, ["a", None, "b"], size=1)


def test_vertical_proportions_slices_and_weights():
    coords = np.array([[0, 0, -0.5], [0, 0, 0.5], [0, 0, 1.0], [0, 0, 1.2]])
    t = vertical_proportions(coords, ["x", "y", "x", "y"], size=1, weights=[1, 1, 3, 1])
    assert columns(t) == {
        "elevation": [-0.5, 0.5, 1.5],
        "weight": [1, 1, 4],
        "x": [1, 0, 0.75],
        "y": [0, 1, 0.25],
    }
    # A number weighs every sample equally.
    u = vertical_proportions(coords, ["x", "y", "x", "y"], size=1, weights=2.5)
    assert list(u["weight"]) == [2.5, 2.5, 5.0]
    # Two columns: every height is 0.
    flat = vertical_proportions(coords[:, :2], ["x", "y", "x", "y"], size=1)
    assert list(flat["elevation"]) == [0.5] and list(flat["x"]) == [0.5]


def test_vertical_proportions_with_a_scheme():
    scheme = Categories(["b", "a", "c"], other="rest")
    t = vertical_proportions(np.zeros((3, 3)), ["a", "q", "a"], size=2, scheme=scheme)
    assert t.column_names == ["elevation", "weight", "b", "a", "c", "rest"]
    assert [t[n][0] for n in ["b", "a", "c", "rest"]] == pytest.approx([0, 2 / 3, 0, 1 / 3])
    with raises("insufficient data: no sample with a positive weight"):
        vertical_proportions(np.zeros((1, 3)), [None], size=1, scheme=scheme)
    with raises("invalid categories: no labels with positive weight"):
        vertical_proportions(np.zeros((1, 3)), [None], size=1)
    with raises("1 label is not a category: q (1 row); known labels are b"):
        vertical_proportions(np.zeros((1, 3)), ["q"], size=1, scheme=Categories(["b"]))


@pytest.mark.parametrize("size", [0, -1, math.nan])
def test_vertical_proportions_size(size):
    with raises("invalid parameters: size must be positive"):
        vertical_proportions(np.zeros((1, 3)), ["a"], size=size)


def test_vertical_proportions_argument_errors():
    pts = np.zeros((2, 3))
    with pytest.raises(TypeError):
        vertical_proportions(pts, ["a", "b"])  # size is required
    with pytest.raises(TypeError, match="size"):
        vertical_proportions(pts, ["a", "b"], size="1")
    with pytest.raises(TypeError, match="scheme"):
        vertical_proportions(pts, ["a", "b"], size=1, scheme=["a"])
    with raises("categories: expected 3 values, got 2"):
        vertical_proportions(pts, ["a", "b", "c"], size=1)
    with raises("elevation: expected 2 values, got 1"):
        vertical_proportions(pts, ["a", "b"], size=1, elevation=[1.0])
    with raises("weights: expected 2 values, got 3"):
        vertical_proportions(pts, ["a", "b"], size=1, weights=[1, 1, 1])
    with raises("categories must be a sequence of labels"):
        vertical_proportions(pts, 5, size=1)
    with raises('categories names column "lith"; that needs a container'):
        vertical_proportions(pts, "lith", size=1)


def test_quantity_arguments_take_the_data_unit():
    # A quantity is converted to the unit of the coordinates, never read as a
    # bare number; without a unit to convert to it is refused.
    labels = ["a", "b"]
    feet = gralven.PointSet(np.zeros((2, 3)), length_unit="ft")
    curve = vertical_proportions(feet, labels, size=1, elevation="2 m")
    assert curve.column("elevation").tolist() == [6.5]  # 2 m is 6.56 ft
    assert vertical_proportions(feet, labels, size=1, elevation=2).column("elevation").tolist() == [2.5]
    with raises("elevation: cannot convert mass (kg) to length (ft)"):
        vertical_proportions(feet, labels, size=1, elevation="2 kg")
    pts = np.zeros((2, 3))
    with raises("elevation is in m, but the data have no unit to convert it to; declare theirs"):
        vertical_proportions(pts, labels, size=1, elevation="2 m")
    with raises("weights is in m, but the data have no unit to convert it to; declare theirs"):
        vertical_proportions(pts, labels, size=1, weights="2 m")
    with raises("elevation is in m, but the data have no unit to convert it to; declare theirs"):
        combine_proportions(pts, curve, np.full((2, 2), 0.5), elevation="2 m")


def test_vertical_and_combined_through_tables():
    coords = np.array([[0, 0, 0.5], [0, 0, 0.6], [0, 0, 1.5], [0, 0, 1.6]])
    curve = vertical_proportions(coords, ["a", "a", "a", "b"], size=1)
    targets = np.array([[0, 0, 0.0], [0, 0, 1.0], [0, 0, 9.0]])
    # Areal rows equal to the global proportions give back the curve.
    out = combine_proportions(targets, curve, np.array([[0.75, 0.25]] * 3))
    assert out.column_names == ["a", "b"]
    np.testing.assert_allclose(out["a"], [1.0, 0.75, 0.5])
    np.testing.assert_allclose(out["b"], [0.0, 0.25, 0.5])
    # NaN rows keep the curve; a Table gives the areal columns by name.
    areal = gralven.Table({"b": [math.nan, 0.25, 0.75], "a": [0.2, 0.75, 0.25], "z": [1, 2, 3]})
    out = combine_proportions(targets, curve, areal)
    np.testing.assert_allclose(out["a"], [1.0, 0.75, 0.5 * (0.25 / 0.75) / (0.5 * (0.25 / 0.75) + 0.5 * 3)])
    # A dict of arrays is a vertical table too; elevation given directly.
    vertical = {"elevation": [0.0, 10.0], "weight": [1.0, 1.0], "p": [1.0, 0.0], "q": [0.0, 2.0]}
    out = combine_proportions(None, vertical, np.full((2, 2), math.nan), elevation=[5.0, -1.0])
    np.testing.assert_allclose(out["p"], [0.5, 1.0])


def test_combine_proportions_errors():
    vertical = {"elevation": [0.0], "weight": [1.0], "a": [1.0], "b": [1.0]}
    pts = np.zeros((2, 3))
    with raises("invalid parameters: areal proportions need 2 categories"):
        combine_proportions(pts, vertical, np.ones((2, 3)))
    with raises("invalid parameters: areal proportions must be finite and non-negative"):
        combine_proportions(pts, vertical, [[1, -1], [1, 1]])
    with raises("areal: expected 2 values, got 3"):
        combine_proportions(pts, vertical, np.ones((3, 2)))
    with raises("elevation: expected 3 values, got 1"):
        combine_proportions(pts, vertical, np.ones((3, 2)), elevation=[1.0])
    with raises("areal must be a 2-D numeric array"):
        combine_proportions(pts, vertical, [1, 2])
    with raises("invalid parameters: proportions must be finite and non-negative, not all zero"):
        combine_proportions(pts, {"elevation": [0.0], "weight": [1.0]}, np.ones((2, 0)))
    with pytest.raises(MissingColumn):
        combine_proportions(pts, {"elevation": [0.0], "a": [1.0]}, np.ones((2, 1)))
    with pytest.raises(MissingColumn):
        combine_proportions(pts, vertical, gralven.Table({"a": [1.0, 1.0]}))
    with raises("expected an Arrow-compatible table or a dict of arrays"):
        combine_proportions(pts, 5, np.ones((2, 2)))


def test_category_named_like_a_curve_column():
    t = vertical_proportions(np.zeros((2, 3)), ["weight", "a"], size=1)
    assert t.column_names == ["elevation", "weight", "a", "weight"]
    out = combine_proportions(np.zeros((1, 3)), t, np.full((1, 1), math.nan))
    assert out.column_names == ["a"]
