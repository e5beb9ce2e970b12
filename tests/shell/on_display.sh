#!/bin/sh
# Runs a command on the current X display, or under a private Xvfb server large
# enough for the main window.
if [ -n "$DISPLAY" ]; then exec "$@"; fi
exec xvfb-run -a -s "-screen 0 1920x1080x24" "$@"
