"""What the benchmarks share: loading the module, a client outside debug
mode, medians, the test suite's fixture server run in a child process (so
that it does not share the benchmark's interpreter lock), and the loopback
server (plain http or TLS) and bare GET of the GET benchmarks.

One source for Python 2.7 and 3: the host's module names (urllib2 is
urllib.request on 3) come from the test support."""

from __future__ import print_function

import binascii
import gzip
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
REPO_DIR = os.path.dirname(BENCH_DIR)
TESTS_DIR = os.path.join(REPO_DIR, 'tests')

sys.path.insert(0, TESTS_DIR)
import support                          # noqa: E402  (clears proxy settings)
from support import PY3, urllib, urllib2  # noqa: E402,F401

if PY3:
    from io import BytesIO as MemoryStream
else:
    from StringIO import StringIO as MemoryStream   # what the module uses on 2


def load_crawlspan():
    """The module from CRAWLSPAN_BUILD_DIR, else from sys.path (PYTHONPATH),
    else from build/; then the test support (which clears proxy settings)."""
    if os.environ.get('CRAWLSPAN_BUILD_DIR'):
        sys.path.insert(0, os.path.abspath(os.environ['CRAWLSPAN_BUILD_DIR']))
    try:
        import Crawlspan
    except ImportError:
        sys.path.insert(0, os.path.join(REPO_DIR, 'build'))
        import Crawlspan
    return Crawlspan, support


def new_client(Crawlspan):
    """A client outside debug mode, whatever this script's arguments."""
    saved_argv = sys.argv
    sys.argv = ['bench']
    try:
        return Crawlspan.CrawlSpan()
    finally:
        sys.argv = saved_argv


def median(values):
    values = sorted(values)
    mid = len(values) // 2
    if len(values) % 2:
        return values[mid]
    return (values[mid - 1] + values[mid]) / 2.0


def end_process(proc, ask):
    """Asks a child to end (`ask()`), waits up to 5 s, then kills it."""
    if proc.poll() is not None:
        return
    ask()
    deadline = time.time() + 5
    while proc.poll() is None and time.time() < deadline:
        time.sleep(0.05)
    if proc.poll() is None:
        proc.kill()
        proc.wait()


FIXTURE_CHILD = r"""
import sys
import support
srv = support.%s()
srv._record = lambda req: None          # no request log: constant memory
%s
srv.start()
sys.stdout.write('%%d\n' %% srv.port)
sys.stdout.flush()
sys.stdin.read()                        # runs until the parent closes stdin
srv.stop()
"""


class FixtureChild(object):
    """The fixture server in a child Python with the tests folder on its
    path, serving until its stdin is closed. `setup` is code run on `srv`
    before it starts; `first_line` is written to the child's stdin first,
    if given."""
    name = 'fixture server (Python, child process)'
    server_class = 'FixtureServer'

    def __init__(self, setup='', first_line=None):
        self.code = FIXTURE_CHILD % (self.server_class, setup)
        self.first_line = first_line

    scheme, host = 'http', '127.0.0.1'

    def start(self):
        env = dict(os.environ)
        env['PYTHONPATH'] = os.pathsep.join(
            [TESTS_DIR] + [p for p in [env.get('PYTHONPATH')] if p])
        self.proc = subprocess.Popen([sys.executable, '-c', self.code],
                                     stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, env=env,
                                     close_fds=True)
        if self.first_line is not None:
            self.proc.stdin.write(support.to_bytes(self.first_line + '\n'))
            self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line.strip().isdigit():
            self.stop()
            raise SystemExit('fixture server did not start')
        self.port = int(line)
        self.base = '%s://%s:%d' % (self.scheme, self.host, self.port)
        return self

    def stop(self):
        end_process(self.proc, self.proc.stdin.close)


# ---------------------------------------------------------------------------
# The loopback server of the GET benchmarks (nginx when one is installed,
# else the fixture server) with its two pages, and the bare GET

PAGE_1K = ('<html><head><title>bench</title></head><body>\n' +
           ''.join('<p>line %04d of the plain benchmark page</p>\n' % i
                   for i in range(40)))
PAGE_1K = support.to_bytes((PAGE_1K + 'x' * 1024)[:1024 - len('</body></html>\n')] +
                           '</body></html>\n')
assert len(PAGE_1K) == 1024
BIG_SIZE = 100 * 1024


def page_100k(gzipped=False):
    """The 100 KB page (the fixture server's /big body), or its gzip form."""
    return support.big_body(BIG_SIZE, gzipped)


