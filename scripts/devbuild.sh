#!/usr/bin/env bash
# Private build for one line of work, one git worktree each: builds into the
# worktree's build/ (the same relative place in every checkout, so ccache hits
# across them) and stages the package in /work/stage-NAME.
# Usage: scripts/devbuild.sh NAME [cmake --build args...]
# then:  PYTHONPATH=/work/stage-NAME python -m pytest tests/python/...
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
NAME="$1"; shift
BUILD="${GRALVEN_BUILD_DIR:-$ROOT/build}"
STAGE="/work/stage-$NAME/gralven"
if [ ! -f "$BUILD/build.ninja" ]; then
  # The main checkout's build environment (made by scripts/setup.sh), linked
  # to the same relative place, and the compiler by the name setup's build
  # uses: both enter ccache's hash, so with them the worktree's first build
  # is served from the main checkout's cache.
  MAIN="$(git -C "$ROOT" worktree list --porcelain | sed -n '1s/^worktree //p')"
  mkdir -p "$BUILD"
  [ -e "$BUILD/env" ] || ln -s "$MAIN/build/env" "$BUILD/env"
  CC=gcc CXX=g++ cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DPython_EXECUTABLE="$BUILD/env/bin/python" \
    -DCMAKE_PREFIX_PATH="$(echo "$BUILD"/env/lib/python3*/site-packages)" >/dev/null
fi
cmake --build "$BUILD" -j"${JOBS:-3}" "$@"
mkdir -p "$STAGE"
for f in "$ROOT"/python/gralven/*.py; do ln -sf "$f" "$STAGE/"; done
if ls "$BUILD"/_gralven*.so >/dev/null 2>&1; then cp "$BUILD"/_gralven*.so "$STAGE/"; fi
# The type stubs the build generated from the module, with the py.typed marker.
if [ -f "$BUILD/stubs/_gralven.pyi" ]; then cp "$BUILD/stubs/_gralven.pyi" "$BUILD/stubs/py.typed" "$STAGE/"; fi
