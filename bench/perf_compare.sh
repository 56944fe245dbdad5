#!/usr/bin/env bash
# Prints the patcher's performance figures next to their yardsticks, on this
# machine, with nginx on a loopback port serving the files:
#   1. full check of an up-to-date client (CHECK_FILES files, about CHECK_MIB
#      MiB, page cache warm) against `tervane-manifest --jobs N` (N = hardware
#      threads) on the same folder and a serial `openssl dgst -sha256`;
#   2. fresh install of LARGE_FILES files of LARGE_MIB MiB against `curl -o`
#      of the same files;
#   3. fresh install of SMALL_FILES small files against `curl -K` of the same
#      list, and `aria2c` with its default settings when it is installed;
#   4. no-op quick check with a manifest of MANIFEST_ENTRIES entries: time and
#      peak memory against `python3 -c json.load` of the same file and `curl`
#      fetching it;
#   5. `--full` over the small files of row 3 against a serial `openssl dgst`;
#   6. peak memory while downloading one file of BIG_MIB MiB, and a no-op run
#      on a tiny client against `curl` fetching its manifest.
#
# Every figure is the median of RUNS runs. Within a row the commands take
# turns, run by run, so that load from other programs on the machine falls on
# all of them alike; compare the ratios of one run, not figures of different
# runs. The load average is printed with each row. The script never fails on
# a figure, only when a tool is missing or a result is wrong.
#
# Environment (defaults in brackets):
#   RUNS [3]  CHECK_FILES [3000]  CHECK_MIB [2048]  LARGE_FILES [8]
#   LARGE_MIB [128]  SMALL_FILES [20000]  SMALL_KIB [4.4, the mean size]
#   MANIFEST_ENTRIES [1000000]  BIG_MIB [1024]  ROWS ["1 2 3 4 5 6"]
#   PATCH_BIN, MANIFEST_BIN   use these tools instead of building the release
#                             preset of this checkout
#   BASELINE                  another tervane-patch (an earlier build) to time
#                             beside PATCH_BIN in every row: before and after
#                             in one run
#   TMPDIR                    where the data is made (removed at the end)
#
#   RUNS=1 CHECK_MIB=256 CHECK_FILES=500 SMALL_FILES=2000 MANIFEST_ENTRIES=100000 \
#     BIG_MIB=256 bash bench/perf_compare.sh      # a quick look
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${RUNS:-3}
check_files=${CHECK_FILES:-3000}
check_mib=${CHECK_MIB:-2048}
large_files=${LARGE_FILES:-8}
large_mib=${LARGE_MIB:-128}
small_files=${SMALL_FILES:-20000}
small_kib=${SMALL_KIB:-4.4}
manifest_entries=${MANIFEST_ENTRIES:-1000000}
big_mib=${BIG_MIB:-1024}
rows=" ${ROWS:-1 2 3 4 5 6} "
jobs=$(nproc)
python=/usr/bin/python3

source bench/lib/tools.sh
bench_tools
bench_require "$manifest_bin"
baseline=${BASELINE:-}
bench_require ${baseline:+"$baseline"} /usr/sbin/nginx curl openssl /usr/bin/time "$python"
aria2=$(command -v aria2c || true)

source bench/lib/nginx.sh
bench_work tervane-perf
mkdir -p "$work/res"

# ---------------------------------------------------------------- measuring

# timed NAME COMMAND...: runs the command once (output discarded) and appends
# "WALL_MS CPU_MS RSS_KIB" to the results of NAME. Wall time is taken by this
# shell in microseconds (GNU time gives only hundredths); CPU is user + system
# time of the command and its children; RSS is the largest resident set among
# them.
timed() {
  local name=$1 start end
  shift
  start=$EPOCHREALTIME
  if ! /usr/bin/time -f '%U %S %M' -o "$work/time.out" "$@" >/dev/null 2>"$work/cmd.err"; then
    echo "command failed: $*" >&2
    tail -n 20 "$work/cmd.err" >&2
    exit 1
  fi
  end=$EPOCHREALTIME
  tail -n 1 "$work/time.out" | awk -v s="$start" -v e="$end" \
    '{ printf "%d %d %d\n", (e - s) * 1000 + 0.5, ($1 + $2) * 1000 + 0.5, $3 }' >>"$work/res/$name"
}

