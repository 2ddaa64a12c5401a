#!/usr/bin/env bash
# The CRC and apply benchmarks of the 32-bit Windows build (under 32-bit Wine on qemu-user) beside
# the 64-bit Linux build, in one run. Emulation makes times meaningless, so each build is quoted as
# ratios between programs of the same process: CRC speed / a plain read of the same bytes, and the
# engine's Apply against the field-by-field loop and against the target's writes alone.
set -euo pipefail
cd "$(dirname "$0")/.."
work=${DRUV_BENCH_DIR:-/tmp/druv-bench}
runs=${RUNS:-1}
rounds=${ROUNDS:-3}  # one run per round: an emulated apply takes several times as long
file_mib=${FILE_MIB:-512}
parts=${PARTS:-crc apply}
mkdir -p "$work"
patch="$work/bench.druv"
target="$work/apply-target-x86.img"
if [ ! -f "$patch" ]; then
  python3 bench/make_bench_patch.py --patch "$patch"
fi

for preset in bench bench-x86; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" --target bench_crc bench_apply >/dev/null
done
x64=build/bench/bench
x86=build/bench-x86/bench
run32=scripts/wine32-run
winpath() { printf 'Z:%s' "${1//\//\\}"; }

if [[ " $parts " == *" crc "* ]]; then
  echo "== CRC-32, 64-bit Linux build"
  "$x64/bench_crc" --file "$work/crc.bin" --file-mib "$file_mib" --keep --file-runs 3 --kernel-runs 5
  echo "== CRC-32, 32-bit Windows build under emulation"
  "$run32" "$x86/bench_crc.exe" --file "$(winpath "$work/crc.bin")" --file-mib "$file_mib" --file-runs 3 \
    --kernel-runs 5
  rm -f "$work/crc.bin"
fi

[[ " $parts " == *" apply "* ]] || exit 0
# Interleaved rounds, so that both builds and all modes see the same machine.
declare -A t
for round in $(seq "$rounds"); do
  for mode in buffered direct writes; do
    t[x64 $mode]+="$("$x64/bench_apply" "$patch" "$target" "$mode" "$runs" | awk '{print $3}') "
    t[x86 $mode]+="$("$run32" "$x86/bench_apply.exe" "$(winpath "$patch")" "$(winpath "$target")" "$mode" "$runs" |
      awk '{print $3}') "
  done
  echo "apply round $round done"
done
median() { printf '%s\n' $1 | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
echo "== Apply of the benchmark patch into a fresh sparse target (ratios of median times)"
printf '  %-28s %10s %10s\n' "" "64-bit" "32-bit"
declare -A r
for build in x64 x86; do
  b=$(median "${t[$build buffered]}"); d=$(median "${t[$build direct]}"); w=$(median "${t[$build writes]}")
  r[$build speedup]=$(awk -v b="$b" -v d="$d" 'BEGIN {printf "%.2fx", d/b}')
  r[$build floor]=$(awk -v b="$b" -v w="$w" 'BEGIN {printf "%.2f", w/b}')
  echo "  $build medians: buffered $b s, direct $d s, writes $w s"
done
printf '  %-28s %10s %10s\n' "Apply speed-up over direct" "${r[x64 speedup]}" "${r[x86 speedup]}"
printf '  %-28s %10s %10s\n' "writes alone / Apply" "${r[x64 floor]}" "${r[x86 floor]}"
rm -f "$target"