def free_port():
    s = socket.socket()
    s.bind(('127.0.0.1', 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_listening(port, proc, secs=10):
    deadline = time.time() + secs
    while time.time() < deadline:
        if proc.poll() is not None:
            return False
        try:
            socket.create_connection(('127.0.0.1', port), 0.5).close()
            return True
        except socket.error:
            time.sleep(0.05)
    return False


def find_nginx():
    for folder in os.environ.get('PATH', '').split(os.pathsep) + ['/usr/sbin']:
        path = os.path.join(folder or '.', 'nginx')
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    return None


NGINX_CONF = """\
worker_processes 1;
daemon off;
pid %(dir)s/nginx.pid;
error_log %(dir)s/error.log warn;
events { worker_connections 512; }
http {
    access_log off;
    %(temp_paths)s
    gzip off;
    sendfile on;
    tcp_nodelay on;
    types { }
    server {
        listen 127.0.0.1:%(port)d%(listen_tls)s;
        %(tls)s
        root %(dir)s/www;
        location = /page-1k.html { default_type text/html; }
        location = /page-100k.txt {
            default_type text/plain;
            add_header Content-Encoding gzip;
        }
    }
}
"""

# The test suite's server certificate (for TLS_HOST, signed by its test CA)
# and key, in one file.
NGINX_TLS = """ssl_certificate %(pem)s;
        ssl_certificate_key %(pem)s;
        ssl_session_cache off;
        ssl_session_tickets off;"""


class NginxServer(object):
    """nginx on 127.0.0.1 with a private configuration in a temp folder;
    with `tls` it serves https with the test suite's certificate for
    TLS_HOST (clients must trust the test CA: support.trust_test_ca())."""
    name = 'nginx'

    def __init__(self, binary, tls=False):
        self.binary = binary
        self.tls = tls
        self.dir = tempfile.mkdtemp(prefix='crawlspan-bench-nginx-')
        self.proc = None

    def start(self):
        # Worker processes may run as another user: make the files readable.
        os.chmod(self.dir, 0o755)
        www = os.path.join(self.dir, 'www')
        os.mkdir(www)
        os.chmod(www, 0o755)
        for name, data in (('page-1k.html', PAGE_1K),
                           ('page-100k.txt', page_100k(True))):
            path = os.path.join(www, name)
            with open(path, 'wb') as f:
                f.write(data)
            os.chmod(path, 0o644)
        try:
            version = subprocess.Popen([self.binary, '-V'],
                                       stderr=subprocess.PIPE).communicate()[1]
            version = version.decode('latin-1')
        except OSError:
            version = ''
        self.version = (version.splitlines() or ['nginx'])[0]
        temp_paths = ['client_body_temp_path %s/body;' % self.dir]
        for module in ('proxy', 'fastcgi', 'uwsgi', 'scgi'):
            if '--without-http_%s_module' % module not in version:
                temp_paths.append('%s_temp_path %s/%s;'
                                  % (module, self.dir, module))
        self.port = free_port()
        conf = os.path.join(self.dir, 'nginx.conf')
        pem = os.path.join(support.TLS_DIR, support.TLS_CERTS['trusted'])
        with open(conf, 'w') as f:
            f.write(NGINX_CONF % {
                'dir': self.dir, 'port': self.port,
                'temp_paths': '\n    '.join(temp_paths),
                'listen_tls': ' ssl' if self.tls else '',
                'tls': NGINX_TLS % {'pem': pem} if self.tls else ''})
        self.stderr = open(os.path.join(self.dir, 'stderr.log'), 'w+')
        cmd = [self.binary, '-p', self.dir + '/', '-c', conf,
               '-e', os.path.join(self.dir, 'error.log')]
        self.proc = subprocess.Popen(cmd, stdin=open(os.devnull),
                                     stdout=self.stderr, stderr=self.stderr,
                                     close_fds=True)
        if not wait_listening(self.port, self.proc):
            self.stop()
            raise RuntimeError('nginx did not start')
        return self

    def urls(self):
        if self.tls:
            base = 'https://%s:%d' % (support.TLS_HOST, self.port)
        else:
            base = 'http://127.0.0.1:%d' % self.port
        return base + '/page-1k.html', base + '/page-100k.txt'

    def failure_text(self):
        texts = []
        for name in ('stderr.log', 'error.log'):
            try:
                with open(os.path.join(self.dir, name)) as f:
                    texts.append(f.read().strip())
            except IOError:
                pass
        return ' | '.join(t for t in texts if t)

    def stop(self):
        if self.proc is not None:
            # SIGQUIT: nginx's graceful shutdown
            end_process(self.proc, lambda: self.proc.send_signal(signal.SIGQUIT))
        shutil.rmtree(self.dir, ignore_errors=True)


PAGE_ROUTE = r"""
import binascii
body_1k = binascii.unhexlify(sys.stdin.readline().strip())
srv.route('/page-1k.html', lambda h, req: h.send_simple(
    200, body_1k, [('Content-Type', 'text/html')]))
"""


class FixturePages(FixtureChild):
    """The fixture server with the 1 KB page added, in a child process."""

    def __init__(self):
        FixtureChild.__init__(self, PAGE_ROUTE,
                              binascii.hexlify(PAGE_1K).decode('ascii'))

    def urls(self):
        return (self.base + '/page-1k.html',
                self.base + '/big?size=%d&gzip=1' % BIG_SIZE)


class TLSFixturePages(FixturePages):
    """The same over https (the suite's TLSFixtureServer; its URLs name
    TLS_HOST, and clients must trust the test CA)."""
    name = 'TLS fixture server (Python, child process)'
    server_class = 'TLSFixtureServer'
    scheme, host = 'https', support.TLS_HOST


def start_server(force_fixture, tls=False):
    """The loopback server with the two pages: nginx when one is found
    (unless force_fixture), else the fixture server; over TLS with `tls`."""
    binary = None if force_fixture else find_nginx()
    if binary:
        srv = NginxServer(binary, tls)
        try:
            return srv.start()
        except Exception as exc:
            print('nginx at %s failed to start (%s: %s); using the fixture '
                  'server' % (binary, exc, srv.failure_text()))
    return (TLSFixturePages() if tls else FixturePages()).start()


def server_line(srv):
    return '%s%s%s' % (srv.name, ' (%s)' % srv.version if hasattr(srv, 'version') else '',
                       ', https' if srv.urls()[0].startswith('https') else '')


def bare_get(opener, url, headers):
    """What GetWrapper(url, None) does with the host, written in Python."""
    response = opener.open(urllib2.Request(url, None, headers))
    body = response.read()
    if response.headers.get('Content-Encoding') == 'gzip':
        body = gzip.GzipFile(fileobj=MemoryStream(body)).read()
    return body


def interpreter_line():
    return 'python: %s %s' % (sys.executable, sys.version.split()[0])
