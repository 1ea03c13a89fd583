"""Throughput of CrawlSpan.GetWrapper against the interpreter's bare opener.

Both sides use the same opener (the client's own `opener`), the same header
table, the same loopback server and the same two pages: a 1 KB plain page
and a 100 KB page served gzip-encoded.  The bare side decodes gzip the way
the module does, so both return the same text.  Runs of the two sides
alternate in one process; the median requests/s of each side, their ratio
module/bare and the median of the per-round ratios module/bare (the paired
ratio, which the verdict and the exit status use: rounds share the
machine's state, so it is the steadier figure) are printed.

The server is nginx when one is found on PATH or in /usr/sbin (started here
on 127.0.0.1 with a private configuration in a temp folder and stopped at
the end), else the test suite's fixture server in a child process.

Each round makes N requests per side in turns of --block requests (ABBA
order), so that the machine's drifts in speed hit both sides alike.

Usage: PYTHONPATH=build python2.7 bench/bench_throughput.py [--rounds 7]
       [--secs 1.0] [--block 50] [--fixture]
"""

import StringIO
import gzip
import optparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib2

TARGET = 0.97


from benchlib import FixtureChild, end_process, load_crawlspan, median, new_client

Crawlspan, support = load_crawlspan()

PAGE_1K = ('<html><head><title>bench</title></head><body>\n' +
           ''.join('<p>line %04d of the plain benchmark page</p>\n' % i
                   for i in range(40)))
PAGE_1K = (PAGE_1K + 'x' * 1024)[:1024 - len('</body></html>\n')] + \
    '</body></html>\n'
assert len(PAGE_1K) == 1024
BIG_SIZE = 100 * 1024
PAGE_100K = support.big_body(BIG_SIZE)
PAGE_100K_GZ = support.big_body(BIG_SIZE, True)


# ---------------------------------------------------------------------------
# Servers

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
        listen 127.0.0.1:%(port)d;
        root %(dir)s/www;
        location = /page-1k.html { default_type text/html; }
        location = /page-100k.txt {
            default_type text/plain;
            add_header Content-Encoding gzip;
        }
    }
}
"""


class NginxServer(object):
    name = 'nginx'

    def __init__(self, binary):
        self.binary = binary
        self.dir = tempfile.mkdtemp(prefix='crawlspan-bench-nginx-')
        self.proc = None

    def start(self):
        # Worker processes may run as another user: make the files readable.
        os.chmod(self.dir, 0o755)
        www = os.path.join(self.dir, 'www')
        os.mkdir(www)
        os.chmod(www, 0o755)
        for name, data in (('page-1k.html', PAGE_1K),
                           ('page-100k.txt', PAGE_100K_GZ)):
            path = os.path.join(www, name)
            with open(path, 'wb') as f:
                f.write(data)
            os.chmod(path, 0o644)
        try:
            version = subprocess.Popen([self.binary, '-V'],
                                       stderr=subprocess.PIPE).communicate()[1]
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
        with open(conf, 'w') as f:
            f.write(NGINX_CONF % {'dir': self.dir, 'port': self.port,
                                  'temp_paths': '\n    '.join(temp_paths)})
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
body_1k = sys.stdin.readline().strip().decode('hex')
srv.route('/page-1k.html', lambda h, req: h.send_simple(
    200, body_1k, [('Content-Type', 'text/html')]))
"""


class FixturePages(FixtureChild):
    """The fixture server with the 1 KB page added, in a child process."""

    def __init__(self):
        FixtureChild.__init__(self, PAGE_ROUTE, PAGE_1K.encode('hex'))

    def urls(self):
        return (self.base + '/page-1k.html',
                self.base + '/big?size=%d&gzip=1' % BIG_SIZE)


def start_server(force_fixture):
    binary = None if force_fixture else find_nginx()
    if binary:
        srv = NginxServer(binary)
        try:
            return srv.start()
        except Exception as exc:
            print 'nginx at %s failed to start (%s: %s); using the fixture ' \
                'server' % (binary, exc, srv.failure_text())
    return FixturePages().start()


# ---------------------------------------------------------------------------
# The two sides

