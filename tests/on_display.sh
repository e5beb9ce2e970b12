#!/bin/sh
# Runs a command on a private Xvfb display large enough for the main window. Every
# test gets a display of its own: helpers that a session starts (the accessibility
# bus, for one) register themselves on the display and must not leak into the next.
# A bare X server has no desktop session: no session bus either, so that nothing
# waits on desktop services (portals, session manager) that cannot start here.
DBUS_SESSION_BUS_ADDRESS=disabled: exec xvfb-run -a -s "-screen 0 1920x1080x24" "$@"
