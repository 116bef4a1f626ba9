#!/usr/bin/env bash
# Installs the wheel that `make setup` built (with pip, through
# pyproject.toml, in an environment of the build requirements only) as a
# user does, with plain `pip install` and its dependencies, into a new
# virtual environment outside the checkout, then imports the package there
# and runs one small call, so that a wheel missing a file, a library or a
# dependency fails here rather than on a user's machine. The tests ran
# against the same wheel, so nothing is built twice.
# Environment: PYTHON (the interpreter the environment is made from,
# python3), GRALVEN_BUILD_DIR (the build folder of `make setup`).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PYTHON="${PYTHON:-python3}"
BUILD="${GRALVEN_BUILD_DIR:-$ROOT/build}"
wheels=("$BUILD"/wheel/gralven-*.whl)
if [ ! -f "${wheels[0]}" ]; then
  echo "check_install: no wheel in $BUILD/wheel: run make setup first" >&2
  exit 1
fi
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
"$PYTHON" -m venv "$WORK/venv"
"$WORK/venv/bin/python" -m pip install -q --disable-pip-version-check "${wheels[0]}"
cd "$WORK"
"$WORK/venv/bin/python" - <<'PY'
import gralven

square = gralven.Polylines([[[0, 0], [2, 0], [2, 2], [0, 2]]], closed=True)
assert list(square.area()) == [4.0], square.area()
assert list(square.contains([[1, 1], [3, 1]])) == [True, False]
assert "/venv/lib/" in gralven.__file__, gralven.__file__  # not the sources
print("check_install: gralven installs with plain pip and imports from", gralven.__file__)
PY
