#!/usr/bin/env bash
# Builds the module and runs the demo crawl against the demo site, which the
# demo serves itself on 127.0.0.1.
#
# PYTHON picks the interpreter (2.7 or 3.6 and later); the module is then built
# for it into build-demo-<version>/. Without PYTHON: the Python 2.7 of
# scripts/python2.sh and the build folder ${BUILD_DIR:-build}.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${PYTHON:-}" ]; then
    scripts/build.sh >/dev/null
    . scripts/python2.sh
    PYTHONPATH="$PWD/${BUILD_DIR:-build}" exec "$PYTHON2" examples/demo_crawl.py debug=1
fi
if ! version=$("$PYTHON" -c 'import sys; print("%d.%d.%d" % sys.version_info[:3])' 2>/dev/null); then
    echo "PYTHON=$PYTHON does not run" >&2
    exit 1
fi
dir=build-demo-$version
cached=$(sed -n 's/^_Python_EXECUTABLE:INTERNAL=//p' "$dir/CMakeCache.txt" 2>/dev/null || true)
if [ -n "$cached" ] && [ "$cached" != "$PYTHON" ]; then
    echo "$dir/ was configured for $cached, not $PYTHON; remove it first" >&2
    exit 1
fi
cmake -S . -B "$dir" -DPython_EXECUTABLE="$PYTHON" >/dev/null
cmake --build "$dir" -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
PYTHONPATH="$PWD/$dir" exec "$PYTHON" examples/demo_crawl.py debug=1
