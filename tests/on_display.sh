#!/bin/sh
# Runs a command on a private Xvfb display large enough for the main window. Every
# test gets a display of its own: helpers that a session starts (the accessibility
# bus, for one) register themselves on the display and must not leak into the next.
# A bare X server has no desktop session: no session bus either, so that nothing
# waits on desktop services (portals, session manager) that cannot start here.
#
# Every test also gets a network of its own: a private loopback with all of
# 127.0.0.0/8, so that tests listening on the same fixed addresses and ports (the
# granted 127.0.0.1:8000, the update server's port) run side by side.
# (Without the right to make one, tests share the machine's network: run them one at a time, ctest -j1.)
if [ -z "$ZELVORA_OWN_NETWORK" ] && unshare -n true 2>/dev/null; then
    ZELVORA_OWN_NETWORK=1
    export ZELVORA_OWN_NETWORK
    exec unshare -n sh -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
# The display: the first number from a point of this process's own whose lock
# file (/tmp/.X<n>-lock) the X server can take. Lock files are the only claim that
# holds across the tests' private networks: the server's abstract socket is private
# to each network, so a number that looks free in one (as -displayfd judges) may be
# another test's, and the two would share the socket file that sandboxed web
# processes connect through. The server tells it is ready with SIGUSR1 (sent to its
# parent when it starts with the signal ignored); one that ends instead found the
# number taken. It does not reset when its last client leaves (-noreset): a test
# that starts the shell again would otherwise come upon a server mid-reset.
dir=$(mktemp -d "${TMPDIR:-/tmp}/zelvora-display-XXXXXX") || exit 1
xvfb=
trap '[ -n "$xvfb" ] && kill $xvfb 2>/dev/null; wait 2>/dev/null; rm -rf "$dir"' EXIT
trap 'exit 143' INT TERM
number=$((100 + $$ % 800))
ready=
trap 'ready=1' USR1
while :; do
    (trap '' USR1; exec Xvfb ":$number" -screen 0 1920x1080x24 -nolisten tcp -noreset 2>"$dir/log") &
    xvfb=$!
    # (An ended server stays a zombie until waited for: its state is read, not kill -0.)
    while [ -z "$ready" ] && ! grep -q ') Z' "/proc/$xvfb/stat" 2>/dev/null && [ -e "/proc/$xvfb" ]; do
        sleep 0.02
    done
    [ -n "$ready" ] && break
    wait $xvfb
    xvfb=
    number=$((number + 1))
    if [ $number -gt 2000 ]; then
        echo "on_display: no X server would start:" >&2
        cat "$dir/log" >&2
        exit 1
    fi
done
trap - USR1
DISPLAY=":$number" DBUS_SESSION_BUS_ADDRESS=disabled: "$@"
