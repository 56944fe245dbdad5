#!/usr/bin/env bash
# Time and peak memory of a no-op quick check against a large manifest: the
# manifest lists N files (default 1,000,000), of which only
# system/drellik.exe is under system/, and the client already holds that file.
# The run therefore fetches, reads and validates the whole manifest, checks
# one file and downloads nothing. Served by nginx on a loopback port.
#
# The first run fetches the manifest and stores it (in the scratch folder);
# the later ones ask whether it changed, get 304 Not Modified and read the
# stored copy. Each run is labelled with which it was.
#
# Prints the manifest's size, the wall time, the CPU time and the peak
# resident memory of tervane-patch, and the ratio of that memory to the
# manifest's size. Never fails on a figure.
#
#   bash bench/manifest_memory.sh [entries] [runs]
#   PATCH_BIN=/path/to/tervane-patch bash bench/manifest_memory.sh   (another build)
set -euo pipefail
cd "$(dirname "$0")/.."

entries=${1:-1000000}
runs=${2:-3}

source bench/lib/tools.sh
bench_tools
bench_require /usr/sbin/nginx /usr/bin/time /usr/bin/python3

source bench/lib/nginx.sh
bench_work tervane-manifest-bench

www=$work/www
client=$work/client
mkdir -p "$www" "$client/system"
printf 'abc' >"$client/system/drellik.exe"

# The manifest: the executable first, then N-1 entries under data/ with
# digests and sizes that look real.
big_manifest "$entries" "$www/manifest.json"
manifest_bytes=$(stat -c %s "$www/manifest.json")

start_nginx "$www"
url="$base/manifest.json"
# The stored copy (for the runs after the first, which the server answers
# with 304 Not Modified) goes into the scratch folder, not the player's own.
export XDG_DATA_HOME=$work/data

echo "== no-op quick check, $entries entries, manifest $((manifest_bytes / 1024 / 1024)) MiB ($manifest_bytes bytes)"
echo "   $patch_bin"
best_wall=
best_rss=
for run in $(seq "$runs"); do
  status=0
  /usr/bin/time -f '%e %U %S %M' -o "$work/time" "$patch_bin" --manifest "$url" "$client" \
    >/dev/null 2>"$work/log" || status=$?
  read -r wall user sys rss_kib <"$work/time"
  if [ "$status" -ne 0 ]; then
    echo "   run $run: exit $status: $(grep -v '^Command exited' "$work/log" | tail -n 1)"
  fi
  how=fetched
  if grep -q 'not modified since the last check' "$work/log"; then how='304, stored copy'; fi
  printf '   run %d (%s): %6.2f s wall, %6.2f s CPU (%.2f user, %.2f system), peak RSS %7.1f MiB (%.1f x the manifest)\n' \
    "$run" "$how" "$wall" "$(echo "$user + $sys" | bc)" "$user" "$sys" "$(echo "$rss_kib / 1024" | bc -l)" \
    "$(echo "$rss_kib * 1024 / $manifest_bytes" | bc -l)"
  if [ -z "$best_wall" ] || [ "$(echo "$wall < $best_wall" | bc)" = 1 ]; then best_wall=$wall; fi
  if [ -z "$best_rss" ] || [ "$rss_kib" -lt "$best_rss" ]; then best_rss=$rss_kib; fi
done
printf '== best: %.2f s wall, peak RSS %.1f MiB, %.1f x the manifest size\n' "$best_wall" \
  "$(echo "$best_rss / 1024" | bc -l)" "$(echo "$best_rss * 1024 / $manifest_bytes" | bc -l)"
