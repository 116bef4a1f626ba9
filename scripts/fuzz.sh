#!/usr/bin/env bash
# Coverage-guided fuzzing of the file readers. Builds the harnesses of
# tests/fuzz with GCC, AddressSanitizer and UndefinedBehaviorSanitizer in
# build-fuzz/, then runs AFL++ on each for FUZZ_SECONDS seconds from its seed
# corpus (tests/fuzz/corpus/NAME, with tests/fuzz/dict/NAME.dict when there
# is one). A crash, a sanitizer report, an allocation above 2 GiB or an input
# running longer than FUZZ_TIMEOUT_MS is a finding: each is kept in
# build-fuzz/findings/NAME/, replayed to show its report, and the run fails.
# Usage: scripts/fuzz.sh [NAME...]   (default: every harness)
# Environment: FUZZ_SECONDS (60), FUZZ_TIMEOUT_MS (5000), FUZZ_BUILD, JOBS, PYTHON.
# One input again: build-fuzz/fuzz_NAME FILE
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PYTHON="${PYTHON:-python3}"
BUILD="${FUZZ_BUILD:-$ROOT/build-fuzz}"
SECONDS_EACH="${FUZZ_SECONDS:-60}"
TIMEOUT_MS="${FUZZ_TIMEOUT_MS:-5000}"
ALL=(csv gslib obj stl ply off dxf msh json parquet_metadata segy geotiff jpeg vtk shapefile
     geojson gpkg state)
NAMES=("$@")
if [ ${#NAMES[@]} -eq 0 ]; then NAMES=("${ALL[@]}"); fi

if ! command -v afl-fuzz >/dev/null; then
  echo "afl-fuzz not found: run scripts/setup_fuzz.sh" >&2
  exit 2
fi
if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DGRALVEN_SANITIZE=ON \
    -DGRALVEN_FUZZ=ON -DGRALVEN_BUILD_TESTS=OFF \
    -DPython_EXECUTABLE="$($PYTHON -c 'import sys; print(sys.executable)')" >/dev/null
fi
cmake --build "$BUILD" -j"${JOBS:-$(nproc)}" --target "${NAMES[@]/#/fuzz_}"

# The sanitizers abort on their first report, which AFL++ sees as a crash;
# a single allocation above 2 GiB is a report rather than a success.
export ASAN_OPTIONS="abort_on_error=1:symbolize=0:detect_leaks=0:allocator_may_return_null=0:max_allocation_size_mb=2048"
export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:symbolize=0"
export AFL_SKIP_CPUFREQ=1 AFL_NO_UI=1 AFL_NO_AFFINITY=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_QUIET=1

found=()
for name in "${NAMES[@]}"; do
  out="$BUILD/findings/$name"
  rm -rf "$out"
  mkdir -p "$BUILD/findings"
  dict=()
  if [ -f "$ROOT/tests/fuzz/dict/$name.dict" ]; then dict=(-x "$ROOT/tests/fuzz/dict/$name.dict"); fi
  echo "== fuzz_$name for ${SECONDS_EACH} s"
  afl-fuzz -i "$ROOT/tests/fuzz/corpus/$name" -o "$out" -V "$SECONDS_EACH" -m none -t "$TIMEOUT_MS" \
    "${dict[@]}" -- "$BUILD/fuzz_$name" >"$BUILD/findings/$name.log" 2>&1 || {
    echo "afl-fuzz failed for $name; see $BUILD/findings/$name.log" >&2
    tail -n 20 "$BUILD/findings/$name.log" >&2
    exit 2
  }
  grep -E "^(execs_done|execs_per_sec|corpus_count|saved_crashes|saved_hangs) " \
    "$out/default/fuzzer_stats" | tr -s ' ' | paste -sd ' ' -
  shopt -s nullglob
  cases=("$out"/default/crashes/id:* "$out"/default/hangs/id:*)
  shopt -u nullglob
  if [ ${#cases[@]} -gt 0 ]; then
    found+=("$name")
    echo "FINDINGS of fuzz_$name:"
    printf '  %s\n' "${cases[@]}"
    echo "-- replay of ${cases[0]}:"
    ASAN_OPTIONS="${ASAN_OPTIONS/symbolize=0/symbolize=1}" UBSAN_OPTIONS="${UBSAN_OPTIONS/symbolize=0/symbolize=1}" \
      timeout $((TIMEOUT_MS / 1000 + 10)) "$BUILD/fuzz_$name" "${cases[0]}" 2>&1 | tail -n 40 || true
  fi
done

if [ ${#found[@]} -gt 0 ]; then
  echo "fuzzing found faults in: ${found[*]}" >&2
  exit 1
fi
echo "no findings in ${#NAMES[@]} harnesses, ${SECONDS_EACH} s each"
