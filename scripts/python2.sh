# Sourced by the scripts: sets PYTHON2 to a Python 2.7 interpreter that runs
# ($PYTHON2 if set, else a python2.7 on PATH that runs, else pyenv's 2.7).
crawlspan_python_runs() {
    [ -n "$1" ] && "$1" -c 'import sys; sys.exit(sys.version_info[:2] != (2, 7))' >/dev/null 2>&1
}
crawlspan_find_python2() {
    local candidate
    for candidate in "${PYTHON2:-}" "$(command -v python2.7 2>/dev/null)" \
                     "$(pyenv root 2>/dev/null)/versions/2.7.18/bin/python2.7" \
                     "${HOME:-/root}/.pyenv/versions/2.7.18/bin/python2.7"; do
        if crawlspan_python_runs "$candidate"; then
            PYTHON2=$candidate
            export PYTHON2
            return 0
        fi
    done
    echo "no Python 2.7 interpreter that runs was found; set PYTHON2" >&2
    return 1
}
crawlspan_find_python2
