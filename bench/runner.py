"""The benchmarks' runner: what every script in bench/ is made of.

- the module: loaded from CRAWLSPAN_BUILD_DIR, PYTHONPATH or build/, and a
  client outside debug mode;
- loops: a statement compiled into a loop over a namespace (the way timeit
  builds its inner loop), run n times with the collector off;
- timed rounds: several loops calibrated to about the same time, run round
  by round in turns whose order reverses every turn (ABBA), wall and CPU
  time per operation;
- instruction counts: one loop in a process of its own under
  `valgrind --tool=callgrind`, once with --few and once with --many
  operations, start-up cancelled by the difference;
- comparisons: a module statement and the bare host statement doing the
  same work on one namespace, checked to give the same result before
  anything is measured, timed or counted, with the ratio module/bare;
- medians, spreads and the printed table;
- servers: nginx on 127.0.0.1 (http or https, the test suite's certificate
  for localhost) or the test suite's fixture server in a child process;
- the GET rows that several scripts share: the 1 KB plain and 100 KB gzip
  pages, the call users make (the default referer) and referer=None, and
  the bare opener sending the same header table.

One source for Python 2.7 and 3: the host's module names (urllib2 is
urllib.request on 3) come from the test support."""

from __future__ import print_function

import argparse
import atexit
import binascii
import gc
import gzip
import hashlib
import itertools
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import timeit

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
REPO_DIR = os.path.dirname(BENCH_DIR)
TESTS_DIR = os.path.join(REPO_DIR, 'tests')

sys.path.insert(0, TESTS_DIR)
import support                          # noqa: E402  (clears proxy settings)
from support import PY3, urllib, urllib2  # noqa: E402,F401

if PY3:
    from io import BytesIO as MemoryStream
else:
    from StringIO import StringIO as MemoryStream   # what the module uses on 2

# Wall clock and CPU clock (user + system of this process).
wall_clock = timeit.default_timer
cpu_clock = getattr(time, 'process_time', None) or time.clock


# ---------------------------------------------------------------------------
# The module

def load_crawlspan():
    """The module from CRAWLSPAN_BUILD_DIR, else from sys.path (PYTHONPATH),
    else from the folder scripts/build.sh builds into (build-<tag>); with it the test support (which clears proxy
    settings)."""
    if 'Crawlspan' not in sys.modules:
        if os.environ.get('CRAWLSPAN_BUILD_DIR'):
            sys.path.insert(0, os.path.abspath(os.environ['CRAWLSPAN_BUILD_DIR']))
        try:
            import Crawlspan        # noqa: F401
        except ImportError:
            sys.path.insert(0, support.paths.default_build_dir())
            try:
                import Crawlspan    # noqa: F401
            except ImportError as exc:
                raise SystemExit(
                    'cannot import Crawlspan for %s (%s): build it with '
                    'PYTHON=%s BUILD_DIR=build-<tag> scripts/build.sh and put the '
                    'build folder on PYTHONPATH' % (sys.executable, exc, sys.executable))
    return sys.modules['Crawlspan'], support


def new_client(Crawlspan):
    """A client outside debug mode, whatever this script's arguments."""
    saved_argv = sys.argv
    sys.argv = ['bench']
    try:
        return Crawlspan.CrawlSpan()
    finally:
        sys.argv = saved_argv


def interpreter_line():
    return 'python: %s %s' % (sys.executable, sys.version.split()[0])


def print_heading(Crawlspan, *lines):
    """The module and interpreter lines, then `lines`, flushed."""
    print('module: %s' % Crawlspan.__file__)
    print(interpreter_line())
    for line in lines:
        print(line)
    sys.stdout.flush()


# ---------------------------------------------------------------------------
# Medians, spreads, the table

def median(values):
    values = sorted(values)
    mid = len(values) // 2
    if len(values) % 2:
        return values[mid]
    return (values[mid - 1] + values[mid]) / 2.0


def spread(values, fmt='%.4f'):
    """'lowest-highest' of the values."""
    return (fmt + '-' + fmt) % (min(values), max(values))


def scaled(values, factor):
    return [v * factor for v in values]


def ratios(module, bare):
    """The per-round ratios module/bare."""
    return [float(m) / b for m, b in zip(module, bare)]


def print_table(head, rows, left=1):
    """The rows (lists of cells, strings) under `head`, the first `left`
    columns aligned left, the others right."""
    rows = [list(head)] + [list(r) for r in rows]
    widths = [max(len(r[i]) for r in rows) for i in range(len(head))]
    for r in rows:
        cells = [c.ljust(w) if i < left else c.rjust(w)
                 for i, (c, w) in enumerate(zip(r, widths))]
        print('  '.join(cells).rstrip())
    sys.stdout.flush()


