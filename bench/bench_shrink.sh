#!/usr/bin/env bash
# A shrinking apply (a 256 MiB image cut to 64 MiB, a byte changed every 4 KiB of what stays) and
# the dense one, each against another druv side by side: interleaved rounds, every target a fresh
# copy, flushed. Prints "shape which wall cpu" per run.
#
#   BASE_DRUV=/path/to/previous/druv bench/bench_shrink.sh [DRUV]   (ROUNDS=5)
set -euo pipefail
cd "$(dirname "$0")/.."
new=$(readlink -f "${1:-build/native/tool/druv}")
old=$(readlink -f "${BASE_DRUV:?BASE_DRUV names the druv to compare with}")
maker=$(readlink -f bench/make_bench_patch.py)
work=${DRUV_BENCH_DIR:-/tmp/druv-bench-shrink}
mkdir -p "$work"
cd "$work"
[ -f dense.druv ] ||
  python3 "$maker" --shape dense --patch dense.druv --target dense.img --fill data >/dev/null
if [ ! -f shrink.druv ]; then
  python3 - <<'P'
import os
a = os.urandom(256 << 20)
open('shrink.img', 'wb').write(a)
b = bytearray(a[:64 << 20])
for i in range(0, len(b), 4096):
    b[i] ^= 0x5A
open('shrink.out', 'wb').write(b)
P
  "$new" create shrink.img shrink.out -o shrink.druv >/dev/null
fi
timed() {
  /usr/bin/time -f "%e %U %S" -o time.out bash -c "$1" >/dev/null
  awk '{printf "%s %.2f\n", $1, $2 + $3}' time.out
}
for shape in dense shrink; do
  for _ in $(seq "${ROUNDS:-5}"); do
    for which in new old; do
      exe=$new
      [ "$which" = old ] && exe=$old
      cp "$shape.img" work.img && sync work.img
      echo "$shape $which $(timed "'$exe' apply $shape.druv work.img && sync work.img")"
    done
  done
done
rm -f work.img time.out
