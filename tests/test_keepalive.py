"""Connections: one TLS context per client (the one the process's clients
share), and kept connections (SetKeepAlive): which requests share a
connection on the wire, what ends one, proxies and tunnels, redirects,
retries, forks, and what is left open."""

import gc
import os
import sys
import unittest

import support
from support import PY3, urllib

support.trust_test_ca()
Crawlspan = support.load_module()
CrawlSpan = Crawlspan.CrawlSpan


def open_fds():
    return len(os.listdir('/proc/self/fd'))


def goto(server, target):
    return server.url('/goto?url=' + urllib.quote(target, ''))


def absolute_redirect(h, req):
    h.send_redirect(req.arg('url'))


class ConnectionCase(support.KeptCase):
    """cls.srv and cls.tls keep connections; cls.other is a second kept
    http server; cls.proxy a recording proxy that keeps them too."""

    @classmethod
    def setUpClass(cls):
        support.KeptCase.setUpClass.__func__(cls)
        cls.other = support.FixtureServer(keep_alive=True).start()
        for server in (cls.srv, cls.other, cls.tls):
            server.route('/goto', absolute_redirect)

    @classmethod
    def tearDownClass(cls):
        cls.other.stop()
        support.KeptCase.tearDownClass.__func__(cls)

    def setUp(self):
        support.KeptCase.setUp(self)
        self.other.reset()
        self.addCleanup(setattr, CrawlSpan, 'currentPage', CrawlSpan.currentPage)
        cwd = support.temp_cwd()
        cwd.__enter__()
        self.addCleanup(cwd.__exit__, None, None, None)

    def kept(self):
        c = self.client()
        self.assertIs(c.SetKeepAlive(True), True)
        return c

    def ids(self, server):
        return [r.connection for r in server.requests]


class TLSContextTest(ConnectionCase):

    def test_one_context_per_client(self):
        with support.contexts_made(3) as made:
            c = self.client()
            self.assertEqual(len(made), 0)      # none before the first https request
            for i in range(10):
                c.GetWrapper(self.tls.url('/page?id=%d' % i))
            c.SetProxy('127.0.0.1', str(self.proxy.port))
            c.GetWrapper(self.tls.url('/page?id=20'))
            c.RemoveProxy()
            c.ImportCookies(None)
            c.SetKeepAlive(True)
            for i in range(10):
                c.GetWrapper(self.tls.url('/page?id=%d' % i))
            self.assertEqual(len(made), 1)
            # Shared with the next client: the store is not loaded again.
            self.client().GetWrapper(self.tls.url('/page?id=1'))
            self.assertEqual(len(made), 1)
        self.assertEqual(len(self.tls.requests), 22)

    def test_the_host_verification_holds(self):
        with support.TLSFixtureServer('self-signed', keep_alive=True) as untrusted, \
                support.TLSFixtureServer('other-host', keep_alive=True) as wrong_host:
            for server in (untrusted, wrong_host):
                for keep in (False, True):
                    c = self.client()
                    c.SetKeepAlive(keep)
                    c.NumOfAttempts = 3
                    server.reset()
                    self.assertEqual(c.GetWrapper(server.url('/page')), 0, keep)
                    self.assertEqual(server.connections, 3, keep)


