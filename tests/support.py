"""Shared helpers for the Crawlspan test suite (Python 2.7 and 3.x, stdlib
only).

Importing this module puts the built extension on sys.path and removes any
proxy settings from the environment.  It provides:

* PY3, text/bytes helpers (to_bytes, to_text), the host's module names
  (urllib2, httplib, cookielib, ... as the module binds them on this line)
* FixtureServer   - threaded HTTP/1.0 server on 127.0.0.1 with canned routes
* RecordingProxy  - forward HTTP proxy that records what it relays
* capture_stdout / no_stdout - console redirection
* assert_refcount_stable / count_objects_growth - leak checks
* run_python, temp_cwd, load_module, BaseCase

CRAWLSPAN_TEST_RECORD_DELAY=seconds makes the servers wait that long before
logging each request they read.
"""

import atexit
import contextlib
import errno
import gc
import gzip
import io
import os
import select
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import unittest
import zlib

PY3 = sys.version_info[0] >= 3

if PY3:
    import builtins
    import http.client as httplib
    import http.cookiejar as cookielib
    import http.server as BaseHTTPServer
    import socketserver as SocketServer
    import urllib.parse as urllib
    import urllib.parse as urlparse
    import urllib.request as urllib2
    text_type, bytes_type, int_types = str, bytes, (int,)
    xrange = range
else:
    import __builtin__ as builtins
    import BaseHTTPServer
    import SocketServer
    import cookielib
    import httplib
    import urllib
    import urllib2
    import urlparse
    text_type, bytes_type, int_types = unicode, str, (int, long)  # noqa: F821
    xrange = builtins.xrange
BytesIO = io.BytesIO


def to_bytes(s, encoding='latin-1'):
    """bytes of a str (latin-1 unless told) or of anything bytes-like."""
    if isinstance(s, bytes_type):
        return s
    if isinstance(s, text_type):
        return s.encode(encoding)
    return bytes_type(s)


def to_text(s, encoding='latin-1'):
    """The native str of bytes (latin-1 unless told) or of a str."""
    if isinstance(s, str):
        return s
    if PY3:
        return s.decode(encoding)
    return s.encode(encoding)


def native(s):
    """A native str from bytes or text, byte for byte (latin-1) on 3."""
    return to_text(s)


TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
REPO_DIR = os.path.dirname(TESTS_DIR)
BUILD_DIR = os.path.abspath(os.environ.get('CRAWLSPAN_BUILD_DIR') or
                            os.path.join(REPO_DIR, 'build'))
if BUILD_DIR not in sys.path:
    sys.path.insert(0, BUILD_DIR)

HOST = '127.0.0.1'

# Seconds the fixture servers wait before logging each request they read; a
# test-only knob that widens the window in which a request of one test can
# be logged while the next test runs.
RECORD_DELAY = float(os.environ.get('CRAWLSPAN_TEST_RECORD_DELAY') or 0)


def clear_proxy_env(environ=None):
    """Remove every *_proxy / *_PROXY variable from environ (os.environ)."""
    if environ is None:
        environ = os.environ
    for name in list(environ):
        if name.lower().endswith('_proxy'):
            del environ[name]


# run_python() has already cleaned its child's environment, keeping any proxy
# variables a test set on purpose.
if not os.environ.get('CRAWLSPAN_KEEP_PROXY_ENV'):
    clear_proxy_env()


# ---------------------------------------------------------------------------
# Canned bodies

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


# ---------------------------------------------------------------------------
# Request log

class Request(object):
    """One request as received by a FixtureServer or RecordingProxy."""

    def __init__(self, method, path, version, headers, body):
        self.method = method
        self.path = path            # raw request target
        self.version = version      # e.g. 'HTTP/1.1'
        self.headers = headers      # the host's message object
        self.body = body            # bytes
        target = path.split('?', 1)[0]
        if '://' in target:
            target = urlparse.urlsplit(target).path or '/'
        self.route_path = target    # path only: no query, scheme or host
        self.query = urlparse.parse_qs(urlparse.urlsplit(path).query,
                                       keep_blank_values=True)

    def header(self, name):
        return self.headers.get(name)

    def header_items(self):
        """[(name, value)] in the order received; folded lines are joined."""
        if PY3:
            return [(name, ' '.join(value.split())) if '\n' in value else (name, value.strip())
                    for name, value in self.headers.items()]
        items = []
        for line in self.headers.headers:
            if line[:1] in (' ', '\t') and items:
                name, value = items[-1]
                items[-1] = (name, value + ' ' + line.strip())
            else:
                name, _, value = line.partition(':')
                items.append((name.strip(), value.strip()))
        return items

    def header_names(self):
        return [name for name, _ in self.header_items()]

    def arg(self, name, default=None):
        """First value of query parameter name."""
        values = self.query.get(name)
        return values[0] if values else default

    def __repr__(self):
        return '<Request %s %s>' % (self.method, self.path)


