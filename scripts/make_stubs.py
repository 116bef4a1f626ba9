"""Writes the type stub of the extension module, _gralven.pyi, and the marker
py.typed, from the built module itself.

The parameters come from each function's and method's text signature (what
`inspect.signature` reports), the return types from the annotations of the
bindings (kept by the module for this purpose), properties' types from their
getters. A type naming anything this stub cannot import (it imports the
module's own classes, the package's UnitArray and its cross-validation
results) becomes Any, as does a bare `object`, so that checking code that
uses the package never fails for want of a name.

    python scripts/make_stubs.py OUT_DIR [--so PATH --package DIR]

Without --so, `gralven` must be importable as it is; with it, the module at
PATH is imported inside a temporary copy of the package sources in DIR.
"""

import argparse
import ast
import importlib
import inspect
import keyword
import os
import pathlib
import shutil
import sys
import tempfile
import types

HEADER = '''# Type stub of the extension module, generated from the built module by
# scripts/make_stubs.py. Do not edit.
from collections.abc import Iterator
from typing import Any, NoReturn, final

import numpy
import numpy.typing

from ._units import UnitArray
from .estimation import CategoricalCrossValidation, IndicatorCrossValidation

'''

BUILTIN_TYPES = {"int", "float", "str", "bool", "bytes", "dict", "list", "tuple", "set", "None",
                 "Iterator"}
# The package's own Python classes that the module's results are made of.
PACKAGE_TYPES = {"UnitArray", "CategoricalCrossValidation", "IndicatorCrossValidation"}


def load(so, package, scratch):
    if so:
        root = pathlib.Path(scratch)
        pkg = root / "gralven"
        pkg.mkdir()
        for f in pathlib.Path(package).glob("*.py"):
            shutil.copy(f, pkg / f.name)
        shutil.copy(so, pkg / pathlib.Path(so).name)
        sys.path.insert(0, str(root))
    return importlib.import_module("gralven._gralven")


class Annotations:
    def __init__(self, module):
        self.classes = {n for n in module.__all__ if isinstance(getattr(module, n), type)}

    def _known(self, node):
        if isinstance(node, ast.Name):
            return (node.id in BUILTIN_TYPES or node.id in PACKAGE_TYPES or node.id in self.classes
                    or node.id == "Any")
        if isinstance(node, ast.Attribute):
            base = node
            while isinstance(base, ast.Attribute):
                base = base.value
            return isinstance(base, ast.Name) and base.id == "numpy"
        if isinstance(node, ast.Constant):
            return node.value is None
        if isinstance(node, ast.Subscript):
            return self._known(node.value) and self._known(node.slice)
        if isinstance(node, ast.Tuple):
            return all(self._known(e) for e in node.elts)
        if isinstance(node, ast.BinOp) and isinstance(node.op, ast.BitOr):
            return self._known(node.left) and self._known(node.right)
        return False

    def clean(self, text):
        """The annotation when every name in it is known here, else Any."""
        if not text:
            return "Any"
        try:
            tree = ast.parse(text, mode="eval").body
        except SyntaxError:
            return "Any"

        class Objects(ast.NodeTransformer):
            def visit_Name(self, node):
                return ast.Name("Any", ast.Load()) if node.id == "object" else node

        tree = Objects().visit(tree)
        return ast.unparse(tree) if self._known(tree) else "Any"


def parameters(obj, method):
    """The parameter list of a stub definition, or None when it cannot be read."""
    try:
        sig = inspect.signature(obj)
    except (ValueError, TypeError):
        return None
    out = ["self"] if method else []
    params = list(sig.parameters.values())
    if method and params and params[0].name == "self":
        params = params[1:]
    star = False
    for i, p in enumerate(params):
        if keyword.iskeyword(p.name):
            return None
        if p.kind is p.KEYWORD_ONLY and not star:
            out.append("*")
            star = True
        if p.kind is p.VAR_POSITIONAL:
            out.append("*" + p.name)
            star = True
        elif p.kind is p.VAR_KEYWORD:
            out.append("**" + p.name)
        else:
            out.append(p.name + ("=..." if p.default is not p.empty else ""))
        if p.kind is p.POSITIONAL_ONLY and (i + 1 == len(params)
                                            or params[i + 1].kind is not p.POSITIONAL_ONLY):
            out.append("/")
    return ", ".join(out)


