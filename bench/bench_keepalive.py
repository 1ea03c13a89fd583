"""Kept connections: instructions and CPU per 1 KB GET of a client with
SetKeepAlive(True), against the same client without it, an earlier build
of the module (--baseline) and the peers a crawler might use instead,
each keeping its connection.

Every side fetches the 1 KB page of nginx on loopback (keep-alive on; else
the suite's fixture servers), with the call users make; the first side of
a row is this build's client with keep-alive on, GetWrapper(url) (the
default referer), which the others are judged against:

  http 1 KB        kept       GetWrapper(url), SetKeepAlive(True)
                   chrome     the same with SetBrowserProfile("chrome", "linux"):
                              the request's header lines written as Chrome
                              writes them (its context entries judged, its
                              order handed to the connection)
                   new        GetWrapper(url) of a client without it
                   baseline   GetWrapper(url) on the --baseline build, without
                              keep-alive (in a child process of the same
                              interpreter)
  https 1 KB, per CA store
                   kept, chrome, new  as above
                   requests.Session      session.get(url, verify=<store>)
                                         .content, one session
                   urllib3.PoolManager   pool.request("GET", url).data,
                                         one pool made with ca_certs=<store>

The https server presents the test suite's certificate for localhost; the
stores (SSL_CERT_FILE for the module, the same file for the peers): system,
the system bundle with the test CA appended, and test, the test CA alone.
The peers are Debian's python3-requests and python3-urllib3; an
interpreter that does not find them itself (any but the system python3)
gets Debian's copies of them and of the pure-Python packages they need on
its path, from 3.7 on; where they do not import, their sides are left out.

Each side is counted under callgrind (a loop in a process of its own,
--few and --many GETs) and then timed, the sides of a row taking turns,
--rounds rounds of about --secs seconds a side. Printed per side:
instructions and CPU microseconds per GET and first side / this side by
each (the median of the per-round ratios, with their spread).

Goals (the exit status is 1 when one is missed):
  http:  kept / baseline <= 0.65 by CPU
  https: kept / requests.Session <= 1/3 by CPU, and kept / urllib3.PoolManager
         below 1 by instructions, with either store

Usage: PYTHONPATH=build python bench/bench_keepalive.py [--baseline DIR]
       [--stores system,test] [--rounds 5] [--secs 1.0] [--block N] [--count-rounds 1]
       [--few 100] [--many 600] [--jobs N] [--no-count] [--no-time]
       [--no-http | --no-https] [--fixture]
(python: 2.7 or 3.x)
"""

from __future__ import print_function

import argparse
import os
import sys

import runner

HTTP_GOAL = 0.65                # kept / baseline, CPU
SESSION_GOAL = 1 / 3.0          # kept / requests.Session, CPU
POOL_GOAL = 1.0                 # kept / urllib3.PoolManager, instructions

# Debian's peers and the pure-Python packages they import, for interpreters
# that do not have them.
DEBIAN_PACKAGES = '/usr/lib/python3/dist-packages'
DEBIAN_PEERS = ['requests', 'urllib3', 'idna', 'certifi', 'charset_normalizer', 'chardet',
                'six.py']

KEPT = ('kept', 'page = get(url)')
CHROME = ('chrome', 'page = get_chrome(url)')
NEW = ('new', 'page = get_new(url)')
SESSION = ('requests.Session', 'page = session.get(url, verify=store).content')
POOL = ('urllib3.PoolManager', 'page = pool.request("GET", url).data')


def import_peers():
    """(requests, urllib3), or None where they do not import."""
    for attempt in range(2):
        try:
            import requests
            import urllib3
            return requests, urllib3
        except (ImportError, SyntaxError):
            if attempt or sys.version_info < (3, 7) or not os.path.isdir(DEBIAN_PACKAGES):
                return None
            folder = os.path.join(runner.run_folder(), 'debian-peers')
            if not os.path.isdir(folder):
                os.mkdir(folder)
                for name in DEBIAN_PEERS:
                    source = os.path.join(DEBIAN_PACKAGES, name)
                    if os.path.exists(source):
                        os.symlink(source, os.path.join(folder, name))
            sys.path.append(folder)
            for name in list(sys.modules):
                if name.split('.')[0] in ('requests', 'urllib3'):
                    del sys.modules[name]


