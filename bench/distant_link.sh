#!/usr/bin/env bash
# Fresh installs over a simulated distant link and on loopback, against curl
# and aria2c fetching the same files from the same nginx through the same
# relay (bench/lib/link.sh: tervane-relay delays every chunk each way; the rate
# cap is an HTB class inside a network namespace of the script's own, so run it
# as root for the capped case). Each case runs its contenders interleaved (each
# round starts one further on) and prints the median wall and CPU time of
# each; rows over the link also print the ideal, bytes / rate + one round
# trip, and every time as a multiple of it. The load average is printed with
# each case. Never fails on a figure; fails only when a tool does.
#
#   r. the relay's own cost: curl of one 1 GiB file from nginx, directly and
#      through a relay without delay and with RTT_MS (rate not capped), and
#      the relay's CPU time (it must not be what limits a row)
#   a. SMALL_FILES small files (1-8 KiB) over the link, RTT_MS round trip
#   b. LARGE_FILES x LARGE_MIB MiB over the link, RTT_MS round trip, rate RATE
#   c. the small files on loopback
#   d. the large files on loopback
#   w. one WINDOW_MIB MiB file over the link with a window per connection
#      (WINDOW, relay --window): one connection carries at most a window per
#      round trip, as over a real long line; the patcher with its ranges and
#      with one stream (--test-ranges 1), curl, aria2c -x4 -s4
#   m. MIXED_FILES small files with one WINDOW_MIB MiB file in the middle of
#      the plan, over the link with a window per connection: the large file
#      starts while every connection serves small files (the patcher,
#      BEFORE_BIN, curl --parallel and aria2c -j16 as in case a)
#   e. the small files on loopback, with and without another program (dd)
#      writing a large file on the same file system at the same time: does
#      making our files durable wait for other programs' data?
#   h. the small files over the link again, over HTTPS from the same nginx
#      offering HTTP/2 (a certificate for 127.0.0.1 made here): the patcher
#      against curl multiplexing up to 100 HTTP/2 streams (the first row,
#      the yardstick) and curl over HTTP/1.1 with 16 connections
#
#   bash bench/distant_link.sh [cases]           (default rabcde; w, m and h on request)
#   RUNS [3]  SMALL_FILES [2000]  LARGE_FILES [8]  LARGE_MIB [128]  RTT_MS [40]
#   RATE [400mbit] (tc units)  DURABLE_FILES [5000] (case e)
#   WINDOW_MIB [512]  WINDOW [4M] (cases w and m)  MIXED_FILES [300] (case m)
#   PATCH_BIN=/path/to/tervane-patch measures that build; BEFORE_BIN adds
#   another one as a contender (for example main's beside a branch's).
#
# The patcher fetches its manifest first (one more request than curl and
# aria2c make); the rows include it. Today's one-file-at-a-time patcher pays
# about a round trip per file over the link: 2,000 files at 40 ms take over
# 80 s a run (SMALL_FILES=300 keeps the case quick).
set -euo pipefail
self=$(realpath "$0")
cd "$(dirname "$self")/.."

cases=${1:-rabcde}
runs=${RUNS:-3}
small_files=${SMALL_FILES:-2000}
large_files=${LARGE_FILES:-8}
large_mib=${LARGE_MIB:-128}
rtt_ms=${RTT_MS:-40}
rate=${RATE:-400mbit}
durable_files=${DURABLE_FILES:-5000}
window_mib=${WINDOW_MIB:-512}
window=${WINDOW:-4M}
mixed_files=${MIXED_FILES:-300}

source bench/lib/tools.sh
source bench/lib/nginx.sh
source bench/lib/link.sh
if [[ $cases == *b* ]]; then link_netns "$self" "$@"; fi

bench_tools
bench_require "$manifest_bin"
bench_require /usr/sbin/nginx curl aria2c openssl dd /usr/bin/time /usr/bin/python3
link_tools
bench_work tervane-link-bench

