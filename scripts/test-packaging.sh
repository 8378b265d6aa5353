#!/usr/bin/env bash
# Builds both installers with the build's default settings and tests them for real:
#   1. the Debian package: contents and fields, its desktop entry, installed on this machine as the
#      handler of hv:// links, run directly and through xdg-open, purged (tests/packaging/deb_test.sh);
#   2. the Windows installer under Wine in a throwaway prefix: silent per-user install, the hv://
#      scheme and the Apps & features entry, a link opened through start, silent uninstall
#      (tests/packaging/nsis_test.sh).
# Installing the package needs root (or sudo); CI is root on a throwaway machine.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

step() { printf '\n== %s\n' "$*"; }

step "Debian package"
start=$SECONDS
# Only the program is built: installing does not wait for every other target.
cmake --preset pkg >/dev/null
cmake --build --preset pkg
rm -rf build/pkg/hv-handler_*.deb build/pkg/_CPack_Packages
(cd build/pkg && cpack -G DEB >cpack.log 2>&1) || { cat build/pkg/cpack.log; exit 1; }
deb=$(ls build/pkg/hv-handler_*.deb)
echo "$deb built in $((SECONDS - start)) s"

step "Windows installer"
start=$SECONDS
cmake --preset pkgwin >/dev/null
cmake --build --preset pkgwin
installer=$(ls build/pkgwin/hv-handler-*-setup.exe)
echo "$installer built in $((SECONDS - start)) s"

status=0
step "Debian package tests"
start=$SECONDS
bash tests/packaging/deb_test.sh "$deb" | tee build/pkg/deb-test.log || status=1
echo "in $((SECONDS - start)) s"

step "Windows installer tests"
start=$SECONDS
bash tests/packaging/nsis_test.sh "$installer" build/pkgwin/packaging/hv-handler.exe build/pkgwin/test \
  | tee build/pkgwin/nsis-test.log || status=1
echo "in $((SECONDS - start)) s"

# One closing line for both.
passed=0
failed=0
for log in build/pkg/deb-test.log build/pkgwin/nsis-test.log; do
  read -r p f < <(sed -n 's/^[a-z]*: \([0-9]*\) passed, \([0-9]*\) failed$/\1 \2/p' "$log" | tail -n 1) || { p=0; f=1; }
  passed=$((passed + ${p:-0}))
  failed=$((failed + ${f:-1}))
done
[ "$failed" -eq 0 ] || status=1
printf '\npackaging: %d passed, %d failed\n' "$passed" "$failed"
exit "$status"
