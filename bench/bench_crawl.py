"""The crawler at scale: a generated site of --pages pages over --hosts
sites on loopback, every answer sent --latency seconds after its request,
crawled whole by examples/crawl.py with each of --workers worker
processes, then by examples/crawl_dask.py on local clusters of each of
--dask-workers workers (--fetchers fetch processes each), and a Dask crawl
with one of its workers killed in the middle (the time its shard takes to
go on elsewhere).

    PYTHONPATH=build python bench/bench_crawl.py [--pages 1000000]
        [--hosts 1000] [--latency 0.01] [--workers 64,256]
        [--dask-workers 1,2,4,8] [--fetchers 8] [--dask-pages 15000]
        [--no-takeover] [--servers 8]

Runs on Python 2.7 and 3.x; the Dask crawls run when this interpreter has
Dask distributed (Debian's python3-distributed is for the system python3),
and are left out with --dask-workers 0.

The site: page n (n = 0 .. pages-1) is /p/n on site n % hosts (a port of
127.0.0.1 of its own), and links to pages n*10+1 .. n*10+10 (a tree that
reaches every page from page 0) and to five pages spread over the whole
site (links the crawl has seen before); robots.txt is missing (404) on
every site.  The server is bench/latency.py: kept connections (HTTP/1.1),
from --servers processes that share the sites' ports, each an event loop
with a heap of timers, so only the crawl's side limits the rate.

For each crawl on one machine it prints the URLs crawled, seconds, pages/s,
the ideal N / latency (N clients at work at once, each waiting the latency
for every page) and the share of it reached, and the parent's memory at its
peak (the frontier is on disk: it stays flat).  Goal: at most 200 MB at the
end of the largest crawl.  For Dask, the pages/s per worker against that of
one machine's crawl with --fetchers workers (goal: at least 0.8 of it), and
the time from a worker killed to its shard at work again elsewhere.
"""

from __future__ import print_function

import optparse
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

import latency as latency_server

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
REPO_DIR = os.path.dirname(BENCH_DIR)
CRAWL = os.path.join(REPO_DIR, 'examples', 'crawl.py')
CRAWL_DASK = os.path.join(REPO_DIR, 'examples', 'crawl_dask.py')
BRANCHING = 10
EXTRA_LINKS = 5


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
WENT_ON = re.compile(r'crawl: shard (\d+) went on from its database')
GOAL_MB = 200
GOAL_DASK = 0.8


def crawl_command(script, out, site, args):
    return [sys.executable, script, '--out', out, '--quiet', '--delay', '0',
            '--depth', '50', '--same-domain', '--attempts', '2', '--backoff',
            '0', '--timeout', '30', '--page-limit', '120'] + args + [site.url(0)]


def run_crawl(script, site, args, build_env, kill_after=None):
    """Runs a crawl of the site from page 0 to its end: (summary match,
    wall seconds, console, takeover seconds).  With `kill_after` (a Dask
    crawl), a worker of its cluster is killed that many seconds in, and
    the takeover is the time from then to the driver's word that the shard
    went on elsewhere."""
    top = tempfile.mkdtemp(prefix='crawlspan-bench-crawl-')
    lines, takeover = [], [None]
    try:
        start = time.time()
        proc = subprocess.Popen(crawl_command(script, os.path.join(top, 'out'),
                                              site, args),
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                env=build_env)
        killed = [None]

        def read():
            for raw in iter(proc.stdout.readline, b''):
                line = raw.decode('utf-8', 'replace')
                lines.append(line)
                if killed[0] and takeover[0] is None and WENT_ON.search(line):
                    takeover[0] = time.time() - killed[0]
        reader = threading.Thread(target=read)
        reader.daemon = True
        reader.start()
        if kill_after is not None:
            time.sleep(kill_after)
            pid = dask_worker(proc.pid)
            if pid is not None:
                killed[0] = time.time()
                os.kill(pid, signal.SIGKILL)
        proc.wait()
        reader.join()
        secs = time.time() - start
    finally:
        shutil.rmtree(top, True)
    console = ''.join(lines)
    match = SUMMARY.search(console)
    if proc.returncode != 0 or not match:
        raise SystemExit('the crawl failed (%s): %s' % (proc.returncode,
                                                       console[-2000:]))
    return match, secs, console, takeover[0]


