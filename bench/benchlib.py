"""What the benchmarks share: loading the module, a client outside debug
mode, medians, and the test suite's fixture server run in a child process
(so that it does not share the benchmark's interpreter lock)."""

import os
import subprocess
import sys
import time

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
REPO_DIR = os.path.dirname(BENCH_DIR)
TESTS_DIR = os.path.join(REPO_DIR, 'tests')


def load_crawlspan():
    """The module from CRAWLSPAN_BUILD_DIR, else from sys.path (PYTHONPATH),
    else from build/; then the test support (which clears proxy settings)."""
    if os.environ.get('CRAWLSPAN_BUILD_DIR'):
        sys.path.insert(0, os.path.abspath(os.environ['CRAWLSPAN_BUILD_DIR']))
    try:
        import Crawlspan
    except ImportError:
        sys.path.insert(0, os.path.join(REPO_DIR, 'build'))
        import Crawlspan
    sys.path.insert(0, TESTS_DIR)
    import support
    return Crawlspan, support


def new_client(Crawlspan):
    """A client outside debug mode, whatever this script's arguments."""
    saved_argv = sys.argv
    sys.argv = ['bench']
    try:
        return Crawlspan.CrawlSpan()
    finally:
        sys.argv = saved_argv


def median(values):
    values = sorted(values)
    mid = len(values) // 2
    if len(values) % 2:
        return values[mid]
    return (values[mid - 1] + values[mid]) / 2.0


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


FIXTURE_CHILD = r"""
import sys
import support
srv = support.FixtureServer()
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
    path, serving until its stdin is closed. `setup` is code run on `srv`
    before it starts; `first_line` is written to the child's stdin first,
    if given."""
    name = 'fixture server (Python, child process)'

    def __init__(self, setup='', first_line=None):
        self.code = FIXTURE_CHILD % setup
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
            self.proc.stdin.write(self.first_line + '\n')
            self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line.strip().isdigit():
            self.stop()
            raise SystemExit('fixture server did not start')
        self.port = int(line)
        self.base = 'http://127.0.0.1:%d' % self.port
        return self

    def stop(self):
        end_process(self.proc, self.proc.stdin.close)
