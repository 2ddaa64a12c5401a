#!/usr/bin/env bash
# Renders docs/main-dialog.png: the patch program's main dialog with a sample description, and
# docs/maker-dialog.png: the patch maker filled in for the same sample, on a private Xvfb.
#   scripts/screenshot.sh [MAIN.png [MAKER.png]]
# Needs the CJK font fonts-wqy-microhei (installed before the Wine prefix was made).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${DRUV_BUILD_X64:-$root/build/mingw-x64}
out=${1:-$root/docs/main-dialog.png}
maker_out=${2:-$root/docs/maker-dialog.png}
wine_run=$root/scripts/wine-run

[ -f "$build/build.ninja" ] || cmake --preset mingw-x64 -B "$build" >/dev/null
cmake --build "$build" -j2 --target druv_patch druv_maker maker_driver >/dev/null

work=$(mktemp -d)
program_pid=
maker_pid=
# shellcheck source=scripts/xvfb.sh
. "$root/scripts/xvfb.sh"
# The prefix's Wine server must run on this script's display (see scripts/demo.sh): the one left by
# whatever ran before is stopped first, and this one is stopped before the Xvfb goes.
cleanup() {
    [ -n "$program_pid" ] && kill "$program_pid" 2>/dev/null || true
    [ -n "$maker_pid" ] && kill "$maker_pid" 2>/dev/null || true
    "$root/scripts/wine-stop"
    xvfb_stop
    rm -rf "$work"
}
trap cleanup EXIT

"$root/scripts/wine-stop"
xvfb_start 1024x768x24
"$root/scripts/wine-cjk-fonts.sh"
# Without a window manager nobody draws the title bar: let Wine draw it for these program names.
for name in druv_demo.exe druv_maker.exe; do
    "$wine_run" reg add "HKCU\\Software\\Wine\\AppDefaults\\$name\\X11 Driver" /v Decorated /d N /f \
        >/dev/null 2>&1
done
"$root/scripts/make_demo_program.sh" "$work" "$build/app/druv_patch.exe" >/dev/null

"$wine_run" "$work/druv_demo.exe" >/dev/null 2>&1 &
program_pid=$!

# The visible window whose title matches NAME, cut from the screen into PNG.
shoot() {  # NAME PNG
    local window=
    for _ in $(seq 300); do
        window=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n 1) && [ -n "$window" ] && break
        sleep 0.2
    done
    [ -n "$window" ] || { echo "screenshot: the dialog did not appear" >&2; exit 1; }
    sleep 2  # let the dialog finish painting its controls
    mkdir -p "$(dirname "$2")"
    eval "$(xdotool getwindowgeometry --shell "$window")"
    import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$2"
    echo "wrote $2"
}
shoot 'DRUV补丁程序' "$out"
kill "$program_pid" 2>/dev/null || true

# The maker beside the image it packs, filled in by its test driver as a user would.
cp "$build/maker/druv_maker.exe" "$build/app/druv_patch.exe" "$work/"
"$wine_run" "$build/tests/e2e/maker_driver.exe" show "$work/druv_maker.exe" "$work/sample.img" \
    "$work/sample-patched.img" "$work/description.txt" "$work/sample-patched_patch.exe" >"$work/maker.log" 2>&1 &
maker_pid=$!
# The driver says "filled" once every box holds its text and its chooser has closed.
for _ in $(seq 600); do
    grep -q '^filled' "$work/maker.log" && break
    kill -0 "$maker_pid" 2>/dev/null || { cat "$work/maker.log" >&2; exit 1; }
    sleep 0.2
done
shoot 'DRUV补丁制作程序' "$maker_out"
