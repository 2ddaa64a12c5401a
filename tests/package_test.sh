#!/usr/bin/env bash
# Release packages as a user gets them: each is unpacked into an empty folder and used from there.
#   tests/package_test.sh    (after the native, mingw-x86 and mingw-x64 builds, with a DISPLAY)
# The install: `cmake --install --prefix P` lays out P/bin (the tool, stripped), P/share/druv (the
# program images, which the tool finds there), the manual, the completion and the documents.
# Debian package: installed with apt, used and removed again (tests/package_deb_test.sh).
# Linux archive: druv create, druv pack with no --stub (the 32-bit program in share/druv), then
# the packed program applies the patch under the 32-bit Wine (scripts/wine32-run), driven through
# its window by the e2e driver; the 64-bit program from the package does the same under wine64.
# Windows package: its 32-bit druv.exe makes and packs the patch under the 32-bit Wine, and the
# program it packed applies it; its 32-bit druv_maker.exe makes the same program through its
# window (driven by the maker's e2e driver).
set -euo pipefail
export LC_ALL=C  # the archives' listings sort as the expected ones
root=$(cd "$(dirname "$0")/.." && pwd)
native=${DRUV_BUILD_NATIVE:-$root/build/native}
x86=${DRUV_BUILD_X86:-$root/build/mingw-x86}
x64=${DRUV_BUILD_X64:-$root/build/mingw-x64}
packages=$root/build/packages
wine_run=$root/scripts/wine-run
wine32_run=${DRUV_WINE32_RUN:-$root/scripts/wine32-run}
driver=$x64/tests/e2e/e2e_driver.exe
maker_driver=$x64/tests/e2e/maker_driver.exe

fail() {
    echo "FAILED: $*" >&2
    exit 1
}
[ -n "${DISPLAY:-}" ] || fail "no DISPLAY: the patch program's window needs one (scripts/xvfb.sh)"
[ -f "$driver" ] || fail "$driver is not built"
[ -f "$maker_driver" ] || fail "$maker_driver is not built"

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$native/CMakeCache.txt")
[ -n "$version" ] || fail "no project version in $native/CMakeCache.txt"
tgz=$packages/druv-$version-linux-x86_64.tar.gz
zip=$packages/druv-$version-windows.zip
deb=$packages/druv_${version}_amd64.deb

echo "== making the packages with CPack"
rm -f "$tgz" "$zip" "$deb"
(cd "$native" && cpack >/dev/null)
(cd "$x86" && cpack >/dev/null)
ls -l "$tgz" "$zip" "$deb"

work=$(mktemp -d)
# Each Wine prefix's server must run on this DISPLAY (see scripts/demo.sh): stopped before and after.
stop_wine() {
    "$root/scripts/wine-stop"
    [ ! -x "$wine32_run" ] || "$root/scripts/wine-stop" "$wine32_run"
}
trap 'stop_wine; rm -rf "$work"' EXIT
stop_wine

# The architecture in a Windows program's header: i386 or amd64.
machine() {
    python3 - "$1" <<'EOF'
import struct, sys
data = open(sys.argv[1], "rb").read(4096)
pe = struct.unpack_from("<I", data, 0x3C)[0]
assert data[pe:pe + 4] == b"PE\0\0", "not a Windows program"
print({0x14C: "i386", 0x8664: "amd64"}.get(struct.unpack_from("<H", data, pe + 4)[0], "other"))
EOF
}

# The files under FOLDER, sorted, on one line.
files_under() {  # FOLDER
    (cd "$1" && find . -type f | sed 's|^\./||' | sort | tr '\n' ' ')
}

# The install tree, as `cmake --install --prefix P` lays it out.
installed=(bin/druv share/bash-completion/completions/druv share/doc/druv/LICENSE
    share/doc/druv/README.md share/doc/druv/WINDOWS.txt share/doc/druv/copyright
    share/druv/druv_patch.exe share/druv/druv_patch_x86.exe share/man/man1/druv.1.gz)

# Exactly these files, under one folder named after the package.
check_contents() {  # ARCHIVE FOLDER FILE... (sorted)
    local archive=$1 folder=$2 expected listed
    shift 2
    expected=$(printf "$folder/%s " "$@")
    case $archive in
    *.zip) listed=$(unzip -Z1 "$archive" | sort | tr '\n' ' ') ;;
    *) listed=$(tar tzf "$archive" | grep -v '/$' | sort | tr '\n' ' ') ;;
    esac
    [ "$listed" = "$expected" ] || fail "$(basename "$archive") holds: $listed; expected: $expected"
    echo "  ok: $(basename "$archive") holds $listed"
}

# The sample pair and its patch made with the package's tool, in DIR (relative names, so that the
# same commands work for druv.exe under Wine).
make_patch() {  # DIR RUNNER... (the druv tool and how to start it)
    local dir=$1
    shift
    python3 "$root/scripts/demo_images.py" "$dir" >/dev/null
    (cd "$dir" && "$@" create sample.img sample-patched.img -o sample.druv --description description.txt)
    (cd "$dir" && "$@" pack sample.druv -o druv_demo.exe)
    [ "$(machine "$dir/druv_demo.exe")" = i386 ] || fail "druv pack without --stub did not take the 32-bit program"
    echo "  ok: druv pack without --stub packed the 32-bit program"
}