def function(name, obj, returns, method=False, indent=""):
    params = parameters(obj, method)
    if params is None:
        params = "self, *args: Any, **kwargs: Any" if method else "*args: Any, **kwargs: Any"
    return f"{indent}def {name}({params}) -> {returns}: ...\n"


def getter_type(prop, annotations):
    fget = getattr(prop, "fget", None)
    sigs = getattr(fget, "__nb_signature__", None)
    if not sigs:
        return "Any"
    text = sigs[0][0].rsplit("\n", 1)[-1]
    _, arrow, returns = text.rpartition(") -> ")
    return annotations.clean(returns if arrow else "")


def subclassable(cls):
    """Whether Python code may derive from the class (the module refuses it
    for final classes when the subclass is created, not by a type flag)."""
    if not cls.__flags__ & (1 << 10):  # Py_TPFLAGS_BASETYPE
        return False
    try:
        type("_Probe", (cls,), {})
    except TypeError:
        return False
    return True


def class_stub(cls, returns, annotations):
    bases = [b.__name__ for b in cls.__bases__ if b is not object]
    head = f"class {cls.__name__}({', '.join(bases)}):\n" if bases else f"class {cls.__name__}:\n"
    if not subclassable(cls):
        head = "@final\n" + head
    body = []
    if isinstance(cls.__init__, types.WrapperDescriptorType):
        # No constructor: instances come from factories and other methods, and
        # calling the class fails. A parameter no value can have makes a type
        # checker refuse every call too.
        body.append("    def __init__(self, no_constructor: NoReturn, /) -> None: ...\n")
    for attr, raw in vars(cls).items():
        if attr in ("__new__", "__doc__", "__module__", "__dict__", "__weakref__"):
            continue
        qualified = f"{cls.__name__}.{attr}"
        if isinstance(raw, property):
            body.append(f"    @property\n    def {attr}(self) -> {getter_type(raw, annotations)}: ...\n")
            if raw.fset is not None:
                body.append(f"    @{attr}.setter\n    def {attr}(self, value: Any) -> None: ...\n")
        elif isinstance(raw, staticmethod):
            r = annotations.clean(returns.get(qualified))
            body.append("    @staticmethod\n" + function(attr, getattr(cls, attr), r, indent="    "))
        elif isinstance(raw, types.MethodDescriptorType):
            r = "None" if attr == "__init__" else annotations.clean(returns.get(qualified))
            body.append(function(attr, raw, r, method=True, indent="    "))
        elif isinstance(raw, types.WrapperDescriptorType) or raw is None:
            continue
        elif callable(raw):
            body.append(f"    def {attr}(self, *args: Any, **kwargs: Any) -> Any: ...\n")
        elif not attr.startswith("__"):
            body.append(f"    {attr}: Any\n")
    return head + ("".join(body) if body else "    ...\n")


def stub(module):
    returns = module._testing.return_annotations()
    annotations = Annotations(module)
    parts = [HEADER, "__version__: str\n", f"__all__ = {list(module.__all__)!r}\n\n",
             "_testing: Any\n\n"]
    for name in module.__all__[1:]:
        obj = getattr(module, name)
        if isinstance(obj, type):
            parts.append(class_stub(obj, returns, annotations) + "\n")
        else:
            parts.append(function(name, obj, annotations.clean(returns.get(name))) + "\n")
    return "".join(parts)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out")
    parser.add_argument("--so")
    parser.add_argument("--package")
    args = parser.parse_args(argv)
    with tempfile.TemporaryDirectory(prefix="gralven-stubs-") as scratch:
        text = stub(load(args.so, args.package, scratch))
    compile(text, "_gralven.pyi", "exec")  # a stub that does not parse is a bug here
    out = pathlib.Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    tmp = out / "_gralven.pyi.tmp"
    tmp.write_text(text, encoding="utf-8")
    os.replace(tmp, out / "_gralven.pyi")
    (out / "py.typed").touch()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
