# Sourced by the bench scripts (from the checkout's top folder): the tools
# being measured and a check for the ones they are measured against.
#
#   bench_tools        sets $patch_bin and $manifest_bin: PATCH_BIN and
#                      MANIFEST_BIN when given (MANIFEST_BIN defaults to the
#                      tervane-manifest beside PATCH_BIN), else the release
#                      preset of this checkout, built first; checks that
#                      $patch_bin exists (scripts that use the manifest tool
#                      require it themselves)
#   bench_require T..  exits naming the first of the commands that is missing
#   content_stream     endless pseudo-random bytes (AES-CTR over zeros: fast,
#                      the same in every run, incompressible)
#   make_manifest NAME publishes $www/NAME: its manifest at $base/NAME.json
#   big_manifest N OUT writes a manifest of N entries to OUT: the executable
#                      (3 bytes, "abc") first, then entries under data/ with
#                      sizes and digests that look real
#   small_client ROOT N EXE MIN MAX DIRS
#                      writes a client of small files under ROOT:
#                      system/drellik.exe of EXE bytes and N files
#                      data/dNNN/fNNNNN.bin in DIRS folders, sized from MIN to
#                      MAX bytes (spread evenly, the same sizes every time),
#                      of random bytes

bench_tools() {
  if [ -z "${PATCH_BIN:-}" ]; then
    echo "== release build of the tools"
    cmake --preset release >/dev/null
    cmake --build --preset release --target tervane-patch tervane-manifest -j 2 >/dev/null
  fi
  patch_bin=${PATCH_BIN:-$PWD/build/release/tools/tervane-patch}
  manifest_bin=${MANIFEST_BIN:-$(dirname "$patch_bin")/tervane-manifest}
  bench_require "$patch_bin"
}

bench_require() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "missing $tool (run scripts/setup)" >&2; exit 1; }
  done
}

content_stream() {
  openssl enc -aes-128-ctr -nosalt -pass pass:tervane-bench -pbkdf2 -iter 1 </dev/zero 2>/dev/null
}

make_manifest() {
  local log
  log=$("$manifest_bin" --base-url "$base/$1" -o "$www/$1.json" "$www/$1" 2>&1) || { echo "$log" >&2; exit 1; }
}

big_manifest() {
  /usr/bin/python3 - "$1" "$2" <<'EOF'
import hashlib, sys
n, out = int(sys.argv[1]), sys.argv[2]
exe = hashlib.sha256(b"abc").hexdigest()
with open(out, "w") as f:
    f.write('{\n  "version": "bench",\n  "files": [\n')
    f.write('    {"path": "system/drellik.exe", "size": 3, "sha256": "%s"}' % exe)
    for i in range(1, n):
        digest = hashlib.sha256(i.to_bytes(8, "little")).hexdigest()
        f.write(',\n    {"path": "data/%03d/file-%07d.pak", "size": %d, "sha256": "%s"}'
                % (i % 1000, i, 1000 + i * 37 % 100000, digest))
    f.write('\n  ]\n}\n')
EOF
}

small_client() {
  /usr/bin/python3 - "$@" <<'EOF'
import os, sys
root = sys.argv[1]
count, exe, low, high, dirs = (int(a) for a in sys.argv[2:7])
rng = open("/dev/urandom", "rb")
def put(rel, size):
    p = os.path.join(root, rel)
    os.makedirs(os.path.dirname(p), exist_ok=True)
    with open(p, "wb") as f:
        f.write(rng.read(size))
put("system/drellik.exe", exe)
for i in range(count):
    put("data/d%03d/f%05d.bin" % (i % dirs, i), low + (i * 7919) % (high - low + 1))
EOF
}
