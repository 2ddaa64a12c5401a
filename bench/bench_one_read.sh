#!/usr/bin/env bash
# The in-place apply against the previous build, cp of the image, reading it, and the out-of-place
# appliers (xdelta3 -d, rdiff patch), cold and hot, interleaved in one run; prints medians.
#
#   bench/bench_one_read.sh DRUV BASE_DRUV PATCH ORIGINAL [cold|hot]
#
# Each apply gets a fresh copy of ORIGINAL, flushed to the disk; cold runs then drop the copy,
# the patch and the original from the page cache with posix_fadvise(DONTNEED), which works where
# dropping all caches is refused. xdelta3 and rdiff (where installed) write a new file from the
# original and their own deltas, made once from the same pair.
set -euo pipefail
druv=$1 base=$2 patch=$3 original=$4 mode=${5:-cold}
rounds=${ROUNDS:-5}
work=$(dirname "$patch")
target="$work/bench-target.img"
result="$work/bench-result.img"
out="$work/bench-out.img"
[ -f "$result" ] || { cp "$original" "$result"; "$druv" apply --no-undo "$patch" "$result" >/dev/null; }
have_xdelta=0; have_rdiff=0
if command -v xdelta3 >/dev/null; then
  have_xdelta=1
  [ -f "$work/bench.vcdiff" ] || xdelta3 -e -f -s "$original" "$result" "$work/bench.vcdiff"
fi
if command -v rdiff >/dev/null; then
  have_rdiff=1
  [ -f "$work/bench.rdelta" ] || { rdiff signature "$original" "$work/bench.sig";
    rdiff delta "$work/bench.sig" "$result" "$work/bench.rdelta"; }
fi

drop() {  # flushes the files, then drops them from the page cache (cold runs only)
  python3 - "$mode" "$@" <<'PY'
import os, sys
for path in sys.argv[2:]:
    if not os.path.exists(path):
        continue
    fd = os.open(path, os.O_RDONLY)
    os.fsync(fd)
    if sys.argv[1] == "cold":
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    os.close(fd)
PY
}
fresh() { cp "$original" "$target"; rm -f "$target.druv-undo" "$out"; drop "$target" "$patch" "$original" "$work"/bench.vcdiff "$work"/bench.rdelta; }
timed() { local s e; s=$(date +%s.%N); "$@" >/dev/null; e=$(date +%s.%N); echo "$e - $s" | bc; }

declare -A t
names=(apply base no-undo base-no-undo cp read xdelta3 rdiff)
for _ in $(seq "$rounds"); do
  fresh; t[apply]+=" $(timed "$druv" apply "$patch" "$target")"
  fresh; t[base]+=" $(timed "$base" apply "$patch" "$target")"
  fresh; t[no-undo]+=" $(timed "$druv" apply --no-undo "$patch" "$target")"
  fresh; t[base-no-undo]+=" $(timed "$base" apply --no-undo "$patch" "$target")"
  fresh; t[cp]+=" $(timed sh -c "cp '$original' '$out' && sync -d '$out'")"
  fresh; t[read]+=" $(timed cat "$original")"
  if [ $have_xdelta = 1 ]; then fresh; t[xdelta3]+=" $(timed sh -c "xdelta3 -d -f -s '$original' '$work/bench.vcdiff' '$out' && sync -d '$out'")"; fi
  if [ $have_rdiff = 1 ]; then fresh; t[rdiff]+=" $(timed sh -c "rdiff patch '$original' '$work/bench.rdelta' '$out' && sync -d '$out'")"; fi
done
median() { printf '%s\n' $1 | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
echo "$mode, medians of $rounds interleaved rounds ($(stat -c %s "$original")-byte original, $(stat -c %s "$patch")-byte patch):"
for n in "${names[@]}"; do
  [ -n "${t[$n]:-}" ] || continue
  printf '  %-13s %6.3f s   (%s)\n' "$n" "$(median "${t[$n]}")" "${t[$n]# }"
done
a=$(median "${t[apply]}"); b=$(median "${t[base]}"); c=$(median "${t[cp]}")
awk -v a="$a" -v b="$b" -v c="$c" 'BEGIN { printf "  apply: %.2fx the previous build, %.2fx cp\n", a/b, a/c }'
rm -f "$target" "$target.druv-undo" "$out"
