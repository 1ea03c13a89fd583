"""The bodies the fixture routes serve, made here (or, for br and zstd, by
tests/codings/make_bodies.sh once) so that a test can compare what a call
returned with the exact bytes sent, and parse_echo for the /echo page."""

import gzip
import os
import threading
import zlib

from .compat import BytesIO, native, to_bytes, xrange
from .paths import TESTS_DIR

GZIP_TEXT = b''.join(
    b'line %03d: caf\xc3\xa9 \xe2\x82\xac%d \xe6\x97\xa5\xe6\x9c\xac '
    b'na\xc3\xafve: the quick brown fox jumps over the lazy dog\n' % (i, i * 7)
    for i in range(32))


def gzip_compress(data):
    """Deterministic gzip stream (mtime 0) of data."""
    buf = BytesIO()
    f = gzip.GzipFile(fileobj=buf, mode='wb', compresslevel=9, mtime=0)
    f.write(data)
    f.close()
    return buf.getvalue()


def deflate_raw(data):
    """Raw deflate stream (no zlib header) of data."""
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


GZIP_BODY = gzip_compress(GZIP_TEXT)


def _coded_body(name):
    with open(os.path.join(TESTS_DIR, 'codings', name), 'rb') as f:
        return f.read()


# GZIP_TEXT as one brotli stream; as two zstd frames; gzipped, then as
# brotli (Content-Encoding "gzip, br").
BR_BODY = _coded_body('page.br')
ZSTD_BODY = _coded_body('page.zst')
GZIP_BR_BODY = _coded_body('page.gz.br')


def page_body(n):
    """Exact body served by /page?id=n (bytes)."""
    n = to_bytes(str(n))
    return (b'<html><head><title>page %s</title></head>'
            b'<body><p>page %s caf\xc3\xa9</p></body></html>' % (n, n))


_big_cache = {}
_big_lock = threading.Lock()


def _make_big(size):
    return b''.join(b'%015d\n' % i for i in xrange(size // 16 + 1))[:size]


def big_body(size, gzipped=False):
    """Exact body served by /big?size=size (the gzip form if gzipped)."""
    key = (size, bool(gzipped))
    with _big_lock:
        data = _big_cache.get(key)
        if data is None:
            plain = _big_cache.get((size, False))
            if plain is None:
                plain = _big_cache[(size, False)] = _make_big(size)
            data = _big_cache[key] = gzip_compress(plain) if gzipped else plain
    return data


def parse_echo(text):
    """Split an /echo body into (method, path, [(name, value)...], body);
    all native str (the body byte for byte)."""
    head, _, body = native(text).partition('\n\n')
    lines = head.split('\n')
    method, _, path = lines[0].partition(' ')
    headers = []
    for line in lines[1:]:
        name, _, value = line.partition(': ')
        headers.append((name, value))
    return method, path, headers, body
