#!/usr/bin/env bash
# The download pipeline and the manifest reader against standard tools, on
# this machine, with nginx on a loopback port. Each case runs its contenders
# interleaved (one run of each in turn, `runs` rounds) and prints the median
# wall and CPU time of each and the ratios to the yardstick, so that a load
# that comes and goes hits every contender alike. The load average is printed
# before each case. Never fails on a figure; fails only when a tool does.
#
#   a. fresh install of 8 x 128 MiB    yardstick: curl -o of the same files
#   b. fresh install of 20,000 small   yardstick: curl -K of the same files
#      files (about 88 MB)                        (aria2c -i for comparison)
#   c. no-op quick check of a manifest of 1,000,000 entries: wall, CPU and
#      peak memory (yardstick: curl of the manifest)
#   d. fresh install of 1,500 distinct small files (4 KiB; the yardstick)
#      and of 1,500 entries that share one content
#
#   bash bench/download_pipeline.sh [runs] [cases]     (default 5 runs; cases "abc")
#   BEFORE_BIN=/path/to/an/older/tervane-patch adds that build as a contender.
#   PATCH_BIN=/path/to/tervane-patch uses that build instead of building one.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${1:-5}
cases=${2:-abc}

source bench/lib/tools.sh
bench_tools
bench_require "$manifest_bin"
bench_require /usr/sbin/nginx curl openssl /usr/bin/time /usr/bin/python3

source bench/lib/nginx.sh
bench_work tervane-pipeline

www=$work/www
mkdir -p "$www"
start_nginx "$www"

load() { echo "load average $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"; }

