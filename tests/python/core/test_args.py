import math
import threading
import time

import numpy as np
import pytest

import gralven
from gralven import errors
from gralven._gralven import _testing as t

# --- argument binding -------------------------------------------------------------


def parse(params_text):
    """(name, kind, has_default) triples of a Python parameter list."""
    params, kind = [], "positional"
    items = [s.strip() for s in params_text.split(",") if s.strip()]
    if "/" in items:
        kind = "positional_only"
    for item in items:
        if item == "/":
            kind = "positional"
        elif item == "*":
            kind = "keyword_only"
        else:
            name, _, default = item.partition("=")
            params.append((name, kind, bool(default)))
    return params


def python_message(params_text, args, kwargs):
    scope = {}
    exec(f"def f({params_text}):\n    pass", scope)
    with pytest.raises(TypeError) as info:
        scope["f"](*args, **kwargs)
    return str(info.value)


# (parameters, args, kwargs, message, whether a plain Python function agrees)
BIND_ERRORS = [
    ("a, b=None, /, c=1, *, d, e=2", (), {"d": 1},
     "f() missing 1 required positional argument: 'a'", True),
    ("a, b, c", (), {}, "f() missing 3 required positional arguments: 'a', 'b', and 'c'", True),
    ("a, b, c=1", (), {}, "f() missing 2 required positional arguments: 'a' and 'b'", True),
    ("a, /, b", (1,), {}, "f() missing 1 required positional argument: 'b'", True),
    ("a, *, d", (1,), {}, "f() missing 1 required keyword argument: 'd'", False),
    ("*, d, e, g=1", (), {}, "f() missing 2 required keyword arguments: 'd' and 'e'", False),
    ("*, d, e, g", (), {"e": 1},
     "f() missing 2 required keyword arguments: 'd' and 'g'", False),
    # missing positional arguments are reported before missing keyword ones
    ("a, *, d", (), {}, "f() missing 1 required positional argument: 'a'", True),
    ("", (1,), {}, "f() takes 0 positional arguments but 1 was given", True),
    ("a, b", (1, 2, 3), {}, "f() takes 2 positional arguments but 3 were given", True),
    ("a", (1, 2), {}, "f() takes 1 positional arguments but 2 were given", False),
    ("a, b=None, /, c=1, *, d, e=2", (1, 2, 3, 4), {},
     "f() takes from 1 to 3 positional arguments but 4 were given", True),
    ("a, b=None, /, c=1, *, d, e=2", (1, 2, 3, 4), {"d": 1},
     "f() takes from 1 to 3 positional arguments but 4 were given", False),
    ("a=1", (1, 2), {}, "f() takes from 0 to 1 positional arguments but 2 were given", True),
    ("a, *, d", (1,), {"d": 1, "x": 2}, "f() got an unexpected keyword argument 'x'", True),
    ("a, b", (1, 2), {"b": 3}, "f() got multiple values for argument 'b'", True),
    ("a, /, b", (1,), {"a": 1, "b": 2},
     "f() got some positional-only arguments passed as keyword arguments: 'a'", True),
    ("a, b, /, c", (), {"b": 1, "a": 2, "c": 3},
     "f() got some positional-only arguments passed as keyword arguments: 'a' and 'b'", False),
    ("a, b, c, /", (), {"c": 1, "x": 2, "a": 3},
     "f() got some positional-only arguments passed as keyword arguments: 'a' and 'c'", False),
    # keyword problems come before the count of positional arguments
    ("a", (1, 2), {"x": 1}, "f() got an unexpected keyword argument 'x'", True),
    ("a, b", (1, 2, 3), {"a": 1}, "f() got multiple values for argument 'a'", True),
]


@pytest.mark.parametrize("params_text, args, kwargs, message, agrees", BIND_ERRORS)
def test_binding_type_errors(params_text, args, kwargs, message, agrees):
    with pytest.raises(TypeError) as info:
        t.bind_with("f", parse(params_text), args, kwargs)
    assert str(info.value) == message
    if agrees:
        assert python_message(params_text, args, kwargs) == message
    else:
        assert python_message(params_text, args, kwargs) != message


