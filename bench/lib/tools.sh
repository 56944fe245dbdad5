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
