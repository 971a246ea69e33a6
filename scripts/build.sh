#!/usr/bin/env bash
# Configures and builds one build folder: scripts/build.sh [--all] [FOLDER [SANITIZERS]]
# FOLDER defaults to build; SANITIZERS is e.g. address,undefined or thread.
# Without --all only the programs (lumeno-audio, lumeno-mcp) are built; --all
# adds the tests, their helpers and the benchmarks.
set -euo pipefail
cd "$(dirname "$0")/.."
targets=(--target lumeno-audio lumeno-mcp)
if [ "${1:-}" = --all ]; then
  targets=()
  shift
fi
folder=${1:-build}
sanitize=${2:-}
cmake -S . -B "$folder" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMENO_SANITIZE="$sanitize" >/dev/null
cmake --build "$folder" -j"$(nproc)" "${targets[@]}"
