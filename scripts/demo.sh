#!/usr/bin/env bash
# The demo: builds the druv tool and both patch programs, makes a sample disc image and a patch for
# it with `druv create`, applies it with `druv apply`, then packs it into the 64-bit program and
# runs that under Wine. With a display of your own you work the
# dialog yourself; without one (or with --headless) it runs on a private Xvfb, one apply is driven
# through the dialog as a user would, and the outcome is printed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
x64=${DRUV_BUILD_X64:-$root/build/mingw-x64}
x86=${DRUV_BUILD_X86:-$root/build/mingw-x86}
out=${DRUV_DEMO_DIR:-$root/build/demo}
wine_run=$root/scripts/wine-run
headless=0
[ "${1:-}" = "--headless" ] && headless=1

bash "$root/scripts/setup.sh"

echo "== building the 64-bit and the 32-bit program"
[ -f "$x64/build.ninja" ] || cmake --preset mingw-x64 -B "$x64" >/dev/null
[ -f "$x86/build.ninja" ] || cmake --preset mingw-x86 -B "$x86" >/dev/null
cmake --build "$x64" -j2 --target druv_patch e2e_driver >/dev/null
cmake --build "$x86" -j2 --target druv_patch >/dev/null
ls -l "$x64/app/druv_patch.exe" "$x86/app/druv_patch.exe"

echo "== sample image, its patched form, and the patch between them made by druv create"
"$root/scripts/make_demo_program.sh" "$out" "$x64/app/druv_patch.exe"
druv=${DRUV_BUILD_NATIVE:-$root/build/native}/tool/druv
ls -l "$out/sample.img" "$out/sample-patched.img" "$out/sample.druv" "$out/druv_demo.exe"
"$druv" info "$out/druv_demo.exe"

echo "== druv apply on a copy of the image (Linux)"
cp "$out/sample.img" "$out/copy.img"
"$druv" apply "$out/druv_demo.exe" "$out/copy.img"
cmp "$out/copy.img" "$out/sample-patched.img" && echo "copy.img now equals sample-patched.img"
"$druv" verify "$out/sample.druv" "$out/copy.img" || [ $? -eq 4 ]

echo "== the packed 64-bit patch program under Wine"
outcome() {
    if cmp -s "$out/sample.img" "$out/sample-patched.img"; then
        echo "sample.img now equals sample-patched.img: patched"
    else
        echo "sample.img differs from sample-patched.img: not patched"
        return 1
    fi
}

# A display of the user's own: one that is not an Xvfb.
own_display=0
if [ "$headless" = 0 ] && [ -n "${DISPLAY:-}" ]; then
    own_display=1
    if ps -C Xvfb -o args= 2>/dev/null | awk '{print $2}' | grep -qx -- "$DISPLAY"; then own_display=0; fi
    if [ "$DISPLAY" = "${DRUV_XVFB_DISPLAY:-}" ]; then own_display=0; fi
fi

# Every Wine process of the prefix must run on the display the program will use: the prefix's
# Wine server and desktop, once started without a display (or on an Xvfb that has gone), give
# every later program a desktop with no display driver, and its window never appears. So the
# server left by whatever ran before is stopped and waited for, and this run's is stopped again
# before its Xvfb goes.
if [ "$own_display" = 1 ]; then
    "$root/scripts/wine-stop"
    "$root/scripts/wine-cjk-fonts.sh"
    echo "== starting the program on $DISPLAY: press 打补丁 and choose $out/sample.img"
    "$wine_run" "$out/druv_demo.exe" || true
    outcome
    exit
fi

echo "== no display of your own: running on a private Xvfb and driving one apply"
# shellcheck source=scripts/xvfb.sh
. "$root/scripts/xvfb.sh"
trap '"$root/scripts/wine-stop"; xvfb_stop' EXIT
"$root/scripts/wine-stop"
xvfb_start 1024x768x24
"$root/scripts/wine-cjk-fonts.sh"
"$wine_run" "$x64/tests/e2e/e2e_driver.exe" demo "$out/druv_demo.exe" "$out/sample.img"
outcome
