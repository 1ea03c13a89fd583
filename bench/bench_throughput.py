"""Throughput of CrawlSpan.GetWrapper against the interpreter's bare opener.

Both sides use the same opener (the client's own `opener`), the same header
table, the same loopback server and the same two pages: a 1 KB plain page
and a 100 KB page served gzip-encoded.  The bare side is
urllib2.build_opener's (urllib.request's on Python 3)
opener.open(Request(url, None, headers)).read().  The bare side decodes gzip the way
the module does, so both return the same text.  Runs of the two sides
alternate in one process.

Printed for each page: the median requests/s of each side, and the cost
ratio module/bare, the time per request of the module over that of the bare
opener (above 1: the module costs more), taken round by round: its median
over the rounds, which the verdict and the exit status use (rounds share the
machine's state, so the paired figure is the steadier one), and its spread
(lowest and highest round).

The server is nginx when one is found on PATH or in /usr/sbin (started here
on 127.0.0.1 with a private configuration in a temp folder and stopped at
the end), else the test suite's fixture server in a child process.  Both
pages are fetched over http, then over https from a second server of the
same kind presenting the test suite's certificate for localhost (the
client trusts the test CA through SSL_CERT_FILE; every GET is a new
connection with a full handshake, on both sides).  --no-https leaves the
https rows out, --https-only the http ones.

Each round makes N requests per side in turns of --block requests (ABBA
order), so that the machine's drifts in speed hit both sides alike.

Usage: PYTHONPATH=build python bench/bench_throughput.py [--rounds 7]
       [--secs 1.0] [--block 50] [--fixture] [--no-https | --https-only]
(python: 2.7 or 3.x)
"""

from __future__ import print_function

import itertools
import optparse
import sys
import time

from benchlib import (BIG_SIZE, PAGE_1K, bare_get, interpreter_line, load_crawlspan, median,
                      new_client, page_100k, server_line, start_server, support)

# The module may spend at most 3% more time per request than the bare opener
# here: timed rounds on a shared machine spread by several percent, so the
# goal of 1.01 is judged on the instruction counts of bench_callgrind.py.
TARGET = 1.03

Crawlspan, support = load_crawlspan()


# ---------------------------------------------------------------------------
# The two sides

def module_block(client, url, n):
    get = client.GetWrapper
    start = time.time()
    for _ in itertools.repeat(None, n):
        get(url, None)
    return time.time() - start


def bare_block(client, url, n):
    opener = client.opener
    headers = client.HeaderData
    start = time.time()
    for _ in itertools.repeat(None, n):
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
    for r in range(rounds):
        m, b = run_round(client, url, n, block)
        module_rates.append(m)
        bare_rates.append(b)
    # Time per request module/bare = bare rate / module rate.
    costs = [br / mr for mr, br in zip(module_rates, bare_rates)]
    paired = median(costs)
    print('%s: module %.0f req/s, bare %.0f req/s (medians per side)' % (
        label, median(module_rates), median(bare_rates)))
    print('  cost ratio module/bare (time per request): %.3f median, '
          '%.3f-%.3f over the rounds: %s' % (
              paired, min(costs), max(costs),
              'ok' if paired <= TARGET else 'ABOVE %.2f' % TARGET))
    print('  %d rounds x %d requests per side, in turns of %d' % (
        rounds, n, block))
    print('  module req/s: %s' % ' '.join('%.0f' % v for v in module_rates))
    print('  bare req/s:   %s' % ' '.join('%.0f' % v for v in bare_rates))
    sys.stdout.flush()
    return paired


def bench_server(srv, opts):
    """Both pages from one server; a new client for it, so that an https
    run's client is built once the test CA is trusted."""
    client = new_client(Crawlspan)
    client.HeaderData.pop('Referer', None)
    print('server: %s' % server_line(srv))
    url_1k, url_100k = srv.urls()
    scheme = url_1k.split(':')[0]
    return [
        bench_page(client, '%s 1 KB plain' % scheme, url_1k, PAGE_1K,
                   opts.rounds, opts.secs, opts.block),
        bench_page(client, '%s %d KB gzip' % (scheme, BIG_SIZE // 1024), url_100k,
                   page_100k(), opts.rounds, opts.secs, opts.block),
    ]


def main():
    parser = optparse.OptionParser()
    parser.add_option('--rounds', type='int', default=7)
    parser.add_option('--secs', type='float', default=1.0,
                      help='approximate seconds per run of one side')
    parser.add_option('--block', type='int', default=50,
                      help='requests per turn of one side within a round')
    parser.add_option('--fixture', action='store_true',
                      help='use the fixture server even if nginx is found')
    parser.add_option('--no-https', action='store_true', help='http rows only')
    parser.add_option('--https-only', action='store_true', help='https rows only')
    opts, _ = parser.parse_args()

    print('module: %s' % Crawlspan.__file__)
    print(interpreter_line())
    ratios = []
    for tls in (False, True):
        if (tls and opts.no_https) or (not tls and opts.https_only):
            continue
        if tls:
            support.trust_test_ca()     # before the client is built
        srv = start_server(opts.fixture, tls)
        try:
            ratios += bench_server(srv, opts)
        finally:
            srv.stop()
    worst = max(ratios)
    print('highest median cost ratio module/bare: %.3f (target <= %.2f): %s' % (
        worst, TARGET, 'ok' if worst <= TARGET else 'ABOVE TARGET'))
    return 0 if worst <= TARGET else 1


if __name__ == '__main__':
    sys.exit(main())
