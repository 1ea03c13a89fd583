"""examples/crawl_dask.py on local Dask clusters of two worker processes:
every page arrives once, and a worker killed in the middle of the crawl
loses no page.

Runs under the system python3 (Debian's python3-distributed is for it):
started by another interpreter, it starts itself again under that one.
It installs python3-distributed with apt when it is missing, and builds the
module for that interpreter when no build of it is found (in
CRAWLSPAN_PY3_BUILD_DIR, else CRAWLSPAN_BUILD_DIR, else
<build dir>-system-python3, which it then makes).
"""

import os
import subprocess
import sys

SYSTEM_PYTHON3 = os.environ.get('CRAWLSPAN_DASK_PYTHON', '/usr/bin/python3')
TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
REPO_DIR = os.path.dirname(TESTS_DIR)
EXAMPLES_DIR = os.path.join(REPO_DIR, 'examples')
CRAWL_DASK = os.path.join(EXAMPLES_DIR, 'crawl_dask.py')


def under_system_python3():
    return os.path.realpath(sys.executable) == os.path.realpath(SYSTEM_PYTHON3)


if __name__ == '__main__' and not under_system_python3():
    sys.stdout.flush()
    os.execv(SYSTEM_PYTHON3, [SYSTEM_PYTHON3, os.path.abspath(__file__)] +
             sys.argv[1:])

import shutil                           # noqa: E402
import signal                           # noqa: E402
import unittest                         # noqa: E402

import test_crawl                       # noqa: E402
from crawl_site import wait_for         # noqa: E402


# ---------------------------------------------------------------------------
# What the tests need: Dask distributed and the module for this interpreter

def have_distributed():
    try:
        import distributed              # noqa: F401
        return True
    except ImportError:
        return False


def ensure_distributed():
    if have_distributed():
        return
    if os.geteuid() != 0:
        raise AssertionError('python3-distributed is missing: install it '
                             '(apt-get install python3-distributed, or '
                             '.ci/scale-deps.sh as root)')
    env = dict(os.environ, DEBIAN_FRONTEND='noninteractive')
    cmd = ['apt-get', 'install', '-y', '-q', 'python3-distributed']
    if subprocess.call(cmd, env=env) != 0:
        subprocess.check_call(['apt-get', 'update', '-q'], env=env)
        subprocess.check_call(cmd, env=env)
    import importlib
    importlib.invalidate_caches()
    if not have_distributed():
        raise AssertionError('python3-distributed installed, but %s does not '
                             'import it' % sys.executable)


def module_imports(build_dir):
    """Whether this interpreter imports Crawlspan from build_dir."""
    if not build_dir or not os.path.isdir(build_dir):
        return False
    code = ('import sys, Crawlspan; '
            'sys.exit(not Crawlspan.__file__.startswith(sys.argv[1]))')
    env = dict(os.environ, PYTHONPATH=build_dir)
    with open(os.devnull, 'w') as devnull:
        return subprocess.call([sys.executable, '-c', code,
                                os.path.abspath(build_dir)], env=env,
                               stdout=devnull, stderr=devnull) == 0


def module_build_dir():
    """A build folder holding the module for this interpreter, made when
    there is none."""
    explicit = os.environ.get('CRAWLSPAN_PY3_BUILD_DIR')
    if explicit:
        if not module_imports(explicit):
            raise AssertionError('CRAWLSPAN_PY3_BUILD_DIR=%s holds no module '
                                 'for %s' % (explicit, sys.executable))
        return explicit
    main_build = os.path.abspath(os.environ.get('CRAWLSPAN_BUILD_DIR') or
                                 os.path.join(REPO_DIR, 'build'))
    if module_imports(main_build):
        return main_build
    own = main_build.rstrip(os.sep) + '-system-python3'
    if not module_imports(own):
        subprocess.check_call(['cmake', '-S', REPO_DIR, '-B', own,
                               '-DPython_EXECUTABLE=' + sys.executable])
        subprocess.check_call(['cmake', '--build', own, '-j', '2'])
    if not module_imports(own):
        raise AssertionError('the module built in %s does not import under %s '
                             '(does this tree build for Python 3?)'
                             % (own, sys.executable))
    return own


