#!/usr/bin/env bash
# Installs the module by pip on every route that works on this machine
# (the README's install table) and imports it from outside the source tree:
#   the system's python3 (setuptools and wheel from the system):
#     PEP 517 with --no-build-isolation, into a venv and with --target
#   pyenv's 2.7 and 3.7-3.10 (no `wheel`): the legacy route, --no-use-pep517,
#     into the user site and with --target
#   pyenv's 3.6 (its pip predates PEP 517 builds): --no-build-isolation
# and the CMake route (cmake --install, the route of pyenv's 3.11-3.13) for
# the newest Python 3 of pyenv, into a staging folder; and the source
# distribution on its own: made by the system's python3, a wheel built from
# it alone (offline, with the system's setuptools and wheel, nothing of the
# tree's builds reused), installed and imported. Every route must put
# the type stubs beside the module (Crawlspan.pyi) and as the stub package
# (Crawlspan-stubs/__init__.pyi), and the crawler package with its command:
# `crawlspan-crawl --help` and `python -m crawlspan_crawl --help` must work
# from outside the tree.
# Nothing is installed outside a temporary folder. Fails if a route fails.
# Every route builds into build-setuptools/, where setuptools keeps a
# sub-folder per interpreter and compiles again only when a source changed
# (also for the pip of 2.7 and 3.6, which builds in a copy of the tree).
set -uo pipefail
cd "$(dirname "$0")/.."
. scripts/python.sh
export CRAWLSPAN_SETUPTOOLS_BUILD="$PWD/build-setuptools"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
pip_quiet=(--no-index --disable-pip-version-check -q)

# The module imported from outside the tree, with its Session layer, its
# stubs beside it.
check_code='
import os, Crawlspan
c = Crawlspan.CrawlSpan()
Crawlspan.Session, Crawlspan.Response, Crawlspan.FetchError
here = os.path.dirname(Crawlspan.__file__)
stubs = ["Crawlspan.pyi", os.path.join("Crawlspan-stubs", "__init__.pyi")]
missing = [s for s in stubs if not os.path.isfile(os.path.join(here, s))]
if missing:
    raise SystemExit("no %s beside %s" % (" and ".join(missing), Crawlspan.__file__))
print(Crawlspan.__file__)
'

# check NAME PYTHON BIN ENV...: imports the installed module with PYTHON
# under ENV, and runs the crawler's command from BIN and with python -m.
check() {
    local name=$1 py=$2 bin=$3
    shift 3
    if (cd "$work" && env "$@" "$py" -c "$check_code" >"$work/where" 2>&1); then
        echo "install route $name: ok, $(cat "$work/where") and its stubs"
    else
        echo "install route $name: FAILED to import"
        cat "$work/where"
        failed=1
    fi
    if (cd "$work" && env "$@" "$bin/crawlspan-crawl" --help >"$work/help" 2>&1 &&
        env "$@" "$py" -m crawlspan_crawl --help >>"$work/help" 2>&1); then
        echo "install route $name: ok, $bin/crawlspan-crawl and python -m crawlspan_crawl"
    else
        echo "install route $name: FAILED to run the crawler"
        cat "$work/help"
        failed=1
    fi
}

# route NAME PYTHON CHECK_PYTHON BIN ENV... -- PIP_ARGS...
# Installs with PYTHON's pip, then imports with CHECK_PYTHON under ENV and
# runs the command from BIN.
route() {
    local name=$1 py=$2 check=$3 bin=$4
    shift 4
    local envs=()
    while [ "$1" != -- ]; do envs+=("$1"); shift; done
    shift
    if ! env "${envs[@]}" "$py" -m pip install "${pip_quiet[@]}" "$@" . >"$work/log" 2>&1; then
        echo "install route $name: FAILED"
        cat "$work/log"
        failed=1
        return
    fi
    check "$name" "$check" "$bin" "${envs[@]}"
}

