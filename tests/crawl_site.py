"""Sites for the crawler tests, on 127.0.0.1 (Python 2.7 and 3.x).

CrawlSite serves a small link graph from its own thread over HTTP/1.1 (kept
connections), counts how often each path was fetched, records every request
(path, Referer, User-Agent, the connection it came on, when it came), and
has pages that misbehave on purpose:

    /drip         answers its headers, then one byte a second for an hour:
                  every wait for data is short, the whole page endless
    /gate         waits until the test opens the gate (site.gate.set())
    drip_tunnel   a route for "CONNECT host:port" (the site as a proxy): a
                  tunnel's answer that never ends
    /gzip-broken  claims gzip and sends something else: the "Error" result

With tls=True it serves https on TLS_HOST ("localhost") with the test
CA's certificate (tests/tls); the crawl then needs SSL_CERT_FILE=TEST_CA.
HOST, TEST_CA and the other names it shares with the support package are
the support package's own.  A
request in absolute form (GET http://host/path, as a client sends it to a
proxy) is answered as if it had come to that host: give the crawl
http_proxy=site.url() and the graph's keys as whole URLs to serve many host
names from one site.

DemoSite runs examples/demo_site.py in a child process, under this
interpreter when it can run it, else under Python 2.7.
"""

import os
import re
import subprocess
import sys
import threading
import time

from support.compat import BaseHTTPServer, SocketServer, urlparse
from support.paths import REPO_DIR
from support.servers import HOST
from support.tls import TLS_CERTS, TLS_DIR, TLS_HOST

DRIP_SECONDS = 3600


def html(title, links):
    items = ''.join('<li><a href="%s">%s</a></li>\n' % (href, href)
                    for href in links)
    return ('<html><head><title>%s</title></head><body>\n<h1>%s</h1>\n'
            '<ul>\n%s</ul>\n</body></html>\n' % (title, title, items))


# The link graph: path -> links on that page, as written in the markup
# (relative, absolute, with fragments, off-site, repeated).
GRAPH = {
    '/': ['a', '/b', '/b#part', './c', '/drip', '/gzip-broken', '/missing',
          '/moved', '/notes.txt', 'http://elsewhere.invalid/x',
          'mailto:someone@example.invalid', '#top', '/'],
    '/a': ['/', 'a/1', '/a/1#again', 'b'],
    '/a/1': ['/a/1/2', '../'],
    '/a/1/2': ['/a/1/2/3'],
    '/a/1/2/3': ['/a/1/2/3/4'],
    '/a/1/2/3/4': [],
    '/b': ['/c', '/a'],
    '/c': ['/b', '/c'],
    '/new/landing': ['next', '/c'],     # reached through /moved only
    '/new/next': [],
}


class CrawlRequest(object):
    """One request as the site saw it (what the crawl tests look at; the
    support package's Request is a fixture server's whole request)."""

    def __init__(self, key, headers, connection):
        self.key = key                  # the path, or the whole URL
        self.referer = headers.get('Referer')
        self.user_agent = headers.get('User-Agent')
        self.accept = headers.get('Accept')
        self.connection = connection    # the client's (host, port)
        self.time = time.time()


