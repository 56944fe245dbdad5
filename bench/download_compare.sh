#!/usr/bin/env bash
# Compares the headless patcher with standard tools on this machine, against
# nginx on a loopback port, and prints the figures with their goals:
#   a. a fresh install of a 1 GiB client (8 files of 128 MiB) against
#      `curl -o` of the same files followed by `sha256sum` of them
#      (goal: no slower than curl + sha256sum);
#   b. a full check of an up-to-date client of 3000 files, about 2 GiB, against
#      `openssl dgst -sha256` over the same files, page cache warm for both
#      (goal: within 10 % of OpenSSL);
#   c. the patcher's peak memory while it downloads one 1 GiB file
#      (goal: under 32 MiB).
# Times are the best of several runs. The script never fails on a figure; it
# fails only when a tool does. Needs about 3 GiB of free disk under $TMPDIR.
#
#   bash bench/download_compare.sh [runs]     (default 3 runs per figure)
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${1:-3}

source bench/lib/tools.sh
bench_tools
bench_require "$manifest_bin"
bench_require /usr/sbin/nginx curl sha256sum openssl /usr/bin/time

work_parent=${TMPDIR:-/tmp}
free_kib=$(df -Pk "$work_parent" | awk 'NR == 2 { print $4 }')
if [ "$free_kib" -lt $((3584 * 1024)) ]; then
  echo "need about 3.5 GiB free under $work_parent, have $((free_kib / 1024)) MiB" >&2
  exit 1
fi
source bench/lib/nginx.sh
bench_work tervane-bench

# Deterministic, incompressible content, fast: AES-CTR over zeros.
# CPU milliseconds (user + system) of the finished children in the output of
# the `times` builtin.
times_cpu_ms() {
  awk 'NR == 2 {
    ms = 0
    for (i = 1; i <= 2; i++) { split($i, p, "m"); sub("s", "", p[2]); ms += (p[1] * 60 + p[2]) * 1000 }
    printf "%d", ms
  }' "$1"
}

# "WALL CPU": milliseconds of wall-clock and of CPU time taken by a command
# (its output discarded). CPU time counts the command and its children, not
# nginx; unlike wall time it hardly moves when other programs share the cores.
# `times` is a builtin and, with a plain redirection, runs in this very shell,
# so it sees the children this shell has waited for.
measure() {
  local start end t0=$work/times0.$BASHPID t1=$work/times1.$BASHPID
  times >"$t0"
  start=$(date +%s%N)
  "$@" >/dev/null 2>&1 || return 1
  end=$(date +%s%N)
  times >"$t1"
  echo "$(((end - start) / 1000000))" "$(($(times_cpu_ms "$t1") - $(times_cpu_ms "$t0")))"
  rm -f "$t0" "$t1"
}

# "WALL CPU", each the best of `runs` runs; `prepare` (a function name, or
# noop) runs untimed before each.
best_of() {
  local prepare=$1 best_wall= best_cpu= wall cpu
  shift
  for _ in $(seq "$runs"); do
    "$prepare"
    read -r wall cpu < <(measure "$@") || true
    if [ -z "${wall:-}" ]; then
      echo "command failed: $*" >&2
      "$@" >&2 || true
      exit 1
    fi
    if [ -z "$best_wall" ] || [ "$wall" -lt "$best_wall" ]; then best_wall=$wall; fi
    if [ -z "$best_cpu" ] || [ "$cpu" -lt "$best_cpu" ]; then best_cpu=$cpu; fi
  done
  echo "$best_wall $best_cpu"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
mib_s() { awk -v bytes="$1" -v ms="$2" 'BEGIN { printf "%.0f MiB/s", (ms > 0 ? bytes / 1048576 / (ms / 1000) : 0) }'; }
verdict() { if [ "$1" = 1 ]; then echo "goal met"; else echo "GOAL MISSED"; fi; }

# ---------------------------------------------------------------- nginx
www=$work/www
mkdir -p "$www"
start_nginx "$www"

echo "== machine: $(nproc) cores, $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo);" \
  "$runs runs per figure, best shown"

# ---------------------------------------------------------------- a. fresh install
echo
echo "== a. fresh install of a 1 GiB client (8 files of 128 MiB)"
names=(system/drellik.exe system/engine.dll system/render.dll system/sound.dll
       data/maps.pak data/models.pak data/textures.pak data/music.pak)
{
  for name in "${names[@]}"; do
    mkdir -p "$www/install/$(dirname "$name")"
    head -c $((128 * 1048576)) >"$www/install/$name"
  done
} < <(content_stream)
make_manifest install
install_bytes=$((8 * 128 * 1048576))

curl_args=()
for name in "${names[@]}"; do curl_args+=(-o "$work/curl/$name" "$base/install/$name"); done
curl_files=()
for name in "${names[@]}"; do curl_files+=("$work/curl/$name"); done

fresh_patch() { rm -rf "$work/client"; mkdir -p "$work/client"; sync; }
fresh_curl() { rm -rf "$work/curl"; sync; }
curl_then_sha256sum() {
  curl -sS --fail --create-dirs "${curl_args[@]}" && sha256sum "${curl_files[@]}"
}
# Not a goal, but a stricter yardstick: sha256sum has no hardware-accelerated
# SHA-256, OpenSSL has.
curl_then_openssl() {
  curl -sS --fail --create-dirs "${curl_args[@]}" && openssl dgst -sha256 "${curl_files[@]}"
}
curl_only() { curl -sS --fail --create-dirs "${curl_args[@]}"; }
sha_only() { sha256sum "${curl_files[@]}"; }
noop() { :; }

# up_to_date URL DIR: fails unless a full check of DIR finds nothing to download.
up_to_date() {
  local log
  log=$("$patch_bin" --full --manifest "$1" "$2" 2>&1) || { echo "$log" >&2; return 1; }
  case $log in
    *"client matches the manifest; 0 downloads"*) return 0 ;;
    *) echo "$log" >&2; return 1 ;;
  esac
}