def dask_worker(driver):
    """The pid of a Dask worker process under the driver that runs a shard
    (one with fetch children), or None."""
    parents, fetching = {}, set()
    for name in os.listdir('/proc'):
        if not name.isdigit():
            continue
        try:
            with open('/proc/%s/stat' % name) as f:
                parent = int(f.read().rsplit(')', 1)[1].split()[1])
            with open('/proc/%s/cmdline' % name, 'rb') as f:
                cmdline = f.read()
        except (IOError, OSError, ValueError, IndexError):
            continue
        parents[int(name)] = parent
        if b'crawlspan_crawl.child' in cmdline:
            fetching.add(parent)
    for pid in sorted(fetching):
        up = pid
        while up in parents and up != driver:
            up = parents[up]
        if up == driver:
            return pid
    return None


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
    parser.add_option('--pages', type='int', default=1000000)
    parser.add_option('--hosts', type='int', default=1000)
    parser.add_option('--latency', type='float', default=0.01)
    parser.add_option('--workers', default='64,256',
                      help="crawl.py's worker counts, one run each")
    parser.add_option('--dask-workers', default='1,2,4,8',
                      help='local Dask clusters of these many workers, one '
                           'run each (0: none)')
    parser.add_option('--fetchers', type='int', default=8,
                      help='fetch processes of each Dask shard')
    parser.add_option('--dask-pages', type='int', default=20000,
                      help='pages a Dask worker: a run of k workers crawls a '
                           'site of k times this many')
    parser.add_option('--no-takeover', action='store_true',
                      help='leave out the Dask crawl with a worker killed')
    parser.add_option('--servers', type='int', default=8,
                      help='server processes sharing the ports')
    opts, _ = parser.parse_args()
    try:
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    except (ValueError, OSError):
        pass
    env = crawl_env()
    dask = [int(n) for n in opts.dask_workers.split(',') if int(n)]
    if dask and not has_distributed():
        print('crawl_dask.py: left out (no Dask distributed for %s)' % sys.executable)
        dask = []
    missed = []
    print('python %s, %d CPUs; %d pages over %d sites, %.0f ms latency, '
          '%d server processes' % (
              sys.version.split()[0], os.sysconf('SC_NPROCESSORS_ONLN'),
              opts.pages, opts.hosts, opts.latency * 1000, opts.servers))
    print('%-14s %4s %8s %7s %9s %7s %6s %9s %10s' % (
        'crawler', 'N', 'URLs', 'secs', 'pages/s', 'N/lat', 'ratio',
        'peak MB', 'server CPU'))
    site = Site(opts.latency, opts.pages, opts.hosts, opts.servers)
    try:
        for n in [int(w) for w in opts.workers.split(',') if w]:
            cpu0 = site.cpu()
            match, secs, console, _ = run_crawl(CRAWL, site, ['--workers', str(n)], env)
            report('crawl.py', n, opts.latency, match, secs, (site.cpu() - cpu0) / secs)
            if float(match.group(6)) > GOAL_MB:
                missed.append('crawl.py N=%d: %.1f MB' % (n, float(match.group(6))))
    finally:
        site.stop()
    if dask:
        # One machine's rate per fetch process, with as many as a shard,
        # then each cluster, each crawling a site of its size to its end.
        site = Site(opts.latency, opts.dask_pages, opts.hosts, opts.servers)
        try:
            match, secs, console, _ = run_crawl(
                CRAWL, site, ['--workers', str(opts.fetchers)], env)
        finally:
            site.stop()
        base = report('crawl.py', opts.fetchers, opts.latency, match, secs, None)
        base /= opts.fetchers
        print('%-14s per worker process %.1f pages/s' % ('', base))
        runs = [(k, None) for k in dask]
        if not opts.no_takeover:
            runs.append((max(2, max(dask) // 2), 8.0))
        for k, kill in runs:
            site = Site(opts.latency, opts.dask_pages * k, opts.hosts, opts.servers)
            try:
                match, secs, console, takeover = run_crawl(
                    CRAWL_DASK, site, ['--workers', str(k), '--fetchers',
                                       str(opts.fetchers)], env, kill_after=kill)
            finally:
                site.stop()
            rate = report('crawl_dask.py', k, opts.latency, match, secs, None,
                          n_fetching=k * opts.fetchers)
            if kill is not None:
                print('%-14s a worker killed: its shard at work elsewhere after %s'
                      % ('', '%.1f s' % takeover if takeover is not None
                         else '(no takeover seen)'))
                continue
            share = rate / k / opts.fetchers / base
            print('%-14s per Dask worker %.1f pages/s, %.2f of one machine\'s %d '
                  'processes' % ('', rate / k, share, opts.fetchers))
            if share < GOAL_DASK:
                missed.append('Dask %d workers: %.2f of one machine' % (k, share))
    print('ratio = pages/s (the crawl\'s own figure, start-up included) '
          'against N / latency; peak MB: the crawl parent\'s (the Dask driver\'s)')
    if missed:
        print('below the goals: ' + '; '.join(missed))
        return 1
    print('every run reached the goals')
    return 0


def report(name, n, latency, match, secs, server_cpu, n_fetching=None):
    """Prints a crawl's row; its pages/s."""
    urls, rate = int(match.group(2)), float(match.group(4))
    ideal = (n_fetching or n) / latency
    print('%-14s %4d %8d %7.1f %9.1f %7.0f %6.2f %9.1f %10s' % (
        name, n, urls, secs, rate, ideal, rate / ideal, float(match.group(6)),
        '%.2fc' % server_cpu if server_cpu is not None else ''))
    sys.stdout.flush()
    return rate


if __name__ == '__main__':
    sys.exit(main())
