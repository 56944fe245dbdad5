#!/usr/bin/env bash
# The Windows launcher window (tervane-launcher.exe of the windows preset)
# under Wine, on an X server of its own (Xvfb). The checks below run once per
# renderer of the Windows build, each time in a fresh Wine prefix with
# TERVANE_RENDERER set to it: d3d11 (Direct3D 11 on the hardware adapter),
# warp (Direct3D 11 on WARP) and opengl (OpenGL 3 through WGL); the log must
# name the renderer that drew. TERVANE_WINE_RENDERERS="opengl" (say) runs
# fewer.
#
#   - the renderer the log names is the one asked for;
#   - the first-run screen: a 900 x 520 window cut to rounded corners, the
#     logo and the buttons drawn, "Start" disabled, every text of the card at
#     least 4.5:1 against the pixels around it;
#   - idle, the open window draws no frame and uses next to no CPU (figures
#     printed);
#   - dragging the title strip moves the window (a system move);
#   - keys pressed and released between two frames still act (Down, Space
#     open the folder picker);
#   - a second launcher shows its message box and exits 0 once it is
#     dismissed, leaving the first one open;
#   - "×" closes the window and the launcher exits 0;
#   - d3d11 only: a lost device (the hidden option --test-lose-device makes
#     the first present fail as if the device had been removed, unshown): the
#     log warns of it and names a new device, which draws the first-run
#     screen as before, and "×" still closes the window;
#   - end to end against nginx on a loopback port: a launcher built for that
#     server starts from a "Downloads" folder; "Full Check" pressed in the
#     window installs the client (compared byte for byte); "Start" becomes
#     enabled and starts the stand-in game (a Windows program), which gets the
#     single argument "IP={server address}" and its own system folder as its
#     working folder; the launcher has moved itself into the game folder;
#   - "×" pressed while a check waits for a stalled server frees the
#     launcher at once: one started right after it opens its window;
#   - at 144 DPI the window is 1.5 times as large in pixels, its text is
#     rasterised for them (sharp edges) and its artwork drawn at twice the
#     pixels, and "×" is where the scaled screen draws it;
#
# Then once:
#
#   - each renderer's first-run screen has the pixels OpenGL's has (within
#     rounding), when opengl is among the renderers;
#   - a launcher that cannot open its window (an unknown TERVANE_RENDERER)
#     shows "Error: …" in a message box and exits 1 once it is dismissed;
#   - where Direct3D 11 cannot make a device (Wine told to have no 3D
#     renderer), the launcher says so in its log and draws with OpenGL.
#
# The end-to-end launcher is built in the same tree, configured for the test
# server for that one build and then given its own URL back (the manifest URL
# is a constant of the build; see window_build_windows_launcher).
#
# Usage: tests/app/window_wine.sh [BUILD_DIR]   (default build/windows, built)
#        TERVANE_WINE_RENDERERS="d3d11 warp opengl" (the default) picks the renderers
# Exit status 0 when every check holds.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/window.sh

build=$(realpath "${1:-build/windows}")
exe="$build/src/app/tervane-launcher.exe"
manifest_tool="$build/tools/tervane-manifest.exe"
for file in "$exe" "$manifest_tool"; do
  [ -f "$file" ] || window_die "$file not found (cmake --preset windows && cmake --build --preset windows)"
done
for tool in wine wineserver winepath Xvfb xdotool import cmake x86_64-w64-mingw32-g++-posix /usr/sbin/nginx; do
  command -v "$tool" >/dev/null || window_die "$tool is missing (run scripts/setup)"
done
server_address=$(sed -n 's/^TERVANE_SERVER_ADDRESS:[A-Z]*=//p' "$build/CMakeCache.txt")
[ -n "$server_address" ] || window_die "no TERVANE_SERVER_ADDRESS in $build/CMakeCache.txt"

trap window_cleanup EXIT
trap 'exit 130' INT TERM

window_make_scratch window-wine
log="$window_scratch/launcher.log"
second_log="$window_scratch/second.log"
# A home of its own (each prefix below gets one too).
export HOME="$window_scratch/home"
mkdir -p "$HOME"
export NO_COLOR=1 SPDLOG_LEVEL=launcher=debug
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY

# An X server of its own, without a compositor, on a coloured desktop so that
# the cut-away corners of the window show it.
window_start_xvfb plain
convert -size 1600x1000 xc:'#3060a0' "$window_scratch/desktop.png"
display -window root "$window_scratch/desktop.png" 2>/dev/null || true  # sets the root background; its status says nothing

