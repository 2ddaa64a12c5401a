#!/usr/bin/env bash
# The programs the release packages ship, as a user gets them, and the same bytes from every build.
#   tests/release_images_test.sh    (after the native, mingw-x86 and mingw-x64 builds; it makes the
#                                    packages with CPack)
# 1. Every program in the packages (archives and Debian package) is stripped, holds no folder of this machine, and a Windows
#    program has no link time and gives the oldest Windows it runs on (tests/check_image.py).
# 2. The 32-bit patch program, built again from a copy of the sources in another folder into
#    another build folder, is byte for byte the one the mingw-x86 build made and the packages hold.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
native=${DRUV_BUILD_NATIVE:-$root/build/native}
x86=${DRUV_BUILD_X86:-$root/build/mingw-x86}
packages=$root/build/packages

fail() {
    echo "FAILED: $*" >&2
    exit 1
}
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$native/CMakeCache.txt")
[ -n "$version" ] || fail "no project version in $native/CMakeCache.txt"
windows_version=$(sed -n 's/^set(DRUV_WINDOWS_VERSION \([0-9.]*\))$/\1/p' "$root/cmake/windows_image.cmake")
[ -n "$windows_version" ] || fail "no DRUV_WINDOWS_VERSION in cmake/windows_image.cmake"
tgz=$packages/druv-$version-linux-x86_64.tar.gz
zip=$packages/druv-$version-windows.zip
deb=$packages/druv_${version}_amd64.deb
# Made again from the builds as they are, so that no package of an earlier build is checked.
rm -f "$tgz" "$deb" "$zip"
(cd "$native" && cpack >/dev/null)
(cd "$x86" && cpack >/dev/null)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "== the programs in $(basename "$tgz"), $(basename "$deb") and $(basename "$zip")"
mkdir "$work/linux" "$work/deb" "$work/windows"
tar xzf "$tgz" -C "$work/linux"
dpkg-deb -x "$deb" "$work/deb"
(cd "$work/windows" && unzip -q "$zip")
programs=()
while IFS= read -r -d '' file; do
    case $(head -c 4 "$file" | od -An -tx1 | tr -d ' ') in
    4d5a*| 7f454c46) programs+=("$file") ;;  # MZ, ELF
    esac
done < <(find "$work/linux" "$work/deb" "$work/windows" -type f -print0 | sort -z)
[ ${#programs[@]} -ge 10 ] || fail "only ${#programs[@]} programs in the packages"
python3 "$root/tests/check_image.py" --windows-version "$windows_version" --no-text "$root" \
    --no-text "$native" --no-text "$x86" "${programs[@]}" | sed "s#$work/##" ||
    fail "a program in the packages is not as a release needs it"

echo "== the 32-bit patch program, built again elsewhere"
# The sources as this worktree has them (committed or not), in a folder of another name and depth.
copy=$work/elsewhere/sources-of-druv
mkdir -p "$copy"
(cd "$root" && git ls-files -z --cached --others --exclude-standard | xargs -0 tar cf - 2>/dev/null) |
    tar xf - -C "$copy"
# As the mingw-x86 preset configures it, without the tests (they change no program).
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$x86/CMakeCache.txt"; }
cmake -S "$copy" -B "$work/b2" -G Ninja --toolchain "$copy/cmake/mingw-x86.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DDRUV_TESTS=OFF \
    "-DCMAKE_CXX_FLAGS_RELEASE=$(cache_value CMAKE_CXX_FLAGS_RELEASE)" \
    "-DCMAKE_C_FLAGS_RELEASE=$(cache_value CMAKE_C_FLAGS_RELEASE)" >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log"; fail "the second build folder does not configure"; }
cmake --build "$work/b2" -j4 --target druv_patch >"$work/build.log" 2>&1 ||
    { tail -20 "$work/build.log"; fail "the second build of the 32-bit patch program failed"; }
again=$work/b2/app/druv_patch.exe
for made in "$x86/app/druv_patch.exe" "$work/windows/druv-$version-windows/druv_patch_x86.exe" \
    "$work/linux/druv-$version-linux-x86_64/share/druv/druv_patch_x86.exe" \
    "$work/deb/usr/share/druv/druv_patch_x86.exe"; do
    cmp "$made" "$again" || fail "${made#"$work/"} and the second build's program differ"
    echo "  ok: ${made#"$work/"} is the second build's, byte for byte ($(stat -c %s "$again") bytes)"
done
echo "release images passed"
