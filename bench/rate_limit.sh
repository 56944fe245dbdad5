#!/usr/bin/env bash
# The download rate limit, measured: a fresh install of 40 MiB (16 files of
# 2.5 MiB, fetched over 16 connections at once) from nginx on a loopback port
# with --limit-rate 1M, 4M and 16M. For each it prints the average rate of the
# download and its worst (highest) rate over any one second, both against
# the limit; the goal is an average within 10 % of the limit. The rates come
# from the patcher's --json progress lines, timed as they arrive.
#
#   bash bench/rate_limit.sh            (PATCH_BIN=... for another build)
set -euo pipefail
cd "$(dirname "$0")/.."

source bench/lib/tools.sh
bench_tools
bench_require "$manifest_bin"
bench_require /usr/sbin/nginx openssl python3
source bench/lib/nginx.sh
bench_work tervane-rate

www=$work/www
mkdir -p "$www/client/data"
{
  for i in $(seq -w 1 16); do head -c $((5 * 1048576 / 2)) >"$www/client/data/part$i.bin"; done
} < <(content_stream)
start_nginx "$www"
make_manifest client

# Reads the --json lines on standard input; prints "AVERAGE WORST" in bytes a
# second over the download: from the first progress line to the last.
rates() {
  python3 -c '
import json, sys, time
points = []
for line in sys.stdin:
    now = time.monotonic()
    event = json.loads(line)
    if event.get("event") == "downloading":
        points.append((now, event["done"]))
if len(points) < 2:
    print("0 0")
    sys.exit(0)
t0, d0 = points[0]
t1, d1 = points[-1]
average = (d1 - d0) / (t1 - t0)
# Bytes done at any moment, between two progress lines in proportion.
def done_at(t):
    if t <= points[0][0]:
        return points[0][1]
    for (ta, da), (tb, db) in zip(points, points[1:]):
        if ta <= t <= tb:
            return da + (db - da) * ((t - ta) / (tb - ta) if tb > ta else 1)
    return points[-1][1]
worst = 0.0
t = t0 + 1.0
while t <= t1:
    worst = max(worst, done_at(t) - done_at(t - 1.0))
    t += 0.05
print(f"{average:.0f} {worst:.0f}")
'
}

echo "== 40 MiB in 16 files over 16 connections, nginx on loopback ($patch_bin)"
printf '%-8s %14s %10s %14s %10s  %s\n' limit average "vs limit" "worst second" "vs limit" goal
for limit in 1M 4M 16M; do
  rm -rf "$work/installed"
  bytes=$(( ${limit%M} * 1048576 ))
  read -r average worst < <("$patch_bin" --json --full --limit-rate "$limit" --manifest "$base/client.json" \
                              "$work/installed" 2>"$work/log" | rates) || { cat "$work/log" >&2; exit 1; }
  grep -q "patch complete" "$work/log" || { cat "$work/log" >&2; exit 1; }
  awk -v l="$limit" -v b="$bytes" -v a="$average" -v w="$worst" 'BEGIN {
    ra = a / b; rw = w / b
    printf "%-8s %9.2f MiB/s %9.3fx %9.2f MiB/s %9.3fx  %s\n", l, a / 1048576, ra, w / 1048576, rw,
      (ra >= 0.9 && ra <= 1.1) ? "goal met" : "GOAL MISSED"
  }'
done
