"""examples/crawl.py against loopback sites, as a user runs it and as a
hostile site would try it: every URL fetched once, the result classes with
status, error and attempts, links in scope to a depth, the referer each
request carries, robots.txt, the pages on disk and the folder they go in,
large pages, resuming a crawl that stopped, the summary and exit statuses,
a stuck worker killed and replaced, the politeness delay.

The mixins below hold the checks; CrawlTest runs them with crawl.py, and
test_crawl_dask.py runs most of them again with crawl_dask.py."""

import collections
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

try:
    from urllib.parse import urljoin
except ImportError:
    from urlparse import urljoin

import crawl_site
import support
from crawl_site import (CrawlSite, DemoSite, big_page, big_page_route,
                        chunked_route, encoded_route, gzip_bomb, page_route,
                        redirect_route, status_route, text_route, wait_for)

# Under the sanitizers the address sanitizer's own memory (its shadow, the
# freed blocks it holds back) is in every process's peak: the memory
# bounds are the crawler's only without it.
SANITIZED = os.environ.get('CRAWLSPAN_SANITIZED') == '1'

REPO_DIR, BUILD_DIR = support.REPO_DIR, support.BUILD_DIR
EXAMPLES_DIR = os.path.join(REPO_DIR, 'examples')
CRAWL = os.path.join(EXAMPLES_DIR, 'crawl.py')

# A page normally takes milliseconds; the dripping page takes an hour.
PAGE_LIMIT = 10
RUN_LIMIT = 300
FIELDS = ['url', 'final_url', 'result', 'status', 'error', 'attempts',
          'bytes', 'file', 'content_type', 'links', 'depth', 'started',
          'seconds', 'links_dropped', 'nofollow_links', 'directives',
          'canonical']


def crawl_env(build_dir, extra=None):
    env = dict(os.environ)
    for name in list(env):
        if name.lower().endswith('_proxy'):
            del env[name]
    env['PYTHONPATH'] = os.pathsep.join(
        [build_dir] + [p for p in [env.get('PYTHONPATH')] if p])
    env['PYTHONDONTWRITEBYTECODE'] = '1'
    env.update(extra or {})
    return env


class Run(object):
    """A crawl started in the background: its process, console and folder."""

    def __init__(self, args, out, script=CRAWL, build_dir=BUILD_DIR, env=None,
                 launcher=()):
        self.out = out
        self.start = time.time()
        # The console goes to a file: a pipe nobody reads could fill up.
        self.console_file = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(
            [sys.executable] + list(launcher) + [script, '--out', out] +
            list(args), stdout=self.console_file,
            stderr=subprocess.STDOUT, env=crawl_env(build_dir, env))

    def wait(self, limit=RUN_LIMIT):
        deadline = self.start + limit
        while self.proc.poll() is None and time.time() < deadline:
            time.sleep(0.05)
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.secs = time.time() - self.start
        self.console_file.seek(0)
        self.console = self.console_file.read().decode('utf-8', 'replace')
        self.console_file.close()
        self.status = self.proc.returncode
        return self

    def lines(self, name='results.jsonl'):
        """The lines of a file of the folder, parsed (every one must be
        whole JSON)."""
        path = os.path.join(self.out, name)
        if not os.path.exists(path):
            return []
        with open(path, 'rb') as f:
            data = f.read().decode('utf-8')
        assert data == '' or data.endswith('\n'), 'a torn line in %s' % name
        return [json.loads(line, object_pairs_hook=collections.OrderedDict)
                for line in data.splitlines()]


def new_folder(test):
    """A folder for a crawl's output (not made yet), gone after the test."""
    top = tempfile.mkdtemp(prefix='crawlspan-crawl-')
    test.addCleanup(shutil.rmtree, top, True)
    return os.path.join(top, 'out')


def by_url(test, lines):
    """Results keyed by URL, failing on a URL reported twice."""
    results = {}
    for entry in lines:
        test.assertNotIn(entry['url'], results, 'reported twice: %s' % entry)
        results[entry['url']] = entry
    return results


def profile_headers(build_dir, profile, user_agent=None):
    """The header table of a client made with the crawl's settings."""
    code = ('import sys, json; sys.path.insert(0, sys.argv[1]); '
            'from crawlspan_crawl import fetch; import Crawlspan; '
            's = {"profile": fetch.parse_profile(sys.argv[2]), '
            '"user_agent": sys.argv[3] or None, "attempts": 1, "timeout": 5, '
            '"backoff": 0, "retry_after": 0}; '
            'c = fetch.new_client(Crawlspan, s); '
            'print(json.dumps(dict(c.HeaderData)))')
    out = subprocess.check_output(
        [sys.executable, '-c', code, REPO_DIR, profile, user_agent or ''],
        env=crawl_env(build_dir))
    return json.loads(out.decode('utf-8'))


def crawl_package(name):
    """A module of the crawlspan_crawl package, imported from the tree."""
    if REPO_DIR not in sys.path:
        sys.path.insert(0, REPO_DIR)
    import importlib
    return importlib.import_module('crawlspan_crawl.' + name)


