"""The same GET loop with Crawlspan and with the HTTP clients a crawler might
use instead, against one nginx on loopback: pages/s and client CPU time per
page, one table.

    PYTHONPATH=build-py3 /usr/bin/python3 bench/peers/bench_peers.py
        [--secs 2] [--rounds 3] [--only NAME,...]

Runs on the system python3: the peers are Debian's packages
(python3-requests, python3-pycurl, python3-httpx), installed here with apt
when missing (as is nginx-light when there is no nginx).  Started by another
interpreter it starts itself again under /usr/bin/python3.

nginx runs from a configuration in a temp folder, on ephemeral ports, and
serves a 1 KB plain page, a 100 KB page sent gzip-encoded (every client
decodes it), and the 1 KB page over https with a self-signed certificate
made here with openssl.  Every client verifies that certificate, through a
bundle of the system's CAs plus it (SSL_CERT_FILE for the interpreter's own
ssl module), so that each new TLS context costs what it costs in real use.

Each client runs once with a new connection per request (as Crawlspan,
which drives the interpreter's urllib opener, always does) and once with
connection reuse where it has it.  Rounds of all the clients take turns, so
that a drift of the machine's speed hits them alike; the table gives the
median of the rounds.
"""

from __future__ import print_function

import os
import sys

SYSTEM_PYTHON3 = os.environ.get('CRAWLSPAN_PEERS_PYTHON', '/usr/bin/python3')
if os.path.realpath(sys.executable) != os.path.realpath(SYSTEM_PYTHON3):
    sys.stdout.flush()
    os.execv(SYSTEM_PYTHON3, [SYSTEM_PYTHON3, os.path.abspath(__file__)] +
             sys.argv[1:])

import argparse                         # noqa: E402
import gzip                             # noqa: E402
import io                               # noqa: E402
import shutil                           # noqa: E402
import signal                           # noqa: E402
import socket                           # noqa: E402
import subprocess                       # noqa: E402
import tempfile                         # noqa: E402
import time                             # noqa: E402
import urllib.request                   # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
from bench_concurrency import new_client  # noqa: E402
from benchlib import free_port, median  # noqa: E402
PACKAGES = {'requests': 'python3-requests', 'pycurl': 'python3-pycurl',
            'httpx': 'python3-httpx'}
SYSTEM_CAS = '/etc/ssl/certs/ca-certificates.crt'


def apt_install(packages):
    print('installing with apt: %s' % ' '.join(packages))
    env = dict(os.environ, DEBIAN_FRONTEND='noninteractive')
    cmd = ['apt-get', 'install', '-y', '-q'] + packages
    if subprocess.call(cmd, env=env) != 0:
        subprocess.check_call(['apt-get', 'update', '-q'], env=env)
        subprocess.check_call(cmd, env=env)


def ensure_peers():
    missing = []
    for module, package in sorted(PACKAGES.items()):
        try:
            __import__(module)
        except ImportError:
            missing.append(package)
    if missing:
        apt_install(missing)


def find_nginx():
    for folder in os.environ.get('PATH', '').split(os.pathsep) + ['/usr/sbin']:
        path = os.path.join(folder or '.', 'nginx')
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    apt_install(['nginx-light'])
    return '/usr/sbin/nginx'


def load_crawlspan():
    if os.environ.get('CRAWLSPAN_BUILD_DIR'):
        sys.path.insert(0, os.path.abspath(os.environ['CRAWLSPAN_BUILD_DIR']))
    try:
        import Crawlspan
    except ImportError as exc:
        sys.exit('cannot import Crawlspan for %s (%s): build it with cmake '
                 '-DPython_EXECUTABLE=%s and put the build folder on '
                 'PYTHONPATH' % (sys.executable, exc, sys.executable))
    return Crawlspan


# ---------------------------------------------------------------------------
# Pages and nginx

PAGE_1K = (b'<html><head><title>bench</title></head><body>\n' +
           b''.join(b'<p>line %04d of the plain benchmark page</p>\n' % i
                    for i in range(40)))