read -r t_patch c_patch < <(best_of fresh_patch "$patch_bin" --full --manifest "$base/install.json" "$work/client")
# The installed client must be right, or the figure means nothing.
up_to_date "$base/install.json" "$work/client" || { echo "the patcher's install is not up to date" >&2; exit 1; }
read -r t_curl_sha c_curl_sha < <(best_of fresh_curl curl_then_sha256sum)
read -r t_curl_ossl c_curl_ossl < <(best_of fresh_curl curl_then_openssl)
read -r t_curl c_curl < <(best_of fresh_curl curl_only)
read -r t_sha c_sha < <(best_of noop sha_only)
r=$(ratio "$t_patch" "$t_curl_sha")
printf "                                   wall        CPU\n"
printf "  tervane-patch --full          %6d ms  %6d ms  (%s)\n" "$t_patch" "$c_patch" \
  "$(mib_s $install_bytes "$t_patch")"
printf "  curl -o, then sha256sum       %6d ms  %6d ms\n" "$t_curl_sha" "$c_curl_sha"
printf "    curl -o alone               %6d ms  %6d ms\n" "$t_curl" "$c_curl"
printf "    sha256sum alone (warm)      %6d ms  %6d ms\n" "$t_sha" "$c_sha"
printf "  curl -o, then openssl dgst    %6d ms  %6d ms  (for comparison only)\n" "$t_curl_ossl" "$c_curl_ossl"
printf "  ratio patcher / (curl + sha256sum): wall %s, CPU %s; goal <= 1.00 (wall): %s\n" "$r" \
  "$(ratio "$c_patch" "$c_curl_sha")" "$(verdict "$(awk -v r="$r" 'BEGIN { print (r <= 1.0) }')")"
rm -rf "$work/client" "$work/curl" "$www/install" "$www/install.json"

# ---------------------------------------------------------------- b. full check
echo
echo "== b. full check of an up-to-date client of 3000 files (about 2 GiB)"
check_dir=$www/check
check_bytes=0
{
  mkdir -p "$check_dir/system"
  head -c $((4 * 1048576)) >"$check_dir/system/drellik.exe"
  check_bytes=$((4 * 1048576))
  for i in $(seq 1 2999); do
    # Sizes from 1 KiB to about 1.4 MiB, spread over 30 folders.
    size=$(((i * 7919 % 1400 + 1) * 1024 + i % 1000))
    dir=$check_dir/data/d$((i % 30))
    mkdir -p "$dir"
    head -c "$size" >"$dir/f$i.bin"
    check_bytes=$((check_bytes + size))
  done
} < <(content_stream)
make_manifest check
mapfile -d '' check_files < <(cd "$check_dir" && find . -type f -print0)
patch_check() { "$patch_bin" --full --manifest "$base/check.json" "$check_dir"; }
openssl_check() { (cd "$check_dir" && printf '%s\0' "${check_files[@]}" | xargs -0 openssl dgst -sha256); }
# Warm the page cache (and make sure the client is up to date) before timing.
up_to_date "$base/check.json" "$check_dir" || { echo "the check client is not up to date" >&2; exit 1; }
openssl_check >/dev/null
read -r t_check c_check < <(best_of noop patch_check)
read -r t_openssl c_openssl < <(best_of noop openssl_check)
r=$(ratio "$t_check" "$t_openssl")
printf "                                   wall        CPU\n"
printf "  tervane-patch --full          %6d ms  %6d ms  (%s, %d files)\n" "$t_check" "$c_check" \
  "$(mib_s $check_bytes "$t_check")" "${#check_files[@]}"
printf "  openssl dgst -sha256          %6d ms  %6d ms  (%s)\n" "$t_openssl" "$c_openssl" \
  "$(mib_s $check_bytes "$t_openssl")"
printf "  ratio patcher / openssl: wall %s, CPU %s; goal <= 1.10 (wall): %s\n" "$r" \
  "$(ratio "$c_check" "$c_openssl")" "$(verdict "$(awk -v r="$r" 'BEGIN { print (r <= 1.10) }')")"
rm -rf "$check_dir" "$www/check.json"

# ---------------------------------------------------------------- c. peak memory
echo
echo "== c. peak memory while downloading one 1 GiB file"
mkdir -p "$www/single/system"
head -c $((1024 * 1048576)) < <(content_stream) >"$www/single/system/drellik.exe"
make_manifest single
rm -rf "$work/client"
mkdir -p "$work/client"
/usr/bin/time -v -o "$work/time.txt" "$patch_bin" --full --manifest "$base/single.json" "$work/client" \
  >/dev/null 2>&1 || { echo "the 1 GiB download failed" >&2; exit 1; }
rss_kib=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$work/time.txt")
printf "  tervane-patch peak RSS        %6d KiB (%.1f MiB)\n" "$rss_kib" "$(awk -v k="$rss_kib" 'BEGIN { print k / 1024 }')"
printf "  goal < 32 MiB: %s\n" "$(verdict "$(awk -v k="$rss_kib" 'BEGIN { print (k < 32768) }')")"
