#!/usr/bin/env bash
# The Authenticode signatures of the Windows build, checked with osslsigncode against the
# code-signing CA made for this run: the shipped program and the installer verify, a file changed
# after signing does not, and a build without a certificate still makes its files, unsigned, and
# says so once. The signing script also signs with an RFC 3161 time stamp from a time-stamping
# authority on loopback, with a key on a PKCS#11 token (SoftHSM, a token in files made for the
# run), and refuses a wrong password or PIN. (The uninstaller is checked once installed,
# by nsis_test.sh.)
#   tests/packaging/signing_test.sh SIGNING_DIR SIGNED_DIR UNSIGNED_DIR UNSIGNED_BUILD_LOG RUN_DIR
# SIGNING_DIR holds the run's ca.pem, ca.key and signer.p12 (its password in HV_TEST_SIGN_PASSWORD);
# each other *_DIR holds hv-handler.exe and hv-handler-<version>-setup.exe of one build.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"

signing=$(readlink -f "$1") signed=$2 unsigned=$3 unsigned_log=$4 run=$5
ca=$signing/ca.pem
sign=$here/../../packaging/windows/sign.sh
rm -rf "$run" && mkdir -p "$run"
run=$(readlink -f "$run")
pids=()
trap 'for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done' EXIT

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

step "with an RFC 3161 time stamp"
# The authority's certificate comes from the run's CA, for time stamping only.
openssl req -newkey rsa:2048 -nodes -keyout "$run/tsa.key" -out "$run/tsa.csr" -subj "/CN=hv test TSA" 2>/dev/null
printf '%s\n' "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature" \
  "extendedKeyUsage=critical,timeStamping" >"$run/tsa.ext"
openssl x509 -req -in "$run/tsa.csr" -CA "$ca" -CAkey "$signing/ca.key" -CAcreateserial -out "$run/tsa.pem" \
  -days 2 -extfile "$run/tsa.ext" 2>/dev/null
echo 01 >"$run/tsa.serial"
printf '%s\n' "[tsa]" "default_tsa = tsa_config" "[tsa_config]" "serial = $run/tsa.serial" \
  "signer_cert = $run/tsa.pem" "certs = $ca" "signer_key = $run/tsa.key" "signer_digest = sha256" \
  "default_policy = 1.2.3.4.1" "digests = sha256, sha384, sha512" "accuracy = secs:1" \
  "ess_cert_id_alg = sha256" >"$run/ts.cnf"
python3 "$here/tsa.py" --config "$run/ts.cnf" --port-file "$run/tsa.port" >"$run/tsa.log" 2>&1 &
pids+=($!)
for _ in $(seq 150); do [ -s "$run/tsa.port" ] && break; sleep 0.1; done
tsa_url=http://127.0.0.1:$(cat "$run/tsa.port" 2>/dev/null)
cp "$unsigned/hv-handler.exe" "$run/stamped.exe"
check "signed with a time stamp from $tsa_url" \
  bash "$sign" --pkcs12 "$signing/signer.p12" --password-env HV_TEST_SIGN_PASSWORD --timestamp "$tsa_url" \
  "$run/stamped.exe"
osslsigncode verify -CAfile "$ca" -TSA-CAfile "$ca" -in "$run/stamped.exe" >"$run/stamped.verify" 2>&1 || true
check "the time stamp verifies" grep -q 'Timestamp Server Signature verification: ok' "$run/stamped.verify"
check "and so does the signature" grep -qx 'Succeeded' "$run/stamped.verify"

step "a wrong password"
cp "$unsigned/hv-handler.exe" "$run/refused.exe"
refused() {
  ! HV_TEST_SIGN_PASSWORD=wrong bash "$sign" --pkcs12 "$signing/signer.p12" --password-env HV_TEST_SIGN_PASSWORD \
    "$run/refused.exe" >"$run/refused.out" 2>&1
}
check "signing fails" refused
check "and leaves the file as it was" cmp -s "$unsigned/hv-handler.exe" "$run/refused.exe"

step "with a key on a PKCS#11 token"
# A software token holding the run's signing key, as a hardware token would hold a release's.
mkdir -p "$run/tokens"
printf '%s\n' "directories.tokendir = $run/tokens" "objectstore.backend = file" "log.level = ERROR" >"$run/softhsm2.conf"
export SOFTHSM2_CONF=$run/softhsm2.conf
export HV_TEST_TOKEN_PIN=$(openssl rand -hex 8)
softhsm2-util --init-token --free --label hv-sign --pin "$HV_TEST_TOKEN_PIN" --so-pin "$(openssl rand -hex 8)" \
  >"$run/token.out" 2>&1
openssl pkcs8 -topk8 -nocrypt -in "$signing/signer.key" -out "$run/signer.p8"
softhsm2-util --import "$run/signer.p8" --token hv-sign --label codesign --id 01 --pin "$HV_TEST_TOKEN_PIN" \
  >>"$run/token.out" 2>&1
rm -f "$run/signer.p8"
module=$(ls /usr/lib/softhsm/libsofthsm2.so /usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so 2>/dev/null | head -n 1)
token_sign() {
  bash "$sign" --pkcs11-module "$module" --key 'pkcs11:token=hv-sign;object=codesign;type=private' \
    --certs "$signing/signer.pem" --password-env HV_TEST_TOKEN_PIN "$1" >"$run/token-sign.out" 2>&1
}
cp "$unsigned/hv-handler.exe" "$run/token.exe"
check "signed with the token's key" token_sign "$run/token.exe"
check "and verifies against the test CA" verifies "$run/token.exe"
cp "$unsigned/hv-handler.exe" "$run/token-refused.exe"
wrong_pin() { ! HV_TEST_TOKEN_PIN=0000 token_sign "$1"; }
check "a wrong PIN: signing fails" wrong_pin "$run/token-refused.exe"
check "and leaves the file as it was" cmp -s "$unsigned/hv-handler.exe" "$run/token-refused.exe"

finish signing