# A fresh Wine prefix with a home of its own for $1 (Wine links the prefix's
# shell folders into the home), the one before it stopped.
fresh_prefix() {
  if [ -n "${WINEPREFIX:-}" ]; then wineserver -k 2>/dev/null || true; fi
  export HOME="$window_scratch/home-$1"
  mkdir -p "$HOME"
  window_say "wine: preparing a fresh prefix ($1)"
  window_start_wine "$window_scratch/prefix-$1"
}
fresh_prefix publish

# The published client with a Windows stand-in game, on nginx, and a launcher
# built for it.
www="$window_scratch/www"
client="$www/client"
window_build_windows_game "$window_scratch/drellik.exe" || window_die "the stand-in game did not build"
window_make_client "$client" "$window_scratch/drellik.exe"
window_start_nginx "$www"
wine "$manifest_tool" --version demo-1 -o "$(window_windows_path "$client/manifest.json")" \
  "$(window_windows_path "$client")" >"$window_scratch/publish.log" 2>&1 ||
  { cat "$window_scratch/publish.log" >&2; window_die "tervane-manifest.exe failed"; }
build_started=$SECONDS
window_build_windows_launcher "$build" "http://127.0.0.1:$window_nginx_port/client/manifest.json" \
  "$window_scratch/e2e-launcher.exe" >"$window_scratch/build.log" 2>&1 ||
  { tail -n 50 "$window_scratch/build.log" >&2; window_die "the end-to-end launcher did not build"; }
printf 'figure: the end-to-end launcher built in %d s\n' $((SECONDS - build_started))

# What the log says when renderer $1 drew the window.
renderer_line() {
  case $1 in
    d3d11) echo 'renderer: Direct3D 11 (hardware)' ;;
    warp) echo 'renderer: Direct3D 11 (WARP, as TERVANE_RENDERER asks)' ;;
    opengl) echo 'renderer: OpenGL' ;;
  esac
}

