#!/usr/bin/env bash
# Runs every test: native, the x86-64 Windows build under wine64 and the 32-bit one under 32-bit Wine
# (both on one Xvfb), a short fuzz run.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/setup.sh
jobs=$(nproc)

echo "== lint (clang-format, clang-tidy on the engine)"
bash scripts/lint.sh

echo "== native (gcc)"
cmake --preset native >/dev/null
cmake --build --preset native -j"$jobs"
ctest --preset native -j"$jobs"

echo "== mingw-x86 (32-bit build; the x64 stage checks its program too, its tests run after that)"
started=$SECONDS
cmake --preset mingw-x86 >/dev/null
cmake --build --preset mingw-x86 -j"$jobs"
built_x86=$((SECONDS - started))

echo "== mingw-x64 under wine64"
cmake --preset mingw-x64 >/dev/null
cmake --build --preset mingw-x64 -j"$jobs"
# shellcheck source=scripts/xvfb.sh
. scripts/xvfb.sh
trap 'scripts/wine-stop; scripts/wine-stop scripts/wine32-run; xvfb_stop' EXIT
# The prefixes' Wine servers must run on the display the tests use (see scripts/demo.sh).
scripts/wine-stop
scripts/wine-stop scripts/wine32-run
[ -n "${DISPLAY:-}" ] || xvfb_start 1280x1024x24
scripts/wine-run wineboot -i >/dev/null 2>&1 || true   # creates the prefix once
scripts/wine-cjk-fonts.sh
# A detached Wine server kept for the run, and Wine's services started detached too, so that no
# single test holds its output open for the whole run.
scripts/wine-run wineserver -w
scripts/wine-run wineserver -p60 >/dev/null 2>&1 </dev/null
scripts/wine-run cmd /c exit </dev/null >/dev/null 2>&1
ctest --preset mingw-x64 -j1

echo "== mingw-x86 under 32-bit Wine (qemu-user)"
started=$SECONDS
# The prefix is made once (its server then ends); a server kept for the run, and Wine's services,
# start here, detached from ctest's output.
scripts/wine32-run cmd /c exit </dev/null >/dev/null 2>&1
scripts/wine32-run wineserver -w
scripts/wine32-run wineserver -p60 </dev/null >/dev/null 2>&1
scripts/wine32-run cmd /c exit </dev/null >/dev/null 2>&1
ctest --preset mingw-x86 -j1
echo "mingw-x86: build ${built_x86} s, tests under 32-bit Wine $((SECONDS - started)) s"

echo "== release packages, unpacked and used (32-bit programs under scripts/wine32-run)"
bash tests/package_test.sh

fuzz_seconds=${DRUV_FUZZ_SECONDS:-60}
echo "== fuzz (clang, ASan + UBSan, ${fuzz_seconds} s shared by the reader and writer targets)"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"$jobs" --target fuzz_patch fuzz_writer
corpus=$(mktemp -d)
# The fuzzer's scratch files live here, so that even a crashed run leaves nothing in /dev/shm.
scratch=$(mktemp -d /dev/shm/druv-fuzz-XXXXXX)
cp fuzz/corpus/* "$corpus"/
DRUV_FUZZ_DIR="$scratch" build/fuzz/fuzz/fuzz_patch -max_total_time=$(( (fuzz_seconds + 1) / 2 )) \
  -max_len=4096 -print_final_stats=1 "$corpus" 2>&1 | tail -n 12
rm -rf "$corpus" "$scratch"
# The writer's pairs start from nothing: its input is a control byte, a split and the bytes.
build/fuzz/fuzz/fuzz_writer -max_total_time=$(( fuzz_seconds / 2 )) -max_len=512 -print_final_stats=1 \
  2>&1 | tail -n 12
echo "all tests passed"
