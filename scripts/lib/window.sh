# Shared by scripts/demo, tests/app/window_e2e.sh and tests/app/window_wine.sh:
# a demo game client, its publication on a local nginx, a launcher built
# against it (Linux, or Windows to run under Wine), an X display, a Wine
# prefix, and the few xdotool moves that drive the launcher window.
#
# Source it from bash with `set -euo pipefail`. Every process started here is
# recorded in window_pids; window_cleanup (install it as an EXIT trap) runs
# the clean-up steps registered in window_cleanups (newest first), stops the
# processes in reverse order and removes the scratch folder.

window_repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
window_pids=()
window_cleanups=()
window_scratch=""

# Button centres in window coordinates (the window is 900 x 520 and not
# resizable, so they do not move).
window_full_check_xy=(425 357)
window_check_xy=(275 357)
window_start_xy=(600 357)
window_close_xy=(868 21)

window_say() { printf '%s\n' "$*" >&2; }
window_die() { printf 'error: %s\n' "$*" >&2; exit 1; }

window_cleanup() {
  local i pid
  for ((i = ${#window_cleanups[@]} - 1; i >= 0; i--)); do
    eval "${window_cleanups[i]}" || true
  done
  window_cleanups=()
  for ((i = ${#window_pids[@]} - 1; i >= 0; i--)); do
    pid=${window_pids[i]}
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${window_pids[@]}"; do
    for _ in 1 2 3 4 5 6 7 8 9 10; do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.2
    done
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  window_pids=()
  if [ -n "$window_scratch" ] && [ -z "${TERVANE_KEEP_SCRATCH:-}" ]; then
    rm -rf "$window_scratch"
  fi
}

# A scratch folder for everything below (window_scratch).
window_make_scratch() {
  window_scratch=$(mktemp -d "${TMPDIR:-/tmp}/tervane-$1.XXXXXX")
}

# A TCP port on 127.0.0.1 that is free right now.
window_free_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

# Waits up to $1 seconds for the command that follows to succeed.
window_wait_for() {
  local seconds=$1
  shift
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}

# The window tests' checks: window_check DESCRIPTION COMMAND... runs the
# command and prints "ok" or "FAIL" with the description, counting failures;
# window_checks_done NAME LOG ends the test: with the launcher's log and
# status 1 when a check failed.
window_failures=0
window_check() {
  local what=$1
  shift
  if "$@"; then
    printf 'ok    %s\n' "$what"
  else
    printf 'FAIL  %s\n' "$what"
    window_failures=$((window_failures + 1))
  fi
}

window_checks_done() {
  local name=$1 log=$2
  if [ "$window_failures" -gt 0 ]; then
    printf '\n%d check(s) failed; the launcher log:\n' "$window_failures" >&2
    cat "$log" >&2
    exit 1
  fi
  printf '%s: all checks passed\n' "$name"
}

# Waits up to $2 seconds (default 10) for the child process $1 to end and
# leaves its exit status, or "timeout", in window_exit_status. (Not run in a
# subshell: only this shell can collect its children's status.)
window_wait_exit() {
  local pid=$1 seconds=${2:-10}
  window_exit_status=0
  if ! window_wait_for "$seconds" bash -c "! kill -0 $pid 2>/dev/null"; then
    window_exit_status=timeout
    return 0
  fi
  wait "$pid" || window_exit_status=$?
}

# Whether every file of the published client $1, but what publishing adds
# beside it (the manifest, its compressed copy and signature, the block
# indexes), is in the folder $2 with the same bytes.
window_same_client() {
  local client=$1 game=$2 file
  while IFS= read -r -d '' file; do
    file=${file#"$client"/}
    case $file in
      manifest.json | manifest.json.gz | manifest.json.minisig | .launcher-blocks/*) continue ;;
    esac
    cmp -s "$client/$file" "$game/$file" || return 1
  done < <(find "$client" -type f -print0)
}

# The demo client in $1: a few data files and a stand-in system/drellik.exe
# that records its arguments and working folder in $TERVANE_STAND_IN_RECORD (or
# beside itself) and ends at once: a shell script, or the Windows program $2
# when given (see window_build_windows_game).
window_make_client() {
  local dir=$1 windows_game=${2:-}
  mkdir -p "$dir/system" "$dir/data/maps" "$dir/data/music"
  if [ -n "$windows_game" ]; then
    cp "$windows_game" "$dir/system/drellik.exe"
  else
    cat >"$dir/system/drellik.exe" <<'EOF'
#!/bin/sh
# Stand-in for the game: notes how it was started, then ends.
record=${TERVANE_STAND_IN_RECORD:-$(dirname "$0")/started.txt}
{
  printf 'argc=%s\n' "$#"
  for arg in "$@"; do printf 'arg=%s\n' "$arg"; done
  printf 'cwd=%s\n' "$(pwd -P)"
} >"$record.tmp" && mv "$record.tmp" "$record"
EOF
    chmod 755 "$dir/system/drellik.exe"
  fi
  printf 'tervane demo client\n' >"$dir/readme.txt"
  printf '[engine]\nrenderer = opengl\n' >"$dir/system/engine.ini"
  head -c 3145728 /dev/urandom >"$dir/data/maps/harbour.map"
  head -c 1572864 /dev/urandom >"$dir/data/maps/catacombs.map"
  head -c 786432 /dev/urandom >"$dir/data/music/theme.ogg"
}

# Builds (release settings) tervane-launcher and tervane-manifest in build
# folder $1 with manifest URL $2 and the manifest's public key $3 (the key
# line of a minisign .pub file; none: the manifest is not signed).
window_build() {
  local build_dir=$1 url=$2 keys=${3:-}
  cmake --preset release -B "$build_dir" \
    -DTERVANE_BUILD_TESTS=OFF -DTERVANE_BUILD_BENCH=OFF \
    -DTERVANE_MANIFEST_URL="$url" -DTERVANE_MANIFEST_KEYS="$keys" >"$window_scratch/configure.log" 2>&1 ||
    { cat "$window_scratch/configure.log" >&2; window_die "configure failed"; }
  cmake --build "$build_dir" --target tervane-launcher tervane-manifest -j "$(nproc 2>/dev/null || echo 2)"
}

# The Windows stand-in game (tests/support/stand_in/game_stand_in.cpp, the
# launch test's), built with mingw-w64 as $1, a program without a console: it
# records its arguments, its working folder and its own folder in
# %TERVANE_STAND_IN_RECORD% (a Windows path) or beside itself.
window_build_windows_game() {
  local out=$1
  x86_64-w64-mingw32-g++-posix -std=c++20 -O1 -Wall -Wextra -static -mwindows \
    -o "$out" "$window_repo/tests/support/stand_in/game_stand_in.cpp" -lshell32
}

# Builds tervane-launcher.exe for manifest URL $2 in the configured Windows
# build tree $1 (scripts/test-windows's build/windows) and copies it to $3.
# The URL is a constant of the build, so the tree is configured with it for
# this one build; only the few files that hold the build's constants are
# compiled again. Afterwards the tree gets its own URL back, and its launcher
# is put back as it was, so the tree never keeps a launcher for the test
# server (also when the caller is interrupted: a clean-up step).
window_build_windows_launcher() {
  local build_dir=$1 url=$2 out=$3 cache exe saved own_url
  cache="$build_dir/CMakeCache.txt"
  exe="$build_dir/src/app/tervane-launcher.exe"
  [ -f "$cache" ] || window_die "$build_dir is not a configured build tree"
  own_url=$(sed -n 's/^TERVANE_MANIFEST_URL:[A-Z]*=//p' "$cache")
  [ -n "$own_url" ] || window_die "no TERVANE_MANIFEST_URL in $cache"
  saved="$window_scratch/tree-launcher.exe"
  rm -f "$saved"
  [ ! -f "$exe" ] || cp -p "$exe" "$saved"
  window_cleanups+=("window_restore_windows_tree $(printf '%q %q %q' "$build_dir" "$own_url" "$saved")")
  local built=0
  if cmake -B "$build_dir" -DTERVANE_MANIFEST_URL="$url" >"$window_scratch/configure.log" 2>&1; then
    cmake --build "$build_dir" --target tervane-launcher -j "$(nproc 2>/dev/null || echo 2)" &&
      cp "$exe" "$out" && built=1
  else
    cat "$window_scratch/configure.log" >&2
  fi
  unset 'window_cleanups[${#window_cleanups[@]}-1]'
  window_restore_windows_tree "$build_dir" "$own_url" "$saved" || return 1
  [ "$built" -eq 1 ]
}

# Gives Windows build tree $1 back its manifest URL $2 and its launcher $3
# (with its time stamp, so the next build of the tree still compiles the
# files that hold the URL again and relinks).
window_restore_windows_tree() {
  local build_dir=$1 url=$2 saved=$3
  cmake -B "$build_dir" -DTERVANE_MANIFEST_URL="$url" >"$window_scratch/configure.log" 2>&1 ||
    { cat "$window_scratch/configure.log" >&2; window_say "could not give $build_dir its manifest URL back"; return 1; }
  if [ -f "$saved" ]; then
    cp -p "$saved" "$build_dir/src/app/tervane-launcher.exe"
  else
    rm -f "$build_dir/src/app/tervane-launcher.exe"
  fi
}

# A fresh Wine prefix in $1 with a wineserver kept running until the clean-up
# (exports WINEPREFIX and WINEDEBUG).
window_start_wine() {
  export WINEPREFIX=$1 WINEDEBUG=-all
  mkdir -p "$WINEPREFIX"
  window_cleanups+=("WINEPREFIX=$(printf '%q' "$WINEPREFIX") wineserver -k 2>/dev/null")
  wineserver -p >/dev/null 2>&1
  wine wineboot </dev/null >/dev/null 2>&1
}

# The Windows path of Linux path $1 (Wine's drive Z: is the root).
window_windows_path() {
  local path
  path=$(realpath -m "$1")
  printf 'Z:%s\n' "${path//\//\\}"
}

# nginx serving $1 on a free loopback port: sets window_nginx_port. With $2
# (an nginx rate such as 256k) every response is sent at most that fast, so a
# download lasts long enough to be watched.
window_start_nginx() {
  local root=$1 rate=${2:-} prefix="$window_scratch/nginx" attempt port pid
  mkdir -p "$prefix"
  for attempt in 1 2 3 4 5; do
    port=$(window_free_port)
    cat >"$prefix/nginx.conf" <<EOF
daemon off;
master_process off;
pid "$prefix/nginx.pid";
error_log "$prefix/error.log" info;
events { worker_connections 64; }
http {
  access_log "$prefix/access.log";
  client_body_temp_path "$prefix/body";
  proxy_temp_path "$prefix/proxy";
  fastcgi_temp_path "$prefix/fastcgi";
  uwsgi_temp_path "$prefix/uwsgi";
  scgi_temp_path "$prefix/scgi";
  types { application/json json; }
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$port;
    root "$root";
    ${rate:+limit_rate $rate;}
  }
}
EOF
    rm -f "$prefix/nginx.pid"
    /usr/sbin/nginx -p "$prefix" -c "$prefix/nginx.conf" -e "$prefix/error.log" 2>>"$prefix/error.log" &
    pid=$!
    window_pids+=("$pid")
    if window_wait_for 15 window_nginx_ready "$pid" "$port"; then
      window_nginx_port=$port
      return 0
    fi
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    grep -q "Address already in use" "$prefix/error.log" || break
  done
  cat "$prefix/error.log" >&2
  window_die "nginx did not start"
}

window_nginx_ready() {
  kill -0 "$1" 2>/dev/null || return 1
  [ "$(cat "$window_scratch/nginx/nginx.pid" 2>/dev/null)" = "$1" ] || return 1
  curl -s -o /dev/null --noproxy '*' "http://127.0.0.1:$2/"
}

# Publishes the client folder $2 with tervane-manifest $1 (its manifest.json
# beside the files).
window_publish() {
  local manifest_tool=$1 dir=$2
  "$manifest_tool" --version demo-1 -o "$dir/manifest.json" "$dir"
}

# Starts an X server of its own, 1600 x 1000 or $2 (sets DISPLAY), with a
# compositor so that the window's rounded corners are really transparent;
# with "plain", none (Wine's OpenGL window has no alpha channel on X, and a
# screenshot of the root window fails while xcompmgr runs).
window_start_xvfb() {
  local kind=${1:-composited} size=${2:-1600x1000} display_file
  display_file=$(mktemp "$window_scratch/display.XXXXXX")  # one each: a demo may start two
  unset WAYLAND_DISPLAY
  Xvfb -displayfd 3 -screen 0 "${size}x24" -noreset -nolisten tcp 3>"$display_file" 2>"$window_scratch/xvfb.log" &
  window_pids+=("$!")
  window_wait_for 20 test -s "$display_file" || { cat "$window_scratch/xvfb.log" >&2; window_die "Xvfb did not start"; }
  export DISPLAY=":$(cat "$display_file")"
  if [ "$kind" != plain ] && command -v xcompmgr >/dev/null 2>&1; then
    xcompmgr >/dev/null 2>&1 &
    window_pids+=("$!")
  fi
}

# Starts a launcher ($1, with the arguments after $4: "wine" and the .exe for
# the Windows one) from folder $2 with the throw-away home $3, its log in $4.
# Sets window_launcher_pid.
window_start_launcher() {
  local program=$1 from=$2 home=$3 log=$4
  shift 4
  (
    cd "$from"
    export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share"
    export NO_COLOR=1 NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory SPDLOG_LEVEL=launcher=debug
    unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
    exec "$program" "$@"
  ) >"$log" 2>&1 &
  window_launcher_pid=$!
  window_pids+=("$window_launcher_pid")
}

# The launcher's window of process $1, once it is mapped.
window_find() {
  local pid=$1 id
  for _ in $(seq 1 100); do
    id=$(xdotool search --onlyvisible --pid "$pid" --name '^tervane Launcher$' 2>/dev/null | head -n 1 || true)
    if [ -n "$id" ]; then
      printf '%s\n' "$id"
      return 0
    fi
    sleep 0.2
  done
  return 1
}

# Stops nginx (window_resume_nginx lets it go on), presses "Check" in window
# $1, so that the check waits for the stalled server, and then "×".
window_close_during_stalled_check() {
  local id=$1
  kill -STOP "$(cat "$window_scratch/nginx/nginx.pid")"
  window_click "$id" "${window_check_xy[@]}"
  window_pointer_away
  sleep 1  # the check now waits for the stalled server
  window_click "$id" "${window_close_xy[@]}"
}
window_resume_nginx() { kill -CONT "$(cat "$window_scratch/nginx/nginx.pid")"; }

# After "x" closed launcher $1 during a stalled check: the next launcher,
# started by the command after "--" (which sets window_launcher_pid), must
# open its window at once (found by window_find_main with the arguments
# before "--", where {pid} stands for its process); then the server goes on,
# the closed launcher must exit 0, and the next one is closed. $2 heads the
# checks' names.
window_check_next_after_close() {
  local closed=$1 label=$2 find=() next next_window first_state
  shift 2
  while [ "$1" != -- ]; do
    find+=("$1")
    shift
  done
  shift
  "$@"
  next=$window_launcher_pid
  next_window=$(window_find_main "${find[@]//\{pid\}/$next}") || next_window=""
  if kill -0 "$closed" 2>/dev/null; then first_state="still ending its check"; else first_state="ended"; fi
  printf 'closed launcher when the next window opened: %s\n' "$first_state"
  window_check "$label: a launcher started right after opens its window" test -n "$next_window"
  window_resume_nginx
  window_wait_exit "$closed" 15
  window_check "$label: the closed launcher exits 0 (status $window_exit_status)" test "$window_exit_status" = 0
  if [ -n "$next_window" ]; then window_click "$next_window" "${window_close_xy[@]}"; fi
  window_wait_exit "$next" 15
}

# The id of a visible window named exactly $1 (an extended regular
# expression's text, anchored here) other than the window $2, waited for up
# to 10 s; prints nothing when none appears.
window_find_titled() {
  local name=$1 except=${2:-} id
  for _ in $(seq 1 50); do
    id=$(xdotool search --onlyvisible --name "^$name\$" 2>/dev/null | grep -vx "${except:-none}" | head -n 1 || true)
    if [ -n "$id" ]; then
      printf '%s\n' "$id"
      return 0
    fi
    sleep 0.2
  done
}

# Dismisses a message box: brings it forward and presses Return in it.
window_dismiss() {
  local id=$1
  xdotool windowactivate "$id" 2>/dev/null || xdotool windowfocus "$id" 2>/dev/null || true
  sleep 0.3
  xdotool key --window "$id" Return
}

# A visible launcher window of 900 x 520 (not a message box with the same
# title), among the windows xdotool finds with the search arguments given
# (--pid PID, or --name REGEX), within 20 s; prints its id, or fails.
window_find_main() {
  local w
  for _ in $(seq 1 100); do
    for w in $(xdotool search --onlyvisible "$@" 2>/dev/null || true); do
      if [ "$(xdotool getwindowgeometry --shell "$w" | sed -n 's/^\(WIDTH\|HEIGHT\)=//p' | paste -sd x)" = 900x520 ]; then
        printf '%s\n' "$w"
        return 0
      fi
    done
    sleep 0.2
  done
  return 1
}

# A click at window coordinates: press, a short pause, release (a press and a
# release inside one frame would be one frame's news only).
window_click() {
  local id=$1 x=$2 y=$3
  xdotool mousemove --window "$id" "$x" "$y"
  sleep 0.2
  xdotool mousedown 1
  sleep 0.15
  xdotool mouseup 1
}

# Moves the pointer off the window (bottom right corner of the screen).
window_pointer_away() {
  local width height
  read -r width height < <(xdotool getdisplaygeometry)
  xdotool mousemove $((width - 10)) $((height - 10))
}

# The texts of the card in a screenshot of the first-run window, for
# window_contrast: name, box (x0,y0,x1,y1 in window pixels) and colour.
window_card_texts=(
  "INSTALL-FOLDER:48,200,200,228:181,172,163"
  "folder:48,240,850,257:241,236,230"
  "Change…:762,201,848,227:241,236,230"
  "Check:208,338,342,376:241,236,230"
  "Full-Check:358,338,492,376:241,236,230"
)

# Checks that every text box given after the screenshot $1 (see
# window_card_texts) has at least 4.5:1 contrast against the pixels around it
# (tests/app/contrast.py), one check per text.
window_contrast() {
  local shot=$1 name ratio
  shift
  while read -r name ratio; do
    window_check "contrast: \"$name\" stands out from its ground at $ratio:1 (at least 4.5:1)" \
      /usr/bin/python3 -c "import sys; sys.exit(0 if '$ratio' != 'missing' and float('$ratio') >= 4.5 else 1)"
  done < <(/usr/bin/python3 "$window_repo/tests/app/contrast.py" "$shot" "$@")
}

# Checks of a window at 144 DPI (150 %) with log $2, for both window tests:
# the font atlas was rasterised for the scale, the artwork drawn at twice
# the pixels, and the "Check" label in the screenshot $1 has edges one pixel
# wide (tests/app/edge_sharpness.py; a 1x atlas stretched gives about 0.6).
window_check_sharp_at_144_dpi() {
  local shot=$1 log=$2 sharpness
  window_check "144 DPI: the font atlas is built for the scale" grep -q 'font atlas for display scale 1.5:' "$log"
  window_check "144 DPI: the artwork is drawn at twice the pixels" grep -q 'display scale 1.5: artwork at 2x' "$log"
  # "Check" is at (275, 357) points: (412, 535) pixels.
  sharpness=$(/usr/bin/python3 "$window_repo/tests/app/edge_sharpness.py" "$shot" 380,522,445,548)
  printf 'figure: edge sharpness of "Check" at 144 DPI: %s (1 is a one-pixel edge)\n' "$sharpness"
  window_check "144 DPI: the text is sharp (edge sharpness $sharpness, at least 0.75)" \
    /usr/bin/python3 -c "import sys; sys.exit(0 if float('$sharpness') >= 0.75 else 1)"
}

# A PNG of window $1 as it appears on the screen, saved as $2.
window_screenshot() {
  local id=$1 file=$2 geometry x y width height
  geometry=$(xdotool getwindowgeometry --shell "$id")
  x=$(sed -n 's/^X=//p' <<<"$geometry")
  y=$(sed -n 's/^Y=//p' <<<"$geometry")
  width=$(sed -n 's/^WIDTH=//p' <<<"$geometry")
  height=$(sed -n 's/^HEIGHT=//p' <<<"$geometry")
  import -silent -window root -crop "${width}x$height+$x+$y" +repage "$file"
}