class KeptConnectionTest(ConnectionCase):

    def test_requests_share_one_connection(self):
        for server in (self.srv, self.tls):
            server.reset()
            c = self.kept()
            for i in range(20):
                self.assertEqual(c.GetWrapper(server.url('/page?id=%d' % i)),
                                 support.page_body(i))
            for i in range(3):
                c.PostWrapper(server.url('/post-echo'), {'n': str(i)})
            self.assertEqual(server.connections, 1, server)
            self.assertEqual(len(set(self.ids(server))), 1)
            # Without keep-alive: one connection per request, as always.
            server.reset()
            c.SetKeepAlive(False)
            for i in range(3):
                c.GetWrapper(server.url('/page?id=%d' % i))
            self.assertEqual(server.connections, 3)

    def test_the_wire_is_the_same(self):
        # Cookies and referers: what the server receives, with and without,
        # but for the connection's own header.
        seen = []
        for keep in (False, True):
            self.srv.reset()
            c = self.client()
            c.SetKeepAlive(keep)
            c.GetWrapper(self.url('/setcookie?a=1'))
            c.GetWrapper(self.url('/echo'))
            c.PostWrapper(self.url('/post-echo'), 'x=1', self.url('/from'))
            # (2.7 sends a request's headers in the order of a dict's hash,
            # which the Connection entry changes)
            order = list if PY3 else sorted
            seen.append([order((n, v) for n, v in r.header_items() if n.lower() != 'connection')
                         + [(r.method, r.path, r.body)] for r in self.srv.requests])
            closes = [r.header('Connection') for r in self.srv.requests]
            self.assertEqual(closes, [None if keep else 'close'] * 3)
        self.assertEqual(seen[0], seen[1])
        self.assertIn(('Cookie', 'a=1'), seen[1][1])
        self.assertIn(('Referer', self.url('/setcookie?a=1')), seen[1][1])

    def test_what_ends_a_kept_connection(self):
        # (first path, its result, whether the next request has a new
        # connection)
        cases = [
            ('/page?id=1', support.page_body(1), False),
            ('/close', b'closing', True),
            ('/http10', b'an HTTP/1.0 answer', True),
            ('/drop', b'dropped after this', True),
            ('/status?code=404', 0, False),         # its body read to its end
            ('/status?code=404&size=70000', 0, True),   # more than an error keeps
            ('/reset-mid-body', 'Error', True),
        ]
        for path, result, new in cases:
            for verb in ('GET', 'POST'):
                self.srv.reset()
                c = self.kept()
                c.NumOfAttempts = 1
                self.assertEqual(c.GetWrapper(self.url(path)), result, path)
                if verb == 'GET':
                    page = c.GetWrapper(self.url('/page?id=2'))
                    self.assertEqual(page, support.page_body(2), path)
                else:
                    page = c.PostWrapper(self.url('/post-echo'), 'a=1')
                    self.assertTrue(page.startswith(b'POST /post-echo'), path)
                ids = self.ids(self.srv)
                self.assertEqual(len(ids), 2, (path, verb))   # each reached the server once
                self.assertEqual(ids[0] != ids[1], new, (path, verb))

    def test_retries(self):
        # After an error status whose body was read to its end, the next
        # attempt goes out on the same connection; after a connection that
        # failed, on a new one.
        c = self.kept()
        c.NumOfAttempts = 3
        self.assertEqual(c.GetWrapper(self.url('/flaky?fail=2&key=k')), b'ok 3')
        self.assertEqual(len(set(self.ids(self.srv))), 1)
        self.srv.reset()
        c = self.kept()
        c.NumOfAttempts = 3
        self.assertEqual(c.GetWrapper(self.url('/reset-mid-body')), 'Error')
        c.SetRetryPolicy(backoff=0.01)
        self.assertEqual(c.GetWrapper(self.url('/garbled-status')), 0)
        self.assertEqual(len(set(self.ids(self.srv))), 4)

    def test_what_goes_out_again_on_a_new_connection(self):
        # A request on a reused connection is sent once more only when
        # nothing of an answer came for it; an answer that broke off or
        # broke the protocol is a failed attempt, and its connection is
        # never used again. (the first request, the second, the times the
        # second reached the server)
        cases = [
            ('/page?id=1', '/garbled-status', 1),
            ('/page?id=1', '/reset-after-status', 1),
            ('/no-content-stray', '/post-echo', 1),
            ('/page?id=1', '/silent', 2),   # closed without a byte: sent again
        ]
        for first, second, reached in cases:
            for verb in ('GET', 'POST'):
                where = (first, second, verb)
                self.srv.reset()
                c = self.kept()
                c.NumOfAttempts = 1
                self.assertIn(c.GetWrapper(self.url(first)), (support.page_body(1), b''), where)
                if verb == 'GET':
                    self.assertEqual(c.GetWrapper(self.url(second)), 0, where)
                else:
                    self.assertEqual(c.PostWrapper(self.url(second), 'a=1'), 0, where)
                self.assertEqual(c.GetAttempts(), 1, where)
                self.assertEqual(self.srv.count(second.split('?')[0]), reached, where)
                self.assertEqual(c.GetWrapper(self.url('/page?id=2')), support.page_body(2))
                ids = self.ids(self.srv)
                self.assertEqual(ids[1], ids[0], where)     # the second went out on the kept one
                self.assertNotIn(ids[-1], ids[:-1], where)

    def test_redirects_across_hosts(self):
        c = self.kept()
        there = self.other.url('/echo')
        for _ in range(3):
            page = c.GetWrapper(goto(self.srv, goto(self.other, goto(self.srv, there))))
            self.assertTrue(page.startswith(b'GET /echo'))
        self.assertEqual((self.srv.connections, self.other.connections), (1, 1))
        self.assertEqual((len(self.srv.requests), len(self.other.requests)), (6, 6))