@pytest.mark.parametrize(
    "args, kwargs, bound",
    [
        ((1,), {"d": 4}, {"a": 1, "d": 4}),
        ((1, 2, 3), {"d": 4, "e": 5}, {"a": 1, "b": 2, "c": 3, "d": 4, "e": 5}),
        ((1,), {"e": 5, "c": 3, "d": None}, {"a": 1, "c": 3, "d": None, "e": 5}),
    ],
)
def test_echo_binds_given_arguments_only(args, kwargs, bound):
    assert t.echo(*args, **kwargs) == bound


def test_method_texts_name_the_class():
    obj = t._Echo()
    assert obj.method(1.5, y=2) == {"x": 1.5, "y": 2}
    with pytest.raises(TypeError, match=r"^_Echo\.method\(\) missing 1 required keyword "
                       r"argument: 'y'$"):
        obj.method(1)
    with pytest.raises(TypeError, match=r"^_Echo\.method\(\) got some positional-only "
                       r"arguments passed as keyword arguments: 'x'$"):
        obj.method(x=1, y=2)
    # The receiver is not one of the counted positional arguments.
    with pytest.raises(TypeError, match=r"^_Echo\.method\(\) takes 1 positional arguments but "
                       r"2 were given$"):
        obj.method(1, 2, y=3)


def test_text_signatures():
    assert t.echo_text() == "def echo(a, b=None, /, c=1, *, d, e=2) -> dict"
    assert t.method_text() == "def method(self, x: float, /, *, y)"
    assert t.echo.__nb_signature__[0][0] == t.echo_text()
    assert t.echo.__doc__.startswith("echo(a, b=None, /, c=1, *, d, e=2) -> dict")
    assert t._Echo.method.__nb_signature__[0][0] == t.method_text()
    _, text = t.bind_with("Table.at", parse("i, /, j=None, *, k"), (1,), {"k": 1})
    assert text == "def at(self, i, /, j=None, *, k)"


def test_var_keyword_collects_other_keywords():
    assert t.configure.__nb_signature__[0][0] == "def configure(a, /, *, b=0, **options)"
    assert t.configure(1, x=2, a=3, b=4) == ({"a": 1, "b": 4}, {"x": 2, "a": 3})
    with pytest.raises(TypeError, match=r"^configure\(\) missing 1 required positional"):
        t.configure(a=1)


def test_many_parameters():
    values = tuple(range(14))
    assert t.many(*values[:10], p13=13) == {f"p{i}": i for i in [*range(10), 13]}
    with pytest.raises(TypeError, match="^many\\(\\) takes from 0 to 14 positional"):
        t.many(*range(15))


@pytest.mark.parametrize(
    "params",
    [
        [("a", "keyword_only", False), ("b", "positional_only", False)],  # out of order
        [("a", "positional", True), ("b", "positional", False)],  # required after default
        [("a", "positional", False), ("a", "keyword_only", False)],  # repeated
    ],
)
def test_malformed_signatures_are_refused(params):
    with pytest.raises(ValueError):
        t.bind_with("f", params, (), {})


# --- conversions of single parameters ------------------------------------------


def notes(exc):
    return getattr(exc, "__notes__", [])


@pytest.mark.parametrize(
    "function, value, error, text",
    [
        (t.to_float, "x", TypeError, "must be real number, not str"),
        (t.to_float, None, TypeError, "must be real number, not NoneType"),
        # A value that is no integer names the argument and the range, as
        # one out of range does.
        (t.to_int, 1.5, TypeError, "seed must be an integer from -2^63 to 2^63 - 1, not float"),
        (t.to_unsigned, "3", TypeError, "seed must be a non-negative integer below 2^64, not str"),
        (t.to_unsigned, None, TypeError, "seed must be a non-negative integer below 2^64, not None"),
        (t.to_unsigned, np.float64(2.0), TypeError,
         "seed must be a non-negative integer below 2^64, not numpy.float64"),
        (t.to_unsigned, np.array([3, 4]), TypeError,
         "seed must be a non-negative integer below 2^64, not numpy.ndarray"),
        (t.to_int, 2**70, OverflowError,
         "seed must be an integer from -2^63 to 2^63 - 1, got 1180591620717411303424"),
        (t.to_int, -(2**63) - 1, OverflowError,
         "seed must be an integer from -2^63 to 2^63 - 1, got -9223372036854775809"),
        (t.to_unsigned, -1, OverflowError, "seed must be a non-negative integer below 2^64, got -1"),
        (t.to_unsigned, 2**64, OverflowError,
         "seed must be a non-negative integer below 2^64, got 18446744073709551616"),
        # Past the interpreter's digit limit for str() the value is left out.
        pytest.param(t.to_unsigned, 10**5000, OverflowError, "seed must be a non-negative integer below 2^64",
                     id="to_unsigned-past-the-digit-limit"),
        (t.to_str, 5, TypeError, "'int' object is not an instance of 'str'"),
        (t.to_str, None, TypeError, "'None' is not an instance of 'str'"),
        (t.to_bool, 1, TypeError, "'int' object is not an instance of 'bool'"),
    ],
)
def test_conversion_failure_texts_and_notes(function, value, error, text):
    with pytest.raises(error) as info:
        function(value, "seed")
    if text is not None:
        assert str(info.value) == text
    assert notes(info.value) == ["while processing 'seed'"]