def bare_get(opener, url, headers):
    """What GetWrapper(url, None) does with the host, written in Python."""
    response = opener.open(urllib2.Request(url, None, headers))
    body = response.read()
    if response.headers.get('Content-Encoding') == 'gzip':
        body = gzip.GzipFile(fileobj=StringIO.StringIO(body)).read()
    return body


def module_block(client, url, n):
    get = client.GetWrapper
    start = time.time()
    for _ in xrange(n):
        get(url, None)
    return time.time() - start


def bare_block(client, url, n):
    opener = client.opener
    headers = client.HeaderData
    start = time.time()
    for _ in xrange(n):
        bare_get(opener, url, headers)
    return time.time() - start


def run_round(client, url, n, block):
    """n requests per side in blocks of `block`, the sides taking turns in
    ABBA order so that a drift of the machine's speed hits both alike.
    Returns (module req/s, bare req/s)."""
    spent = [0.0, 0.0]
    done = 0
    turn = 0
    while done < n:
        k = min(block, n - done)
        sides = (0, 1) if turn % 2 == 0 else (1, 0)
        for side in sides:
            if side == 0:
                spent[0] += module_block(client, url, k)
            else:
                spent[1] += bare_block(client, url, k)
        done += k
        turn += 1
    return n / spent[0], n / spent[1]


def bench_page(client, label, url, expected, rounds, secs, block):
    # Both sides must fetch the same text before anything is timed.
    got_module = client.GetWrapper(url, None)
    got_bare = bare_get(client.opener, url, client.HeaderData)
    if got_module != expected or got_bare != expected:
        raise SystemExit('%s: wrong page (module %r..., bare %r...)'
                         % (label, str(got_module)[:40], str(got_bare)[:40]))
    # Warm-up and calibration: n requests take about secs per side.
    rate = min(run_round(client, url, 100, block))
    n = max(block, int(rate * secs))
    module_rates, bare_rates = [], []
    for r in xrange(rounds):
        m, b = run_round(client, url, n, block)
        module_rates.append(m)
        bare_rates.append(b)
    m, b = median(module_rates), median(bare_rates)
    paired = median([mr / br for mr, br in zip(module_rates, bare_rates)])
    print '%s: module %.0f req/s, bare %.0f req/s (medians per side)' % (
        label, m, b)
    print '  ratio module/bare: %.3f of the medians, %.3f paired ' \
        '(median of the per-round ratios): %s' % (
            m / b, paired, 'ok' if paired >= TARGET else 'BELOW %.2f' % TARGET)
    print '  %d rounds x %d requests per side, in turns of %d' % (
        rounds, n, block)
    print '  module req/s: %s' % ' '.join('%.0f' % v for v in module_rates)
    print '  bare req/s:   %s' % ' '.join('%.0f' % v for v in bare_rates)
    return paired


def main():
    parser = optparse.OptionParser()
    parser.add_option('--rounds', type='int', default=7)
    parser.add_option('--secs', type='float', default=1.0,
                      help='approximate seconds per run of one side')
    parser.add_option('--block', type='int', default=50,
                      help='requests per turn of one side within a round')
    parser.add_option('--fixture', action='store_true',
                      help='use the fixture server even if nginx is found')
    opts, _ = parser.parse_args()

    client = new_client(Crawlspan)
    client.HeaderData.pop('Referer', None)

    srv = start_server(opts.fixture)
    try:
        print 'module: %s' % Crawlspan.__file__
        print 'server: %s%s' % (srv.name, ' (%s)' % srv.version
                                if hasattr(srv, 'version') else '')
        url_1k, url_100k = srv.urls()
        ratios = [
            bench_page(client, '1 KB plain', url_1k, PAGE_1K,
                       opts.rounds, opts.secs, opts.block),
            bench_page(client, '100 KB gzip', url_100k, PAGE_100K,
                       opts.rounds, opts.secs, opts.block),
        ]
    finally:
        srv.stop()
    worst = min(ratios)
    print 'lowest paired ratio module/bare: %.3f (target >= %.2f): %s' % (
        worst, TARGET, 'ok' if worst >= TARGET else 'BELOW TARGET')
    return 0 if worst >= TARGET else 1


if __name__ == '__main__':
    sys.exit(main())