def gzip_bytes(data):
    c = zlib.compressobj(9, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
    return c.compress(data) + c.flush()


def refused_url():
    """A loopback URL whose port is bound and not listening: a connection
    to it is refused for as long as the socket is open."""
    sock = socket.socket()
    sock.bind((support.HOST, 0))
    return sock, 'http://%s:%d/refused' % sock.getsockname()


class CrawlTestBase(unittest.TestCase):
    script = CRAWL

    @property
    def build_dir(self):
        return BUILD_DIR

    def start(self, args, out=None, env=None, launcher=(), quiet=True):
        out = out or new_folder(self)
        return Run((['--quiet'] if quiet else []) + list(args), out,
                   self.script, self.build_dir, env, launcher)

    def run_crawl(self, args, out=None, expect=0, **kw):
        """A crawl to its end, which must end with the status `expect`."""
        run = self.start(args, out, **kw).wait()
        self.assertEqual(run.status, expect, 'crawl ended with %s after '
                         '%.0f s; its console:\n%s'
                         % (run.status, run.secs, run.console))
        return run

    def crawl(self, args, **kw):
        """(output folder, results by URL, seconds) of a crawl that must
        end with 0."""
        run = self.run_crawl(args, **kw)
        return run.out, by_url(self, run.lines()), run.secs

    def site(self, graph=None, routes=None, **kw):
        site = CrawlSite(graph, routes, **kw).start()
        self.addCleanup(site.stop)
        return site

    def results_of(self, results, site):
        """{path: result} of a crawl of one site."""
        n = len(site.base)
        return dict((u[n:], e['result']) for u, e in results.items())

    def pages_fetched(self, site):
        """What the site served, robots.txt aside."""
        counts = site.fetched()
        counts.pop('/robots.txt', None)
        return counts


# ---------------------------------------------------------------------------

class TwoSites(object):
    """The test site and the demo site crawled together, and what such a
    crawl must give, for the crawlers of one machine and of many."""

    def crawl_two_sites(self, workers):
        site = self.site()
        demo = DemoSite().start()
        self.addCleanup(demo.stop)
        seeds = os.path.join(tempfile.mkdtemp(prefix='crawlspan-seeds-'), 'seeds')
        self.addCleanup(shutil.rmtree, os.path.dirname(seeds), True)
        with open(seeds, 'w') as f:
            f.write('# the demo site\n%s\n\n' % demo.url('/'))
        out, results, secs = self.crawl(
            ['--workers', str(workers), '--delay', '0', '--depth', '3',
             '--page-limit', str(PAGE_LIMIT), '--attempts', '2',
             '--timeout', '5', '--seeds', seeds, site.url('/')])
        self.check_two_sites(site, demo, out, results, secs)

    def check_two_sites(self, site, demo, out, results, secs):
        # (path, result, final path or None, status); depth 3 ends the /a
        # chain at /a/1/2; /new/next comes from a redirected page, resolved
        # against the URL it was redirected to; the text page's markup is
        # no link.
        expected = [
            ('/', 'page', '/', 200), ('/a', 'page', '/a', 200),
            ('/b', 'page', '/b', 200), ('/c', 'page', '/c', 200),
            ('/a/1', 'page', '/a/1', 200), ('/a/1/2', 'page', '/a/1/2', 200),
            ('/notes.txt', 'page', '/notes.txt', 200),
            ('/moved', 'redirect', '/new/landing', 301),
            ('/new/landing', 'page', '/new/landing', 200),
            ('/new/next', 'page', '/new/next', 200),
            ('/gzip-broken', 'error', '/gzip-broken', 200),
            ('/missing', 'failed', '/missing', 404),
            ('/drip', 'timeout', None, None),
        ]
        demo_pages = ['/', '/about', '/news', '/gzip', '/login', '/account']
        want = dict((site.url(p), (r, f and site.url(f), s))
                    for p, r, f, s in expected)
        want.update((demo.url(p), ('page', demo.url(p), 200))
                    for p in demo_pages)
        want[demo.url('/old')] = ('redirect', demo.url('/about'), 301)
        self.assertEqual(dict((u, (e['result'], e['final_url'], e['status']))
                              for u, e in results.items()), want)
        for entry in results.values():
            self.assertEqual(list(entry), FIELDS)
            # One attempt each: the 404 is not retried; the page limit
            # struck before the client could say.
            self.assertEqual(entry['attempts'],
                             None if entry['result'] == 'timeout' else 1)
            self.assertEqual(entry['error'] is None,
                             entry['result'] in ('page', 'redirect'), entry)
        self.assertTrue(results[site.url('/missing')]['error'].startswith(
            'HTTPError: HTTP Error 404'), results[site.url('/missing')])

        # On the wire: each URL once (/new/landing through the redirect
        # only), robots.txt once, no off-site request.
        counts = dict((p, 1) for p, _, _, _ in expected)
        counts.update({'/robots.txt': 1})
        self.assertEqual(site.fetched(), counts)
        # Seeds go without a referer, links with the page they were found
        # on (the redirected request keeps the referer of the first).
        linked_from = {}
        for page, links in crawl_site.GRAPH.items():
            for href in links:
                target = urljoin(site.url(page), href).split('#')[0]
                linked_from.setdefault(target, set()).add(site.url(page))
        linked_from[site.url('/')] = set([None])
        linked_from[site.url('/robots.txt')] = set([None])
        linked_from[site.url('/new/landing')] = set([site.url('/')])
        for path, referers in site.referers.items():
            self.assertTrue(set(referers) <= linked_from[site.url(path)],
                            (path, referers))

        # The stuck page cost the page limit, not the hour it drips.
        drip = results[site.url('/drip')]
        self.assertGreaterEqual(drip['seconds'], PAGE_LIMIT)
        self.assertLess(secs, crawl_site.DRIP_SECONDS / 10)

        # Pages on disk under hashed names, as served (decoded when gzip).
        files = set()
        for url, entry in results.items():
            if entry['result'] != 'page':
                self.assertEqual((entry['file'], entry['bytes']), (None, 0))
                continue
            self.assertRegex(entry['file'], r'^pages/[0-9a-f]{40}\.(html|txt)$')
            with open(os.path.join(out, entry['file']), 'rb') as f:
                body = f.read()
            self.assertEqual(len(body), entry['bytes'])
            files.add(entry['file'])
            if url == site.url('/a'):
                self.assertEqual(body, crawl_site.html(
                    'page /a', crawl_site.GRAPH['/a']).encode('ascii'))
            if url == demo.url('/gzip'):
                self.assertIn(b'<title>Compressed page</title>', body)
        self.assertEqual(sorted(os.listdir(os.path.join(out, 'pages'))),
                         sorted(f[len('pages/'):] for f in files))


class Statuses(object):
    """What each result line says about its URL: status, error, attempts,
    with the polite retry policy."""

    def test_status_error_attempts(self):
        sock, refused = refused_url()
        self.addCleanup(sock.close)
        paths = ['/flaky', '/down', '/busy', '/gone', '/missing']
        site = self.site({'/': paths + [refused]}, {
            '/flaky': status_route(503, 503, 200),
            '/down': status_route(500),
            '/busy': status_route(429, 200, headers=[('Retry-After', '1')]),
            '/gone': status_route(410)})
        out, results, secs = self.crawl(
            ['--attempts', '3', '--backoff', '0', '--retry-after', '5',
             '--delay', '0', '--workers', '3', '--same-domain',
             '--ignore-robots',
             site.url('/')])
        # url -> (result, status, attempts, error starts with, requests)
        want = {
            site.url('/'): ('page', 200, 1, None, 1),
            site.url('/flaky'): ('page', 200, 3, None, 3),
            site.url('/down'): ('failed', 500, 3, 'HTTPError: HTTP Error 500', 3),
            site.url('/busy'): ('page', 200, 2, None, 2),
            site.url('/gone'): ('failed', 410, 1, 'HTTPError: HTTP Error 410', 1),
            site.url('/missing'): ('failed', 404, 1, 'HTTPError: HTTP Error 404', 1),
            refused: ('failed', None, 3, 'URLError: ', None),
        }
        counts = self.pages_fetched(site)
        got = {}
        for url, e in results.items():
            error = e['error'] and want[url][3] and \
                e['error'][:len(want[url][3])]
            got[url] = (e['result'], e['status'], e['attempts'], error,
                        counts.get(url[len(site.base):]))
        self.assertEqual(got, want)
        # The 429 asked for a second's pause; the retries of the others
        # had no backoff to wait.
        busy = [r.time for r in site.requests('/busy')]
        self.assertGreaterEqual(busy[1] - busy[0], 0.95)


class Referers(object):
    """The referer a request carries: the linking page's address without
    its fragment, and none from an https page to an http URL."""

    def test_referer_rules(self):
        plain = self.site({'/plain': ['/plain2'], '/plain2': [],
                           '/landing': []})
        # The same host name as the https site (--same-domain).
        plain_url = 'http://localhost:%d' % plain.port
        secure = self.site({
            '/': ['/login', '/to-plain', '/next?q=1#frag', plain_url + '/plain'],
            '/home': ['/after'], '/after': [], '/next': []}, {
            '/login': redirect_route('/home#access_token=secret'),
            '/to-plain': redirect_route(plain_url + '/landing')}, tls=True)
        self.crawl(['--same-domain', '--delay', '0', '--workers', '2',
                    secure.url('/')], env={'SSL_CERT_FILE': support.TEST_CA})
        self.assertEqual(secure.referers, {
            '/robots.txt': [None], '/': [None],
            '/login': [secure.url('/')], '/home': [secure.url('/')],
            '/to-plain': [secure.url('/')], '/next': [secure.url('/')],
            # The page reached through a redirect, named without the
            # fragment of the address it was redirected to.
            '/after': [secure.url('/home')]})
        self.assertEqual(plain.referers, {
            '/robots.txt': [None],
            # From the https page: straight, and through an https redirect.
            '/plain': [None], '/landing': [None],
            '/plain2': [plain_url + '/plain']})


class LargePages(object):
    """Pages up to --max-bytes are kept whole; a larger one is recorded as
    "too_big" and not kept."""
    BIG = 64 << 20
    TOO_BIG = 80 << 20
    CHECK_MEMORY = not SANITIZED

    def test_large_pages(self):
        site = self.site({'/': ['/big', '/too-big'], '/after-big': [],
                          '/after-too-big': []}, {
            '/big': big_page_route(self.BIG, '/after-big'),
            '/too-big': big_page_route(self.TOO_BIG, '/after-too-big')})
        run = self.run_crawl(['--max-bytes', '70M', '--delay', '0',
                              '--workers', '2', '--page-limit', '120',
                              site.url('/')])
        results = by_url(self, run.lines())
        self.assertEqual(self.results_of(results, site), {
            '/': 'page', '/big': 'page', '/too-big': 'too_big',
            '/after-big': 'page'})
        big, too_big = results[site.url('/big')], results[site.url('/too-big')]
        self.assertEqual(big['bytes'], self.BIG)
        with open(os.path.join(run.out, big['file']), 'rb') as f:
            self.assertEqual(hashlib.sha1(f.read()).hexdigest(),
                             hashlib.sha1(big_page(self.BIG, '/after-big'))
                             .hexdigest())
        self.assertEqual((too_big['bytes'], too_big['file'], too_big['links']),
                         (self.TOO_BIG, None, 0))
        self.assertEqual(len(os.listdir(os.path.join(run.out, 'pages'))), 3)
        if self.CHECK_MEMORY:
            # The parent never holds a page: its peak stays below one.
            peak = float(re.search(r'peak memory ([\d.]+) MB',
                                   run.console).group(1))
            self.assertLess(peak, self.BIG / float(1 << 20))


class OutputFolder(object):
    """The folder is the crawl's own: made private, never followed through
    a link, and never overwritten without --resume."""
    WARC_FILES = 1                      # one worker fetched both pages
    TOP_FILES = ['crawl.db', 'options.json', 'results.jsonl']

    def folder_cases(self):
        """(name, make(folder, outside), resume, message): each must be
        refused with the status 1, nothing in it or outside changed."""
        def results(folder, outside):
            os.mkdir(folder, 0o700)
            with open(os.path.join(folder, 'results.jsonl'), 'w') as f:
                f.write('{"url": "http://earlier/"}\n')

        def link(folder, outside):
            os.symlink(outside, folder)

        def open_folder(folder, outside):
            os.mkdir(folder)
            os.chmod(folder, 0o777)

        def pages_link(folder, outside):
            os.mkdir(folder, 0o700)
            os.symlink(outside, os.path.join(folder, 'pages'))

        def results_link(folder, outside):
            os.mkdir(folder, 0o700)
            os.symlink(os.path.join(outside, 'victim'),
                       os.path.join(folder, 'results.jsonl'))

        def other_user(folder, outside):
            os.mkdir(folder, 0o700)
            os.chown(folder, 65534, 65534)

        cases = [('results', results, False, 'holds the results of a crawl'),
                 ('link', link, False, 'is a symbolic link'),
                 ('open', open_folder, True, 'writable by group or others'),
                 ('pages link', pages_link, True, 'is a symbolic link'),
                 ('results link', results_link, True, 'a symbolic link')]
        if os.geteuid() == 0:
            cases.append(('other user', other_user, True,
                          'belongs to another user'))
        return cases

    def snapshot(self, top):
        found = {}
        for root, dirs, files in os.walk(top):
            for name in dirs + files:
                path = os.path.join(root, name)
                st = os.lstat(path)
                found[path] = (st.st_mode, st.st_size, st.st_mtime)
        return found

    def test_folders_refused(self):
        site = self.site({'/': []})
        for name, make, resume, message in self.folder_cases():
            top = tempfile.mkdtemp(prefix='crawlspan-folder-')
            self.addCleanup(shutil.rmtree, top, True)
            folder, outside = os.path.join(top, 'out'), os.path.join(top, 'x')
            os.mkdir(outside, 0o700)
            with open(os.path.join(outside, 'victim'), 'w') as f:
                f.write('keep me\n')
            make(folder, outside)
            before = self.snapshot(top)
            run = self.start((['--resume'] if resume else []) +
                             [site.url('/')], out=folder).wait()
            self.assertEqual(run.status, 1, (name, run.console))
            self.assertIn(message, run.console, name)
            self.assertEqual(self.snapshot(top), before, name)
        self.assertEqual(site.fetched(), {})

    def test_planted_link_not_followed(self):
        site = self.site({'/': []})
        top = tempfile.mkdtemp(prefix='crawlspan-folder-')
        self.addCleanup(shutil.rmtree, top, True)
        folder = os.path.join(top, 'out')
        victim = os.path.join(top, 'victim')
        with open(victim, 'w') as f:
            f.write('keep me\n')
        # The seed's page file, planted as a link to the victim.
        os.makedirs(os.path.join(folder, 'pages'), 0o700)
        os.chmod(folder, 0o700)
        name = crawl_package('output').page_name(site.url('/'),
                                        'text/html; charset=utf-8')
        os.symlink(victim, os.path.join(folder, 'pages', name))
        run = self.run_crawl(['--resume', site.url('/')], out=folder)
        with open(victim) as f:
            self.assertEqual(f.read(), 'keep me\n')
        page = os.path.join(folder, 'pages', name)
        self.assertTrue(stat.S_ISREG(os.lstat(page).st_mode))
        with open(page, 'rb') as f:
            self.assertEqual(f.read(), crawl_site.html('page /', []).encode())
        self.assertEqual(run.lines()[0]['file'], 'pages/' + name)

    def test_new_folder_private(self):
        site = self.site({'/': ['/a'], '/a': []})
        top = tempfile.mkdtemp(prefix='crawlspan-folder-')
        self.addCleanup(shutil.rmtree, top, True)
        folder = os.path.join(top, 'deeper', 'out')
        self.run_crawl(['--delay', '0', '--warc', site.url('/')], out=folder)
        self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700)
        for path, (mode, _, _) in self.snapshot(folder).items():
            self.assertEqual(stat.S_IMODE(mode), 0o700 if stat.S_ISDIR(mode)
                             else 0o600, path)
        self.assertEqual(sorted(n for n in os.listdir(folder)
                                if n not in ('pages', 'warc')), self.TOP_FILES)
        self.assertEqual(len(os.listdir(os.path.join(folder, 'pages'))), 2)
        self.assertEqual(len(os.listdir(os.path.join(folder, 'warc'))),
                         self.WARC_FILES)