# ---------------------------------------------------------------------------
# Server plumbing shared by FixtureServer and RecordingProxy

_QUIET_ERRNOS = (errno.EPIPE, errno.ECONNRESET, errno.EBADF, errno.ENOTCONN,
                 errno.ECONNABORTED)


class _HTTPServer(SocketServer.ThreadingMixIn, BaseHTTPServer.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def handle_error(self, request, client_address):
        if sys is None:
            return      # a handler thread outlived the interpreter's shutdown
        exc = sys.exc_info()[1]
        if isinstance(exc, ssl.SSLError):
            return      # a handshake the client gave up, as tests make it
        if isinstance(exc, socket.error) and (
                isinstance(exc, socket.timeout) or
                exc.args[:1] and exc.args[0] in _QUIET_ERRNOS):
            return      # the client went away; nothing to report
        if self.owner.stopping.is_set():
            return
        sys.stderr.write('fixture handler error for %s:\n' % (client_address,))
        traceback.print_exc()

    def get_request(self):
        # Each connection belongs to the request log in use when it is
        # accepted; reset() waits for the accepts under way (see there).
        owner = self.owner
        with owner._lock:
            owner._accepting += 1
        try:
            conn = self.socket.accept()
        except BaseException:
            with owner._lock:
                owner._accepting -= 1
                owner._lock.notify_all()
            raise
        with owner._lock:
            owner._log_of[conn[0]] = owner._log
            owner._accepting -= 1
            owner._lock.notify_all()
        return conn


class _Handler(BaseHTTPServer.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.0'
    timeout = 30

    def log_message(self, format, *args):
        pass

    @property
    def fixture(self):
        return self.server.owner

    def setup(self):
        self.log_id = self.fixture._claim(self.request)
        BaseHTTPServer.BaseHTTPRequestHandler.setup(self)

    def handle_one_request(self):
        # Same as the base class, but every method reaches dispatch().
        try:
            self.raw_requestline = self.rfile.readline(65537)
            if len(self.raw_requestline) > 65536:
                self.requestline = self.request_version = self.command = ''
                self.send_error(414)
                return
            if not self.raw_requestline:
                self.close_connection = 1
                return
            if not self.parse_request():
                return
            self.close_connection = 1
            body = b''
            length = self.headers.get('content-length')
            if length and length.strip().isdigit():
                body = self.rfile.read(int(length))
            req = Request(self.command, self.path, self.request_version,
                          self.headers, body)
            if RECORD_DELAY:
                time.sleep(RECORD_DELAY)
            if not self.fixture._log_request(req, self.log_id):
                return      # a request of an earlier test: no answer
            self.fixture.dispatch(self, req)
            if not self.wfile.closed:
                self.wfile.flush()
        except socket.timeout:
            self.close_connection = 1

    def write(self, data):
        """Write bytes, or a str as latin-1, to the connection."""
        self.wfile.write(to_bytes(data))

    def send_simple(self, status, body=b'', headers=None, reason=None):
        """Write a complete response: status line, headers, body.

        body is bytes, or text sent as UTF-8; headers is a list of
        (name, value) pairs (or a dict); Content-Length is added unless
        present.  No body is written for HEAD requests or 1xx/204/304
        statuses.
        """
        if not isinstance(body, bytes_type):
            body = body.encode('utf-8')
        if isinstance(headers, dict):
            headers = headers.items()
        headers = list(headers or ())
        if reason is None:
            reason = self.responses.get(status, ('Status',))[0]
        bodiless = status < 200 or status in (204, 304)
        names = set(name.lower() for name, _ in headers)
        if 'content-length' not in names and not bodiless:
            headers.append(('Content-Length', str(len(body))))
        out = ['HTTP/1.0 %d %s\r\n' % (status, reason)]
        out.extend('%s: %s\r\n' % (name, value) for name, value in headers)
        out.append('\r\n')
        data = ''.join(out).encode('latin-1') if PY3 else ''.join(out)
        if not (bodiless or self.command == 'HEAD'):
            data += body
        self.wfile.write(data)

    def send_redirect(self, location, code=302):
        self.send_simple(code, 'redirecting to %s\n' % location,
                         [('Location', location),
                          ('Content-Type', 'text/plain')])

    def sleep(self, secs):
        """Sleep in small slices; False if the server is stopping."""
        deadline = time.time() + secs
        stopping = self.fixture.stopping
        while True:
            left = deadline - time.time()
            if left <= 0:
                return True
            if stopping.wait(min(left, 0.05)):
                return False

    def hard_close(self, reset=False):
        """Close the connection now; with reset, send an RST (linger 0)."""
        sock = self.connection
        if reset:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                            struct.pack('ii', 1, 0))
        # The file objects keep the OS socket alive; drop them first.
        self.wfile.close()
        self.rfile.close()
        sock.close()


class _ServerBase(object):
    """Start/stop and the request log."""

    # How long reset() waits for the server to accept the connections made
    # before it; far more than a loaded machine needs.
    RESET_WAIT = 20

    def __init__(self):
        # Guards the log and the accept bookkeeping; notified after each
        # accept.  Reentrant: _log_request calls _record under it.
        self._lock = threading.Condition(threading.RLock())
        self._requests = []
        self._log = 0           # the log in use; reset() starts the next
        self._log_of = {}       # accepted socket -> its log, until claimed
        self._accepting = 0     # accept() calls under way
        self.stopping = threading.Event()
        self.httpd = None
        self._thread = None

    handler_class = None        # _Handler unless a subclass says otherwise

    def start(self):
        self.stopping.clear()
        self.httpd = _HTTPServer((HOST, 0), self.handler_class or _Handler)
        self.httpd.owner = self
        self._thread = threading.Thread(target=self.httpd.serve_forever,
                                        kwargs={'poll_interval': 0.02},
                                        name=type(self).__name__)
        self._thread.daemon = True
        self._thread.start()
        _live_servers.add(self)
        return self

    def stop(self):
        if self.httpd is None:
            return
        self.stopping.set()
        self.httpd.shutdown()
        self.httpd.server_close()
        self._thread.join(2)
        self.httpd = self._thread = None
        _live_servers.discard(self)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @property
    def port(self):
        return self.httpd.server_address[1]

    @property
    def base_url(self):
        return 'http://%s:%d' % (HOST, self.port)

    @property
    def requests(self):
        """Snapshot of the requests received so far, oldest first."""
        with self._lock:
            return list(self._requests)

    def _record(self, req):
        with self._lock:
            self._requests.append(req)

    def _claim(self, sock):
        """The log of an accepted connection (for its handler)."""
        with self._lock:
            return self._log_of.pop(sock, None)

    def _log_request(self, req, log_id):
        """Log req if its connection belongs to the log in use; False for
        a connection accepted before the last reset()."""
        with self._lock:
            if log_id != self._log:
                return False
            self._record(req)
            return True

    def _connections_waiting(self):
        """True while a connection made to the server is not yet accepted
        and given its log."""
        if self._accepting:
            return True
        httpd = self.httpd
        return bool(httpd and select.select([httpd.socket], [], [], 0)[0])

    def reset(self):
        """Start a new, empty request log.

        A request belongs to the test whose log was in use when the server
        accepted its connection, whenever the request is read: a client
        that failed while sending (headers out, body never) is read only
        when its socket closes, perhaps in the next test.  Such a request
        is neither logged nor answered.  The connections made before this
        call are accepted first, so that none of them passes for a later
        one; nothing waits for the handlers, so a route that holds its
        connection open (slow, drip) costs nothing here.
        """
        with self._lock:
            deadline = time.time() + self.RESET_WAIT
            while self._connections_waiting():
                left = deadline - time.time()
                if left <= 0:
                    break
                # Notified after each accept; woken now and then as well,
                # for a connection that the kernel dropped unaccepted.
                self._lock.wait(min(left, 0.5))
            self._log += 1
            del self._requests[:]

    def count(self, path):
        """Requests whose path (query stripped) equals path."""
        return sum(1 for r in self.requests
                   if path in (r.route_path, r.path.split('?', 1)[0]))


_live_servers = set()


@atexit.register
def _stop_live_servers():
    for srv in list(_live_servers):
        try:
            srv.stop()
        except Exception:
            pass


# ---------------------------------------------------------------------------
# Fixture routes: each is func(handler, req)

def _echo_text(req):
    lines = ['%s %s' % (req.method, req.path)]
    lines.extend('%s: %s' % item for item in req.header_items())
    return to_bytes('\n'.join(lines) + '\n\n') + req.body


def _r_echo(h, req):
    h.send_simple(200, _echo_text(req), [('Content-Type', 'text/plain')])


def _r_page(h, req):
    h.send_simple(200, page_body(req.arg('id', '0')),
                  [('Content-Type', 'text/html; charset=utf-8')])


def _r_redirect(h, req):
    h.send_redirect(h.fixture.url(req.arg('to', '/echo')),
                    int(req.arg('code', '302')))


def _r_redirect_chain(h, req):
    n = int(req.arg('n', '0'))
    if n <= 0:
        return _r_echo(h, req)
    target = '/echo' if n == 1 else '/redirect-chain?n=%d' % (n - 1)
    h.send_redirect(h.fixture.url(target))


def _r_redirect_loop(h, req):
    h.send_redirect(h.fixture.url('/redirect-loop'))


def _r_redirect_file(h, req):
    h.send_redirect('file:///etc/passwd')


def _r_status(h, req):
    code = int(req.arg('code', '200'))
    h.send_simple(code, 'status %d\n' % code, [('Content-Type', 'text/plain')])


def _encoded(enc_default, body):
    def route(h, req):
        h.send_simple(200, body, [
            ('Content-Type', 'text/plain; charset=utf-8'),
            ('Content-Encoding', req.arg('enc', enc_default))])
    return route


def _r_big(h, req):
    size = int(req.arg('size', '1000'))
    headers = [('Content-Type', 'application/octet-stream')]
    gzipped = req.arg('gzip', '0') not in ('', '0')
    if gzipped:
        headers.append(('Content-Encoding', 'gzip'))
    h.send_simple(200, big_body(size, gzipped), headers)


def _r_setcookie(h, req):
    pairs = urlparse.parse_qsl(urlparse.urlsplit(req.path).query,
                               keep_blank_values=True)
    h.send_simple(200, b'cookies set\n',
                  [('Content-Type', 'text/plain')] +
                  [('Set-Cookie', '%s=%s; Path=/' % p) for p in pairs])


def _r_cookies(h, req):
    h.send_simple(200, to_bytes(req.header('Cookie') or ''),
                  [('Content-Type', 'text/plain')])


def _raw(data):
    def route(h, req):
        h.write(data)
        h.hard_close()
    return route


def _r_many_headers(h, req):
    lines = ''.join('X-Header-%d: %d\r\n' % (i, i) for i in range(150))
    h.write('HTTP/1.0 200 OK\r\n%sContent-Length: 2\r\n\r\nok' % lines)
    h.hard_close()


def _r_slow(h, req):
    if h.sleep(float(req.arg('secs', '3'))):
        h.send_simple(200, b'slow', [('Content-Type', 'text/plain')])


DRIP_BODY = b'drip!'


def _r_drip(h, req):
    secs = float(req.arg('secs', '0.5'))
    h.write('HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n'
            'Content-Length: %d\r\n\r\n' % len(DRIP_BODY))
    for i in range(len(DRIP_BODY)):
        if not h.sleep(secs):
            return
        h.write(DRIP_BODY[i:i + 1])


def _r_silent(h, req):
    h.hard_close()


def _r_reset(h, req):
    h.hard_close(reset=True)


def _r_reset_mid_body(h, req):
    h.write('HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n'
            'Content-Length: 100000\r\n\r\n' + 'x' * 1000)
    # Give the client time to take the headers before the RST discards them.
    h.sleep(0.3)
    h.hard_close(reset=True)


def _r_flaky(h, req):
    attempt = h.fixture._bump(h.log_id, req.arg('key', ''))
    if attempt <= int(req.arg('fail', '1')):
        h.send_simple(500, 'fail %d\n' % attempt,
                      [('Content-Type', 'text/plain')])
    else:
        h.send_simple(200, 'ok %d' % attempt, [('Content-Type', 'text/plain')])


BUILTIN_ROUTES = {
    '/echo': _r_echo,
    '/post-echo': _r_echo,
    '/page': _r_page,
    '/redirect': _r_redirect,
    '/redirect-chain': _r_redirect_chain,
    '/redirect-loop': _r_redirect_loop,
    '/redirect-file': _r_redirect_file,
    '/status': _r_status,
    '/gzip': _encoded('gzip', GZIP_BODY),
    '/deflate': _encoded('deflate', zlib.compress(GZIP_TEXT, 9)),
    '/deflate-raw': _encoded('deflate', deflate_raw(GZIP_TEXT)),
    '/gzip-bad': _encoded('gzip', b'this is not gzip data at all\n'),
    '/gzip-truncated': _encoded('gzip', GZIP_BODY[:len(GZIP_BODY) // 2]),
    '/deflate-bad': _encoded('deflate', b'\x00garbage\xff\xfe' * 8),
    '/gzip-empty': _encoded('gzip', b''),
    '/big': _r_big,
    '/setcookie': _r_setcookie,
    '/cookies': _r_cookies,
    '/badstatus': _raw('HTTP/1.1 99x BOGUS\r\n\r\n'),
    '/longline': _raw('HTTP/1.0 200 OK\r\nX-Long: ' + 'a' * 70000 +
                      '\r\nContent-Length: 2\r\n\r\nok'),
    '/manyheaders': _r_many_headers,
    '/unknownproto': _raw('HTTP/2.5 200 OK\r\nContent-Length: 2\r\n\r\nok'),
    '/slow': _r_slow,
    '/drip': _r_drip,
    '/silent': _r_silent,
    '/reset': _r_reset,
    '/reset-mid-body': _r_reset_mid_body,
    '/flaky': _r_flaky,
}


class FixtureServer(_ServerBase):
    """Threaded HTTP/1.0 test server on 127.0.0.1 with an ephemeral port."""

    def __init__(self):
        _ServerBase.__init__(self)
        self.routes = dict(BUILTIN_ROUTES)
        self._counters = {}

    def url(self, path='/'):
        return '%s%s' % (self.base_url, path)

    def route(self, path, func):
        """Serve path (query ignored) with func(handler, req)."""
        self.routes[path] = func

    def remove_route(self, path):
        """Drop a custom route, falling back to the built-in one if any."""
        if path in BUILTIN_ROUTES:
            self.routes[path] = BUILTIN_ROUTES[path]
        else:
            self.routes.pop(path, None)

    def reset(self):
        with self._lock:
            _ServerBase.reset(self)
            self._counters.clear()

    def _bump(self, log_id, key):
        """Count one more request for key in log log_id (a request of an
        earlier log counts nowhere)."""
        with self._lock:
            if log_id != self._log:
                return 1
            self._counters[key] = self._counters.get(key, 0) + 1
            return self._counters[key]

    def dispatch(self, handler, req):
        func = self.routes.get(req.route_path)
        if func is None:
            handler.send_simple(404, 'no route for %s\n' % req.route_path,
                                [('Content-Type', 'text/plain')])
        else:
            func(handler, req)


# ---------------------------------------------------------------------------
# TLS: the fixture server over https, with the test certificates of tls/

TLS_DIR = os.path.join(TESTS_DIR, 'tls')
TEST_CA = os.path.join(TLS_DIR, 'ca.pem')
# Python 2.7 matches a certificate against host names only.
TLS_HOST = 'localhost'
# The certificates a TLSFixtureServer can present.
TLS_CERTS = {
    'trusted': 'localhost.pem',         # signed by the test CA
    'other-host': 'other-host.pem',     # signed by it, for other.test
    'self-signed': 'self-signed.pem',   # for localhost, vouched for by nobody
}


def trust_test_ca(environ=None):
    """Point the host's default TLS trust at the test CA, as a user points
    it at a private CA.  Takes effect for contexts made afterwards."""
    (os.environ if environ is None else environ)['SSL_CERT_FILE'] = TEST_CA


class _TLSHandler(_Handler):
    """Counts each connection, then makes the TLS handshake before the
    request is read; a failed handshake ends the connection."""

    def setup(self):
        owner = self.server.owner
        self.log_id = owner._claim(self.request)
        owner._connected(self.log_id)
        self.request.settimeout(self.timeout)
        self.request = owner.tls_context.wrap_socket(self.request, server_side=True)
        BaseHTTPServer.BaseHTTPRequestHandler.setup(self)


class TLSFixtureServer(FixtureServer):
    """The fixture server over https on 127.0.0.1, presenting one of
    TLS_CERTS; its URLs name TLS_HOST.  `connections` counts the TCP
    connections accepted, handshake or not."""

    handler_class = _TLSHandler

    def __init__(self, cert='trusted'):
        FixtureServer.__init__(self)
        protocol = getattr(ssl, 'PROTOCOL_TLS_SERVER', None) or ssl.PROTOCOL_SSLv23
        self.tls_context = ssl.SSLContext(protocol)
        self.tls_context.load_cert_chain(os.path.join(TLS_DIR, TLS_CERTS[cert]))
        self.connections = 0

    @property
    def base_url(self):
        return 'https://%s:%d' % (TLS_HOST, self.port)

    def _connected(self, log_id):
        with self._lock:
            if log_id == self._log:
                self.connections += 1

    def reset(self):
        FixtureServer.reset(self)
        with self._lock:
            self.connections = 0


# ---------------------------------------------------------------------------
# Forward proxy

_HOP_BY_HOP = frozenset([
    'connection', 'proxy-connection', 'keep-alive', 'proxy-authenticate',
    'proxy-authorization', 'te', 'trailer', 'trailers', 'transfer-encoding',
    'upgrade'])

VIA = 'crawlspan-test-proxy'


def _end_to_end(items):
    drop = set(_HOP_BY_HOP)
    for name, value in items:
        if name.lower() == 'connection':
            drop.update(v.strip().lower() for v in value.split(','))
    return [(n, v) for n, v in items if n.lower() not in drop]


class RecordingProxy(_ServerBase):
    """Forward HTTP proxy that only reaches 127.0.0.1 and records requests.

    Relayed responses carry 'Via: crawlspan-test-proxy'.
    """

    # What a CONNECT gets: 'tunnel' (relay bytes both ways), 'refuse' (403)
    # or 'cut' (200, then the tunnel is closed at once).
    connect_mode = 'tunnel'

    @property
    def url(self):
        return self.base_url

    def connects(self):
        """(host, port) of every CONNECT received, oldest first."""
        found = []
        for r in self.requests:
            if r.method == 'CONNECT':
                host, _, port = r.path.rpartition(':')
                found.append((host, int(port)))
        return found

    def _tunnel(self, handler, req):
        host, _, port = req.path.rpartition(':')
        if self.connect_mode == 'refuse' or host not in (HOST, TLS_HOST) or not port.isdigit():
            handler.send_simple(403, 'no tunnel to %s\n' % req.path, [('Via', VIA)])
            return
        try:
            upstream = socket.create_connection((HOST, int(port)), timeout=30)
        except socket.error as exc:
            handler.send_simple(502, 'proxy upstream error: %r\n' % (exc,), [('Via', VIA)])
            return
        try:
            handler.write('HTTP/1.0 200 Connection established\r\nVia: %s\r\n\r\n' % VIA)
            handler.wfile.flush()
            if self.connect_mode == 'cut':
                return
            client = handler.connection
            ends = [client, upstream]
            while not self.stopping.is_set():
                ready = select.select(ends, [], [], 0.05)[0]
                for end in ready:
                    data = end.recv(65536)
                    if not data:
                        return
                    (upstream if end is client else client).sendall(data)
        finally:
            upstream.close()

    def dispatch(self, handler, req):
        if req.method == 'CONNECT':
            return self._tunnel(handler, req)
        parts = urlparse.urlsplit(req.path)
        if parts.scheme != 'http' or not parts.hostname:
            handler.send_simple(400, 'absolute http URI required\n',
                                [('Via', VIA)])
            return
        if parts.hostname != HOST:
            handler.send_simple(403, 'proxy only reaches %s\n' % HOST,
                                [('Via', VIA)])
            return
        target = parts.path or '/'
        if parts.query:
            target += '?' + parts.query
        items = _end_to_end(req.header_items())
        try:
            conn = httplib.HTTPConnection(HOST, parts.port or 80, timeout=30)
            conn.putrequest(req.method, target, skip_host=True,
                            skip_accept_encoding=True)
            if not any(n.lower() == 'host' for n, _ in items):
                conn.putheader('Host', parts.netloc)
            for name, value in items:
                conn.putheader(name, value)
            conn.endheaders(req.body or None)
            resp = conn.getresponse()
            body = resp.read()
            conn.close()
        except (socket.error, httplib.HTTPException) as exc:
            handler.send_simple(502, 'proxy upstream error: %r\n' % (exc,),
                                [('Via', VIA)])
            return
        relayed = Request('', '/', '', resp.msg, '')
        headers = _end_to_end(relayed.header_items())
        if req.method != 'HEAD':
            headers = [(n, v) for n, v in headers
                       if n.lower() != 'content-length']
            headers.append(('Content-Length', str(len(body))))
        headers.append(('Via', VIA))
        handler.send_simple(resp.status, body, headers, reason=resp.reason)


# ---------------------------------------------------------------------------
# Console capture

class StdoutCapture(object):
    """Stand-in for sys.stdout that records each write."""

    def __init__(self):
        self.writes = []
        self.softspace = 0

    def write(self, data):
        self.writes.append(data)

    def writelines(self, lines):
        for line in lines:
            self.write(line)

    def flush(self):
        pass

    def isatty(self):
        return False

    def getvalue(self):
        """Everything written, as a native str (on 2.7 unicode writes are
        encoded as UTF-8)."""
        if PY3:
            return ''.join(self.writes)
        return ''.join(w.encode('utf-8') if isinstance(w, text_type) else w
                       for w in self.writes)

    value = property(getvalue)


@contextlib.contextmanager
def capture_stdout():
    saved = sys.stdout
    cap = sys.stdout = StdoutCapture()
    try:
        yield cap
    finally:
        sys.stdout = saved


@contextlib.contextmanager
def no_stdout():
    """Run the block with sys.stdout deleted."""
    saved = sys.stdout
    del sys.stdout
    try:
        yield
    finally:
        sys.stdout = saved


# ---------------------------------------------------------------------------
# Leak checks

def _call_quietly(func):
    try:
        func()
    except Exception:
        pass
    if not PY3:
        sys.exc_clear()


def _refcounts(objs):
    return [sys.getrefcount(o) for o in objs]


def assert_refcount_stable(testcase, func, objs, n=2000, warmup=5):
    """Fail testcase unless n calls of func leave every obj's refcount as is.

    Exceptions raised by func are discarded.
    """
    objs = list(objs)
    for _ in xrange(warmup):
        _call_quietly(func)
    gc.collect()
    before = _refcounts(objs)
    for _ in xrange(n):
        _call_quietly(func)
    gc.collect()
    after = _refcounts(objs)
    changed = ['%r: %d -> %d' % (o, b, a)
               for o, b, a in zip(objs, before, after) if a != b]
    if changed:
        testcase.fail('refcounts changed over %d calls: %s'
                      % (n, '; '.join(changed)))


def count_objects_growth(func, n=1000, warmup=5):
    """Growth of the number of gc-tracked objects over n calls of func."""
    for _ in xrange(warmup):
        _call_quietly(func)
    gc.collect()
    before = len(gc.get_objects())
    for _ in xrange(n):
        _call_quietly(func)
    gc.collect()
    return len(gc.get_objects()) - before


# ---------------------------------------------------------------------------
# In-process stand-ins, for what the wire cannot produce, and objects that
# misbehave on purpose

CANNED_URL = 'http://canned.test/page'


class Boom(Exception):
    pass


def boom(*args):
    raise Boom('misbehaving object')


class RaisingStr(object):
    __str__ = boom


class RaisingCmp:                       # classic on 2.7: three-way comparison
    if PY3:
        __eq__ = __ne__ = __lt__ = __le__ = __gt__ = __ge__ = boom
    else:
        __cmp__ = boom


class RaisingEq(object):
    __eq__ = __ne__ = boom


class SplitsOddly(str):
    """A str whose split() gives back an int."""

    def split(self, *args):
        return 5


class FamilyRaises(str):
    """A browser identifier that splits into a family that cannot be
    compared, and version 6."""

    def split(self, *args):
        return [RaisingCmp(), '6']


class FakeOs(object):
    """Stand-in for the os module, for its name."""

    def __init__(self, name):
        self.name = name


class CannedHeaders(object):
    def __init__(self, items=()):
        self.items = dict(items or ())

    def get(self, name, default=None):
        return self.items.get(name, default)


class CannedResponse(object):
    """A response: read() gives `body`, headers.get the given headers."""

    def __init__(self, body='canned page', headers=(), url=CANNED_URL):
        self.body = body
        self.headers = CannedHeaders(headers)
        self.url = url

    def read(self):
        return self.body

    def geturl(self):
        return self.url


class CannedOpener(object):
    """open() raises `error` if given, else returns `response`; with
    `record` it keeps the requests it was given in `sent`."""

    def __init__(self, response=None, error=None, record=False):
        self.response = response
        self.error = error
        self.sent = [] if record else None

    def open(self, request):
        if self.sent is not None:
            self.sent.append(request)
        if self.error is not None:
            raise anew(self.error)
        return self.response


class FailingRead(CannedResponse):
    """A response whose read() raises error."""

    def __init__(self, error, **kw):
        CannedResponse.__init__(self, '', **kw)
        self.error = error

    def read(self):
        raise anew(self.error)


class RaisingHeaders(object):
    """Response headers whose every lookup raises error."""

    def __init__(self, error):
        self.error = error

    def get(self, name, default=None):
        raise anew(self.error)


class RaisingUrl(CannedResponse):
    """A response whose geturl() raises error."""

    def __init__(self, error):
        CannedResponse.__init__(self)
        self.error = error

    def geturl(self):
        raise anew(self.error)


class Sink(object):
    """Stand-in for sys.stdout that drops what it is given (where a record
    of it would grow)."""
    softspace = 0

    def write(self, data):
        pass

    def flush(self):
        pass


MISSING = object()


@contextlib.contextmanager
def replaced(obj, name, value=MISSING):
    """obj.<name> set to value for the block (deleted when value is
    MISSING), then put back."""
    saved = vars(obj)[name]
    if value is MISSING:
        delattr(obj, name)
    else:
        setattr(obj, name, value)
    try:
        yield
    finally:
        setattr(obj, name, saved)


def call_error(func, *args, **kwargs):
    """The exc_info of func(*args, **kwargs), None when it returns."""
    try:
        func(*args, **kwargs)
    except Exception:
        return sys.exc_info()
    return None


def module_entry(exc_info):
    """The name of the first traceback entry that the module added."""
    names = [e[2] for e in traceback.extract_tb(exc_info[2])]
    return [n for n in names if n.startswith('Crawlspan.')][0]


# ---------------------------------------------------------------------------
# Processes and files

def run_python(code, args=(), env_extra=None, cwd=None, timeout=60):
    """Run `python -c code *args`; return (returncode, stdout, stderr),
    the outputs as native str (UTF-8 on 3).

    The child sees the build and tests folders on PYTHONPATH and no proxy
    variables, then env_extra (a value of None deletes the variable).  A
    negative returncode means the child died from a signal.  Fails with
    AssertionError if the child outlives timeout seconds.
    """
    env = dict(os.environ)
    clear_proxy_env(env)
    path = [BUILD_DIR, TESTS_DIR]
    if env.get('PYTHONPATH'):
        path.append(env['PYTHONPATH'])
    env['PYTHONPATH'] = os.pathsep.join(path)
    env['CRAWLSPAN_KEEP_PROXY_ENV'] = '1'
    for name, value in (env_extra or {}).items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    with open(os.devnull) as devnull:
        proc = subprocess.Popen([sys.executable, '-c', code] + list(args),
                                stdin=devnull, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=env, cwd=cwd,
                                close_fds=True)
    killed = []

    def kill():
        killed.append(True)
        try:
            proc.kill()
        except OSError:
            pass

    timer = threading.Timer(timeout, kill)
    timer.daemon = True
    timer.start()
    try:
        out, err = proc.communicate()
    finally:
        timer.cancel()
    if PY3:
        out, err = out.decode('utf-8', 'replace'), err.decode('utf-8', 'replace')
    if killed:
        raise AssertionError('child timed out after %ss\nstdout:\n%s\n'
                             'stderr:\n%s' % (timeout, out, err))
    return proc.returncode, out, err


@contextlib.contextmanager
def temp_cwd():
    """chdir into a fresh temp folder for the block; remove it afterwards."""
    saved = os.getcwd()
    path = tempfile.mkdtemp(prefix='crawlspan-test-')
    os.chdir(path)
    try:
        yield path
    finally:
        os.chdir(saved)
        shutil.rmtree(path, ignore_errors=True)


def load_module():
    """The module, for a test: the suite reaches nothing but 127.0.0.1,
    whose https servers present certificates of the test CA, so the client
    trusts that CA alone (trust_test_ca). From 3.12 every opener the host
    builds loads the trust store, which with the system's store costs some
    26 ms per client made. (The benchmarks load the module their own way and
    keep the machine's store.)"""
    trust_test_ca()
    try:
        import Crawlspan
    except ImportError as exc:
        raise ImportError('cannot import Crawlspan (build dir %s): %s'
                          % (BUILD_DIR, exc))
    return Crawlspan


_NO_ARGV = object()


class BaseCase(unittest.TestCase):
    """One FixtureServer per class (cls.srv), log reset before each test."""

    @classmethod
    def setUpClass(cls):
        cls.Crawlspan = load_module()
        cls.srv = FixtureServer().start()

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()

    def setUp(self):
        self.srv.reset()

    def url(self, path='/'):
        return self.srv.url(path)

    def add_route(self, path, func):
        """Route for this test only."""
        self.srv.route(path, func)
        self.addCleanup(self.srv.remove_route, path)

    def client(self, debug=False, argv=None):
        """A new CrawlSpan built with sys.argv = argv (default ['x'],
        plus 'debug=1' when debug)."""
        if argv is None:
            argv = ['x', 'debug=1'] if debug else ['x']
        saved = getattr(sys, 'argv', _NO_ARGV)
        sys.argv = list(argv)
        try:
            return self.Crawlspan.CrawlSpan()
        finally:
            if saved is _NO_ARGV:
                del sys.argv
            else:
                sys.argv = saved


# ---------------------------------------------------------------------------
# Stand-ins that raise one stored exception again and again

def anew(error):
    """error, for raising once more without the traceback of its last raise:
    on 3 a raise adds to the traceback an exception already carries, whose
    frames keep alive whatever they held, call after call."""
    if PY3:
        error.__traceback__ = None
    return error
