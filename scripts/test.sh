#!/usr/bin/env bash
# Sets up, builds and runs every test; tests that open windows run on private
# virtual displays.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ZELVORA_BUILD_DIR:-$root/build}
"$root/scripts/setup.sh" --test-oracles
ZELVORA_BUILD_DIR=$build "$root/scripts/build.sh"

# The URL parser and pattern matcher under libFuzzer with ASan and UBSan, bounded.
"$root/scripts/fuzz-url.sh" "${ZELVORA_FUZZ_SECONDS:-60}"

# Tests that open windows start a private Xvfb display each (tests/on_display.sh).
ctest --test-dir "$build" --output-on-failure -j2