class Duplicates(object):
    """One URL is fetched once, however it is written, and one that a
    redirect leads to is fetched once too."""
    # One request at a time: the redirect is known before its target
    # comes up.
    ONE_AT_A_TIME = ['--workers', '1', '--delay', '0']

    def test_duplicates(self):
        site = self.site({
            '/': ['/moved', '/~/x', '/%7e/x', '/%7E/x', '/a/./b/../../~/x',
                  'sub/../~/x', '/%7E/x#f', '/target', '/c/%41', '/c/A',
                  '/d%2fe', '/d%2Fe', '/a/..'],
            '/~/x': [], '/target': [], '/c/A': [], '/d%2Fe': []},
            {'/moved': redirect_route('/target')})
        out, results, secs = self.crawl(self.ONE_AT_A_TIME + [site.url('/')])
        self.assertEqual(self.results_of(results, site), {
            '/': 'page', '/moved': 'redirect', '/target': 'page', '/~/x': 'page',
            '/c/A': 'page', '/d%2Fe': 'page'})
        self.assertEqual(results[site.url('/moved')]['final_url'],
                         site.url('/target'))
        self.assertEqual(self.pages_fetched(site), {
            '/': 1, '/moved': 1, '/target': 1, '/~/x': 1, '/c/A': 1,
            '/d%2Fe': 1})


class Robots(object):
    """robots.txt: read once per site for the crawl's user agent, its
    Crawl-delay, and --ignore-robots."""
    ROBOTS = ('User-agent: probebot\nDisallow: /bot-only\nCrawl-delay: 1\n\n'
              'User-agent: *\nDisallow: /private\n')

    def robots_site(self, robots):
        graph = {'/': ['/private/1', '/bot-only', '/open'],
                 '/private/1': [], '/bot-only': [], '/open': []}
        return self.site(graph, {'/robots.txt': robots})

    def test_robots(self):
        # (extra arguments, disallowed, robots.txt requests)
        cases = [([], ['/private/1'], 1),
                 (['--user-agent', 'ProbeBot/1.0'], ['/bot-only'], 1),
                 (['--ignore-robots'], [], 0)]
        for args, disallowed, reads in cases:
            site = self.robots_site(text_route(self.ROBOTS))
            out, results, secs = self.crawl(
                ['--delay', '0', '--workers', '3', site.url('/')] + args)
            want = dict((p, 'page') for p in ['/', '/private/1', '/bot-only',
                                              '/open'])
            want.update((p, 'robots') for p in disallowed)
            self.assertEqual(self.results_of(results, site), want, args)
            fetched = site.fetched()
            self.assertEqual(fetched.pop('/robots.txt', 0), reads, args)
            self.assertEqual(fetched, dict((p, 1) for p, r in want.items()
                                           if r == 'page'), args)
            for path in disallowed:
                entry = results[site.url(path)]
                self.assertEqual((entry['status'], entry['attempts'],
                                  entry['file']), (None, 0, None))
            if '--user-agent' in args:
                # Crawl-delay 1 for this agent: one request at a time, the
                # starts at least a second apart.
                self.assertEqual(site.most_in_flight, 1)
                starts = sorted(e['started'] for e in results.values()
                                if e['result'] == 'page')
                gaps = [b - a for a, b in zip(starts, starts[1:])]
                self.assertGreaterEqual(min(gaps), 1.0, gaps)

    def test_robots_past_500k(self):
        # The first 500 KiB of a longer robots.txt count: of one read whole,
        # as sent or gzip-coded, and of one the byte cap ended (what was
        # read of it, decoded).
        text = (self.ROBOTS + '#' * (600 << 10) + '\nDisallow: /open\n'
                ).encode('ascii')
        gzipped = encoded_route(gzip_bytes(text), 'gzip', 'text/plain')
        for route, args in [(text_route(text), []), (gzipped, []),
                            (gzipped, ['--max-bytes', '550k'])]:
            site = self.robots_site(route)
            out, results, secs = self.crawl(['--delay', '0', site.url('/')]
                                            + args)
            self.assertEqual(self.results_of(results, site), {
                '/': 'page', '/private/1': 'robots', '/bot-only': 'page',
                '/open': 'page'}, args)

    def test_robots_lines_that_cannot_be_read(self):
        # Lines the crawl cannot read are skipped, one by one: the rules
        # around them hold, and the fractional Crawl-delay is honoured.
        nines = b'9' * 400
        robots = (b'User-agent: otherbot\nCrawl-delay: %s\nDisallow: /\n\n'
                  b'User-agent: *\nCrawl-delay: \xc2\xb2\nRequest-rate: 1/0\n'
                  b'Crawl-delay: 1e400\nCrawl-delay: nan\n'
                  b'Disallow: /private\n\x00\xff garbage \x80\n'
                  b'Crawl-delay: 0.05\nCrawl-delay: %s\nAllow: /private/open\n'
                  % (nines, nines))
        site = self.robots_site(text_route(robots))
        site.graph['/'] = site.graph['/'] + ['/p/%d' % i for i in range(6)] + \
            ['/private/open']
        site.graph.update(('/p/%d' % i, []) for i in range(6))
        site.graph['/private/open'] = []
        out, results, secs = self.crawl(['--delay', '0', '--workers', '4',
                                         site.url('/')])
        want = dict((p, 'page') for p in site.graph)
        want['/private/1'] = 'robots'
        self.assertEqual(self.results_of(results, site), want)
        # 50 ms between starts, one request at a time. (The starts as the
        # crawl's workers took them: the server's arrival times carry the
        # loopback's own jitter, which may bring two of them nearer.)
        self.assertEqual(site.most_in_flight, 1)
        starts = sorted(e['started'] for e in results.values()
                        if e['result'] == 'page')
        gaps = [b - a for a, b in zip(starts, starts[1:])]
        self.assertGreaterEqual(min(gaps), 0.05 - 1e-6, gaps)

    def test_robots_unreadable(self):
        # A robots.txt that cannot be read (5xx) keeps the site closed; one
        # that does not exist (404, or 401/403: see the rules) does not.
        site = self.robots_site(status_route(503))
        out, results, secs = self.crawl(['--delay', '0', '--backoff', '0',
                                         '--attempts', '2', site.url('/')])
        self.assertEqual(self.results_of(results, site), {'/': 'robots'})
        self.assertIn('503', results[site.url('/')]['error'])
        self.assertEqual(site.fetched(), {'/robots.txt': 2})


class Resume(object):
    """--resume: a crawl stopped by --max-pages, by SIGINT or SIGKILL, or
    cut in the middle of a line goes on where it was, every URL once."""
    # A worker for every URL (none is sent ahead to the one the gate
    # holds).
    SPREAD = ['--workers', '6']
    # Whether a crawl's own workers may record a page after its driver was
    # killed (a Dask shard until it learns the driver is gone).
    KILLED_DRIVER_FINISHES_PAGE = False

    def pages_graph(self, n=6):
        pages = ['/p/%d' % i for i in range(1, n + 1)]
        graph = {'/': pages}
        graph.update((p, []) for p in pages)
        return graph

    def test_resume_after_max_pages(self):
        site = self.site(self.pages_graph())
        out = new_folder(self)
        first = self.run_crawl(['--max-pages', '3', '--workers', '1',
                                '--delay', '0', site.url('/')], out=out)
        first_lines = first.lines()
        self.assertEqual(len(first_lines), 3)
        self.assertIn('4 left in the frontier', first.console)
        second = self.run_crawl(['--resume', '--workers', '2', '--delay',
                                 '0'], out=out)
        lines = second.lines()
        self.assertEqual(lines[:3], first_lines)        # only new lines
        self.assertEqual(sorted(self.results_of(by_url(self, lines), site)),
                         sorted(self.pages_graph()))
        self.assertEqual(self.pages_fetched(site),
                         dict((p, 1) for p in self.pages_graph()))
        self.assertIn('0 left in the frontier', second.console)
        # A resumed crawl with nothing left ends at once.
        third = self.run_crawl(['--resume'], out=out)
        self.assertEqual(third.lines(), lines)

    def test_resume_after_interruption(self):
        for how in (signal.SIGINT, signal.SIGTERM, signal.SIGKILL):
            graph = self.pages_graph(4)
            graph['/'] = ['/gate'] + graph['/']
            graph['/gate/after'] = []
            site = self.site(graph)
            run = self.start(self.SPREAD + ['--delay', '0', site.url('/')],
                             quiet=False)
            # Everything but the gate done: stop the crawl there.
            self.assertTrue(wait_for(lambda: len(run.lines()) == 5, 120),
                            run.lines())
            self.assertTrue(site.gate_hit.wait(60))
            run.proc.send_signal(how)
            run.wait()
            self.assertEqual(run.status, -how if how == signal.SIGKILL else 2,
                             run.console)
            if how != signal.SIGKILL:
                self.assertIn('crawl: interrupted:', run.console)
                self.assertIn('1 left in the frontier', run.console)
            site.gate.set()
            again = self.run_crawl(['--resume', '--delay', '0'], out=run.out)
            results = by_url(self, again.lines())
            self.assertEqual(sorted(self.results_of(results, site)),
                             sorted(list(graph) + ['/gate']), how)
            fetched = self.pages_fetched(site)
            gate = fetched.pop('/gate')
            if how == signal.SIGKILL and self.KILLED_DRIVER_FINISHES_PAGE:
                self.assertIn(gate, (1, 2))
            else:
                self.assertEqual(gate, 2)
            self.assertEqual(fetched, dict((p, 1) for p in graph
                                           if p != '/gate'))

    def test_resume_keeps_the_options(self):
        # The first run's options hold for its resumption; one given again
        # replaces the stored one, and says so.
        graph = {'/': ['/logout', '/a', '/b'], '/a': ['/a/deep'], '/b': [],
                 '/a/deep': [], '/logout': []}
        site = self.site(graph)
        first = new_folder(self)
        self.run_crawl(['--max-pages', '1', '--depth', '1', '--exclude',
                        '/logout', '--delay', '0', '--profile', 'firefox/linux',
                        site.url('/')], out=first)
        second = os.path.join(os.path.dirname(first), 'second')
        shutil.copytree(first, second, symlinks=True)
        again = self.run_crawl(['--resume'], out=first, quiet=False)
        self.assertEqual(sorted(self.results_of(by_url(self, again.lines()),
                                                site)), ['/', '/a', '/b'])
        firefox = profile_headers(self.build_dir, 'firefox/linux')
        self.assertEqual(set(r.user_agent for r in site.requests()),
                         set([firefox['User-Agent']]))
        self.assertNotIn('replaces', again.console)
        deeper = self.run_crawl(['--resume', '--depth', '2'], out=second,
                                quiet=False)
        self.assertIn('--depth 2 replaces the earlier 1', deeper.console)
        self.assertEqual(sorted(self.results_of(by_url(self, deeper.lines()),
                                                site)), ['/', '/a', '/a/deep', '/b'])
        self.assertNotIn('/logout', site.fetched())

    def test_resume_skips_lines_of_another_shape(self):
        site = self.site(self.pages_graph(3))
        out = new_folder(self)
        self.run_crawl(['--max-pages', '2', '--workers', '1', '--delay', '0',
                        site.url('/')], out=out)
        odd = [b'[1, 2]', b'"text"', b'{"url": 5}', b'{"url": ["x"]}',
               b'{"url": "http://127.0.0.1:1/x", "final_url": {"a": 1}}',
               b'null', b'3']
        for name in os.listdir(out):
            if name.endswith('.jsonl'):
                with open(os.path.join(out, name), 'ab') as f:
                    f.write(b'\n'.join(odd) + b'\n')
        again = self.run_crawl(['--resume'], out=out, quiet=False)
        self.assertIn('skipping a line of another shape', again.console)
        self.assertNotIn('Traceback', again.console)
        results = [e for e in again.lines() if isinstance(e, dict) and
                   isinstance(e.get('url'), (str, type(u''))) and
                   e['url'].startswith(site.base)]
        self.assertEqual(sorted(self.results_of(by_url(self, results), site)),
                         sorted(self.pages_graph(3)))

    def test_resume_repairs_torn_lines(self):
        site = self.site(self.pages_graph(3))
        out = new_folder(self)
        first = self.run_crawl(['--max-pages', '2', '--workers', '1',
                                '--delay', '0', site.url('/')], out=out)
        first_lines = first.lines()
        with open(os.path.join(out, 'results.jsonl'), 'ab') as f:
            f.write(b'{"url": "http://127.0.0.1:1/torn", "resu')
        again = self.run_crawl(['--resume', '--delay', '0'], out=out,
                               quiet=False)
        self.assertIn('dropping a torn last line', again.console)
        lines = again.lines()           # all whole: checked by lines()
        self.assertEqual(lines[:2], first_lines)
        self.assertEqual(sorted(self.results_of(by_url(self, lines), site)),
                         sorted(self.pages_graph(3)))