class Handler(BaseHTTPServer.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def log_message(self, fmt, *args):
        pass

    @property
    def site(self):
        return self.server.site

    def send(self, status, body, ctype='text/html; charset=utf-8', extra=()):
        if not isinstance(body, bytes):
            body = body.encode('utf-8')
        self.send_response(status)
        self.send_header('Content-Type', ctype)
        self.send_header('Content-Length', str(len(body)))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def redirect(self, location, status=302):
        self.send_response(status)
        self.send_header('Location', location)
        self.send_header('Content-Length', '0')
        self.end_headers()

    def do_GET(self):
        target = self.path
        if target.startswith(('http://', 'https://')):
            parts = urlparse.urlsplit(target)
            key = '%s://%s%s' % (parts.scheme, parts.netloc, parts.path or '/')
        else:
            key = target.split('?', 1)[0]
        self.key = key
        site = self.site
        site.arrived(CrawlRequest(key, self.headers, self.client_address))
        try:
            handler = site.routes.get(key)
            if handler is not None:
                return handler(self)
            links = site.graph.get(key)
            if links is None:
                return self.send(404, 'no page here\n', 'text/plain')
            self.send(200, html('page %s' % key, links))
            self.wfile.flush()
        finally:
            site.left()


    def do_CONNECT(self):
        # As a proxy: the route of "CONNECT host:port", logged as a request;
        # without one, the tunnel refused as the host's handler refuses it.
        self.key = 'CONNECT ' + self.path
        handler = self.site.routes.get(self.key)
        if handler is None:
            return self.send_error(501, 'Unsupported method (CONNECT)')
        self.site.arrived(CrawlRequest(self.key, self.headers,
                                       self.client_address))
        try:
            handler(self)
        finally:
            self.site.left()


def drip_tunnel(h):
    """A proxy's answer to CONNECT that never ends its headers: a byte of
    them every 0.2 s until the site stops (a connection's set-up, which no
    bound on a wait ends)."""
    h.close_connection = True
    h.wfile.write(b'HTTP/1.1 200 Connection established\r\nX-Drip: ')
    h.wfile.flush()
    while not h.site.stopping.wait(0.2):
        h.wfile.write(b'.')
        h.wfile.flush()


def drip(h):
    """Headers at once, then one byte a second until the site stops."""
    h.close_connection = True
    h.wfile.write(('HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n'
                   'Content-Length: %d\r\n\r\n' % DRIP_SECONDS).encode('ascii'))
    h.wfile.flush()
    for _ in range(DRIP_SECONDS):
        if h.site.stopping.wait(1.0):
            return
        h.wfile.write(b'.')
        h.wfile.flush()


def gate(h):
    h.site.gate_hit.set()
    while not h.site.gate.wait(0.2):
        if h.site.stopping.is_set():
            return
    h.send(200, html('the gate', ['/gate/after']))


def status_route(*statuses, **kw):
    """Answers the statuses in turn, the last one from then on; 200 gives a
    page of `links`; `headers` go with every error status."""
    links = kw.get('links', [])
    extra = kw.get('headers', ())
    served = []

    def route(h):
        status = statuses[min(len(served), len(statuses) - 1)]
        served.append(status)
        if status == 200:
            h.send(200, html('page %s' % h.key, links))
        else:
            h.send(status, 'status %d\n' % status, 'text/plain', extra)
    return route


def text_route(text, ctype='text/plain'):
    return lambda h: h.send(200, text, ctype)


def redirect_route(location, status=302):
    return lambda h: h.redirect(location, status)


def big_page_route(size, link):
    """An HTML page of `size` bytes, written a megabyte at a time, whose one
    link (to `link`) is at its very end."""
    head = b'<html><body><p>'
    tail = ('</p><a href="%s">after</a></body></html>\n' % link).encode('ascii')

    def route(h):
        h.send_response(200)
        h.send_header('Content-Type', 'text/html')
        h.send_header('Content-Length', str(size))
        h.end_headers()
        h.wfile.write(head)
        left = size - len(head) - len(tail)
        chunk = b'x' * (1 << 20)
        while left > 0:
            h.wfile.write(chunk[:left])
            left -= len(chunk)
        h.wfile.write(tail)
    return route


def big_page(size, link):
    """What big_page_route(size, link) serves."""
    head = b'<html><body><p>'
    tail = ('</p><a href="%s">after</a></body></html>\n' % link).encode('ascii')
    return head + b'x' * (size - len(head) - len(tail)) + tail


def encoded_route(body, coding='gzip', ctype='text/html'):
    """`body` (already encoded) sent with Content-Encoding `coding`."""
    return lambda h: h.send(200, body, ctype, [('Content-Encoding', coding)])


_BOMBS = {}


def gzip_bomb(size):
    """`size` zero bytes gzip-encoded (about a thousandth of the size),
    made once per size."""
    if size not in _BOMBS:
        import zlib
        c = zlib.compressobj(9, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
        block = b'\0' * (1 << 20)
        parts = [c.compress(block) for _ in range(size >> 20)]
        _BOMBS[size] = b''.join(parts) + c.flush()
    return _BOMBS[size]


def chunked_route(size, ctype='text/html', piece=1 << 20):
    """A body of `size` bytes of "x" in chunks of `piece` bytes (a megabyte
    unless told), with no length announced."""
    def route(h):
        h.send_response(200)
        h.send_header('Content-Type', ctype)
        h.send_header('Transfer-Encoding', 'chunked')
        h.end_headers()
        chunk = ('%x\r\n' % piece).encode('ascii') + b'x' * piece + b'\r\n'
        try:
            for _ in range(size // piece):
                h.wfile.write(chunk)
            h.wfile.write(b'0\r\n\r\n')
        except (IOError, OSError):
            h.close_connection = True
    return route


def page_route(body, ctype='text/html; charset=utf-8', headers=()):
    """`body` as it is, with `headers` beside the Content-Type."""
    return lambda h: h.send(200, body, ctype, headers)


ROUTES = {
    '/drip': drip,
    '/gate': gate,
    '/gzip-broken': lambda h: h.send(200, 'this is not gzip\n', 'text/html',
                                     [('Content-Encoding', 'gzip')]),
    '/moved': redirect_route('/new/landing', 301),
    '/notes.txt': text_route('<a href="/not-a-link">x</a>\n'),
}


class _Server(SocketServer.ThreadingMixIn, BaseHTTPServer.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128

    def handle_error(self, request, client_address):
        # A crawler that hung up (a killed worker, for one) is no error.
        if not isinstance(sys.exc_info()[1], (IOError, OSError)):
            BaseHTTPServer.HTTPServer.handle_error(self, request, client_address)


class CrawlSite(object):
    """A link graph served on 127.0.0.1 with the log of its requests and the
    most requests it had in progress at once.  `graph` maps paths (or whole
    URLs, see above) to their links; `routes` adds to (or with a full dict
    given as `base_routes`, replaces) the misbehaving pages; anything else
    is 404."""

    def __init__(self, graph=None, routes=None, tls=False, base_routes=None):
        self.graph = dict(GRAPH if graph is None else graph)
        self.routes = dict(ROUTES if base_routes is None else base_routes)
        self.routes.update(routes or {})
        self.tls = tls
        self.log = []                   # CrawlRequest objects, in order
        self.in_flight = self.most_in_flight = 0
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.gate = threading.Event()
        self.gate_hit = threading.Event()

    def arrived(self, request):
        with self.lock:
            self.log.append(request)
            self.in_flight += 1
            self.most_in_flight = max(self.most_in_flight, self.in_flight)

    def left(self):
        """A request is answered in full (its last byte written)."""
        with self.lock:
            self.in_flight -= 1

    def requests(self, key=None):
        with self.lock:
            return [r for r in self.log if key is None or r.key == key]

    def fetched(self):
        """How often each path (or URL) was asked for."""
        counts = {}
        for r in self.requests():
            counts[r.key] = counts.get(r.key, 0) + 1
        return counts

    @property
    def referers(self):
        """path -> the Referer of each request for it."""
        table = {}
        for r in self.requests():
            table.setdefault(r.key, []).append(r.referer)
        return table

    def start(self):
        self.httpd = _Server((HOST, 0), Handler)
        self.httpd.site = self
        host = HOST
        if self.tls:
            import ssl
            context = ssl.SSLContext(getattr(ssl, 'PROTOCOL_TLS_SERVER',
                                             ssl.PROTOCOL_SSLv23))
            context.load_cert_chain(os.path.join(TLS_DIR, TLS_CERTS['trusted']))
            self.httpd.socket = context.wrap_socket(self.httpd.socket,
                                                    server_side=True)
            host = TLS_HOST
        self.thread = threading.Thread(target=self.httpd.serve_forever,
                                       kwargs={'poll_interval': 0.05})
        self.thread.daemon = True
        self.thread.start()
        self.port = self.httpd.server_address[1]
        self.base = '%s://%s:%d' % ('https' if self.tls else 'http', host,
                                    self.port)
        return self

    def url(self, path='/'):
        return self.base + path

    def stop(self):
        self.stopping.set()
        self.gate.set()
        self.httpd.shutdown()
        self.httpd.server_close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


# ---------------------------------------------------------------------------
# The demo site in a child process

def python2():
    """A Python 2.7 interpreter that runs, or None."""
    root = os.environ.get('PYENV_ROOT') or os.path.expanduser('~/.pyenv')
    for candidate in (os.environ.get('PYTHON2'),
                      os.path.join(root, 'versions', '2.7.18', 'bin',
                                   'python2.7')):
        if candidate and os.access(candidate, os.X_OK):
            return candidate
    return None


class DemoSite(object):
    """examples/demo_site.py served by a child interpreter."""
    SCRIPT = os.path.join(REPO_DIR, 'examples', 'demo_site.py')

    def start(self):
        for python in [sys.executable, python2()]:
            if python and self._try(python):
                return self
        raise RuntimeError('the demo site did not start')

    def _try(self, python):
        self.proc = subprocess.Popen([python, '-u', self.SCRIPT],
                                     stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        line = self.proc.stdout.readline().decode('ascii', 'replace')
        match = re.search(r'http://127\.0\.0\.1:\d+', line)
        if not match:
            self.stop()
            return False
        self.base = match.group(0)
        return True

    def url(self, path='/'):
        return self.base + path

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.communicate()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def wait_for(cond, secs, step=0.05):
    """Polls cond() until it is true or secs have passed; its last value."""
    deadline = time.time() + secs
    while True:
        value = cond()
        if value or time.time() > deadline:
            return value
        time.sleep(step)