PAGE_1K = (PAGE_1K + b'x' * 1024)[:1024 - 15] + b'</body></html>\n'
PAGE_100K = b''.join(b'%015d\n' % i for i in range(100 * 1024 // 16 + 1))
PAGE_100K = PAGE_100K[:100 * 1024]


def gzipped(data):
    buf = io.BytesIO()
    with gzip.GzipFile(fileobj=buf, mode='wb', compresslevel=6, mtime=0) as f:
        f.write(data)
    return buf.getvalue()


NGINX_CONF = """\
worker_processes 1;
daemon off;
pid %(dir)s/nginx.pid;
error_log %(dir)s/error.log warn;
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path %(dir)s/body;
    proxy_temp_path %(dir)s/proxy;
    fastcgi_temp_path %(dir)s/fastcgi;
    uwsgi_temp_path %(dir)s/uwsgi;
    scgi_temp_path %(dir)s/scgi;
    gzip off;
    sendfile on;
    tcp_nodelay on;
    keepalive_requests 1000000;
    keepalive_timeout 60s;
    types { }
%(servers)s
}
"""

SERVER = """\
    server {
        listen 127.0.0.1:%(port)d%(ssl)s;
        root %(dir)s/www;
        location = /page-1k.html { default_type text/html; }
        location = /page-100k.txt {
            default_type text/plain;
            add_header Content-Encoding gzip;
        }
    }
"""

SSL = """ ssl;
        ssl_certificate %(dir)s/cert.pem;
        ssl_certificate_key %(dir)s/key.pem;
        ssl_protocols TLSv1.2 TLSv1.3"""


def make_certificate(folder):
    """A self-signed certificate for 127.0.0.1, and a CA bundle of the
    system's CAs plus it; the bundle's path, None when openssl failed."""
    cmd = ['openssl', 'req', '-x509', '-newkey', 'rsa:2048', '-nodes',
           '-keyout', os.path.join(folder, 'key.pem'),
           '-out', os.path.join(folder, 'cert.pem'), '-days', '2',
           '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1']
    with open(os.devnull, 'w') as devnull:
        if subprocess.call(cmd, stdout=devnull, stderr=devnull) != 0:
            return None
    bundle = os.path.join(folder, 'bundle.pem')
    with open(bundle, 'wb') as out:
        if os.path.exists(SYSTEM_CAS):
            with open(SYSTEM_CAS, 'rb') as f:
                out.write(f.read())
        with open(os.path.join(folder, 'cert.pem'), 'rb') as f:
            out.write(f.read())
    os.chmod(os.path.join(folder, 'key.pem'), 0o644)   # nginx's workers
    return bundle


class Nginx(object):
    def __init__(self, binary):
        self.binary = binary
        self.dir = tempfile.mkdtemp(prefix='crawlspan-peers-')
        os.chmod(self.dir, 0o755)
        www = os.path.join(self.dir, 'www')
        os.mkdir(www)
        os.chmod(www, 0o755)
        for name, data in (('page-1k.html', PAGE_1K),
                           ('page-100k.txt', gzipped(PAGE_100K))):
            with open(os.path.join(www, name), 'wb') as f:
                f.write(data)
            os.chmod(os.path.join(www, name), 0o644)
        self.bundle = make_certificate(self.dir)
        self.port = free_port()
        self.tls_port = free_port() if self.bundle else None
        servers = SERVER % {'dir': self.dir, 'port': self.port, 'ssl': ''}
        if self.tls_port:
            servers += SERVER % {'dir': self.dir, 'port': self.tls_port,
                                 'ssl': SSL % {'dir': self.dir}}
        conf = os.path.join(self.dir, 'nginx.conf')
        with open(conf, 'w') as f:
            f.write(NGINX_CONF % {'dir': self.dir, 'servers': servers})
        self.log = open(os.path.join(self.dir, 'stderr.log'), 'w+')
        self.proc = subprocess.Popen(
            [binary, '-p', self.dir + '/', '-c', conf,
             '-e', os.path.join(self.dir, 'error.log')],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log)
        for port in [self.port] + ([self.tls_port] if self.tls_port else []):
            if not self.wait_listening(port):
                self.stop()
                raise SystemExit('nginx did not start: see %s' % self.dir)
        version = subprocess.run([binary, '-v'], stderr=subprocess.PIPE,
                                 universal_newlines=True).stderr.strip()
        self.version = version.split(':', 1)[-1].strip()

    def wait_listening(self, port):
        deadline = time.time() + 10
        while time.time() < deadline and self.proc.poll() is None:
            try:
                socket.create_connection(('127.0.0.1', port), 0.5).close()
                return True
            except OSError:
                time.sleep(0.05)
        return False

    def pages(self):
        """(label, URL, expected text)."""
        base = 'http://127.0.0.1:%d' % self.port
        pages = [('1 KB plain', base + '/page-1k.html', PAGE_1K),
                 ('100 KB gzip', base + '/page-100k.txt', PAGE_100K)]
        if self.tls_port:
            pages.append(('1 KB https', 'https://127.0.0.1:%d/page-1k.html'
                          % self.tls_port, PAGE_1K))
        return pages

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGQUIT)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


# ---------------------------------------------------------------------------
# The clients: each a factory of get(url) -> decoded body

def crawlspan_new(Crawlspan, bundle):
    get = new_client(Crawlspan).GetWrapper
    return lambda url: get(url, None)


def urllib_new(Crawlspan, bundle):
    opener = urllib.request.build_opener()

    def get(url):
        response = opener.open(url)
        body = response.read()
        if response.headers.get('Content-Encoding') == 'gzip':
            body = gzip.decompress(body)
        return body
    return get


def urllib_like_crawlspan(Crawlspan, bundle):
    """The bare opener doing what a client's request does: its cookie jar
    and its browser header table; gzip decoded the way it decodes."""
    import http.cookiejar
    opener = urllib.request.build_opener(
        urllib.request.HTTPCookieProcessor(http.cookiejar.CookieJar()))
    headers = dict(new_client(Crawlspan).HeaderData)

    def get(url):
        response = opener.open(urllib.request.Request(url, None, headers))
        body = response.read()
        if response.headers.get('Content-Encoding') == 'gzip':
            body = gzip.GzipFile(fileobj=io.BytesIO(body)).read()
        return body
    return get


def requests_client(reuse):
    def make(Crawlspan, bundle):
        import requests
        session = requests.Session()
        if not reuse:
            session.headers['Connection'] = 'close'
        # Given with each request: REQUESTS_CA_BUNDLE would beat a
        # session's own setting.
        return lambda url: session.get(url, verify=bundle or True).content
    return make


def pycurl_client(reuse):
    def make(Crawlspan, bundle):
        import pycurl
        c = pycurl.Curl()
        c.setopt(pycurl.ACCEPT_ENCODING, 'gzip')
        if bundle:
            c.setopt(pycurl.CAINFO, bundle)
        if not reuse:
            c.setopt(pycurl.FORBID_REUSE, 1)
            c.setopt(pycurl.FRESH_CONNECT, 1)

        def get(url):
            buf = io.BytesIO()
            c.setopt(pycurl.URL, url)
            c.setopt(pycurl.WRITEDATA, buf)
            c.perform()
            return buf.getvalue()
        return get
    return make


def httpx_client(reuse):
    def make(Crawlspan, bundle):
        import httpx
        limits = httpx.Limits() if reuse else \
            httpx.Limits(max_keepalive_connections=0)
        client = httpx.Client(verify=bundle or True, limits=limits)
        return lambda url: client.get(url).content
    return make


# (name, connections, factory)
PEERS = [
    ('Crawlspan', 'new', crawlspan_new),
    ('urllib.request opener', 'new', urllib_new),
    ('urllib.request opener, cookie jar, browser headers', 'new',
     urllib_like_crawlspan),
    ('requests.Session', 'new', requests_client(False)),
    ('requests.Session', 'reuse', requests_client(True)),
    ('pycurl', 'new', pycurl_client(False)),
    ('pycurl', 'reuse', pycurl_client(True)),
    ('httpx.Client', 'new', httpx_client(False)),
    ('httpx.Client', 'reuse', httpx_client(True)),
]


def run_for(get, url, secs):
    """(pages/s, CPU seconds per page) of get(url) for about secs."""
    n = 0
    cpu0, t0 = time.process_time(), time.time()
    until = t0 + secs
    while True:
        for _ in range(10):
            get(url)
        n += 10
        now = time.time()
        if now >= until:
            break
    return n / (now - t0), (time.process_time() - cpu0) / n


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--secs', type=float, default=2.0,
                        help='seconds of one client on one page per round')
    parser.add_argument('--rounds', type=int, default=3)
    parser.add_argument('--only', help='client names to run, comma-separated '
                        '(e.g. Crawlspan,pycurl)')
    opts = parser.parse_args()
    for name in list(os.environ):       # loopback only
        if name.lower().endswith('_proxy'):
            del os.environ[name]
    ensure_peers()
    Crawlspan = load_crawlspan()
    import requests
    import pycurl
    import httpx
    nginx = Nginx(find_nginx())
    peers = PEERS
    if opts.only:
        wanted = opts.only.split(',')
        peers = [p for p in PEERS if any(p[0].startswith(w) for w in wanted)]
    try:
        if nginx.bundle:
            os.environ['SSL_CERT_FILE'] = nginx.bundle
        pages = nginx.pages()
        print('python %s; Crawlspan %s; requests %s; %s; httpx %s; nginx %s'
              % (sys.version.split()[0], Crawlspan.__file__, requests.__version__,
                 pycurl.version, httpx.__version__, nginx.version))
        gets = {}
        for name, mode, make in peers:
            get = make(Crawlspan, nginx.bundle)
            for label, url, expected in pages:
                got = get(url)
                if got != expected:
                    raise SystemExit('%s (%s) fetched the wrong %s page: %r...'
                                     % (name, mode, label, got[:40]))
            gets[name, mode] = get
        results = dict(((name, mode, label), [])
                       for name, mode, _ in peers for label, _, _ in pages)
        for r in range(opts.rounds):
            for label, url, _ in pages:
                for name, mode, _ in peers:
                    results[name, mode, label].append(
                        run_for(gets[name, mode], url, opts.secs))
            print('round %d of %d done' % (r + 1, opts.rounds))
            sys.stdout.flush()
    finally:
        nginx.stop()

    head = '| client | connections |' + ''.join(
        ' %s pages/s | CPU/page |' % label for label, _, _ in pages)
    print()
    print(head)
    print('|' + '---|' * (2 + 2 * len(pages)))
    for name, mode, _ in peers:
        cells = []
        for label, _, _ in pages:
            runs = results[name, mode, label]
            cells.append('%.0f | %.0f µs' % (median([r[0] for r in runs]),
                                             median([r[1] for r in runs]) * 1e6))
        print('| %s | %s | %s |' % (name, mode, ' | '.join(cells)))
    print()
    print('medians of %d rounds of %.1f s per client and page, one client at '
          'a time, single-threaded; CPU/page is the client process\'s CPU '
          'time (user + system) per page' % (opts.rounds, opts.secs))
    return 0


if __name__ == '__main__':
    sys.exit(main())
