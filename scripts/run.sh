#!/usr/bin/env bash
# Sets up, builds, starts the bundled demo web application on 127.0.0.1:8000 and
# runs the shell on it. QVA_VIMBEL_DESKTOP_URL, when set, points the shell elsewhere.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ZELVORA_BUILD_DIR:-$root/build}
"$root/scripts/setup.sh"
# Only the shell: the demo is a Python program, and the tests and benchmarks are
# built by the test command.
ZELVORA_BUILD_DIR=$build ZELVORA_BUILD_TARGETS=zelvora "$root/scripts/build.sh"

log=$(mktemp)
# The server announces "listening on ..." on its standard output once it accepts
# connections; a port already taken ends it with one line on its standard error.
python3 "$root/demo/server.py" --host 127.0.0.1 --port 8000 >"$log" 2>&1 &
demo=$!
trap 'kill $demo 2>/dev/null || true; rm -f "$log"' EXIT
for _ in $(seq 100); do
  grep -q "listening on" "$log" && break
  kill -0 $demo 2>/dev/null || { cat "$log" >&2; exit 1; }
  sleep 0.05
done

export QVA_VIMBEL_DESKTOP_URL=${QVA_VIMBEL_DESKTOP_URL:-http://127.0.0.1:8000/app}
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run: no display; starting the shell on a virtual one (xvfb-run)" >&2
  # A bare X server has no desktop session to talk to.
  DBUS_SESSION_BUS_ADDRESS=disabled: xvfb-run -a -s "-screen 0 1920x1080x24" "$build/zelvora"
else
  "$build/zelvora"
fi
