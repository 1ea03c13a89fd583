"""The fixture server: a threaded HTTP/1.0 server on 127.0.0.1 with canned
routes, the request log it keeps for each test, and the plumbing that the
TLS fixture and the recording proxy share with it.

CRAWLSPAN_TEST_RECORD_DELAY=seconds makes the servers wait that long before
logging each request they read."""

import atexit
import errno
import os
import select
import socket
import ssl
import struct
import sys
import threading
import time
import traceback
import zlib

from .bodies import (BR_BODY, GZIP_BODY, GZIP_BR_BODY, GZIP_TEXT, ZSTD_BODY, big_body,
                     deflate_raw, gzip_compress, page_body)
from .compat import PY3, BaseHTTPServer, SocketServer, bytes_type, to_bytes, urlparse

HOST = '127.0.0.1'

# Seconds the fixture servers wait before logging each request they read; a
# test-only knob that widens the window in which a request of one test can
# be logged while the next test runs.
RECORD_DELAY = float(os.environ.get('CRAWLSPAN_TEST_RECORD_DELAY') or 0)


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
    stray = b''     # bytes written ahead of the next answer on the connection

    def log_message(self, format, *args):
        pass

    @property
    def fixture(self):
        return self.server.owner

    def setup(self):
        self.log_id = self.fixture._claim(self.request)
        self.connection_id = self.fixture._connected(self.log_id)
        BaseHTTPServer.BaseHTTPRequestHandler.setup(self)

    def finish(self):
        try:
            BaseHTTPServer.BaseHTTPRequestHandler.finish(self)
        finally:
            self.fixture._disconnected(self.connection_id)

    @property
    def http_version(self):
        return 'HTTP/1.1' if self.fixture.keep_alive else 'HTTP/1.0'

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
            # A server that keeps connections answers on until the client
            # or a route ends the connection.
            self.close_connection = 0 if self.fixture.keep_alive else 1
            body = b''
            length = self.headers.get('content-length')
            if length and length.strip().isdigit():
                body = self.rfile.read(int(length))
            req = Request(self.command, self.path, self.request_version,
                          self.headers, body)
            req.connection = self.connection_id
            if RECORD_DELAY:
                time.sleep(RECORD_DELAY)
            if not self.fixture._log_request(req, self.log_id):
                return      # a request of an earlier test: no answer
            if self.stray:
                # What a route left to go out before the next answer.
                self.wfile.write(self.stray)
                self.stray = b''
            self.fixture.dispatch(self, req)
            if not self.wfile.closed:
                self.wfile.flush()
        except socket.timeout:
            self.close_connection = 1

    def write(self, data):
        """Write bytes, or a str as latin-1, to the connection."""
        self.wfile.write(to_bytes(data))

    def send_simple(self, status, body=b'', headers=None, reason=None, version=None):
        """Write a complete response: status line, headers, body.

        body is bytes, or text sent as UTF-8; headers is a list of
        (name, value) pairs (or a dict); Content-Length is added unless
        present.  No body is written for HEAD requests or 1xx/204/304
        statuses.  The status line names `version` (by default HTTP/1.1
        for a server that keeps connections, else HTTP/1.0); a response
        that says "Connection: close" ends the connection.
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
        if ('connection', 'close') in set((n.lower(), v.lower()) for n, v in headers):
            self.close_connection = 1
        if 'content-length' not in names and not bodiless:
            headers.append(('Content-Length', str(len(body))))
        out = ['%s %d %s\r\n' % (version or self.http_version, status, reason)]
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
        self.close_connection = 1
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
        self.connections = 0    # connections accepted since the last reset()
        self._connection_ids = 0
        self._open = set()      # ids of the connections still open
        self.stopping = threading.Event()
        self.httpd = None
        self._thread = None

    handler_class = None        # _Handler unless a subclass says otherwise
    # Whether connections stay open for further requests (HTTP/1.1).
    keep_alive = False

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

    def _connected(self, log_id):
        """A connection accepted: its id; counted if it belongs to the log
        in use."""
        with self._lock:
            if log_id == self._log:
                self.connections += 1
            self._connection_ids += 1
            self._open.add(self._connection_ids)
            return self._connection_ids

    def _disconnected(self, connection_id):
        with self._lock:
            self._open.discard(connection_id)
            self._lock.notify_all()

    def is_open(self, connection_id):
        """Whether the connection of that id is still open."""
        with self._lock:
            return connection_id in self._open

    def wait_closed(self, connection_id, timeout=20):
        """Wait until the connection of that id has ended; False if it is
        still open after `timeout` seconds."""
        deadline = time.time() + timeout
        with self._lock:
            while connection_id in self._open:
                left = deadline - time.time()
                if left <= 0:
                    return False
                self._lock.wait(min(left, 0.5))
            return True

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
            self.connections = 0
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
    # ?to=: a path of this server, or an address of any
    to = req.arg('to', '/echo')
    h.send_redirect(to if to.startswith(('http:', 'https:')) else h.fixture.url(to),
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
    body = 'status %d\n' % code
    size = int(req.arg('size', '0'))    # a body padded to that many bytes
    body += 'x' * (size - len(body))
    h.send_simple(code, body, [('Content-Type', 'text/plain')])


def _encoded(enc_default, body):
    def route(h, req):
        h.send_simple(200, body, [
            ('Content-Type', 'text/plain; charset=utf-8'),
            ('Content-Encoding', req.arg('enc', enc_default))])
    return route


# What /negotiate serves for each coding, the first one the request's
# Accept-Encoding names in this order of preference.
NEGOTIATED = [('zstd', ZSTD_BODY), ('br', BR_BODY), ('gzip', GZIP_BODY)]


def _r_negotiate(h, req):
    accepted = [v.split(';')[0].strip().lower()
                for v in (req.header('Accept-Encoding') or '').split(',')]
    for coding, body in NEGOTIATED:
        if coding in accepted:
            h.send_simple(200, body, [('Content-Type', 'text/plain; charset=utf-8'),
                                      ('Content-Encoding', coding), ('Vary', 'Accept-Encoding')])
            return
    h.send_simple(200, GZIP_TEXT, [('Content-Type', 'text/plain; charset=utf-8')])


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


def _r_garbled_status(h, req):
    # An answer that begins with no status line at all.
    h.write('HTXP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok')
    h.hard_close()


def _r_reset_after_status(h, req):
    # The status line, then a reset (the host keeps the bytes received
    # before it for the client to read).
    h.write('HTTP/1.1 200 OK\r\n')
    h.wfile.flush()
    h.hard_close(reset=True)


def _r_no_content_stray(h, req):
    # A 204, then bytes it must not have, sent ahead of the next answer on
    # the connection (after the client took the connection for it).
    h.send_simple(204)
    h.stray = b'stray bytes of the 204\r\n'


def _r_close(h, req):
    h.send_simple(200, b'closing', [('Content-Type', 'text/plain'), ('Connection', 'close')])


def _r_http10(h, req):
    h.send_simple(200, b'an HTTP/1.0 answer', [('Content-Type', 'text/plain')],
                  version='HTTP/1.0')
    h.close_connection = 1


def _r_drop(h, req):
    # An answer that keeps the connection, then the server closes it idle.
    h.send_simple(200, b'dropped after this', [('Content-Type', 'text/plain')])
    h.wfile.flush()
    h.hard_close()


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
    '/br': _encoded('br', BR_BODY),
    '/zstd': _encoded('zstd', ZSTD_BODY),
    '/gzip-br': _encoded('gzip, br', GZIP_BR_BODY),
    '/zstd-gzip': _encoded('zstd, gzip', gzip_compress(ZSTD_BODY)),
    '/br-bad': _encoded('br', b'this is not br data at all\n'),
    '/zstd-bad': _encoded('zstd', b'this is not zstd data\n'),
    '/br-truncated': _encoded('br', BR_BODY[:len(BR_BODY) // 2]),
    '/zstd-truncated': _encoded('zstd', ZSTD_BODY[:-3]),
    '/negotiate': _r_negotiate,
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
    '/garbled-status': _r_garbled_status,
    '/reset-after-status': _r_reset_after_status,
    '/no-content-stray': _r_no_content_stray,
    '/flaky': _r_flaky,
    '/close': _r_close,
    '/http10': _r_http10,
    '/drop': _r_drop,
}


class FullBacklog(object):
    """A listener on HOST that never accepts, its backlog filled: the kernel
    answers no new connection to it, which waits for ever.  Filled by
    connections made until one of them times out (the proof that it is
    full)."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind((HOST, 0))
        self.sock.listen(0)
        self.port = self.sock.getsockname()[1]
        self.fillers = []
        while True:
            filler = socket.socket()
            filler.settimeout(1.0)
            try:
                filler.connect((HOST, self.port))
            except socket.timeout:
                filler.close()
                break
            self.fillers.append(filler)
            if len(self.fillers) > 64:
                self.close()
                raise AssertionError('the backlog of a listen(0) socket never filled')

    def url(self, path='/', scheme='http'):
        return '%s://%s:%d%s' % (scheme, HOST, self.port, path)

    def close(self):
        for s in self.fillers + [self.sock]:
            s.close()