class Redirects(object):
    """A redirect is one hop, judged as a link is: its target is fetched
    only when in scope and allowed by its own site's robots.txt."""

    def test_redirect_judged_per_hop(self):
        other = self.site({'/': []})
        site = self.site({'/': ['/jump', '/away', '/ok', '/loop'], '/landing': [],
                          '/private/x': []}, {
            '/robots.txt': text_route('User-agent: *\nDisallow: /private\n'),
            '/jump': redirect_route('/private/x'),
            '/away': redirect_route(other.url('/')),
            '/ok': redirect_route('/landing#part', 301),
            '/loop': redirect_route('/loop')})
        out, results, secs = self.crawl(['--delay', '0', '--workers', '2',
                                         site.url('/')])
        got = dict((u[len(site.base):], (e['result'], e['status'], e['final_url']))
                   for u, e in results.items())
        self.assertEqual(got, {
            '/': ('page', 200, site.url('/')),
            '/jump': ('redirect', 302, site.url('/private/x')),
            '/private/x': ('robots', None, None),
            '/away': ('redirect', 302, other.url('/')),
            '/ok': ('redirect', 301, site.url('/landing')),
            '/landing': ('page', 200, site.url('/landing')),
            '/loop': ('redirect', 302, site.url('/loop'))})
        self.assertIn('out of scope', results[site.url('/away')]['error'])
        self.assertIsNone(results[site.url('/ok')]['error'])
        # Nothing robots.txt disallows, nothing of the other site.
        self.assertEqual(self.pages_fetched(site), {
            '/': 1, '/jump': 1, '/away': 1, '/ok': 1, '/landing': 1, '/loop': 1})
        self.assertEqual(other.fetched(), {})
        # The page reached through the redirect carries the referer of the
        # page that linked to the redirect.
        self.assertEqual(site.referers['/landing'], [site.url('/')])


class HostilePages(object):
    """Pages that try to cost the crawl its links or a worker's memory."""

    def test_bad_href_skips_only_itself(self):
        bad = ['http://[domain]/path', 'http://[::1/cut', u'http://ex\uff03ample.test/',
               'http://127.0.0.1:99999/', 'http://[::1]:x/']
        site = self.site({'/': bad + ['/good1', 'good2'], '/base': ['/good3', 'good4'],
                          '/good1': [], '/good2': [], '/good3': [], '/good4': []},
                         {'/base': lambda h: h.send(200, (
                             '<html><head><base href="http://[bad/"></head><body>'
                             '<a href="http://[x">x</a><a href="good3">3</a>'
                             '<a href="/good4">4</a></body></html>'))})
        site.graph['/'].append('/base')
        out, results, secs = self.crawl(['--delay', '0', '--workers', '2',
                                         site.url('/')])
        self.assertEqual(self.results_of(results, site), dict(
            (p, 'page') for p in ['/', '/good1', '/good2', '/base', '/good3',
                                  '/good4']))
        self.assertEqual(results[site.url('/')]['links'], 3)
        self.assertIsNone(results[site.url('/')]['error'])

    def test_max_bytes_bounds_the_read(self):
        # Each answer decodes to far more than --max-bytes: a worker reads
        # no more than the limit (and a buffer) of it, robots.txt included.
        huge = 120 << 20
        site = self.site({'/': ['/bomb', '/chunked', '/small'], '/small': []}, {
            '/robots.txt': encoded_route(gzip_bomb(huge), 'gzip', 'text/plain'),
            '/bomb': encoded_route(gzip_bomb(huge)),
            '/chunked': chunked_route(huge)})
        run = self.run_crawl(['--max-bytes', '1M', '--delay', '0', '--workers',
                              '1', site.url('/')])
        results = by_url(self, run.lines())
        self.assertEqual(self.results_of(results, site), {
            '/': 'page', '/bomb': 'too_big', '/chunked': 'too_big', '/small': 'page'})
        for path in ('/bomb', '/chunked'):
            self.assertEqual(results[site.url(path)]['file'], None)
        if not SANITIZED:
            worker = float(re.search(r'of a fetch worker ([\d.]+) MB',
                                     run.console).group(1))
            self.assertLess(worker, 80, run.console)

    def test_links_per_page_capped(self):
        links = ['/l/%d' % i for i in range(25000)]
        site = self.site({'/': links})
        run = self.run_crawl(['--max-pages', '1', '--delay', '0', site.url('/')])
        entry = run.lines()[0]
        self.assertEqual((entry['links'], entry['links_dropped']), (10000, 15000))
        self.assertIn('10000 left in the frontier', run.console)


class Sitemaps(object):
    """--sitemaps: the URLs of the seeds' sitemaps (robots.txt's Sitemap
    lines, else /sitemap.xml; index files, gzip, XML that is not well
    formed) are crawled as seeds."""

    def test_sitemaps(self):
        a = self.site({'/': []})
        b = self.site({'/': []})
        urlset = ('<?xml version="1.0" encoding="UTF-8"?>\n<urlset xmlns='
                  '"http://www.sitemaps.org/schemas/sitemap/0.9">%s</urlset>\n')
        entry = '<url><loc>%s</loc><lastmod>2026-12-01</lastmod></url>'
        index = ('<?xml version="1.0"?><sitemapindex xmlns="http://www.sitemaps.org/'
                 'schemas/sitemap/0.9"><sitemap><loc>%s</loc></sitemap>'
                 '<sitemap><loc>%s</loc></sitemap></sitemapindex>'
                 % (a.url('/maps/one.xml.gz'), a.url('/maps/two.xml')))
        a.routes.update({
            '/robots.txt': text_route('User-agent: *\nDisallow: /s/private\n'
                                      'Sitemap: %s\n' % a.url('/index.xml')),
            '/index.xml': text_route(index, 'application/xml'),
            '/maps/one.xml.gz': text_route(support.gzip_compress(
                (urlset % ''.join(entry % a.url(p) for p in ('/s/1', '/s/2',
                                                             '/s/private')))
                .encode('ascii')), 'application/x-gzip'),
            '/maps/two.xml': text_route(
                '<urlset><url><loc>%s</loc></url><url><loc>%s</loc></url>'
                '<url><loc>%s &amp; more' % (a.url('/s/3'), a.url('/s/4?a=1&amp;b=2'),
                                             a.url('/s/5')), 'text/xml')})
        b.routes['/sitemap.xml'] = text_route(
            urlset % ''.join(entry % u for u in (b.url('/t/1'), 'http://elsewhere.invalid/')),
            'application/xml')
        for p in ('/s/1', '/s/2', '/s/3', '/s/4', '/s/private'):
            a.graph[p] = ['/not-followed']
        b.graph['/t/1'] = []
        out, results, secs = self.crawl(['--sitemaps', '--depth', '0', '--delay', '0',
                                         a.url('/'), b.url('/')])
        want = dict((a.url(p), 'page') for p in ('/', '/s/1', '/s/2', '/s/3'))
        want[a.url('/s/4?a=1&b=2')] = 'page'
        want[a.url('/s/private')] = 'robots'
        want.update((b.url(p), 'page') for p in ('/', '/t/1'))
        self.assertEqual(dict((u, e['result']) for u, e in results.items()), want)
        self.assertEqual(results[a.url('/s/1')]['depth'], 0)
        for path in ('/index.xml', '/maps/one.xml.gz', '/maps/two.xml'):
            self.assertEqual(a.fetched()[path], 1, path)
        self.assertEqual(b.fetched()['/sitemap.xml'], 1)
        # Without --sitemaps, none is read.
        out, results, secs = self.crawl(['--depth', '0', '--delay', '0', a.url('/')])
        self.assertEqual(list(results), [a.url('/')])
        self.assertEqual(a.fetched()['/index.xml'], 1)


class RobotsMeta(object):
    """<meta name=robots>, X-Robots-Tag and rel=nofollow: honoured, and
    recorded in the result lines; <link rel=canonical> recorded."""

    def robots_meta_site(self):
        def page(meta, links, rel=''):
            return ('<html><head>%s</head><body>%s</body></html>' % (
                meta, ''.join('<a href="%s"%s>x</a>' % (l, rel) for l in links)))
        return self.site({'/': ['/meta-nofollow', '/meta-noindex', '/header',
                                '/rel', '/canonical'],
                          '/from-noindex': [], '/open': [], '/hidden-1': [],
                          '/hidden-2': [], '/hidden-3': [], '/the-one': []}, {
            '/meta-nofollow': page_route(page(
                '<meta name="robots" content="nofollow">', ['/hidden-1'])),
            '/meta-noindex': page_route(page(
                '<meta name="ROBOTS" content="noindex, noarchive">', ['/from-noindex'])),
            '/header': page_route(page('', ['/hidden-2']), headers=[
                ('X-Robots-Tag', 'noindex'), ('X-Robots-Tag', 'nofollow')]),
            '/rel': lambda h: h.send(200, page('', ['/hidden-3'], ' rel="nofollow"') +
                                     '<a href="/open">open</a>'),
            '/canonical': page_route(page('<link rel="canonical" href="/the-one">', []))})

    def test_robots_meta_honoured(self):
        site = self.robots_meta_site()
        out, results, secs = self.crawl(['--delay', '0', site.url('/')])
        got = dict((u[len(site.base):], (e['result'], e['directives'], e['file'] is not None,
                                         e['links'], e['nofollow_links']))
                   for u, e in results.items())
        self.assertEqual(got, {
            '/': ('page', [], True, 5, 0),
            '/meta-nofollow': ('page', ['nofollow'], True, 0, 0),
            '/meta-noindex': ('page', ['noindex'], False, 1, 0),
            '/from-noindex': ('page', [], True, 0, 0),
            '/header': ('page', ['nofollow', 'noindex'], False, 0, 0),
            '/rel': ('page', [], True, 1, 1),
            '/open': ('page', [], True, 0, 0),
            '/canonical': ('page', [], True, 0, 0)})
        self.assertEqual(results[site.url('/canonical')]['canonical'],
                         site.url('/the-one'))
        # --ignore-robots-meta: followed and kept, still recorded.
        site = self.robots_meta_site()
        out, results, secs = self.crawl(['--delay', '0', '--ignore-robots-meta',
                                         site.url('/')])
        for path in ('/hidden-1', '/hidden-2', '/hidden-3'):
            self.assertEqual(results[site.url(path)]['result'], 'page', path)
        header = results[site.url('/header')]
        self.assertEqual((header['directives'], header['file'] is not None),
                         (['nofollow', 'noindex'], True))


