"""The same GET loop with Crawlspan and with the HTTP clients a crawler might
use instead, against one nginx on loopback: pages/s and client CPU time per
page, one table.

    PYTHONPATH=build-py3 /usr/bin/python3 bench/peers/bench_peers.py
        [--secs 2] [--rounds 3] [--only NAME,...]

Runs on the system python3: the peers are Debian's packages
(python3-requests, python3-pycurl, python3-httpx), installed here with apt
when missing (as is nginx-light when there is no nginx).  Started by another
interpreter it starts itself again under /usr/bin/python3.

nginx is started as the other benchmarks start it (bench/runner/): a
configuration in a temp folder, an ephemeral port, a 1 KB plain page and a
100 KB page sent gzip-encoded (every client decodes it); a second one
serves the 1 KB page over https with the test suite's certificate for
localhost, without session resumption.  Every client verifies that
certificate through a bundle of the system's CAs plus the test CA (the
runner's system store, SSL_CERT_FILE for the interpreter's own ssl
module), so that each new TLS context costs what it costs in real use.

Each client runs once with a new connection per request (Crawlspan's
default, and the bare opener's) and once with connection reuse where it
has it (Crawlspan with SetKeepAlive(True)); Crawlspan with the call users
make, GetWrapper(url) (the previous page goes out as Referer), and the bare
opener with a client's cookie jar and header table sends the same Referer.
The clients of a page take turns round by round, the order reversing every
round, so that a drift of the machine's speed hits them alike (the
collector stays on); the table gives the median of the rounds.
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
import subprocess                       # noqa: E402
import urllib.request                   # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import runner                           # noqa: E402

PACKAGES = {'requests': 'python3-requests', 'pycurl': 'python3-pycurl',
            'httpx': 'python3-httpx'}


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


def nginx_binary():
    binary = runner.find_nginx()
    if binary is None:
        apt_install(['nginx-light'])
        binary = '/usr/sbin/nginx'
    return binary


# ---------------------------------------------------------------------------
# The clients: each a factory of get(url) -> decoded body

def crawlspan_client(reuse):
    def make(Crawlspan, bundle):
        client = runner.new_client(Crawlspan)
        if reuse:
            client.SetKeepAlive(True)
        return client.GetWrapper
    return make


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
    and its browser header table with the previous page as Referer; gzip
    decoded the way it decodes."""
    import http.cookiejar
    opener = urllib.request.build_opener(
        urllib.request.HTTPCookieProcessor(http.cookiejar.CookieJar()))
    headers = dict(runner.new_client(Crawlspan).HeaderData)

    def get(url):
        headers['Referer'] = url        # the loop's previous page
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
    ('Crawlspan', 'new', crawlspan_client(False)),
    ('Crawlspan', 'reuse', crawlspan_client(True)),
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--secs', type=float, default=2.0,
                        help='seconds of one client on one page per round')
    parser.add_argument('--rounds', type=int, default=3)
    parser.add_argument('--only', help='client names to run, comma-separated '
                        '(e.g. Crawlspan,pycurl)')
    opts = parser.parse_args()
    ensure_peers()
    Crawlspan = runner.load_crawlspan()[0]
    import requests
    import pycurl
    import httpx
    peers = PEERS
    if opts.only:
        wanted = opts.only.split(',')
        peers = [p for p in PEERS if any(p[0].startswith(w) for w in wanted)]
    binary = nginx_binary()
    servers = []
    try:
        bundle = runner.use_store('system')
        for tls in (False, True):
            servers.append(runner.NginxServer(binary, tls).start())
        (url_1k, url_100k), (tls_1k, _) = servers[0].urls(), servers[1].urls()
        pages = [('1 KB plain', url_1k, runner.PAGE_1K),
                 ('100 KB gzip', url_100k, runner.page_100k()),
                 ('1 KB https', tls_1k, runner.PAGE_1K)]
        runner.print_heading(Crawlspan, 'requests %s; %s; httpx %s; %s' % (
            requests.__version__, pycurl.version, httpx.__version__, servers[0].version))
        gets = [make(Crawlspan, bundle) for _, _, make in peers]
        results = {}
        for label, url, expected in pages:
            loops = []
            for (name, mode, _), get in zip(peers, gets):
                if get(url) != expected:
                    raise SystemExit('%s (%s) fetched the wrong %s page' % (name, mode, label))
                loops.append(runner.make_loop('get(url)', {'get': get, 'url': url}))
            per_peer, _ = runner.timed_rounds(loops, opts.rounds, opts.secs, gc_off=False)
            for (name, mode, _), rounds in zip(peers, per_peer):
                results[name, mode, label] = rounds
            print('%s done' % label)
            sys.stdout.flush()
    finally:
        for srv in servers:
            srv.stop()

    head = ['client', 'connections']
    for label, _, _ in pages:
        head += ['%s pages/s' % label, 'CPU/page']
    rows = []
    for name, mode, _ in peers:
        row = [name, mode]
        for label, _, _ in pages:
            rounds = results[name, mode, label]
            row += ['%.0f' % runner.median([1 / wall for wall, _ in rounds]),
                    '%.0f us' % (runner.median([cpu for _, cpu in rounds]) * 1e6)]
        rows.append(row)
    print()
    runner.print_table(head, rows, left=2)
    print()
    print('medians of %d rounds of about %.1f s per client and page, one client at '
          'a time, single-threaded; CPU/page is the client process\'s CPU '
          'time (user + system) per page' % (opts.rounds, opts.secs))
    return 0


if __name__ == '__main__':
    sys.exit(main())
