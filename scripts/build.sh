#!/usr/bin/env bash
# Configures and builds the shell, its tests and benchmarks into build/.
# ZELVORA_BUILD_TARGETS (space-separated target names) builds only those, and what
# they need: the run command asks for the shell alone, so that its window appears
# without waiting for the tests and benchmarks.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ZELVORA_BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
targets=()
for t in ${ZELVORA_BUILD_TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "$build" -j"$(nproc)" "${targets[@]}"
