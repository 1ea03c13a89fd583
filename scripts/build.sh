#!/usr/bin/env bash
# Configures and builds the module into BUILD_DIR (default: build/).
# Extra arguments go to cmake's configure step.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/python2.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -DPython_EXECUTABLE="$PYTHON2" "$@" >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc 2>/dev/null || echo 2)"