# The packed PROGRAM applies its patch to a copy of sample.img in DIR, through its window.
apply_through_window() {  # DIR PROGRAM WINE-RUNNER
    local dir=$1 program=$2 runner=$3
    cp "$dir/sample.img" "$dir/target.img"
    "$runner" "$driver" demo "$program" "$dir/target.img" >"$work/driver.log" 2>&1 ||
        { cat "$work/driver.log"; fail "$program did not patch through its window"; }
    sed -n 's/^outcome: /  outcome: /p' "$work/driver.log"
    cmp "$dir/target.img" "$dir/sample-patched.img" || fail "$program: target.img is not the patched image"
    echo "  ok: $(basename "$program") patched target.img"
}

# The 32-bit Wine comes from scripts/setup.sh (scripts/wine32-run); the steps that need it say so
# when it cannot run a 32-bit program here, and the test then fails rather than pass without them.
have_wine32=0
if [ -x "$wine32_run" ]; then
    status=0
    "$wine32_run" "$x86/tool/druv.exe" --help >/dev/null 2>&1 || status=$?
    [ "$status" = 0 ] && have_wine32=1
fi
missing32=()

echo "== cmake --install --prefix P"
prefix=$work/prefix
cmake --install "$native" --prefix "$prefix" >/dev/null
expected=$(printf '%s ' "${installed[@]}")
[ "$(files_under "$prefix")" = "$expected" ] || fail "the install holds: $(files_under "$prefix"); expected: $expected"
echo "  ok: P holds $expected"
# Stripped: no symbol table, no debugging sections, and so no path of the build folder.
if readelf -S "$prefix/bin/druv" | grep -qE '\.symtab|\.debug_'; then
    fail "P/bin/druv is not stripped"
fi
if grep -qF "$root" "$prefix/bin/druv"; then
    fail "P/bin/druv holds the build's path $root"
fi
echo "  ok: P/bin/druv is stripped ($(stat -c %s "$prefix/bin/druv") bytes; the build's: $(stat -c %s "$native/tool/druv"))"
"$prefix/bin/druv" pack --help | grep -qF "the default image here: $prefix/share/druv/druv_patch_x86.exe" ||
    fail "P/bin/druv pack --help does not name P/share/druv/druv_patch_x86.exe"
make_patch "$work/prefix" "$prefix/bin/druv"
echo "  ok: P/bin/druv pack found its image in P/share/druv"

bash "$root/tests/package_deb_test.sh" "$deb"

echo "== $(basename "$tgz"), unpacked into an empty folder"
check_contents "$tgz" "druv-$version-linux-x86_64" "${installed[@]}"
mkdir "$work/linux"
tar xzf "$tgz" -C "$work/linux"
dir=$work/linux/druv-$version-linux-x86_64
[ "$(machine "$dir/share/druv/druv_patch_x86.exe")" = i386 ] || fail "druv_patch_x86.exe is not a 32-bit program"
[ "$(machine "$dir/share/druv/druv_patch.exe")" = amd64 ] || fail "druv_patch.exe is not a 64-bit program"
shown=$("$dir/bin/druv" --version)
case $shown in *"$version"*) echo "  ok: druv --version: $shown" ;; *) fail "druv --version shows $shown, not $version" ;; esac
make_patch "$dir" "$dir/bin/druv"
if [ "$have_wine32" = 1 ]; then
    apply_through_window "$dir" "$dir/druv_demo.exe" "$wine32_run"
else
    missing32+=("the packed 32-bit program from the Linux package")
fi
(cd "$dir" && bin/druv pack sample.druv -o druv_demo64.exe --stub share/druv/druv_patch.exe >/dev/null)
apply_through_window "$dir" "$dir/druv_demo64.exe" "$wine_run"

echo "== $(basename "$zip"), unpacked into an empty folder"
check_contents "$zip" "druv-$version-windows" LICENSE README.md WINDOWS.txt druv.exe druv_maker.exe \
    druv_patch.exe druv_patch_x86.exe
mkdir "$work/windows"
(cd "$work/windows" && unzip -q "$zip")
dir=$work/windows/druv-$version-windows
[ "$(machine "$dir/druv.exe")" = i386 ] || fail "druv.exe is not a 32-bit program"
[ "$(machine "$dir/druv_maker.exe")" = i386 ] || fail "druv_maker.exe is not a 32-bit program"
[ "$(machine "$dir/druv_patch_x86.exe")" = i386 ] || fail "druv_patch_x86.exe is not a 32-bit program"
[ "$(machine "$dir/druv_patch.exe")" = amd64 ] || fail "druv_patch.exe is not a 64-bit program"
if [ "$have_wine32" = 1 ]; then
    make_patch "$dir" "$wine32_run" ./druv.exe
    apply_through_window "$dir" "$dir/druv_demo.exe" "$wine32_run"
    "$wine32_run" "$maker_driver" make "$dir/druv_maker.exe" "$dir/sample.img" "$dir/sample-patched.img" \
        "$dir/description.txt" "$dir/maker_demo.exe" >"$work/maker.log" 2>&1 ||
        { cat "$work/maker.log"; fail "druv_maker.exe did not make the program through its window"; }
    sed -n '/^result:/,$s/^/  /p' "$work/maker.log"
    cmp "$dir/maker_demo.exe" "$dir/druv_demo.exe" || fail "the maker's program is not the one druv made"
    echo "  ok: druv_maker.exe made the program druv create + druv pack made, byte for byte"
else
    missing32+=("druv.exe and druv_maker.exe from the Windows package")
fi

if [ ${#missing32[@]} -gt 0 ]; then
    echo "NOT RUN ($wine32_run cannot run a 32-bit program here):" >&2
    printf '  %s\n' "${missing32[@]}" >&2
    fail "the 32-bit steps did not run"
fi
echo "packages passed"
