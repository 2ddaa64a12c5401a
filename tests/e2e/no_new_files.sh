#!/bin/sh
# Runs a driver with a folder that takes no new files as its last argument: a tmpfs of its own with
# room for one file only (its inodes used up), holding a sparse 1 GiB image `big.img` made here;
# 77 (skipped) where none can be mounted. Arguments: the runner (scripts/wine-run or
# scripts/wine32-run), the driver and its arguments.
runner="$1"
shift
dir=$(mktemp -d) || exit 1
if ! mount -t tmpfs -o size=16m,nr_inodes=2 tmpfs "$dir" 2>/dev/null; then
    rmdir "$dir"
    echo "skipped: no tmpfs can be mounted here"
    exit 77
fi
truncate -s 1G "$dir/big.img"
"$runner" "$@" "$dir"
code=$?
umount "$dir"
rmdir "$dir"
exit $code
