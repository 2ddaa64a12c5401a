#!/bin/sh
# Runs the users_file scenario with a folder that holds a symbolic link at the target's journal
# name, pointing into another folder: Wine cannot make one. Arguments: the runner (wine-run or
# wine32-run), the driver, the program and its pausing build.
set -eu
runner="$1"
shift
dir=$(mktemp -d /tmp/druv-e2e-link.XXXXXX)
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/other"
printf 'my notes\r\n' >"$dir/other/notes.txt"
ln -s "$dir/other/notes.txt" "$dir/disc.bin.druv-undo"
status=0
"$runner" "$1" users_file "$2" "$3" "$dir" || status=$?
[ -L "$dir/disc.bin.druv-undo" ] || { echo "FAILED: the link at the journal's name is gone"; exit 1; }
exit "$status"
