#!/usr/bin/env bash
# Installs what gralven needs on a Debian machine with Python 3.11, then builds
# the package as pip builds it and installs it into a virtual environment,
# .venv/ by default, where `make demo` and `make test` run it. With --system it
# installs the Debian packages the build needs and stops, so that
# `pip install .` can build the package in an environment of one's own. Safe
# to run again: each step is skipped when nothing it depends on has changed, the
# build folder is kept, and ccache keeps rebuilds short.
#
# The package is built by pip through pyproject.toml into a wheel, with the
# configuration every user gets, in an environment of its build requirements
# only (build/env); the only addition is the C++ tests, built in the same
# folder (build/) beside the module. The environment stays in place, so that
# its paths, and with them the compiler cache's hits, stay the same from one
# build to the next.
# Environment: PYTHON (the interpreter the environment is made from,
# python3), GRALVEN_VENV (the environment's folder), GRALVEN_BUILD_DIR.
set -euo pipefail
SYSTEM_ONLY=0
case "$#:${1:-}" in
  0:) ;;
  1:--system) SYSTEM_ONLY=1 ;;
  *) echo "usage: scripts/setup.sh [--system]" >&2; exit 2 ;;
esac
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
PYTHON="${PYTHON:-python3}"
VENV="${GRALVEN_VENV:-$ROOT/.venv}"
BUILD="${GRALVEN_BUILD_DIR:-$ROOT/build}"
SUDO=""
if [ "$(id -u)" != 0 ] && command -v sudo >/dev/null; then SUDO=sudo; fi

DEB_PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config
  libeigen3-dev libutf8proc-dev libtbb-dev libnanoflann-dev libgeos-dev
  nlohmann-json3-dev libtiff-dev libjpeg-dev libturbojpeg0-dev libdeflate-dev zlib1g-dev
  libfast-float-dev libgtest-dev libopenblas0-pthread universal-ctags
)
# Debian's own Python makes environments only with python3-venv.
"$PYTHON" -c 'import ensurepip, venv' 2>/dev/null || DEB_PACKAGES+=(python3-venv)
missing=()
for p in "${DEB_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing Debian packages: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi
[ "$SYSTEM_ONLY" = 1 ] && exit 0

if [ ! -x "$VENV/bin/python" ]; then
  echo "setup: creating the environment $VENV"
  "$PYTHON" -m venv "$VENV"
fi
PY="$VENV/bin/python"

# The packages the tests use, and the package's build requirements as
# pyproject.toml lists them.
mkdir -p "$BUILD"
stamp="$BUILD/.pip-stamp"
want="$(cat requirements-dev.txt pyproject.toml | sha256sum | cut -d' ' -f1) $PY"
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
  echo "setup: installing Python packages"
  mapfile -t build_requires < <("$PY" -c 'import tomllib
for r in tomllib.load(open("pyproject.toml", "rb"))["build-system"]["requires"]: print(r)')
  "$PY" -m pip install -q --disable-pip-version-check -r requirements-dev.txt "${build_requires[@]}"
  echo "$want" > "$stamp"
fi

# Left in the package's folder by earlier in-place builds, these would be
# packed into the wheel beside the ones the build installs.
rm -f python/gralven/_gralven*.so python/gralven/_gralven.pyi python/gralven/py.typed
# An earlier in-place build put python/ on the interpreter's path.
for site in "$("$PYTHON" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')" \
            "$("$PY" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')"; do
  [ "$(cat "$site/gralven-dev.pth" 2>/dev/null)" = "$ROOT/python" ] && rm -f "$site/gralven-dev.pth"
done

# A folder configured by an earlier in-place build holds other settings.
if [ -f "$BUILD/CMakeCache.txt" ] && ! grep -q '^SKBUILD' "$BUILD/CMakeCache.txt"; then
  rm -rf "$BUILD"
  mkdir -p "$BUILD"
  echo "$want" > "$stamp"
fi

# The build environment holds pyproject.toml's build requirements and what
# the build backend asks for on top of them, and nothing else, as pip's
# build isolation makes one: a requirement missing from pyproject.toml fails
# here as it would for a user. Unlike pip's, it lies at a fixed place in the
# build folder, so that the compiler cache serves every file from one build,
# and one clone, to the next.
ENV="$BUILD/env"
env_stamp="$ENV/.setup-stamp"
env_want="$(sha256sum pyproject.toml | cut -d' ' -f1) $("$PYTHON" -c 'import sys; print(sys.executable)')"
if [ ! -f "$env_stamp" ] || [ "$(cat "$env_stamp")" != "$env_want" ]; then
  echo "setup: making the build environment $ENV"
  rm -rf "$ENV"
  "$PYTHON" -m venv "$ENV"
  mapfile -t build_requires < <("$ENV/bin/python" -c 'import tomllib
for r in tomllib.load(open("pyproject.toml", "rb"))["build-system"]["requires"]: print(r)')
  "$ENV/bin/python" -m pip install -q --disable-pip-version-check "${build_requires[@]}"
  mapfile -t backend_requires < <("$ENV/bin/python" -c 'import tomllib, importlib
backend = tomllib.load(open("pyproject.toml", "rb"))["build-system"]["build-backend"]
for r in importlib.import_module(backend).get_requires_for_build_wheel(): print(r)')
  if [ ${#backend_requires[@]} -gt 0 ]; then
    "$ENV/bin/python" -m pip install -q --disable-pip-version-check "${backend_requires[@]}"
  fi
  echo "$env_want" > "$env_stamp"
fi

# One build serves the tests and scripts/check_install.sh: the wheel built
# here, with the configuration every user gets (the C++ tests are separate
# targets of the same folder and change nothing in the module), is what
# both install.
echo "setup: building gralven"
rm -rf "$BUILD/wheel"
"$ENV/bin/python" -m pip wheel --disable-pip-version-check --no-build-isolation --no-deps -q \
  -w "$BUILD/wheel" -C build-dir="$BUILD" -C cmake.define.GRALVEN_BUILD_TESTS=ON .
echo "setup: installing gralven into $VENV"
"$PY" -m pip install --disable-pip-version-check -q --no-deps --force-reinstall \
  "$BUILD"/wheel/gralven-*.whl