# median NAME FIELD: the median of one field (1 wall, 2 CPU, 3 RSS) of NAME.
median() {
  awk -v f="$2" '{ print $f }' "$work/res/$1" | sort -n |
    awk '{ v[NR] = $1 } END { if (NR == 0) print 0; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%d\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# row_runs PREPARE NAME1 CMD1 NAME2 CMD2 ...: RUNS rounds; in each, every
# command is timed once, in turn, after PREPARE (a function, given the NAME)
# has run untimed. Each CMD is the name of an array holding the command. Each
# round starts one command further on, so none is always first or last.
row_runs() {
  local prepare=$1 round i k n
  shift
  local -a pairs=("$@")
  n=$((${#pairs[@]} / 2))
  for ((round = 0; round < runs; round++)); do
    for ((k = 0; k < n; k++)); do
      i=$((2 * ((k + round) % n)))
      local -n cmd=${pairs[i + 1]}
      "$prepare" "${pairs[i]}"
      timed "${pairs[i]}" "${cmd[@]}"
      unset -n cmd
    done
  done
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
load() { cut -d' ' -f1-3 /proc/loadavg; }
met() { awk -v r="$1" -v g="$2" 'BEGIN { if (r == "n/a") print "n/a"; else if (r <= g) print "met"; else print "missed" }'; }

# line LABEL NAME: one line of figures.
line() {
  printf "  %-40s %7d ms %7d ms %8s MiB\n" "$1" "$(median "$2" 1)" "$(median "$2" 2)" "$(mib "$(median "$2" 3)")"
}
header() {
  rm -f "$work/res/"*
  echo
  echo "== $1"
  echo "   load average $(load); $runs runs per figure, medians"
  printf "  %-40s %10s %10s %12s\n" "" "wall" "CPU" "peak RSS"
}
# compare LABEL NAME YARDSTICK_NAME GOAL: the wall-clock ratio and its goal.
compare() {
  local r
  r=$(ratio "$(median "$2" 1)" "$(median "$3" 1)")
  if [ -n "$4" ]; then
    printf "  %-52s %s (goal <= %s: %s)\n" "$1" "$r" "$4" "$(met "$r" "$4")"
  else
    printf "  %-52s %s\n" "$1" "$r"
  fi
}
# before_after NAME_AFTER NAME_BEFORE: how the baseline compares, when given.
before_after() {
  [ -n "$baseline" ] || return 0
  printf "  %-52s %s (wall), %s (CPU)\n" "baseline / patcher" "$(ratio "$(median "$2" 1)" "$(median "$1" 1)")" \
    "$(ratio "$(median "$2" 2)" "$(median "$1" 2)")"
}

noop() { :; }

# ---------------------------------------------------------------- data

# make_tree DIR COUNT MEAN_KIB BIG_FIRST_KIB: COUNT files of random content
# beneath DIR, sizes spread evenly between 1 byte and twice the mean, in 100
# folders; the first is system/drellik.exe of BIG_FIRST_KIB KiB (or of the
# spread when 0). Made in one process, from one pool of random bytes.
make_tree() {
  "$python" - "$@" <<'EOF'
import os, sys
root, count, mean_kib, first_kib = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
pool = os.urandom(8 << 20)
mean = mean_kib * 1024
def write(path, size, seed):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        off = (seed * 7919) % (len(pool) // 2)
        while size > 0:
            n = min(size, len(pool) - off)
            f.write(pool[off:off + n])
            size -= n
            off = 0
for i in range(count):
    size = max(1, int(2 * mean * (((i * 7919) % 1000) + 0.5) / 1000))
    if i == 0:
        path = "system/drellik.exe"
        if first_kib > 0:
            size = first_kib * 1024
    elif i % 50 == 0:
        path = f"system/s{i}.dll"
    else:
        path = f"data/d{i % 100}/f{i}.bin"
    write(os.path.join(root, path), size, i)
EOF
}

# make_big DIR COUNT MIB: COUNT files of MIB MiB each.
make_big() {
  "$python" - "$@" <<'EOF'
import os, sys
root, count, mib = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
pool = os.urandom(16 << 20)
names = ["system/drellik.exe"] + [f"data/part{i}.pak" for i in range(1, count)]
for i, name in enumerate(names[:count]):
    path = os.path.join(root, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        left = mib << 20
        off = (i * 104729) % (len(pool) // 2)
        while left > 0:
            n = min(left, len(pool) - off)
            f.write(pool[off:off + n])
            left -= n
            off = 0
EOF
}

# ---------------------------------------------------------------- nginx

www=$work/www
mkdir -p "$www"
start_nginx "$www"

# up_to_date URL DIR: fails unless a full check of DIR finds nothing to download.
up_to_date() {
  local log
  log=$("$patch_bin" --full --manifest "$1" "$2" 2>&1) || { echo "$log" >&2; return 1; }
  case $log in
    *"client matches the manifest; 0 downloads"*) return 0 ;;
    *) echo "$log" >&2; return 1 ;;
  esac
}

# A list of the files under DIR, NUL-separated, for openssl through xargs.
list_files() { (cd "$1" && find . -type f ! -path './.launcher-patch/*' -print0) >"$2"; }
# openssl_serial DIR LIST: the command that hashes the listed files one by one.
openssl_serial() { printf '%s\0' bash -c 'cd "$1" && xargs -0 openssl dgst -sha256 <"$2"' _ "$1" "$2"; }

echo "== machine: $jobs hardware threads, $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo)," \
  "load average $(load)"
echo "   patcher: $patch_bin${baseline:+; baseline: $baseline}"
echo "   aria2c: ${aria2:-not installed (scripts/setup installs it)}"

# ---------------------------------------------------------------- 1. full check
if [[ $rows == *" 1 "* ]]; then
  dir=$www/check
  make_tree "$dir" "$check_files" "$(awk -v m="$check_mib" -v n="$check_files" 'BEGIN { print m * 1024 / n }')" 0
  make_manifest check
  list_files "$dir" "$work/check.list"
  up_to_date "$base/check.json" "$dir" || { echo "the check client is not up to date" >&2; exit 1; }
  openssl_serial "$dir" "$work/check.list" >/dev/null  # warms the page cache
  bytes=$(du -sb --apparent-size "$dir" | cut -f1)
  header "1. full check of an up-to-date client: $check_files files, $((bytes / 1048576)) MiB, page cache warm"
  c_patch=("$patch_bin" --full --manifest "$base/check.json" "$dir")
  c_before=(${baseline:+"$baseline"} --full --manifest "$base/check.json" "$dir")
  c_manifest=("$manifest_bin" --jobs "$jobs" "$dir")
  mapfile -d '' c_openssl < <(openssl_serial "$dir" "$work/check.list")
  row_runs noop patch c_patch ${baseline:+before c_before} manifest c_manifest openssl c_openssl
  line "tervane-patch --full" patch
  [ -z "$baseline" ] || line "baseline tervane-patch --full" before
  line "tervane-manifest --jobs $jobs" manifest
  line "openssl dgst -sha256, serial" openssl
  compare "patcher / tervane-manifest --jobs $jobs" patch manifest 1.10
  compare "patcher / openssl serial (about 0.55 on two cores)" patch openssl ""
  before_after patch before
  rm -rf "$dir" "$www/check.json"
fi

out=$work/out
fresh() { rm -rf "$out"; sync; }

# ---------------------------------------------------------------- 2. large files
if [[ $rows == *" 2 "* ]]; then
  dir=$www/large
  make_big "$dir" "$large_files" "$large_mib"
  make_manifest large
  fresh
  "$patch_bin" --full --manifest "$base/large.json" "$out" 2>/dev/null
  up_to_date "$base/large.json" "$out" || { echo "the patcher's install is not up to date" >&2; exit 1; }
  header "2. fresh install of $large_files files of $large_mib MiB from nginx on loopback"
  c_patch=("$patch_bin" --full --manifest "$base/large.json" "$out")
  c_before=(${baseline:+"$baseline"} --full --manifest "$base/large.json" "$out")
  c_curl=(curl -sS --fail --create-dirs)
  while IFS= read -r -d '' p; do c_curl+=(-o "$out/$p" "$base/large/$p"); done < <(cd "$dir" && find . -type f -printf '%P\0')
  row_runs fresh patch c_patch ${baseline:+before c_before} curl c_curl
  line "tervane-patch --full" patch
  [ -z "$baseline" ] || line "baseline tervane-patch --full" before
  line "curl -o, the same files" curl
  compare "patcher / curl -o" patch curl 1.10
  before_after patch before
  fresh
  rm -rf "$dir" "$www/large.json"
fi

# ---------------------------------------------------------------- 3. small files
small_client=$work/small-client
if [[ $rows == *" 3 "* || $rows == *" 5 "* ]]; then
  dir=$www/small
  make_tree "$dir" "$small_files" "$small_kib" 0
  make_manifest small
  small_bytes=$(du -sb --apparent-size "$dir" | cut -f1)
  # The patcher's own install is checked, and kept for row 5.
  rm -rf "$small_client"
  "$patch_bin" --full --manifest "$base/small.json" "$small_client" 2>/dev/null
  up_to_date "$base/small.json" "$small_client" || { echo "the small-file install is not up to date" >&2; exit 1; }
fi
if [[ $rows == *" 3 "* ]]; then
  : >"$work/small.curl"
  : >"$work/small.aria2"
  while IFS= read -r -d '' p; do
    printf 'url = "%s"\noutput = "%s"\n' "$base/small/$p" "$out/$p" >>"$work/small.curl"
    printf '%s\n  out=%s\n' "$base/small/$p" "$p" >>"$work/small.aria2"
  done < <(cd "$dir" && find . -type f -printf '%P\0')
  header "3. fresh install of $small_files small files, $((small_bytes / 1048576)) MiB"
  c_patch=("$patch_bin" --full --manifest "$base/small.json" "$out")
  c_before=(${baseline:+"$baseline"} --full --manifest "$base/small.json" "$out")
  c_curl=(curl -sS --fail --create-dirs -K "$work/small.curl")
  c_aria=("${aria2:-true}" --no-conf -q -i "$work/small.aria2" -d "$out")
  row_runs fresh patch c_patch ${baseline:+before c_before} curl c_curl ${aria2:+aria c_aria}
  line "tervane-patch --full" patch
  [ -z "$baseline" ] || line "baseline tervane-patch --full" before
  line "curl -K, the same list" curl
  [ -z "$aria2" ] || line "aria2c, default settings" aria
  compare "patcher / curl -K" patch curl 1.50
  [ -z "$aria2" ] || compare "patcher / aria2c" patch aria 1.00
  before_after patch before
  fresh
fi

# ---------------------------------------------------------------- 5. --full, small files
if [[ $rows == *" 5 "* ]]; then
  list_files "$small_client" "$work/small.list"
  mapfile -d '' c_openssl < <(openssl_serial "$small_client" "$work/small.list")
  "${c_openssl[@]}" >/dev/null  # warms the page cache
  header "5. --full over an up-to-date client of $small_files small files, page cache warm"
  c_patch=("$patch_bin" --full --manifest "$base/small.json" "$small_client")
  c_before=(${baseline:+"$baseline"} --full --manifest "$base/small.json" "$small_client")
  row_runs noop patch c_patch ${baseline:+before c_before} openssl c_openssl
  line "tervane-patch --full" patch
  [ -z "$baseline" ] || line "baseline tervane-patch --full" before
  line "openssl dgst -sha256, serial" openssl
  compare "patcher / openssl serial" patch openssl 1.00
  before_after patch before
fi
rm -rf "$small_client" "$www/small" "$www/small.json"

# ---------------------------------------------------------------- 4. large manifest
if [[ $rows == *" 4 "* ]]; then
  huge_client=$work/huge-client
  # A client of a few system files and a manifest that also lists
  # MANIFEST_ENTRIES - 10 data files the quick check does not look at.
  "$python" - "$www/huge.json" "$huge_client" "$base/huge" "$manifest_entries" <<'PY'
import hashlib, json, os, sys
manifest, client, base, entries = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
with open(manifest, "w") as out:
    out.write('{\n  "version": "bench",\n  "baseUrl": %s,\n  "files": [\n' % json.dumps(base))
    for i in range(entries):
        if i < 10:
            path = "system/drellik.exe" if i == 0 else f"system/s{i}.dll"
            content = (path * 100).encode()
            os.makedirs(os.path.join(client, "system"), exist_ok=True)
            with open(os.path.join(client, path), "wb") as f:
                f.write(content)
            size, digest = len(content), hashlib.sha256(content).hexdigest()
        else:
            path = f"data/d{i % 1000:03d}/f{i:07d}.bin"
            size, digest = 1000 + (i * 7919) % 100000, hashlib.sha256(path.encode()).hexdigest()
        sep = ",\n" if i + 1 < entries else "\n"
        out.write('    {"path": %s, "size": %d, "sha256": "%s"}%s' % (json.dumps(path), size, digest, sep))
    out.write("  ]\n}\n")
PY
  log=$("$patch_bin" --manifest "$base/huge.json" "$huge_client" 2>&1) || { echo "$log" >&2; exit 1; }
  case $log in *"client matches the manifest; 0 downloads"*) ;; *) echo "$log" >&2; exit 1 ;; esac
  header "4. no-op quick check, manifest of $manifest_entries entries ($(($(stat -c %s "$www/huge.json") / 1048576)) MiB)"
  c_patch=("$patch_bin" --manifest "$base/huge.json" "$huge_client")
  c_before=(${baseline:+"$baseline"} --manifest "$base/huge.json" "$huge_client")
  c_python=("$python" -c 'import json, sys; json.load(open(sys.argv[1], "rb"))' "$www/huge.json")
  c_curl=(curl -sS --fail -o /dev/null "$base/huge.json")
  row_runs noop patch c_patch ${baseline:+before c_before} python c_python curl c_curl
  line "tervane-patch (quick check)" patch
  [ -z "$baseline" ] || line "baseline tervane-patch" before
  line "python3 json.load of the file" python
  line "curl of the manifest" curl
  printf "  %-52s %s ms (goal < 2000: %s), %s MiB (goal < 400: %s)\n" "patcher" "$(median patch 1)" \
    "$(met "$(median patch 1)" 2000)" "$(mib "$(median patch 3)")" "$(met "$(median patch 3)" $((400 * 1024)))"
  compare "patcher / python3 json.load" patch python ""
  compare "patcher / curl" patch curl ""
  before_after patch before
  rm -rf "$huge_client" "$www/huge.json"
fi

# ---------------------------------------------------------------- 6. memory, tiny client
if [[ $rows == *" 6 "* ]]; then
  dir=$www/big
  make_big "$dir" 1 "$big_mib"
  make_manifest big
  header "6. peak memory while downloading one file of $big_mib MiB"
  c_patch=("$patch_bin" --full --manifest "$base/big.json" "$out")
  c_before=(${baseline:+"$baseline"} --full --manifest "$base/big.json" "$out")
  c_curl=(curl -sS --fail --create-dirs -o "$out/system/drellik.exe" "$base/big/system/drellik.exe")
  row_runs fresh patch c_patch ${baseline:+before c_before} curl c_curl
  line "tervane-patch --full" patch
  [ -z "$baseline" ] || line "baseline tervane-patch --full" before
  line "curl -o" curl
  printf "  %-52s %s MiB (goal < 32: %s)\n" "patcher peak RSS" "$(mib "$(median patch 3)")" \
    "$(met "$(median patch 3)" $((32 * 1024)))"
  fresh
  rm -rf "$dir" "$www/big.json"

  mkdir -p "$www/tiny/system"
  printf 'tiny client\n' >"$www/tiny/system/drellik.exe"
  make_manifest tiny
  tiny_client=$work/tiny-client
  "$patch_bin" --manifest "$base/tiny.json" "$tiny_client" 2>/dev/null
  runs=$((runs * 5))
  header "6b. no-op run on a tiny client (one file)"
  c_patch=("$patch_bin" --manifest "$base/tiny.json" "$tiny_client")
  c_before=(${baseline:+"$baseline"} --manifest "$base/tiny.json" "$tiny_client")
  c_curl=(curl -sS --fail -o /dev/null "$base/tiny.json")
  row_runs noop patch c_patch ${baseline:+before c_before} curl c_curl
  line "tervane-patch (quick check)" patch
  [ -z "$baseline" ] || line "baseline tervane-patch" before
  line "curl of its manifest" curl
  compare "patcher / curl" patch curl 1.30
  before_after patch before
fi