def verdict(what, worst, goal, word='goal'):
    """Prints whether `worst` is within `goal`; the exit status for it."""
    ok = worst <= goal
    print('%s: %.4f (%s <= %.4f): %s' % (what, worst, word, goal,
                                         'ok' if ok else 'ABOVE ' + word.upper()))
    return 0 if ok else 1


# ---------------------------------------------------------------------------
# Loops and timed rounds

def make_loop(stmt, namespace, result=None):
    """A function loop(n) that runs `stmt` n times in `namespace` (its
    globals), as timeit's inner loop does, and returns the value of the
    name `result` afterwards, if given."""
    body = '\n'.join('        ' + line for line in stmt.split('\n'))
    src = ('def loop(n, _repeat=_repeat):\n'
           '    for _ in _repeat(None, n):\n%s\n' % body)
    if result:
        src += '    return %s\n' % result
    ns = dict(namespace, _repeat=itertools.repeat)
    exec(compile(src, '<bench>', 'exec'), ns)
    return ns['loop']


def timed(loop, n, gc_off=True):
    """(wall seconds, CPU seconds) of loop(n), after a collection; with
    gc_off the collector stays off during the loop, as in timeit."""
    gc.collect()
    if gc_off:
        gc.disable()
    try:
        wall, cpu = wall_clock(), cpu_clock()
        loop(n)
        return wall_clock() - wall, cpu_clock() - cpu
    finally:
        gc.enable()


def time_loop(loop, n, gc_off=True):
    """timed(), also for a loop in a child process (RemoteLoop)."""
    if hasattr(loop, 'timed'):
        return loop.timed(n, gc_off)
    return timed(loop, n, gc_off)


def calibrate(loop, secs, gc_off=True):
    """How many runs of the loop take about `secs`."""
    n = 1
    while True:
        t = time_loop(loop, n, gc_off)[0]
        if t >= 0.2:
            return max(1, int(n * secs / t))
        n *= 4


def timed_rounds(loops, rounds, secs, block=None, gc_off=True):
    """Each loop calibrated to about `secs` a round, then `rounds` rounds.
    Within a round the loops take turns of `block` operations (all of a
    round's at once without `block`), the order of the loops reversing
    every turn, so that a drift of the machine's speed hits them alike.
    Per loop, per round: (wall seconds, CPU seconds) per operation."""
    counts = [calibrate(loop, secs, gc_off) for loop in loops]
    results = [[] for _ in loops]
    turn = 0
    for _ in range(rounds):
        spent = [[0.0, 0.0] for _ in loops]
        left = list(counts)
        while any(left):
            order = list(range(len(loops)))
            if turn % 2:
                order.reverse()
            for i in order:
                k = left[i] if block is None else min(block, left[i])
                if k:
                    wall, cpu = time_loop(loops[i], k, gc_off)
                    spent[i][0] += wall
                    spent[i][1] += cpu
                    left[i] -= k
            turn += 1
        for i, (wall, cpu) in enumerate(spent):
            results[i].append((wall / counts[i], cpu / counts[i]))
    return results, counts


# ---------------------------------------------------------------------------
# Comparisons: the module's statement against the bare host statement

def digest(value):
    """A short, comparable form of a loop's result."""
    if isinstance(value, bytes):
        return 'bytes:%d:%s' % (len(value), hashlib.md5(value).hexdigest())
    return repr(value)[:200]


class Comparison(object):
    """One row: `module` and `bare` are statements run on the namespace
    that `setup(*args)` returns (args are strings, so that a child process
    can make the same namespace); both must leave the same value in the
    name `result`, equal to `expected` when given. `label` is the row's
    leading cells.

    A row of more sides, or of other names, gives `sides` instead: (name,
    statement) pairs, the first the one the others are judged against. A
    side named in `builds` runs on another build of the module (the folder
    given), in a child process of its own (RemoteLoop); the others share
    one namespace here. `ops` is the row's own (few, many) for instruction
    counts, when its operations cost far more or less than the script's
    others."""

    def __init__(self, label, setup, args, module=None, bare=None, result='page',
                 expected=None, sides=None, builds=None, ops=None):
        self.label = list(label)
        self.setup, self.args = setup, tuple(args)
        self.sides = list(sides) if sides else [('module', module), ('bare', bare)]
        self.stmts = dict(self.sides)
        self.builds = dict(builds or {})
        self.result, self.expected = result, expected
        self.ops = ops

    def loops(self):
        """The loops of the sides over a fresh namespace (or a child
        process for a side on another build), in the order of the sides,
        checked to give the same result."""
        local = [name for name, _ in self.sides if name not in self.builds]
        namespace = self.setup(*self.args) if local else None
        loops, got = [], []
        try:
            for name, stmt in self.sides:
                if name in self.builds:
                    loop = RemoteLoop(self, name)
                    loops.append(loop)
                    got.append(loop.first)
                else:
                    loops.append(make_loop(stmt, namespace, self.result))
                    got.append(digest(loops[-1](1)))
            wanted = digest(self.expected) if self.expected is not None else got[0]
            if any(g != wanted for g in got):
                raise SystemExit('%s: the sides do not give the same result (%s)' % (
                    ' '.join(self.label), ', '.join(
                        '%s %s...' % (name, g[:60]) for (name, _), g in zip(self.sides, got))))
        except BaseException:
            close_loops(loops)
            raise
        self.check = got[0]
        return loops

    def verify(self):
        """Checks the sides, as loops() does, and leaves nothing running."""
        close_loops(self.loops())


