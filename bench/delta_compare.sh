#!/usr/bin/env bash
# Delta updates against zsync, on one nginx on loopback: a file of SIZE_MIB
# (default 256) MiB, then a new version with 1 MiB inserted near its start,
# 32 scattered 4 KiB edits and 1 MiB appended. The launcher (tervane-patch
# --full, the check included) updates the old file in a client folder; zsync
# updates the same old file from its .zsync control file. Rows: bytes the
# server sent (nginx's $bytes_sent: headers, index or control file, ranges),
# wall time, and whether the result is the new version byte for byte. Then
# the time to build the index of an INDEX_MIB (default 1024) MiB file, against
# zsyncmake.
#
#   bash bench/delta_compare.sh            # PATCH_BIN=... for another build
set -eu
cd "$(dirname "$0")/.."
. bench/lib/nginx.sh
. bench/lib/tools.sh

size_mib=${SIZE_MIB:-256}
index_mib=${INDEX_MIB:-1024}
bench_tools
bench_require "$manifest_bin" zsync zsyncmake python3 openssl cmp /usr/bin/time

bench_work delta-bench
www=$work/www
mkdir -p "$www/client/system" "$www/client/data" "$www/zs"
printf 'game' >"$www/client/system/drellik.exe"
old=$work/old.pak
content_stream | head -c $((size_mib * 1024 * 1024)) >"$old"
# The new version: deterministic edits of the old one.
python3 - "$old" "$www/client/data/world.pak" <<'EOF'
import random, sys
old = open(sys.argv[1], "rb").read()
rng = random.Random(7)
mib = 1024 * 1024
new = bytearray(old[:mib] + rng.randbytes(mib) + old[mib:])
for k in range(32):
    at = 2 * mib + (len(new) - 3 * mib) * k // 32 + rng.randrange(64 * 1024)
    new[at:at + 4096] = rng.randbytes(4096)
new += rng.randbytes(mib)
open(sys.argv[2], "wb").write(new)
EOF
new=$www/client/data/world.pak

start_nginx "$www"
make_manifest client
(cd "$www/zs" && zsyncmake -u "$base/client/data/world.pak" -o world.pak.zsync "$new" >/dev/null 2>&1)

sent() {  # bytes nginx sent since the log was cleared
  awk '{ s += $3 } END { print s + 0 }' "$nginx_log"
}
requests() {
  wc -l <"$nginx_log"
}
# Runs a command, keeping its wall and CPU (user + system) seconds in
# $wall and $cpu.
timed() {
  /usr/bin/time -f '%e %U %S' -o "$work/time" "$@"
  read -r wall user system <"$work/time"
  cpu=$(python3 -c "print($user + $system)")
}

row() {  # name bytes result requests
  printf '%-28s %12s %7.2f %%  %7.2f s  %6.2f s  %5s  %s\n' "$1" "$2" \
    "$(python3 -c "print(100 * $2 / $((size_mib * 1024 * 1024)))")" "$wall" "$cpu" "$4" "$3"
}

echo "== ${size_mib} MiB file: 1 MiB inserted near the start, 32 x 4 KiB edits, 1 MiB appended (loopback)"
echo "(the machine is shared: compare the rows of one round; CPU is user + system time of the client)"
printf '%-28s %12s %9s  %9s  %8s  %5s  %s\n' "" "bytes sent" "of file" "wall" "CPU" "reqs" "result"
for round in 1 2; do
  # tervane: a client folder holding the old version.
  client=$work/client
  rm -rf "$client"
  mkdir -p "$client/system" "$client/data"
  cp "$www/client/system/drellik.exe" "$client/system/"
  cp "$old" "$client/data/world.pak"
  sync
  : >"$nginx_log"
  timed "$patch_bin" --full --manifest "$base/client.json" "$client" 2>"$work/patch.log" >/dev/null ||
    { cat "$work/patch.log" >&2; exit 1; }
  result=$(cmp -s "$client/data/world.pak" "$new" && echo identical || echo DIFFERENT)
  row "tervane-patch (round $round)" "$(sent)" "$result" "$(requests)"
  grep -o 'updating data/world.pak: .*' "$work/patch.log" | sed 's/^/    /' || true

  # zsync: the same old file beside the output.
  zdir=$work/zclient
  rm -rf "$zdir"
  mkdir -p "$zdir"
  cp "$old" "$zdir/world.pak.old"
  sync
  : >"$nginx_log"
  cd "$zdir"
  timed zsync -q -i world.pak.old -o world.pak "$base/zs/world.pak.zsync" >/dev/null 2>&1
  cd - >/dev/null
  result=$(cmp -s "$zdir/world.pak" "$new" && echo identical || echo DIFFERENT)
  row "zsync (round $round)" "$(sent)" "$result" "$(requests)"
done
printf '%-28s %12s\n' "block index (whole file)" "$(stat -c %s "$www/client/.launcher-blocks/"*.blocks)"
printf '%-28s %12s\n' ".zsync control file" "$(stat -c %s "$www/zs/world.pak.zsync")"

echo
echo "== building the index of a ${index_mib} MiB file (warm page cache)"
big=$work/big
mkdir -p "$big/system"
printf 'game' >"$big/system/drellik.exe"
content_stream | head -c $((index_mib * 1024 * 1024)) >"$big/big.pak"
cat "$big/big.pak" >/dev/null
for round in 1 2; do
  rm -rf "$big/.launcher-blocks"
  timed "$manifest_bin" --jobs 1 -o "$work/big.json" "$big" 2>/dev/null
  printf '%-28s %7.2f s wall  %6.2f s CPU  (the manifest: SHA-256 and index, one thread)\n' \
    "tervane-manifest (round $round)" "$wall" "$cpu"
  timed zsyncmake -o "$work/big.zsync" "$big/big.pak" >/dev/null 2>&1
  printf '%-28s %7.2f s wall  %6.2f s CPU\n' "zsyncmake (round $round)" "$wall" "$cpu"
done
