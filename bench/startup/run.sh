#!/usr/bin/env bash
# Start-up benchmark, for the shell and for a bare WebKitGTK window on the same page
# (the floor), run alternately: time from process start to the main window shown
# ("shown"), to its first content ("content"; the bare window shows its page only
# once loaded, like the shell), to the first window of any size (the shell's
# loading window, "first"), and peak memory of the process tree. Needs a display (or runs under xvfb-run)
# and a built tree:   bash bench/startup/run.sh [build-dir] [rounds]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
rounds=${2:-7}
if [ -z "${DISPLAY:-}" ]; then
  DBUS_SESSION_BUS_ADDRESS=disabled: exec xvfb-run -a -s "-screen 0 1920x1080x24" "$0" "$@"
fi

work=$(mktemp -d)
trap 'kill $demo 2>/dev/null || true; rm -rf "$work"' EXIT
port=${ZELVORA_BENCH_PORT:-8000}
python3 "$root/demo/server.py" --port "$port" >/dev/null 2>&1 &
demo=$!
sleep 1
cp "$root/shell-static/offline.html" "$work/offline.html"
closed="http://127.0.0.1:9/app"   # nothing listens on the discard port: the offline page

watch() { HOME="$work/home" "$build/bench/startup/map_watch" 1500 "$@"; }

run_case() {
  local name=$1 shell_url=$2 bare_url=$3
  : > "$work/shell.txt"; : > "$work/bare.txt"
  for _ in $(seq "$rounds"); do
    QVA_VIMBEL_DESKTOP_URL=$shell_url watch "$build/zelvora" >> "$work/shell.txt"
    watch "$build/bench/startup/bare_webkit" "$bare_url" >> "$work/bare.txt"
  done
  python3 - "$name" "$work/shell.txt" "$work/bare.txt" <<'PY'
import statistics, sys
name, shell, bare = sys.argv[1], sys.argv[2], sys.argv[3]
def load(p):
    rows = [tuple(map(float, l.split())) for l in open(p) if l.strip()]
    med = lambda i: statistics.median(r[i] for r in rows)
    return med(0), max(r[1] for r in rows) / 1024, med(2), med(3)
st, sm, sf, sc = load(shell); bt, bm, bf, bc = load(bare)
print(f"{name:9s} shown   shell {st:7.1f} ms | bare {bt:7.1f} ms | x{st/bt:.2f}")
print(f"{name:9s} content shell {sc:7.1f} ms | bare {bc:7.1f} ms | x{sc/bc:.2f}")
print(f"{name:9s} first   shell {sf:7.1f} ms (loading window) | bare {bf:7.1f} ms (its only window)")
print(f"{name:9s} memory  shell {sm:7.0f} MiB | bare {bm:7.0f} MiB | x{sm/bm:.2f}")
PY
}

run_case offline "$closed" "file://$work/offline.html"
run_case demo "http://127.0.0.1:$port/app" "http://127.0.0.1:$port/app?desktop_boot=0"
