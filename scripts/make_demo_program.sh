#!/usr/bin/env bash
# Makes the demo patch program with the druv tool: sample images, `druv create`, `druv pack`.
#   make_demo_program.sh OUTDIR STUB.exe
# writes OUTDIR/sample.img, sample-patched.img, description.txt, sample.druv and druv_demo.exe.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$1
stub=$2
native=${DRUV_BUILD_NATIVE:-$root/build/native}
[ -f "$native/build.ninja" ] || cmake --preset native -B "$native" >/dev/null
cmake --build "$native" -j2 --target druv >/dev/null
druv=$native/tool/druv

python3 "$root/scripts/demo_images.py" "$out"
"$druv" create "$out/sample.img" "$out/sample-patched.img" -o "$out/sample.druv" \
    --description "$out/description.txt"
"$druv" pack "$out/sample.druv" -o "$out/druv_demo.exe" --stub "$stub"
