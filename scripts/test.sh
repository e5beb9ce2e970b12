#!/usr/bin/env bash
# Sets up, builds and runs every test; tests that open windows run on a virtual
# display when there is no display.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh"

export NO_AT_BRIDGE=1
run_ctest=(ctest --test-dir "$root/build" --output-on-failure -j2)
if [ -z "${DISPLAY:-}" ]; then
  xvfb-run -a -s "-screen 0 1920x1080x24" "${run_ctest[@]}"
else
  "${run_ctest[@]}"
fi

# The URL parser and pattern matcher under libFuzzer with ASan and UBSan, bounded.
"$root/scripts/fuzz-url.sh" "${ZELVORA_FUZZ_SECONDS:-60}"
