#!/usr/bin/env bash
# Renders docs/main-dialog.png: the patch program's main dialog with a sample description, on a
# private Xvfb. Needs the CJK font fonts-wqy-microhei (installed before the Wine prefix was made).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${DRUV_BUILD_X64:-$root/build/mingw-x64}
out=${1:-$root/docs/main-dialog.png}
wine_run=$root/scripts/wine-run

[ -f "$build/build.ninja" ] || cmake --preset mingw-x64 -B "$build" >/dev/null
cmake --build "$build" -j2 --target druv_patch >/dev/null

work=$(mktemp -d)
program_pid=
# shellcheck source=scripts/xvfb.sh
. "$root/scripts/xvfb.sh"
# The prefix's Wine server must run on this script's display (see scripts/demo.sh): the one left by
# whatever ran before is stopped first, and this one is stopped before the Xvfb goes.
cleanup() {
    [ -n "$program_pid" ] && kill "$program_pid" 2>/dev/null || true
    "$root/scripts/wine-stop"
    xvfb_stop
    rm -rf "$work"
}
trap cleanup EXIT

"$root/scripts/wine-stop"
xvfb_start 1024x768x24
"$root/scripts/wine-cjk-fonts.sh"
# Without a window manager nobody draws the title bar: let Wine draw it for this program name.
"$wine_run" reg add 'HKCU\Software\Wine\AppDefaults\druv_demo.exe\X11 Driver' /v Decorated /d N /f \
    >/dev/null 2>&1
"$root/scripts/make_demo_program.sh" "$work" "$build/app/druv_patch.exe" >/dev/null

"$wine_run" "$work/druv_demo.exe" >/dev/null 2>&1 &
program_pid=$!

window=
for _ in $(seq 300); do
    window=$(xdotool search --onlyvisible --name 'DRUV' 2>/dev/null | head -n 1) && [ -n "$window" ] && break
    sleep 0.2
done
[ -n "$window" ] || { echo "screenshot: the dialog did not appear" >&2; exit 1; }
sleep 2  # let the dialog finish painting its controls
mkdir -p "$(dirname "$out")"
eval "$(xdotool getwindowgeometry --shell "$window")"
import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$out"
echo "wrote $out"
