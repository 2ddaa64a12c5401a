#!/bin/sh
# Ctrl-C ends druv.exe with exit code 130, as a POSIX shell reports it: a create leaves neither
# its temporary nor an output, and an apply stopped in its CRC32 check leaves the target as it
# was and no journal. Wine hands a console program SIGINT as CTRL_C_EVENT, so the signal is sent
# from the Linux side. Arguments: the runner (wine-run or wine32-run) and druv.exe.
set -eu
runner=$1
druv=$2
dir=$(mktemp -d /tmp/druv-ctrl-c.XXXXXX)
trap 'rm -rf "$dir"' EXIT
fail() {
    echo "FAILED: $*"
    exit 1
}

# Waits until CHECK (a shell command) holds for the run PID, then sends it SIGINT; its exit code.
interrupt() {  # PID CHECK
    pid=$1
    tries=0
    until eval "$2"; do
        kill -0 "$pid" 2>/dev/null || fail "the run ended before it could be interrupted"
        tries=$((tries + 1))
        [ "$tries" -lt 1200 ] || { kill "$pid"; fail "the run did not get to work in 120 s"; }
        sleep 0.1
    done
    kill -INT "$pid"
    status=0
    wait "$pid" || status=$?
    return "$status"
}

# Two images of 3 GiB (no byte written but one): long enough to be caught at work.
truncate -s 3G "$dir/a" "$dir/b" "$dir/t"
printf x | dd of="$dir/b" bs=1 seek=3000000000 conv=notrunc 2>/dev/null

"$runner" "$druv" create "$dir/a" "$dir/b" -o "$dir/p.druv" >/dev/null 2>&1 &
status=0
interrupt $! 'ls "$dir" | grep -q "druv-tmp$"' || status=$?
[ "$status" = 130 ] || fail "create ended with $status after Ctrl-C, not 130"
left=$(ls "$dir" | grep -v '^[abt]$' || true)
[ -z "$left" ] || fail "create left $left"
echo "ok: Ctrl-C ended druv create with 130 and left nothing"

printf 'one' >"$dir/small"
printf 'two' >"$dir/small2"
"$runner" "$druv" create "$dir/small" "$dir/small2" -o "$dir/p.druv" >/dev/null
# The target is held (open) once its CRC32 check runs.
"$runner" "$druv" apply "$dir/p.druv" "$dir/t" >/dev/null 2>&1 &
status=0
interrupt $! 'ls -l /proc/$pid/fd 2>/dev/null | grep -q "$dir/t\$"' || status=$?
[ "$status" = 130 ] || fail "apply ended with $status after Ctrl-C, not 130"
[ "$(stat -c %s "$dir/t")" = 3221225472 ] || fail "the target's size changed"
cmp -s -n 4096 "$dir/t" /dev/zero || fail "the target's bytes changed"
[ ! -e "$dir/t.druv-undo" ] || fail "apply left its journal"
echo "ok: Ctrl-C stopped druv apply with 130, the target as it was"