def test_an_integer_whose_own_conversion_fails_passes_its_error():
    class Faulty:
        def __index__(self):
            raise ValueError("no index today")

    for function in (t.to_int, t.to_unsigned):
        with pytest.raises(ValueError) as info:
            function(Faulty(), "n")
        assert str(info.value) == "no index today"
        assert notes(info.value) == ["while processing 'n'"]


@pytest.mark.parametrize(
    "function, value, result",
    [
        (t.to_float, 3, 3.0),
        (t.to_float, np.float32(0.5), 0.5),
        (t.to_float, True, 1.0),
        (t.to_int, np.int64(-7), -7),
        (t.to_unsigned, 2**64 - 1, 2**64 - 1),
        (t.to_bool, np.True_, True),
        (t.to_bool, False, False),
        (t.to_str, np.str_("Au"), "Au"),
    ],
)
def test_conversions(function, value, result):
    assert function(value, "x") == result


def test_not_instance_names_the_type():
    with pytest.raises(TypeError) as info:
        t.not_instance(np.zeros(2), "PointSet | BlockModel", "coords")
    assert str(info.value) == "'ndarray' object is not an instance of 'PointSet | BlockModel'"
    assert notes(info.value) == ["while processing 'coords'"]


def test_note_is_added_to_any_exception():
    with pytest.raises(KeyError) as info:
        t.add_note(KeyError("k"), "weights")
    assert notes(info.value) == ["while processing 'weights'"]


ONE_POINT = np.zeros((1, 3))


@pytest.mark.parametrize(
    "call, param",
    [
        (lambda: gralven.PointSet(ONE_POINT).to_crs(5), "target"),
        (lambda: gralven.Polylines([np.zeros((2, 3))]).to_crs(5), "target"),
        (lambda: gralven.PointSet(ONE_POINT, crs=5), "crs"),
        (lambda: gralven.PointSet(ONE_POINT).to_length_unit("m", crs=5), "crs"),
    ],
)
def test_nested_conversions_note_the_parameter_once(call, param):
    with pytest.raises(TypeError) as info:
        call()
    assert info.value.args == ("'int' object is not an instance of 'str'",)
    assert notes(info.value) == [f"while processing '{param}'"]


def test_a_note_is_added_once_per_parameter():
    exc = KeyError("k")
    for param in ["a", "b", "a"]:
        with pytest.raises(KeyError) as info:
            t.add_note(exc, param)
        assert info.value is exc
    assert notes(exc) == ["while processing 'a'", "while processing 'b'"]


# --- borrowing ----------------------------------------------------------------------


def run_beside(call, seconds=0.6):
    """Runs call(seconds) in a thread and waits until it is under way."""
    outcome = {}

    def target():
        try:
            outcome["value"] = call(seconds)
        except Exception as exc:  # noqa: BLE001
            outcome["error"] = exc

    thread = threading.Thread(target=target)
    thread.start()
    time.sleep(seconds / 4)
    return thread, outcome