# The child of a side on another build: the namespace from a setup function
# of a bench module, the loop checked once, then runs of the loop timed on
# request (a line "n gc_off" on stdin, "wall cpu" back).
REMOTE_CHILD = r"""
import sys
sys.path.insert(0, %r)
import runner
runner.remote_main(sys.argv[1:])
""" % BENCH_DIR


def remote_main(argv):
    setup_name, stmt, result = argv[:3]
    module_name, function = setup_name.split(':')
    __import__(module_name)
    namespace = getattr(sys.modules[module_name], function)(*argv[3:])
    loop = make_loop(stmt, namespace, result or None)
    sys.stdout.write(digest(loop(1)) + '\n')
    sys.stdout.flush()
    for line in iter(sys.stdin.readline, ''):
        n, gc_off = line.split()
        sys.stdout.write('%r %r\n' % timed(loop, int(n), gc_off == '1'))
        sys.stdout.flush()


class RemoteLoop(object):
    """The loop of a row's side that runs on another build of the module
    (comp.builds[side]), in a child process of the same interpreter; timed
    there, only its CPU counted. `first` is the digest of its first run."""

    def __init__(self, comp, side):
        env = dict(os.environ, CRAWLSPAN_BUILD_DIR=os.path.abspath(comp.builds[side]))
        self.proc = subprocess.Popen(
            [sys.executable, '-c', REMOTE_CHILD, setup_spec(comp.setup), comp.stmts[side],
             comp.result or ''] + list(comp.args),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, close_fds=True,
            universal_newlines=True)
        self.first = self.proc.stdout.readline().strip()
        if not self.first:
            self.close()
            raise SystemExit('%s, %s: the side on %s did not start' % (
                ' '.join(comp.label), side, comp.builds[side]))

    def timed(self, n, gc_off=True):
        self.proc.stdin.write('%d %d\n' % (n, 1 if gc_off else 0))
        self.proc.stdin.flush()
        wall, cpu = self.proc.stdout.readline().split()
        return float(wall), float(cpu)

    def close(self):
        end_process(self.proc, self.proc.stdin.close)


def close_loops(loops):
    for loop in loops:
        if isinstance(loop, RemoteLoop):
            loop.close()


def time_sides(comp, rounds, secs, block=None):
    """Timed rounds of a comparison's sides taking turns: per side, per
    round, (wall seconds, CPU seconds) per operation; and the operations
    per round of each side."""
    loops = comp.loops()
    try:
        return timed_rounds(loops, rounds, secs, block)
    finally:
        close_loops(loops)


def time_comparisons(comparisons, rounds, secs, block=None):
    """Timed rounds of each comparison's two sides, one comparison after
    the other. Per comparison: (module seconds per op per round, bare
    seconds per op per round, operations per round of each side)."""
    out = []
    for comp in comparisons:
        results, counts = time_sides(comp, rounds, secs, block)
        out.append(([r[0] for r in results[0]], [r[0] for r in results[1]], counts))
    return out


# ---------------------------------------------------------------------------
# Instruction counts under callgrind

def add_callgrind_options(parser, few, many, rounds=True):
    """--few, --many, --jobs, --keep, --hash-seed, and --rounds unless the
    script has its own."""
    parser.add_argument('--few', type=int, default=few,
                        help='operations of the shorter run of each loop (default %(default)s)')
    parser.add_argument('--many', type=int, default=many,
                        help='operations of the longer run of each loop (default %(default)s)')
    if rounds:
        parser.add_argument('--rounds', type=int, default=1,
                            help='runs of each measurement, for the spread (default '
                            '%(default)s)')
    parser.add_argument('--hash-seed', type=int, default=0,
                        help='PYTHONHASHSEED of the first round; round r runs with '
                        'this seed + r (default %(default)s)')
    parser.add_argument('--jobs', type=int, default=min(4, os.sysconf('SC_NPROCESSORS_ONLN')),
                        help='callgrind runs at once (default %(default)s)')
    parser.add_argument('--keep', metavar='DIR',
                        help='keep the callgrind output files in DIR (for callgrind_annotate)')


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


