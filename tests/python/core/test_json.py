import math
import random
import struct

import pytest

from gralven import errors
from gralven._gralven import _testing

NOT_FLOAT = "data did not match any variant of untagged enum Float"
INF = math.inf


@pytest.mark.parametrize(
    "shape, value, text",
    [
        ("float", 1.5, "1.5"),
        ("float", math.nan, '"NaN"'),
        ("float", INF, '"inf"'),
        ("float", -INF, '"-inf"'),
        ("float", -0.0, "-0.0"),
        ("pair", (1.0, INF), '[1.0,"inf"]'),
        ("optional_pair", None, "null"),
        ("list", [math.nan, 2.0], '["NaN",2.0]'),
        ("pairs", [(-INF, 1e16)], '[["-inf",1e16]]'),
        ("lists", [[], [1.0]], "[[],[1.0]]"),
    ],
)
def test_write_and_read_back(shape, value, text):
    assert _testing.json_write_floats(shape, value) == text
    assert _testing.json_floats_roundtrip(shape, text) == text


def test_reading_values():
    nan = _testing.json_read_floats("float", '"NaN"')
    assert math.isnan(nan)
    assert struct.pack(">d", nan) == bytes.fromhex("7ff8000000000000")
    assert _testing.json_read_floats("pair", '[1, "inf"]') == (1.0, INF)
    assert _testing.json_read_floats("float", "-2") == -2.0
    assert _testing.json_read_floats("optional_pair", "null") is None
    assert _testing.json_read_floats("lists", '[[], [1]]') == [[], [1.0]]


@pytest.mark.parametrize(
    "shape, text, message",
    [
        ("float", '"Inf"', '"Inf" is not a number'),
        ("float", '"nan"', '"nan" is not a number'),
        ("float", '"infinity"', '"infinity" is not a number'),
        ("float", '"1.5"', '"1.5" is not a number'),
        ("float", r'"a\"b"', r'"a\"b" is not a number'),
        ("float", "null", NOT_FLOAT),
        ("float", "true", NOT_FLOAT),
        ("pair", "[1]", "invalid length 1, expected a tuple of size 2"),
        ("pair", "[1, 2, 3]", "invalid length 3, expected fewer elements in array"),
        ("list", '["x", null]', NOT_FLOAT),
        ("list", '["x", 1]', '"x" is not a number'),
        ("float", '{"a": 1, "a": 2}', "duplicate field `a`"),
        ("float", "[1,", "EOF while parsing a value"),
    ],
)
def test_errors_raise_invalid_input_with_exact_text(shape, text, message):
    with pytest.raises(errors.InvalidInput) as info:
        _testing.json_read_floats(shape, text)
    assert str(info.value) == message


def test_duplicate_keys_refused_at_any_depth():
    with pytest.raises(errors.InvalidInput, match=r"^duplicate field `b`$"):
        _testing.json_compact('{"a": [{"b": 1, "b": 2}]}')
    assert _testing.json_compact('{"b": {"x": 1}, "a": {"x": [1.0, -0]}}') == (
        '{"a":{"x":[1.0,-0.0]},"b":{"x":1}}'
    )


def test_number_texts_read_back_as_python_floats():
    rng = random.Random(3)
    for _ in range(2000):
        x = struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0]
        if not math.isfinite(x):
            continue
        for form in ("message", "repr", "json"):
            assert float(_testing.number_text(x, form)) == x
        # The repr form matches Python's own float repr, exponent aside.
        assert _testing.number_text(x, "repr").replace("e-0", "e-").replace("e+", "e") == (
            repr(x).replace("e-0", "e-").replace("e+", "e")
        )


@pytest.mark.parametrize(
    "edit, message",
    [
        (lambda s: s.replace('"scale":1.0', '"scale":1.0,\n"scale":2.0'), "duplicate field `scale`"),
        (lambda s: s.replace('"scale":1.0', '"scale":"x"'), 'invalid type: string "x", expected f64'),
        (lambda s: s.replace('"scale":1.0,', ""), "missing field `scale`"),
        (lambda s: s[:-1], "EOF while parsing an object"),
    ],
)
def test_saved_state_readers_report_no_position(edit, message):
    import gralven

    text = edit(gralven.LocalGrid(scale=1.0).to_json())
    with pytest.raises(errors.InvalidInput) as info:
        gralven.LocalGrid.from_json(text)
    assert str(info.value) == message