@pytest.mark.parametrize(
    "first, second, text",
    [
        ("mutate", "mutate", "Already borrowed"),
        ("read", "mutate", "Already borrowed"),
        ("mutate", "read", "Already mutably borrowed"),
    ],
)
def test_conflicting_calls_are_refused(first, second, text):
    obj = t._Busy()
    thread, outcome = run_beside(getattr(obj, first))
    with pytest.raises(RuntimeError) as info:
        getattr(obj, second)(0.0)
    assert str(info.value) == text
    thread.join()
    assert "error" not in outcome
    # the refused call left the flag as it was; the object is free again
    obj.mutate(0.0)
    assert obj.read(0.0) == obj.count


def test_shared_calls_overlap():
    obj = t._Busy()
    thread, outcome = run_beside(obj.read)
    assert obj.read(0.0) == 0
    thread.join()
    assert outcome == {"value": 0}
    obj.mutate(0.0)
    assert obj.count == 1


def test_other_objects_and_copies_are_free():
    import copy

    obj, other = t._Busy(), t._Busy()
    thread, _ = run_beside(obj.mutate)
    other.mutate(0.0)
    copy.copy(obj).mutate(0.0)
    thread.join()
    assert obj.count == 1


# --- numbers and arrays ---------------------------------------------------------------

ONE_D = "values must be a 1-D numeric array"


@pytest.mark.parametrize(
    "obj, expected",
    [
        ([1, 2, 3], [1.0, 2.0, 3.0]),
        (np.array([0.1, 0.2], dtype=np.float32), [np.float32(0.1), np.float32(0.2)]),
        (np.arange(10.0)[::-3], [9.0, 6.0, 3.0, 0.0]),
        (np.arange(6.0).reshape(2, 3)[:, 1], [1.0, 4.0]),
        ([], []),
        ([math.nan, math.inf], [math.nan, math.inf]),
        ((True, 2), [1.0, 2.0]),
    ],
)
def test_floats(obj, expected):
    got = t.floats(obj, "values")
    assert got.dtype == np.float64
    np.testing.assert_array_equal(got, np.asarray(expected, dtype=np.float64))


@pytest.mark.parametrize("obj", [5.0, None, [[1, 2]], np.zeros((0, 2)), "3"])
def test_floats_refuses_other_shapes(obj):
    with pytest.raises(errors.InvalidInput) as info:
        t.floats(obj, "values")
    assert str(info.value) == ONE_D


def test_numpy_errors_pass_unchanged():
    with pytest.raises(ValueError) as info:
        t.floats(["a"], "values")
    assert not isinstance(info.value, errors.InvalidInput)
    assert "could not convert string to float" in str(info.value)
    with pytest.raises(ValueError) as info:
        t.rows("abc", "data")
    assert not isinstance(info.value, errors.InvalidInput)


@pytest.mark.parametrize("bad", [[1.0, math.nan], [1.0, math.inf], [-math.inf]])
def test_finite_refuses_nan_and_infinity(bad):
    with pytest.raises(errors.InvalidInput) as info:
        t.finite(bad, "weights")
    assert str(info.value) == "weights must be finite; drop missing values first"


def test_optional_finite():
    assert t.optional_finite(None, "weights") is None
    np.testing.assert_array_equal(t.optional_finite([1, 2], "weights"), [1.0, 2.0])
    with pytest.raises(errors.InvalidInput, match="^weights must be finite"):
        t.optional_finite([math.nan], "weights")


def test_bools():
    assert t.bools([1, 0, 2.5, True], "mask") == [True, False, True, True]
    assert t.bools(np.array([True, False, True])[::-1], "mask") == [True, False, True]
    for bad in [True, [[True]]]:
        with pytest.raises(errors.InvalidInput) as info:
            t.bools(bad, "mask")
        assert str(info.value) == "mask must be a 1-D boolean array"


def test_rows():
    assert t.rows([[1, 2], [3, 4], [5, 6]], "data") == [[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]]
    assert t.rows(np.arange(6.0).reshape(3, 2).T, "data") == [[0, 2, 4], [1, 3, 5]]
    assert t.rows(np.zeros((2, 0)), "data") == [[], []]
    for bad in [None, [1.0, 2.0], np.zeros((1, 1, 1))]:
        with pytest.raises(errors.InvalidInput) as info:
            t.rows(bad, "data")
        assert str(info.value) == "data must be a 2-D numeric array"