# run_case PREPARE LABEL1 CMD1 LABEL2 CMD2 ...: `runs` interleaved rounds;
# PREPARE (a function) runs untimed before every command. The first contender
# is the yardstick. Prints median wall and CPU (user + system) per contender.
run_case() {
  local prepare=$1
  shift
  local -a labels=() cmds=()
  while [ $# -gt 0 ]; do labels+=("$1"); cmds+=("$2"); shift 2; done
  local n=${#labels[@]} i r
  for i in $(seq 0 $((n - 1))); do : >"$work/times.$i"; done
  for r in $(seq "$runs"); do
    # Each round starts one contender further on, so that none always runs
    # right after the same one (the state a run leaves, freed page cache and
    # write-back, falls on the next).
    for k in $(seq 0 $((n - 1))); do
      i=$(((k + r) % n))
      "$prepare"
      if ! /usr/bin/time -f '%e %U %S %M' -o "$work/t" bash -c "${cmds[$i]}" >/dev/null 2>"$work/err"; then
        echo "failed: ${labels[$i]}" >&2
        tail -n 5 "$work/err" >&2
        exit 1
      fi
      tail -n 1 "$work/t" >>"$work/times.$i"
    done
  done
  local yard_wall= yard_cpu=
  printf '   %-34s %9s %9s %9s %8s %8s\n' "" "wall s" "CPU s" "RSS MiB" "wall x" "CPU x"
  for i in $(seq 0 $((n - 1))); do
    local wall cpu rss
    wall=$(awk '{ print $1 }' "$work/times.$i" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }')
    cpu=$(awk '{ print $2 + $3 }' "$work/times.$i" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }')
    rss=$(awk '{ print $4 }' "$work/times.$i" | sort -n | awk '{ a[NR] = $1 } END { printf "%.1f", a[int((NR + 1) / 2)] / 1024 }')
    if [ -z "$yard_wall" ]; then yard_wall=$wall; yard_cpu=$cpu; fi
    printf '   %-34s %9.2f %9.2f %9s %8.2f %8.2f\n' "${labels[$i]}" "$wall" "$cpu" "$rss" \
      "$(awk -v a="$wall" -v b="$yard_wall" 'BEGIN { print (b > 0 ? a / b : 0) }')" \
      "$(awk -v a="$cpu" -v b="$yard_cpu" 'BEGIN { print (b > 0 ? a / b : 0) }')"
  done
}

client=$work/client
fresh() { rm -rf "$client" "$work/curl"; mkdir -p "$client"; sync; }
noop() { :; }

patch_contenders() {  # ARGS...: the patcher (and BEFORE_BIN) with these arguments
  local args="$*"
  echo "tervane-patch" "$patch_bin $args"
  if [ -n "${BEFORE_BIN:-}" ]; then echo "tervane-patch (before)" "$BEFORE_BIN $args"; fi
}

echo "== $runs interleaved runs per contender, medians; $(load)"

# ------------------------------------------------------------------ a
if [[ $cases == *a* ]]; then
  echo
  echo "== a. fresh install of 8 x 128 MiB; $(load)"
  names=(system/drellik.exe system/engine.dll system/render.dll system/sound.dll
         data/maps.pak data/models.pak data/textures.pak data/music.pak)
  {
    for name in "${names[@]}"; do
      mkdir -p "$www/large/$(dirname "$name")"
      head -c $((128 * 1048576)) >"$www/large/$name"
    done
  } < <(content_stream)
  make_manifest large
  curl_o="curl -sS --fail --create-dirs"
  for name in "${names[@]}"; do curl_o+=" -o $work/curl/$name $base/large/$name"; done
  args=(--full --manifest "$base/large.json" "$client")
  contenders=("curl -o" "$curl_o" "curl -o, then sync" "$curl_o && sync -f $work/curl/${names[0]}")
  contenders+=("tervane-patch" "$patch_bin ${args[*]}")
  [ -n "${BEFORE_BIN:-}" ] && contenders+=("tervane-patch (before)" "$BEFORE_BIN ${args[*]}")
  run_case fresh "${contenders[@]}"
  rm -rf "$www/large" "$www/large.json" "$client" "$work/curl"
fi

# ------------------------------------------------------------------ b
if [[ $cases == *b* ]]; then
  echo
  echo "== b. fresh install of 20,001 small files; $(load)"
  small_client "$www/small" 20000 200000 1 8800 200
  make_manifest small
  small_bytes=$(du -sb "$www/small" | cut -f1)
  echo "   $small_bytes bytes"
  (cd "$www/small" && find . -type f | sed 's|^\./||') >"$work/small.list"
  awk -v base="$base/small" -v out="$work/curl" '{ printf "url = \"%s/%s\"\noutput = \"%s/%s\"\n", base, $0, out, $0 }' \
    "$work/small.list" >"$work/curl.cfg"
  awk -v base="$base/small" -v out="$work/curl" '{ printf "%s/%s\n  out=%s\n", base, $0, $0 }' \
    "$work/small.list" >"$work/aria2.list"
  args=(--full --manifest "$base/small.json" "$client")
  contenders=("curl -K" "curl -sS --fail --create-dirs -K $work/curl.cfg")
  contenders+=("tervane-patch" "$patch_bin ${args[*]}")
  [ -n "${BEFORE_BIN:-}" ] && contenders+=("tervane-patch (before)" "$BEFORE_BIN ${args[*]}")
  if command -v aria2c >/dev/null; then
    contenders+=("aria2c -i (default settings)" "aria2c -q -d $work/curl -i $work/aria2.list")
  fi
  run_case fresh "${contenders[@]}"
  rm -rf "$www/small" "$www/small.json" "$client" "$work/curl"
fi

# ------------------------------------------------------------------ c
if [[ $cases == *c* ]]; then
  entries=${MANIFEST_ENTRIES:-1000000}
  echo
  echo "== c. no-op quick check, manifest of $entries entries; $(load)"
  big_manifest "$entries" "$www/big.json"
  echo "   manifest $(stat -c %s "$www/big.json") bytes"
  mkdir -p "$client/system"
  printf 'abc' >"$client/system/drellik.exe"
  contenders=("curl of the manifest" "curl -sS --fail -o /dev/null $base/big.json")
  contenders+=("tervane-patch" "$patch_bin --manifest $base/big.json $client")
  [ -n "${BEFORE_BIN:-}" ] && contenders+=("tervane-patch (before)" "$BEFORE_BIN --manifest $base/big.json $client")
  run_case noop "${contenders[@]}"
fi

# ------------------------------------------------------------------ d
if [[ $cases == *d* ]]; then
  echo
  echo "== d. fresh install of 1,500 entries of one content against 1,500 distinct; $(load)"
  /usr/bin/python3 - "$www/same" "$www/distinct" <<'EOF'
import os, sys
rng = open("/dev/urandom", "rb")
one = rng.read(4096)
for root, distinct in ((sys.argv[1], False), (sys.argv[2], True)):
    def put(rel, data):
        p = os.path.join(root, rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data)
    put("system/drellik.exe", b"abc")
    for i in range(1500):
        put("data/d%02d/f%04d.bin" % (i % 30, i), rng.read(4096) if distinct else one)
EOF
  make_manifest same
  make_manifest distinct
  contenders=()
  for kind in distinct same; do
    contenders+=("tervane-patch, $kind" "$patch_bin --full --manifest $base/$kind.json $client")
    if [ -n "${BEFORE_BIN:-}" ]; then
      contenders+=("tervane-patch (before), $kind" "$BEFORE_BIN --full --manifest $base/$kind.json $client")
    fi
  done
  run_case fresh "${contenders[@]}"
  rm -rf "$www/same" "$www/distinct" "$www/same.json" "$www/distinct.json" "$client"
fi