class InternationalLinks(object):
    """A host outside ASCII goes on the wire through IDNA; a page in
    windows-1252 (said in its <meta>) gives its links as a browser reads
    them."""

    def test_idn_and_charset(self):
        host = 'http://xn--mnchen-3ya.test'
        page = (b'<html><head><meta charset="windows-1252"></head><body>'
                b'<a href="caf\xe9.html">a</a><a href="http://M\xdcNCHEN.test/b">b</a>'
                b'<a href="/q?x=\xe9">q</a></body></html>')
        site = self.site({host + '/caf%C3%A9.html': [], host + '/b': [],
                          host + '/q': []},
                         {host + '/': page_route(page, 'text/html')})
        seed = u'http://m\u00fcnchen.test/'
        out, results, secs = self.crawl(
            ['--delay', '0', '--proxy', site.base[len('http://'):],
             seed if support.PY3 else seed.encode('utf-8')])
        self.assertEqual(sorted(results), [host + '/', host + '/b',
                                           host + '/caf%C3%A9.html',
                                           host + '/q?x=%E9'])
        self.assertEqual(set(e['result'] for e in results.values()), set(['page']))


class Politeness(object):
    """--per-ip: the sites of one address share its delay; a 429 or 503
    slows its site down."""

    def test_per_ip(self):
        sites = [self.site(self.pages_graph(2)) for _ in range(3)]
        out, results, secs = self.crawl(['--per-ip', '--delay', '0.3', '--workers', '4']
                                        + [s.url('/') for s in sites])
        self.assertEqual(len(results), 9)
        starts = sorted(e['started'] for e in results.values())
        gaps = [b - a for a, b in zip(starts, starts[1:])]
        self.assertGreaterEqual(min(gaps), 0.3, gaps)

    def test_503_slows_the_site_down(self):
        # One worker, pages in link order: the 503 of /busy holds the site
        # back for a second (the page sent ahead meanwhile aside); each page
        # after it halves that.
        site = self.site({'/': ['/busy', '/a'], '/a': ['/b'], '/b': ['/c'], '/c': []},
                         {'/busy': status_route(503)})
        out, results, secs = self.crawl(['--workers', '1', '--delay', '0',
                                         '--attempts', '1', '--depth', '5',
                                         site.url('/')])
        started = dict((u[len(site.base):], e['started']) for u, e in results.items())
        self.assertEqual(results[site.url('/busy')]['status'], 503)
        self.assertGreaterEqual(started['/b'] - started['/busy'], 0.999)
        self.assertGreaterEqual(started['/c'] - started['/b'], 0.249)


class Archives(object):
    """--warc: every request and answer in WARC files, read back here
    record by record."""

    def test_warc_files(self):
        page = crawl_site.html('compressed', ['/target']).encode('ascii')
        site = self.site({'/': ['/gz', '/chunked', '/missing', '/moved'], '/target': []}, {
            '/gz': encoded_route(support.gzip_compress(page)),
            '/chunked': chunked_route(3000, piece=1000),
            '/moved': redirect_route('/target')})
        out, results, secs = self.crawl(['--warc', '--warc-size', '4k', '--delay', '0',
                                         site.url('/')])
        warc = crawl_package('warc')
        folder = os.path.join(out, 'warc')
        names = sorted(os.listdir(folder))
        self.assertGreater(len(names), 1)
        responses, requests = {}, {}
        for name in names:
            records = list(warc.read_records(os.path.join(folder, name)))
            self.assertEqual(records[0].type, 'warcinfo')
            for record in records[1:]:
                self.assertEqual(record.get('WARC-Warcinfo-ID'),
                                 records[0].get('WARC-Record-ID'))
                self.assertEqual(record.get('WARC-IP-Address'), support.HOST)
                path = record.get('WARC-Target-URI')[len(site.base):]
                (requests if record.type == 'request' else responses)[path] = record
        paths = ['/robots.txt', '/', '/gz', '/chunked', '/missing', '/moved',
                 '/target']
        self.assertEqual((sorted(requests), sorted(responses)),
                         (sorted(paths), sorted(paths)))
        ua = site.requests('/gz')[0].user_agent
        for path in paths:
            request, response = requests[path], responses[path]
            self.assertTrue(request.block.startswith(('GET %s HTTP/1.1\r\n' % path)
                                                     .encode('ascii')), path)
            self.assertIn(('User-Agent: %s\r\n' % ua).encode('latin-1'), request.block)
            self.assertEqual(response.get('WARC-Concurrent-To'),
                             request.get('WARC-Record-ID'))
        start, headers, body = warc.http_parts(responses['/gz'].block)
        self.assertIn(('Content-Encoding', 'gzip'), headers)
        self.assertEqual(zlib.decompress(body, 16 + zlib.MAX_WBITS), page)
        self.assertIn(b'Transfer-Encoding: chunked', responses['/chunked'].block)
        self.assertEqual(warc.http_body(responses['/chunked'].block), b'x' * 3000)
        self.assertEqual(responses['/chunked'].get('WARC-Payload-Digest'),
                         warc.sha1_label(hashlib.sha1(b'x' * 3000).digest()))
        self.assertTrue(responses['/moved'].block.startswith(b'HTTP/1.1 302 '))
        self.assertTrue(responses['/missing'].block.startswith(b'HTTP/1.1 404 '))


class OlderFolder(object):
    """A crawl of an earlier version (results.jsonl and frontier.jsonl, no
    database) resumes: its frontier is read into the database."""

    def test_resume_an_older_crawl(self):
        site = self.site(self.pages_graph(3))
        out = new_folder(self)
        os.mkdir(out, 0o700)
        os.mkdir(os.path.join(out, 'pages'), 0o700)
        key = 'h %s' % site.base        # the seed's scope: scheme, host, port
        done = [{'url': site.url(p), 'final_url': site.url(p), 'result': 'page'}
                for p in ('/', '/p/1')]
        queued = [[site.url('/'), 0, None, key]] + [
            [site.url('/p/%d' % i), 1, site.url('/'), key] for i in (1, 2, 3)]
        for name, lines in (('results.jsonl', done), ('frontier.jsonl', queued)):
            with open(os.path.join(out, name), 'w') as f:
                f.write(''.join(json.dumps(line) + '\n' for line in lines))
            os.chmod(os.path.join(out, name), 0o600)
        run = self.run_crawl(['--resume', '--delay', '0'], out=out)
        self.assertEqual(self.pages_fetched(site), {'/p/2': 1, '/p/3': 1})
        lines = run.lines()
        self.assertEqual(lines[:2], done)
        self.assertEqual(sorted(e['url'] for e in lines[2:]),
                         [site.url('/p/2'), site.url('/p/3')])
        self.assertEqual(site.referers['/p/2'], [site.url('/')])


class Profiles(object):
    """The headers of a current browser (--profile), --user-agent over the
    profile's, and kept connections."""

    def test_profiles_and_kept_connections(self):
        cases = [([], 'chrome/windows', None),
                 (['--profile', 'firefox/linux'], 'firefox/linux', None),
                 (['--user-agent', 'ProbeBot/2.0 (+http://probe.invalid/)'],
                  'chrome/windows', 'ProbeBot/2.0 (+http://probe.invalid/)')]
        for args, profile, agent in cases:
            headers = profile_headers(self.build_dir, profile, agent)
            if agent:
                self.assertEqual(headers['User-Agent'], agent)
            site = self.site({'/': ['/a', '/b', '/c'], '/a': [], '/b': [],
                              '/c': []})
            self.crawl(['--workers', '1', '--delay', '0', site.url('/')] + args)
            requests = site.requests()
            self.assertEqual(len(requests), 5)
            for r in requests:
                self.assertEqual((r.user_agent, r.accept),
                                 (headers['User-Agent'], headers['Accept']))
            # One worker, one site: its requests share kept connections.
            self.assertLess(len(set(r.connection for r in requests)),
                            len(requests), args)

    def test_unknown_profile(self):
        site = self.site({'/': []})
        run = self.start(['--profile', 'netscape/beos', site.url('/')]).wait()
        self.assertEqual(run.status, 1, run.console)
        self.assertIn('--profile netscape/beos', run.console)
        self.assertEqual(site.fetched(), {})
        self.assertFalse(os.path.exists(run.out))


class Scope(object):
    """Which links are followed: --same-host (the default), --same-domain,
    --include and --exclude; the seed itself always."""

    def test_scope(self):
        graph = {
            'http://example.test/': [
                'http://docs.example.test/', 'http://other.test/',
                'http://notexample.test/', '/keep', '/skip/me',
                'http://example.test:8080/port', 'https://example.test/tls'],
            'http://docs.example.test/': ['http://deep.docs.example.test/'],
        }
        for url in ['http://other.test/', 'http://notexample.test/',
                    'http://example.test/keep', 'http://example.test/skip/me',
                    'http://example.test:8080/port',
                    'http://deep.docs.example.test/']:
            graph[url] = []
        seed = 'http://example.test/'
        cases = [
            ([], [seed, 'http://example.test/keep',
                  'http://example.test/skip/me']),
            (['--same-domain'], [
                seed, 'http://example.test/keep', 'http://example.test/skip/me',
                'http://docs.example.test/', 'http://deep.docs.example.test/',
                'http://example.test:8080/port', 'https://example.test/tls']),
            (['--same-domain', '--exclude', '/skip/', '--exclude', 'tls',
              '--include', 'docs', '--include', 'keep'], [
                seed, 'http://example.test/keep', 'http://docs.example.test/',
                'http://deep.docs.example.test/']),
        ]
        for args, want in cases:
            site = self.site(graph)
            # Every host name is served by the site, as the crawl's proxy.
            out, results, secs = self.crawl(
                ['--delay', '0', '--workers', '2', '--ignore-robots',
                 '--attempts', '1', '--proxy', site.base[len('http://'):],
                 seed] + args)
            self.assertEqual(sorted(results), sorted(want), args)
            served = set(k for k in site.fetched())
            self.assertEqual(served, set(want) - set(
                ['https://example.test/tls']), args)


