import importlib
import sys

import pytest

from gralven import errors
from gralven._gralven import _testing


@pytest.mark.parametrize(
    "kind, payload, text",
    [
        ("ColumnNotFound", "x", "column `x` not found"),
        ("InvalidGeometry", "part 1 needs at least 3 vertices",
         "invalid geometry: part 1 needs at least 3 vertices"),
        ("Units", "unknown unit", "unknown unit"),
        ("RowCount", "", "expected 2 rows, found 3"),
    ],
)
def test_engine_errors_raise_invalid_input_with_exact_text(kind, payload, text):
    with pytest.raises(errors.InvalidInput) as info:
        _testing.raise_core_error(kind, payload)
    assert str(info.value) == text
    assert info.value.args == (text,)


def test_os_error_is_file_error():
    with pytest.raises(errors.FileError) as info:
        _testing.raise_os_error(2)
    assert str(info.value) == "No such file or directory (os error 2)"


def test_missing_column_class():
    with pytest.raises(errors.MissingColumn) as info:
        _testing.raise_error("MissingColumn", "no column \"x\"; columns: \"a\"")
    assert str(info.value) == 'no column "x"; columns: "a"'


@pytest.fixture
def restore_errors():
    saved = {name: getattr(errors, name) for name in ("InvalidInput",)}
    yield
    for name, value in saved.items():
        setattr(errors, name, value)
    sys.modules["gralven.errors"] = errors


def test_class_is_looked_up_when_raising(restore_errors):
    class Replacement(Exception):
        pass

    errors.InvalidInput = Replacement
    with pytest.raises(Replacement, match="^m$"):
        _testing.raise_error("InvalidInput", "m")


def test_class_is_called_with_the_message_alone(restore_errors):
    calls = []

    class Recording(Exception):
        def __init__(self, *args, **kwargs):
            calls.append((args, kwargs))
            super().__init__(*args)

    errors.InvalidInput = Recording
    with pytest.raises(Recording):
        _testing.raise_error("InvalidInput", "caf\u00e9 m")
    assert calls == [(("caf\u00e9 m",), {})]
    assert type(calls[0][0][0]) is str


def test_non_class_gives_type_error(restore_errors):
    errors.InvalidInput = 42
    with pytest.raises(TypeError):
        _testing.raise_error("InvalidInput", "m")


def test_missing_class_gives_the_lookup_error(restore_errors):
    del errors.InvalidInput
    with pytest.raises(AttributeError, match="InvalidInput"):
        _testing.raise_error("InvalidInput", "m")


def test_class_not_deriving_from_base_exception(restore_errors):
    class NotAnException:
        def __init__(self, message):
            pass

    errors.InvalidInput = NotAnException
    with pytest.raises(TypeError, match="^exceptions must derive from BaseException$"):
        _testing.raise_error("InvalidInput", "m")


def test_unimportable_errors_module(restore_errors):
    sys.modules["gralven.errors"] = None
    with pytest.raises(ImportError) as info:
        _testing.raise_error("InvalidInput", "the check's message")
    assert "the check's message" not in str(info.value)
