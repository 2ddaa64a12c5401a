#!/usr/bin/env bash
# Makes 32-bit Windows programs run here: Debian's 32-bit Wine on the qemu-user emulator (backports).
# The kernel has no 32-bit emulation, so i386 ELF programs go through binfmt_misc to qemu-i386.
# Idempotent; called by scripts/setup.sh. Fails loudly when a 32-bit program still does not run.
set -euo pipefail
sudo_cmd=""
[ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"

installed() { dpkg-query -W -f='${Status} ${Version}' "$1" 2>/dev/null | grep -q "install ok installed${2:-}"; }

# The Debian archive this machine already uses (first "deb" URI of a main-archive suite).
debian_uri() {
  local uri
  uri=$(awk '/^[[:space:]]*$/ {u = ""; deb = 0} /^Types:/ {deb = / deb( |$)/} /^URIs:/ && deb {u = $2} /^Suites:/ && deb && u && /bookworm( |$)/ {print u; exit}' \
    /etc/apt/sources.list.d/*.sources 2>/dev/null || true)
  if [ -z "$uri" ]; then
    # A deb line may carry options in brackets before the URI.
    uri=$(sed -n 's/^deb \(\[[^]]*\] \)\?\([^ ]*\) bookworm .*/\2/p' /etc/apt/sources.list /etc/apt/sources.list.d/*.list \
      2>/dev/null | head -n1)
  fi
  [ -n "$uri" ] || { echo "setup-wine32: no Debian bookworm source in the apt sources" >&2; exit 1; }
  echo "$uri"
}

need_update=0
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $sudo_cmd dpkg --add-architecture i386
  need_update=1
fi
backports=/etc/apt/sources.list.d/bookworm-backports.sources
if ! grep -rqs 'bookworm-backports' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  printf 'Types: deb\nURIs: %s\nSuites: bookworm-backports\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
    "$(debian_uri)" | $sudo_cmd tee "$backports" >/dev/null
  need_update=1
fi

# qemu 7.2 from bookworm is too slow and starts Wine unreliably: version 10 from backports.
missing=()
installed qemu-user ' 1:1[0-9]' || missing+=(qemu-user/bookworm-backports)
installed wine32:i386 || missing+=(wine32:i386)
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup-wine32: installing ${missing[*]}"
  if [ "$need_update" -eq 1 ] || ! apt-cache policy qemu-user 2>/dev/null | grep -q bookworm-backports; then
    $sudo_cmd apt-get update -qq
  fi
  # libwine:i386 must match libwine:amd64 (wine64) exactly; apt keeps them in step.
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# i386 ELF programs to qemu-i386. O/C/F: the kernel opens the (static) emulator once, so it works in
# any mount namespace and for set-id programs; P keeps argv[0], which Wine's loader relies on.
binfmt=/proc/sys/fs/binfmt_misc
if [ ! -e "$binfmt/qemu-i386" ]; then
  [ -e "$binfmt/register" ] || $sudo_cmd mount -t binfmt_misc binfmt_misc "$binfmt"
  qemu=/usr/libexec/qemu-binfmt/i386-binfmt-P
  [ -x "$qemu" ] || qemu=$(command -v qemu-i386)
  magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
  mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
  echo ":qemu-i386:M::${magic}:${mask}:${qemu}:OCPF" | $sudo_cmd tee "$binfmt/register" >/dev/null
  echo "setup-wine32: registered $qemu for i386 programs"
fi

# One check that the whole chain works: an i386 Debian program, then Wine's 32-bit loader.
if ! out=$(/usr/lib/wine/wine --version 2>&1); then
  echo "setup-wine32: FAILED: 32-bit programs do not run here (/usr/lib/wine/wine --version: $out)" >&2
  cat "$binfmt/qemu-i386" >&2 2>/dev/null || echo "setup-wine32: $binfmt/qemu-i386 is not registered" >&2
  exit 1
fi
# wine32 shares libwine with wine64: the 64-bit loader must still start.
/usr/lib/wine/wine64 --version >/dev/null 2>&1 || { echo "setup-wine32: FAILED: wine64 no longer starts" >&2; exit 1; }
