#!/usr/bin/env bash
# Hardening runs, each in a build folder of its own:
#   asan  the unit, end-to-end and browser suites built with AddressSanitizer and UndefinedBehaviorSanitizer
#   tsan  the concurrent parts' tests (ctest label "unit-threads") built with ThreadSanitizer
#   fuzz  every libFuzzer target under fuzz/ for HV_FUZZ_SECONDS (default 20) from its seed corpus
#   load  the long load tests (ctest label "load") in the ordinary test build
# With no argument all four run, in that order; name some to run only those. Each build is the
# preset of the step's name in CMakePresets.json (load: the test build with the load tests).
set -euo pipefail
cd "$(dirname "$0")/.."

steps=("$@")
[ ${#steps[@]} -gt 0 ] || steps=(asan tsan fuzz load)
fuzz_seconds=${HV_FUZZ_SECONDS:-20}

bash scripts/install-deps.sh

say() { printf '\n== hardening: %s\n' "$*"; }

run_asan() {
  say "unit, e2e and browser suites under AddressSanitizer and UndefinedBehaviorSanitizer"
  cmake --preset asan
  cmake --build --preset asan
  # The browser tests drive Debian's Chromium with the npm packages the lock file names.
  [ -d tests/browser/node_modules ] || (cd tests/browser && npm ci --no-audit --no-fund --loglevel=error)
  # The program ends its tunnels with _Exit on purpose; leaks are looked for in the tests' own
  # processes, which end normally.
  ASAN_OPTIONS=abort_on_error=0:detect_stack_use_after_return=0:strict_string_checks=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --preset asan
}

run_tsan() {
  # The tests labelled "unit-threads" in tests/CMakeLists.txt (HV_THREAD_TESTS).
  say "concurrent parts under ThreadSanitizer"
  cmake --preset tsan
  cmake --build --preset tsan
  ctest --preset tsan
}

run_fuzz() {
  say "fuzz targets, ${fuzz_seconds} s each"
  cmake --preset fuzz
  cmake --build --preset fuzz
  mkdir -p build/fuzz/artifacts
  # Reports name files and lines when a symbolizer is at hand.
  [ -n "${ASAN_SYMBOLIZER_PATH:-}" ] || ! command -v llvm-symbolizer-14 >/dev/null ||
    export ASAN_SYMBOLIZER_PATH=$(command -v llvm-symbolizer-14)
  for seeds in fuzz/corpus/*/; do
    local target
    target=$(basename "$seeds")
    local work=build/fuzz/corpus/$target
    mkdir -p "$work"
    say "fuzz: $target"
    # New finds go to the build folder; the repository's seeds are only read.
    local log=build/fuzz/$target.log status=0
    build/fuzz/fuzz/fuzz_$target -max_total_time="$fuzz_seconds" -timeout=60 -rss_limit_mb=2048 \
      -artifact_prefix=build/fuzz/artifacts/"$target"- -print_final_stats=1 "$work" "$seeds" >"$log" 2>&1 ||
      status=$?
    grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|#[0-9]+ +DONE)' "$log" || true
    if [ $status -ne 0 ]; then
      tail -60 "$log"
      echo "fuzz_$target failed; the input is in build/fuzz/artifacts" >&2
      return 1
    fi
  done
}

run_load() {
  say "load tests"
  cmake --preset load
  cmake --build --preset load
  ctest --preset load
}

for step in "${steps[@]}"; do
  case $step in
    asan) run_asan ;;
    tsan) run_tsan ;;
    fuzz) run_fuzz ;;
    load) run_load ;;
    *) echo "unknown step: $step (asan, tsan, fuzz, load)" >&2; exit 2 ;;
  esac
done
