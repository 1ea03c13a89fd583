#!/usr/bin/env bash
# Builds the module and runs the whole test suite through CTest, once for
# each interpreter: Python 2.7 and every Python 3.6 to 3.13 found (pyenv's
# versions, and the system python3 when its headers are installed).
# PYTHONS (interpreter paths, separated by blanks or colons) replaces the
# search. Each interpreter gets its own build folder, $BUILD_DIR-<version>
# (BUILD_DIR defaults to build). Extra arguments go to cmake's configure step.
# Prints one summary line per interpreter; fails if any failed, or if no
# Python 3 was among them.
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
JOBS=${CTEST_JOBS:-$(( $(nproc 2>/dev/null || echo 2) > 8 ? 8 : $(nproc 2>/dev/null || echo 2) ))}

# "2.7.18" for an interpreter that runs and has its headers, else nothing.
version_of() {
    "$1" -c 'import os, sys, sysconfig
if os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")):
    print("%d.%d.%d" % sys.version_info[:3])' 2>/dev/null
}

interpreters=()
if [ -n "${PYTHONS:-}" ]; then
    for p in ${PYTHONS//:/ }; do interpreters+=("$p"); done
else
    if . scripts/python2.sh 2>/dev/null; then interpreters+=("$PYTHON2"); fi
    root=$(pyenv root 2>/dev/null || echo "${HOME:-/root}/.pyenv")
    for minor in 6 7 8 9 10 11 12 13; do
        for p in "$root"/versions/3."$minor".*/bin/python3."$minor"; do
            [ -x "$p" ] && interpreters+=("$p") && break
        done
    done
    [ -x /usr/bin/python3 ] && interpreters+=(/usr/bin/python3)
fi

summary=()
failed=0
python3_seen=0
for python in "${interpreters[@]}"; do
    version=$(version_of "$python")
    if [ -z "$version" ]; then
        summary+=("skipped   $python: does not run, or has no headers")
        [ -n "${PYTHONS:-}" ] && failed=1
        continue
    fi
    case $version in 3.*) python3_seen=1 ;; esac
    tag=$version
    [ "$python" = /usr/bin/python3 ] && tag=system-$version
    dir=$BUILD_DIR-$tag
    echo "== Python $version ($python): $dir"
    mkdir -p "$dir"
    if ! cmake -S . -B "$dir" -DPython_EXECUTABLE="$python" "$@" >"$dir/configure.log" 2>&1; then
        cat "$dir/configure.log"
        summary+=("FAILED    Python $version ($python): cmake configure")
        failed=1
        continue
    fi
    if ! cmake --build "$dir" -j "$JOBS"; then
        summary+=("FAILED    Python $version ($python): build")
        failed=1
        continue
    fi
    log=$dir/ctest.log
    if (cd "$dir" && ctest --output-on-failure -j "$JOBS") 2>&1 | tee "$log"; then
        summary+=("passed    Python $version ($python): $(grep -o '[0-9]*% tests passed.*' "$log" | tail -1)")
    else
        summary+=("FAILED    Python $version ($python): $(grep -o '[0-9]*% tests passed.*' "$log" | tail -1)")
        failed=1
    fi
done

echo
echo "== summary"
for line in "${summary[@]}"; do echo "$line"; done
if [ "$python3_seen" = 0 ]; then
    echo "FAILED    no Python 3 interpreter with headers was found (set PYTHONS)"
    failed=1
fi
exit $failed
