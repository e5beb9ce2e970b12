#!/bin/sh
# Runs a test program on the current X display, or under a private Xvfb server.
if [ -n "$DISPLAY" ]; then exec "$@"; fi
exec xvfb-run -a -s "-screen 0 1280x800x24" "$@"
