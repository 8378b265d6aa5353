#!/usr/bin/env bash
# Installs what the tests need, builds everything, and runs every test:
#   the unit, end-to-end and browser suites (ctest, last, so its summary closes the run),
#   the Windows build under Wine, both installers, the hardening runs (fuzzing, load) and the
#   sanitizer runs (the whole suite under ASan+UBSan, the concurrent parts under TSan).
# Each part but the last prints its time. Pass part names to run only those: windows packaging
# hardening (fuzzing and load) sanitizers native.
set -euo pipefail
cd "$(dirname "$0")/.."

parts=("$@")
[ ${#parts[@]} -gt 0 ] || parts=(windows packaging hardening sanitizers native)
clock() { printf '\n== %s took %d s\n' "$1" "$2"; }

bash scripts/install-deps.sh

# The program under test dials the relay stand-in on loopback: the endpoints are build settings,
# set by the preset.
native_build() {
  cmake --preset test
  cmake --build --preset test
  # The browser tests drive Debian's Chromium with the npm packages the lock file names.
  (cd tests/browser && npm ci --no-audit --no-fund --loglevel=error)
}

start=$SECONDS
native_build
clock "native build" $((SECONDS - start))

for part in "${parts[@]}"; do
  start=$SECONDS
  case $part in
    windows) bash scripts/test-windows.sh ;;
    packaging) bash scripts/test-packaging.sh ;;
    hardening) bash scripts/test-hardening.sh fuzz load ;;
    sanitizers) bash scripts/test-hardening.sh asan tsan ;;
    native) ctest --preset test; continue ;;
    *) echo "unknown part: $part (windows packaging hardening sanitizers native)" >&2; exit 2 ;;
  esac
  clock "$part" $((SECONDS - start))
done
