#!/usr/bin/env bash
# Configures and builds the module into BUILD_DIR (default: build/) for the
# interpreter PYTHON (default: a Python 2.7, see scripts/python.sh).
# Extra arguments go to cmake's configure step.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/python.sh
crawlspan_default_python
BUILD_DIR=${BUILD_DIR:-build}
# A folder configured for another interpreter starts afresh.
if [ -f "$BUILD_DIR/CMakeCache.txt" ] &&
   ! grep -qxF "Python_EXECUTABLE:FILEPATH=$PYTHON" "$BUILD_DIR/CMakeCache.txt"; then
    rm -rf "$BUILD_DIR/CMakeCache.txt" "$BUILD_DIR/CMakeFiles"
fi
cmake -S . -B "$BUILD_DIR" -DPython_EXECUTABLE="$PYTHON" "$@" >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc 2>/dev/null || echo 2)"
