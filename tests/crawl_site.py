"""Sites for the crawler tests, on 127.0.0.1 (Python 2.7 and 3.x).

CrawlSite serves a small link graph from its own thread, counts how often
each path was fetched, and has three pages that misbehave on purpose:

    /drip         answers its headers, then one byte a second for an hour:
                  every wait for data is short, the whole page endless
    /gate         waits until the test opens the gate (site.gate.set())
    /gzip-broken  claims gzip and sends something else: the "Error" result

DemoSite runs examples/demo_site.py in a child process, under this
interpreter when it can run it, else under Python 2.7.
"""

import os
import re
import subprocess
import sys
import threading
import time

try:                                    # Python 3
    from http.server import BaseHTTPRequestHandler, HTTPServer
    from socketserver import ThreadingMixIn
except ImportError:                     # Python 2.7
    from BaseHTTPServer import BaseHTTPRequestHandler, HTTPServer
    from SocketServer import ThreadingMixIn

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
REPO_DIR = os.path.dirname(TESTS_DIR)
HOST = '127.0.0.1'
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


class Handler(BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.0'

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

    def do_GET(self):
        path = self.path.split('?', 1)[0]
        site = self.site
        site.arrived(path, self.headers.get('Referer'))
        try:
            handler = site.routes.get(path)
            if handler is not None:
                return handler(self)
            links = site.graph.get(path)
            if links is None:
                return self.send(404, 'no page here\n', 'text/plain')
            self.send(200, html('page %s' % path, links))
            self.wfile.flush()
        finally:
            site.left()


def drip(h):
    """Headers at once, then one byte a second until the site stops."""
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


ROUTES = {
    '/drip': drip,
    '/gate': gate,
    '/gzip-broken': lambda h: h.send(200, 'this is not gzip\n', 'text/html',
                                     [('Content-Encoding', 'gzip')]),
    '/moved': lambda h: (h.send_response(301),
                         h.send_header('Location', '/new/landing'),
                         h.send_header('Content-Length', '0'),
                         h.end_headers()),
    '/notes.txt': lambda h: h.send(200, '<a href="/not-a-link">x</a>\n',
                                   'text/plain'),
}


class _Server(ThreadingMixIn, HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def handle_error(self, request, client_address):
        # A crawler that hung up (a killed worker, for one) is no error.
        if not isinstance(sys.exc_info()[1], (IOError, OSError)):
            HTTPServer.handle_error(self, request, client_address)


class CrawlSite(object):
    """A link graph served on 127.0.0.1 with fetch counters, the Referer
    of every request and the most requests it had in progress at once.
    `graph` maps paths to their links; paths outside it (and outside the
    routes) are 404."""

    def __init__(self, graph=None, routes=None):
        self.graph = dict(GRAPH if graph is None else graph)
        self.routes = dict(ROUTES if routes is None else routes)
        self.counts = {}
        self.referers = {}              # path -> Referer of each request
        self.in_flight = self.most_in_flight = 0
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.gate = threading.Event()
        self.gate_hit = threading.Event()

    def arrived(self, path, referer):
        with self.lock:
            self.counts[path] = self.counts.get(path, 0) + 1
            self.referers.setdefault(path, []).append(referer)
            self.in_flight += 1
            self.most_in_flight = max(self.most_in_flight, self.in_flight)

    def left(self):
        """A request is answered in full (its last byte written)."""
        with self.lock:
            self.in_flight -= 1

    def fetched(self):
        with self.lock:
            return dict(self.counts)

    def start(self):
        self.httpd = _Server((HOST, 0), Handler)
        self.httpd.site = self
        self.thread = threading.Thread(target=self.httpd.serve_forever,
                                       kwargs={'poll_interval': 0.05})
        self.thread.daemon = True
        self.thread.start()
        self.base = 'http://%s:%d' % (HOST, self.httpd.server_address[1])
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
