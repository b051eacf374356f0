#!/usr/bin/env bash
# Test fixture: a software PKCS#11 token made afresh in a folder, holding one
# RSA key pair (TEST-ONLY), for the signing-command tests.
#   pkcs11_token.sh DIR [BITS]
# Makes DIR/softhsm2.conf (tokens kept in DIR/tokens, nothing outside DIR),
# a token labelled pkgtool-test (user PIN 1234) with the key pair "signer"
# (id 01) generated inside it, and DIR/signer.pub.pem with its public key.
# Signing with it: SOFTHSM2_CONF=DIR/softhsm2.conf and
# PKCS11_MODULE_PATH=$(pkcs11_token.sh --module) in the environment, then
#   openssl pkeyutl -engine pkcs11 -keyform engine -sign \
#     -inkey 'pkcs11:token=pkgtool-test;object=signer;type=private;pin-value=1234' ...
set -euo pipefail
module=/usr/lib/softhsm/libsofthsm2.so
if [ "${1:-}" = "--module" ]; then
  echo "$module"
  exit 0
fi
dir=${1:?usage: pkcs11_token.sh DIR [BITS]}
bits=${2:-2048}
mkdir -p "$dir/tokens"
dir=$(cd "$dir" && pwd)
printf 'directories.tokendir = %s/tokens\nobjectstore.backend = file\nlog.level = ERROR\n' "$dir" >"$dir/softhsm2.conf"
export SOFTHSM2_CONF="$dir/softhsm2.conf"
softhsm2-util --init-token --free --label pkgtool-test --pin 1234 --so-pin 5678 >/dev/null
pkcs11-tool --module "$module" --token-label pkgtool-test --login --pin 1234 \
  --keypairgen --key-type "rsa:$bits" --id 01 --label signer >/dev/null
pkcs11-tool --module "$module" --token-label pkgtool-test --read-object --type pubkey --id 01 \
  -o "$dir/signer.pub.der" >/dev/null 2>&1
openssl pkey -pubin -inform DER -in "$dir/signer.pub.der" -out "$dir/signer.pub.pem"
