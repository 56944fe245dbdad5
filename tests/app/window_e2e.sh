#!/usr/bin/env bash
# The real launcher window end to end, on an X server of its own (Xvfb),
# against nginx on a loopback port:
#
#   - a launcher built for that server starts from a "Downloads" folder with a
#     fresh home: first run, "Start" disabled, every text of the card at least
#     4.5:1 against the pixels around it;
#   - idle, the open window draws no frame and uses next to no CPU (figures
#     printed);
#   - dragging the title strip moves the window;
#   - "Full Check" installs the whole client (compared byte for byte) from a
#     server slowed to 300 KB/s: during the download the progress figure is
#     drawn whole and the status line shows the speed and time left;
#     meanwhile a second launcher shows its message box and exits 0 without
#     opening a window of its own;
#   - "Start" becomes enabled (the button's pixels and the log say so) and
#     starts the stand-in game with the single argument "IP={server address}"
#     in its own system folder;
#   - the launcher has moved itself into the game folder;
#   - "×" closes the window and the launcher exits 0;
#   - started again from the game folder, it runs a Full Check typed on the
#     keyboard while it is stopped (each key's press and release arrive
#     between two frames);
#   - "×" pressed while a check waits for a stalled server frees the
#     launcher at once: one started right after it opens its window;
#   - a home folder named in Chinese: the install folder's characters come
#     from the system's fonts;
#   - at 144 DPI the window has 1.5 times the pixels, its text is rasterised
#     for them (sharp edges), and "×" is where the scaled screen draws it.
#
# Builds its own launcher in build/window-e2e (the manifest URL is a constant
# of the build). Exit status 0 when every check holds.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/window.sh

trap window_cleanup EXIT
trap 'exit 130' INT TERM

window_make_scratch window-e2e
www="$window_scratch/www"
client="$www/client"
home="$window_scratch/home"
downloads="$home/Downloads"
game="$home/tervane"
record="$window_scratch/game-started.txt"
log="$window_scratch/launcher.log"
mkdir -p "$downloads"

window_make_client "$client"
# At most 300 KB/s a connection: the install lasts long enough to be seen.
window_start_nginx "$www" 300k
build_dir=build/window-e2e
window_build "$build_dir" "http://127.0.0.1:$window_nginx_port/client/manifest.json" >"$window_scratch/build.log" 2>&1 ||
  { tail -n 50 "$window_scratch/build.log" >&2; window_die "build failed"; }
