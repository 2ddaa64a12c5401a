#!/usr/bin/env bash
# Installs everything the build, the tests, the demo and the benchmarks need (Debian 12). Idempotent.
set -euo pipefail

packages=(
  cmake ninja-build g++ python3 git
  clang libclang-rt-14-dev                      # libFuzzer, ASan, UBSan
  clang-format clang-tidy
  libgtest-dev googletest                       # GoogleTest (sources are built for MinGW)
  g++-mingw-w64-x86-64-win32 g++-mingw-w64-i686-win32       # win32 thread model: no POSIX-threads runtime
  binutils-mingw-w64-x86-64 binutils-mingw-w64-i686
  fonts-wqy-microhei                            # CJK font: installed before the Wine prefix exists
  wine64 xvfb xdotool x11-apps x11-utils imagemagick     # the Windows program, run and driven headless
  libisal-dev zlib1g-dev xdelta3 strace         # benchmarks only
  osslsigncode openssl                          # a test signs a patch program
  time                                          # a test reads the peak memory of druv alone
  dpkg-dev man-db dpkg-repack                   # the Debian package: made, read with man, set aside
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# 32-bit Windows programs: 32-bit Wine on the qemu-user emulator.
bash "$(dirname "$0")/setup-wine32.sh"
