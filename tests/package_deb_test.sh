#!/usr/bin/env bash
# The Debian package installed for real on this machine, used, and removed again.
#   tests/package_deb_test.sh DEB    (as root or with sudo; tests/package_test.sh runs it)
# apt installs DEB (apt install ./druv_*.deb, its dependencies from the package's Depends, which
# dpkg-shlibdeps worked out); then /usr/bin/druv runs, packs without --stub (the 32-bit program
# image from /usr/share/druv), `man druv` shows the manual and the bash completion is in place;
# then the package is removed and nothing of it stays. The machine is left as it was found: a druv
# package installed before is set aside (dpkg-repack) and put back, and a druv of nobody's package
# in /usr/bin is never overwritten. One such test runs at a time on a machine (a lock), and apt
# waits for any other user of dpkg.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
deb=$(realpath "$1")
sudo_cmd=""
[ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
apt_get() {
    DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get -o DPkg::Lock::Timeout=600 -y -qq "$@"
}
fail() {
    echo "FAILED: $*" >&2
    exit 1
}

exec 9>"${TMPDIR:-/tmp}/druv-package-test.lock"
flock 9

work=$(mktemp -d)
chmod 755 "$work"  # apt's download user reads the package from here
previous=
previous_auto=0
installed=0
restore() {
    local status=$?
    if [ "$installed" = 1 ]; then
        apt_get purge druv >/dev/null || status=1
    fi
    if [ -n "$previous" ]; then
        apt_get install --allow-downgrades "$previous" >/dev/null || status=1
        [ "$previous_auto" = 0 ] || $sudo_cmd apt-mark auto druv >/dev/null || status=1
        echo "  put back the druv package that was installed before"
    fi
    rm -rf "$work"
    exit "$status"
}
trap restore EXIT

echo "== $(basename "$deb"), installed with apt, used and removed"
# Its fields: a name, version and architecture, and the shared libraries' packages it needs.
depends=$(dpkg-deb -f "$deb" Depends)
case $depends in *libc6*) echo "  ok: Depends: $depends" ;; *) fail "Depends names no libc6: $depends" ;; esac
listed=$(dpkg-deb -c "$deb" | awk '{print $6}' | grep -v '/$' | LC_ALL=C sort | tr '\n' ' ')
expected="./usr/bin/druv ./usr/share/bash-completion/completions/druv ./usr/share/doc/druv/LICENSE \
./usr/share/doc/druv/README.md ./usr/share/doc/druv/WINDOWS.txt ./usr/share/doc/druv/copyright \
./usr/share/druv/druv_patch.exe ./usr/share/druv/druv_patch_x86.exe ./usr/share/man/man1/druv.1.gz "
[ "$listed" = "$expected" ] || fail "the package holds: $listed; expected: $expected"
echo "  ok: it holds $listed"

# What was there before: a package to put back, or a file no package owns, which stays untouched.
if dpkg-query -W -f='${db:Status-Abbrev}' druv 2>/dev/null | grep -q '^ii'; then
    mkdir "$work/previous"
    (cd "$work/previous" && $sudo_cmd dpkg-repack druv >/dev/null)
    previous=$(ls "$work"/previous/druv_*.deb)
    apt-mark showauto druv | grep -qx druv && previous_auto=1
    echo "  set aside the installed druv package ($(basename "$previous"))"
    apt_get purge druv >/dev/null
elif [ -e /usr/bin/druv ] || [ -e /usr/share/druv ]; then
    fail "/usr/bin/druv or /usr/share/druv is there without a druv package: not overwriting it"
fi

cp "$deb" "$work/"
installed=1
apt_get install "$work/$(basename "$deb")" >/dev/null
[ "$(command -v druv)" = /usr/bin/druv ] || fail "apt did not put druv in /usr/bin"
echo "  ok: installed: $(druv --version)"

# druv pack without --stub takes the 32-bit image from /usr/share/druv; its help says so.
druv pack --help | grep -q "the default image here: /usr/share/druv/druv_patch_x86.exe" ||
    fail "druv pack --help does not name /usr/share/druv/druv_patch_x86.exe"
python3 "$root/scripts/demo_images.py" "$work" >/dev/null
(cd "$work" && druv create sample.img sample-patched.img -o sample.druv >/dev/null &&
    druv pack sample.druv -o sample.exe >/dev/null)
python3 - "$work/sample.exe" <<'EOF' || fail "druv pack without --stub did not take the 32-bit image"
import struct, sys
data = open(sys.argv[1], "rb").read(4096)
pe = struct.unpack_from("<I", data, 0x3C)[0]
sys.exit(0 if data[pe:pe + 6] == b"PE\0\0\x4c\x01" else 1)
EOF
cp "$work/sample.img" "$work/target.img"
druv apply "$work/sample.exe" "$work/target.img" >/dev/null
cmp "$work/target.img" "$work/sample-patched.img" || fail "the installed druv did not patch"
echo "  ok: /usr/bin/druv packed the 32-bit program without --stub, and applied it"

# The manual as man shows it, and the completion as bash loads it.
[ "$(man -w druv)" = /usr/share/man/man1/druv.1.gz ] || fail "man does not find druv.1.gz"
MANPAGER=cat MANWIDTH=100 man druv 2>/dev/null | grep -q "druv apply FILE TARGET" ||
    fail "man druv does not show the manual"
bash -c '. /usr/share/bash-completion/completions/druv; COMP_WORDS=(druv create --no); COMP_CWORD=2
    _druv; [ "${COMPREPLY[*]}" = "--no-crc" ]' || fail "the bash completion does not complete --no-crc"
echo "  ok: man druv shows the manual; the completion completes"

apt_get purge druv >/dev/null
installed=0
for path in /usr/bin/druv /usr/share/druv /usr/share/man/man1/druv.1.gz \
    /usr/share/bash-completion/completions/druv /usr/share/doc/druv; do
    [ ! -e "$path" ] || fail "$path is still there after the package's removal"
done
echo "  ok: removed, nothing of it left"
