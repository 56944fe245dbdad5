#!/usr/bin/env bash
# Serves a folder with nginx on a loopback port and runs a command against it
# over a simulated distant link (tervane-relay: a fixed delay each way, and
# optionally a capped rate inside a network namespace of its own, as root).
# The command finds the folder's URL through the link in $LINK_URL (and the
# direct one in $DIRECT_URL); its exit status is the script's.
#
#   bash bench/over_link.sh [--rtt MS] [--rate RATE] FOLDER -- COMMAND [ARGS...]
#     --rtt MS      round trip in milliseconds (default 40: 20 each way)
#     --rate RATE   cap of the download direction, tc units (300mbit); needs root
#   RELAY_BIN=/path/to/tervane-relay uses that build instead of building one.
#
#   bash bench/over_link.sh --rtt 40 --rate 300mbit /tmp/www -- \
#     sh -c 'curl -o /dev/null "$LINK_URL/big.bin"'
set -euo pipefail
self=$(realpath "$0")
cd "$(dirname "$self")/.."

source bench/lib/tools.sh
source bench/lib/nginx.sh
source bench/lib/link.sh

rtt=40
rate=
while [ $# -gt 0 ]; do
  case $1 in
    --rtt) rtt=$2; shift 2 ;;
    --rate) rate=$2; shift 2 ;;
    --) shift; break ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) folder=$(realpath "$1"); shift ;;
  esac
done
if [ -z "${folder:-}" ] || [ $# -eq 0 ]; then
  sed -n '2,14p' "$self" >&2
  exit 2
fi
if [ -n "$rate" ]; then
  link_netns "$self" --rtt "$rtt" --rate "$rate" "$folder" -- "$@"
  link_can_cap || { echo "--rate needs root (a network namespace of its own)" >&2; exit 1; }
fi

bench_require /usr/sbin/nginx
link_tools
bench_work tervane-link
start_nginx "$folder"
run_command() { LINK_URL=$RELAY_BASE DIRECT_URL=$base "$@"; }
with_link "${base##*:}" "$(awk -v r="$rtt" 'BEGIN { print r / 2 }')" "$rate" run_command "$@"
