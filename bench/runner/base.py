"""What every part of the runner uses: where things are, the test support
(which clears the proxy settings), the module and a client of it outside
debug mode, the heading a script prints, and the child processes' end."""

from __future__ import print_function

import os
import sys
import time

BENCH_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REPO_DIR = os.path.dirname(BENCH_DIR)
TESTS_DIR = os.path.join(REPO_DIR, 'tests')

sys.path.insert(0, TESTS_DIR)
import support                          # noqa: E402  (clears proxy settings)
from support import PY3, urllib, urllib2  # noqa: E402,F401

if PY3:
    from io import BytesIO as MemoryStream
else:
    from StringIO import StringIO as MemoryStream   # what the module uses on 2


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
