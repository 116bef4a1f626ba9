#!/usr/bin/env bash
# Coverage-guided fuzzing of the file readers. Builds the harnesses of
# tests/fuzz with GCC, AddressSanitizer and UndefinedBehaviorSanitizer in
# build-fuzz/, then runs AFL++ on each for FUZZ_SECONDS seconds from its seed
# corpus (tests/fuzz/corpus/NAME, with tests/fuzz/dict/NAME.dict when there
# is one), up to FUZZ_JOBS harnesses side by side, one afl-fuzz each. A
# crash, a sanitizer report, a single allocation above FUZZ_MAX_ALLOC_MB or
# an input running longer than FUZZ_TIMEOUT_MS is a finding: each is kept in
# build-fuzz/findings/NAME/, replayed to show its report, and the run fails.
# Usage: scripts/fuzz.sh [NAME...]   (default: every harness)
# Environment: FUZZ_SECONDS (60), FUZZ_TIMEOUT_MS (5000), FUZZ_MAX_ALLOC_MB
# (512), FUZZ_JOBS (the number of cores), FUZZ_BUILD, JOBS, PYTHON.
# One input again: build-fuzz/fuzz_NAME FILE
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PYTHON="${PYTHON:-python3}"
BUILD="${FUZZ_BUILD:-$ROOT/build-fuzz}"
SECONDS_EACH="${FUZZ_SECONDS:-60}"
TIMEOUT_MS="${FUZZ_TIMEOUT_MS:-5000}"
MAX_ALLOC_MB="${FUZZ_MAX_ALLOC_MB:-512}"
PARALLEL="${FUZZ_JOBS:-$(nproc)}"
ALL=(csv gslib obj stl ply off dxf msh json parquet_metadata segy geotiff jpeg vtk shapefile
     geojson gpkg state)
# Harnesses whose inputs may rightly allocate more at once than the cap: a
# compressed VTK array of a few bytes may inflate to 1 GiB, the reader's own
# budget for one array. They get the larger of the cap and this.
declare -A NEEDS_MB=([vtk]=2048)
# Likewise in time: a few bytes of extent may name up to 2^26 grid nodes or
# cells, which the reader lists one by one, a cell's centre from its eight
# corners; instrumented and on one thread, the harness takes about 12 s over
# the nodes and a minute over the cells of a skewed image. They get the
# larger of the timeout and this.
declare -A NEEDS_MS=([vtk]=90000)
NAMES=("$@")
if [ ${#NAMES[@]} -eq 0 ]; then NAMES=("${ALL[@]}"); fi
for value in "$SECONDS_EACH" "$TIMEOUT_MS" "$MAX_ALLOC_MB" "$PARALLEL"; do
  if ! [[ "$value" =~ ^[1-9][0-9]*$ ]]; then
    echo "FUZZ_SECONDS, FUZZ_TIMEOUT_MS, FUZZ_MAX_ALLOC_MB and FUZZ_JOBS must be positive whole numbers" >&2
    exit 2
  fi
done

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
# a single allocation above the cap is a report rather than a success.
asan_options() {
  echo "abort_on_error=1:symbolize=$2:detect_leaks=0:allocator_may_return_null=0:max_allocation_size_mb=$1"
}
timeout_of() {
  local need="${NEEDS_MS[$1]:-0}"
  echo $((need > TIMEOUT_MS ? need : TIMEOUT_MS))
}
cap_of() {
  local need="${NEEDS_MB[$1]:-0}"
  echo $((need > MAX_ALLOC_MB ? need : MAX_ALLOC_MB))
}
export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:symbolize=0"
# Side by side, afl-fuzz must not bind each instance to the same core.
export AFL_SKIP_CPUFREQ=1 AFL_NO_UI=1 AFL_NO_AFFINITY=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_QUIET=1

mkdir -p "$BUILD/findings"
# One harness: its own findings folder and log; the exit status says
# whether afl-fuzz itself ran.
run_one() {
  local name="$1" out="$BUILD/findings/$1" dict=()
  rm -rf "$out" "$out.log"
  if [ -f "$ROOT/tests/fuzz/dict/$name.dict" ]; then dict=(-x "$ROOT/tests/fuzz/dict/$name.dict"); fi
  ASAN_OPTIONS="$(asan_options "$(cap_of "$name")" 0)" \
    afl-fuzz -i "$ROOT/tests/fuzz/corpus/$name" -o "$out" -V "$SECONDS_EACH" -m none -t "$(timeout_of "$name")" \
    "${dict[@]}" -- "$BUILD/fuzz_$name" >"$out.log" 2>&1
}

echo "== ${#NAMES[@]} harnesses, ${SECONDS_EACH} s each, up to ${PARALLEL} side by side," \
     "allocations capped at ${MAX_ALLOC_MB} MiB"
declare -A PID_OF=()
for name in "${NAMES[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$PARALLEL" ]; do wait -n || true; done
  echo "== fuzz_$name (cap $(cap_of "$name") MiB)"
  run_one "$name" &
  PID_OF[$name]=$!
done

found=()
failed=()
for name in "${NAMES[@]}"; do
  out="$BUILD/findings/$name"
  if ! wait "${PID_OF[$name]}"; then
    failed+=("$name")
    echo "afl-fuzz failed for $name; see $out.log" >&2
    tail -n 20 "$out.log" >&2
    continue
  fi
  echo "-- fuzz_$name: $(grep -E "^(execs_done|execs_per_sec|corpus_count|saved_crashes|saved_hangs) " \
    "$out/default/fuzzer_stats" | tr -s ' ' | paste -sd ' ' -)"
  shopt -s nullglob
  cases=("$out"/default/crashes/id:* "$out"/default/hangs/id:*)
  shopt -u nullglob
  if [ ${#cases[@]} -gt 0 ]; then
    found+=("$name")
    echo "FINDINGS of fuzz_$name:"
    printf '  %s\n' "${cases[@]}"
    echo "-- replay of ${cases[0]}:"
    ASAN_OPTIONS="$(asan_options "$(cap_of "$name")" 1)" \
      UBSAN_OPTIONS="${UBSAN_OPTIONS/symbolize=0/symbolize=1}" \
      timeout $(($(timeout_of "$name") / 1000 + 10)) "$BUILD/fuzz_$name" "${cases[0]}" 2>&1 | tail -n 40 || true
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "afl-fuzz did not run for: ${failed[*]}" >&2
  exit 2
fi
if [ ${#found[@]} -gt 0 ]; then
  echo "fuzzing found faults in: ${found[*]}" >&2
  exit 1
fi
echo "no findings in ${#NAMES[@]} harnesses, ${SECONDS_EACH} s each"