def test_triple():
    assert t.triple([1, 2], "origin", 0.0) == (1.0, 2.0, 0.0)
    assert t.triple((1, 2, 3), "origin", 0.0) == (1.0, 2.0, 3.0)
    for bad in [[1], [1, 2, 3, 4], []]:
        with pytest.raises(errors.InvalidInput) as info:
            t.triple(bad, "origin", 0.0)
        assert str(info.value) == "origin needs 2 or 3 values"


def test_same_length():
    t.same_length(4, 4, "weights")
    with pytest.raises(errors.InvalidInput) as info:
        t.same_length(10, 9, "weights")
    assert str(info.value) == "weights: expected 10 values, got 9"


# --- columns ------------------------------------------------------------------------

DATA = {"x": [1.0, 2.0, 3.0], "grade": [0.5, 0.7, 0.9]}


class WithAttributes:
    """A container whose column names are those of its attribute table."""

    def __init__(self):
        import pyarrow as pa

        self.attributes = pa.table({"Au": [1.0], "Ag": [2.0]})

    def __getitem__(self, key):
        return self.attributes[key].to_numpy()


@pytest.mark.parametrize(
    "obj, names",
    [
        (DATA, ["x", "grade"]),
        ("pyarrow", ["a", "b"]),
        ("pandas", ["p", "q"]),
        (WithAttributes(), ["Au", "Ag"]),
    ],
)
def test_column_names(obj, names):
    if obj == "pyarrow":
        import pyarrow as pa

        obj = pa.table({"a": [1], "b": [2]})
    elif obj == "pandas":
        import pandas as pd

        obj = pd.DataFrame({"p": [1], "q": [2]})
    assert t.column_names(obj) == names


def test_column_names_failures_pass_on():
    with pytest.raises(AttributeError):
        t.column_names(5)
    with pytest.raises(TypeError):
        t.column_names({1: 2})


def test_column_resolves_names_only():
    np.testing.assert_array_equal(t.column(DATA, "x", "values"), DATA["x"])
    np.testing.assert_array_equal(t.column(DATA, np.str_("x"), "values"), DATA["x"])
    values = [4.0, 5.0]
    assert t.column(DATA, values, "values") is values
    assert t.column(None, None, "values") is None


@pytest.mark.parametrize(
    "container, name, message",
    [
        (None, "Au", 'weights names column "Au"; that needs a container'),
        (np.zeros(3), "Au", 'weights names column "Au"; that needs a container'),
        (None, 'a"b\\c\n', 'weights names column "a\\"b\\\\c\\n"; that needs a container'),
        ([1, 2], "Au", 'weights names column "Au"; that needs a container'),
    ],
)
def test_column_without_a_container(container, name, message):
    with pytest.raises(errors.InvalidInput) as info:
        t.column(container, name, "weights")
    assert str(info.value) == message


def test_named_unknown_key_is_missing_column():
    with pytest.raises(errors.MissingColumn) as info:
        t.named(DATA, "grad", "values")
    assert str(info.value) == 'no column "grad" (did you mean "grade"?); columns: x, grade'
    assert isinstance(info.value, KeyError)


def test_named_container_without_names_gives_empty_list():
    class Lookup:
        def __getitem__(self, key):
            raise KeyError(key)

    with pytest.raises(errors.MissingColumn) as info:
        t.named(Lookup(), "a", "values")
    assert str(info.value) == 'no column "a"; columns: '


def test_named_lets_interrupts_through():
    class Interrupting:
        def __getitem__(self, key):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        t.named(Interrupting(), "a", "values")


def test_pair():
    first, second = {"Au": [1.0], "Ag": [2.0]}, {"Au": [3.0], "Ag": [4.0]}
    assert t.pair(first, second, "Au", "grades") == ([1.0], [3.0])
    assert t.pair(first, second, ("Au", "Ag"), "grades") == ([1.0], [4.0])
    assert t.pair(first, second, ("Au", [9.0]), "grades") == ([1.0], [9.0])
    for bad in [["Au", "Ag"], ("Au",), ("Au", "Ag", "Cu"), 5]:
        with pytest.raises(errors.InvalidInput) as info:
            t.pair(first, second, bad, "grades")
        assert str(info.value) == "grades must be a column name or a pair"
    with pytest.raises(errors.MissingColumn, match='^no column "Cu"'):
        t.pair(first, second, ("Cu", "Zn"), "grades")


