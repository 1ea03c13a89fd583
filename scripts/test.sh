#!/usr/bin/env bash
# Builds the module and runs the whole test suite through CTest, on Python
# 2.7 and on every Python 3.6-3.13 found (scripts/python.sh), or on the
# interpreters that PYTHONS lists (paths, separated by blanks or colons).
# Each interpreter gets its own build folder, ${BUILD_DIR:-build}-<version>.
# Extra arguments go to cmake's configure step. Prints one summary line per
# interpreter; fails if any fails, or if the search found no Python 3.
set -uo pipefail
cd "$(dirname "$0")/.."
. scripts/python.sh

if [ -n "${PYTHONS:-}" ]; then
    pythons=$(echo "$PYTHONS" | tr ':' ' ')
    searched=no
else
    pythons=$(crawlspan_discover_pythons)
    searched=yes
fi

summary=()
failed=0
python3_found=no
for py in $pythons; do
    tag=$(crawlspan_python_tag "$py") || {
        summary+=("$py: FAILED (does not run)")
        failed=1
        continue
    }
    case "$tag" in 3.*|system-3.*) python3_found=yes ;; esac
    version=$("$py" -c 'import sys; print(sys.version.split()[0])')
    dir="${BUILD_DIR:-build}-$tag"
    echo "== Python $version ($py), build folder $dir"
    mkdir -p "$dir"
    if ! PYTHON=$py BUILD_DIR=$dir scripts/build.sh "$@" >"$dir/build.log" 2>&1; then
        cat "$dir/build.log"
        summary+=("Python $version ($py): FAILED to build (see $dir/build.log)")
        failed=1
        continue
    fi
    log=$(cd "$dir" && ctest --output-on-failure -j "${CTEST_PARALLEL_LEVEL:-4}" 2>&1)
    status=$?
    echo "$log"
    counts=$(echo "$log" | grep -E '^[0-9]+% tests passed' | tail -n 1)
    if [ $status -eq 0 ]; then
        summary+=("Python $version ($py): passed, $counts")
    else
        summary+=("Python $version ($py): FAILED, ${counts:-no test result}")
        failed=1
    fi
done

echo
echo "== summary"
for line in "${summary[@]}"; do echo "$line"; done
if [ "$searched" = yes ] && [ "$python3_found" = no ]; then
    echo "no Python 3 (3.6-3.13 with its headers) was found"
    failed=1
fi
if [ -z "$pythons" ]; then
    echo "no interpreter to test"
    failed=1
fi
exit $failed
