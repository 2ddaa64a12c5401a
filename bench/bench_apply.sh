#!/usr/bin/env bash
# Apply benchmark: the engine's Apply against a field-by-field record loop, side by side in one run.
# Makes the benchmark patch (265,458 records, result 4,656,070,656 bytes) once, then reports median
# times, their ratio, system calls per record (strace -c) and peak memory of each.
set -euo pipefail
cd "$(dirname "$0")/.."
work=${DRUV_BENCH_DIR:-/tmp/druv-bench}
runs=${RUNS:-5}
mkdir -p "$work"
patch="$work/bench.druv"
target="$work/apply-target.img"
[ -f "$patch" ] || python3 bench/make_bench_patch.py --patch "$patch"

cmake --preset bench >/dev/null
cmake --build --preset bench --target bench_apply >/dev/null
bin=build/bench/bench/bench_apply

# Interleave the two modes so that both see the same machine.
b=() d=() w=()
for _ in 1 2 3; do
  b+=("$("$bin" "$patch" "$target" buffered "$runs")")
  d+=("$("$bin" "$patch" "$target" direct "$runs")")
  w+=("$("$bin" "$patch" "$target" writes "$runs")")
done
median() { printf '%s\n' "$@" | awk '{print $3}' | sort -n | sed -n 2p; }
tb=$(median "${b[@]}"); td=$(median "${d[@]}"); tw=$(median "${w[@]}")
records=$(echo "${b[0]}" | awk '{print $8}')

calls() {  # system calls of one apply, per record
  strace -f -c -o "$work/strace.$1" "$bin" "$patch" "$target" "$1" 1 >/dev/null
  awk -v r="$records" '/total$/ {printf "%.3f", $4/r}' "$work/strace.$1"
}
cb=$(calls buffered); cd_=$(calls direct)

echo "apply of $records records into a fresh sparse $(stat -c %s "$target")-byte target:"
printf '  %s\n' "${b[@]}" "${d[@]}" "${w[@]}"
awk -v b="$tb" -v d="$td" -v w="$tw" 'BEGIN {
  printf "  speed-up of the engine over the direct loop: %.2fx (median %.3f s vs %.3f s)\n", d/b, b, d
  printf "  the target'"'"'s seeks and writes alone take %.3f s: at most %.2fx for any way of reading the patch\n", w, d/w }'
echo "  system calls per record: buffered $cb, direct $cd_"
rm -f "$target"
