#!/bin/sh
# Starts the Wine server and its service processes detached from ctest's output pipes, so that the
# first test to run does not keep them (and look as if it ran until the last one ended).
wine_run="$(dirname "$0")/../../scripts/wine-run"
server=/usr/lib/wine/wineserver
[ -x "$server" ] || server=$(command -v wineserver) || exit 0
WINEPREFIX="${WINEPREFIX:-${HOME}/.wine-druv}" "$server" -p 60 </dev/null >/dev/null 2>&1
"$wine_run" cmd.exe /c exit 0 </dev/null >/dev/null 2>&1
exit 0
