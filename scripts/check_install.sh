#!/usr/bin/env bash
# Installs the checkout as a user does, with plain `pip install` (build
# isolation, the configuration of pyproject.toml, no test build) into a new
# virtual environment outside the checkout, then imports the package there
# and runs one small call, so that a wheel missing a file, a library or a
# dependency fails here rather than on a user's machine.
# Environment: PYTHON (the interpreter the environment is made from, python3).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PYTHON="${PYTHON:-python3}"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
"$PYTHON" -m venv "$WORK/venv"
"$WORK/venv/bin/python" -m pip install -q --disable-pip-version-check "$ROOT"
cd "$WORK"
"$WORK/venv/bin/python" - <<'PY'
import gralven

square = gralven.Polylines([[[0, 0], [2, 0], [2, 2], [0, 2]]], closed=True)
assert list(square.area()) == [4.0], square.area()
assert list(square.contains([[1, 1], [3, 1]])) == [True, False]
assert "/venv/lib/" in gralven.__file__, gralven.__file__  # not the sources
print("check_install: gralven installs with plain pip and imports from", gralven.__file__)
PY
