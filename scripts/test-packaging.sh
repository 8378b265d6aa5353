#!/usr/bin/env bash
# Builds both installers with the build's default settings and tests them for real:
#   1. the Debian package: contents and fields, its desktop entry, installed on this machine as the
#      handler of hv:// links, run directly and through xdg-open, purged (tests/packaging/deb_test.sh);
#   2. the Authenticode signatures of the Windows program, installer and uninstaller, made with a
#      code-signing CA of this run, and the same build without a certificate
#      (tests/packaging/signing_test.sh);
#   3. the signed Windows installer under Wine in a throwaway prefix: silent per-user install, the hv://
#      scheme and the Apps & features entry, the installed files' signatures, a link opened
#      through start, silent uninstall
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
# A code-signing CA and publisher made for this run only; the PKCS#12 password reaches the build
# the way a release's does, through an environment variable.
signing=build/pkgwin/signing
rm -rf "$signing" && mkdir -p "$signing"
export HV_TEST_SIGN_PASSWORD=$(openssl rand -hex 16)
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$signing/ca.key" -out "$signing/ca.pem" -days 2 \
  -subj "/CN=hv code-signing test CA" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout "$signing/signer.key" -out "$signing/signer.csr" \
  -subj "/CN=hv-handler test publisher" 2>/dev/null
printf '%s\n' "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature" \
  "extendedKeyUsage=codeSigning" >"$signing/signer.ext"
openssl x509 -req -in "$signing/signer.csr" -CA "$signing/ca.pem" -CAkey "$signing/ca.key" -CAcreateserial \
  -out "$signing/signer.pem" -days 2 -extfile "$signing/signer.ext" 2>/dev/null
openssl pkcs12 -export -inkey "$signing/signer.key" -in "$signing/signer.pem" -certfile "$signing/ca.pem" \
  -out "$signing/signer.p12" -passout env:HV_TEST_SIGN_PASSWORD
# First without a certificate, as a build without one makes it; its files are kept aside.
cmake --preset pkgwin -DHV_SIGN_PKCS12= >/dev/null
cmake --build --preset pkgwin | tee build/pkgwin/unsigned-build.log
rm -rf build/pkgwin/unsigned && mkdir -p build/pkgwin/unsigned
cp build/pkgwin/hv-handler-*-setup.exe build/pkgwin/packaging/hv-handler.exe build/pkgwin/unsigned/
# Then signed: only the installer's steps run again.
cmake --preset pkgwin -DHV_SIGN_PKCS12="$(pwd)/$signing/signer.p12" -DHV_SIGN_PASSWORD_ENV=HV_TEST_SIGN_PASSWORD >/dev/null
cmake --build --preset pkgwin
installer=$(ls build/pkgwin/hv-handler-*-setup.exe)
echo "$installer built, unsigned and signed, in $((SECONDS - start)) s"
rm -rf build/pkgwin/signed && mkdir -p build/pkgwin/signed
cp "$installer" build/pkgwin/packaging/hv-handler.exe build/pkgwin/signed/
# The build folder forgets the run's certificate, so a later build there is not signed with it.
cmake --preset pkgwin -DHV_SIGN_PKCS12= -DHV_SIGN_PASSWORD_ENV=HV_SIGN_PASSWORD >/dev/null

status=0
step "Debian package tests"
start=$SECONDS
bash tests/packaging/deb_test.sh "$deb" | tee build/pkg/deb-test.log || status=1
echo "in $((SECONDS - start)) s"

step "Windows signatures"
start=$SECONDS
bash tests/packaging/signing_test.sh "$signing" build/pkgwin/signed build/pkgwin/unsigned \
  build/pkgwin/unsigned-build.log build/pkgwin/signing-test | tee build/pkgwin/signing-test.log || status=1
echo "in $((SECONDS - start)) s"

step "Windows installer tests"
start=$SECONDS
x86_64-w64-mingw32-gcc -municode -O1 -o build/pkgwin/verify_trust.exe tests/packaging/verify_trust.c -lwintrust -lcrypt32
bash tests/packaging/nsis_test.sh "$installer" build/pkgwin/packaging/hv-handler.exe build/pkgwin/test \
  "$signing/ca.pem" build/pkgwin/verify_trust.exe | tee build/pkgwin/nsis-test.log || status=1
echo "in $((SECONDS - start)) s"

# One closing line for both.
passed=0
failed=0
for log in build/pkg/deb-test.log build/pkgwin/signing-test.log build/pkgwin/nsis-test.log; do
  read -r p f < <(sed -n 's/^[a-z]*: \([0-9]*\) passed, \([0-9]*\) failed$/\1 \2/p' "$log" | tail -n 1) || { p=0; f=1; }
  passed=$((passed + ${p:-0}))
  failed=$((failed + ${f:-1}))
done
[ "$failed" -eq 0 ] || status=1
printf '\npackaging: %d passed, %d failed\n' "$passed" "$failed"
exit "$status"