# The child of one callgrind run: the namespace from a setup function of a
# bench module, then the loop.
CHILD = r"""
import sys
sys.path.insert(0, %r)
import runner
runner.child_main(sys.argv[1:])
""" % BENCH_DIR


def child_main(argv):
    """In the child: module:function, statement, result name, n, setup
    arguments. Prints the digest of the loop's result."""
    setup_name, stmt, result, n = argv[:4]
    layout = shift_heap(int(os.environ.get('PYTHONHASHSEED') or 0))
    module_name, function = setup_name.split(':')
    __import__(module_name)
    namespace = getattr(sys.modules[module_name], function)(*argv[4:])
    loop = make_loop(stmt, namespace, result or None)
    gc.collect()
    gc.disable()                    # as in the timed loops
    value = loop(int(n))
    del layout                      # kept until the loop is done
    sys.stdout.write(digest(value) + '\n')


def shift_heap(seed):
    """Blocks of sizes that depend on `seed`, to be kept alive: each round
    of counts starts its loop from another state of the C heap."""
    small = [b'x' * ((seed * 31 + k * 17) % 500) for k in range((seed * 2749) % 20000)]
    large = [bytearray(1 + (seed * 7919 + k * 104729) % 65536) for k in range(seed % 7 + 1)]
    return small, large


def setup_spec(function):
    """'module:function' for a setup function of a bench script, also when
    that script runs as __main__."""
    path = sys.modules[function.__module__].__file__
    return '%s:%s' % (os.path.splitext(os.path.basename(path))[0], function.__name__)


class CallgrindRun(object):
    """One loop of n operations under callgrind: fills `count`
    (instructions), or `error` with what went wrong."""

    def __init__(self, valgrind, work_dir, comp, side, n, seed, tag):
        self.out_file = os.path.join(work_dir, 'callgrind.%s.out' % tag)
        self.log_file = os.path.join(work_dir, 'valgrind.%s.log' % tag)
        self.cmd = [valgrind, '--tool=callgrind', '--callgrind-out-file=' + self.out_file,
                    sys.executable, '-c', CHILD, setup_spec(comp.setup), comp.stmts[side],
                    comp.result or '', str(n)] + list(comp.args)
        self.n, self.seed = n, seed
        self.what = '%s, %s x%d' % (' '.join(comp.label), side, n)
        self.check = comp.check
        self.build = comp.builds.get(side)
        self.count = self.error = None

    def run(self):
        env = dict(os.environ)
        # The child loads the very module this process loaded, or the
        # side's own build.
        Crawlspan = load_crawlspan()[0]
        env['CRAWLSPAN_BUILD_DIR'] = os.path.abspath(
            self.build or os.path.dirname(Crawlspan.__file__))
        env['PYTHONHASHSEED'] = str(self.seed)
        with open(self.log_file, 'w') as log, open(os.devnull) as no_input:
            proc = subprocess.Popen(self.cmd, stdout=subprocess.PIPE, stderr=log,
                                    stdin=no_input, env=env, close_fds=True)
            printed = proc.communicate()[0].decode('latin-1').strip()
        if proc.returncode != 0:
            with open(self.log_file) as log:
                self.error = 'exit status %d: %s' % (proc.returncode, log.read()[-2000:])
        elif printed != self.check:
            self.error = 'result %s, expected %s' % (printed, self.check)
        else:
            self.count = instructions(self.out_file)


