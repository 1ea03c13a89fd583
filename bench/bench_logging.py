"""What the client's records for the host's logging cost a GET, by the state
of logging in the process, against the bare host calls of the same GET.

Each row is GetWrapper(url, None) on a client outside debug mode, beside
the bare side of bench_percall (urllib2.Request(url, None, headers), open,
read, headers.get("Content-Encoding")), in one of these states:

  absent      no program code imported logging: the module asks nothing
  silent      logging imported, nothing configured (the root logger at
              WARNING, no handler): the logger is asked isEnabledFor(DEBUG)
              once per call, and answers no
  warning     a handler on the logger "Crawlspan" at WARNING: the same
  debug       a NullHandler on it at DEBUG: the GET line is made (without
              credentials) and handed to Logger.log, a record per call

Two openers: the in-process stand-in of bench_percall (a canned 1 KB
response, no network: the module's own work alone, where a question costs
most), and a kept connection to the loopback server (nginx when found,
else the fixture server), the GET a crawl makes.

By default each row is timed in this process, the states in the order
above (a state, once reached, stays: logging cannot be un-imported); with
--callgrind each loop is counted instead, in a process of its own made in
its row's state (start-up cancelled by the difference of a --few and a
--many call run). The goal: on the loopback GET, silent costs at most GOAL
times absent (instructions of the module's side); the exit status is 1
when it misses it.

Usage: PYTHONPATH=build python bench/bench_logging.py [--secs 1.2]
       [--rounds 5] [--fixture] [--callgrind [--few 300] [--many 2300]
       [--jobs N] [--hash-seed 0] [--keep DIR]]
(python: 2.7 or 3.x)
"""

from __future__ import print_function

import argparse
import sys

import runner

Crawlspan, support = runner.load_crawlspan()

GOAL = 1.01                     # loopback GET, silent/absent, instructions

STATES = ['absent', 'silent', 'warning', 'debug']
STANDIN_URL = 'http://127.0.0.1:8080/bench/page.html'
BODY = support.to_bytes('0123456789abcdef' * 64)
BARE = '\n'.join(['r = opener.open(Request(url, None, headers))',
                  'page = r.read()',
                  'r.headers.get("Content-Encoding")'])


def enter_state(state):
    """The process's logging as the row's state has it."""
    if state == 'absent':
        # (Absent in a process of the row's own, and while timing, which
        # takes the rows in the order of STATES; the parent's check of the
        # sides' results under callgrind may meet a later row's import.)
        return
    import logging
    logger = logging.getLogger('Crawlspan')
    for handler in list(logger.handlers):
        logger.removeHandler(handler)
    logger.setLevel(logging.NOTSET)
    if state == 'warning':
        logger.addHandler(logging.NullHandler())
        logger.setLevel(logging.WARNING)
    elif state == 'debug':
        logger.addHandler(logging.NullHandler())
        logger.setLevel(logging.DEBUG)


def logging_namespace(state, url):
    """A client that has fetched `url` twice (the stand-in's when `url` is
    empty), and the bare side's names, in the row's state."""
    enter_state(state)
    c = runner.new_client(Crawlspan)
    if url:
        c.SetKeepAlive(True)
    else:
        url = STANDIN_URL
        c.opener = support.CannedOpener(support.CannedResponse(BODY, (), url))
    for _ in range(2):
        c.GetWrapper(url, None)
    return {'c': c, 'url': url, 'opener': c.opener, 'headers': dict(c.HeaderData),
            'Request': runner.urllib2.Request}


def comparisons(loopback_url):
    rows = []
    for state in STATES:
        for where, url in (('stand-in', ''), ('loopback, kept', loopback_url)):
            rows.append(runner.Comparison((where, state), logging_namespace, (state, url),
                                          'page = c.GetWrapper(url, None)', BARE, 'page'))
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--secs', type=float, default=1.2,
                        help='approximate seconds per timed loop (default %(default)s)')
    parser.add_argument('--rounds', type=int,
                        help='rounds (default 5 timed, 1 with --callgrind)')
    parser.add_argument('--callgrind', action='store_true',
                        help='count instructions under callgrind instead of timing')
    runner.add_server_option(parser)
    runner.add_callgrind_options(parser, few=300, many=2300, rounds=False)
    opts = parser.parse_args()
    opts.rounds = opts.rounds or (1 if opts.callgrind else 5)

    srv = runner.start_server(opts.fixture)
    try:
        comps = comparisons(srv.urls()[0])
        if opts.callgrind:
            runner.print_heading(Crawlspan, runner.server_line(srv))
            measured = runner.count_comparisons(comps, opts)
            unit, fmt = 'Ir', '%.0f'
        else:
            runner.print_heading(Crawlspan, runner.server_line(srv), '%d rounds, ~%.1f s a loop'
                                 % (opts.rounds, opts.secs))
            measured = [(runner.scaled(m, 1e6), runner.scaled(b, 1e6))
                        for m, b, _ in runner.time_comparisons(comps, opts.rounds, opts.secs)]
            unit, fmt = 'us', '%.3f'
    finally:
        srv.stop()
    rows, module_of = [], {}
    for comp, (module, bare) in zip(comps, measured):
        cells, _ = runner.ratio_cells(module, bare, fmt)
        rows.append(comp.label + cells)
        module_of[tuple(comp.label)] = runner.median(module)
    runner.print_table(['opener', 'logging', 'module %s' % unit, 'bare %s' % unit,
                        'module/bare', 'rounds'], rows, left=2)
    silent = module_of[('loopback, kept', 'silent')] / module_of[('loopback, kept', 'absent')]
    print('loopback GET, silent/absent (module side): %.4f' % silent)
    if not opts.callgrind:
        return 0
    return runner.verdict('loopback GET, silent/absent (instructions)', silent, GOAL)


if __name__ == '__main__':
    sys.exit(main())
