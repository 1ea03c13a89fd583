#!/usr/bin/env bash
# Debian packages of the build, the crawler examples and their tests: the
# headers of the content codings' libraries (zlib, libbrotlidec, libzstd)
# and GoogleTest for the decoders' C++ test; Dask distributed for the system
# python3; and mypy, which checks the examples against the module's type
# stubs.  With --bench, also what bench/peers needs: the peer clients and
# nginx, and the brotli command that makes the br page of bench_decode.py.
# Installs only what is missing.
set -euo pipefail
python3=${CRAWLSPAN_DASK_PYTHON:-/usr/bin/python3}
packages=()
[ -f /usr/include/zlib.h ] || packages+=(zlib1g-dev)
[ -f /usr/include/brotli/decode.h ] || packages+=(libbrotli-dev)
[ -f /usr/include/zstd.h ] || packages+=(libzstd-dev)
[ -f /usr/include/gtest/gtest.h ] || packages+=(libgtest-dev)
"$python3" -c 'import distributed' 2>/dev/null || packages+=(python3-distributed)
/usr/bin/python3 -c 'import mypy' 2>/dev/null || packages+=(python3-mypy)
if [ "${1:-}" = "--bench" ]; then
    "$python3" -c 'import requests' 2>/dev/null || packages+=(python3-requests)
    "$python3" -c 'import pycurl' 2>/dev/null || packages+=(python3-pycurl)
    "$python3" -c 'import httpx' 2>/dev/null || packages+=(python3-httpx)
    command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || packages+=(nginx-light)
    command -v brotli >/dev/null || packages+=(brotli)
fi
[ ${#packages[@]} -eq 0 ] && exit 0
export DEBIAN_FRONTEND=noninteractive
apt-get install -y -q "${packages[@]}" || { apt-get update -q && apt-get install -y -q "${packages[@]}"; }
