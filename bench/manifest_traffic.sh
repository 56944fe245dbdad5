#!/usr/bin/env bash
# What a quick check costs the distribution host and the player when nothing
# changed: the bytes nginx sent for the manifest (headers and body, from its
# access log's $bytes_sent) on a first check of a client, on a second check
# with nothing changed, and on a check after a new release (the manifest's
# version changed); then the median wall time of the no-op check on loopback
# and over the simulated distant link (bench/lib/link.sh), for manifests of
# each size in ENTRIES. The client holds only system/drellik.exe, which every
# manifest lists, so a quick check downloads nothing. Never fails on a figure.
#
#   bash bench/manifest_traffic.sh
#   ENTRIES ["20000 1000000"]  RUNS [3]  RTT_MS [40]
#   RATE [100mbit]    the link's rate (tc units; "" for none); capping it
#                     needs root (a network namespace of the script's own)
#   PRECOMPRESS=1     also publishes manifest.json.gz (gzip -6) and serves it
#                     to clients that accept gzip (nginx gzip_static)
#   NGINX_EXTRA       more directives for nginx's server block
#   PATCH_BIN=/path/to/tervane-patch measures that build.
set -euo pipefail
self=$(realpath "$0")
cd "$(dirname "$self")/.."

entries_list=${ENTRIES:-20000 1000000}
runs=${RUNS:-3}
rtt_ms=${RTT_MS:-40}
rate=${RATE-100mbit}

source bench/lib/tools.sh
source bench/lib/nginx.sh
source bench/lib/link.sh
if [ -n "$rate" ]; then link_netns "$self" "$@"; fi

bench_tools
bench_require /usr/sbin/nginx gzip /usr/bin/python3
link_tools
bench_work tervane-manifest-traffic

www=$work/www
mkdir -p "$www"
nginx_extra=${NGINX_EXTRA:-}
if [ "${PRECOMPRESS:-}" = 1 ]; then nginx_extra+=" gzip_static on;"; fi
start_nginx "$www"
start_relay "${base##*:}" "$(awk -v r="$rtt_ms" 'BEGIN { print r / 2 }')"
link_label="round trip $rtt_ms ms, rate not capped"
if [ -n "$rate" ]; then
  if link_cap "$relay_port" "$rate"; then
    link_label="round trip $rtt_ms ms, rate $rate"
  else
    echo "   (the rate cannot be capped here: run as root; the link is not capped)"
  fi
fi

publish() {  # DIR: (re)compresses the manifest when asked to
  if [ "${PRECOMPRESS:-}" = 1 ]; then gzip -6 -k -f "$1/manifest.json"; fi
}

# check URL CLIENT: one quick check; fails the script when the check fails or
# downloads anything.
check() {
  local log
  log=$("$patch_bin" --manifest "$1" "$2" 2>&1) || { echo "check failed: $log" >&2; exit 1; }
  case $log in
    *"0 downloads"*) ;;
    *) echo "the check was not a no-op: $log" >&2; exit 1 ;;
  esac
}

# sent URI COMMAND...: runs the command, prints the bytes sent for URI meanwhile.
sent() {
  local uri=$1 before
  shift
  before=$(bytes_sent "$uri")
  "$@"
  echo $(($(bytes_sent "$uri") - before))
}

wall_median() {  # URL CLIENT: median wall seconds of `runs` no-op checks
  local i start
  for ((i = 0; i < runs; i++)); do
    start=$EPOCHREALTIME
    check "$1" "$2"
    awk -v s="$start" -v e="$EPOCHREALTIME" 'BEGIN { printf "%.3f\n", e - s }'
  done | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'
}

echo "== no-op quick checks; $runs runs per wall time, medians; load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "   $patch_bin"
printf '   %9s %11s | %-35s | %s\n' "" "manifest" "bytes sent for the manifest, check:" "no-op wall s"
printf '   %9s %11s | %11s %11s %11s | %9s %9s\n' "entries" "bytes" "first" "unchanged" "release" "loopback" "link"
for entries in $entries_list; do
  dir=$www/m$entries
  uri=/m$entries/manifest.json
  mkdir -p "$dir"
  big_manifest "$entries" "$dir/manifest.json"
  publish "$dir"
  client=$work/client$entries
  mkdir -p "$client/system"
  printf 'abc' >"$client/system/drellik.exe"

  first=$(sent "$uri" check "$base$uri" "$client")
  unchanged=$(sent "$uri" check "$base$uri" "$client")
  loopback=$(wall_median "$base$uri" "$client")
  link=$(wall_median "$relay_base$uri" "$client")
  # A new release: the same files under a new version.
  sed -i '0,/"version": "bench"/s//"version": "bench-2"/' "$dir/manifest.json"
  publish "$dir"
  release=$(sent "$uri" check "$base$uri" "$client")
  printf '   %9d %11d | %11d %11d %11d | %9.2f %9.2f\n' "$entries" "$(stat -c %s "$dir/manifest.json")" \
    "$first" "$unchanged" "$release" "$loopback" "$link"
  rm -rf "$dir" "$client"
done
echo "   link: $link_label"
