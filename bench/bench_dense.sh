#!/usr/bin/env bash
# Patching in place against copying the image: `druv apply` of the dense patch (CRC check, undo
# journal, apply, flush) against `cp` + flush of the same image, the floor of any patcher that writes a whole new
# image. Interleaved rounds, side by side; every target starts as a fresh copy of the image.
#
#   bench/bench_dense.sh [DRUV]        (default: build/native/tool/druv)
#
# ROUNDS=3 rounds, each also with --no-undo (the journal's cost); BASE_DRUV=another druv adds it to each round (before/after); WINE_DRUV=a 64-bit
# druv.exe adds one run of it under wine64 (scripts/wine-run, WINEPREFIX as set). Flushing is
# `sync FILE`: an fsync of that file only, so other processes' dirty data does not count.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
work=${DRUV_BENCH_DIR:-/tmp/druv-bench}
rounds=${ROUNDS:-3}
druv=$(readlink -f "${1:-build/native/tool/druv}")
base=${BASE_DRUV:-}
wine_druv=${WINE_DRUV:+$(readlink -f "$WINE_DRUV")}
maker=$(readlink -f "${MAKE_BENCH_PATCH:-bench/make_bench_patch.py}")
mkdir -p "$work"
cd "$work"
[ -f dense.druv ] && [ -f dense.img ] ||
  python3 "$maker" --shape dense --patch dense.druv --target dense.img --fill data >/dev/null
records=$("$druv" info dense.druv | awk '/records/ {gsub(",", "", $2); print $2; exit}')
cat dense.img >/dev/null  # the source image in the page cache, as for a copy made just before

fresh() { cp dense.img work.img && sync work.img; }
timed() {  # runs a shell command; prints its wall time and its CPU time (user + system)
  /usr/bin/time -f "%e %U %S" -o time.out bash -c "$1" >/dev/null
  awk '{printf "%s %.2f", $1, $2 + $3}' time.out
}
apply_flush() { echo "'$1' apply ${2:-} dense.druv work.img && sync work.img"; }
copy_flush='cp dense.img copy.img && sync copy.img'

# Each entry: "wall cpu".
declare -a ta tb tc tn
sum=""
one() {  # undo | no-undo | base: a fresh target, the timed apply, the result checked
  fresh
  case $1 in
    undo) ta+=("$(timed "$(apply_flush "$druv")")") ;;
    no-undo) tn+=("$(timed "$(apply_flush "$druv" --no-undo)")") ;;
    base) tb+=("$(timed "$(apply_flush "$base")")") ;;
  esac
  [ -n "$sum" ] || sum=$(cksum <work.img)
  [ "$(cksum <work.img)" = "$sum" ] || { echo "result of $1 differs" >&2; exit 1; }
}
for r in $(seq "$rounds"); do
  # The order turns every round, so that what one run leaves the disk to do (the copy's
  # deletion, say) does not always land on the same command.
  order="undo no-undo${base:+ base}"
  [ $((r % 2)) = 1 ] || order=$(echo "$order" | tr ' ' '\n' | tac | tr '\n' ' ')
  for kind in $order; do one "$kind"; done
  rm -f copy.img
  tc+=("$(timed "$copy_flush")")
  rm -f copy.img
  echo "round $r (wall s, CPU s): druv apply ${ta[-1]}; --no-undo ${tn[-1]}${base:+; base ${tb[-1]}}; cp ${tc[-1]}"
done
median() {  # field 1 (wall) or 2 (CPU) of the entries
  local f=$1; shift
  printf '%s\n' "$@" | awk -v f="$f" '{print $f}' | sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'
}
report() {  # label, entries of it, entries of the reference, reference label
  local aw ac rw rc pw pc
  aw=$(median 1 "${@:2:$rounds}"); ac=$(median 2 "${@:2:$rounds}")
  rw=$(median 1 "${@:$((rounds + 2)):$rounds}"); rc=$(median 2 "${@:$((rounds + 2)):$rounds}")
  # The ratio is taken round by round, each pair run side by side, and the median of those
  # quoted: a slow moment of the shared machine then moves one pair, not the figure.
  pw=$(paste -d' ' <(printf '%s\n' "${@:2:$rounds}") <(printf '%s\n' "${@:$((rounds + 2)):$rounds}") |
    awk '{print $1 / $3}' | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}')
  pc=$(paste -d' ' <(printf '%s\n' "${@:2:$rounds}") <(printf '%s\n' "${@:$((rounds + 2)):$rounds}") |
    awk '{print $2 / $4}' | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}')
  printf '  %s: median %.2f s wall, %.2f s CPU; %s: %.2f s wall, %.2f s CPU; ratio (median of the rounds) %.2f wall, %.2f CPU\n' \
    "$1" "$aw" "$ac" "${*: -1}" "$rw" "$rc" "$pw" "$pc"
}
echo "dense patch: $records records, image $(stat -c %s dense.img) bytes"
report "druv apply + flush" "${ta[@]}" "${tc[@]}" "cp + flush"
report "druv apply + flush" "${ta[@]}" "${tn[@]}" "druv apply --no-undo + flush"
[ -z "$base" ] || report "druv apply + flush" "${ta[@]}" "${tb[@]}" "base druv apply + flush"

fresh
strace -f -c -o strace.dense "$druv" apply dense.druv work.img >/dev/null
awk -v r="$records" '/total$/ {printf "  system calls per record (druv apply, CRC check included): %.3f\n", $4/r}' strace.dense
fresh
/usr/bin/time -f "%M" -o rss.out "$druv" apply dense.druv work.img >/dev/null
echo "  peak memory of druv apply: $(( $(cat rss.out) / 1024 )) MiB"

if [ -n "$wine_druv" ]; then
  "$root/scripts/wine-run" "$wine_druv" --help >/dev/null 2>&1 || true  # prefix and server up
  fresh
  tnat=$(timed "$(apply_flush "$druv")")
  fresh
  here=$(pwd | tr / '\\')
  tw=$(timed "'$root/scripts/wine-run' '$wine_druv' apply 'Z:$here\\dense.druv' 'Z:$here\\work.img' && sync work.img")
  [ "$(cksum <work.img)" = "$sum" ] || { echo "result under Wine differs" >&2; exit 1; }
  echo "  under wine64 (wall s, CPU s): $tw; native in the same round: $tnat"
fi
rm -f work.img copy.img
