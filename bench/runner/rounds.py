"""Loops and timed rounds, and the rows they run: a statement compiled into
a loop over a namespace (the way timeit builds its inner loop); several
loops calibrated to about the same time and run round by round in turns
whose order reverses every turn (ABBA); a comparison of the module's
statement with the bare host statement on one namespace, checked to give
the same result before anything is measured; and a side on another build,
timed in a child process."""

from __future__ import print_function

import gc
import hashlib
import itertools
import os
import subprocess
import sys
import time
import timeit

from .base import BENCH_DIR, end_process

# Wall clock and CPU clock (user + system of this process).
wall_clock = timeit.default_timer
cpu_clock = getattr(time, 'process_time', None) or time.clock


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


def setup_spec(function):
    """'module:function' for a setup function of a bench script or of this
    package, also when that script runs as __main__."""
    module = function.__module__
    if module == '__main__':
        module = os.path.splitext(os.path.basename(sys.modules[module].__file__))[0]
    return '%s:%s' % (module, function.__name__)