www=$work/www
client=$work/client
mkdir -p "$www"
if [[ $cases == *h* ]]; then
  # A second, TLS port of the same server, HTTP/2 offered by ALPN.
  mkdir -p "$work/tls"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1 \
    -addext subjectAltName=IP:127.0.0.1 -keyout "$work/tls/key.pem" -out "$work/tls/cert.pem" >/dev/null 2>&1
  for _ in $(seq 20); do
    tls_port=$((30000 + RANDOM % 30000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$tls_port") 2>/dev/null; then break; fi
  done
  nginx_extra="$nginx_extra listen 127.0.0.1:$tls_port ssl http2; ssl_certificate $work/tls/cert.pem;
    ssl_certificate_key $work/tls/key.pem;"
fi
start_nginx "$www"
start_relay "${base##*:}" "$(awk -v r="$rtt_ms" 'BEGIN { print r / 2 }')"

load() { echo "load average $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"; }
median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
# Bits per second of a tc rate ("400mbit", "1gbit", "800kbit", "100000bit").
rate_bps() {
  awk -v r="$1" 'BEGIN {
    n = r + 0; u = tolower(r); sub(/^[0-9.]+/, "", u)
    m = (u == "kbit") ? 1e3 : (u == "mbit") ? 1e6 : (u == "gbit") ? 1e9 : (u == "bit" || u == "") ? 1 : 0
    print n * m
  }'
}

# ------------------------------------------------------------ contenders
# add LABEL COMMAND [BEFORE] [AFTER]: BEFORE and AFTER (functions) run
# untimed around each timed run of COMMAND.
labels=() cmds=() befores=() afters=()
add() { labels+=("$1"); cmds+=("$2"); befores+=("${3:-:}"); afters+=("${4:-:}"); }
clear_contenders() { labels=() cmds=() befores=() afters=(); }

# run_rows PREPARE IDEAL [LABEL]: `runs` interleaved rounds, PREPARE before every run;
# prints the median wall and CPU (user + system) of each contender, and its
# wall as a multiple of IDEAL seconds (when not "") or of the first row's.
run_rows() {
  local prepare=$1 ideal=$2 ideal_label=${3:-"ideal: bytes / rate + one round trip"} n=${#labels[@]} i k r
  for ((i = 0; i < n; i++)); do : >"$work/times.$i"; done
  for ((r = 0; r < runs; r++)); do
    for ((k = 0; k < n; k++)); do
      i=$(((k + r) % n))
      "$prepare"
      ${befores[i]}
      if ! /usr/bin/time -f '%e %U %S' -o "$work/t" bash -c "${cmds[i]}" >/dev/null 2>"$work/err"; then
        ${afters[i]}
        echo "failed: ${labels[i]}" >&2
        tail -n 5 "$work/err" >&2
        exit 1
      fi
      ${afters[i]}
      tail -n 1 "$work/t" >>"$work/times.$i"
    done
  done
  local yardstick=$ideal
  printf '   %-44s %8s %8s %9s\n' "" "wall s" "CPU s" "$([ -n "$ideal" ] && echo "x ideal" || echo "x first")"
  if [ -n "$ideal" ]; then printf '   %-44s %8.2f\n' "$ideal_label" "$ideal"; fi
  for ((i = 0; i < n; i++)); do
    local wall cpu
    wall=$(awk '{ print $1 }' "$work/times.$i" | median)
    cpu=$(awk '{ print $2 + $3 }' "$work/times.$i" | median)
    [ -n "$yardstick" ] || yardstick=$wall
    printf '   %-44s %8.2f %8.2f %9.2f\n' "${labels[i]}" "$wall" "$cpu" \
      "$(awk -v a="$wall" -v b="$yardstick" 'BEGIN { print (b > 0 ? a / b : 0) }')"
  done
}

fresh() { rm -rf "$client" "$work/out"; mkdir -p "$client"; sync; }

# download_contenders SET URL: the patcher (and BEFORE_BIN), curl and aria2c,
# each fetching every file of $www/SET from URL (a base: the relay's or
# nginx's), fresh each time.
download_contenders() {
  local set=$1 url=$2
  clear_contenders
  add "tervane-patch --full" "$patch_bin --full --manifest $url/$set/manifest.json $client"
  if [ -n "${BEFORE_BIN:-}" ]; then
    add "tervane-patch --full (before)" "$BEFORE_BIN --full --manifest $url/$set/manifest.json $client"
  fi
  awk -v base="$url/$set" -v out="$work/out" '{ printf "url = \"%s/%s\"\noutput = \"%s/%s\"\n", base, $0, out, $0 }' \
    "$work/$set.list" >"$work/$set.curl"
  add "curl --parallel --parallel-max 16 -K" "curl -sS --fail --create-dirs --parallel --parallel-max 16 -K $work/$set.curl"
  awk -v base="$url/$set" '{ printf "%s/%s\n  out=%s\n", base, $0, $0 }' "$work/$set.list" >"$work/$set.aria2"
  # One connection per file (-x1 -s1), kept alive and reused; no allocation
  # before writing, no control files to resume from, nothing renamed.
  add "aria2c -j16 -x1 -s1" "aria2c -q -j16 -x1 -s1 --file-allocation=none --enable-http-keep-alive=true \
--auto-save-interval=0 --auto-file-renaming=false --allow-overwrite=true --summary-interval=0 \
-d $work/out -i $work/$set.aria2"
}

# publish SET: the manifest of $www/SET inside it (files are found beside it,
# whichever host serves it), and the list of its files for curl and aria2c.
publish() {
  local set=$1 log
  log=$("$manifest_bin" -o "$www/$set/manifest.json" "$www/$set" 2>&1) || { echo "$log" >&2; exit 1; }
  (cd "$www/$set" && find . -type f ! -name manifest.json | sed 's|^\./||' | sort) >"$work/$set.list"
  echo "   $(wc -l <"$work/$set.list") files, $(du -sb --exclude=manifest.json "$www/$set" | cut -f1) bytes;" \
    "manifest $(stat -c %s "$www/$set/manifest.json") bytes"
}

set_bytes() { (cd "$www/$1" && xargs stat -c %s <"$work/$1.list") | awk '{ s += $1 } END { print s }'; }

make_small() {  # SET COUNT
  # 1-8 KiB each, 50 to a folder.
  small_client "$www/$1" "$(($2 - 1))" 4096 1024 8192 "$(($2 / 50 + 1))"
  publish "$1"
}

make_large() {  # SET
  local names=(system/drellik.exe system/engine.dll system/render.dll system/sound.dll
               data/maps.pak data/models.pak data/textures.pak data/music.pak) i name
  {
    for ((i = 0; i < large_files; i++)); do
      name=${names[i % 8]}
      [ "$i" -lt 8 ] || name=data/more$i.pak
      mkdir -p "$www/$1/$(dirname "$name")"
      head -c $((large_mib * 1048576)) >"$www/$1/$name"
    done
  } < <(content_stream)
  publish "$1"
}

ideal_seconds() {  # BYTES RATE ("" for none)
  local bps=0
  [ -z "$2" ] || bps=$(rate_bps "$2")
  awk -v b="$1" -v bps="$bps" -v rtt="$rtt_ms" 'BEGIN { printf "%.3f", (bps > 0 ? b * 8 / bps : 0) + rtt / 1000 }'
}

echo "== $runs interleaved runs per contender, medians; $(load)"
echo "   $patch_bin"
[ -z "${BEFORE_BIN:-}" ] || echo "   before: $BEFORE_BIN"

# ------------------------------------------------------------------ r
if [[ $cases == *r* ]]; then
  echo
  echo "== r. the relay's own cost: curl -o /dev/null of 1 GiB, rate not capped; $(load)"
  head -c $((1024 * 1048576)) < <(content_stream) >"$www/gib.bin"
  relay_cpu() { awk '{ printf "%.2f\n", ($14 + $15) / 100 }' "/proc/$relay_pid/stat"; }
  delay=$(awk -v r="$rtt_ms" 'BEGIN { print r / 2 }')
  printf '   %-34s %8s %9s %12s\n' "" "wall s" "MiB/s" "relay CPU s"
  for way in direct "relay, no delay" "relay, round trip $rtt_ms ms"; do
    case $way in
      direct) url=$base/gib.bin ;;
      "relay, no delay") start_relay "${base##*:}" 0; url=$relay_base/gib.bin ;;
      *) start_relay "${base##*:}" "$delay"; url=$relay_base/gib.bin ;;
    esac
    walls=() cpus=()
    for ((r = 0; r < runs; r++)); do
      cpu0=0
      [ "$way" = direct ] || cpu0=$(relay_cpu)
      start=$EPOCHREALTIME
      curl -sS --fail -o /dev/null "$url"
      walls+=("$(awk -v s="$start" -v e="$EPOCHREALTIME" 'BEGIN { print e - s }')")
      [ "$way" = direct ] && cpus+=(0) || cpus+=("$(awk -v a="$cpu0" -v b="$(relay_cpu)" 'BEGIN { print b - a }')")
    done
    wall=$(printf '%s\n' "${walls[@]}" | median)
    cpu=$(printf '%s\n' "${cpus[@]}" | median)
    printf '   %-34s %8.2f %9.0f %12s\n' "$way" "$wall" "$(awk -v w="$wall" 'BEGIN { print 1024 / w }')" \
      "$([ "$way" = direct ] && echo - || printf '%.2f' "$cpu")"
  done
  rm -f "$www/gib.bin"
  start_relay "${base##*:}" "$delay"
