"""Instructions per GET under callgrind: CrawlSpan.GetWrapper against the
interpreter's bare opener.

Each measurement runs one GET loop in a process of its own under
`valgrind --tool=callgrind`: either the module's GetWrapper(url, None) or
the bare opener.open(urllib2.Request(url, None, headers)).read() on the same
client's opener and header table (a gzip body decoded as the module does);
urllib2 is urllib.request on Python 3.
The server is the loopback server of the throughput benchmark (nginx when
one is found, else the fixture server in a child process), run natively:
only the client process is counted.  Both pages of that benchmark are used,
the 1 KB plain page and the 100 KB gzip-encoded one.  With --https both
pages come over TLS from a server presenting the test suite's certificate
for localhost (the loop trusts the test CA through SSL_CERT_FILE); each GET
is then a new connection with a full handshake on both sides.

Start-up (interpreter, imports, construction, the first connections) is the
same in every run of a loop, so each loop is run twice, with --few and with
--many requests, and start-up cancels out of the difference:

    instructions per GET = (I(many) - I(few)) / (many - few)

Printed for each page: instructions per GET of the module and of the bare
side, and the ratio module/bare (above 1: the module costs more).  With
--rounds above 1 every measurement is repeated and the median and the spread
(lowest and highest round) of the per-round ratios are printed too.  The
counts hardly move from run to run, unlike timings on a shared machine.
The exit status is 1 when a median ratio is above GOAL.

--keep DIR keeps the callgrind output files there (for callgrind_annotate).

Usage: PYTHONPATH=build python bench/bench_callgrind.py [--few 200]
       [--many 1200] [--rounds 1] [--jobs N] [--fixture] [--https]
       [--keep DIR]
(python: 2.7 or 3.x)
"""

from __future__ import print_function

import optparse
import os
import shutil
import subprocess
import sys
import tempfile
import threading

from benchlib import (BENCH_DIR, BIG_SIZE, PAGE_1K, bare_get, interpreter_line, load_crawlspan,
                      median, new_client, page_100k, server_line, start_server)

Crawlspan, support = load_crawlspan()

# At most 1% more instructions per GET than the bare opener.
GOAL = 1.01

# One GET loop: side, URL and number of requests from the command line.
LOOP = r"""
import itertools, sys
sys.path.insert(0, %(bench_dir)r)
from benchlib import bare_get, load_crawlspan, new_client
Crawlspan, support = load_crawlspan()
side, url, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
if url.startswith('https:'):
    support.trust_test_ca()
client = new_client(Crawlspan)
client.HeaderData.pop('Referer', None)
if side == 'module':
    get = client.GetWrapper
    for _ in itertools.repeat(None, n):
        page = get(url, None)
else:
    opener, headers = client.opener, client.HeaderData
    for _ in itertools.repeat(None, n):
        page = bare_get(opener, url, headers)
sys.stdout.write('%%d\n' %% len(page))
""" % {'bench_dir': BENCH_DIR}


def find_valgrind():
    for folder in os.environ.get('PATH', '').split(os.pathsep):
        path = os.path.join(folder or '.', 'valgrind')
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    raise SystemExit('valgrind not found on PATH (Debian: apt-get install valgrind)')


def instructions(out_file):
    """The total instruction count of a callgrind output file."""
    with open(out_file) as f:
        for line in f:
            if line.startswith(('summary:', 'totals:')):
                return int(line.split()[1])
    raise RuntimeError('no instruction total in %s' % out_file)


class Measurement(object):
    """One loop run under callgrind: fills `count` (instructions), or
    `error` with what went wrong."""

    def __init__(self, valgrind, work_dir, side, url, n, expected_len, tag):
        self.valgrind = valgrind
        self.out_file = os.path.join(work_dir, 'callgrind.%s.out' % tag)
        self.log_file = os.path.join(work_dir, 'valgrind.%s.log' % tag)
        self.side, self.url, self.n = side, url, n
        self.expected_len = expected_len
        self.count = self.error = None

    def run(self):
        env = dict(os.environ)
        # The child loads the very module this process loaded.
        env['CRAWLSPAN_BUILD_DIR'] = os.path.dirname(os.path.abspath(Crawlspan.__file__))
        cmd = [self.valgrind, '--tool=callgrind', '--callgrind-out-file=' + self.out_file,
               sys.executable, '-c', LOOP, self.side, self.url, str(self.n)]
        with open(self.log_file, 'w') as log, open(os.devnull) as no_input:
            proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=log,
                                    stdin=no_input, env=env, close_fds=True)
            printed = proc.communicate()[0].decode('latin-1')
        if proc.returncode != 0:
            with open(self.log_file) as log:
                self.error = 'exit status %d: %s' % (proc.returncode, log.read()[-2000:])
        elif printed.strip() != str(self.expected_len):
            self.error = 'page of %r bytes, expected %d' % (printed.strip(), self.expected_len)
        else:
            self.count = instructions(self.out_file)


