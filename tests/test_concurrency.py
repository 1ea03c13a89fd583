"""Eight clients in eight threads at once: each keeps its own cookies,
headers and attempt count, and every result is right."""

import re
import sys
import threading
import traceback
import unittest

import support
from support import urlparse

Crawlspan = support.load_module()

CLIENTS = 8
ROUNDS = 8
REFERER = 'http://referer.invalid/client%d/round%d'


def check(cond, what):
    if not cond:
        raise AssertionError(what)


class EightThreadsTest(support.BaseCase):

    def work(self, n, start, clients):
        """Everything client n does, in its own thread."""
        start.wait()
        c = Crawlspan.CrawlSpan()
        clients[n] = c
        c.SetHeader('X-Client', str(n))
        # Client n needs n + 1 attempts against a server failing n times.
        c.SetTimeout(n + 1, 5)
        for k in range(ROUNDS):
            where = 'client %d round %d' % (n, k)
            cookie = 'c%d=r%d' % (n, k)

            got = c.GetWrapper(self.url('/setcookie?%s' % cookie), None)
            check(got == b'cookies set\n',
                  '%s: setcookie gave %r' % (where, got))
            got = c.GetWrapper(self.url('/cookies'), None)
            check(got == support.to_bytes(cookie),
                  '%s: cookies %r' % (where, got))

            url = self.url('/echo?c=%d&k=%d' % (n, k))
            got = c.GetWrapper(url, REFERER % (n, k))
            method, path, headers, _ = support.parse_echo(got)
            headers = dict(headers)
            check((method, path) == ('GET', '/echo?c=%d&k=%d' % (n, k)),
                  '%s: echo of %r' % (where, got))
            check(headers.get('X-Client') == str(n) and
                  headers.get('Referer') == REFERER % (n, k) and
                  headers.get('Cookie') == cookie,
                  '%s: echo headers %r' % (where, headers))
            check(c.GetCurrPage() == url, '%s: current page' % where)

            fields = {'client': str(n), 'round': str(k)}
            data = fields if k % 2 else 'client=%d&round=%d' % (n, k)
            got = c.PostWrapper(self.url('/post-echo'), data, None)
            method, path, headers, body = support.parse_echo(got)
            check(method == 'POST' and dict(headers).get('X-Client') == str(n)
                  and urlparse.parse_qs(body) ==
                  dict((f, [v]) for f, v in fields.items()),
                  '%s: post echo %r' % (where, got))

            got = c.GetWrapper(self.url('/flaky?fail=%d&key=%d-%d-ok'
                                        % (n, n, k)), None)
            check(got == b'ok %d' % (n + 1),
                  '%s: flaky gave %r' % (where, got))
            got = c.GetWrapper(self.url('/flaky?fail=%d&key=%d-%d-no'
                                        % (n + 1, n, k)), None)
            check(got == 0, '%s: failing flaky gave %r' % (where, got))

            url = self.url('/page?id=%d-%d' % (n, k))
            got = c.GetWrapper(url, None)
            check(got == support.page_body('%d-%d' % (n, k)),
                  '%s: page %r' % (where, got))
            check(c.GetCurrPage() == url and
                  c.GetResponseHeader('Content-Type') ==
                  'text/html; charset=utf-8', '%s: page response' % where)

    def test_eight_clients_at_once(self):
        saved_argv = sys.argv
        sys.argv = ['x']
        self.addCleanup(setattr, sys, 'argv', saved_argv)
        page_before = Crawlspan.CrawlSpan.currentPage

        start = threading.Event()
        clients = {}
        errors = []

        def run(n):
            try:
                self.work(n, start, clients)
            except Exception:
                errors.append('client %d:\n%s' % (n, traceback.format_exc()))

        threads = [threading.Thread(target=run, args=(n,), name='client%d' % n)
                   for n in range(1, CLIENTS + 1)]
        for t in threads:
            t.daemon = True
            t.start()
        start.set()
        for t in threads:
            t.join(120)
        self.assertFalse([t.name for t in threads if t.is_alive()],
                         'threads still running')
        self.assertEqual(errors, [], '\n'.join(errors))

        # Per-client state after the run, read now that the threads are done.
        for n, c in sorted(clients.items()):
            self.assertEqual(c.HeaderData['X-Client'], str(n))
            self.assertEqual(c.NumOfAttempts, n + 1)
            self.assertEqual(sorted((ck.name, ck.value)
                                    for ck in c.cookiejar.cookiejar),
                             [('c%d' % n, 'r%d' % (ROUNDS - 1))])
        # No call with the default referer: the shared page stays as it was.
        self.assertEqual(Crawlspan.CrawlSpan.currentPage, page_before)

        # On the wire: every request carries its own client's cookie and
        # referer only, and each attempt count was honoured.
        per_key = {}
        for req in self.srv.requests:
            n = int(req.header('X-Client'))
            cookie = req.header('Cookie')
            if cookie is not None:
                self.assertTrue(re.match(r'^c%d=r\d+$' % n, cookie),
                                'client %d sent %r' % (n, cookie))
            referer = req.header('Referer')
            if referer is not None:
                self.assertTrue(referer.startswith((REFERER % (n, 0))[:-1]),
                                'client %d sent referer %r' % (n, referer))
            if req.route_path == '/flaky':
                key = req.arg('key')
                per_key[key] = per_key.get(key, 0) + 1
        for n in range(1, CLIENTS + 1):
            for k in range(ROUNDS):
                self.assertEqual(per_key.get('%d-%d-ok' % (n, k)), n + 1)
                self.assertEqual(per_key.get('%d-%d-no' % (n, k)), n + 1)
        self.assertEqual(len(self.srv.requests),
                         sum(ROUNDS * (5 + 2 * (n + 1))
                             for n in range(1, CLIENTS + 1)))


if __name__ == '__main__':
    unittest.main()
