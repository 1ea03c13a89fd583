"""https without kept connections: instructions and CPU per GET of this build
of the module against another build (--baseline, such as a build of an
earlier commit), with the system's CA store and with a one-certificate one.

Both sides make the call users make, GetWrapper(url) (the default referer,
keep-alive off: a new connection with a full handshake for every GET), on
the 1 KB page of an https server on loopback presenting the test suite's
certificate for localhost (nginx when one is found, else the suite's TLS
fixture server). The client trusts the CA store of the row through
SSL_CERT_FILE:

  system   the system bundle (/etc/ssl/certs/ca-certificates.crt) with the
           test CA appended: what a context loads in a user's process
  test     the test CA alone

The side on the other build runs in a child process of the same
interpreter, loading that build (runner.RemoteLoop); the two sides are
counted under callgrind, each loop in a process of its own, and then timed,
taking turns round by round. Printed per side: instructions and CPU
microseconds per GET and this build / the baseline by each (the median of
the per-round ratios, and their spread).

Goal: with the system store, on Python up to 3.11 (where the host made a
TLS context, loading the whole store, for every connection), at least 20
times fewer instructions per GET than the baseline, i.e. this / baseline
<= 0.05; the exit status is 1 when it is missed.

Usage: PYTHONPATH=build python bench/bench_https.py --baseline DIR
       [--stores system,test] [--rounds 5] [--secs 1.0] [--block N] [--count-rounds 1]
       [--few 2] [--many 8] [--jobs N] [--no-count] [--no-time] [--fixture]
(python: 2.7 or 3.x)
"""

from __future__ import print_function

import argparse
import sys

import runner

GOAL = 1 / 20.0                 # this / baseline, instructions, system store
GOAL_UPTO = (3, 12)             # interpreters below this version


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--baseline', metavar='DIR', required=True,
                        help='the build folder of the module to compare against')
    parser.add_argument('--stores', default=','.join(runner.STORES),
                        help='CA stores of the rows (default %(default)s)')
    runner.add_sides_options(parser, few=2, many=8)
    runner.add_server_option(parser)
    opts = parser.parse_args()
    stores = opts.stores.split(',')

    Crawlspan = runner.load_crawlspan()[0]
    srv = runner.start_server(opts.fixture, tls=True)
    try:
        url = srv.urls()[0]
        runner.print_heading(Crawlspan, 'baseline: %s' % opts.baseline, runner.server_line(srv),
                             *['store %s' % runner.store_line(s) for s in stores])
        comps = [runner.Comparison(
            ('https 1 KB', store), runner.get_namespace, (url, 'GetWrapper(url)', store),
            sides=[('this build', 'page = get(url)'), ('baseline', 'page = get(url)')],
            builds={'baseline': opts.baseline}, expected=runner.PAGE_1K)
            for store in stores]
        measured = runner.measure_sides(comps, opts)
    finally:
        srv.stop()
    runner.print_sides(comps, measured, ['page', 'store'])
    goals = [(comp, 'baseline', 'Ir', GOAL,
              'this build / baseline, instructions per GET, system store')
             for comp in comps if comp.label[1] == 'system' and sys.version_info < GOAL_UPTO]
    return runner.judge_goals(goals, comps, measured)


if __name__ == '__main__':
    sys.exit(main())
