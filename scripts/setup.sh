#!/usr/bin/env bash
# Installs what gralven needs on a Debian machine with Python 3.11 and builds
# the extension module in place. Safe to run again: each step is skipped when
# nothing it depends on has changed, and ccache keeps rebuilds short.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
PYTHON="${PYTHON:-python3}"
BUILD="${GRALVEN_BUILD_DIR:-$ROOT/build}"
SUDO=""
if [ "$(id -u)" != 0 ] && command -v sudo >/dev/null; then SUDO=sudo; fi

DEB_PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config
  libeigen3-dev libutf8proc-dev libtbb-dev libnanoflann-dev libgeos-dev
  nlohmann-json3-dev libpugixml-dev libtiff-dev libjpeg-dev libturbojpeg0-dev libdeflate-dev zlib1g-dev libzstd-dev
  libre2-dev libfast-float-dev libgtest-dev libopenblas0-pthread universal-ctags
)
missing=()
for p in "${DEB_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing Debian packages: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

mkdir -p "$BUILD"
stamp="$BUILD/.pip-stamp"
want="$(sha256sum requirements-dev.txt | cut -d' ' -f1) $($PYTHON -c 'import sys; print(sys.executable)')"
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
  echo "setup: installing Python packages"
  $PYTHON -m pip install -q --disable-pip-version-check -r requirements-dev.txt
  echo "$want" > "$stamp"
fi

if [ ! -f "$BUILD/build.ninja" ]; then
  # A build from scratch compiles in unity batches (cmake/unity.cmake).
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DGRALVEN_UNITY=ON \
    -DPython_EXECUTABLE="$($PYTHON -c 'import sys; print(sys.executable)')" >/dev/null
fi
cmake --build "$BUILD" -j"$(nproc)"

# The module lives beside the package sources; a .pth file puts python/ on the
# interpreter's path so `import gralven` works from anywhere.
so="$(ls "$BUILD"/_gralven*.so)"
cmp -s "$so" "python/gralven/$(basename "$so")" 2>/dev/null || cp "$so" python/gralven/
# The type stubs generated from the module by the build, and their marker.
# (A sanitizer build has none.)
for f in _gralven.pyi py.typed; do
  [ -f "$BUILD/stubs/$f" ] || continue
  cmp -s "$BUILD/stubs/$f" "python/gralven/$f" 2>/dev/null || cp "$BUILD/stubs/$f" python/gralven/
done
site="$($PYTHON -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')"
pth="$site/gralven-dev.pth"
[ "$(cat "$pth" 2>/dev/null)" = "$ROOT/python" ] || echo "$ROOT/python" > "$pth"
