import pathlib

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