class EndOfRun(object):
    """The summary on stderr, always; the exit statuses."""

    def test_usage_errors(self):
        site = self.site({'/': []})
        for args in ([], ['--workers', '0', site.url('/')],
                     ['--no-such-option', site.url('/')],
                     ['--include', '(', site.url('/')],
                     ['--max-bytes', 'lots', site.url('/')],
                     ['--seeds', '/nonexistent/seeds']):
            run = self.start(args).wait()
            self.assertEqual(run.status, 1, (args, run.console))
            self.assertIn('error', run.console)
            self.assertFalse(os.path.exists(run.out), args)
        self.assertEqual(site.fetched(), {})

    def test_summary(self):
        site = self.site({'/': ['/a', '/missing'], '/a': []})
        run = self.run_crawl(['--delay', '0', site.url('/')])
        lines = run.console.splitlines()
        self.assertEqual(len(lines), 1, run.console)
        self.assertRegex(lines[0], r'^crawl: done: 3 URLs in [\d.]+ s, '
                         r'[\d.]+ pages/s; page 2, redirect 0, error 0, '
                         r'failed 1, timeout 0, too_big 0, robots 0; (\d+) '
                         r'bytes of pages; 0 left in the frontier; peak memory '
                         r'[\d.]+ MB, of a fetch worker [\d.]+ MB$')
        pages = sum(e['bytes'] for e in run.lines())
        self.assertIn('; %d bytes of pages' % pages, lines[0])


class Fetching(object):
    """Workers: one stuck where no deadline reaches is killed and replaced;
    the politeness delay."""

    def test_stuck_worker_replaced(self):
        # A proxy that drips its answer to CONNECT holds the host's own
        # set-up of the tunnel past the call's deadline: the owner kills
        # the worker, and a new one fetches the pages left.  One worker:
        # whatever the order, the stuck page and the others share it.
        site = self.site({})
        stuck = 'https://%s:1/stuck' % crawl_site.HOST
        site.routes['CONNECT %s:1' % crawl_site.HOST] = crawl_site.drip_tunnel
        site.graph.update({site.url('/'): [stuck, '/x', '/y'],
                           site.url('/x'): ['/z'], site.url('/y'): [],
                           site.url('/z'): []})
        limit = 2
        out, results, secs = self.crawl(
            ['--workers', '1', '--delay', '0', '--page-limit', str(limit),
             '--proxy', '%s:%d' % (crawl_site.HOST, site.port),
             '--same-domain', '--ignore-robots', site.url('/')])
        summary = dict((u, (e['result'], e['status'], e['attempts'],
                            e['error'])) for u, e in results.items())
        page = ('page', 200, 1, None)
        self.assertEqual(summary, {
            site.url('/'): page, site.url('/x'): page, site.url('/y'): page,
            site.url('/z'): page,
            stuck: ('timeout', None, None, 'no answer within the page limit')})
        self.assertGreater(results[stuck]['seconds'], 2 * limit)
        self.assertEqual(site.fetched(), {
            site.url('/'): 1, site.url('/x'): 1, site.url('/y'): 1,
            site.url('/z'): 1, 'CONNECT %s:1' % crawl_site.HOST: 1})

    def test_politeness_delay(self):
        # Four workers, one site, 0.4 s between starts: one request at a
        # time, each starting at least the delay after the one before.
        delay = 0.4
        site = self.site({'/': ['/1', '/2', '/3', '/4'], '/1': [], '/2': [],
                          '/3': [], '/4': []})
        out, results, secs = self.crawl(
            ['--workers', '4', '--delay', str(delay), site.url('/')])
        self.assertEqual(len(results), 5)
        self.assertEqual(site.most_in_flight, 1)
        starts = sorted(e['started'] for e in results.values())
        gaps = [b - a for a, b in zip(starts, starts[1:])]
        self.assertTrue(min(gaps) >= delay, gaps)


class Terminal(object):
    """A terminal's screen as far as a progress line needs one: a carriage
    return goes back to the start of the line, ESC [ K clears to its end,
    anything else is written over what is there."""

    def __init__(self):
        self.screen = [[]]
        self.col = 0

    def isatty(self):
        return True

    def flush(self):
        pass

    def write(self, text):
        i = 0
        while i < len(text):
            ch = text[i]
            line = self.screen[-1]
            if text.startswith('\x1b[K', i):
                del line[self.col:]
                i += 3
                continue
            if ch == '\r':
                self.col = 0
            elif ch == '\n':
                self.screen.append([])
                self.col = 0
            else:
                line[self.col:self.col + 1] = [ch]
                self.col += 1
            i += 1

    def lines(self):
        """What the screen shows, line by line (blanks at the end of a line
        show as nothing)."""
        return [''.join(line).rstrip(' ') for line in self.screen]


# The crawler starts with every descriptor up to this one taken, so that
# its own pipes are numbered above what select() can wait on.
HIGH_FD = 1100
FILL_DESCRIPTORS = (
    '-c', 'import os, sys; fd = os.open(os.devnull, os.O_RDONLY)\n'
          '__file__ = sys.argv[1]\n'
          'for n in range(fd + 1, %d): os.dup2(fd, n)\n'
          'sys.argv = sys.argv[1:]\n'
          'exec(compile(open(sys.argv[0]).read(), sys.argv[0], "exec"))'
          % HIGH_FD)


class CrawlTest(CrawlTestBase, TwoSites, Statuses, Referers, LargePages,
                OutputFolder, Duplicates, Robots, Resume, Redirects,
                HostilePages, Sitemaps, RobotsMeta, InternationalLinks,
                Politeness, Archives, OlderFolder, Profiles, Scope, EndOfRun,
                Fetching):

    def test_two_sites_three_workers(self):
        self.crawl_two_sites(3)

    def test_fetch_children_end_cleanly(self):
        # A child polls for its owner from a thread of its own; at its end
        # that thread must not run into the interpreter's teardown (on 2.7
        # it printed a traceback there, now and then, when many children
        # ended at once).  Polled every half a millisecond, it meets the
        # teardown of one child or another nearly every time.
        site = self.site({'/': []})
        options, engine, messages = [crawl_package(m) for m in
                                     ('options', 'engine', 'messages')]
        settings = engine.worker_settings(options.parse_args().parse_args(
            ['--out', 'unused', site.url('/')]))
        code = ('import runpy, sys; import crawlspan_crawl.fetch as f; '
                'f.OWNER_POLL = 0.0005; '
                'runpy.run_module("crawlspan_crawl.child", run_name="__main__")')
        env = crawl_env(self.build_dir, {
            'PYTHONPATH': os.pathsep.join([self.build_dir, REPO_DIR])})
        children = []
        for _ in range(48):
            err = tempfile.TemporaryFile()
            self.addCleanup(err.close)
            proc = subprocess.Popen(
                [sys.executable, '-c', code, str(os.getpid()), '0'],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err,
                env=env)
            messages.write_msg(proc.stdin.fileno(), settings)
            messages.write_msg(proc.stdin.fileno(), {
                'url': site.url('/'), 'source': None, 'robots': False})
            children.append((proc, err))
        for proc, err in children:
            self.assertIsNotNone(messages.read_msg(proc.stdout.fileno()))
            self.assertEqual(messages.read_msg(proc.stdout.fileno())['result'], 'page')
        for proc, err in children:
            proc.stdin.close()
        for proc, err in children:
            proc.wait()
            proc.stdout.close()
            err.seek(0)
            self.assertEqual((proc.returncode, err.read().decode('utf-8', 'replace')),
                             (0, ''))

    def test_progress_line_clears_a_longer_one(self):
        output = crawl_package('output')
        screen = Terminal()
        saved = sys.stderr
        sys.stderr = screen
        try:
            progress = output.Progress()
            progress.show('crawl: 1234 done, 120 in flight, 5000 queued')
            progress.show('crawl: 1240 done, 0 queued', final=True)
        finally:
            sys.stderr = saved
        self.assertEqual(screen.lines(), ['crawl: 1240 done, 0 queued', ''])

    def test_descriptors_above_select_limit(self):
        site = self.site(self.pages_graph())
        out, results, secs = self.crawl(
            ['--workers', '3', '--delay', '0', site.url('/')],
            launcher=FILL_DESCRIPTORS)
        self.assertEqual(sorted(self.results_of(results, site)),
                         sorted(self.pages_graph()))



# ---------------------------------------------------------------------------
# The crawler's parts, in this process

def has_module(name):
    try:
        __import__(name)
        return True
    except ImportError:
        return False


RFC_ROBOTS = ('User-Agent: *\nDisallow: *.gif$\nDisallow: /example/\n'
              'Allow: /publications/\n\n'
              'User-Agent: foobot\nDisallow:/\nAllow:/example/page.html\n'
              'Allow:/example/allowed.gif\n\n'
              'User-Agent: barbot\nUser-Agent: bazbot\n'
              'Disallow: /example/page.html\n\nUser-Agent: quxbot\n')
