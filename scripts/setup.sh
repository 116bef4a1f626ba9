#!/usr/bin/env bash
# Installs what gralven needs on a Debian machine with Python 3.11, then builds
# the package as pip builds it and installs it into a virtual environment,
# .venv/ by default, where `make demo` and `make test` run it. With --system it
# installs the Debian packages the build needs and stops, so that
# `pip install .` can build the package in an environment of one's own. Safe
# to run again: each step is skipped when nothing it depends on has changed, the
# build folder is kept, and ccache keeps rebuilds short.
#
# The package is built by pip through pyproject.toml, with the configuration
# every user gets; the only addition is the C++ tests, built in the same
# folder (build/) beside the module. The environment's own packages serve as
# the build requirements (no build isolation), so that their paths, and with
# them the compiler cache's hits, stay the same from one build to the next.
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
echo "setup: building and installing gralven into $VENV"
"$PY" -m pip install --disable-pip-version-check --no-build-isolation -q \
  -C build-dir="$BUILD" -C cmake.define.GRALVEN_BUILD_TESTS=ON .
