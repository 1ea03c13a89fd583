"""Instruction counts under callgrind: each loop in a process of its own,
once with --few and once with --many operations, start-up cancelled by the
difference; and the rows of several sides, each counted and timed in one
run."""

from __future__ import print_function

import argparse
import gc
import os
import shutil
import subprocess
import sys
import tempfile
import threading

from .base import BENCH_DIR, load_crawlspan
from .rounds import digest, make_loop, setup_spec, time_sides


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
