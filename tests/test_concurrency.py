"""Eight clients in eight threads at once: each keeps its own cookies,
headers and attempt count, and every result is right. The route of a
client with kept connections changed under its requests, from another
thread or a signal handler, and copies of a client in threads of their
own: nothing crashes, nothing is lost, each keeps its own connections."""

import copy
import gc
import itertools
import os
import re
import signal
import ssl
import sys
import threading
import traceback
import unittest

import support
from support import urlparse

support.trust_test_ca()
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



class RouteChangeTest(support.KeptCase):
    """A kept http and https server, and a proxy (with its tunnel) that
    keeps connections too."""

    ROUNDS = 60

    def setUp(self):
        support.KeptCase.setUp(self)
        self.addCleanup(setattr, Crawlspan.CrawlSpan, 'currentPage',
                        Crawlspan.CrawlSpan.currentPage)

    def kept_client(self):
        """A client with kept connections and one cookie in its jar."""
        c = self.client()
        c.SetKeepAlive(True)
        self.assertEqual(c.GetWrapper(self.url('/setcookie?kept=1'), REFERER % (0, 0)),
                         b'cookies set\n')
        return c

    def route_changes(self, c):
        """The changes of route a supervisor makes, one after the other, for
        ever."""
        proxy = str(self.proxy.port)
        return itertools.cycle([lambda: c.SetProxy('127.0.0.1', proxy), c.RemoveProxy,
                                lambda: c.SetKeepAlive(False), lambda: c.SetKeepAlive(True)])

    def fetch_both(self, c, i):
        """An http and an https page; any of the three answers will do (the
        client is shared), but nothing may be raised. (The referer is given:
        the default one would add and remove the header table's entry, which
        a request being made in another thread reads.)"""
        for url in (self.url('/page?id=%d' % i), self.tls.url('/page?id=%d' % i)):
            self.assertIn(type(c.GetWrapper(url, REFERER % (0, i))), (bytes, str, int))

    def assert_cookies_kept(self, c, jar):
        self.assertIs(c.cookiejar.cookiejar, jar)
        self.assertEqual([(k.name, k.value) for k in jar], [('kept', '1')])

    def test_threads_on_one_client_while_the_route_changes(self):
        # The threads take turns as often as the interpreter lets them.
        if hasattr(sys, 'setswitchinterval'):
            self.addCleanup(sys.setswitchinterval, sys.getswitchinterval())
            sys.setswitchinterval(1e-6)
        else:
            self.addCleanup(sys.setcheckinterval, sys.getcheckinterval())
            sys.setcheckinterval(1)
        c = self.kept_client()
        jar = c.cookiejar.cookiejar
        done = threading.Event()
        errors = []

        def fetch():
            try:
                for i in range(self.ROUNDS):
                    self.fetch_both(c, i)
            except BaseException:
                errors.append(traceback.format_exc())

        def supervise():
            try:
                for change in self.route_changes(c):
                    if done.is_set():
                        return
                    change()
            except BaseException:
                errors.append(traceback.format_exc())

        fetchers = [threading.Thread(target=fetch) for _ in range(3)]
        supervisor = threading.Thread(target=supervise)
        for t in fetchers + [supervisor]:
            t.daemon = True
            t.start()
        for t in fetchers:
            t.join(300)
        done.set()
        supervisor.join(60)
        self.assertFalse([t for t in fetchers + [supervisor] if t.is_alive()])
        self.assertEqual(errors, [], '\n'.join(errors))
        self.assert_cookies_kept(c, jar)

    @unittest.skipUnless(hasattr(signal, 'setitimer'), 'needs signal.setitimer')
    def test_a_signal_handler_changes_the_route(self):
        # The signal comes from a timer, at any moment; or from the TLS
        # socket's pending(), just when the client asks whether a kept
        # connection is idle.
        host_pending = ssl.SSLSocket.pending

        def signalling_pending(sock):
            os.kill(os.getpid(), signal.SIGALRM)
            return host_pending(sock)
        for sender in ('timer', 'pending'):
            c = self.kept_client()
            jar = c.cookiejar.cookiejar
            changes = self.route_changes(c)
            changing = []

            def change(signum, frame):
                if changing:
                    return      # (a signal that comes while the last change runs)
                changing.append(signum)
                try:
                    next(changes)()
                finally:
                    changing.pop()
            previous = signal.signal(signal.SIGALRM, change)
            try:
                if sender == 'timer':
                    signal.setitimer(signal.ITIMER_REAL, 0.0005, 0.0005)
                    for i in range(self.ROUNDS):
                        self.fetch_both(c, i)
                else:
                    with support.replaced(ssl.SSLSocket, 'pending', signalling_pending):
                        for i in range(self.ROUNDS):
                            self.fetch_both(c, i)
            finally:
                signal.setitimer(signal.ITIMER_REAL, 0)
                signal.signal(signal.SIGALRM, previous)
            self.assert_cookies_kept(c, jar)

    def test_copies_in_threads_keep_their_own_connections(self):
        original = self.kept_client()
        self.srv.reset()
        twin = copy.copy(original)
        # A copy starts with nothing kept: its requests close their
        # connections until it keeps its own.
        self.assertEqual(twin.GetWrapper(self.url('/page?id=c'), REFERER % (0, 0)),
                         support.page_body('c'))
        self.assertEqual(self.srv.requests[-1].header('Connection'), 'close')
        twin.SetKeepAlive(True)
        errors = []

        def fetch(c, name):
            try:
                for i in range(self.ROUNDS):
                    for url in (self.url('/page?id=%s%d' % (name, i)),
                                self.tls.url('/page?id=%s%d' % (name, i))):
                        # (given: the two share their header table)
                        got = c.GetWrapper(url, REFERER % (0, i))
                        check(got == support.page_body('%s%d' % (name, i)),
                              '%s got %r' % (name, got))
            except BaseException:
                errors.append(traceback.format_exc())

        threads = [threading.Thread(target=fetch, args=(original, 'o')),
                   threading.Thread(target=fetch, args=(twin, 't'))]
        for t in threads:
            t.daemon = True
            t.start()
        for t in threads:
            t.join(300)
        self.assertEqual(errors, [], '\n'.join(errors))
        for server in (self.srv, self.tls):
            used = dict((name, set(r.connection for r in server.requests
                                   if r.arg('id', '')[:1] == name and r.arg('id') != 'c'))
                        for name in 'ot')
            self.assertEqual([len(used['o']), len(used['t'])], [1, 1], server)
            self.assertFalse(used['o'] & used['t'], server)
        # The copy goes on when the original is gone, with its own.
        del original
        gc.collect()
        self.srv.reset()
        for i in range(3):
            self.assertEqual(twin.GetWrapper(self.url('/page?id=%d' % i)), support.page_body(i))
        self.assertEqual(self.srv.connections, 1)


if __name__ == '__main__':
    unittest.main()