# --- missing columns ---------------------------------------------------------------

NAMES = ["x", "y", "z", "grade"]


@pytest.mark.parametrize(
    "name, names, message",
    [
        ("grad", NAMES, 'no column "grad" (did you mean "grade"?); columns: x, y, z, grade'),
        ("GRADE", NAMES, 'no column "GRADE" (did you mean "grade"?); columns: x, y, z, grade'),
        ("foo", NAMES, 'no column "foo"; columns: x, y, z, grade'),
        ("X", NAMES, 'no column "X" (did you mean "x"?); columns: x, y, z, grade'),
        ("w", NAMES, 'no column "w"; columns: x, y, z, grade'),
        ("Au_pp", ["Au_ppm", "Au_ppb"],
         'no column "Au_pp" (did you mean "Au_ppm"?); columns: Au_ppm, Au_ppb'),
        ("a", [], 'no column "a"; columns: '),
        ("ÄU", ["äu"], 'no column "ÄU" (did you mean "äu"?); columns: äu'),
        ("tab\tname", ["x"], 'no column "tab\\tname"; columns: x'),
    ],
)
def test_missing_message(name, names, message):
    with pytest.raises(errors.MissingColumn) as info:
        t.missing(name, names)
    assert str(info.value) == message


def levenshtein(a, b):
    row = list(range(len(b) + 1))
    for i, ca in enumerate(a, 1):
        prev, row[0] = row[0], i
        for j, cb in enumerate(b, 1):
            prev, row[j] = row[j], min(prev + (ca != cb), row[j - 1] + 1, row[j] + 1)
    return row[-1]


