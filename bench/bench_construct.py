"""What building a client and rebuilding its chain cost on this interpreter.

Timed, the loops taking turns, --rounds rounds of about --secs seconds
each (the collector left on: a construction makes cycles):

  CrawlSpan()                     the construction (header table, cookie
                                  jar, the opener)
  SetProxy("127.0.0.1", "3128")   a new opener with a proxy handler
  RemoveProxy()                   a new opener without it
  ImportCookies(None)             a new cookie jar and a new opener
  urllib2.build_opener()          the host's own opener, for comparison
                                  (urllib.request on Python 3)
  ssl.create_default_context()    a TLS context loading the CA store

From 3.12 the host's https handler makes a TLS context of its own for every
opener, and that context loads the CA store; on earlier interpreters the
host makes one for every connection instead. A client makes its one context
at its first https request and keeps it across every chain rebuild, so
none of the module's rows loads the store; the last row shows what one such
load costs here. --store names the store of SSL_CERT_FILE: system (the
system bundle with the test CA appended, the default), test (the test CA
alone, which loads much faster) or env (SSL_CERT_FILE as the environment
sets it).

Printed: the median time per call and the spread (lowest and highest
round). Goal: each of the module's rows at most 1 ms; the exit status is 1
when one misses it.

Usage: PYTHONPATH=build python bench/bench_construct.py [--secs 0.5]
       [--rounds 5] [--store system|test|env]
(python: 2.7 or 3.x)
"""

from __future__ import print_function

import argparse
import os
import ssl
import sys

import runner

Crawlspan, support = runner.load_crawlspan()

GOAL_US = 1000.0                # each of the module's rows, microseconds
MODULE_ROWS = 4                 # the first rows of CASES

# (label, statement)
CASES = [
    ('CrawlSpan()', 'new_client(Crawlspan)'),
    ('SetProxy(host, port)', 'client.SetProxy("127.0.0.1", "3128")'),
    ('RemoveProxy()', 'client.RemoveProxy()'),
    ('ImportCookies(None)', 'client.ImportCookies(None)'),
    ('urllib2.build_opener()', 'build_opener()'),
    ('ssl.create_default_context()', 'create_default_context()'),
]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--secs', type=float, default=0.5,
                        help='approximate seconds per loop (default %(default)s)')
    parser.add_argument('--rounds', '--repeat', type=int, default=5)
    parser.add_argument('--store', choices=runner.STORES + ('env',), default='system',
                        help='the CA store SSL_CERT_FILE names (default %(default)s)')
    opts = parser.parse_args()
    if opts.store != 'env':
        runner.use_store(opts.store)

    namespace = {'new_client': runner.new_client, 'Crawlspan': Crawlspan,
                 'client': runner.new_client(Crawlspan),
                 'build_opener': runner.urllib2.build_opener,
                 'create_default_context': ssl.create_default_context}
    loops = [runner.make_loop(stmt, namespace) for _, stmt in CASES]
    if opts.store == 'env':
        store = os.environ.get('SSL_CERT_FILE') or \
            'the system default (%s)' % ssl.get_default_verify_paths().openssl_cafile
    else:
        store = runner.store_line(opts.store)
    runner.print_heading(Crawlspan, 'CA store: %s' % store)
    results, counts = runner.timed_rounds(loops, opts.rounds, opts.secs, gc_off=False)
    rows, worst = [], 0
    for i, ((label, _), per_round, n) in enumerate(zip(CASES, results, counts)):
        times = [wall * 1e6 for wall, _ in per_round]
        rows.append([label, '%.1f' % runner.median(times), runner.spread(times, '%.1f'), str(n)])
        if i < MODULE_ROWS:
            worst = max(worst, runner.median(times))
    runner.print_table(['call', 'us per call', 'rounds', 'calls/round'], rows)
    return runner.verdict("the module's slowest row, us per call", worst, GOAL_US)


if __name__ == '__main__':
    sys.exit(main())
