#!/usr/bin/env bash
# Benchmarks druv create/apply against the raw read of both images and against xdelta3.
#
#   bench/bench_create.sh DRUV_BINARY [WORKDIR] [SHAPE]
#
# SHAPE is one of bench/make_bench_patch.py's: sparse (the default: ~4.3 GiB images, few short
# changes), dense (a translation: 1.6 GB, short changes close together) or blocks (whole blocks
# of 16 KiB to 4 MiB replaced). Makes the shape's patch and its original image (data-filled),
# applies the patch to a copy to get the modified image, warms both into the page cache, then
# times, side by side:
#   raw read of both images | druv create | xdelta3 -e | druv apply | xdelta3 -d
# with wall time and peak memory (max RSS) of each, and the patch sizes. The raw read and
# druv create (and BASE_DRUV's create, when given: another build, before and after) run ROUNDS
# times (default 5) interleaved, and their medians are compared; XDELTA=0 leaves xdelta3 out.
set -euo pipefail
druv=$(readlink -f "$1")
work=${2:-/tmp/druv-bench}
shape=${3:-sparse}
rounds=${ROUNDS:-5}
base=${BASE_DRUV:+$(readlink -f "$BASE_DRUV")}
maker=$(cd "$(dirname "$0")" && pwd)/make_bench_patch.py
mkdir -p "$work"
cd "$work"

prefix=""
[ "$shape" = sparse ] || prefix="$shape-"
orig=${prefix}orig.img
mod=${prefix}mod.img
ref=${prefix}bench.druv
if [ ! -f "$orig" ] || [ ! -f "$mod" ]; then
    python3 "$maker" --shape "$shape" --patch "$ref" --target "$orig" --fill data
    cp "$orig" "$mod.part"
    "$druv" apply --no-undo "$ref" "$mod.part" >/dev/null
    mv "$mod.part" "$mod"
fi
size=$(stat -c %s "$orig")

# Both images into the page cache (twice: the first pass may still be evicting other data).
cat "$orig" "$mod" >/dev/null
cat "$orig" "$mod" >/dev/null

row() {  # label, then the command; prints seconds and max RSS
    local label=$1; shift
    /usr/bin/time -f "%e %M" -o time.out "$@" >/dev/null 2>&1
    read -r secs rss <time.out
    printf "%-28s %8.2f s %10.1f MiB\n" "$label" "$secs" "$(echo "$rss/1024" | bc -l)"
    echo "$secs" >"last.secs"
}
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

echo "images: $size and $(stat -c %s "$mod") bytes ($shape), in the page cache"
printf "%-28s %10s %14s\n" "step" "time" "peak memory"
declare -a raws creates bases
for r in $(seq "$rounds"); do
    row "raw read (dd, 1 MiB)" sh -c "dd if='$orig' of=/dev/null bs=1M 2>/dev/null; dd if='$mod' of=/dev/null bs=1M 2>/dev/null"
    raws+=("$(cat last.secs)")
    row "druv create" "$druv" create "$orig" "$mod" -o new.druv
    creates+=("$(cat last.secs)")
    if [ -n "$base" ]; then
        row "base druv create" "$base" create "$orig" "$mod" -o base.druv
        bases+=("$(cat last.secs)")
        cmp base.druv new.druv || { echo "the two builds' patches differ" >&2; exit 1; }
    fi
done
raw=$(median "${raws[@]}")
create=$(median "${creates[@]}")
row "druv create --no-crc" "$druv" create --no-crc "$orig" "$mod" -o new-nocrc.druv
if [ "${XDELTA:-1}" != 0 ]; then
    row "xdelta3 -e" xdelta3 -e -f -s "$orig" "$mod" new.vcdiff
fi
rm -f applied.img; cp "$orig" applied.img; cat applied.img >/dev/null
row "druv apply (with CRC32)" "$druv" apply new.druv applied.img
cmp applied.img "$mod" && echo "druv apply result: identical to the modified image"
if [ "${XDELTA:-1}" != 0 ]; then
    rm -f xd.img
    row "xdelta3 -d" xdelta3 -d -f -s "$orig" new.vcdiff xd.img
    cmp xd.img "$mod" && echo "xdelta3 -d result: identical to the modified image"
fi
rm -f applied.img xd.img

echo
printf "medians of %s: raw read %.2f s, druv create %.2f s: create takes %.2fx the raw read\n" \
    "$rounds" "$raw" "$create" "$(echo "$create/$raw" | bc -l)"
if [ -n "$base" ]; then
    printf "base druv create %.2f s: %.2fx the raw read\n" "$(median "${bases[@]}")" \
        "$(echo "$(median "${bases[@]}")/$raw" | bc -l)"
fi
printf "%-28s %14s\n" "patch" "bytes"
printf "%-28s %14s\n" "benchmark patch (reference)" "$(stat -c %s "$ref")"
printf "%-28s %14s\n" "druv create" "$(stat -c %s new.druv)"
[ ! -f new.vcdiff ] || printf "%-28s %14s\n" "xdelta3" "$(stat -c %s new.vcdiff)"
"$druv" info new.druv | sed -n '4,9p'
