#!/usr/bin/env bash
# Builds the module and the C++ tests with AddressSanitizer and
# UndefinedBehaviorSanitizer in build-sanitize/ (the compiler cache keeps
# rebuilds short), then runs the C++ tests and the Python tests of the
# readers, loaders and kriging under them. Any report fails the run.
# Usage: scripts/test_sanitize.sh  (PYTHON, JOBS and SANITIZE_BUILD may be set)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PYTHON="${PYTHON:-python3}"
BUILD="${SANITIZE_BUILD:-$ROOT/build-sanitize}"
STAGE="$BUILD/stage"

if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DGRALVEN_SANITIZE=ON \
    -DGRALVEN_UNITY=ON \
    -DPython_EXECUTABLE="$($PYTHON -c 'import sys; print(sys.executable)')" >/dev/null
fi
cmake --build "$BUILD" -j"${JOBS:-$(nproc)}"

# Reports stop the run; leak checking is off, since the interpreter never
# frees some of what it allocates.
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:halt_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
# The C library's AVX-512 string functions leave the wide vector registers in
# use, and on the Xeons this runs on, every SSE instruction after them (the
# instrumented code and the maths library are SSE) then pays a transition
# penalty: a C++ test run after the wrong neighbour took four times as long. The
# AVX2 versions clear the registers before they return.
export GLIBC_TUNABLES="${GLIBC_TUNABLES:+$GLIBC_TUNABLES:}glibc.cpu.hwcaps=-AVX512F,-AVX512VL,-AVX512BW"

"$BUILD/gralven_cpp_tests" --gtest_brief=1

# The package from the sources with the instrumented module; the interpreter
# itself is not instrumented, so the runtime is preloaded, with the C++
# library whose exception throwing it wraps (the interpreter does not load it).
rm -rf "$STAGE"
mkdir -p "$STAGE/gralven"
for f in "$ROOT"/python/gralven/*.py; do ln -s "$f" "$STAGE/gralven/"; done
cp "$BUILD"/_gralven*.so "$STAGE/gralven/"
LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so.6)" PYTHONPATH="$STAGE" \
  "$PYTHON" -m pytest -q -p no:cacheprovider \
  tests/python/io tests/python/estimation tests/python/variogram \
  tests/python/core/test_arguments.py tests/python/core/test_block_model.py \
  tests/python/core/test_block_model_memory.py tests/python/core/test_block_model_ops.py \
  tests/python/core/test_from_extents.py tests/python/core/test_local_grid.py \
  tests/python/core/test_points.py tests/python/core/test_polylines.py
