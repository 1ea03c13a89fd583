"""examples/crawl.py against loopback sites: every URL fetched once, the
result classes, same-site links to a depth, the pages on disk, a worker
stuck on a dripping page killed and replaced, the politeness delay."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

try:
    from urllib.parse import urljoin
except ImportError:
    from urlparse import urljoin

import crawl_site
from crawl_site import CrawlSite, DemoSite

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
REPO_DIR = os.path.dirname(TESTS_DIR)
BUILD_DIR = os.path.abspath(os.environ.get('CRAWLSPAN_BUILD_DIR') or
                            os.path.join(REPO_DIR, 'build'))
CRAWL = os.path.join(REPO_DIR, 'examples', 'crawl.py')

# A page normally takes milliseconds; the dripping page takes an hour.
PAGE_LIMIT = 10
RUN_LIMIT = 300


def run_crawl(args, script=CRAWL, build_dir=BUILD_DIR):
    """Runs the crawler to its end with the module of build_dir; (output
    folder, the lines of results.jsonl, seconds)."""
    out = tempfile.mkdtemp(prefix='crawlspan-crawl-')
    env = dict(os.environ)
    for name in list(env):
        if name.lower().endswith('_proxy'):
            del env[name]
    env['PYTHONPATH'] = os.pathsep.join(
        [build_dir] + [p for p in [env.get('PYTHONPATH')] if p])
    env['PYTHONDONTWRITEBYTECODE'] = '1'
    start = time.time()
    # The console goes to a file: a pipe nobody reads could fill up.
    with tempfile.TemporaryFile() as console:
        proc = subprocess.Popen(
            [sys.executable, script, '--out', out, '--quiet'] + args,
            stdout=console, stderr=subprocess.STDOUT, env=env)
        deadline = start + RUN_LIMIT
        while proc.poll() is None and time.time() < deadline:
            time.sleep(0.1)
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        secs = time.time() - start
        console.seek(0)
        text = console.read().decode('utf-8', 'replace')
    if proc.returncode != 0:
        shutil.rmtree(out, True)
        raise AssertionError('crawl ended with %s after %.0f s; its console:\n%s'
                             % (proc.returncode, secs, text))
    with open(os.path.join(out, 'results.jsonl')) as f:
        lines = [json.loads(line) for line in f]
    return out, lines, secs


def by_url(test, lines):
    """Results keyed by URL, failing on a URL reported twice."""
    results = {}
    for entry in lines:
        test.assertNotIn(entry['url'], results, 'reported twice: %s' % entry)
        results[entry['url']] = entry
    return results


class CrawlTestBase(unittest.TestCase):

    def crawl(self, args, **kw):
        """Results by URL; the output folder goes after the test."""
        out, lines, secs = run_crawl(args, **kw)
        self.addCleanup(shutil.rmtree, out, True)
        return out, by_url(self, lines), secs

    def site(self, graph=None):
        site = CrawlSite(graph).start()
        self.addCleanup(site.stop)
        return site


class TwoSites(object):
    """The test site and the demo site crawled together, and what such a
    crawl must give, for the crawlers of one machine and of many."""

    def crawl_two_sites(self, workers, **kw):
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
             '--timeout', '5', '--seeds', seeds, site.url('/')], **kw)
        self.check_two_sites(site, demo, out, results, secs)

    def check_two_sites(self, site, demo, out, results, secs):
        # (path, result, final path or None); depth 3 ends the /a chain at
        # /a/1/2; /new/next comes from a redirected page, resolved against
        # the URL it was redirected to; the text page's markup is no link.
        expected = [
            ('/', 'page', '/'), ('/a', 'page', '/a'), ('/b', 'page', '/b'),
            ('/c', 'page', '/c'), ('/a/1', 'page', '/a/1'),
            ('/a/1/2', 'page', '/a/1/2'), ('/notes.txt', 'page', '/notes.txt'),
            ('/moved', 'page', '/new/landing'), ('/new/next', 'page', '/new/next'),
            ('/gzip-broken', 'error', '/gzip-broken'),
            ('/missing', 'failed', None), ('/drip', 'timeout', None),
        ]
        demo_pages = ['/', '/about', '/news', '/gzip', '/login', '/account']
        want = dict((site.url(p), (r, f and site.url(f)))
                    for p, r, f in expected)
        want.update((demo.url(p), ('page', demo.url(p))) for p in demo_pages)
        want[demo.url('/old')] = ('page', demo.url('/about'))
        self.assertEqual(dict((u, (e['result'], e['final_url']))
                              for u, e in results.items()), want)

        # On the wire: each URL once (the missing page once per attempt;
        # /new/landing through the redirect only), no off-site request.
        counts = dict((p, 1) for p, _, _ in expected)
        counts.update({'/missing': 2, '/new/landing': 1})
        self.assertEqual(site.fetched(), counts)
        # Seeds go without a referer, links with the page they were found
        # on (the redirected request keeps the referer of the first).
        linked_from = {}
        for page, links in crawl_site.GRAPH.items():
            for href in links:
                target = urljoin(site.url(page), href).split('#')[0]
                linked_from.setdefault(target, set()).add(site.url(page))
        linked_from[site.url('/')] = set([None])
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


class CrawlTest(CrawlTestBase, TwoSites):

    def test_two_sites_three_workers(self):
        self.crawl_two_sites(3)

    def test_stuck_worker_replaced(self):
        # One worker: it meets the dripping page first, and the pages after
        # it can only be fetched by the worker that replaces it.
        site = self.site({'/': ['/drip', '/x', '/y'], '/x': ['/z'],
                          '/y': [], '/z': []})
        out, results, secs = self.crawl(
            ['--workers', '1', '--delay', '0', '--page-limit', str(PAGE_LIMIT),
             site.url('/')])
        self.assertEqual(dict((u, e['result']) for u, e in results.items()),
                         {site.url('/'): 'page', site.url('/drip'): 'timeout',
                          site.url('/x'): 'page', site.url('/y'): 'page',
                          site.url('/z'): 'page'})
        self.assertEqual(site.fetched(),
                         {'/': 1, '/drip': 1, '/x': 1, '/y': 1, '/z': 1})
        self.assertLess(secs, crawl_site.DRIP_SECONDS / 10)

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


if not hasattr(unittest.TestCase, 'assertRegex'):           # Python 2.7
    unittest.TestCase.assertRegex = unittest.TestCase.assertRegexpMatches

if __name__ == '__main__':
    unittest.main()
