#!/usr/bin/env bash
# Apply benchmark: the engine's Apply against the field-by-field record loop, side by side in one run.
#
#   bench/bench_apply.sh [sparse|dense]
#
# Makes the benchmark patch of the shape once (sparse: 265,458 records ~12 KB apart, result
# 4,656,070,656 bytes; dense: 1,264,930 short records in clusters, result 1,664,204,800 bytes),
# then reports median times over RUNS runs in 3 interleaved rounds, their ratio, system calls per
# record (strace -c) and peak memory of each. BASE=path/to/another/bench_apply adds that build's
# engine ("base") to the same rounds, for a before/after ratio.
set -euo pipefail
cd "$(dirname "$0")/.."
shape=${1:-sparse}
work=${DRUV_BENCH_DIR:-/tmp/druv-bench}
runs=${RUNS:-5}
base=${BASE:-}
maker=${MAKE_BENCH_PATCH:-}
maker=${maker:-bench/make_bench_patch.py}
mkdir -p "$work"
patch="$work/$shape.druv"
target="$work/apply-target-$shape.img"
[ -f "$patch" ] || python3 "$maker" --shape "$shape" --patch "$patch"

cmake --preset bench >/dev/null
cmake --build --preset bench --target bench_apply >/dev/null
bin=build/bench/bench/bench_apply

# Interleave the modes so that all see the same machine.
b=() l=() d=() w=() o=()
for _ in 1 2 3; do
  b+=("$("$bin" "$patch" "$target" buffered "$runs")")
  l+=("$("$bin" "$patch" "$target" loop "$runs")")
  d+=("$("$bin" "$patch" "$target" direct "$runs")")
  w+=("$("$bin" "$patch" "$target" writes "$runs")")
  [ -z "$base" ] || o+=("$("$base" "$patch" "$target" buffered "$runs" | sed 's/^buffered/base    /')")
done
median() { printf '%s\n' "$@" | awk '{print $3}' | sort -n | sed -n 2p; }
tb=$(median "${b[@]}"); tl=$(median "${l[@]}"); td=$(median "${d[@]}"); tw=$(median "${w[@]}")
records=$(echo "${b[0]}" | awk '{print $8}')

calls() {  # system calls of one apply, per record: label, binary, mode
  strace -f -c -o "$work/strace.$1" "$2" "$patch" "$target" "$3" 1 >/dev/null
  awk -v r="$records" '/total$/ {printf "%.3f", $4/r}' "$work/strace.$1"
}
cb=$(calls engine "$bin" buffered); cl=$(calls loop "$bin" loop); cd_=$(calls direct "$bin" direct)

echo "$shape shape: apply of $records records into a fresh sparse $(stat -c %s "$target")-byte target:"
printf '  %s\n' "${b[@]}" "${l[@]}" "${d[@]}" "${w[@]}"
[ -z "$base" ] || printf '  %s\n' "${o[@]}"
awk -v b="$tb" -v l="$tl" -v d="$td" -v w="$tw" 'BEGIN {
  printf "  speed-up of the applier'"'"'s loop over the field-by-field loop: %.2fx (median %.3f s vs %.3f s)\n", d/l, l, d
  printf "  the whole Apply (check walk, flush to disk included): %.3f s\n", b
  printf "  the loop'"'"'s seeks and writes alone take %.3f s: the applier'"'"'s loop takes %.2f of that\n", w, l/w }'
if [ -n "$base" ]; then
  to=$(median "${o[@]}")
  awk -v b="$tb" -v o="$to" 'BEGIN { printf "  speed-up over the base engine: %.2fx (median %.3f s vs %.3f s)\n", o/b, b, o }'
  co=$(calls base "$base" buffered)
  echo "  system calls per record: Apply $cb, its loop $cl, field-by-field $cd_, base engine $co"
else
  echo "  system calls per record: Apply $cb, its loop $cl, field-by-field $cd_"
fi
rm -f "$target"
