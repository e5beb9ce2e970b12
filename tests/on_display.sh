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
# The X server picks a free display number itself and says which (-displayfd):
# tests started together never try the same one. It keeps running as it is when
# its last client leaves (-noreset): a test that starts the shell again would
# otherwise come upon a server in the middle of its reset and find no display.
dir=$(mktemp -d "${TMPDIR:-/tmp}/zelvora-display-XXXXXX") || exit 1
mkfifo "$dir/number"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$dir/number" 2>"$dir/log" &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; wait $xvfb 2>/dev/null; rm -rf "$dir"' EXIT
trap 'exit 143' INT TERM
read -r number <"$dir/number"
if [ -z "$number" ]; then
    echo "on_display: the X server did not start:" >&2
    cat "$dir/log" >&2
    exit 1
fi
DISPLAY=":$number" DBUS_SESSION_BUS_ADDRESS=disabled: "$@"
