#!/usr/bin/env bash
# The download rate limit, measured: a fresh install of 40 MiB (16 files of
# 2.5 MiB, fetched over 16 connections at once) from nginx on a loopback port
# with --limit-rate 1M, 4M and 16M. For each it prints the average rate of the
# download and its worst (highest) rate over any one second (a window of a
# second or a little more), both against the limit; the goal is an average
# within 10 % of the limit. The rates come from the bytes in the client
# folder, looked at every 20 ms while the patcher runs.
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
mkdir -p "$www/client/data" "$www/client/system"
printf 'exe' >"$www/client/system/drellik.exe"
{
  for i in $(seq -w 1 16); do head -c $((5 * 1048576 / 2)) >"$www/client/data/part$i.bin"; done
} < <(content_stream)
start_nginx "$www"
make_manifest client

# Runs the patcher (the arguments) while watching the bytes in its client
# folder (part files and installed files) every 20 ms; prints "AVERAGE WORST"
# in bytes a second, from the first byte on disk to the last. The folder is
# watched, not the progress lines: those come in bursts after installs.
rates() {
  python3 - "$@" <<'PY'
import os, subprocess, sys, time
folder = sys.argv[-1]
def on_disk():
    total = 0
    for root, _, names in os.walk(folder):
        for name in names:
            if name.endswith(".ranges"):
                continue
            try:
                total += os.stat(os.path.join(root, name)).st_size
            except OSError:
                pass
    return total
child = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=open(os.environ["LOG"], "w"))
samples = []
while True:
    samples.append((time.monotonic(), on_disk()))
    if child.poll() is not None:
        break
    time.sleep(0.02)
samples.append((time.monotonic(), on_disk()))
if child.returncode != 0:
    sys.exit(child.returncode)
moving = [i for i in range(1, len(samples)) if samples[i][1] != samples[i - 1][1]]
first, last = moving[0] - 1, moving[-1]
t0, d0 = samples[first]
t1, d1 = samples[last]
average = (d1 - d0) / (t1 - t0)
worst = 0
j = first
for i in range(first, last + 1):
    while samples[i][0] - samples[j][0] > 1.0:
        j += 1
    # the window (samples[j-1], samples[i]] spans at least a second
    if j > first and samples[i][0] - samples[j - 1][0] >= 1.0:
        span = samples[i][0] - samples[j - 1][0]
        worst = max(worst, (samples[i][1] - samples[j - 1][1]) / span)
print(f"{average:.0f} {worst:.0f}")
PY
}

echo "== 40 MiB in 16 files over 16 connections, nginx on loopback ($patch_bin)"
printf '%-8s %14s %10s %14s %10s  %s\n' limit average "vs limit" "worst second" "vs limit" goal
for limit in 1M 4M 16M; do
  rm -rf "$work/installed"
  bytes=$(( ${limit%M} * 1048576 ))
  read -r average worst < <(LOG=$work/log rates "$patch_bin" --full --limit-rate "$limit" \
                              --manifest "$base/client.json" "$work/installed") || { cat "$work/log" >&2; exit 1; }
  grep -q "patch complete" "$work/log" || { cat "$work/log" >&2; exit 1; }
  awk -v l="$limit" -v b="$bytes" -v a="$average" -v w="$worst" 'BEGIN {
    ra = a / b; rw = w / b
    printf "%-8s %9.2f MiB/s %9.3fx %9.2f MiB/s %9.3fx  %s\n", l, a / 1048576, ra, w / 1048576, rw,
      (ra >= 0.9 && ra <= 1.1) ? "goal met" : "GOAL MISSED"
  }'
done
