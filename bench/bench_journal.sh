#!/usr/bin/env bash
# Journal cost: druv's in-place apply with its undo journal against the same apply with --no-undo
# (engine's Apply, NoJournal), interleaved in one run; prints the medians and their ratio.
set -euo pipefail
cd "$(dirname "$0")/.."
work=${DRUV_BENCH_DIR:-/tmp/druv-bench}
runs=${RUNS:-3}
mkdir -p "$work"
patch="$work/journal-bench.druv"
target="$work/journal-target.img"
[ -f "$patch" ] || python3 bench/make_journal_workload.py "$patch"

cmake --preset bench >/dev/null
cmake --build --preset bench --target bench_apply >/dev/null
bin=build/bench/bench/bench_apply

u=() n=()
for _ in 1 2 3; do
  u+=("$("$bin" "$patch" "$target" undo "$runs")")
  n+=("$("$bin" "$patch" "$target" no-undo "$runs")")
done
median() { printf '%s\n' "$@" | awk '{print $3}' | sort -n | sed -n 2p; }
tu=$(median "${u[@]}"); tn=$(median "${n[@]}")
printf '  %s\n' "${u[@]}" "${n[@]}"
awk -v u="$tu" -v n="$tn" 'BEGIN {
  printf "  journal cost: %.2fx the apply without it (median %.3f s vs %.3f s)\n", u/n, u, n }'
rm -f "$target" "$target.druv-undo"
