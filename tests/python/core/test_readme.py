import pathlib
import subprocess
import sys

import numpy as np
import pytest
from mypy_env import mypy_env

README = pathlib.Path(__file__).resolve().parents[3] / "README.md"


def test_readme_tour_runs(tmp_path, monkeypatch):
    text = README.read_text(encoding="utf-8")
    start = text.index("```python") + len("```python")
    # Run as written, as a user pasting it into a script would.
    code = text[start:text.index("```", start)]
    monkeypatch.chdir(tmp_path)
    import gralven

    saved = gralven._unit_defaults()
    try:
        namespace = {}
        exec(compile(code, str(README), "exec"), namespace)
    finally:
        gralven._restore_unit_defaults(*saved)
    assert (tmp_path / "model.parquet").exists()
    assert (tmp_path / "out.parquet").exists()
    tour = namespace
    # The tour teaches on data that vary, and its drill hole goes down.
    assert np.ptp(tour["pts"]["au"]) > 0 and np.max(tour["ev"].gammas) > 0
    # The model it fits is one a user could krige with: its sill near the
    # data's variance and its range within the lags it was fitted to.
    fitted, au = tour["fitted"], np.asarray(tour["au"])
    assert 0.5 * au.var() < fitted.sill < 2.0 * au.var()
    assert fitted.structures[0].range <= np.max(tour["ev"].lags)
    assert tour["dh"].composite(2.0, ["AU"]).coords[0, 2] == 99.0
    assert type(tour["OrdinaryKriging"].from_parquet("ok.parquet")) is tour["OrdinaryKriging"]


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
    env = mypy_env()
    out = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--follow-imports=silent",
         "--ignore-missing-imports",
         "--no-error-summary", "--cache-dir", str(tmp_path / "cache"), str(tour)],
        cwd=tmp_path, env=env, capture_output=True, text=True)
    assert out.stdout == "" and out.returncode == 0, out.stdout + out.stderr


def errors_paragraph():
    text = README.read_text(encoding="utf-8")
    start = text.index("# Errors:")
    return " ".join(line.lstrip("# ") for line in text[start:text.index("```", start)].splitlines())


# The calls the paragraph on errors names, and what each raises.
ERROR_EXAMPLES = [
    ('PCA(standardize=1)', "TypeError"),
    ('OrdinaryKriging("v", search)', "TypeError"),
    ('Search([1, 2])', "InvalidInput"),
    ('OrdinaryKriging(v, "search")', "InvalidInput"),
    ('PCA().fit("a")', "ValueError"),
]


@pytest.mark.parametrize("call, raised", ERROR_EXAMPLES, ids=[c for c, _ in ERROR_EXAMPLES])
def test_readme_names_the_error_each_call_raises(call, raised):
    import gralven
    from gralven.errors import GralvenError, InvalidInput
    from gralven.estimation import OrdinaryKriging

    assert f"`{call}`" in errors_paragraph()
    expected = {"TypeError": TypeError, "InvalidInput": InvalidInput, "ValueError": ValueError}[raised]
    v = gralven.Variogram([("spherical", 0.8, 100.0)], nugget=0.2)
    namespace = {"PCA": gralven.PCA, "Search": gralven.Search, "OrdinaryKriging": OrdinaryKriging,
                 "v": v, "search": gralven.Search(50.0)}
    with pytest.raises(expected) as caught:
        eval(call, namespace)
    # NumPy's own error and the binding layer's are not gralven's.
    assert isinstance(caught.value, GralvenError) == (raised == "InvalidInput")