# Starts the launcher under Wine: program $3 in folder $1 with its output in
# $2, and the variables given after them (NAME=VALUE) set for it; arguments
# after "--" go to the program. Sets window_launcher_pid.
wine_start() {
  local from=$1 log=$2 program=$3
  shift 3
  local variables=() arguments=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do variables+=("$1"); shift; done
  [ $# -eq 0 ] || { shift; arguments=("$@"); }
  (cd "$from" && exec env "${variables[@]}" wine "$program" "${arguments[@]}") >"$log" 2>&1 &
  window_launcher_pid=$!
  window_pids+=("$window_launcher_pid")
}

# Starts the launcher as wine_start does (with $log as its output), finds its
# window and waits until it is idle; sets $launcher and $id. $1 names the
# start in the failure texts ("" for none).
wine_open() {
  local label=${1:+ ($1)}
  shift
  wine_start "$1" "$log" "${@:2}"
  launcher=$window_launcher_pid
  id=$(wine_find "$launcher")
  [ -n "$id" ] || { cat "$log" >&2; window_die "no launcher window$label"; }
  window_wait_for 30 grep -q 'window idle;' "$log" || { cat "$log" >&2; window_die "the window never went idle$label"; }
}

# The launcher window of process $1, or else the one window with its title
# (Wine's windows do not always name their process); nothing when none.
wine_find() {
  window_find "$1" 2>/dev/null || xdotool search --sync --onlyvisible --name '^tervane Launcher$' 2>/dev/null | head -n 1 || true
}

# Whether screenshots $1 and $2 have the same pixels within rounding (4 of
# 255 per channel); prints how many differ.
same_pixels() {
  /usr/bin/python3 - "$1" "$2" <<'EOF'
import sys
from PIL import Image, ImageChops
a = Image.open(sys.argv[1]).convert("RGB")
b = Image.open(sys.argv[2]).convert("RGB")
if a.size != b.size:
    print(f"sizes {a.size} and {b.size}", file=sys.stderr)
    sys.exit(1)
diff = [max(p) for p in ImageChops.difference(a, b).getdata()]
name = lambda path: path.rsplit('/', 1)[-1]
print(f"figure: {name(sys.argv[1])} against {name(sys.argv[2])}: {sum(d > 0 for d in diff)} pixels differ, "
      f"{sum(d > 4 for d in diff)} by more than 4, at most {max(diff)}")
sys.exit(0 if max(diff) <= 4 else 1)
EOF
}

# Every check of the window, drawn by renderer $1 (TERVANE_RENDERER is set).
# The body is not indented: its here-documents are Python.
window_suite() {
local renderer=$1 expected
expected=$(renderer_line "$renderer")
[ -n "$expected" ] || window_die "no renderer \"$renderer\" in this build (d3d11, warp, opengl)"
fresh_prefix "$renderer"
window_say "== renderer: $renderer"

# --- first run
wine_open "" "$PWD" "$exe"
grep -E 'renderer: |Direct3D 11: ' "$log" | sed 's/^/launcher: /' || true
window_check "$renderer: the log says \"$expected\"" grep -qF "$expected" "$log"

eval "$(xdotool getwindowgeometry --shell "$id")"
window_check "window: 900 x 520" test "$WIDTH" -eq 900 -a "$HEIGHT" -eq 520
shot="$window_scratch/first-run-$renderer.png"
window_pointer_away
sleep 0.5
window_screenshot "$id" "$shot"
import -silent -window root "$window_scratch/screen.png"
if [ -n "${TERVANE_WINE_SCREENSHOT:-}" ]; then cp "$shot" "${TERVANE_WINE_SCREENSHOT%.png}-$renderer.png"; fi

# Pixels of the first-run screen: the rounded corners are cut out of the
# window, so the desktop shows there exactly as beside the window; the logo
# is light artwork; the "Check" label is light text on a dark button;
# "Start" is the dimmed accent.
pixels() {
  /usr/bin/python3 - "$shot" "$window_scratch/screen.png" "$X" "$Y" <<'EOF'
import sys
from PIL import Image
im = Image.open(sys.argv[1]).convert("RGB")
screen = Image.open(sys.argv[2]).convert("RGB")
x, y = int(sys.argv[3]), int(sys.argv[4])
desktop = screen.getpixel((x - 4, y - 4))
corners = [(x, y), (x + 1, y + 1), (x + 899, y), (x, y + 519), (x + 899, y + 519)]
corner = "yes" if desktop != (0, 0, 0) and all(screen.getpixel(p) == desktop for p in corners) else "no"
logo = max(max(im.getpixel((x, y))) for x in range(200, 700, 4) for y in range(40, 120, 4))
check_label = max(max(im.getpixel((x, 357))) for x in range(255, 296))
start = im.getpixel((600, 340))
print(corner, logo, check_label, start[0], start[1], start[2])
EOF
}
read -r corner logo check_label start_r start_g start_b < <(pixels)
window_contrast "$shot" "${window_card_texts[@]}"
printf 'figure: corners show the desktop: %s, logo max %s, "Check" label max %s, "Start" fill (%s,%s,%s)\n' \
  "$corner" "$logo" "$check_label" "$start_r" "$start_g" "$start_b"
window_check "first run: the rounded corners are cut out of the window" test "$corner" = yes
window_check "first run: the logo is drawn" test "$logo" -ge 150
window_check "first run: the \"Check\" label is drawn" test "$check_label" -ge 150
# Enabled, "Start" is the opaque accent (232,161,90); disabled it is 45 %.
window_check "first run: \"Start\" is disabled" test "$start_r" -lt 160 -a "$start_r" -gt "$start_b"

# --- idle
winpid=$(xdotool getwindowpid "$id" 2>/dev/null || echo "")
[ -n "$winpid" ] || window_die "the launcher window names no process (_NET_WM_PID)"
frames() { sed -n 's/.*window idle; \([0-9]*\) frames drawn so far.*/\1/p' "$log" | tail -n 1; }
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
frames_before=$(frames)
ticks_before=$(cpu_ticks "$winpid")
sleep 5
ticks_after=$(cpu_ticks "$winpid")
frames_after=$(frames)
hz=$(getconf CLK_TCK)
cpu_ms=$(((ticks_after - ticks_before) * 1000 / hz))
printf 'figure: idle window over 5 s: %d ms of CPU, frame counter %s -> %s\n' "$cpu_ms" "$frames_before" "$frames_after"
window_check "idle: no frame drawn in 5 s" test "$frames_after" -eq "$frames_before"
window_check "idle: under 100 ms of CPU in 5 s" test "$cpu_ms" -lt 100

# --- the title strip moves the window
x_before=$X
y_before=$Y
# Screen coordinates: the window moves under the pointer.
xdotool mousemove $((X + 300)) $((Y + 15))
sleep 0.3
xdotool mousedown 1
sleep 0.3
for step in 1 2 3 4 5 6 7 8; do
  xdotool mousemove $((X + 300 + step * 5)) $((Y + 15 + step * 3))
  sleep 0.1
done
sleep 0.3
xdotool mouseup 1
sleep 1
eval "$(xdotool getwindowgeometry --shell "$id")"
printf 'figure: window moved from %s,%s to %s,%s\n' "$x_before" "$y_before" "$X" "$Y"
# Under Wine without a window manager the system move follows the pointer
# from where it took over, a few pixels after the drag started.
window_check "title strip: dragging moves the window" test "$X" -gt $((x_before + 20)) -a "$Y" -gt $((y_before + 12))

# --- keys typed while the launcher is stopped (each press and release arrive
# between two frames) still act: Down focuses "Change…", Space opens the
# folder picker, Escape cancels it
xdotool windowfocus --sync "$id" 2>/dev/null || true
for key in Down space; do
  kill -STOP "$winpid"
  xdotool key "$key"
  sleep 0.2
  kill -CONT "$winpid"
  sleep 0.5
done
picker=$(window_find_titled 'Choose install folder')
window_check "keyboard: Down, Space opens the folder picker \"Choose install folder\"" test -n "$picker"
if [ -n "$picker" ]; then
  xdotool windowfocus --sync "$picker" 2>/dev/null || true
  xdotool key Escape
  window_wait_for 10 bash -c "! xdotool search --onlyvisible --name '^Choose install folder\$' >/dev/null 2>&1" || true
fi
window_check "keyboard: the launcher runs on after the picker is cancelled" kill -0 "$launcher"

# --- a second launcher
wine "$exe" >"$second_log" 2>&1 &
second=$!
window_pids+=("$second")
box=$(window_find_titled 'tervane Launcher' "$id")
window_check "second launcher: a message box appears" test -n "$box"
if [ -n "$box" ]; then window_dismiss "$box"; fi
window_wait_exit "$second"
second_status=$window_exit_status
window_check "second launcher: exits 0 once dismissed (status $second_status)" test "$second_status" = 0
window_check "second launcher: the first one stays open" kill -0 "$launcher"

# --- "×" closes the window
window_click "$id" "${window_close_xy[@]}"
window_wait_exit "$launcher"
first_status=$window_exit_status
window_check "\"×\": the launcher exits 0 (status $first_status)" test "$first_status" = 0

# --- a lost device (Direct3D 11 on the hardware adapter): the first present
# fails as if the device had been removed and shows nothing, so the screen
# seen is drawn by the new device alone
if [ "$renderer" = d3d11 ]; then
: >"$log"
wine_open "lost device" "$PWD" "$exe" -- --test-lose-device
grep -E 'renderer: |Direct3D 11: |window idle' "$log" | sed 's/^/launcher: /' || true
window_check "lost device: a WARN says the device was lost" grep -q ' WARN .*Direct3D 11: the device was lost' "$log"
window_check "lost device: a new device follows (\"$expected\" twice in the log)" \
  test "$(grep -cF "$expected" "$log")" -eq 2
window_check "lost device: frames are drawn after the loss" \
  grep -qE 'window idle; [1-9][0-9]* frames drawn so far' "$log"
window_pointer_away
sleep 0.5
window_screenshot "$id" "$window_scratch/lost-device.png"
window_check "lost device: the new device draws the first-run screen" \
  same_pixels "$window_scratch/lost-device.png" "$shot"
window_click "$id" "${window_close_xy[@]}"
window_wait_exit "$launcher"
window_check "lost device: \"×\" closes, exit status 0 (status $window_exit_status)" test "$window_exit_status" = 0
fi

# --- end to end: a player's first run from "Downloads" against the local
# server
profile=$(find "$WINEPREFIX/drive_c/users" -mindepth 1 -maxdepth 1 -type d ! -name Public | head -n 1)
[ -n "$profile" ] || window_die "no user profile in the Wine prefix"
downloads="$profile/Downloads"
game="$profile/tervane"  # the default install folder: the profile's "tervane"
record="$window_scratch/game-started.txt"
mkdir -p "$downloads"
cp "$window_scratch/e2e-launcher.exe" "$downloads/tervane-launcher.exe"
: >"$log"
wine_open "end to end" "$downloads" tervane-launcher.exe TERVANE_STAND_IN_RECORD="$(window_windows_path "$record")"
window_pointer_away

# The Start button's fill above its label: the opaque accent (232,161,90)
# when enabled, 45 % of it when disabled.
start_face() {
  local shot="$window_scratch/$1.png"
  window_screenshot "$id" "$shot"
  /usr/bin/python3 - "$shot" <<'EOF'
import sys
from PIL import Image
r, g, b = Image.open(sys.argv[1]).convert("RGB").getpixel((600, 340))
enabled = abs(r - 232) < 20 and abs(g - 161) < 20 and abs(b - 90) < 20
print("enabled" if enabled else "disabled", f"({r}, {g}, {b})", file=sys.stderr)
print("enabled" if enabled else "disabled")
EOF
}
window_check "end to end: the log says \"$expected\"" grep -qF "$expected" "$log"
window_check "end to end: \"Start\" disabled on first run" test "$(start_face e2e-first-run)" = disabled

check_started=$SECONDS
window_click "$id" "${window_full_check_xy[@]}"
window_pointer_away
window_check "end to end: \"Full Check\" installs the client byte for byte" window_wait_for 120 window_same_client "$client" "$game"
window_check "end to end: the log says \"Start\" is enabled" window_wait_for 30 grep -q '"Start" enabled' "$log"
printf 'figure: Full Check through the window: %d s\n' $((SECONDS - check_started))
grep -E 'patch complete|manifest ' "$log" | sed 's/^/launcher: /' || true
sleep 1
window_check "end to end: \"Start\" shows enabled" test "$(start_face e2e-checked)" = enabled
window_check "end to end: the launcher moved into the game folder" \
  test -f "$game/tervane-launcher.exe" -a ! -e "$downloads/tervane-launcher.exe"

window_click "$id" "${window_start_xy[@]}"
window_pointer_away
if window_wait_for 30 test -s "$record"; then
  tr -d '\r' <"$record" | sed 's/^/game: /'
  game_cwd=$(tr -d '\r' <"$record" | sed -n 's/^cwd=//p')
  game_dir=$(tr -d '\r' <"$record" | sed -n 's/^exe_dir=//p')
  window_check "game: exactly one argument" grep -qx 'argc=1' "$record"
  window_check "game: the argument is IP=$server_address" grep -qx "arg=IP=$server_address" "$record"
  # Wine answers with a path through the prefix's drive links.
  unix_path() { realpath -m "$(winepath -u "$1" 2>/dev/null)"; }
  window_check "game: the started program is the installed system/drellik.exe" \
    test "$(unix_path "$game_dir")" = "$(realpath -m "$game/system")"
  window_check "game: its working folder is its own system folder" \
    test "$(unix_path "$game_cwd")" = "$(realpath -m "$game/system")"
else
  window_check "game: the stand-in game was started" false
fi

window_click "$id" "${window_close_xy[@]}"
window_wait_exit "$launcher"
e2e_status=$window_exit_status
window_check "end to end: \"×\" closes, exit status 0 (status $e2e_status)" test "$e2e_status" = 0

# --- "×" during a check that waits for a stalled server frees the launcher
# at once: a launcher started right after it opens its window, not the
# "already running" box
: >"$log"
wine_start "$game" "$log" tervane-launcher.exe
launcher=$window_launcher_pid
id=$(wine_find "$launcher")
[ -n "$id" ] || { cat "$log" >&2; window_die "no launcher window (stalled check)"; }
window_wait_for 30 grep -q 'window idle;' "$log" || true
window_close_during_stalled_check "$id"
window_wait_for 10 bash -c "! xdotool search --onlyvisible --name '^tervane Launcher\$' >/dev/null 2>&1" || true
window_check_next_after_close "$launcher" "\"×\" during a stalled check" --name '^tervane Launcher$' -- \
  wine_start "$game" "$window_scratch/next.log" tervane-launcher.exe

# --- at 144 DPI (150 %): the window and its points scale with the DPI, and
# the pointer lands on the scaled controls
wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d 144 /f >/dev/null 2>&1
wineserver -k 2>/dev/null || true
wineserver -p >/dev/null 2>&1
wine_start "$PWD" "$log" "$exe"
launcher=$window_launcher_pid
id=$(xdotool search --sync --onlyvisible --name '^tervane Launcher$' 2>/dev/null | head -n 1 || true)
window_wait_for 30 grep -q 'window idle;' "$log" || true
eval "$(xdotool getwindowgeometry --shell "$id")"
window_check "144 DPI: the window is 1350 x 780 pixels (got ${WIDTH} x ${HEIGHT})" test "$WIDTH" -eq 1350 -a "$HEIGHT" -eq 780
window_pointer_away
sleep 0.5
window_screenshot "$id" "$window_scratch/dpi144.png"
window_check_sharp_at_144_dpi "$window_scratch/dpi144.png" "$log"
window_click "$id" $((window_close_xy[0] * 3 / 2)) $((window_close_xy[1] * 3 / 2))
window_wait_exit "$launcher"
dpi_status=$window_exit_status
window_check "144 DPI: \"×\" at its scaled place closes the window (status $dpi_status)" test "$dpi_status" = 0
}

renderers=(${TERVANE_WINE_RENDERERS:-d3d11 warp opengl})
for renderer in "${renderers[@]}"; do
  suite_started=$SECONDS
  export TERVANE_RENDERER=$renderer
  window_suite "$renderer"
  printf 'figure: the checks on %s took %d s\n' "$renderer" $((SECONDS - suite_started))
done
unset TERVANE_RENDERER

# Every renderer draws the first-run screen as OpenGL does (blending,
# texture sampling at the edges, clipping, the viewport): at 96 DPI their
# pixels differ by rounding at most.
same_as_opengl() { same_pixels "$1" "$2"; }
if [ -f "$window_scratch/first-run-opengl.png" ]; then
  for renderer in "${renderers[@]}"; do
    [ "$renderer" != opengl ] || continue
    window_check "$renderer: the first-run screen has OpenGL's pixels" \
      same_as_opengl "$window_scratch/first-run-$renderer.png" "$window_scratch/first-run-opengl.png"
  done
else
  window_say "(opengl not among the renderers: their first-run screens are not compared)"
fi

# --- a launcher that cannot open its window says so in a message box (a GUI
# program has no standard error a player sees), then exits 1
error_log="$window_scratch/error.log"
TERVANE_RENDERER=none wine "$exe" >"$error_log" 2>&1 &
failed=$!
window_pids+=("$failed")
box=$(window_find_titled 'tervane Launcher')
window_check "start-up error: a message box appears" test -n "$box"
if [ -n "$box" ]; then
  eval "$(xdotool getwindowgeometry --shell "$box")"
  window_check "start-up error: the box is a dialog, not the launcher window (${WIDTH} x ${HEIGHT})" \
    test "$WIDTH" -lt 900 -a "$HEIGHT" -lt 520
  window_dismiss "$box"
fi
window_wait_exit "$failed"
failed_status=$window_exit_status
window_check "start-up error: exits 1 once dismissed (status $failed_status)" test "$failed_status" = 1
window_check "start-up error: \"Error: unknown renderer\" on standard error and in the log" \
  grep -q '^Error: unknown renderer "none"' "$error_log"

# --- no Direct3D 11 device (Wine with no 3D renderer): the default choice
# says why in the log and draws with OpenGL
fresh_prefix fallback
wine reg add 'HKCU\Software\Wine\Direct3D' /v renderer /t REG_SZ /d no3d /f >/dev/null 2>&1
wineserver -k 2>/dev/null || true
wineserver -p >/dev/null 2>&1
wine_start "$PWD" "$log" "$exe"
launcher=$window_launcher_pid
id=$(wine_find "$launcher")
window_check "no Direct3D 11 device: the window opens" test -n "$id"
window_wait_for 30 grep -q 'window idle;' "$log" || true
grep -E 'renderer: |Direct3D 11: ' "$log" | sed 's/^/launcher: /' || true
window_check "no Direct3D 11 device: the log says why and that OpenGL draws instead" \
  grep -q 'Direct3D 11: .*; drawing with OpenGL instead' "$log"
window_check "no Direct3D 11 device: the log says \"renderer: OpenGL\"" grep -q 'renderer: OpenGL' "$log"
if [ -n "$id" ]; then
  window_pointer_away
  sleep 0.5
  window_screenshot "$id" "$window_scratch/fallback.png"
  window_check "no Direct3D 11 device: the screen is drawn (\"Check\" label)" \
    /usr/bin/python3 -c "
import sys
from PIL import Image
im = Image.open(sys.argv[1]).convert('RGB')
sys.exit(0 if max(max(im.getpixel((x, 357))) for x in range(255, 296)) >= 150 else 1)" "$window_scratch/fallback.png"
  window_click "$id" "${window_close_xy[@]}"
fi
window_wait_exit "$launcher"
window_check "no Direct3D 11 device: \"×\" closes, exit status 0 (status $window_exit_status)" test "$window_exit_status" = 0

window_checks_done "window under Wine" "$log"