fi

if [[ $cases == *[ach]* ]]; then
  make_small small "$small_files" >"$work/small.info"
fi

# ------------------------------------------------------------------ a
if [[ $cases == *a* ]]; then
  echo
  echo "== a. fresh install of $small_files small files over the link: round trip $rtt_ms ms, rate not capped; $(load)"
  cat "$work/small.info"
  download_contenders small "$relay_base"
  run_rows fresh "$(ideal_seconds "$(set_bytes small)" "")"
fi

# ------------------------------------------------------------------ h
if [[ $cases == *h* ]]; then
  echo
  echo "== h. fresh install of $small_files small files over HTTPS with HTTP/2 over the link: round trip $rtt_ms ms," \
    "rate not capped; $(load)"
  cat "$work/small.info"
  start_relay "$tls_port" "$(awk -v r="$rtt_ms" 'BEGIN { print r / 2 }')"
  tls_base="https://127.0.0.1:$relay_port"
  awk -v base="$tls_base/small" -v out="$work/out" '{ printf "url = \"%s/%s\"\noutput = \"%s/%s\"\n", base, $0, out, $0 }' \
    "$work/small.list" >"$work/small.tls.curl"
  clear_contenders
  add "curl --parallel --parallel-max 100 (HTTP/2)" \
    "curl -sS --fail --cacert $work/tls/cert.pem --create-dirs --parallel --parallel-max 100 -K $work/small.tls.curl"
  add "tervane-patch --full" \
    "SSL_CERT_FILE=$work/tls/cert.pem $patch_bin --full --manifest $tls_base/small/manifest.json $client"
  if [ -n "${BEFORE_BIN:-}" ]; then
    add "tervane-patch --full (before)" \
      "SSL_CERT_FILE=$work/tls/cert.pem $BEFORE_BIN --full --manifest $tls_base/small/manifest.json $client"
  fi
  add "curl --http1.1 --parallel --parallel-max 16" \
    "curl -sS --fail --http1.1 --cacert $work/tls/cert.pem --create-dirs --parallel --parallel-max 16 -K $work/small.tls.curl"
  run_rows fresh ""
  start_relay "${base##*:}" "$(awk -v r="$rtt_ms" 'BEGIN { print r / 2 }')"
