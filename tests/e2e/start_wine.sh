#!/bin/sh
# Starts the Wine server, its service processes and its desktop process detached from ctest's
# output pipes; otherwise they inherit the pipes of the first test that needs them, which then
# looks as if it ran until the last test ended. A holder keeps the desktop in use until the
# cleanup test releases it (see DesktopHolder in driver.cpp). Arguments: the runner
# (scripts/wine-run or scripts/wine32-run, whose prefix is used) and the e2e driver.
runner="$1"
"$runner" wineserver -p60 </dev/null >/dev/null 2>&1
"$runner" "$2" hold </dev/null >/dev/null 2>&1 &
# Ends once the holder uses the desktop.
exec "$runner" "$2" warmup </dev/null >/dev/null 2>&1
