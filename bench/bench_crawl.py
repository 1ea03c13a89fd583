"""The crawlers at scale: a generated site of --pages pages over --hosts
sites on loopback, every answer sent --latency seconds after its request,
crawled whole by examples/crawl.py with each of --workers worker processes
and by examples/crawl_dask.py on a local cluster of --dask-workers workers.

    PYTHONPATH=build python bench/bench_crawl.py [--pages 100000]
        [--hosts 50] [--latency 0.01] [--workers 64,256] [--dask-workers 8]
        [--servers 6] [--dask-max-pages N]

Runs on Python 2.7 and 3.x; the Dask crawl runs when this interpreter has
Dask distributed (Debian's python3-distributed is for the system python3),
and is left out with --dask-workers 0.

The site: page n (n = 0 .. pages-1) is /p/n on site n % hosts (a port of
127.0.0.1 of its own), and links to pages n*10+1 .. n*10+10 (a tree that
reaches every page from page 0) and to five pages spread over the whole
site (links the crawl has seen before); robots.txt is missing (404) on
every site.  The server is bench/latency.py: kept connections (HTTP/1.1),
from --servers processes that share the sites' ports, each an event loop
with a heap of timers, so only the crawl's side limits the rate.

For each run it prints the URLs crawled, seconds, pages/s, the ideal
N / latency (N clients at work at once, each waiting the latency for every
page) and the share of it reached, and the crawl parent's (or driver's)
peak memory with its growth per URL over a run of 200 pages (which has
loaded every module the crawl uses).  The goals: 0.9 of N / latency up to
256 workers, less than 1 KB of parent memory per URL.

Self-contained: the server, the crawl runs and the figures are all here.
"""

from __future__ import print_function

import optparse
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import time

import latency as latency_server

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
REPO_DIR = os.path.dirname(BENCH_DIR)
CRAWL = os.path.join(REPO_DIR, 'examples', 'crawl.py')
CRAWL_DASK = os.path.join(REPO_DIR, 'examples', 'crawl_dask.py')
BRANCHING = 10
EXTRA_LINKS = 5
GOAL_RATIO = 0.9
GOAL_BYTES_PER_URL = 1024


# ---------------------------------------------------------------------------
# The site

def page_links(n, pages):
    links = [m for m in range(n * BRANCHING + 1, n * BRANCHING + BRANCHING + 1)
             if m < pages]
    links.extend((n * 7919 + k * 104729) % pages for k in range(EXTRA_LINKS))
    return links


def page_body(n, pages, ports):
    items = ''.join('<li><a href="http://127.0.0.1:%d/p/%d">page %d</a></li>\n'
                    % (ports[m % len(ports)], m, m)
                    for m in page_links(n, pages))
    return ('<html><head><title>page %d</title></head><body>\n<ul>\n%s</ul>\n'
            '</body></html>\n' % (n, items)).encode('ascii')


def answer(path, pages, ports):
    match = re.match(r'^/p/(\d+)$', path)
    if match and int(match.group(1)) < pages:
        body, status = page_body(int(match.group(1)), pages, ports), '200 OK'
    else:
        body, status = b'no page here\n', '404 Not Found'
    head = ('HTTP/1.1 %s\r\nContent-Type: text/html; charset=utf-8\r\n'
            'Content-Length: %d\r\n\r\n' % (status, len(body)))
    return head.encode('ascii') + body


def serve(latency, pages, ports):
    """One server process of the site (bench/latency.py)."""
    latency_server.serve(latency, ports, lambda ports: lambda path, close:
                         answer(path, pages, ports))


class Site(object):
    """The server processes: the first picks a port for each site, the
    others share them."""

    def __init__(self, latency, pages, hosts, servers):
        self.server = latency_server.LatencyServer(
            [os.path.abspath(__file__), '--serve', repr(latency), str(pages)],
            [0] * hosts, servers)
        self.ports = self.server.ports

    def url(self, n):
        return 'http://127.0.0.1:%d/p/%d' % (self.ports[n % len(self.ports)], n)

    def cpu(self):
        return self.server.cpu()

    def stop(self):
        self.server.stop()


# ---------------------------------------------------------------------------
# The crawl runs

SUMMARY = re.compile(r'crawl: (\w+): (\d+) URLs in ([\d.]+) s, ([\d.]+) '
                     r'pages/s.*; page (\d+),.*peak memory ([\d.]+) MB')