def kept_namespace(url, store, peers):
    """The namespace of a row: get_new, a client without keep-alive, and get,
    one with it (on a build that has SetKeepAlive: the baseline may not),
    both having fetched `url` twice (so that their next request names it as
    Referer); with `peers`, a requests session and a urllib3 pool that have
    fetched it once, each keeping its connection."""
    namespace = runner.get_namespace(url, 'GetWrapper(url)', store)
    namespace['get_new'] = namespace['get']
    if hasattr(runner.load_crawlspan()[0].CrawlSpan, 'SetBrowserProfile'):
        namespace['get_chrome'] = runner.get_namespace(url, 'GetWrapper(url)', store, 'on',
                                                       ('chrome', 'linux'))['get']
    if hasattr(runner.load_crawlspan()[0].CrawlSpan, 'SetKeepAlive'):
        namespace.update(runner.get_namespace(url, 'GetWrapper(url)', store, 'on'))
    if peers:
        requests, urllib3 = import_peers()
        namespace['store'] = store_file = runner.store_file(store)
        namespace['session'] = requests.Session()
        namespace['pool'] = urllib3.PoolManager(ca_certs=store_file)
        namespace['session'].get(url, verify=store_file).content
        namespace['pool'].request('GET', url).data
    return namespace


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--baseline', metavar='DIR',
                        help='the build folder of the module to compare against on http')
    parser.add_argument('--stores', default=','.join(runner.STORES),
                        help='CA stores of the https rows (default %(default)s)')
    parser.add_argument('--no-http', action='store_true', help='https rows only')
    parser.add_argument('--no-https', action='store_true', help='http rows only')
    runner.add_sides_options(parser, few=100, many=600)
    runner.add_server_option(parser)
    opts = parser.parse_args()
    stores = [] if opts.no_https else opts.stores.split(',')

    Crawlspan = runner.load_crawlspan()[0]
    peers = import_peers()
    heading = ['baseline: %s' % (opts.baseline or 'none (no --baseline)'),
               'peers: %s' % ('requests %s, urllib3 %s (%s)' % (
                   peers[0].__version__, peers[1].__version__,
                   os.path.dirname(os.path.dirname(peers[0].__file__)))
                   if peers else 'requests and urllib3 do not import here')]
    heading += ['store %s' % runner.store_line(s) for s in stores]
    servers, comps, goals = [], [], []
    try:
        if not opts.no_http:
            servers.append(runner.start_server(opts.fixture))
            sides = [KEPT, CHROME, NEW] + ([('baseline', 'page = get_new(url)')]
                                           if opts.baseline else [])
            comp = runner.Comparison(
                ('http 1 KB', '-'), kept_namespace, (servers[-1].urls()[0], 'test', ''),
                sides=sides, builds={'baseline': opts.baseline} if opts.baseline else None,
                expected=runner.PAGE_1K)
            comps.append(comp)
            if opts.baseline:
                goals.append((comp, 'baseline', 'CPU', HTTP_GOAL,
                              'http: kept / baseline, CPU per GET'))
        if stores:
            servers.append(runner.start_server(opts.fixture, tls=True))
            for store in stores:
                comp = runner.Comparison(
                    ('https 1 KB', store), kept_namespace,
                    (servers[-1].urls()[0], store, 'peers' if peers else ''),
                    sides=[KEPT, CHROME, NEW] + ([SESSION, POOL] if peers else []),
                    expected=runner.PAGE_1K)
                comps.append(comp)
                if peers:
                    goals += [(comp, SESSION[0], 'CPU', SESSION_GOAL,
                               'https, %s store: kept / requests.Session, CPU per GET' % store),
                              (comp, POOL[0], 'Ir', POOL_GOAL,
                               'https, %s store: kept / urllib3.PoolManager, instructions '
                               'per GET' % store)]
        runner.print_heading(Crawlspan, *heading + [runner.server_line(s) for s in servers])
        measured = runner.measure_sides(comps, opts)
    finally:
        for srv in servers:
            srv.stop()
    runner.print_sides(comps, measured, ['page', 'store'])
    return runner.judge_goals(goals, comps, measured)


if __name__ == '__main__':
    sys.exit(main())
