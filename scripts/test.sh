#!/usr/bin/env bash
# Runs every test: native, the x86-64 Windows build under wine64 (on Xvfb), the 32-bit build, a short fuzz run.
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

echo "== mingw-x86 (32-bit build)"
cmake --preset mingw-x86 >/dev/null
cmake --build --preset mingw-x86 -j"$jobs"

echo "== mingw-x64 under wine64"
cmake --preset mingw-x64 >/dev/null
cmake --build --preset mingw-x64 -j"$jobs"
xvfb_pid=""
if [ -z "${DISPLAY:-}" ]; then
  display=":$((90 + RANDOM % 9))"
  Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  export DISPLAY="$display"
  trap '[ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null; "$root"/scripts/wine-run wineserver -k 2>/dev/null || true' EXIT
  for _ in $(seq 50); do xdpyinfo -display "$DISPLAY" >/dev/null 2>&1 && break; sleep 0.1; done
fi
scripts/wine-run wineboot -i >/dev/null 2>&1 || true   # creates the prefix once
scripts/wine-cjk-fonts.sh
# A detached Wine server, so that no single test holds its output open for the whole run.
scripts/wine-run wineserver -p >/dev/null 2>&1 </dev/null || true
ctest --preset mingw-x64 -j1

fuzz_seconds=${DRUV_FUZZ_SECONDS:-60}
echo "== fuzz (clang, ASan + UBSan, ${fuzz_seconds} s shared by the reader and writer targets)"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"$jobs" --target fuzz_patch fuzz_writer
corpus=$(mktemp -d)
cp fuzz/corpus/* "$corpus"/
build/fuzz/fuzz/fuzz_patch -max_total_time=$(( (fuzz_seconds + 1) / 2 )) -max_len=4096 -print_final_stats=1 \
  "$corpus" 2>&1 | tail -n 12
rm -rf "$corpus"
# The writer's pairs start from nothing: its input is a control byte, a split and the bytes.
build/fuzz/fuzz/fuzz_writer -max_total_time=$(( fuzz_seconds / 2 )) -max_len=512 -print_final_stats=1 \
  2>&1 | tail -n 12
echo "all tests passed"