window_publish "$build_dir/tools/tervane-manifest" "$client" 2>/dev/null
server_address=$(sed -n 's/^TERVANE_SERVER_ADDRESS:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
[ -n "$server_address" ] || window_die "no TERVANE_SERVER_ADDRESS in $build_dir/CMakeCache.txt"

# Always a private display: the test must not click around a real desktop.
unset DISPLAY
window_start_xvfb
export TERVANE_STAND_IN_RECORD="$record"

cp "$build_dir/src/app/tervane-launcher" "$downloads/tervane-launcher"
window_start_launcher "$downloads/tervane-launcher" "$downloads" "$home" "$log"
launcher=$window_launcher_pid
window_pointer_away
id=$(window_find "$launcher") || { cat "$log" >&2; window_die "no launcher window"; }

# The Start button's face, sampled left of its label: "enabled" when it shows
# the primary fill (232, 161, 90), "disabled" otherwise.
start_face() {
  window_screenshot "$id" "$window_scratch/$1.png"
  /usr/bin/python3 - "$window_scratch/$1.png" <<'EOF'
import sys
from PIL import Image
image = Image.open(sys.argv[1]).convert("RGB")
pixels = [image.getpixel((x, y)) for x in range(515, 545) for y in range(345, 370)]
r, g, b = (sum(p[i] for p in pixels) / len(pixels) for i in range(3))
enabled = abs(r - 232) < 20 and abs(g - 161) < 20 and abs(b - 90) < 20
print("enabled" if enabled else "disabled", f"({r:.0f}, {g:.0f}, {b:.0f})", file=sys.stderr)
print("enabled" if enabled else "disabled")
EOF
}

idle_lines() { grep -c 'window idle;' "$log" || true; }
frames_so_far() { sed -n 's/.*window idle; \([0-9]*\) frames drawn so far.*/\1/p' "$log" | tail -n 1; }
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# --- first run, idle
window_wait_for 20 grep -q 'window idle;' "$log" || { cat "$log" >&2; window_die "the window never went idle"; }
sleep 1
window_check "first run: \"Start\" disabled" test "$(start_face first-run)" = disabled
window_contrast "$window_scratch/first-run.png" "${window_card_texts[@]}"

lines_before=$(idle_lines)
frames_before=$(frames_so_far)
ticks_before=$(cpu_ticks "$launcher")
sleep 10
ticks_after=$(cpu_ticks "$launcher")
lines_after=$(idle_lines)
frames_after=$(frames_so_far)
hz=$(getconf CLK_TCK)
cpu_ms=$(((ticks_after - ticks_before) * 1000 / hz))
printf 'figure: idle window over 10 s: %d ms of CPU (%s %%), %d frames drawn (frame counter %s -> %s)\n' \
  "$cpu_ms" "$(awk "BEGIN { printf \"%.1f\", $cpu_ms / 100 }")" "$((frames_after - frames_before))" \
  "$frames_before" "$frames_after"
window_check "idle: no frame drawn in 10 s" test "$lines_after" -eq "$lines_before" -a "$frames_after" -eq "$frames_before"
window_check "idle: under 100 ms of CPU in 10 s" test "$cpu_ms" -lt 100

# --- dragging the title strip moves the window by the pointer's way
position() { xdotool getwindowgeometry --shell "$id" | sed -n 's/^[XY]=//p' | paste -sd,; }
before=$(position)
xdotool mousemove --window "$id" 300 18
sleep 0.2
xdotool mousedown 1
for _ in 1 2 3 4 5 6 7 8 9 10; do
  xdotool mousemove_relative -- 8 5
  sleep 0.05
done
xdotool mouseup 1
sleep 0.5
after=$(position)
printf 'window moved from %s to %s\n' "$before" "$after"
IFS=, read -r bx by <<<"$before"
IFS=, read -r ax ay <<<"$after"
# The first few points of the way only start the drag.
window_check "drag: the window followed the pointer" test $((ax - bx)) -ge 60 -a $((ax - bx)) -le 80 -a $((ay - by)) -ge 35 -a $((ay - by)) -le 50
window_pointer_away

# --- Full Check, and a second launcher meanwhile
window_click "$id" "${window_full_check_xy[@]}"
window_pointer_away

# During the download: the figure at the right of the row ("2.5 MB / 5.3 MB")
# is drawn whole, its last glyph a letter of cap height rather than an
# ellipsis; the status line under "Cancel" shows the speed and time left.
window_wait_for 60 grep -q 'downloading data/maps/harbour.map' "$log" || true
sleep 2.5
window_screenshot "$id" "$window_scratch/downloading.png"
read -r last_glyph_height status_ink < <(/usr/bin/python3 - "$window_scratch/downloading.png" <<'EOF'
import sys
from PIL import Image
im = Image.open(sys.argv[1]).convert("RGB")
def muted(x, y):
    r, g, b = im.getpixel((x, y))
    return (r - 181) ** 2 + (g - 172) ** 2 + (b - 163) ** 2 < 70 ** 2
# The figure's row: 276..294; its last glyph is the rightmost run of inked
# columns.
columns = [x for x in range(760, 853) if any(muted(x, y) for y in range(276, 295))]
last = []
for x in reversed(columns):
    if last and last[-1] - x > 1:
        break
    last.append(x)
rows = [y for y in range(276, 295) if any(muted(x, y) for x in last)]
height = max(rows) - min(rows) + 1 if rows else 0
status = sum(muted(x, y) for x in range(250, 650) for y in range(397, 416))
print(height, status)
EOF
)
printf 'figure: during the download, last glyph of the figure %s pixels high, %s muted pixels in the status line\n' \
  "$last_glyph_height" "$status_ink"
window_check "download: the figure is drawn whole (its last glyph is a letter, not \"…\")" test "$last_glyph_height" -ge 7
window_check "download: the status line shows the speed and time left" test "$status_ink" -ge 40

second_log="$window_scratch/second.log"
window_start_launcher "$PWD/$build_dir/src/app/tervane-launcher" "$window_scratch" "$home" "$second_log"
second=$window_launcher_pid
box=""
for _ in $(seq 1 100); do
  box=$(xdotool search --onlyvisible --pid "$second" 2>/dev/null | head -n 1 || true)
  [ -n "$box" ] && break
  sleep 0.2
done
if [ -n "$box" ]; then
  box_geometry=$(xdotool getwindowgeometry --shell "$box" | sed -n 's/^\(WIDTH\|HEIGHT\)=//p' | paste -sd x)
  printf 'second launcher: window "%s" (%s)\n' "$(xdotool getwindowname "$box")" "$box_geometry"
  window_check "second launcher: a message box, not a launcher window" test "$box_geometry" != 900x520
  xdotool windowfocus --sync "$box"
  xdotool key Return
else
  window_check "second launcher: its message box appeared" false
fi
window_wait_exit "$second" 15
second_status=$window_exit_status
window_check "second launcher: exit status 0 (was $second_status)" test "$second_status" = 0
launcher_windows=$(xdotool search --onlyvisible --name '^tervane Launcher$' 2>/dev/null | while read -r w; do
  xdotool getwindowgeometry --shell "$w" | sed -n 's/^\(WIDTH\|HEIGHT\)=//p' | paste -sd x
done | grep -c '^900x520$' || true)
window_check "second launcher: still one launcher window" test "$launcher_windows" -eq 1

window_check "check: the client is complete on disk" window_wait_for 120 window_same_client "$client" "$game"
window_check "check: the log says \"Start\" is enabled" window_wait_for 30 grep -q '"Start" enabled' "$log"
sleep 1
window_check "check: \"Start\" shows enabled" test "$(start_face checked)" = enabled
window_contrast "$window_scratch/checked.png" "Ready-to-play:48,277,400,294:241,236,230" \
  "status-line:50,397,850,416:181,172,163"
window_check "relocation: the launcher moved into the game folder" \
  test -x "$game/tervane-launcher" -a ! -e "$downloads/tervane-launcher"

# --- Start
window_click "$id" "${window_start_xy[@]}"
window_pointer_away
if window_wait_for 20 test -s "$record"; then
  sed 's/^/game: /' "$record"
  window_check "game: one argument" grep -qx 'argc=1' "$record"
  window_check "game: the argument is IP=$server_address" grep -qx "arg=IP=$server_address" "$record"
  window_check "game: started in its system folder" grep -qx "cwd=$(cd "$game/system" && pwd -P)" "$record"
else
  window_check "game: the stand-in game was started" false
fi

# --- × closes
window_click "$id" "${window_close_xy[@]}"
window_wait_exit "$launcher" 15
status=$window_exit_status
window_check "close: the launcher exited with status 0 (was $status)" test "$status" = 0

# --- a launcher started in the game folder, driven by the keyboard
# Each key is typed while the launcher is stopped, so that its press and its
# release reach the launcher together, between two frames: the shell must hold
# the release back until a frame has seen the key down. From the first-run
# layout, Down three times focuses "Full Check" and Space presses it.
: >"$log"
window_start_launcher "$game/tervane-launcher" "$game" "$home" "$log"
launcher=$window_launcher_pid
id=$(window_find "$launcher") || { cat "$log" >&2; window_die "no launcher window on the second start"; }
window_wait_for 20 grep -q 'window idle;' "$log" || true
window_check "restart: \"Start\" disabled until a check has run" test "$(start_face restarted)" = disabled
xdotool windowfocus --sync "$id"
type_between_frames() {
  kill -STOP "$launcher"
  xdotool key "$1"
  sleep 0.2
  kill -CONT "$launcher"
  sleep 0.4
}
for key in Down Down Down; do type_between_frames "$key"; done
# The focused "Full Check" (355..495 x 334..380) wears the focus mark: an
# accent ring 3 to 5 pixels outside it; "Check" beside it has none.
window_screenshot "$id" "$window_scratch/focus.png"
focus=$(/usr/bin/python3 - "$window_scratch/focus.png" <<'EOF'
import sys
from PIL import Image
im = Image.open(sys.argv[1]).convert("RGB")
def accent(x, y):
    r, g, b = im.getpixel((x, y))
    return r > 150 and r - b > 60 and g > b
# Each sample looks across the band 2 to 7 pixels out from the button's edge.
around = [[(x, y) for y in range(327, 333)] for x in range(380, 470, 5)] + \
         [[(x, y) for y in range(382, 388)] for x in range(380, 470, 5)] + \
         [[(x, y) for x in range(348, 354)] for y in range(345, 370, 5)] + \
         [[(x, y) for x in range(497, 503)] for y in range(345, 370, 5)]
marked = sum(any(accent(x, y) for x, y in band) for band in around)
check = sum(any(accent(x, y) for y in range(327, 333)) for x in range(230, 320, 5))
print(f"{marked}/{len(around)} {check}")
EOF
)
printf 'figure: focus mark pixels around "Full Check" (and over "Check"): %s\n' "$focus"
window_check "keyboard: the focused \"Full Check\" has its focus mark" test "${focus%%/*}" -ge 40
window_check "keyboard: \"Check\" has none" test "${focus##* }" -eq 0
type_between_frames space
window_check "keyboard: Full Check by keys typed between frames" window_wait_for 60 grep -q 'patch complete: 6 files checked, 0 downloaded' "$log"
window_check "keyboard: \"Start\" enabled again" window_wait_for 30 grep -q '"Start" enabled' "$log"
window_click "$id" "${window_close_xy[@]}"
window_wait_exit "$launcher" 15
status=$window_exit_status
window_check "close: exit status 0 again (was $status)" test "$status" = 0

# --- "×" during a stalled check frees the launcher at once: a launcher
# started right after it opens its window (no "already running" box)
: >"$log"
window_start_launcher "$game/tervane-launcher" "$game" "$home" "$log"
launcher=$window_launcher_pid
id=$(window_find "$launcher") || { cat "$log" >&2; window_die "no launcher window on the third start"; }
window_wait_for 20 grep -q 'window idle;' "$log" || true
window_close_during_stalled_check "$id"
window_wait_for 5 bash -c "! xdotool search --onlyvisible --pid $launcher >/dev/null 2>&1" || true
window_check_next_after_close "$launcher" "\"×\" during a stalled check" --pid {pid} -- \
  window_start_launcher "$game/tervane-launcher" "$game" "$home" "$window_scratch/next.log"

# --- a player whose home folder is named in Chinese: the install folder's
# characters come from the system's fonts (fontconfig), none is left without
cjk_home="$window_scratch/玩家"
cjk_log="$window_scratch/cjk.log"
mkdir -p "$cjk_home/Downloads"
cp "$build_dir/src/app/tervane-launcher" "$cjk_home/Downloads/"
window_start_launcher "$cjk_home/Downloads/tervane-launcher" "$cjk_home/Downloads" "$cjk_home" "$cjk_log"
cjk=$window_launcher_pid
cjk_id=$(window_find "$cjk") || { cat "$cjk_log" >&2; window_die "no launcher window for the Chinese home"; }
window_wait_for 20 grep -q 'window idle;' "$cjk_log" || true
grep 'font:' "$cjk_log" | sed 's/^.*font:/font:/' || true
window_check "Chinese folder: its characters come from a font of the system" grep -q 'font: characters from ' "$cjk_log"
window_check "Chinese folder: no character is left without a font" bash -c "! grep -q 'no font of the system has' $(printf '%q' "$cjk_log")"
window_click "$cjk_id" "${window_close_xy[@]}"
window_wait_exit "$cjk" 15

# --- at 144 DPI (150 %): the window has 1.5 times the pixels, the text is
# rasterised for them, and the pointer lands on the scaled controls
xprop -root -f RESOURCE_MANAGER 8s -set RESOURCE_MANAGER "Xft.dpi: 144"
: >"$log"
window_start_launcher "$game/tervane-launcher" "$game" "$home" "$log"
launcher=$window_launcher_pid
id=$(window_find "$launcher") || { cat "$log" >&2; window_die "no launcher window at 144 DPI"; }
window_wait_for 20 grep -q 'window idle;' "$log" || true
window_pointer_away
sleep 0.5
eval "$(xdotool getwindowgeometry --shell "$id")"
window_check "144 DPI: the window is 1350 x 780 pixels (got ${WIDTH} x ${HEIGHT})" test "$WIDTH" -eq 1350 -a "$HEIGHT" -eq 780
window_screenshot "$id" "$window_scratch/dpi144.png"
window_check_sharp_at_144_dpi "$window_scratch/dpi144.png" "$log"
window_click "$id" $((window_close_xy[0] * 3 / 2)) $((window_close_xy[1] * 3 / 2))
window_wait_exit "$launcher" 15
status=$window_exit_status
window_check "144 DPI: \"×\" at its scaled place closes the window (status $status)" test "$status" = 0

window_checks_done "window end-to-end" "$log"