class SilentListener(object):
    """A listener on HOST that accepts every connection and never sends a
    byte (a TLS server that never answers the handshake, an HTTP server
    that never answers), holding each until `hold` seconds have passed;
    `released` is set when it lets them go, `accepted` counts them."""

    def __init__(self, hold=30):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((HOST, 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.hold = hold
        self.accepted = 0
        self.released = threading.Event()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run)
        self._thread.daemon = True
        self._thread.start()

    def _run(self):
        held = []
        ends = time.time() + self.hold
        self.sock.settimeout(0.05)
        while not self._stop.is_set() and time.time() < ends:
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except socket.error:
                break
            self.accepted += 1
            held.append(conn)
        self.released.set()
        for conn in held:
            conn.close()

    def url(self, path='/', scheme='http', host=HOST):
        return '%s://%s:%d%s' % (scheme, host, self.port, path)

    def close(self):
        self._stop.set()
        self._thread.join()
        self.sock.close()


class FixtureServer(_ServerBase):
    """Threaded test server on 127.0.0.1 with an ephemeral port: HTTP/1.0,
    a connection per request; with keep_alive, HTTP/1.1 with connections
    kept open.  `connections` counts the connections accepted since the
    last reset(), and each request knows its connection's id
    (`Request.connection`)."""

    def __init__(self, keep_alive=False):
        _ServerBase.__init__(self)
        self.keep_alive = keep_alive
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