fi

# ------------------------------------------------------------------ b, d
if [[ $cases == *[bd]* ]]; then
  make_large large >"$work/large.info"
fi
if [[ $cases == *b* ]]; then
  echo
  echo "== b. fresh install of $large_files x $large_mib MiB over the link: round trip $rtt_ms ms, rate $rate; $(load)"
  cat "$work/large.info"
  if link_cap "$relay_port" "$rate"; then
    download_contenders large "$relay_base"
    run_rows fresh "$(ideal_seconds "$(set_bytes large)" "$rate")"
    link_uncap
  else
    echo "   skipped: the rate cannot be capped here (run as root)"
  fi
fi

# ------------------------------------------------------------------ c
if [[ $cases == *c* ]]; then
  echo
  echo "== c. fresh install of $small_files small files on loopback; $(load)"
  cat "$work/small.info"
  download_contenders small "$base"
  run_rows fresh ""
fi

# ------------------------------------------------------------------ d
if [[ $cases == *d* ]]; then
  echo
  echo "== d. fresh install of $large_files x $large_mib MiB on loopback; $(load)"
  cat "$work/large.info"
  download_contenders large "$base"
  run_rows fresh ""
fi
rm -rf "$www/large"

# ------------------------------------------------------------------ w
if [[ $cases == *w* ]]; then
  echo
  echo "== w. fresh install of 1 x $window_mib MiB over the link: round trip $rtt_ms ms, window $window per" \
    "connection, rate not capped; $(load)"
  mkdir -p "$www/one/data" "$www/one/system"
  head -c $((window_mib * 1048576)) < <(content_stream) >"$www/one/data/world.pak"
  echo "the game" >"$www/one/system/drellik.exe"  # every manifest publishes the game
  publish one
  window_bytes=$(awk -v w="$window" 'BEGIN { n = w + 0; u = substr(w, length(w)); print n * (u == "M" ? 1048576 : u == "K" ? 1024 : 1) }')
  bytes=$(set_bytes one)
  one_stream=$(awk -v b="$bytes" -v w="$window_bytes" -v r="$rtt_ms" 'BEGIN { printf "%.2f", b / w * r / 1000 }')
  echo "   one connection carries at most a window per round trip: $one_stream s for the file"
  start_relay "${base##*:}" "$(awk -v r="$rtt_ms" 'BEGIN { print r / 2 }')" "$window"
  clear_contenders
  args="--full --manifest $relay_base/one/manifest.json $client"
  add "tervane-patch --full (ranges)" "$patch_bin $args"
  add "tervane-patch --full (one stream)" "$patch_bin --test-ranges 1 $args"
  add "curl (one stream)" "curl -sS --fail --create-dirs -o $work/out/data/world.pak $relay_base/one/data/world.pak"
  add "aria2c -x4 -s4" "aria2c -q -x4 -s4 -k1M --file-allocation=none --auto-save-interval=0 \
--auto-file-renaming=false --allow-overwrite=true --summary-interval=0 -d $work/out -o data/world.pak \
$relay_base/one/data/world.pak"
  run_rows fresh "$(awk -v b="$bytes" -v w="$window_bytes" -v r="$rtt_ms" \
    'BEGIN { printf "%.3f", b / (4 * w) * r / 1000 + r / 1000 }')" "ideal: bytes / (4 x window / RTT) + RTT"
  rm -rf "$www/one"
  start_relay "${base##*:}" "$(awk -v r="$rtt_ms" 'BEGIN { print r / 2 }')"
