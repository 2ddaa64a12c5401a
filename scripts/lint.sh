#!/usr/bin/env bash
# Style and static checks: the include layers of every folder, clang-format on all C++ sources,
# clang-tidy on the engine library.
#   scripts/lint.sh          check only (non-zero exit on a finding)
#   scripts/lint.sh --fix    rewrite the sources with clang-format
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t sources < <(git ls-files '*.cpp' '*.h' | grep -v '^file/crc32_table.cpp$')
if [ "${1:-}" = "--fix" ]; then
  clang-format -i "${sources[@]}"
  exit 0
fi
# Includes follow the layers in every folder (the rules: cmake/check_layers.cmake).
cmake -DROOT="$PWD" -P cmake/check_layers.cmake
clang-format --dry-run --Werror "${sources[@]}"
cmake --preset native >/dev/null
mapfile -t engine < <(git ls-files 'patch/*.cpp' 'file/*.cpp' 'platform/*.cpp' | grep -v crc32_table)
# One clang-tidy per file, as many at once as there are cores; each file's findings kept apart.
tidy=$(mktemp -d)
trap 'rm -rf "$tidy"' EXIT
status=0
printf '%s\n' "${engine[@]}" | xargs -P "$(nproc)" -I{} sh -c \
  'clang-tidy -p build/native --quiet --warnings-as-errors="*" "$1" >"$2/$(echo "$1" | tr / _)" 2>&1' \
  _ {} "$tidy" || status=$?
if [ "$status" != 0 ]; then
  cat "$tidy"/* | grep -v 'warnings generated'
  echo "lint: clang-tidy found problems" >&2
  exit 1
fi
echo "lint: clean"
