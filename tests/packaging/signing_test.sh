#!/usr/bin/env bash
# The Authenticode signatures of the Windows build, checked with osslsigncode against the
# code-signing CA made for this run: the shipped program and the installer verify, a file changed
# after signing does not, and a build without a certificate still makes its files, unsigned, and
# says so once. (The uninstaller is checked once installed, by nsis_test.sh.)
#   tests/packaging/signing_test.sh CA.pem SIGNED_DIR UNSIGNED_DIR UNSIGNED_BUILD_LOG RUN_DIR
# Each *_DIR holds hv-handler.exe and hv-handler-<version>-setup.exe of one build.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"

ca=$1 signed=$2 unsigned=$3 unsigned_log=$4 run=$5
rm -rf "$run" && mkdir -p "$run"

# verifies FILE: osslsigncode finds a signature that chains to the run's CA and matches the file.
verifies() { osslsigncode verify -CAfile "$ca" -in "$1" >"$run/$(basename "$1").verify" 2>&1; }

step "signed with the run's code-signing certificate"
for file in "$signed"/*.exe; do
  check "$(basename "$file") verifies against the test CA" verifies "$file"
done
check "signed by the run's publisher" grep -q 'hv-handler test publisher' "$run/hv-handler.exe.verify"
check "with SHA-256" grep -qi 'sha256' "$run/hv-handler.exe.verify"

step "a file changed after signing fails"
for file in "$signed"/*.exe; do
  name=$(basename "$file" .exe)
  cp "$file" "$run/$name-changed.exe"
  # One byte in the code, well inside the signed part of the image.
  printf '\x90' | dd of="$run/$name-changed.exe" bs=1 seek=4096 conv=notrunc status=none
  check "$name changed: verification fails" bash -c "! osslsigncode verify -CAfile '$ca' -in '$run/$name-changed.exe' >'$run/changed.out' 2>&1"
done
# Signed by a certificate from another CA: the signature is intact, the chain is not trusted.
check "hv-handler.exe does not verify against another CA" \
  bash -c "! osslsigncode verify -CAfile /etc/ssl/certs/ca-certificates.crt -in '$signed/hv-handler.exe' >'$run/other.out' 2>&1"

step "without a certificate"
for file in "$unsigned"/*.exe; do
  check "$(basename "$file") built" test -s "$file"
  check "$(basename "$file") carries no signature" bash -c "! osslsigncode extract-signature -in '$file' -out '$run/sig.der' >'$run/sig.out' 2>&1"
done
expect_eq "the build says once that the files are unsigned" \
  "$(grep -c 'are not signed: no code-signing certificate' "$unsigned_log")" 1

finish signing
