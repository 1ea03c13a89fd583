"""examples/crawl_dask.py on local Dask clusters of two worker processes:
the checks of test_crawl.py (the crawl's options, faults and output) run
against a cluster the tests share; a worker killed in the middle of the
crawl has its shard go on elsewhere, losing no page and fetching none
twice but the one it held; and the fetch children end with their worker,
with the driver that owns the cluster, and with the crawl.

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

import signal                           # noqa: E402
import unittest                         # noqa: E402

import test_crawl                       # noqa: E402
import crawl_site                       # noqa: E402
import support                          # noqa: E402
from crawl_site import wait_for         # noqa: E402
from support.paths import default_build_dir  # noqa: E402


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
                                 default_build_dir())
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
# Fetch children, found by their command line

def fetch_children():
    """{pid: parent pid} of the live fetch children of the crawler."""
    found = {}
    for name in os.listdir('/proc'):
        if not name.isdigit():
            continue
        try:
            with open('/proc/%s/cmdline' % name, 'rb') as f:
                cmdline = f.read().split(b'\0')
            with open('/proc/%s/stat' % name) as f:
                fields = f.read().rsplit(')', 1)[1].split()
        except (IOError, OSError):
            continue
        if b'crawlspan_crawl.child' in cmdline and fields[0] != 'Z':
            found[int(name)] = int(fields[1])
    return found


def descendants(pid):
    """The live processes under `pid`."""
    parents = {}
    for name in os.listdir('/proc'):
        if name.isdigit():
            try:
                with open('/proc/%s/stat' % name) as f:
                    fields = f.read().rsplit(')', 1)[1].split()
            except (IOError, OSError):
                continue
            if fields[0] != 'Z':
                parents[int(name)] = int(fields[1])
    found, grew = set(), True
    while grew:
        grew = False
        for child, parent in parents.items():
            if child not in found and (parent == pid or parent in found):
                found.add(child)
                grew = True
    return found


def alive(pids):
    return set(pids) & set(fetch_children())


# ---------------------------------------------------------------------------

class SharedCluster(object):
    """One local cluster of two worker processes for the tests of a class,
    which run crawl_dask.py against it with --scheduler."""

    @classmethod
    def setUpClass(cls):
        from distributed import Client, LocalCluster
        # The workers start with this process's module path (and the
        # environment's, for what they start themselves), and trust the
        # test CA.
        cls.saved_ca = os.environ.get('SSL_CERT_FILE')
        os.environ['SSL_CERT_FILE'] = support.TEST_CA
        cls.saved_path = os.environ.get('PYTHONPATH')
        cls.saved_sys_path = list(sys.path)
        sys.path[:0] = [BUILD['dir'], REPO_DIR]
        os.environ['PYTHONPATH'] = os.pathsep.join(
            [BUILD['dir'], REPO_DIR] +
            [p for p in [cls.saved_path] if p])
        cls.cluster = LocalCluster(n_workers=2, processes=True,
                                   threads_per_worker=1,
                                   dashboard_address=':0')
        cls.client = Client(cls.cluster)

    @classmethod
    def tearDownClass(cls):
        cls.client.close()
        cls.cluster.close()
        restore_env('PYTHONPATH', cls.saved_path)
        restore_env('SSL_CERT_FILE', cls.saved_ca)
        sys.path[:] = cls.saved_sys_path


class DaskCrawlBase(test_crawl.CrawlTestBase):
    script = CRAWL_DASK
    own_cluster = False

    @property
    def build_dir(self):
        return BUILD['dir']

    def start(self, args, *a, **kw):
        if not self.own_cluster and '--scheduler' not in args:
            args = ['--scheduler', self.cluster.scheduler_address] + list(args)
        return test_crawl.CrawlTestBase.start(self, args, *a, **kw)


class DaskCrawlTest(SharedCluster, DaskCrawlBase, test_crawl.TwoSites,
                    test_crawl.Statuses, test_crawl.Referers,
                    test_crawl.LargePages, test_crawl.OutputFolder,
                    test_crawl.Duplicates, test_crawl.Robots,
                    test_crawl.Resume, test_crawl.Redirects,
                    test_crawl.Sitemaps, test_crawl.Archives,
                    test_crawl.Profiles, test_crawl.Scope,
                    test_crawl.EndOfRun, test_crawl.Fetching):
    # The driver holds no page (the shards write them), but Dask's own
    # memory is more than the page the check compares with.
    CHECK_MEMORY = False
    WARC_FILES = 1                      # one shard, its fetch process that went first
    TOP_FILES = ['options.json', 'results.jsonl', 'shards']
    ONE_AT_A_TIME = ['--fetchers', '1', '--delay', '0']
    SPREAD = ['--fetchers', '6']
    KILLED_DRIVER_FINISHES_PAGE = True

    def test_two_sites(self):
        self.crawl_two_sites(2)

    def sites_of_two_shards(self, graph):
        """Two sites of the graph whose sites fall in different shards of
        the cluster's two."""
        tasks = crawl_dask_module()
        found = {}
        while len(found) < 2:
            site = self.site(dict(graph))
            found.setdefault(tasks.shard_of('%s:%d' % (support.HOST, site.port), 2),
                             site)
        return found[0], found[1]

    def test_worker_killed_mid_crawl(self):
        # Two sites in the two shards, linking to each other; the worker
        # of the gate's shard is killed while the gate holds a page: the
        # shard goes on on another worker from its database, the gate's
        # page is fetched again, nothing done before is, and every URL is
        # reported once.
        tasks = crawl_dask_module()
        pages = ['/p/%d' % i for i in range(1, 5)]
        a, b = self.sites_of_two_shards(dict((p, []) for p in pages))
        a.graph['/'] = ['/gate'] + pages + [b.url(p) for p in pages]
        a.graph['/gate/after'] = [b.url('/')]
        b.graph['/'] = [a.url(p) for p in pages]
        run = self.start(['--delay', '0', '--same-domain', '--depth', '3',
                          '--page-limit', '600', a.url('/')], quiet=False)
        self.assertTrue(a.gate_hit.wait(120), 'the gate was never fetched')
        # Everything but the gate's done and committed (what a shard did
        # since its last commit it does again).
        self.assertTrue(wait_for(lambda: len(run.lines()) == 9, 120), run.lines())
        gate_shard = tasks.shard_of('%s:%d' % (support.HOST, a.port), 2)
        holder = [w for w, shards in self.client.run(tasks.shards_here).items()
                  if gate_shard in shards]
        self.assertEqual(len(holder), 1, self.client.run(tasks.shards_here))
        pid = self.client.run(os.getpid, workers=holder)[holder[0]]
        children = self.client.run(tasks.fetch_children, workers=holder)[holder[0]]
        self.assertTrue(children)
        os.kill(pid, signal.SIGKILL)
        # Its fetch children end with it.
        self.assertTrue(wait_for(lambda: not alive(children), 60),
                        'the fetch children outlived their worker')
        # The shard goes on elsewhere and reaches the gate once more.
        if not wait_for(lambda: a.fetched().get('/gate') == 2, 120):
            a.gate.set()
            self.fail('the gate was not fetched again: %s; %s' % (
                a.fetched(), run.wait().console))
        a.gate.set()
        run.wait()
        self.assertEqual(run.status, 0, run.console)
        self.assertIn('shard %d went on from its database on another worker'
                      % gate_shard, run.console)
        results = test_crawl.by_url(self, run.lines())
        want = [a.url(p) for p in ['/', '/gate', '/gate/after'] + pages] + \
            [b.url(p) for p in ['/'] + pages]
        self.assertEqual(dict((u, e['result']) for u, e in results.items()),
                         dict((u, 'page') for u in want))
        for site in (a, b):
            fetched = self.pages_fetched(site)
            self.assertEqual(fetched.pop('/gate', 2), 2)
            self.assertEqual(set(fetched.values()), set([1]), fetched)

    def test_fetch_children_end_with_the_crawl(self):
        # The cluster outlives the crawl; the fetch children do not.
        site = self.site({'/': ['/a', '/b'], '/a': [], '/b': []})
        self.crawl(['--delay', '0', site.url('/')])
        workers = list(self.client.run(os.getpid).values())
        left = lambda: [p for w in workers for p in alive(descendants(w))]
        self.assertTrue(wait_for(lambda: not left(), 30), left())

    def test_interrupted_driver_stops_its_shards(self):
        # The cluster outlives the driver: its shards end, and their fetch
        # children with them.
        site = self.site({'/': ['/drip']})
        run = self.start(['--delay', '0', '--page-limit', '600',
                          site.url('/')])
        self.assertTrue(wait_for(lambda: site.fetched().get('/drip'), 120),
                        site.fetched())
        workers = list(self.client.run(os.getpid).values())
        left = lambda: [p for w in workers for p in alive(descendants(w))]
        self.assertTrue(left())
        run.proc.send_signal(signal.SIGINT)
        run.wait()
        self.assertEqual(run.status, 2, run.console)
        self.assertTrue(wait_for(lambda: not left(), 60),
                        'fetch children went on after the driver ended')
        self.assertTrue(wait_for(lambda: site.in_flight == 0, 30))


