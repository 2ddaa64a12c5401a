#!/usr/bin/env bash
# Benchmarks druv create/apply against the raw read of both images and against xdelta3.
#
#   bench/bench_create.sh DRUV_BINARY [WORKDIR]
#
# Makes the benchmark patch and its ~4.3 GiB target image (data-filled) with
# bench/make_bench_patch.py, applies the patch to a copy to get the modified image,
# warms both into the page cache, then times, side by side:
#   raw read of both images | druv create | xdelta3 -e | druv apply | xdelta3 -d
# with wall time and peak memory (max RSS) of each, and the patch sizes.
set -euo pipefail
druv=$(readlink -f "$1")
work=${2:-/tmp/druv-bench}
maker=$(cd "$(dirname "$0")" && pwd)/make_bench_patch.py
mkdir -p "$work"
cd "$work"

if [ ! -f orig.img ] || [ ! -f mod.img ]; then
    python3 "$maker" --patch bench.druv --target orig.img --fill data
    cp orig.img mod.img.part
    "$druv" apply bench.druv mod.img.part >/dev/null
    mv mod.img.part mod.img
fi
size=$(stat -c %s orig.img)

# Both images into the page cache (twice: the first pass may still be evicting other data).
cat orig.img mod.img >/dev/null
cat orig.img mod.img >/dev/null

row() {  # label, then the command; prints seconds and max RSS
    local label=$1; shift
    /usr/bin/time -f "%e %M" -o time.out "$@" >/dev/null 2>&1
    read -r secs rss <time.out
    printf "%-28s %8.2f s %10.1f MiB\n" "$label" "$secs" "$(echo "$rss/1024" | bc -l)"
    echo "$secs" >"last.secs"
}

echo "images: 2 x $size bytes, in the page cache"
printf "%-28s %10s %14s\n" "step" "time" "peak memory"
row "raw read (dd, 1 MiB)" sh -c 'dd if=orig.img of=/dev/null bs=1M 2>/dev/null; dd if=mod.img of=/dev/null bs=1M 2>/dev/null'
raw=$(cat last.secs)
row "druv create" "$druv" create orig.img mod.img -o new.druv
create=$(cat last.secs)
row "druv create --no-crc" "$druv" create --no-crc orig.img mod.img -o new-nocrc.druv
row "xdelta3 -e" xdelta3 -e -f -s orig.img mod.img new.vcdiff
rm -f applied.img; cp orig.img applied.img; cat applied.img >/dev/null
row "druv apply (with CRC32)" "$druv" apply new.druv applied.img
cmp applied.img mod.img && echo "druv apply result: identical to the modified image"
rm -f xd.img
row "xdelta3 -d" xdelta3 -d -f -s orig.img new.vcdiff xd.img
cmp xd.img mod.img && echo "xdelta3 -d result: identical to the modified image"
rm -f applied.img xd.img

echo
printf "create speed vs raw read of both: %.2f\n" "$(echo "$raw/$create" | bc -l)"
printf "%-28s %14s\n" "patch" "bytes"
printf "%-28s %14s\n" "benchmark patch (reference)" "$(stat -c %s bench.druv)"
printf "%-28s %14s\n" "druv create" "$(stat -c %s new.druv)"
printf "%-28s %14s\n" "xdelta3" "$(stat -c %s new.vcdiff)"
"$druv" info new.druv | sed -n '4,9p'
