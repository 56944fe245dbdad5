#!/usr/bin/env bash
# Full check of an up-to-date client whose files are not in the page cache:
# does reading overlap hashing? Before every timed run the client's files are
# dropped from the cache with posix_fadvise(DONTNEED) (only these files: the
# machine's other caches stay; no root needed), and `fincore` shows how much
# of them was still cached when it is installed. Contenders, interleaved
# (each round starts one further on) and timed as medians:
#
#   read, cold         cat of every file (the I/O alone, one file after another)
#   hash, warm         tervane-patch --full with the files cached (the hashing alone)
#   tervane-patch cold tervane-patch --full
#   openssl cold       serial openssl dgst -sha256 (reads, then hashes, file by file)
#
# Overlap = (read + hash - cold) / min(read, hash): 0 when the check reads and
# hashes one after the other, 1 when the shorter of the two is hidden behind
# the longer. A virtual disk the host caches in its own memory reads faster
# than a real one; the load average is printed with the figures.
#
#   bash bench/cold_check.sh            (RUNS [5], FILES [32], FILE_MIB [16])
#   PATCH_BIN, MANIFEST_BIN             use these tools instead of building them
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${RUNS:-5}
files=${FILES:-32}
file_mib=${FILE_MIB:-16}
python=/usr/bin/python3

source bench/lib/tools.sh
bench_tools
bench_require "$manifest_bin"
bench_require /usr/sbin/nginx openssl "$python"

source bench/lib/nginx.sh
bench_work tervane-cold

www=$work/www
client=$www/client
mkdir -p "$client/system" "$client/data"
{
  head -c $((file_mib * 1048576)) >"$client/system/drellik.exe"
  for i in $(seq 2 "$files"); do head -c $((file_mib * 1048576)) >"$client/data/file$i.pak"; done
} < <(content_stream)
start_nginx "$www"
"$manifest_bin" --base-url "$base/client" -o "$www/client.json" "$client" >/dev/null 2>&1
(cd "$client" && find . -type f ! -path './.launcher-patch/*' -print0 | sort -z) >"$work/list"
sync

drop() {  # the client's files out of the page cache
  "$python" - "$client" <<'EOF'
import os, sys
for folder, _, names in os.walk(sys.argv[1]):
    for name in names:
        fd = os.open(os.path.join(folder, name), os.O_RDONLY)
        try:
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)
EOF
}
warm() { cat "$client/system/drellik.exe" "$client"/data/* >/dev/null; }
cached_mib() {  # how much of the client is in the page cache now
  if command -v fincore >/dev/null; then
    (cd "$client" && xargs -0 fincore -b -n -o RES <"$work/list") | awk '{ s += $1 } END { printf "%.0f", s / 1048576 }'
  else
    echo "?"
  fi
}

names=(read hash patch openssl)
prepare=(drop warm drop drop)
cmds=(
  "cd '$client' && xargs -0 cat <'$work/list' >/dev/null"
  "'$patch_bin' --full --manifest '$base/client.json' '$client'"
  "'$patch_bin' --full --manifest '$base/client.json' '$client'"
  "cd '$client' && xargs -0 openssl dgst -sha256 <'$work/list' >/dev/null"
)
for name in "${names[@]}"; do : >"$work/$name"; done
drop
echo "== full check, $files files of $file_mib MiB; cached after a drop: $(cached_mib) MiB of $((files * file_mib))"
echo "   load average $(cut -d' ' -f1-3 /proc/loadavg) before; $runs runs per figure, medians"
for ((round = 0; round < runs; round++)); do
  for ((k = 0; k < ${#names[@]}; k++)); do
    i=$(((k + round) % ${#names[@]}))
    "${prepare[i]}"
    start=$EPOCHREALTIME
    bash -c "${cmds[i]}" >/dev/null 2>"$work/err" || { echo "failed: ${names[i]}" >&2; tail -n 5 "$work/err" >&2; exit 1; }
    end=$EPOCHREALTIME
    awk -v s="$start" -v e="$end" 'BEGIN { printf "%d\n", (e - s) * 1000 + 0.5 }' >>"$work/${names[i]}"
  done
done
median() { sort -n "$work/$1" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
read_ms=$(median read) hash_ms=$(median hash) patch_ms=$(median patch) openssl_ms=$(median openssl)
printf '   %-38s %7d ms\n' "read, cold (cat, serial)" "$read_ms" "hash, warm (tervane-patch --full)" "$hash_ms" \
  "tervane-patch --full, cold" "$patch_ms" "openssl dgst, serial, cold" "$openssl_ms"
awk -v r="$read_ms" -v h="$hash_ms" -v c="$patch_ms" 'BEGIN {
  m = r < h ? r : h
  printf "   read + hash %d ms, the longer alone %d ms\n", r + h, (r > h ? r : h)
  if (m > 0) printf "   overlap of reading and hashing: %.2f (0 = one after the other, 1 = fully overlapped)\n", (r + h - c) / m
}'
echo "   load average $(cut -d' ' -f1-3 /proc/loadavg) after"