@pytest.mark.parametrize(
    "name, names",
    [
        # the final sigma: lower-cased ΑΣ is "ας", not "ασ"
        ("ΑΣ", ["α\u03c3", "α\u03c2"]),
        ("ΑΣΑ", ["α\u03c2α", "α\u03c3α"]),
        ("Σ", ["\u03c2", "\u03c3"]),
        # the capital I with dot above lower-cases to two scalar values
        ("İX", ["ix", "i\u0307x"]),
        ("Straße", ["STRASSE", "strasse", "straße"]),
    ],
)
def test_suggestion_uses_full_lower_casing(name, names):
    # the interpreter's str.lower is the full Unicode lower-casing
    eligible = [
        (levenshtein(name.lower(), c.lower()), i)
        for i, c in enumerate(names)
        if levenshtein(name.lower(), c.lower()) <= max(len(c) // 3, 1)
        and levenshtein(name.lower(), c.lower()) < len(c)
    ]
    with pytest.raises(errors.MissingColumn) as info:
        t.missing(name, names)
    text = str(info.value)
    assert text.endswith("; columns: " + ", ".join(names))
    if eligible:
        best = names[min(eligible)[1]]
        assert " (did you mean " in text
        # (the quoted form may escape combining marks, so look for the others)
        assert not any(f' (did you mean "{c}"?)' in text for c in names if c != best)
    else:
        assert "did you mean" not in text


@pytest.mark.parametrize(
    "a, b, d", [("kitten", "sitting", 3), ("", "abc", 3), ("abc", "", 3), ("Ä", "ä", 1),
                ("grade", "grade", 0), ("日本語", "日本", 1)])
def test_edits(a, b, d):
    assert t.edits(a, b) == d


# --- values per row -------------------------------------------------------------------


@pytest.mark.parametrize(
    "container, value, expected",
    [
        (None, 2.5, [2.5, 2.5, 2.5]),
        (None, True, [1.0, 1.0, 1.0]),
        (None, 7, [7.0, 7.0, 7.0]),
        (None, np.float32(0.5), [0.5, 0.5, 0.5]),
        (None, np.array(4.0), [4.0, 4.0, 4.0]),
        (None, [1, 2, 3], [1.0, 2.0, 3.0]),
        ({"d": [1.0, 2.0, 3.0]}, "d", [1.0, 2.0, 3.0]),
        ({"2.5": [1.0, 2.0, 3.0]}, "2.5", [1.0, 2.0, 3.0]),
        (None, math.nan, [math.nan] * 3),
    ],
)
def test_per_row(container, value, expected):
    np.testing.assert_array_equal(t.per_row(container, value, 3, "density"), expected)


def test_per_row_quantity_text():
    np.testing.assert_array_equal(t.per_row(None, "150 ft", 3, "density"), [150.0] * 3)


@pytest.mark.parametrize(
    "container, value, error, message",
    [
        ({"d": [1.0, 2.0, 3.0, 4.0]}, "d", errors.InvalidInput, "density: expected 3 values, got 4"),
        (None, [1.0, 2.0], errors.InvalidInput, "density: expected 3 values, got 2"),
        # one value in an array is still values per row, not one number
        (None, np.array([5.0]), errors.InvalidInput, "density: expected 3 values, got 1"),
        (None, None, errors.InvalidInput, "density must be a 1-D numeric array"),
        (None, "d", errors.InvalidInput, 'density names column "d"; that needs a container'),
        ({"x": [1.0]}, "d", errors.MissingColumn, 'no column "d"; columns: x'),
    ],
)
def test_per_row_failures(container, value, error, message):
    with pytest.raises(error) as info:
        t.per_row(container, value, 3, "density")
    assert str(info.value) == message


# --- results --------------------------------------------------------------------------


def test_array1_owns_its_values():
    a = t.array1([1.0, 2.0, 3.0])
    assert a.dtype == np.float64 and a.shape == (3,) and a.flags.writeable
    view = a[1:]
    del a
    np.testing.assert_array_equal(view, [2.0, 3.0])
    assert t.array1([]).shape == (0,)


def test_array2_and_points_array():
    a = t.array2([[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]])
    assert a.shape == (3, 2) and a.dtype == np.float64
    np.testing.assert_array_equal(a, [[1, 2], [3, 4], [5, 6]])
    assert t.array2([]).shape == (0, 0)
    assert t.array2([[], []]).shape == (2, 0)
    assert t.points_array([]).shape == (0, 0)
    p = t.points_array([[1, 2, 3], [4, 5, 6]])
    assert p.shape == (2, 3)
    np.testing.assert_array_equal(p, [[1, 2, 3], [4, 5, 6]])


def test_array2_refuses_ragged_rows():
    with pytest.raises(RuntimeError, match="^rectangular rows"):
        t.array2([[1.0, 2.0], [3.0]])


def test_pick():
    assert t.pick([10.0, 20.0, 30.0], [2, 0, 2]) == [30.0, 10.0, 30.0]
    assert t.pick([1.0], []) == []
    assert t.pick_texts(["a", "b", "c"], [1, 1, 0]) == ["b", "b", "a"]


def test_quoted_escapes_exactly_the_non_printable_characters():
    import unicodedata

    # Code points assigned since long ago, so that the interpreter's and the
    # engine's Unicode tables agree on them.
    points = [cp for cp in range(0x30000)
              if not 0xD800 <= cp < 0xE000
              and unicodedata.ucd_3_2_0.category(chr(cp)) != "Cn"
              and unicodedata.category(chr(cp)) != "Cn"]
    points += [0xE000, 0xF8FF, 0xE0001, 0x10FFFF, 0x0378]  # private use, tag, unassigned
    text = "".join(map(chr, points))
    out = t.quoted(text)
    assert out[0] == out[-1] == '"'
    body, i, shown = out[1:-1], 0, []
    escaped = {"t": 9, "n": 10, "r": 13, "0": 0, '"': 0x22, "\\": 0x5C}
    while i < len(body):
        if body[i] != "\\":
            shown.append(body[i])
            i += 1
        elif body[i + 1] == "u":
            end = body.index("}", i)
            shown.append(int(body[i + 3:end], 16))
            i = end + 1
        else:
            shown.append(("escaped", escaped[body[i + 1]]))
            i += 2
    assert len(shown) == len(points)
    wrong = []
    for cp, s in zip(points, shown):
        if cp in escaped.values():
            expected = ("escaped", cp)
        else:
            expected = chr(cp) if chr(cp).isprintable() else cp
        if s != expected:
            wrong.append(hex(cp))
    assert wrong == []
