#!/bin/sh
# Runs a driver with a small tmpfs of its own (256 KiB) as its last argument, so that writing
# there fills the disk for real; 77 (skipped) where none can be mounted. Arguments: the runner
# (scripts/wine-run or scripts/wine32-run), the driver and its arguments.
runner="$1"
shift
dir=$(mktemp -d) || exit 1
if ! mount -t tmpfs -o size=256k tmpfs "$dir" 2>/dev/null; then
    rmdir "$dir"
    echo "skipped: no tmpfs can be mounted here"
    exit 77
fi
"$runner" "$@" "$dir"
code=$?
umount "$dir"
rmdir "$dir"
exit $code