class BoundTest(ConnectionCase):
    """What a client keeps: ten idle connections at most, none idle for more
    than a minute."""

    def test_ten_idle_connections_at_most(self):
        servers = [support.FixtureServer(keep_alive=True).start() for _ in range(12)]
        for server in servers:
            self.addCleanup(server.stop)
        c = self.kept()
        for server in servers:
            self.assertEqual(c.GetWrapper(server.url('/page?id=1')), support.page_body(1))
        ids = [self.ids(server)[0] for server in servers]
        # The least recently kept are closed first.
        for server, kept in zip(servers[:2], ids[:2]):
            self.assertTrue(server.wait_closed(kept))
        self.assertEqual([server.is_open(kept) for server, kept in zip(servers[2:], ids[2:])],
                         [True] * 10)
        # The most recent goes on; the first opens a new connection.
        for server in (servers[-1], servers[0]):
            c.GetWrapper(server.url('/page?id=2'))
        self.assertEqual(self.ids(servers[-1]), [ids[-1]] * 2)
        self.assertNotEqual(self.ids(servers[0])[1], ids[0])

    def test_an_idle_minute_ends_a_connection(self):
        clock = support.FixedClock(1000.0)      # the module's time.time()
        with support.replaced(Crawlspan, 'time', clock):
            c = self.kept()
            c.GetWrapper(self.url('/page?id=1'))
            c.GetWrapper(self.other.url('/page?id=1'))
            (other,) = self.ids(self.other)
            clock.value = 1059.0
            c.GetWrapper(self.url('/page?id=2'))    # idle 59 s: used again
            clock.value = 1061.0
            c.GetWrapper(self.url('/page?id=3'))    # idle 2 s; the other server's, 61 s
            self.assertTrue(self.other.wait_closed(other))
            clock.value = 1121.5
            c.GetWrapper(self.url('/page?id=4'))    # idle 60.5 s: a new connection
        ids = self.ids(self.srv)
        self.assertEqual(ids[:3], [ids[0]] * 3)
        self.assertNotEqual(ids[3], ids[0])
        self.assertTrue(self.srv.wait_closed(ids[0]))

    def test_a_site_of_error_answers_keeps_one_connection(self):
        c = self.kept()
        c.NumOfAttempts = 1
        for i in range(20):
            self.assertEqual(c.GetWrapper(self.url('/status?code=404')), 0)
        self.assertEqual(self.srv.connections, 1)
        # An error whose body is longer than what an error keeps closes its
        # connection at once.
        self.srv.reset()
        c = self.kept()
        c.NumOfAttempts = 1
        c.GetWrapper(self.url('/status?code=500&size=100000'))
        (cut,) = self.ids(self.srv)
        self.assertTrue(self.srv.wait_closed(cut))
        self.assertEqual(len(c.GetError().read()), 64 * 1024)


class RouteTest(ConnectionCase):

    def test_a_proxy_and_a_tunnel_are_kept(self):
        c = self.kept()
        c.SetProxy('127.0.0.1', str(self.proxy.port))
        for i in range(5):
            self.assertEqual(c.GetWrapper(self.url('/page?id=%d' % i)), support.page_body(i))
        self.assertEqual(self.proxy.connections, 1)
        for i in range(5):
            self.assertEqual(c.GetWrapper(self.tls.url('/page?id=%d' % i)), support.page_body(i))
        self.assertEqual(len(self.proxy.connects()), 1)
        self.assertEqual(self.tls.connections, 1)
        self.assertEqual(self.proxy.connections, 2)

    def test_what_closes_kept_connections(self):
        # SetKeepAlive(False), SetProxy and RemoveProxy (the route changes),
        # and the end of the client.
        steps = [lambda c: c.SetKeepAlive(False),
                 lambda c: c.SetProxy('127.0.0.1', str(self.proxy.port)),
                 lambda c: c.RemoveProxy(),
                 lambda c: None]
        for n, step in enumerate(steps):
            self.srv.reset()
            c = self.kept()
            c.GetWrapper(self.url('/page?id=1'))
            kept, = self.ids(self.srv)
            step(c)
            if n == len(steps) - 1:
                del c
                gc.collect()
            self.assertTrue(self.srv.wait_closed(kept), n)

    def test_debug_lines(self):
        c = self.client(debug=True)
        with support.capture_stdout() as out:
            self.assertIs(c.SetKeepAlive(1), True)
            self.assertIs(c.SetKeepAlive([]), True)
        self.assertEqual(out.value, 'CrawlSpan: Keep-alive on.\nCrawlSpan: Keep-alive off.\n')


class LifetimeTest(ConnectionCase):

    @unittest.skipUnless(hasattr(os, 'fork'), 'needs fork')
    def test_a_forked_child_opens_its_own(self):
        # In a process of its own (no server threads in it to fork).
        code = '\n'.join([
            'import os, sys, Crawlspan',
            'c = Crawlspan.CrawlSpan()',
            'c.SetKeepAlive(True)',
            'url = sys.argv[1]',
            'assert c.GetWrapper(url + "?id=1")',
            'pid = os.fork()',
            'if pid == 0:',
            '    os._exit(0 if c.GetWrapper(url + "?id=2") else 3)',
            '_, status = os.waitpid(pid, 0)',
            'assert status == 0, status',
            'assert c.GetWrapper(url + "?id=3")',
        ])
        code, out, err = support.run_python(code, [self.url('/page')])
        self.assertEqual(code, 0, err)
        ids = dict((r.arg('id'), r.connection) for r in self.srv.requests)
        self.assertEqual(ids['1'], ids['3'])
        self.assertNotEqual(ids['2'], ids['1'])

    def test_no_descriptor_left_behind(self):
        for keep in (False, True):
            c = self.client()
            c.SetKeepAlive(keep)
            c.GetWrapper(self.url('/page?id=1'))
            before = open_fds()
            for i in range(1000):
                c.GetWrapper(self.url('/page?id=%d' % (i % 5)))
            self.assertLess(open_fds() - before, 5, keep)
            self.srv.reset()


if __name__ == '__main__':
    unittest.main()
