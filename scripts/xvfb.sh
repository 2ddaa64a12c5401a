# Sourced, not run: starts a private Xvfb for the scripts that drive the Windows programs headless.
#   . scripts/xvfb.sh; xvfb_start [WIDTHxHEIGHTxDEPTH]; ...; xvfb_stop
# xvfb_start exports DISPLAY (and DRUV_XVFB_DISPLAY) and sets XVFB_PID. Xvfb picks a free display number itself
# (-displayfd) and writes it only once it accepts connections, so two runs started at the same
# moment never share a display and nobody has to poll for the socket.

XVFB_PID=

xvfb_start() {
    local geometry=${1:-1280x1024x24} numfile n=
    numfile=$(mktemp)
    Xvfb -displayfd 3 -screen 0 "$geometry" -nolisten tcp 3>"$numfile" >/dev/null 2>&1 &
    XVFB_PID=$!
    # Only a broken X installation takes this long (20 s); the wait ends as soon as Xvfb answers.
    for _ in $(seq 400); do
        read -r n <"$numfile" && [ -n "$n" ] && break
        n=
        kill -0 "$XVFB_PID" 2>/dev/null || break
        sleep 0.05
    done
    rm -f "$numfile"
    if [ -z "$n" ]; then
        echo "xvfb: Xvfb did not start (no display number after 20 s)" >&2
        xvfb_stop
        return 1
    fi
    export DISPLAY=":$n"
    export DRUV_XVFB_DISPLAY=":$n"  # so that the demo can tell this display from a user's own
}

xvfb_stop() {
    [ -n "$XVFB_PID" ] || return 0
    kill "$XVFB_PID" 2>/dev/null || true
    wait "$XVFB_PID" 2>/dev/null || true
    XVFB_PID=
}
