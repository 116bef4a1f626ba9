"""The rule by which the build merges .cpp files into unity batches: files
share a batch only where neither can find a name of the other, using-
directives included."""

import importlib.util
import pathlib
import shutil

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[3]
CTAGS = shutil.which("ctags-universal") or shutil.which("universal-ctags") or shutil.which("ctags")

spec = importlib.util.spec_from_file_location("check_unity", ROOT / "scripts" / "check_unity.py")
check_unity = importlib.util.module_from_spec(spec)
spec.loader.exec_module(check_unity)


@pytest.mark.parametrize("text, nominated", [
    ("namespace a { using namespace b; }", ["b"]),
    ("namespace a { namespace { using namespace c::d; } }", ["c::d"]),
    ('extern "C" { } using namespace x;', ["x"]),
    # Inside a function or a class a directive reaches no other file.
    ("void f() { using namespace b; }", []),
    ("struct S { void f() { using namespace q; } }; using namespace r;", ["r"]),
    ('const char* s = "{"; using namespace z;', ["z"]),
])
def test_directives_at_namespace_scope_are_found(text, nominated):
    assert check_unity.namespace_directives(text) == nominated


# eda_frame, declared in src/py/eda/common.h, declares `Columns`, as do
# headers outside it (py/bind/persist.h).
SOURCES = {
    "directs.cpp": '#include "py/eda/common.h"\nnamespace gralven::py {\nusing namespace eda_frame;\n'
                   'void directs_helper() { Columns c; }\n}\n',
    "also_directs.cpp": '#include "py/eda/common.h"\nnamespace gralven::py {\nusing namespace eda_frame;\n'
                        'void also_directs_helper() { Columns d; }\n}\n',
    "directs_beside_persist.cpp": '#include "py/eda/common.h"\n#include "py/bind/persist.h"\n'
                                  'namespace gralven::py {\nusing namespace eda_frame;\n}\n',
    "uses_the_name.cpp": "namespace gralven::py {\nint Columns = 0;\n}\n",
    "declares_it_apart.cpp": '#include "py/bind/persist.h"\nnamespace gralven::py {\nvoid declares_apart_helper() {}\n}\n',
    "unrelated.cpp": "namespace gralven::py {\nvoid unrelated_helper() {}\n}\n",
    "elsewhere.cpp": '#include "py/eda/common.h"\nnamespace gralven::py {\nusing namespace nowhere_declared;\n}\n',
    "in_a_function.cpp": "namespace gralven::py {\nvoid in_function_helper() { using namespace nowhere_declared; }\n}\n",
}


@pytest.mark.skipif(CTAGS is None, reason="needs Universal Ctags")
@pytest.mark.parametrize("a, b, clash", [
    # The directive would bring eda_frame::Columns to a file that has its own.
    ("directs.cpp", "uses_the_name.cpp", True),
    # In the batch the other file's header meets the imported name.
    ("directs.cpp", "declares_it_apart.cpp", True),
    ("directs.cpp", "unrelated.cpp", False),
    # Both see eda_frame's names anyway...
    ("directs.cpp", "also_directs.cpp", False),
    # ...but the other's header would make `Columns` ambiguous in this one.
    ("directs.cpp", "directs_beside_persist.cpp", True),
])
def test_a_directive_keeps_its_file_from_those_that_would_see_its_names(tmp_path, a, b, clash):
    paths = {name: tmp_path / name for name in SOURCES}
    for name, text in SOURCES.items():
        paths[name].write_text(text)
    files = check_unity.Files(CTAGS, [str(p) for p in paths.values()])
    assert bool(files.clashes(str(paths[a]), str(paths[b]))) == clash
    # A namespace the headers do not declare keeps its file alone; one
    # nominated inside a function does not.
    assert str(paths["elsewhere.cpp"]) in files.alone
    assert str(paths["in_a_function.cpp"]) not in files.alone
