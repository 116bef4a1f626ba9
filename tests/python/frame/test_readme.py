import os
import pathlib
import subprocess
import sys

import pytest

README = pathlib.Path(__file__).resolve().parents[3] / "README.md"


def test_readme_tour_runs(tmp_path, monkeypatch):
    text = README.read_text(encoding="utf-8")
    start = text.index("```python") + len("```python")
    code = text[start:text.index("```", start)]
    # The tour's one deliberate failure is shown as a comment-style line.
    code = code.replace('t["grad"]', "pass  #")
    monkeypatch.chdir(tmp_path)
    import gralven

    saved = gralven._unit_defaults()
    try:
        exec(compile(code, str(README), "exec"), {})
    finally:
        gralven._restore_unit_defaults(*saved)
    assert (tmp_path / "model.parquet").exists()
    assert (tmp_path / "out.parquet").exists()


def test_readme_tour_type_checks(tmp_path):
    pytest.importorskip("mypy")
    import gralven

    # The build ships the stub of the extension module and the marker.
    stub = pathlib.Path(gralven.__file__).parent / "_gralven.pyi"
    assert stub.exists() and (stub.parent / "py.typed").exists()
    text = README.read_text(encoding="utf-8")
    start = text.index("```python") + len("```python")
    tour = tmp_path / "tour.py"
    tour.write_text(text[start:text.index("```", start)], encoding="utf-8")
    env = dict(os.environ, MYPYPATH=str(stub.parent.parent))
    out = subprocess.run(
        [sys.executable, "-m", "mypy", "--follow-imports=silent", "--ignore-missing-imports",
         "--no-error-summary", "--cache-dir", str(tmp_path / "cache"), str(tour)],
        cwd=tmp_path, env=env, capture_output=True, text=True)
    assert out.stdout == "" and out.returncode == 0, out.stdout + out.stderr
