#!/usr/bin/env bash
# Compares our file hashing with the standard tools on one 1 GiB file of random
# data held in the page cache:
#   our hardware path, our portable path, `openssl dgst -sha256`, `sha256sum`.
# Each runs three times, in turns (SHA256_COMPARE_RUNS=N for more); the best
# run counts. Prints MiB/s by wall clock and by CPU time (user + system, less
# disturbed by other load on a shared machine), and the ratios
# hardware/openssl and portable/sha256sum.
# Then hashes a 5 GiB sparse file with our tool and with openssl, which checks
# the 64-bit length counter beyond 4 GiB.
#
# Usage: bench/sha256_compare.sh [BUILD_DIR]
#   Without BUILD_DIR, configures and builds the release preset. With it, the
#   targets are brought up to date in that (release) build folder.
# Never fails on time; exits non-zero only when a digest disagrees or a tool
# is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-}
targets=(sha256_bench sha256sum_tool)
if [ -z "$build" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target "${targets[@]}" >/dev/null
  build=build/release
elif [ -f "$build/CMakeCache.txt" ]; then
  cmake --build "$build" --target "${targets[@]}" >/dev/null
fi
tool=$build/bench/sha256sum_tool
bench=$build/bench/sha256_bench
for t in "$tool" "$bench"; do
  [ -x "$t" ] || { echo "missing $t" >&2; exit 1; }
done
for t in openssl sha256sum; do
  command -v "$t" >/dev/null || { echo "missing $t (bash scripts/setup installs it)" >&2; exit 1; }
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/sha256-compare-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
file=$tmp/random-1GiB.bin
size_mib=1024
echo "creating a ${size_mib} MiB file of random data in $tmp"
head -c $((size_mib * 1024 * 1024)) /dev/urandom >"$file"
# Let the kernel finish writing the file out first, so that write-back does
# not compete with the first tool timed; then make sure it is all cached.
sync "$file"
cat "$file" >/dev/null

runs=${SHA256_COMPARE_RUNS:-3}
names=("ours, hardware" "ours, portable" "openssl dgst -sha256" "sha256sum")
commands=("$tool" "$tool --portable" "openssl dgst -sha256" "sha256sum")
declare -a best_wall best_cpu digests

# Times one run of command $1 (an index into commands) on $file and keeps the
# best wall-clock and CPU seconds, and the digest it printed.
run_once() {
  local i=$1 times wall user sys cpu
  # shellcheck disable=SC2086  # the command lines split into words on purpose
  times=$( { TIMEFORMAT='%R %U %S'; time ${commands[$i]} "$file" >"$tmp/out" 2>/dev/null; } 2>&1 )
  read -r wall user sys <<<"$times"
  cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.3f", u + s }')
  if [ -z "${best_wall[$i]:-}" ] || awk -v a="$wall" -v b="${best_wall[$i]}" 'BEGIN { exit !(a < b) }'; then
    best_wall[i]=$wall
  fi
  if [ -z "${best_cpu[$i]:-}" ] || awk -v a="$cpu" -v b="${best_cpu[$i]}" 'BEGIN { exit !(a < b) }'; then
    best_cpu[i]=$cpu
  fi
  digests[i]=$(grep -oE '[0-9a-f]{64}' "$tmp/out" | head -n 1)
}

rate() { awk -v mib="$size_mib" -v s="$1" 'BEGIN { if (s > 0) printf "%.0f", mib / s; else print "inf" }'; }

implementation=$("$tool" /dev/null 2>&1 >/dev/null | sed -n 's/^implementation: //p')
echo "our tool picks: $implementation ($(grep -q sha_ni /proc/cpuinfo 2>/dev/null && echo "CPU has SHA-NI" || echo "CPU lacks SHA-NI"))"
# Rounds take each tool in turn, so that a burst of other load on the
# machine spreads over all of them rather than hitting one.
for ((round = 1; round <= runs; round++)); do
  echo "round $round of $runs"
  for i in "${!names[@]}"; do run_once "$i"; done
done

declare -a wall_rate cpu_rate
echo
printf '%-22s %12s %12s\n' "best of $runs" "MiB/s wall" "MiB/s CPU"
for i in "${!names[@]}"; do
  wall_rate[i]=$(rate "${best_wall[$i]}")
  cpu_rate[i]=$(rate "${best_cpu[$i]}")
  printf '%-22s %12s %12s\n' "${names[$i]}" "${wall_rate[$i]}" "${cpu_rate[$i]}"
done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
echo
echo "hardware / openssl:   $(ratio "${wall_rate[0]}" "${wall_rate[2]}") wall, $(ratio "${cpu_rate[0]}" "${cpu_rate[2]}") CPU  (goal >= 0.95)"
echo "portable / sha256sum: $(ratio "${wall_rate[1]}" "${wall_rate[3]}") wall, $(ratio "${cpu_rate[1]}" "${cpu_rate[3]}") CPU  (goal >= 1.00)"

status=0
for i in 1 2 3; do
  if [ "${digests[$i]}" != "${digests[0]}" ]; then
    echo "DIGEST MISMATCH: ${names[$i]} gives ${digests[$i]}, ${names[0]} gives ${digests[0]}" >&2
    status=1
  fi
done
[ $status -eq 0 ] && echo "all four digests agree: ${digests[0]}"
rm -f "$file"

echo
echo "5 GiB sparse file (length counter beyond 32 bits):"
sparse=$tmp/sparse-5GiB.bin
truncate -s 5G "$sparse"
ours=$("$tool" "$sparse" 2>/dev/null | grep -oE '^[0-9a-f]{64}')
theirs=$(openssl dgst -sha256 "$sparse" | grep -oE '[0-9a-f]{64}$')
echo "  ours:    $ours"
echo "  openssl: $theirs"
if [ "$ours" != "$theirs" ]; then
  echo "DIGEST MISMATCH on the 5 GiB file" >&2
  status=1
fi

echo
echo "in-memory compression and hasher throughput:"
"$bench" --benchmark_filter='/(4096|1048576)$' --benchmark_min_time=0.2 2>&1 | grep -E '^(BM_|-|Benchmark)'
exit $status
