#!/usr/bin/env bash
# Runs every test: native, the x86-64 Windows build under wine64 and the 32-bit one under 32-bit Wine
# (side by side on one Xvfb), the release packages, a short fuzz run. Each stage prints its time.
# WINEPREFIX and DRUV_WINEPREFIX32 choose the two Wine prefixes (default ~/.wine-druv, ~/.wine-druv32).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

jobs=$(nproc)

# Each stage ends with its time; the run ends with all of them.
stage_name=
stage_started=
stage_times=()
stage() {  # NAME: ends the stage before and starts this one
    stage_end
    stage_name=$1
    stage_started=$SECONDS
    echo "== $1"
}
stage_end() {
    [ -n "$stage_name" ] || return 0
    local took=$((SECONDS - stage_started))
    echo "-- ${stage_name}: ${took} s"
    stage_times+=("$(printf '%5d s  %s' "$took" "$stage_name")")
    stage_name=
}

stage "packages (scripts/setup.sh)"
bash scripts/setup.sh

stage "lint (clang-format, clang-tidy on the engine)"
bash scripts/lint.sh

stage "native (gcc): build and tests"
cmake --preset native >/dev/null
cmake --build --preset native -j"$jobs"
ctest --preset native -j"$jobs"

stage "mingw-x64 build"
cmake --preset mingw-x64 >/dev/null
cmake --build --preset mingw-x64 -j"$jobs"

# The Wine prefixes are made while the 32-bit build runs. Each prefix's Wine server must run on
# the display the tests use (see scripts/demo.sh), so both are stopped first, and both end again
# once their prefix is made: each suite's fixture e2e_wine_up, which every Windows test waits for,
# starts the server, Wine's services and the desktop detached from ctest's output. A server kept
# from here would time out at a moment of its own, perhaps just as the tests start.
# shellcheck source=scripts/xvfb.sh
. scripts/xvfb.sh
trap 'scripts/wine-stop; scripts/wine-stop scripts/wine32-run; xvfb_stop' EXIT
scripts/wine-stop
scripts/wine-stop scripts/wine32-run
[ -n "${DISPLAY:-}" ] || xvfb_start 1280x1024x24
prefix_log=$(mktemp)
(
    started=$SECONDS
    scripts/wine-run wineboot -i >/dev/null 2>&1 || true # creates the prefix once
    scripts/wine-cjk-fonts.sh
    scripts/wine-run wineserver -w
    echo "wine64 prefix ready in $((SECONDS - started)) s"
    started=$SECONDS
    scripts/wine32-run cmd /c exit </dev/null >/dev/null 2>&1
    scripts/wine32-run wineserver -w
    echo "32-bit prefix ready in $((SECONDS - started)) s"
) >"$prefix_log" 2>&1 </dev/null &
prefixes=$!

stage "mingw-x86 build (the Wine prefixes are made meanwhile)"
cmake --preset mingw-x86 >/dev/null
cmake --build --preset mingw-x86 -j"$jobs"
prefix_status=0
wait "$prefixes" || prefix_status=$?
cat "$prefix_log"
rm -f "$prefix_log"
[ "$prefix_status" = 0 ] || { echo "the Wine prefixes could not be made" >&2; exit 1; }

# Both suites at once on one display, each with its tests in parallel: most of their time is spent
# waiting for Wine and for windows. Each line carries its suite's name.
stage "mingw-x64 under wine64 and mingw-x86 under 32-bit Wine (qemu-user), side by side"
windows_jobs=${DRUV_WINDOWS_TEST_JOBS:-3}
(ctest --preset mingw-x64 -j"$windows_jobs" 2>&1 | sed -u 's/^/[x64] /') &
x64_tests=$!
(ctest --preset mingw-x86 -j"$windows_jobs" 2>&1 | sed -u 's/^/[x86] /') &
x86_tests=$!
x64_status=0
x86_status=0
wait "$x64_tests" || x64_status=$?
wait "$x86_tests" || x86_status=$?
if [ "$x64_status" != 0 ] || [ "$x86_status" != 0 ]; then
    echo "Windows suites failed: mingw-x64 exit status $x64_status, mingw-x86 $x86_status" >&2
    exit 1
fi

stage "release packages: the install, the Debian package installed and removed, the archives unpacked and used (32-bit programs under scripts/wine32-run)"
bash tests/package_test.sh

stage "release images: the packages' programs stripped, the 32-bit patch program built again the same"
bash tests/release_images_test.sh

fuzz_seconds=${DRUV_FUZZ_SECONDS:-60}
stage "fuzz (clang, ASan + UBSan): build, then ${fuzz_seconds} s shared by the reader and writer targets"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"$jobs" --target fuzz_patch fuzz_writer
corpus=$(mktemp -d)
# The fuzzer's scratch files live here, so that even a crashed run leaves nothing in /dev/shm.
scratch=$(mktemp -d /dev/shm/druv-fuzz-XXXXXX)
cp fuzz/corpus/* "$corpus"/
DRUV_FUZZ_DIR="$scratch" build/fuzz/fuzz/fuzz_patch -max_total_time=$(((fuzz_seconds + 1) / 2)) \
    -max_len=4096 -print_final_stats=1 "$corpus" 2>&1 | tail -n 12
rm -rf "$corpus" "$scratch"
# The writer's pairs start from nothing: its input is a control byte, a split and the bytes.
build/fuzz/fuzz/fuzz_writer -max_total_time=$((fuzz_seconds / 2)) -max_len=512 -print_final_stats=1 \
    2>&1 | tail -n 12
stage_end

echo "== stage times (${SECONDS} s in all, from ${root})"
printf '%s\n' "${stage_times[@]}"
echo "all tests passed"