# cmake_route PYTHON: builds into the interpreter's build-install-<tag>
# (reused from run to run) and installs with cmake --install under a staging
# root.
cmake_route() {
    local py=$1 tag dir site scripts
    tag=$(crawlspan_python_tag "$py")
    dir=$(crawlspan_build_dir build-install "$py")
    if ! PYTHON=$py BUILD_DIR=$dir scripts/build.sh >"$work/log" 2>&1 ||
       ! DESTDIR="$work/cmake-$tag" cmake --install "$dir" >>"$work/log" 2>&1; then
        echo "install route $tag, cmake --install: FAILED"
        cat "$work/log"
        failed=1
        return
    fi
    site=$(sed -n 's/^CRAWLSPAN_INSTALL_DIR:PATH=//p' "$dir/CMakeCache.txt")
    scripts=$(sed -n 's/^CRAWLSPAN_SCRIPTS_DIR:PATH=//p' "$dir/CMakeCache.txt")
    check "$tag, cmake --install" "$py" "$work/cmake-$tag$scripts" PYTHONPATH="$work/cmake-$tag$site"
}

system=/usr/bin/python3
if crawlspan_python_supported "$system" && crawlspan_python_has_headers "$system" &&
   "$system" -c 'import setuptools, wheel' 2>/dev/null; then
    "$system" -m venv --system-site-packages "$work/venv"
    route "system python3, PEP 517, venv" "$work/venv/bin/python" "$work/venv/bin/python" \
        "$work/venv/bin" -- --no-build-isolation
    route "system python3, PEP 517, --target" "$system" "$system" "$work/system-target/bin" \
        PYTHONPATH="$work/system-target" -- --no-build-isolation --target "$work/system-target"
else
    echo "install route system python3: skipped (no python3 with headers, setuptools and wheel)"
fi

# sdist_route PYTHON: the sdist, a wheel built from it, that wheel imported.
sdist_route() {
    local py=$1 name="system python3, a wheel built from the sdist"
    mkdir -p "$work/sdist" "$work/wheel"
    if ! "$py" setup.py -q sdist --dist-dir "$work/sdist" >"$work/log" 2>&1 ||
       ! (cd "$work" && env -u CRAWLSPAN_SETUPTOOLS_BUILD "$py" -m pip wheel --no-build-isolation \
              "${pip_quiet[@]}" --no-deps -w "$work/wheel" "$work"/sdist/Crawlspan-*.tar.gz) \
              >>"$work/log" 2>&1 ||
       ! "$py" -m pip install "${pip_quiet[@]}" --no-deps --target "$work/wheel-target" \
              "$work"/wheel/Crawlspan-*.whl >>"$work/log" 2>&1; then
        echo "install route $name: FAILED"
        cat "$work/log"
        failed=1
        return
    fi
    check "$name" "$py" "$work/wheel-target/bin" PYTHONPATH="$work/wheel-target"
}

if crawlspan_python_supported "$system" && crawlspan_python_has_headers "$system" &&
   "$system" -c 'import setuptools, wheel' 2>/dev/null; then
    sdist_route "$system"
fi

root=$(crawlspan_pyenv_root)
for py in $(crawlspan_find_python2) $(for minor in 7 8 9 10; do
                                        ls -d "$root"/versions/3."$minor".*/bin/python3."$minor" \
                                           2>/dev/null | sort -V | tail -n 1
                                    done); do
    tag=$(crawlspan_python_tag "$py")
    route "$tag legacy, user site" "$py" "$py" "$work/user-$tag/bin" \
        PYTHONUSERBASE="$work/user-$tag" -- --no-use-pep517 --user
    route "$tag legacy, --target" "$py" "$py" "$work/target-$tag/bin" \
        PYTHONPATH="$work/target-$tag" -- --no-use-pep517 --target "$work/target-$tag"
done
for py in "$root"/versions/3.6.*/bin/python3.6; do
    [ -x "$py" ] || continue
    route "3.6, --target" "$py" "$py" "$work/target-3.6/bin" PYTHONPATH="$work/target-3.6" -- \
        --no-build-isolation --target "$work/target-3.6"
done
newest=$(crawlspan_discover_pythons | grep -v '^/usr/bin/python3$' | grep -v '2\.7$' | tail -n 1)
if [ -n "$newest" ]; then
    cmake_route "$newest"
else
    echo "install route cmake --install: skipped (no Python 3 of pyenv with headers)"
fi
exit $failed