# (robots.txt, user agent, path, allowed): the standard's examples, then
# one row for each of its matching rules.
ROBOTS_CASES = [
    (RFC_ROBOTS, 'foobot/1.0', '/', False),
    (RFC_ROBOTS, 'FooBot/2.1 (+http://foobot.test/)', '/example/page.html', True),
    (RFC_ROBOTS, 'foobot', '/example/allowed.gif', True),
    (RFC_ROBOTS, 'foobot', '/example/other.gif', False),
    (RFC_ROBOTS, 'barbot', '/example/page.html', False),
    (RFC_ROBOTS, 'bazbot', '/example/page.html', False),
    (RFC_ROBOTS, 'barbot', '/example/x.gif', True),     # its own group only
    (RFC_ROBOTS, 'quxbot', '/example/x.gif', True),     # an empty group
    (RFC_ROBOTS, 'otherbot', '/a/b.gif', False),
    (RFC_ROBOTS, 'otherbot', '/a/b.gif?x', True),       # $ ends the path
    (RFC_ROBOTS, 'otherbot', '/example/x', False),
    (RFC_ROBOTS, 'otherbot', '/publications/a', True),
    (RFC_ROBOTS, 'Mozilla/5.0 (X11)', '/robots.txt', True),
    # the longest match wins, whatever the order
    ('User-agent: foobot\nAllow: /example/page/\n'
     'Disallow: /example/page/disallowed.gif\n', 'foobot', '/example/page/x', True),
    ('User-agent: foobot\nAllow: /example/page/\n'
     'Disallow: /example/page/disallowed.gif\n', 'foobot',
     '/example/page/disallowed.gif', False),
    ('User-agent: *\nDisallow: /a/b\nAllow: /a\n', 'x', '/a/b/c', False),
    # Allow over Disallow on a tie
    ('User-agent: *\nDisallow: /page\nAllow: /page\n', 'x', '/page', True),
    ('User-agent: *\nDisallow: /*.php\nAllow: /page*\n', 'x', '/page.php', True),
    # Allow: /$
    ('User-agent: *\nAllow: /$\nDisallow: /\n', 'x', '/', True),
    ('User-agent: *\nAllow: /$\nDisallow: /\n', 'x', '/page', False),
    # * anywhere, $ at the end only
    ('User-agent: *\nDisallow: /*/private\n', 'x', '/a/b/private/c', False),
    ('User-agent: *\nDisallow: /*/private\n', 'x', '/private', True),
    ('User-agent: *\nDisallow: /*.pdf$\n', 'x', '/docs/a.pdf', False),
    ('User-agent: *\nDisallow: /*.pdf$\n', 'x', '/docs/a.pdfx', True),
    ('User-agent: *\nDisallow: /a$b\n', 'x', '/a$b/c', False),
    # groups of one agent merged
    ('User-agent: examplebot\nDisallow: /foo\n\nUser-agent: *\nDisallow: /\n\n'
     'User-agent: ExampleBot\nDisallow: /baz\n', 'examplebot', '/baz/1', False),
    ('User-agent: examplebot\nDisallow: /foo\n\nUser-agent: *\nDisallow: /\n\n'
     'User-agent: ExampleBot\nDisallow: /baz\n', 'examplebot', '/bar', True),
    # escapes compared in one form
    ('User-agent: *\nDisallow: /%7Efoo\n', 'x', '/~foo/bar', False),
    ('User-agent: *\nDisallow: /~foo\n', 'x', '/%7efoo', False),
    (u'User-agent: *\nDisallow: /caf\u00e9\n', 'x', '/caf%C3%A9', False),
    ('User-agent: *\nDisallow: /a%2fb\n', 'x', '/a%2Fb', False),
    # nothing disallowed
    ('User-agent: *\nDisallow:\n', 'x', '/anything', True),
    ('Disallow: /\nUser-agent: *\nAllow: /x\n', 'x', '/y', True),
]
# (robots.txt, the delay read for "x")
DELAY_CASES = [
    ('User-agent: *\nCrawl-delay: 0.5\n', 0.5),
    ('User-agent: *\nCrawl-delay: .25\n', 0.25),
    ('User-agent: *\nCrawl-delay: 3\nCrawl-delay: 9\n', 3.0),
    ('User-agent: *\nCrawl-delay: %s\n' % ('9' * 400), 60.0),
    ('User-agent: *\nCrawl-delay: 86400\n', 60.0),
    (u'User-agent: *\nCrawl-delay: \u00b2\nCrawl-delay: 1e9\nCrawl-delay: -2\n'
     u'Crawl-delay: nan\nCrawl-delay: 2\n', 2.0),
    ('User-agent: *\nRequest-rate: 1/5\n', 5.0),
    ('User-agent: *\nRequest-rate: 3/10s\n', 10 / 3.0),
    ('User-agent: *\nRequest-rate: 1/1m\n', 60.0),
    ('User-agent: *\nRequest-rate: 0/5\nRequest-rate: x\n', 0.0),
    ('User-agent: *\nCrawl-delay: 2\nRequest-rate: 1/5\n', 5.0),
    ('User-agent: other\nCrawl-delay: 30\n\nUser-agent: *\nCrawl-delay: 1\n', 1.0),
]


class RobotsRulesTest(unittest.TestCase):
    """The package's robots.txt reader, by the standard's rules."""

    def setUp(self):
        self.robots = crawl_package('robots')

    def test_matching(self):
        for text, agent, path, allowed in ROBOTS_CASES:
            rules = self.robots.Rules.parse(text, agent)
            self.assertEqual(rules.allows('http://robots.test' + path), allowed,
                             (text, agent, path))

    @unittest.skipUnless(has_module('protego'), 'no protego for this interpreter')
    def test_protego_agrees(self):
        # An RFC 9309 parser of a crawling framework gives every row the
        # same answer.
        import protego
        for text, agent, path, allowed in ROBOTS_CASES:
            self.assertEqual(protego.Protego.parse(text).can_fetch(
                'http://robots.test' + path, agent), allowed, (text, agent, path))

    def test_delays_and_sitemaps(self):
        for text, delay in DELAY_CASES:
            rules = self.robots.Rules.parse(text, 'x/1.0')
            self.assertAlmostEqual(rules.delay, delay, 6, text)
        rules = self.robots.Rules.parse(
            'Sitemap: http://a.test/s1.xml\nUser-agent: *\nDisallow: /x\n'
            'sitemap:http://b.test/s2.xml.gz\nSitemap:\n', 'x')
        self.assertEqual(rules.sitemaps, ['http://a.test/s1.xml',
                                          'http://b.test/s2.xml.gz'])

    def test_answers(self):
        # (result, status, allowed, reason given)
        cases = [('failed', 401, False, True), ('failed', 403, False, True),
                 ('failed', 404, True, False), ('failed', 410, True, False),
                 ('failed', 503, False, True), ('failed', None, False, True),
                 ('redirect', 301, True, False)]
        for result, status, allowed, why in cases:
            rules = self.robots.rules_of_reply(
                {'result': result, 'status': status, 'error': 'x'}, None, 'x')
            self.assertEqual((rules.allows('http://r.test/a'), rules.why is not None),
                             (allowed, why), (result, status))
        # What counts of a larger one: its first 500 KiB.
        body = b'User-agent: *\nDisallow: /a\n' + b'#' * (600 << 10) + \
            b'\nDisallow: /b\n'
        rules = self.robots.rules_of_reply({'result': 'too_big', 'status': 200,
                                            'error': None},
                                           body[:500 << 10], 'x')
        self.assertEqual((rules.allows('http://r.test/a'),
                          rules.allows('http://r.test/b')), (False, True))


# (URL, its normalized form or None)
URL_CASES = [
    (u'http://M\u00fcnchen.DE/', 'http://xn--mnchen-3ya.de/'),
    ('http://m%C3%BCnchen.de/a', 'http://xn--mnchen-3ya.de/a'),
    (u'http://\uff45\uff58\uff41\uff4d\uff50\uff4c\uff45.com/', 'http://example.com/'),
    (u'http://ex\uff03ample.test/', None),
    ('http://a..b/', None),
    ('http://[::1]:8080/a', 'http://[::1]:8080/a'),
    ('http://[domain]/path', None),
    ('http://[::1/cut', None),
    ('http://example.com:99999/', None),
    ('http://example.com:8x/', None),
    ('HTTP://Example.COM:80/a/./b/../c?q=%7e#frag', 'http://example.com/a/c?q=~'),
    ('https://example.com:443', 'https://example.com/'),
    (u'http://example.com/caf\u00e9 x', 'http://example.com/caf%C3%A9%20x'),
    ('http://example.com\\a\\b', 'http://example.com/a/b'),
    ('http://user:pw@example.com/', 'http://user:pw@example.com/'),
    (' http://example.com/\n\ta\t', 'http://example.com/a'),
    ('ftp://example.com/', None),
    ('mailto:a@example.com', None),
    ('http:/example.com/', None),
]
# (Content-Type, body, the links found); the page's address is
# http://c.test/dir/page.html.
CHARSET_CASES = [
    ('text/html; charset=windows-1252', b'<a href="caf\xe9.html">',
     ['http://c.test/dir/caf%C3%A9.html']),
    ('text/html', b'<meta charset="windows-1252"><a href="caf\xe9.html">',
     ['http://c.test/dir/caf%C3%A9.html']),
    ('text/html', b'<meta http-equiv="Content-Type" content="text/html; '
     b'charset=iso-8859-1"><a href="caf\xe9.html">',
     ['http://c.test/dir/caf%C3%A9.html']),
    ('text/html', b'\xef\xbb\xbf<a href="caf\xc3\xa9.html">',
     ['http://c.test/dir/caf%C3%A9.html']),
    ('text/html; charset=utf-8', b'<meta charset="windows-1252"><a href="caf\xe9">',
     ['http://c.test/dir/caf%EF%BF%BD']),
    # the query in the page's own charset, as a browser writes it
    ('text/html; charset=windows-1252', b'<a href="s?q=caf\xe9">',
     ['http://c.test/dir/s?q=caf%E9']),
    ('text/html', b'<a href="s?q=caf\xc3\xa9">', ['http://c.test/dir/s?q=caf%C3%A9']),
    ('text/html; charset=windows-1252', b'<a href="http://m\xfcnchen.test/x">',
     ['http://xn--mnchen-3ya.test/x']),
    ('text/plain', b'<a href="/x">', []),
]


class LinksTest(unittest.TestCase):
    """URL normalization and link extraction, with lxml and with the
    host's parser."""

    def setUp(self):
        self.urls, self.links = crawl_package('urls'), crawl_package('links')
        self.parsers = [False] + ([True] if self.links.etree is not None else [])

    def test_normalized_urls(self):
        for url, want in URL_CASES:
            self.assertEqual(self.urls.normalize(url), want, url)

    def test_charsets(self):
        for ctype, body, want in CHARSET_CASES:
            for use_lxml in self.parsers:
                found = self.links.extract(body, 'http://c.test/dir/page.html',
                                           ctype, 100, use_lxml=use_lxml)
                self.assertEqual(found.links, want, (ctype, body, use_lxml))

    def test_what_a_page_holds(self):
        page = (b'<html><head><base href="http://b.test/base/">'
                b'<link rel="Canonical" href="/the-page?x#y">'
                b'<meta name="ROBOTS" content="noarchive, NoIndex">'
                b'<meta name="otherbot" content="nofollow">'
                b'</head><body><a href="a" rel="external nofollow">a</a>'
                b'<a href="b">b</a><a href="b#again">b</a><AREA HREF="c">'
                b'<iframe src="d"></iframe><a href="http://[x">bad</a>'
                b'<a>no href</a><a href="e" href="f">first</a>'
                b'<script>document.write("<a href=nope>")</script>'
                b'</body></html><a href="after-the-end">')
        for use_lxml in self.parsers:
            found = self.links.extract(page, 'http://p.test/', 'text/html', 100,
                                       use_lxml=use_lxml)
            self.assertEqual(found.links, ['http://b.test/base/' + n for n in
                                           ('b', 'c', 'd', 'e', 'after-the-end')],
                             use_lxml)
            self.assertEqual((found.nofollow_links, found.directives,
                              found.canonical),
                             (1, ['noindex'], 'http://b.test/the-page?x'), use_lxml)
            # The directives of a <meta> named for the crawl, of the header.
            found = self.links.extract(page, 'http://p.test/', 'text/html', 2,
                                       token='otherbot', use_lxml=use_lxml,
                                       header_directives=set(['noindex']))
            self.assertEqual((found.links, found.directives, found.links_dropped),
                             ([], ['nofollow', 'noindex'], 0), use_lxml)
            found = self.links.extract(page, 'http://p.test/', 'text/html', 2,
                                       token='otherbot', honour=False,
                                       use_lxml=use_lxml)
            self.assertEqual((len(found.links), found.links_dropped,
                              found.nofollow_links), (2, 4, 0), use_lxml)
        cases = [('noindex, nofollow', None, ['noindex', 'nofollow']),
                 ('none', None, ['noindex', 'nofollow']),
                 ('otherbot: noindex, nofollow', 'otherbot', ['noindex', 'nofollow']),
                 ('otherbot: noindex', 'mybot', []),
                 ('unavailable_after: 2030-01-01, nofollow', None, ['nofollow']),
                 ('all', None, [])]
        for value, token, want in cases:
            self.assertEqual(sorted(self.links.directives_of(value, token)),
                             sorted(want), value)

    @unittest.skipIf(crawl_package('links').etree is None,
                     'lxml is not importable here')
    def test_corpus_both_parsers(self):
        folder = os.path.join(support.TESTS_DIR, 'data', 'links')
        pages = sorted(n for n in os.listdir(folder) if n.endswith('.html'))
        self.assertTrue(pages)
        for name in pages:
            with open(os.path.join(folder, name), 'rb') as f:
                body = f.read()
            url = 'http://docs.test/html/' + name
            found = [self.links.extract(body, url, 'text/html', 10000,
                                        use_lxml=use_lxml).links
                     for use_lxml in (True, False)]
            self.assertTrue(found[0], name)
            self.assertEqual(found[0], found[1], name)


