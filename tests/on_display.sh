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
# Displays are numbered from a point of this process's own, so that tests started
# together rarely try the same one (xvfb-run moves on when one is taken).
DBUS_SESSION_BUS_ADDRESS=disabled: exec xvfb-run -n $((100 + $$ % 800)) -a -s "-screen 0 1920x1080x24" "$@"
