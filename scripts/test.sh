#!/usr/bin/env bash
# Builds the module and runs the whole test suite through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh "$@"
cd "${BUILD_DIR:-build}"
ctest --output-on-failure -j 4
