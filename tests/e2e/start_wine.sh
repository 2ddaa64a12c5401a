#!/bin/sh
# Starts the Wine server, its service processes and its desktop process detached from ctest's
# output pipes; otherwise they inherit the pipes of the first test that needs them, which then
# looks as if it ran until the last test ended. Argument: the e2e driver.
wine_run="$(dirname "$0")/../../scripts/wine-run"
server=/usr/lib/wine/wineserver
[ -x "$server" ] || server=$(command -v wineserver) || exit 0
WINEPREFIX="${WINEPREFIX:-${HOME}/.wine-druv}" "$server" -p 60 </dev/null >/dev/null 2>&1
"$wine_run" "$1" warmup </dev/null >/dev/null 2>&1
exit 0