def run_all(measurements, jobs):
    """Runs the measurements, `jobs` at a time."""
    pending = list(measurements)
    lock = threading.Lock()

    def worker():
        while True:
            with lock:
                if not pending:
                    return
                m = pending.pop(0)
            m.run()

    threads = [threading.Thread(target=worker) for _ in range(max(1, jobs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    failed = [m for m in measurements if m.error]
    if failed:
        for m in failed:
            print('%s %s x%d: %s' % (m.side, m.url, m.n, m.error), file=sys.stderr)
        raise SystemExit('%d callgrind run(s) failed' % len(failed))


def main():
    parser = optparse.OptionParser()
    parser.add_option('--few', type='int', default=200,
                      help='requests of the shorter run of each loop')
    parser.add_option('--many', type='int', default=1200,
                      help='requests of the longer run of each loop')
    parser.add_option('--rounds', type='int', default=1)
    parser.add_option('--jobs', type='int', default=min(4, os.sysconf('SC_NPROCESSORS_ONLN')),
                      help='callgrind runs at once')
    parser.add_option('--fixture', action='store_true',
                      help='use the fixture server even if nginx is found')
    parser.add_option('--https', action='store_true', help='both pages over TLS')
    parser.add_option('--keep', metavar='DIR',
                      help='keep the callgrind output files in DIR')
    opts, _ = parser.parse_args()
    if opts.many <= opts.few:
        parser.error('--many must be above --few')
    valgrind = find_valgrind()

    if opts.https:
        support.trust_test_ca()     # before the check's client is built
    srv = start_server(opts.fixture, opts.https)
    if opts.keep:
        if not os.path.isdir(opts.keep):
            os.makedirs(opts.keep)
        work_dir = opts.keep
    else:
        work_dir = tempfile.mkdtemp(prefix='crawlspan-bench-callgrind-')
    try:
        url_1k, url_100k = srv.urls()
        pages = [('1 KB plain', url_1k, PAGE_1K),
                 ('%d KB gzip' % (BIG_SIZE // 1024), url_100k, page_100k())]
        # Both sides must fetch the same text before anything is counted.
        client = new_client(Crawlspan)
        client.HeaderData.pop('Referer', None)
        for label, url, expected in pages:
            if client.GetWrapper(url, None) != expected or \
                    bare_get(client.opener, url, client.HeaderData) != expected:
                raise SystemExit('%s: the two sides do not fetch the page' % label)

        runs = {}
        for p, (label, url, expected) in enumerate(pages):
            for side in ('module', 'bare'):
                for r in range(opts.rounds):
                    for n in (opts.few, opts.many):
                        tag = '%d-%s-%d-%d' % (p, side, r, n)
                        runs[p, side, r, n] = Measurement(valgrind, work_dir, side, url, n,
                                                          len(expected), tag)
        print('module: %s' % Crawlspan.__file__)
        print(interpreter_line())
        print('server: %s' % server_line(srv))
        print('callgrind: %d runs of %d and %d requests, %d at a time' % (
            len(runs), opts.few, opts.many, opts.jobs))
        sys.stdout.flush()
        run_all(sorted(runs.values(), key=lambda m: -m.n), opts.jobs)
    finally:
        srv.stop()
        if not opts.keep:
            shutil.rmtree(work_dir, ignore_errors=True)

    per_get = lambda p, side, r: float(runs[p, side, r, opts.many].count -
                                       runs[p, side, r, opts.few].count) / (opts.many - opts.few)
    print('%-12s %16s %16s %12s' % ('page', 'module Ir/GET', 'bare Ir/GET', 'module/bare'))
    worst = 0
    for p, (label, _, _) in enumerate(pages):
        module = [per_get(p, 'module', r) for r in range(opts.rounds)]
        bare = [per_get(p, 'bare', r) for r in range(opts.rounds)]
        ratios = [m / b for m, b in zip(module, bare)]
        line = '%-12s %16.0f %16.0f %12.4f' % (label, median(module), median(bare),
                                                median(ratios))
        if opts.rounds > 1:
            line += '   (rounds %.4f-%.4f)' % (min(ratios), max(ratios))
        print(line)
        worst = max(worst, median(ratios))
    print('highest median ratio module/bare: %.4f (goal <= %.2f): %s' % (
        worst, GOAL, 'ok' if worst <= GOAL else 'ABOVE GOAL'))
    return 0 if worst <= GOAL else 1


if __name__ == '__main__':
    sys.exit(main())
