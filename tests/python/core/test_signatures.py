"""Every module function and every method of every class is a built-in callable
whose docstring opens with its text signature, and the interpreter's view of
that signature is the one the binding declares."""

import ast
import inspect
import keyword
import types

import pytest

from gralven import _gralven
from gralven._gralven import _testing

DECLARED = _testing.declared_signatures()

KINDS = {
    "positional_only": inspect.Parameter.POSITIONAL_ONLY,
    "positional": inspect.Parameter.POSITIONAL_OR_KEYWORD,
    "keyword_only": inspect.Parameter.KEYWORD_ONLY,
}


def callables():
    """(qualified name, object as looked up, raw class-dict entry or None)."""
    for name in _gralven.__all__[1:]:
        obj = getattr(_gralven, name)
        if not isinstance(obj, type):
            yield name, obj, None
            continue
        for attr, raw in vars(obj).items():
            if attr == "__new__" or isinstance(raw, (types.WrapperDescriptorType, property, str)):
                continue
            if callable(raw) or isinstance(raw, staticmethod):
                yield f"{name}.{attr}", getattr(obj, attr), raw


CALLABLES = list(callables())


def expected_parameters(declared):
    """inspect.Parameter list of a declared signature, self dropped."""
    params = []
    for name, kind, required, default in declared[1]:
        value = inspect.Parameter.empty if required else ast.literal_eval(default)
        params.append(inspect.Parameter(name, KINDS[kind], default=value))
    if declared[2]:
        params.append(inspect.Parameter(declared[2], inspect.Parameter.VAR_KEYWORD))
    return params


def parameters_of(text):
    """The parameters of a text signature as the interpreter reads it."""
    text = text.replace("($self, ", "(").replace("($self)", "()")
    namespace = {}
    exec(f"def f{text}: pass", namespace)  # noqa: S102
    return list(inspect.signature(namespace["f"]).parameters.values())


def test_there_are_no_nanobind_functions_left():
    left = [q for q, obj, raw in CALLABLES
            if type(raw if raw is not None else obj).__module__ == "nanobind"]
    assert left == []
    assert len(CALLABLES) > len(_gralven.__all__)


@pytest.mark.parametrize("qualified, obj, raw", CALLABLES, ids=[c[0] for c in CALLABLES])
def test_callable_reports_its_declared_signature(qualified, obj, raw):
    kind = (types.BuiltinFunctionType if raw is None or isinstance(raw, staticmethod)
            else types.MethodDescriptorType)
    assert isinstance(raw.__func__ if isinstance(raw, staticmethod) else (raw or obj), kind)
    text = obj.__text_signature__
    # The docstring opened with "name(...)", a line "--" and an empty line:
    # the interpreter took the signature out of __doc__.
    assert text is not None and text.startswith("(")
    short = qualified.rsplit(".", 1)[-1]
    assert not (obj.__doc__ or "").startswith(short + "(")
    assert text.startswith("($self") == (kind is types.MethodDescriptorType)

    declared = DECLARED.get(qualified)
    names = [p[0] for d in declared or [] for p in d[1]]
    if any(keyword.iskeyword(n) for n in names):
        # A parameter named like a Python keyword: the interpreter cannot parse
        # the text, so compare the text itself.
        assert text == "(" + ", ".join(names) + ")"
        return
    params = list(inspect.signature(obj).parameters.values())
    if kind is types.MethodDescriptorType:
        assert params[0].name == "self"
        params = params[1:]
    if declared is not None:
        assert any(params == expected_parameters(d) for d in declared), (params, declared)


CLASSES = [getattr(_gralven, n) for n in _gralven.__all__
           if isinstance(getattr(_gralven, n), type)]


@pytest.mark.parametrize("cls", CLASSES, ids=[c.__name__ for c in CLASSES])
def test_constructor_signature_agrees_with_the_class_docstring(cls):
    init = cls.__init__
    if isinstance(init, types.WrapperDescriptorType):
        # No constructor: instances come from factories and other methods.
        with pytest.raises(TypeError):
            cls()
        return
    sig = inspect.signature(cls)
    assert list(sig.parameters.values()) == parameters_of(init.__text_signature__)
    # The class docstring opens with the constructor's signature too.
    assert list(sig.parameters.values()) == parameters_of(cls.__text_signature__)
    declared = DECLARED.get(f"{cls.__name__}.__init__")
    if declared is not None:
        assert any(list(sig.parameters.values()) == expected_parameters(d) for d in declared)


def test_bound_methods_and_static_methods_drop_nothing_else():
    v = _gralven.Variogram([("spherical", 0.8, 100.0)], nugget=0.2)
    assert str(inspect.signature(v.gamma)) == "(h)"
    assert str(inspect.signature(_gralven.PointSet.from_table)) == (
        "(table, *, x='X', y='Y', z=None, crs=None, length_unit=None)")
    assert str(inspect.signature(_gralven.PointSet)) == (
        "(coords, attributes=None, *, crs=None, length_unit=None)")
    assert _gralven.PointSet.filter.__qualname__ == "PointSet.filter"
    assert _gralven.set_units.__self__ is _gralven
    assert _gralven.closure.__self__ is _gralven
    assert _gralven.PointSet.from_table.__self__ is _gralven.PointSet


@pytest.mark.parametrize(
    "name, text",
    [
        # Annotations and return types dropped, markers kept.
        ("to_float", "(value, param)"),
        ("echo", "(a, b=None, /, c=1, *, d, e=2)"),
        ("configure", "(a, /, *, b=0, **options)"),
        # Overloads: the packed form; the docstring is the one listing them.
        ("quoted", "(*args, **kwargs)"),
        ("label", "(*args, **kwargs)"),
    ],
)
def test_conversion_of_nanobind_functions(name, text):
    original = getattr(_testing, name)
    converted = _testing.builtin_of(original)
    assert isinstance(converted, types.BuiltinFunctionType)
    assert converted.__name__ == name and converted.__text_signature__ == text
    if text == "(*args, **kwargs)":
        assert converted.__doc__ == original.__doc__
        assert converted.__doc__.count(f"{name}(") >= len(original.__nb_signature__)


@pytest.mark.parametrize(
    "name, args, kwargs",
    [
        ("quoted", ("a",), {}),
        ("quoted", (), {"text": "b"}),
        ("echo", (1,), {"d": 4}),
        ("echo", (1, 2, 3), {"d": 4, "e": 5}),
        ("configure", (1,), {"b": 2, "x": 3}),
        ("to_float", (2, "p"), {}),
        # Failures: the same exception, text and notes as the original.
        ("to_float", (None, "p"), {}),
        ("echo", (), {}),
        ("echo", (1,), {"d": 4, "zz": 0}),
        ("echo", (1,), {"a": 1, "d": 4}),
        ("quoted", (1,), {}),
    ],
)
def test_converted_functions_behave_like_the_originals(name, args, kwargs):
    original = getattr(_testing, name)
    converted = _testing.builtin_of(original)

    def outcome(f):
        try:
            return "ok", f(*args, **kwargs)
        except Exception as e:  # noqa: BLE001
            return type(e), str(e), getattr(e, "__notes__", None)

    assert outcome(converted) == outcome(original)