def crawl_dask_module():
    """crawlspan_crawl.dask_crawl, imported (for what Client.run asks)."""
    return test_crawl.crawl_package('dask_crawl')


class OwnClusterTest(DaskCrawlBase):
    """crawl_dask.py with the local cluster it starts itself: its fetch
    children end with it, whether it is interrupted or killed."""
    own_cluster = True

    def test_fetch_children_end_with_the_driver(self):
        for how in (signal.SIGINT, signal.SIGKILL):
            site = self.site({'/': ['/drip', '/drip2']},
                             {'/drip2': crawl_site.drip})
            run = self.start(['--workers', '2', '--delay', '0',
                              '--page-limit', '600', site.url('/')])
            if not wait_for(lambda: run.proc.poll() is not None or
                            site.in_flight == 2, 120) or \
                    run.proc.poll() is not None:
                run.proc.kill()
                self.fail('the crawl did not come to its pages: %s'
                          % run.wait().console)
            children = alive(descendants(run.proc.pid))
            self.assertEqual(len(children), 2, (how, fetch_children()))
            run.proc.send_signal(how)
            run.wait()
            self.assertEqual(run.status, 2 if how == signal.SIGINT else -how,
                             run.console)
            self.assertTrue(wait_for(lambda: not alive(children), 60),
                            (how, 'fetch children outlived the crawl'))
            self.assertTrue(wait_for(lambda: site.in_flight == 0, 30), how)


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
