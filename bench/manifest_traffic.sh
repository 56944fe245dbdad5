#!/usr/bin/env bash
# What the manifest costs the distribution server and the player: the bytes
# nginx sent for the manifest request (headers included) and the wall time of
# tervane-patch's no-op quick check, for manifests of 20,000 and 1,000,000
# entries (sizes settable), with nginx serving manifest.json.gz through
# gzip_static as a publisher would:
#
#   today     what a launcher that neither keeps the manifest nor accepts gzip
#             costs on every check (the plain GET, measured with curl)
#   first     the first check of a client folder: the compressed manifest
#   again     the next check, nothing changed: a 304
#   release   the check after a new release: the new compressed manifest
#
# Prints figures, never fails on one. Loopback only; the client folder holds
# system/drellik.exe, so each check reads the manifest and hashes one file.
#
#   bash bench/manifest_traffic.sh ["20000 1000000"]
#   PATCH_BIN=/path/to/tervane-patch bash bench/manifest_traffic.sh
set -euo pipefail
cd "$(dirname "$0")/.."

sizes=${1:-"20000 1000000"}

source bench/lib/tools.sh
bench_tools
bench_require /usr/sbin/nginx /usr/bin/time /usr/bin/python3 gzip curl

source bench/lib/nginx.sh
bench_work tervane-manifest-traffic
www=$work/www
mkdir -p "$www"
nginx_directives="gzip_static on; access_log $work/access.log bench;"
start_nginx "$www"

# The bytes of the last request for $1 in the access log.
bytes_sent() {
  local line
  for _ in $(seq 50); do
    line=$(grep " /$1 " "$work/access.log" 2>/dev/null | tail -n 1 || true)
    [ "$(grep -c " /$1 " "$work/access.log" 2>/dev/null || echo 0)" -ge "$2" ] && break
    sleep 0.1
  done
  echo "${line##* }"
}

# One check; prints "STATUS WALL". The stored manifests live in $work/state.
check() {
  local status=0
  XDG_DATA_HOME=$work/state /usr/bin/time -f '%e' -o "$work/time" "$patch_bin" --manifest "$1" "$2" \
    >/dev/null 2>"$work/log" || status=$?
  if [ "$status" -ne 0 ]; then echo "   check failed (exit $status): $(grep -v '^Command exited' "$work/log" | tail -n 1)" >&2; fi
  cat "$work/time"
}

publish() {  # $1 manifest file: its gzip copy beside it, as tervane-manifest writes it
  gzip -9 -c "$1" >"$1.gz.tmp" && mv "$1.gz.tmp" "$1.gz"
}

printf '%-9s %10s %12s %12s %12s %12s %9s %9s %9s\n' entries manifest today first again release \
  't.first' 't.again' 't.release'
for n in $sizes; do
  name=manifest-$n.json
  big_manifest "$n" "$www/$name"
  publish "$www/$name"
  client=$work/client-$n
  mkdir -p "$client/system"
  printf 'abc' >"$client/system/drellik.exe"
  url="$base/$name"
  requests=0

  curl -s -o /dev/null "$url"
  requests=$((requests + 1)); today=$(bytes_sent "$name" $requests)

  t_first=$(check "$url" "$client")
  requests=$((requests + 1)); first=$(bytes_sent "$name" $requests)

  t_again=$(check "$url" "$client")
  requests=$((requests + 1)); again=$(bytes_sent "$name" $requests)

  # A new release: another label, so both the length and the time change.
  sed -i '0,/"version": "bench"/s//"version": "bench-2"/' "$www/$name"
  publish "$www/$name"
  t_release=$(check "$url" "$client")
  requests=$((requests + 1)); release=$(bytes_sent "$name" $requests)

  printf '%-9s %10s %12s %12s %12s %12s %8ss %8ss %8ss\n' "$n" "$(stat -c %s "$www/$name")" "$today" "$first" \
    "$again" "$release" "$t_first" "$t_again" "$t_release"
done
echo "(bytes nginx sent for the manifest request, headers included; t.*: wall time of the whole check)"
