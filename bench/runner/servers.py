"""The loopback servers of the benchmarks: nginx on 127.0.0.1 (http, or
https with the test suite's certificate for localhost) or the test suite's
fixture server in a child process, and the pages they serve; the run's
folder and the CA stores a client trusts."""

from __future__ import print_function

import atexit
import binascii
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

from .base import TESTS_DIR, end_process, support


RUN_DIR_VARIABLE = 'CRAWLSPAN_BENCH_RUN_DIR'
SYSTEM_CAS = '/etc/ssl/certs/ca-certificates.crt'
STORES = ('system', 'test')


def run_folder():
    """A temp folder for this run, made once by the first process that asks
    and named to the child processes through the environment; removed when
    that process ends."""
    folder = os.environ.get(RUN_DIR_VARIABLE)
    if folder and os.path.isdir(folder):
        return folder
    folder = tempfile.mkdtemp(prefix='crawlspan-bench-run-')
    os.environ[RUN_DIR_VARIABLE] = folder
    owner = os.getpid()
    atexit.register(lambda: os.getpid() == owner and shutil.rmtree(folder, ignore_errors=True))
    return folder


def store_file(store):
    """The CA file of a store. 'test': the test CA alone, a one-certificate
    store. 'system': the system bundle (SYSTEM_CAS) with the test CA
    appended, so that a context loads the whole store a user's has and
    still trusts the loopback servers' certificate."""
    if store == 'test':
        return support.TEST_CA
    if store != 'system':
        raise SystemExit('unknown CA store %r: choose one of %s' % (store, ', '.join(STORES)))
    bundle = os.path.join(run_folder(), 'system-and-test-ca.pem')
    if not os.path.exists(bundle):
        with open(bundle + '.new', 'wb') as out:
            for path in (SYSTEM_CAS, support.TEST_CA):
                with open(path, 'rb') as f:
                    out.write(f.read())
        os.rename(bundle + '.new', bundle)
    return bundle


def use_store(store):
    """SSL_CERT_FILE names the store: the host's default contexts made
    from now on load it. Returns its file."""
    os.environ['SSL_CERT_FILE'] = path = store_file(store)
    return path


def store_line(store):
    if store == 'test':
        return 'test: the test CA alone (%s)' % support.TEST_CA
    with open(SYSTEM_CAS, 'rb') as f:
        certificates = f.read().count(b'BEGIN CERTIFICATE')
    return 'system: %s (%d certificates) with the test CA appended' % (SYSTEM_CAS, certificates)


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
    path, serving until its stdin is closed (so that it does not share the
    benchmark's interpreter lock). `setup` is code run on `srv` before it
    starts; `first_line` is written to the child's stdin first, if given."""
    name = 'fixture server (Python, child process)'
    server_class = 'FixtureServer'
    scheme, host = 'http', '127.0.0.1'

    def __init__(self, setup='', first_line=None):
        self.code = FIXTURE_CHILD % (self.server_class, setup)
        self.first_line = first_line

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
events { worker_connections 1024; }
http {
    access_log off;
    %(temp_paths)s
    gzip off;
    sendfile on;
    tcp_nodelay on;
    keepalive_requests %(keepalive_requests)d;
    keepalive_timeout 60s;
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
# and key, in one file; no session resumption, so that a new connection
# makes a full handshake for every client.
NGINX_TLS = """ssl_certificate %(pem)s;
        ssl_certificate_key %(pem)s;
        ssl_session_cache off;
        ssl_session_tickets off;"""
# The same for a server that lets a client resume its session (TLS 1.3
# tickets, TLS 1.2 session ids), as most sites do.
NGINX_TLS_RESUMING = """ssl_certificate %(pem)s;
        ssl_certificate_key %(pem)s;
        ssl_protocols %(protocols)s;
        ssl_session_cache shared:crawlspan:1m;
        ssl_session_tickets on;"""


class NginxServer(object):
    """nginx on 127.0.0.1 with a private configuration in a temp folder,
    serving the 1 KB plain page and the 100 KB page sent gzip-encoded;
    with `tls` it serves https with the test suite's certificate for
    TLS_HOST (clients must trust the test CA: support.trust_test_ca()).
    With `closing` it closes each connection after its first answer
    (keepalive_requests 1) and lets a client resume its TLS session, over
    the TLS versions `protocols` names (nginx's words: "TLSv1.2 TLSv1.3")."""
    name = 'nginx'

    def __init__(self, binary, tls=False, closing=False, protocols='TLSv1.2 TLSv1.3'):
        self.binary = binary
        self.tls = tls
        self.closing = closing
        self.protocols = protocols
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
                'keepalive_requests': 1 if self.closing else 1000000,
                'tls': (NGINX_TLS_RESUMING if self.closing else NGINX_TLS) % {
                    'pem': pem, 'protocols': self.protocols} if self.tls else ''})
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
            self.stderr.close()
        shutil.rmtree(self.dir, ignore_errors=True)


PAGE_ROUTE = r"""
import argparse
import atexit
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


def start_server(force_fixture, tls=False, closing=False, protocols='TLSv1.2 TLSv1.3'):
    """The loopback server with the two pages: nginx when one is found
    (unless force_fixture), else the fixture server; over TLS with `tls`;
    with `closing`, one that closes after every answer and resumes TLS
    sessions over `protocols` (the fixture server always closes and
    resumes, over the host's newest TLS)."""
    binary = None if force_fixture else find_nginx()
    if binary:
        srv = NginxServer(binary, tls, closing, protocols)
        try:
            return srv.start()
        except Exception as exc:
            print('nginx at %s failed to start (%s: %s); using the fixture '
                  'server' % (binary, exc, srv.failure_text()))
    return (TLSFixturePages() if tls else FixturePages()).start()


def server_line(srv):
    return 'server: %s%s%s' % (srv.name, ' (%s)' % srv.version if hasattr(srv, 'version') else '',
                               ', https' if srv.urls()[0].startswith('https') else '')


def add_server_option(parser):
    parser.add_argument('--fixture', action='store_true',
                        help='use the fixture server even if nginx is found')
