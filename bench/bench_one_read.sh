#!/usr/bin/env bash
# The in-place apply against the previous build, cp of the image, its floor (reading the image,
# reading the patch, writing the patch's bytes twice, flushed), and the out-of-place appliers
# (xdelta3 -d, rdiff patch), cold and hot, interleaved in one run; prints medians and ratios.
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
# A fresh target, the last run's files gone and what the file system still had to do for them
# (writing back, discarding removed blocks) done before the clock starts; a virtual disk may go
# on trimming the blocks of a removed file for a while after that, hence the pause.
fresh() {
  rm -f "$target.druv-undo" "$out" "$out.2"; cp "$original" "$target"; sync -f "$work"
  drop "$target" "$patch" "$original" "$work"/bench.vcdiff "$work"/bench.rdelta
  sleep "${SETTLE:-1}"
}
timed() { local s e; s=$(date +%s.%N); "$@" >/dev/null; e=$(date +%s.%N); echo "$e - $s" | bc; }

declare -A t
names=(apply base no-undo base-no-undo cp read read-patch write-twice xdelta3 rdiff)
run() {  # one timed run of the named command, into t
  case $1 in
    apply) t[$1]+=" $(timed "$druv" apply "$patch" "$target")" ;;
    base) t[$1]+=" $(timed "$base" apply "$patch" "$target")" ;;
    no-undo) t[$1]+=" $(timed "$druv" apply --no-undo "$patch" "$target")" ;;
    base-no-undo) t[$1]+=" $(timed "$base" apply --no-undo "$patch" "$target")" ;;
    cp) t[$1]+=" $(timed sh -c "cp '$original' '$out' && sync -d '$out'")" ;;
    # The fresh copy, as the appliers read it: the same file state, cached or not, as theirs.
    read) t[$1]+=" $(timed cat "$target")" ;;
    read-patch) t[$1]+=" $(timed cat "$patch")" ;;
    # The changed bytes as a journal and the records would write them: the patch's bytes, twice.
    write-twice) t[$1]+=" $(timed sh -c "cat '$patch' >'$out' && cat '$patch' >'$out.2' && sync -d '$out' '$out.2'")" ;;
    xdelta3) [ $have_xdelta = 0 ] || t[$1]+=" $(timed sh -c "xdelta3 -d -f -s '$original' '$work/bench.vcdiff' '$out' && sync -d '$out'")" ;;
    rdiff) [ $have_rdiff = 0 ] || t[$1]+=" $(timed sh -c "rdiff patch '$original' '$work/bench.rdelta' '$out' && sync -d '$out'")" ;;
  esac
}
for r in $(seq "$rounds"); do
  # Each round in an order of its own (the same every run of the script), so that no command
  # always follows the same one and pays for what that one left the disk to do.
  for n in $(printf '%s\n' "${names[@]}" | shuf --random-source=<(yes "$r")); do
    fresh; run "$n"
  done
done
median() { printf '%s\n' $1 | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
echo "$mode, medians of $rounds interleaved rounds ($(stat -c %s "$original")-byte original, $(stat -c %s "$patch")-byte patch):"
for n in "${names[@]}"; do
  [ -n "${t[$n]:-}" ] || continue
  printf '  %-13s %6.3f s   (%s)\n' "$n" "$(median "${t[$n]}")" "${t[$n]# }"
done
# Ratios round by round, each pair run in the same round, and the median of them: a slow moment of
# the shared machine then moves one pair, not the figure.
ratio() {  # the median over the rounds of $1 / ($2 + $3 + ...)
  local lists=() n
  for n in "$@"; do lists+=("<(printf '%s\n' ${t[$n]})"); done
  eval paste -d"' '" "${lists[@]}" | awk '{d = 0; for (i = 2; i <= NF; i++) d += $i; print $1 / d}' |
    sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'
}
for n in apply base no-undo base-no-undo; do
  printf '  %-13s %.2fx the previous apply, %.2fx cp, %.2fx the floor (medians of the rounds'"'"' ratios)\n' \
    "$n" "$(ratio "$n" base)" "$(ratio "$n" cp)" "$(ratio "$n" read read-patch write-twice)"
done
rm -f "$target" "$target.druv-undo" "$out" "$out.2"
