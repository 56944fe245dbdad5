#!/usr/bin/env bash
# scripts/sign-windows and the signature check of scripts/check-pe, with a
# throw-away certificate authority and code-signing certificate that openssl
# makes here. Signs copies of the build's executables (the build itself stays
# unsigned) and checks that:
#   - every executable is signed and verifies against the throw-away CA, and
#     check-pe passes with it;
#   - without that CA the signature is not trusted (check-pe fails);
#   - signing again replaces the signature (still one, still verifying);
#   - a changed byte breaks the signature (osslsigncode verify and check-pe);
#   - a signed build with one unsigned executable fails check-pe.
# Nothing goes to the network (no time-stamping authority).
# Usage: tests/win32/sign_windows.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${1:-build/windows}
for tool in osslsigncode openssl x86_64-w64-mingw32-objdump; do
  command -v "$tool" >/dev/null || { echo "sign_windows: $tool is missing (run scripts/setup)" >&2; exit 1; }
done

work=$build/signing-test
rm -rf "$work"
mkdir -p "$work/tools" "$work/src/app" "$work/keys"
exes=(tools/tervane-patch.exe tools/tervane-manifest.exe)
[ -f "$build/src/app/tervane-launcher.exe" ] && exes+=(src/app/tervane-launcher.exe)
for exe in "${exes[@]}"; do
  [ -f "$build/$exe" ] || { echo "sign_windows: $build/$exe is not built" >&2; exit 1; }
  cp "$build/$exe" "$work/$exe"
done

failures=0
pass() { echo "ok    $*"; }
fail() { echo "FAIL  $*"; failures=$((failures + 1)); }

# The throw-away certificate authority and the publisher's certificate, as a
# publisher gets them: a PKCS#12 file and its password in a file.
keys=$work/keys
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=tervane test signing CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -keyout "$keys/ca.key" -out "$keys/ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=tervane test publisher/O=tervane" \
  -keyout "$keys/signer.key" -out "$keys/signer.csr" 2>/dev/null
printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' >"$keys/signer.ext"
openssl x509 -req -in "$keys/signer.csr" -CA "$keys/ca.pem" -CAkey "$keys/ca.key" -CAcreateserial -days 1 \
  -extfile "$keys/signer.ext" -out "$keys/signer.pem" 2>/dev/null
printf 'throw-away password\n' >"$keys/password"
openssl pkcs12 -export -inkey "$keys/signer.key" -in "$keys/signer.pem" -certfile "$keys/ca.pem" \
  -passout "file:$keys/password" -out "$keys/signer.p12"

echo "== sign"
bash scripts/sign-windows "$work" --pkcs12 "$keys/signer.p12" --password-file "$keys/password"

verifies() { osslsigncode verify -CAfile "$keys/ca.pem" -in "$1" >"$1.verify" 2>&1; }
signatures() { grep -c "^Signature Index: " "$1.verify"; }

echo "== verify"
for exe in "${exes[@]}"; do
  if verifies "$work/$exe"; then
    pass "$exe: the signature verifies against the throw-away CA"
  else
    fail "$exe: the signature does not verify"
    cat "$work/$exe.verify"
  fi
done
if bash scripts/check-pe "$work" --ca "$keys/ca.pem"; then
  pass "check-pe passes on the signed build"
else
  fail "check-pe fails on the signed build"
fi
if bash scripts/check-pe "$work" >/dev/null 2>&1; then
  fail "check-pe trusts the throw-away CA without being given it"
else
  pass "without the throw-away CA, check-pe does not trust the signature"
fi

echo "== sign again"
first=${exes[0]}
bash scripts/sign-windows "$work" --pkcs12 "$keys/signer.p12" --password-file "$keys/password" >/dev/null
if verifies "$work/$first" && [ "$(signatures "$work/$first")" = 1 ]; then
  pass "$first: signed again, one signature that verifies"
else
  fail "$first: signing again did not leave one verifying signature"
  cat "$work/$first.verify"
fi

echo "== a changed byte"
changed=$work/changed.exe
cp "$work/$first" "$changed"
# One byte of the code (the first section's data starts at 0x400 with
# mingw-w64's linker; 0x1000 lies well inside it), inverted.
python3 -c 'import sys
with open(sys.argv[1], "r+b") as f:
    f.seek(4096); byte = f.read(1)[0]; f.seek(4096); f.write(bytes([byte ^ 0xFF]))' "$changed"
if cmp -s "$changed" "$work/$first"; then
  fail "the byte was not changed"
elif verifies "$changed"; then
  fail "$first with a changed byte still verifies"
else
  pass "$first with a changed byte fails osslsigncode verify"
fi
cp "$changed" "$work/$first"
if bash scripts/check-pe "$work" --ca "$keys/ca.pem" >"$work/check-pe.out" 2>&1; then
  fail "check-pe passes with a changed byte"
else
  pass "check-pe fails with a changed byte: $(grep -m1 FAIL "$work/check-pe.out")"
fi

echo "== one executable unsigned"
cp "$build/$first" "$work/$first"
if bash scripts/check-pe "$work" --ca "$keys/ca.pem" >"$work/check-pe.out" 2>&1; then
  fail "check-pe passes with one unsigned executable"
else
  pass "check-pe fails with one unsigned executable: $(grep -m1 FAIL "$work/check-pe.out")"
fi

if [ "$failures" -gt 0 ]; then
  echo "sign_windows: $failures check(s) failed (files kept in $work)" >&2
  exit 1
fi
rm -rf "$work"
echo "sign_windows: all checks passed"