def warc_example(fields, block):
    return (b'WARC/1.1\r\n' + b''.join(f + b'\r\n' for f in fields) +
            b'Content-Length: ' + str(len(block)).encode('ascii') + b'\r\n\r\n' +
            block + b'\r\n\r\n')


# The standard's examples (its annex), as records of a file, uncompressed.
WARC_EXAMPLES = warc_example(
    [b'WARC-Type: warcinfo', b'WARC-Date: 2006-09-19T17:20:14Z',
     b'WARC-Record-ID: <urn:uuid:d7ae5c10-e6b3-4d27-967d-34780c58ba39>',
     b'Content-Type: application/warc-fields'],
    b'software: a crawler\r\nhostname: crawling017.example.org\r\n'
    b'ip: 207.241.227.234\r\nisPartOf: testcrawl-20050708\r\n'
    b'description: testcrawl with WARC output\r\noperator: IA_Admin\r\n'
    b'http-header-user-agent:\r\n Mozilla/5.0 (compatible; a crawler)\r\n'
    b'format: WARC file version 1.1\r\n'
    b'conformsTo:\r\n http://www.archive.org/documents/WarcFileFormat-1.1.html\r\n'
) + warc_example(
    [b'WARC-Type: response',
     b'WARC-Target-URI: http://www.archive.org/images/logoc.jpg',
     b'WARC-Date: 2006-09-19T17:20:24Z',
     b'WARC-Block-Digest: sha1:UZY6ND6CCHXETFVJD2MSS7ZENMWF7KQ2',
     b'WARC-Payload-Digest: sha1:CCHXETFVJD2MUZY6ND6SS7ZENMWF7KQ2',
     b'WARC-IP-Address: 207.241.233.58',
     b'WARC-Record-ID: <urn:uuid:92283950-ef2f-4d72-b224-f54c6ec90bb0>',
     b'Content-Type: application/http;msgtype=response',
     b'WARC-Identified-Payload-Type: image/jpeg'],
    b'HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\n\r\nJPG')


class WarcTest(unittest.TestCase):
    """The package's WARC writer and reader."""

    def setUp(self):
        self.warc, self.folder = crawl_package('warc'), crawl_package('folder')
        top = tempfile.mkdtemp(prefix='crawlspan-warc-')
        self.addCleanup(shutil.rmtree, top, True)
        os.chmod(top, 0o700)
        self.top = top

    def test_the_standards_examples(self):
        path = os.path.join(self.top, 'examples.warc')
        with open(path, 'wb') as f:
            f.write(WARC_EXAMPLES)
        info, response = list(self.warc.read_records(path))
        self.assertEqual((info.type, info.get('content-type'), info.version),
                         ('warcinfo', 'application/warc-fields', 'WARC/1.1'))
        self.assertTrue(info.block.startswith(b'software: a crawler\r\n'))
        self.assertEqual(response.get('WARC-Target-URI'),
                         'http://www.archive.org/images/logoc.jpg')
        self.assertEqual(self.warc.http_parts(response.block),
                         ('HTTP/1.1 200 OK', [('Content-Type', 'image/jpeg')], b'JPG'))
        # A record written here has the examples' shape, field for field.
        record = self.warc.record_bytes(response.fields[:-1], response.block)
        self.assertEqual(record, WARC_EXAMPLES[WARC_EXAMPLES.index(
            b'WARC/1.1\r\nWARC-Type: response'):])

    def test_written_and_read_back(self):
        folder = self.folder.SafeDir.open(self.top)
        self.addCleanup(folder.close)
        writer = self.warc.WarcWriter(folder, 'crawl-test', 700,
                                      [('software', 'tests')])
        chunked = (b'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n'
                   b'5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n')
        plain = b'HTTP/1.1 404 Not Found\r\nContent-Length: 20\r\n\r\nnot all'
        exchanges = [('http://w.test/a', chunked), ('http://w.test/b', plain)] * 2
        for url, response in exchanges:
            writer.write_exchange(url, b'GET / HTTP/1.1\r\nHost: w.test\r\n\r\n',
                                  response, 1766400000.25, '127.0.0.1')
        writer.close()
        names = sorted(os.listdir(self.top))
        self.assertGreater(len(names), 1)
        for name in names[:-1]:             # a new file past 700 bytes
            self.assertGreaterEqual(os.path.getsize(os.path.join(self.top, name)), 700)
        seen = []
        for name in names:
            records = list(self.warc.read_records(os.path.join(self.top, name)))
            self.assertEqual(records[0].type, 'warcinfo')
            self.assertEqual(records[0].get('WARC-Filename'), name)
            offsets = [r.offset for r in records]
            self.assertEqual(offsets, sorted(set(offsets)))   # a member each
            for request, response in zip(records[1::2], records[2::2]):
                self.assertEqual((request.type, response.type), ('request', 'response'))
                self.assertEqual(request.get('WARC-Concurrent-To'),
                                 response.get('WARC-Record-ID'))
                self.assertEqual(response.get('WARC-Concurrent-To'),
                                 request.get('WARC-Record-ID'))
                for r in (request, response):
                    self.assertEqual(r.get('WARC-Warcinfo-ID'),
                                     records[0].get('WARC-Record-ID'))
                    self.assertEqual(r.get('WARC-Block-Digest'), self.warc.sha1_label(
                        hashlib.sha1(r.block).digest()))
                    self.assertEqual(r.get('WARC-Date'), '2025-12-22T10:40:00.250000Z')
                body = b'hello world' if b'chunked' in response.block else b'not all'
                self.assertEqual(response.get('WARC-Payload-Digest'),
                                 self.warc.sha1_label(hashlib.sha1(body).digest()))
                self.assertEqual(response.get('WARC-Truncated'),
                                 None if body == b'hello world' else 'unspecified')
                seen.append((response.get('WARC-Target-URI'), response.block))
        self.assertEqual(seen, exchanges)


class FrontierTest(unittest.TestCase):
    """The frontier on disk: memory flat, whatever the crawl's size."""

    CODE = '''
import sys, os
sys.path.insert(0, sys.argv[1])
from crawlspan_crawl.frontier import Frontier
from crawlspan_crawl.output import peak_memory
f = Frontier(os.path.join(sys.argv[2], 'crawl.db'), recent=10000, cache_kb=2000)
sites = ['127.0.0.1:%d' % (20000 + i) for i in range(1000)]
peaks, n = [], 0
for total in (int(sys.argv[3]), int(sys.argv[4])):
    while n < total:
        f.add([('http://%s/p/%d' % (sites[m % 1000], m), sites[m % 1000], 1,
                None, 'd 127.0.0.1', 0) for m in range(n, n + 100)])
        n += 100
        if n % 10000 == 0:
            f.commit()
    peaks.append(peak_memory())
taken = 0
for site in sites:
    while True:
        jobs = f.take(site, 100)
        if not jobs:
            break
        for job in jobs:
            f.done(job)
        taken += len(jobs)
    f.commit()
sys.stdout.write(' '.join(str(n) for n in (peaks[0], peaks[1], taken, f.total)))
'''

    def test_memory_flat(self):
        # A tenth of the URLs, then all of them: the process's peak is the
        # database's cache and the set of recent URLs (both bounded, here
        # smaller than a crawl's), not the URLs (in memory they would cost
        # some 300 bytes each).
        top = tempfile.mkdtemp(prefix='crawlspan-frontier-')
        self.addCleanup(shutil.rmtree, top, True)
        small, large = 25000, 250000
        out = subprocess.check_output(
            [sys.executable, '-c', self.CODE, REPO_DIR, top, str(small), str(large)])
        first, last, taken, left = [int(x) for x in out.split()]
        self.assertEqual((taken, left), (large, 0))
        growth = (last - first) / float(large - small)
        if not SANITIZED:
            self.assertLess(growth, 40, (first, last))

    def test_numbers_taken_by_other_urls(self):
        # A URL whose number another URL holds takes the next free one,
        # within one batch too, is queued once, and is seen by a new
        # frontier on the same database (a resumed crawl).
        frontier = crawl_package('frontier')
        top = tempfile.mkdtemp(prefix='crawlspan-frontier-')
        self.addCleanup(shutil.rmtree, top, True)
        path = os.path.join(top, 'crawl.db')
        site = '127.0.0.1:8000'
        a, b, c = ['http://%s/%s' % (site, p) for p in 'abc']
        h = frontier.url_hash(a)
        f = frontier.Frontier(path)
        # Another URL holds a's number; b's holds its next one.
        f.db.executemany('INSERT INTO url (h, url, state) VALUES (?, ?, ?)',
                         [(h, 'http://elsewhere/1', frontier.SEEN),
                          (frontier.next_hash(h), 'http://elsewhere/2',
                           frontier.SEEN)])
        def entry(url):
            return (url, site, 1, None, 'k', 0)
        fresh = f.add([entry(a), entry(b), entry(a), entry(c)])
        numbers = dict((e[0], n) for e, n in fresh)
        self.assertEqual(sorted(numbers), [a, b, c])
        self.assertEqual(numbers[a], frontier.next_hash(frontier.next_hash(h)))
        self.assertEqual(numbers[b], frontier.url_hash(b))
        self.assertEqual(len(set(numbers.values())), 3)
        self.assertEqual(f.add([entry(a), entry(b)]), [])
        f.commit()
        f.close()
        again = frontier.Frontier(path)
        self.addCleanup(again.close)
        self.assertEqual(again.add([entry(a), entry(c)]), [])
        self.assertTrue(again.seen(a) and again.seen(c))
        self.assertEqual(sorted(j.url for j in again.take(site, 10)), [a, b, c])


if not hasattr(unittest.TestCase, 'assertRegex'):           # Python 2.7
    unittest.TestCase.assertRegex = unittest.TestCase.assertRegexpMatches

if __name__ == '__main__':
    unittest.main()
