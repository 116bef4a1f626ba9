"""The type stub lets a type checker refuse what fails at run time."""

import os
import pathlib
import subprocess
import sys

import pytest

import gralven

CODE = '''\
import gralven
from gralven import BlockModel, PointSet, Trend, MeshReport

BlockModel((0, 0, 0), (1, 1, 1), (2, 2, 2))
Trend()
MeshReport(1)

class Points(PointSet):
    pass

class Blocks(BlockModel):
    pass
'''


def test_a_type_checker_refuses_missing_constructors_and_final_classes(tmp_path):
    pytest.importorskip("mypy")
    stub = pathlib.Path(gralven.__file__).parent / "_gralven.pyi"
    assert stub.exists()
    src = tmp_path / "use.py"
    src.write_text(CODE, encoding="utf-8")
    out = subprocess.run(
        [sys.executable, "-m", "mypy", "--follow-imports=silent", "--no-error-summary",
         "--cache-dir", str(tmp_path / "cache"), str(src)],
        cwd=tmp_path, env=dict(os.environ, MYPYPATH=str(stub.parent.parent)),
        capture_output=True, text=True)
    lines = {int(line.split(":")[1]) for line in out.stdout.splitlines() if ": error:" in line}
    # Trend() and MeshReport(1) have no constructor; PointSet cannot be subclassed.
    assert lines == {5, 6, 8}, out.stdout + out.stderr


def test_the_stub_agrees_with_the_run_time_behaviour():
    text = (pathlib.Path(gralven.__file__).parent / "_gralven.pyi").read_text(encoding="utf-8")
    module = gralven._gralven
    for name in module.__all__[1:]:
        cls = getattr(module, name)
        if not isinstance(cls, type):
            continue
        block = text[text.index(f"\nclass {name}"):]
        block = block[: block.find("\nclass ", 1) if "\nclass " in block[1:] else len(block)]
        final = text[: text.index(f"\nclass {name}")].endswith("@final")
        try:
            type("Sub", (cls,), {})
            assert not final, name
        except TypeError:
            assert final, name
        try:
            cls()
            constructible = True
        except TypeError as e:
            constructible = "no constructor" not in str(e)
        except Exception:
            constructible = True
        assert ("no_constructor" in block) == (not constructible), name