def run_crawl(script, site, args, build_env):
    """Runs a crawl of the site from page 0 to its end: (summary match,
    wall seconds, console)."""
    top = tempfile.mkdtemp(prefix='crawlspan-bench-crawl-')
    try:
        cmd = [sys.executable, script, '--out', os.path.join(top, 'out'),
               '--quiet', '--delay', '0', '--depth', '50', '--same-domain',
               '--attempts', '2', '--backoff', '0', '--timeout', '30',
               '--page-limit', '120'] + args + [site.url(0)]
        start = time.time()
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, env=build_env)
        console = proc.communicate()[0].decode('utf-8', 'replace')
        secs = time.time() - start
    finally:
        shutil.rmtree(top, True)
    match = SUMMARY.search(console)
    if proc.returncode != 0 or not match:
        raise SystemExit('the crawl failed (%s): %s' % (proc.returncode,
                                                       console[-2000:]))
    return match, secs, console


def crawl_env():
    env = dict(os.environ)
    for name in list(env):
        if name.lower().endswith('_proxy'):
            del env[name]
    build = os.environ.get('CRAWLSPAN_BUILD_DIR')
    if build:
        env['PYTHONPATH'] = os.pathsep.join(
            [os.path.abspath(build)] + [p for p in [env.get('PYTHONPATH')] if p])
    return env


def has_distributed():
    try:
        import distributed             # noqa: F401
        return True
    except ImportError:
        return False


def main():
    if sys.argv[1:2] == ['--serve']:
        return serve(float(sys.argv[2]), int(sys.argv[3]),
                     latency_server.ports_argument(sys.argv[4]))
    parser = optparse.OptionParser()
    parser.add_option('--pages', type='int', default=100000)
    parser.add_option('--hosts', type='int', default=50)
    parser.add_option('--latency', type='float', default=0.01)
    parser.add_option('--workers', default='64,256',
                      help="crawl.py's worker counts, one run each")
    parser.add_option('--dask-workers', type='int', default=8)
    parser.add_option('--dask-max-pages', type='int', default=0,
                      help='stop the Dask crawl after this many URLs')
    parser.add_option('--servers', type='int', default=6,
                      help='server processes sharing the ports')
    opts, _ = parser.parse_args()
    try:
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    except (ValueError, OSError):
        pass
    env = crawl_env()
    site = Site(opts.latency, opts.pages, opts.hosts, opts.servers)
    runs = [('crawl.py', CRAWL, int(n), ['--workers', n])
            for n in opts.workers.split(',') if n]
    if opts.dask_workers:
        if has_distributed():
            extra = ['--workers', str(opts.dask_workers), '--batch', '10']
            if opts.dask_max_pages:
                extra += ['--max-pages', str(opts.dask_max_pages)]
            runs.append(('crawl_dask.py', CRAWL_DASK, opts.dask_workers, extra))
        else:
            print('crawl_dask.py: left out (no Dask distributed for %s)'
                  % sys.executable)
    missed = []
    try:
        print('python %s, %d CPUs; %d pages over %d sites, %.0f ms latency, '
              '%d server processes' % (
                  sys.version.split()[0], os.sysconf('SC_NPROCESSORS_ONLN'),
                  opts.pages, opts.hosts, opts.latency * 1000, opts.servers))
        print('%-14s %4s %8s %7s %9s %7s %6s %14s %9s %11s' % (
            'crawler', 'N', 'URLs', 'secs', 'pages/s', 'N/lat', 'ratio',
            'peak MB (200)', 'B/URL', 'server CPU'))
        for name, script, n, args in runs:
            base = run_crawl(script, site, args + ['--max-pages', '200'], env)[0]
            cpu0 = site.cpu()
            match, secs, console = run_crawl(script, site, args, env)
            cpu = site.cpu() - cpu0
            urls, rate = int(match.group(2)), float(match.group(4))
            peak, base_peak = float(match.group(6)), float(base.group(6))
            per_url = (peak - base_peak) * (1 << 20) / max(urls - 200, 1)
            ideal = n / opts.latency
            print('%-14s %4d %8d %7.1f %9.1f %7.0f %6.2f %6.1f (%5.1f) %9.0f '
                  '%10.2fc' % (name, n, urls, secs, rate, ideal, rate / ideal,
                               peak, base_peak, per_url, cpu / secs))
            sys.stdout.flush()
            if rate < GOAL_RATIO * ideal:
                missed.append('%s N=%d: %.2f of N / latency' % (
                    name, n, rate / ideal))
            if per_url >= GOAL_BYTES_PER_URL:
                missed.append('%s N=%d: %.0f bytes a URL' % (name, n, per_url))
    finally:
        site.stop()
    print('ratio = pages/s (the crawl\'s own figure, start-up included) '
          'against N / latency; B/URL = peak memory over that of a 200-page '
          'run, per URL')
    if missed:
        print('below the goals: ' + '; '.join(missed))
        return 1
    print('every run reached the goals')
    return 0


if __name__ == '__main__':
    sys.exit(main())
