#!/usr/bin/env bash
# druv verify on a multi-GB target, against another build of druv side by side.
#
#   BASE_DRUV=OTHER_DRUV bench/bench_verify.sh DRUV_BINARY [WORKDIR]
#
# Makes a 3 GiB random original and its modified copy (64 KiB rewritten in every MiB, so a patch
# of about 200 MB with 6,000 records), the patch with druv create, and a copy of the patch without
# its trailer (so that verify compares the records with the target instead of the result's CRC32).
# Then times verify of both patches against both images, warm in the page cache, ROUNDS times
# (default 7) interleaved with BASE_DRUV, and prints the medians of wall and CPU time and their
# ratios. Without BASE_DRUV only DRUV_BINARY is timed.
set -euo pipefail
druv=$(readlink -f "$1")
work=${2:-/tmp/druv-bench}
rounds=${ROUNDS:-7}
base=${BASE_DRUV:+$(readlink -f "$BASE_DRUV")}
mkdir -p "$work"
cd "$work"

if [ ! -f verify-orig.img ] || [ ! -f verify-mod.img ]; then
    head -c $((3 << 30)) /dev/urandom >verify-orig.img.part
    cp verify-orig.img.part verify-mod.img.part
    python3 - <<'EOF'
import os
size = os.path.getsize("verify-mod.img.part")
chunk = os.urandom(64 * 1024)
with open("verify-mod.img.part", "r+b") as f:
    for at in range(4096, size - len(chunk), 1 << 20):
        f.seek(at)
        f.write(chunk)
EOF
    mv verify-orig.img.part verify-orig.img
    mv verify-mod.img.part verify-mod.img
    rm -f verify.druv verify-bare.druv
fi
if [ ! -f verify.druv ] || [ ! -f verify-bare.druv ]; then
    "$druv" create verify-orig.img verify-mod.img -o verify.druv >/dev/null
    # The trailer is the patch's last 32 bytes.
    head -c $(($(stat -c %s verify.druv) - 32)) verify.druv >verify-bare.druv
fi
cat verify-orig.img verify-mod.img verify.druv verify-bare.druv >/dev/null

# One timed run: wall and CPU seconds; the verdict must be the same for every build.
times=$(mktemp)
trap 'rm -f "$times"' EXIT
run() {
    /usr/bin/time -o "$times" -f "%e %U %S" "$@" >/dev/null 2>&1 || true
    awk 'END {printf "%s %.2f\n", $1, $2 + $3}' "$times"
}
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }

for case in "verify.druv verify-orig.img" "verify.druv verify-mod.img" \
    "verify-bare.druv verify-orig.img" "verify-bare.druv verify-mod.img"; do
    set -- $case
    new_code=0 base_code=0
    "$druv" verify "$1" "$2" >/dev/null 2>&1 || new_code=$?
    [ -z "$base" ] || "$base" verify "$1" "$2" >/dev/null 2>&1 || base_code=$?
    nw=() nc=() bw=() bc=()
    for _ in $(seq "$rounds"); do
        read -r w c < <(run "$druv" verify "$1" "$2")
        nw+=("$w") nc+=("$c")
        if [ -n "$base" ]; then
            read -r w c < <(run "$base" verify "$1" "$2")
            bw+=("$w") bc+=("$c")
        fi
    done
    line="verify $1 $2 (exit $new_code): wall $(median "${nw[@]}") s, CPU $(median "${nc[@]}") s"
    if [ -n "$base" ]; then
        [ "$base_code" = "$new_code" ] || line="$line; BASE_DRUV exits $base_code"
        line="$line; BASE_DRUV wall $(median "${bw[@]}") s, CPU $(median "${bc[@]}") s; ratios $(
            awk -v a="$(median "${nw[@]}")" -v b="$(median "${bw[@]}")" \
                -v c="$(median "${nc[@]}")" -v d="$(median "${bc[@]}")" \
                'BEGIN {printf "wall %.2f, CPU %.2f", a / b, (d > 0 ? c / d : 0)}')"
    fi
    echo "$line"
done
