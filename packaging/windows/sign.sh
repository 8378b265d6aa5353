#!/usr/bin/env bash
# Signs one Windows executable in place with an Authenticode signature (SHA-256), with osslsigncode.
#   sign.sh [--pkcs12 FILE | --pkcs11-module MODULE --key URI --certs FILE] [--password-env NAME]
#           [--timestamp URL] [--description TEXT] [--url URL] FILE
# The certificate comes as a PKCS#12 file or as a key on a PKCS#11 token (with the certificate
# chain in a PEM file). The PKCS#12 password or the token's PIN is read from the environment
# variable NAME and handed to osslsigncode on its standard input, never on a command line, where
# other users of the build machine could read it. With --timestamp, an RFC 3161 time-stamping
# authority countersigns, so the signature stays valid after the certificate expires.
set -euo pipefail

pkcs12= module= key= certs= password_env= timestamp= description=hv-handler url=
while [ $# -gt 1 ]; do
  case $1 in
    --pkcs12) pkcs12=$2 ;;
    --pkcs11-module) module=$2 ;;
    --key) key=$2 ;;
    --certs) certs=$2 ;;
    --password-env) password_env=$2 ;;
    --timestamp) timestamp=$2 ;;
    --description) description=$2 ;;
    --url) url=$2 ;;
    *) echo "sign.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift 2
done
[ $# -eq 1 ] || { echo "usage: sign.sh [options] FILE" >&2; exit 2; }
file=$1

args=(sign -h sha256 -n "$description")
[ -n "$url" ] && args+=(-i "$url")
if [ -n "$pkcs12" ]; then
  args+=(-pkcs12 "$pkcs12")
elif [ -n "$module" ]; then
  [ -n "$key" ] && [ -n "$certs" ] || { echo "sign.sh: a PKCS#11 token needs --key and --certs" >&2; exit 2; }
  args+=(-pkcs11module "$module" -key "$key" -certs "$certs")
else
  echo "sign.sh: no certificate: --pkcs12 or --pkcs11-module" >&2
  exit 2
fi
[ -n "$timestamp" ] && args+=(-ts "$timestamp")

password=
if [ -n "$password_env" ]; then
  [ -n "${!password_env+set}" ] || { echo "sign.sh: the password variable $password_env is not set" >&2; exit 1; }
  password=${!password_env}
  args+=(-readpass -)
fi

# osslsigncode writes a new file; it replaces the unsigned one only when signing succeeded.
signed=$file.signing
rm -f "$signed"
if ! printf '%s' "$password" | osslsigncode "${args[@]}" -in "$file" -out "$signed" >"$signed.log" 2>&1; then
  cat "$signed.log" >&2
  rm -f "$signed" "$signed.log"
  echo "sign.sh: could not sign $file" >&2
  exit 1
fi
rm -f "$signed.log"
mv -f "$signed" "$file"