BUILD = {}


def setUpModule():
    ensure_distributed()
    BUILD['dir'] = module_build_dir()


# ---------------------------------------------------------------------------

class DaskCrawlTest(test_crawl.CrawlTestBase, test_crawl.TwoSites):

    def crawl(self, args, **kw):
        kw.setdefault('script', CRAWL_DASK)
        kw.setdefault('build_dir', BUILD['dir'])
        return test_crawl.CrawlTestBase.crawl(self, args, **kw)

    def test_two_sites_local_cluster(self):
        # crawl_dask.py starts its own cluster of two worker processes.
        self.crawl_two_sites(2)

    def test_worker_killed_mid_crawl(self):
        from distributed import Client, LocalCluster
        if EXAMPLES_DIR not in sys.path:
            sys.path.insert(0, EXAMPLES_DIR)
        import crawl_dask

        pages = ['/p/%d' % i for i in range(1, 7)]
        graph = {'/': ['/gate'] + pages, '/gate/after': []}
        graph.update((p, []) for p in pages)
        site = self.site(graph)

        saved = os.environ.get('PYTHONPATH')
        os.environ['PYTHONPATH'] = os.pathsep.join(
            [BUILD['dir'], EXAMPLES_DIR] + [p for p in [saved] if p])
        self.addCleanup(restore_env, 'PYTHONPATH', saved)
        cluster = LocalCluster(n_workers=2, processes=True,
                               threads_per_worker=1, dashboard_address=None)
        self.addCleanup(cluster.close)
        client = Client(cluster)
        self.addCleanup(client.close)

        out = []
        runner = run_in_thread(lambda: out.append(test_crawl.run_crawl(
            ['--scheduler', cluster.scheduler_address, '--delay', '0',
             '--page-limit', '600', site.url('/')],
            script=CRAWL_DASK, build_dir=BUILD['dir'])))

        # The gate holds the worker that fetches it: kill that worker.
        self.assertTrue(site.gate_hit.wait(120), 'the gate was never fetched')
        fetching = client.run(crawl_dask.current_url)
        holder = [w for w, url in fetching.items() if url == site.url('/gate')]
        self.assertEqual(len(holder), 1, fetching)
        pid = client.run(os.getpid, workers=holder)[holder[0]]
        os.kill(pid, signal.SIGKILL)
        # Its batch runs again elsewhere and reaches the gate once more.
        self.assertTrue(wait_for(lambda: site.fetched().get('/gate') == 2, 120),
                        site.fetched())
        site.gate.set()
        runner.join(test_crawl.RUN_LIMIT)
        self.assertFalse(runner.is_alive(), 'the crawl did not end')
        self.assertEqual(len(out), 1, 'the crawl failed (see above)')
        folder, lines, secs = out[0]
        self.addCleanup(shutil.rmtree, folder, True)

        results = test_crawl.by_url(self, lines)
        want = ['/', '/gate', '/gate/after'] + pages
        self.assertEqual(dict((u, e['result']) for u, e in results.items()),
                         dict((site.url(p), 'page') for p in want))
        fetched = site.fetched()
        self.assertEqual(sorted(fetched), sorted(want))
        self.assertEqual(fetched['/gate'], 2)


def restore_env(name, value):
    if value is None:
        os.environ.pop(name, None)
    else:
        os.environ[name] = value


def run_in_thread(func):
    """func() in a daemon thread; an exception it raises is printed."""
    import threading
    import traceback

    def run():
        try:
            func()
        except Exception:
            traceback.print_exc()
    thread = threading.Thread(target=run)
    thread.daemon = True
    thread.start()
    return thread


if __name__ == '__main__':
    unittest.main()
