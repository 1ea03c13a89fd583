#!/usr/bin/env bash
# Builds the module for PYTHON (default: a Python 2.7, see scripts/python.sh)
# and runs the demo crawl against the demo site, which the demo serves itself
# on 127.0.0.1.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/python.sh
crawlspan_default_python
BUILD_DIR=${BUILD_DIR:-build}
export BUILD_DIR
scripts/build.sh >/dev/null
PYTHONPATH="$(cd "$BUILD_DIR" && pwd)" exec "$PYTHON" examples/demo_crawl.py debug=1
