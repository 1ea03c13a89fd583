#!/usr/bin/env bash
# Builds the module and runs the demo crawl against the demo site, which the
# demo serves itself on 127.0.0.1.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh >/dev/null
. scripts/python2.sh
PYTHONPATH="$PWD/${BUILD_DIR:-build}" exec "$PYTHON2" examples/demo_crawl.py debug=1