fi

# ------------------------------------------------------------------ m
if [[ $cases == *m* ]]; then
  echo
  echo "== m. fresh install of $mixed_files small files and 1 x $window_mib MiB in the middle of the plan over the" \
    "link: round trip $rtt_ms ms, window $window per connection, rate not capped; $(load)"
  dirs=$((mixed_files / 50 + 1))
  small_client "$www/mixed" "$((mixed_files - 1))" 4096 1024 8192 "$dirs"
  # After the small files of the folders before it, before those after it.
  head -c $((window_mib * 1048576)) < <(content_stream) >"$www/mixed/data/d$(printf %03d $((dirs / 2)))/world.pak"
  publish mixed
  window_bytes=$(awk -v w="$window" 'BEGIN { n = w + 0; u = substr(w, length(w)); print n * (u == "M" ? 1048576 : u == "K" ? 1024 : 1) }')
  echo "   one connection carries the large file in" \
    "$(awk -v b="$((window_mib * 1048576))" -v w="$window_bytes" -v r="$rtt_ms" 'BEGIN { printf "%.2f", b / w * r / 1000 }') s;" \
    "four in a quarter of that"
  start_relay "${base##*:}" "$(awk -v r="$rtt_ms" 'BEGIN { print r / 2 }')" "$window"
  download_contenders mixed "$relay_base"
  run_rows fresh ""
  rm -rf "$www/mixed"
  start_relay "${base##*:}" "$(awk -v r="$rtt_ms" 'BEGIN { print r / 2 }')"
fi

# ------------------------------------------------------------------ e
writer_pid=
start_writer() {
  # Rewrites the same 1 GiB again and again (the pages stay dirty until the
  # kernel writes them back), starting 2 s before the timed run.
  (
    trap 'kill "$dd_pid" 2>/dev/null; exit 0' TERM
    while :; do
      dd if=/dev/zero of="$work/noise" bs=1M count=1024 conv=notrunc status=none &
      dd_pid=$!
      wait "$dd_pid" || true
    done
  ) &
  writer_pid=$!
  sleep 2
}
stop_writer() {
  if [ -n "$writer_pid" ]; then stop_process "$writer_pid"; writer_pid=; fi
  rm -f "$work/noise"
}

if [[ $cases == *e* ]]; then
  echo
  echo "== e. fresh install of $durable_files small files on loopback, with and without dd writing" \
    "1 GiB again and again on the same file system; $(load)"
  if [[ $cases == *[ac]* ]] && [ "$durable_files" = "$small_files" ]; then
    cat "$work/small.info"
  else
    rm -rf "$www/small"
    make_small small "$durable_files"
  fi
  clear_contenders
  args="--full --manifest $base/small/manifest.json $client"
  curl_small="curl -sS --fail --create-dirs --parallel --parallel-max 16 -K $work/small.curl"
  awk -v base="$base/small" -v out="$work/out" '{ printf "url = \"%s/%s\"\noutput = \"%s/%s\"\n", base, $0, out, $0 }' \
    "$work/small.list" >"$work/small.curl"
  add "tervane-patch --full" "$patch_bin $args"
  add "tervane-patch --full, dd writing" "$patch_bin $args" start_writer stop_writer
  if [ -n "${BEFORE_BIN:-}" ]; then
    add "tervane-patch --full (before)" "$BEFORE_BIN $args"
    add "tervane-patch --full (before), dd writing" "$BEFORE_BIN $args" start_writer stop_writer
  fi
  add "curl --parallel -K (never syncs)" "$curl_small"
  add "curl --parallel -K (never syncs), dd writing" "$curl_small" start_writer stop_writer
  run_rows fresh ""
fi
