"""The environment in which mypy type-checks against the gralven the tests
import."""

import os
import pathlib
import site

import gralven


def mypy_env():
    """os.environ, plus MYPYPATH when the package is not installed: mypy finds
    an installed package (it ships py.typed) in the interpreter's
    site-packages by itself, and refuses a site-packages folder on MYPYPATH,
    while a package staged elsewhere on PYTHONPATH is found only through it."""
    root = pathlib.Path(gralven.__file__).resolve().parent.parent
    installed = {pathlib.Path(p).resolve() for p in site.getsitepackages()}
    if root in installed:
        return dict(os.environ)
    return dict(os.environ, MYPYPATH=str(root))
