#!/usr/bin/env bash
# The patch program's speed under Wine beside another build's (the previous main, say): each
# patches a fresh copy of the same 1 GiB target through its window, driven by the e2e driver as a
# user would, in interleaved rounds; each result is checked with druv verify.
#   bench/bench_patch_program.sh OTHER        OTHER: a build folder root holding
#                                             mingw-x64/app/druv_patch.exe and mingw-x86/...
# Needs this tree's build/native, build/mingw-x64 and build/mingw-x86 (with the tests: the
# driver). Runs under WINEPREFIX and DRUV_WINEPREFIX32, on DISPLAY or an Xvfb of its own.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
other=${1:?usage: bench/bench_patch_program.sh OTHER-BUILD-ROOT}
work=${DRUV_BENCH_DIR:-/tmp/druv-bench}/patch-program
rounds=${ROUNDS:-3}
druv=$root/build/native/tool/druv
mkdir -p "$work"
cd "$work"
if [ -z "${DISPLAY:-}" ]; then
    # shellcheck source=scripts/xvfb.sh
    . "$root/scripts/xvfb.sh"
    xvfb_start 1280x1024x24
    trap 'xvfb_stop' EXIT
fi

if [ ! -f bench.druv ]; then
    # 1 GiB of random bytes; 3,456 regions of 8 to 16 KB rewritten in its changed form.
    python3 - <<'PY'
import os, random
rnd = random.Random(38)
size = 1 << 30
with open("orig.img", "wb") as f:
    for _ in range(size // (1 << 24)):
        f.write(os.urandom(1 << 24))
os.system("cp orig.img new.img")
count = 3456
step = size // count
with open("new.img", "r+b") as f:
    for i in range(count):
        length = rnd.randint(8192, 16384)
        f.seek(i * step + rnd.randint(0, step - length))
        f.write(rnd.randbytes(length))
PY
    "$druv" create orig.img new.img -o bench.druv
    rm -f new.img
fi
for bits in x64 x86; do
    "$druv" pack bench.druv -o "before_$bits.exe" --stub "$other/mingw-$bits/app/druv_patch.exe" >/dev/null
    "$druv" pack bench.druv -o "after_$bits.exe" --stub "$root/build/mingw-$bits/app/druv_patch.exe" >/dev/null
done

for round in $(seq "$rounds"); do
    order="before after"
    [ $((round % 2)) = 0 ] && order="after before"
    for bits in x64 x86; do
        run=$root/scripts/wine-run
        [ "$bits" = x86 ] && run=$root/scripts/wine32-run
        for which in $order; do
            cp orig.img target.img
            sync
            start=$(date +%s.%N)
            "$run" "$root/build/mingw-$bits/tests/e2e/e2e_driver.exe" demo "$work/${which}_$bits.exe" \
                "$work/target.img" >drive.log 2>&1 || { cat drive.log; exit 1; }
            end=$(date +%s.%N)
            verdict=0
            "$druv" verify bench.druv target.img >/dev/null 2>&1 || verdict=$?
            [ "$verdict" = 4 ] || { echo "$which $bits: the target is not the patched one"; exit 1; }
            printf 'round %s %s %-6s %6.2f s\n' "$round" "$bits" "$which" "$(echo "$end - $start" | bc)"
        done
    done
done
rm -f target.img