def run_parallel(runs, jobs):
    """Runs the runs, `jobs` at a time, the longest first."""
    pending = list(runs)
    lock = threading.Lock()

    def worker():
        while True:
            with lock:
                if not pending:
                    return
                run = pending.pop(0)
            run.run()

    threads = [threading.Thread(target=worker) for _ in range(max(1, jobs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    failed = [r for r in runs if r.error]
    if failed:
        for r in failed:
            print('%s: %s' % (r.what, r.error), file=sys.stderr)
        raise SystemExit('%d callgrind run(s) failed' % len(failed))


def count_comparisons(comparisons, opts):
    """Instructions per operation of each comparison's two sides, each
    loop in a process of its own under callgrind, `opts.rounds` times:
    per comparison, per side in the order of its sides (module, bare), the
    counts per round. Start-up cancels out: (I(many) - I(few)) / (many -
    few), with the row's own (few, many) when it has them.

    Round r runs with PYTHONHASHSEED --hash-seed + r, and its loops start
    from a C heap shaped by that number (shift_heap). Both move a loopback
    GET's count: with random seeds the dictionaries' collisions by some
    0.3 % from run to run, and the heap's state (which the start-up's
    allocations, down to the length of the working folder's name, decide)
    by up to about 0.5 % on the 1 KB page, through the allocator's paths
    and the copies of reallocations; the median of several rounds is the
    steadier figure, its spread the size of that effect.
    """
    ops = [comp.ops or (opts.few, opts.many) for comp in comparisons]
    if any(many <= few for few, many in ops):
        raise SystemExit('--many must be above --few')
    valgrind = find_valgrind()
    for comp in comparisons:
        comp.verify()               # checks the sides, here, first
    if opts.keep:
        if not os.path.isdir(opts.keep):
            os.makedirs(opts.keep)
        work_dir = opts.keep
    else:
        work_dir = tempfile.mkdtemp(prefix='crawlspan-bench-callgrind-')
    runs = {}
    try:
        for c, comp in enumerate(comparisons):
            for side, _ in comp.sides:
                for r in range(opts.rounds):
                    for n in ops[c]:
                        runs[c, side, r, n] = CallgrindRun(
                            valgrind, work_dir, comp, side, n, opts.hash_seed + r,
                            '%d-%s-%d-%d' % (c, side, r, n))
                        runs[c, side, r, n].longer = n == ops[c][1]
        print('callgrind: %d runs of %s operations, %d at a time' % (
            len(runs), ', '.join(sorted(set('%d and %d' % o for o in ops))), opts.jobs))
        sys.stdout.flush()
        # The longer runs of every row first, the rows in their order.
        run_parallel(sorted(runs.values(), key=lambda run: not run.longer), opts.jobs)
    finally:
        if not opts.keep:
            shutil.rmtree(work_dir, ignore_errors=True)

    def per_op(c, side, r):
        few, many = ops[c]
        return float(runs[c, side, r, many].count - runs[c, side, r, few].count) / (many - few)
    return [[[per_op(c, side, r) for r in range(opts.rounds)] for side, _ in comp.sides]
            for c, comp in enumerate(comparisons)]


def ratio_cells(module, bare, fmt):
    """The cells of a comparison's measurements: module and bare medians
    (in `fmt`), the median ratio module/bare and its spread over the
    rounds; and that median ratio."""
    per_round = ratios(module, bare)
    cells = [fmt % median(module), fmt % median(bare), '%.4f' % median(per_round),
             spread(per_round) if len(per_round) > 1 else '-']
    return cells, median(per_round)


# ---------------------------------------------------------------------------
# Rows of several sides, each counted and timed in one run

def add_sides_options(parser, few, many):
    """The options of a script whose rows are both counted and timed."""
    parser.add_argument('--rounds', type=int, default=5,
                        help='timed rounds (default %(default)s)')
    parser.add_argument('--secs', type=float, default=1.0,
                        help='approximate seconds of one side per timed round (default '
                        '%(default)s)')
    parser.add_argument('--block', type=int,
                        help='operations per turn of one side within a timed round (default: '
                        'all of its round in one turn)')
    parser.add_argument('--count-rounds', type=int, default=1,
                        help='rounds of instruction counts (default %(default)s)')
    parser.add_argument('--no-count', action='store_true', help='no instruction counts')
    parser.add_argument('--no-time', action='store_true', help='no timed rounds')
    add_callgrind_options(parser, few, many, rounds=False)


def measure_sides(comparisons, opts):
    """Per comparison: {'Ir': per side, the instructions per operation of
    each count round; 'CPU': per side, the CPU seconds per operation of
    each timed round}, either left out when its option says so. The counts
    come first, the timed rounds after them, so that no callgrind run
    loads the machine while a row is timed."""
    measured = [{} for _ in comparisons]
    if not opts.no_count:
        count_opts = argparse.Namespace(**vars(opts))
        count_opts.rounds = opts.count_rounds
        for m, counts in zip(measured, count_comparisons(comparisons, count_opts)):
            m['Ir'] = counts
    if not opts.no_time:
        for m, comp in zip(measured, comparisons):
            results = time_sides(comp, opts.rounds, opts.secs, opts.block)[0]
            m['CPU'] = [[cpu for _, cpu in side] for side in results]
            print('timed: %s' % ' '.join(comp.label))
            sys.stdout.flush()
    return measured


def first_over(m, measure, i):
    """The per-round ratios first side / side i of a measure."""
    return ratios(m[measure][0], m[measure][i])


def print_sides(comparisons, measured, head):
    """One line per side: the row's label (`head` names its cells), the
    side, its median instructions and CPU microseconds per operation, and
    first side / this side by each, with the spread of the rounds."""
    rows = []
    for comp, m in zip(comparisons, measured):
        for i, (side, _) in enumerate(comp.sides):
            row = list(comp.label) + [side]
            for measure, fmt, factor in (('Ir', '%.0f', 1), ('CPU', '%.1f', 1e6)):
                if measure not in m:
                    row += ['-', '-']
                    continue
                values = scaled(m[measure][i], factor)
                row.append(fmt % median(values))
                if i == 0:
                    row.append('')
                else:
                    per_round = first_over(m, measure, i)
                    row.append('%.4f' % median(per_round) +
                               (' (%s)' % spread(per_round) if len(per_round) > 1 else ''))
            rows.append(row)
    print_table(list(head) + ['side', 'Ir/op', 'first/this Ir', 'CPU us/op',
                              'first/this CPU (rounds)'], rows, left=len(head) + 1)


def judge_goals(goals, comparisons, measured):
    """Each goal (comparison, side, measure, limit, what): the median of the
    per-round ratios first side / that side by `measure` at most `limit`.
    Prints each verdict; the exit status (1 when one is missed)."""
    status = 0
    for comp, side, measure, limit, what in goals:
        m = measured[comparisons.index(comp)]
        if measure not in m:
            print('%s: not measured' % what)
            continue
        i = [name for name, _ in comp.sides].index(side)
        status |= verdict(what, median(first_over(m, measure, i)), limit)
    return status


# ---------------------------------------------------------------------------
# The run's folder and the CA stores

RUN_DIR_VARIABLE = 'CRAWLSPAN_BENCH_RUN_DIR'
SYSTEM_CAS = '/etc/ssl/certs/ca-certificates.crt'
STORES = ('system', 'test')


def run_folder():
    """A temp folder for this run, made once by the first process that asks
    and named to the child processes through the environment; removed when
    that process ends."""
    folder = os.environ.get(RUN_DIR_VARIABLE)
    if folder and os.path.isdir(folder):
        return folder
    folder = tempfile.mkdtemp(prefix='crawlspan-bench-run-')
    os.environ[RUN_DIR_VARIABLE] = folder
    owner = os.getpid()
    atexit.register(lambda: os.getpid() == owner and shutil.rmtree(folder, ignore_errors=True))
    return folder


def store_file(store):
    """The CA file of a store. 'test': the test CA alone, a one-certificate
    store. 'system': the system bundle (SYSTEM_CAS) with the test CA
    appended, so that a context loads the whole store a user's has and
    still trusts the loopback servers' certificate."""
    if store == 'test':
        return support.TEST_CA
    if store != 'system':
        raise SystemExit('unknown CA store %r: choose one of %s' % (store, ', '.join(STORES)))
    bundle = os.path.join(run_folder(), 'system-and-test-ca.pem')
    if not os.path.exists(bundle):
        with open(bundle + '.new', 'wb') as out:
            for path in (SYSTEM_CAS, support.TEST_CA):
                with open(path, 'rb') as f:
                    out.write(f.read())
        os.rename(bundle + '.new', bundle)
    return bundle


def use_store(store):
    """SSL_CERT_FILE names the store: the host's default contexts made
    from now on load it. Returns its file."""
    os.environ['SSL_CERT_FILE'] = path = store_file(store)
    return path


def store_line(store):
    if store == 'test':
        return 'test: the test CA alone (%s)' % support.TEST_CA
    with open(SYSTEM_CAS, 'rb') as f:
        certificates = f.read().count(b'BEGIN CERTIFICATE')
    return 'system: %s (%d certificates) with the test CA appended' % (SYSTEM_CAS, certificates)


# ---------------------------------------------------------------------------
# Servers

def processes_cpu(procs):
    """CPU seconds (user + system) that the running processes `procs` have
    used so far, from /proc."""
    ticks = 0
    for proc in procs:
        with open('/proc/%d/stat' % proc.pid) as f:
            fields = f.read().rsplit(')', 1)[1].split()
        ticks += int(fields[11]) + int(fields[12])
    return ticks / float(os.sysconf('SC_CLK_TCK'))


def end_process(proc, ask):
    """Asks a child to end (`ask()`), waits up to 5 s, then kills it."""
    if proc.poll() is not None:
        return
    ask()
    deadline = time.time() + 5
    while proc.poll() is None and time.time() < deadline:
        time.sleep(0.05)
    if proc.poll() is None:
        proc.kill()
        proc.wait()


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


FIXTURE_CHILD = r"""
import sys
import support
srv = support.%s()
srv._record = lambda req: None          # no request log: constant memory
%s
srv.start()
sys.stdout.write('%%d\n' %% srv.port)
sys.stdout.flush()
sys.stdin.read()                        # runs until the parent closes stdin
srv.stop()
"""


class FixtureChild(object):
    """The fixture server in a child Python with the tests folder on its
    path, serving until its stdin is closed (so that it does not share the
    benchmark's interpreter lock). `setup` is code run on `srv` before it
    starts; `first_line` is written to the child's stdin first, if given."""
    name = 'fixture server (Python, child process)'
    server_class = 'FixtureServer'
    scheme, host = 'http', '127.0.0.1'

    def __init__(self, setup='', first_line=None):
        self.code = FIXTURE_CHILD % (self.server_class, setup)
        self.first_line = first_line

    def start(self):
        env = dict(os.environ)
        env['PYTHONPATH'] = os.pathsep.join(
            [TESTS_DIR] + [p for p in [env.get('PYTHONPATH')] if p])
        self.proc = subprocess.Popen([sys.executable, '-c', self.code],
                                     stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, env=env,
                                     close_fds=True)
        if self.first_line is not None:
            self.proc.stdin.write(support.to_bytes(self.first_line + '\n'))
            self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line.strip().isdigit():
            self.stop()
            raise SystemExit('fixture server did not start')
        self.port = int(line)
        self.base = '%s://%s:%d' % (self.scheme, self.host, self.port)
        return self

    def stop(self):
        end_process(self.proc, self.proc.stdin.close)


PAGE_1K = ('<html><head><title>bench</title></head><body>\n' +
           ''.join('<p>line %04d of the plain benchmark page</p>\n' % i
                   for i in range(40)))
PAGE_1K = support.to_bytes((PAGE_1K + 'x' * 1024)[:1024 - len('</body></html>\n')] +
                           '</body></html>\n')
assert len(PAGE_1K) == 1024
BIG_SIZE = 100 * 1024


def page_100k(gzipped=False):
    """The 100 KB page (the fixture server's /big body), or its gzip form."""
    return support.big_body(BIG_SIZE, gzipped)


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
events { worker_connections 1024; }
http {
    access_log off;
    %(temp_paths)s
    gzip off;
    sendfile on;
    tcp_nodelay on;
    keepalive_requests 1000000;
    keepalive_timeout 60s;
    types { }
    server {
        listen 127.0.0.1:%(port)d%(listen_tls)s;
        %(tls)s
        root %(dir)s/www;
        location = /page-1k.html { default_type text/html; }
        location = /page-100k.txt {
            default_type text/plain;
            add_header Content-Encoding gzip;
        }
    }
}
"""

# The test suite's server certificate (for TLS_HOST, signed by its test CA)
# and key, in one file; no session resumption, so that a new connection
# makes a full handshake for every client.
NGINX_TLS = """ssl_certificate %(pem)s;
        ssl_certificate_key %(pem)s;
        ssl_session_cache off;
        ssl_session_tickets off;"""


class NginxServer(object):
    """nginx on 127.0.0.1 with a private configuration in a temp folder,
    serving the 1 KB plain page and the 100 KB page sent gzip-encoded;
    with `tls` it serves https with the test suite's certificate for
    TLS_HOST (clients must trust the test CA: support.trust_test_ca())."""
    name = 'nginx'

    def __init__(self, binary, tls=False):
        self.binary = binary
        self.tls = tls
        self.dir = tempfile.mkdtemp(prefix='crawlspan-bench-nginx-')
        self.proc = None

    def start(self):
        # Worker processes may run as another user: make the files readable.
        os.chmod(self.dir, 0o755)
        www = os.path.join(self.dir, 'www')
        os.mkdir(www)
        os.chmod(www, 0o755)
        for name, data in (('page-1k.html', PAGE_1K),
                           ('page-100k.txt', page_100k(True))):
            path = os.path.join(www, name)
            with open(path, 'wb') as f:
                f.write(data)
            os.chmod(path, 0o644)
        try:
            version = subprocess.Popen([self.binary, '-V'],
                                       stderr=subprocess.PIPE).communicate()[1]
            version = version.decode('latin-1')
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
        pem = os.path.join(support.TLS_DIR, support.TLS_CERTS['trusted'])
        with open(conf, 'w') as f:
            f.write(NGINX_CONF % {
                'dir': self.dir, 'port': self.port,
                'temp_paths': '\n    '.join(temp_paths),
                'listen_tls': ' ssl' if self.tls else '',
                'tls': NGINX_TLS % {'pem': pem} if self.tls else ''})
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
        if self.tls:
            base = 'https://%s:%d' % (support.TLS_HOST, self.port)
        else:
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
            self.stderr.close()
        shutil.rmtree(self.dir, ignore_errors=True)


PAGE_ROUTE = r"""
import argparse
import atexit
import binascii
body_1k = binascii.unhexlify(sys.stdin.readline().strip())
srv.route('/page-1k.html', lambda h, req: h.send_simple(
    200, body_1k, [('Content-Type', 'text/html')]))
"""


class FixturePages(FixtureChild):
    """The fixture server with the 1 KB page added, in a child process."""

    def __init__(self):
        FixtureChild.__init__(self, PAGE_ROUTE,
                              binascii.hexlify(PAGE_1K).decode('ascii'))

    def urls(self):
        return (self.base + '/page-1k.html',
                self.base + '/big?size=%d&gzip=1' % BIG_SIZE)


class TLSFixturePages(FixturePages):
    """The same over https (the suite's TLSFixtureServer; its URLs name
    TLS_HOST, and clients must trust the test CA)."""
    name = 'TLS fixture server (Python, child process)'
    server_class = 'TLSFixtureServer'
    scheme, host = 'https', support.TLS_HOST


def start_server(force_fixture, tls=False):
    """The loopback server with the two pages: nginx when one is found
    (unless force_fixture), else the fixture server; over TLS with `tls`."""
    binary = None if force_fixture else find_nginx()
    if binary:
        srv = NginxServer(binary, tls)
        try:
            return srv.start()
        except Exception as exc:
            print('nginx at %s failed to start (%s: %s); using the fixture '
                  'server' % (binary, exc, srv.failure_text()))
    return (TLSFixturePages() if tls else FixturePages()).start()


def server_line(srv):
    return 'server: %s%s%s' % (srv.name, ' (%s)' % srv.version if hasattr(srv, 'version') else '',
                               ', https' if srv.urls()[0].startswith('https') else '')


def add_server_option(parser):
    parser.add_argument('--fixture', action='store_true',
                        help='use the fixture server even if nginx is found')


# ---------------------------------------------------------------------------
# The GET rows: the call users make and referer=None, against the bare
# opener sending the same header table

# (row label, the module's statement)
GET_CALLS = [
    ('GetWrapper(url)', 'page = get(url)'),
    ('GetWrapper(url, None)', 'page = get(url, None)'),
]

# What GetWrapper does with the host, written in Python: the request on
# the client's opener and a copy of its header table, the body read, gzip
# decoded as the module decodes it.
BARE_GET = '\n'.join([
    'r = opener.open(Request(url, None, headers))',
    'page = r.read()',
    'if r.headers.get("Content-Encoding") == "gzip":',
    '    page = GzipFile(fileobj=MemoryStream(page)).read()'])


def get_namespace(url, call, store='test', keep='', profile=None):
    """The namespace of a GET row: a new client that has fetched `url`
    twice with the row's call, so that with the default referer its next
    request names the previous page (`url` itself), and the table the bare
    side sends: a copy of the client's as that call leaves it. Over https
    the client trusts the CA store `store` (STORES); with `keep` it keeps
    its connections (SetKeepAlive(True)); with `profile`, a (name,
    platform) pair, it sends that browser's requests (SetBrowserProfile)."""
    if url.startswith('https:'):
        use_store(store)            # before the client's first https request
    Crawlspan = load_crawlspan()[0]
    client = new_client(Crawlspan)
    if profile:
        client.SetBrowserProfile(*profile)
    if keep:
        client.SetKeepAlive(True)
    get = client.GetWrapper
    given = () if call == GET_CALLS[0][0] else (None,)
    for _ in range(2):
        get(url, *given)
    headers = dict(client.HeaderData)
    if headers.get('Referer') != (url if not given else None):
        raise SystemExit('%s: the client sends Referer %r' % (call, headers.get('Referer')))
    return {'get': get, 'url': url, 'opener': client.opener, 'headers': headers,
            'Request': urllib2.Request, 'GzipFile': gzip.GzipFile,
            'MemoryStream': MemoryStream}


def get_comparisons(srv):
    """The GET rows of a server: both pages, both calls."""
    url_1k, url_100k = srv.urls()
    scheme = url_1k.split(':')[0]
    pages = [('%s 1 KB plain' % scheme, url_1k, PAGE_1K),
             ('%s %d KB gzip' % (scheme, BIG_SIZE // 1024), url_100k, page_100k())]
    return [Comparison((label, call), get_namespace, (url, call), stmt, BARE_GET,
                       expected=expected)
            for label, url, expected in pages for call, stmt in GET_CALLS]
