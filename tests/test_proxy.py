"""Proxy switching: the handler chain, the installed opener, and where the
requests go over the wire, with the environment's proxy in play."""

import base64
import os
import select
import socket
import sys
import unittest

import support
from support import (PY3, Boom, RaisingAdd, RaisingRadd, RaisingStr, cookielib, int_types,
                     module_entry, urllib2)

Crawlspan = support.load_module()


def proxy_handlers(opener):
    return [h for h in opener.handlers if isinstance(h, urllib2.ProxyHandler)]


def classes(opener):
    return [h.__class__ for h in opener.handlers]


def both(url):
    """The proxy mapping of SetProxy: one proxy URL for http and https."""
    return {'http': url, 'https': url}


class ProxyCase(support.BaseCase):

    @classmethod
    def setUpClass(cls):
        super(ProxyCase, cls).setUpClass()
        cls.proxy = support.RecordingProxy().start()

    @classmethod
    def tearDownClass(cls):
        cls.proxy.stop()
        super(ProxyCase, cls).tearDownClass()

    def setUp(self):
        super(ProxyCase, self).setUp()
        self.proxy.reset()
        saved = urllib2._opener
        self.addCleanup(setattr, urllib2, '_opener', saved)
        self.addCleanup(support.clear_proxy_env)

    def set_env_proxy(self, proxy):
        os.environ['http_proxy'] = proxy.url

    def state(self, c):
        return (c.UseProxy, c.proxy_support, c.opener, c.cookiejar, urllib2._opener)

    def assert_plain_chain(self, c, env_proxies=None):
        """The plain chain: the default proxy handler with the environment's
        proxies (none when the environment names none)."""
        found = proxy_handlers(c.opener)
        if env_proxies:
            self.assertEqual(len(found), 1)
            self.assertIsNot(found[0], c.proxy_support)
            self.assertEqual(found[0].proxies, env_proxies)
        else:
            self.assertEqual(found, [])
        self.assertIn(c.cookiejar, c.opener.handlers)
        self.assertIs(urllib2._opener, c.opener)

    def assert_proxy_chain(self, c, proxies):
        self.assertIsInstance(c.proxy_support, urllib2.ProxyHandler)
        self.assertEqual(c.proxy_support.proxies, proxies)
        # urllib2 leaves a handler with no proxies out of the opener.
        self.assertEqual(proxy_handlers(c.opener), [c.proxy_support] if proxies else [])
        self.assertEqual(classes(c.opener).count(urllib2.HTTPHandler), 1)
        self.assertEqual([h for h in c.opener.handlers
                          if isinstance(h, urllib2.HTTPCookieProcessor)], [c.cookiejar])
        self.assertIs(urllib2._opener, c.opener)

    def get(self, c, path):
        """GET path with no referer; (body, received by the server, received
        by the proxy)."""
        self.srv.reset()
        self.proxy.reset()
        body = c.GetWrapper(self.url(path), None)
        return body, self.srv.requests, self.proxy.requests

    def assert_direct(self, c, path='/echo'):
        body, served, proxied = self.get(c, path)
        self.assertEqual([r.path for r in served], [path])
        self.assertEqual(proxied, [])
        self.assertIsNone(c.HTTPresp.info().get('Via'))
        return body

    def assert_through(self, c, proxy, path='/echo'):
        proxy.reset()
        body, served, _ = self.get(c, path)
        self.assertEqual([r.path for r in proxy.requests], [self.url(path)])
        self.assertEqual([r.path for r in served], [path])
        self.assertEqual(c.HTTPresp.info().get('Via'), support.VIA)
        return body


class StateTableTest(ProxyCase):

    def test_debug_lines(self):
        cases = [
            # wDebug, SetProxy line, RemoveProxy line
            (True, 'CrawlSpan: Proxy set: 127.0.0.1:3128\n', 'CrawlSpan: Proxy removed.\n'),
            (1, 'CrawlSpan: Proxy set: 127.0.0.1:3128\n', 'CrawlSpan: Proxy removed.\n'),
            (False, '', ''),
            (2, '', ''),
            ('yes', '', ''),
        ]
        for debug, set_line, remove_line in cases:
            c = self.client()
            c.wDebug = debug
            with support.capture_stdout() as out:
                self.assertIsNone(c.SetProxy('127.0.0.1', '3128'))
            self.assertEqual(out.value, set_line, repr(debug))
            with support.capture_stdout() as out:
                self.assertIsNone(c.RemoveProxy())
            self.assertEqual(out.value, remove_line, repr(debug))

    def test_unicode_debug_line_on_a_file_console(self):
        # Written as UTF-8 on 2.7, as the other trace lines and the page log
        # are; on 3 the text goes to the console, which encodes it.
        c = self.client(debug=True)
        with support.temp_cwd():
            saved = sys.stdout
            if PY3:
                sys.stdout = console = open('console.txt', 'w', encoding='utf-8')
            else:
                sys.stdout = console = open('console.txt', 'w')
            try:
                self.assertIsNone(c.SetProxy(u'caf\xe9.test', u'8080'))
            finally:
                sys.stdout = saved
                console.close()
            with open('console.txt', 'rb') as f:
                self.assertEqual(f.read(), b'CrawlSpan: Proxy set: caf\xc3\xa9.test:8080\n')
        self.assertEqual(c.proxy_support.proxies, both(u'http://caf\xe9.test:8080'))

    def test_states(self):
        c = self.client()
        self.assertIs(c.UseProxy, False)
        self.assertIsNone(c.proxy_support)
        self.assert_plain_chain(c)
        processor = c.cookiejar

        steps = [
            # call, arguments, UseProxy, proxies of proxy_support
            ('SetProxy', ('127.0.0.1', '3128'), True, both('http://127.0.0.1:3128')),
            ('SetProxy', ('10.0.0.1', '8080'), True, both('http://10.0.0.1:8080')),
            # Neither value is trimmed or checked.
            ('SetProxy', ('http://127.0.0.1:1', '2'), True,
             both('http://http://127.0.0.1:1:2')),
            ('SetProxy', ('', 'x'), True, both('http://:x')),
            ('SetProxy', (u'h\xe9', u'1'), True, both(u'http://h\xe9:1')),
            ('RemoveProxy', (), False, {}),
            ('RemoveProxy', (), False, {}),
            ('SetProxy', ('127.0.0.1', '3128'), True, both('http://127.0.0.1:3128')),
            ('RemoveProxy', (), False, {}),
        ]
        for method, args, use_proxy, proxies in steps:
            where = '%s%r' % (method, args)
            old_handler, old_opener = c.proxy_support, c.opener
            with support.capture_stdout():
                getattr(c, method)(*args)
            self.assertIs(c.UseProxy, use_proxy, where)
            self.assertIsNot(c.proxy_support, old_handler, where)
            self.assertIsNot(c.opener, old_opener, where)
            self.assertIs(c.cookiejar, processor, where)
            self.assert_proxy_chain(c, proxies)

    def test_remove_proxy_on_a_client_that_never_had_one(self):
        c = self.client(debug=True)
        with support.capture_stdout() as out:
            c.RemoveProxy()
        self.assertEqual(out.value, 'CrawlSpan: Proxy removed.\n')
        self.assertIs(c.UseProxy, False)
        self.assertIsNotNone(c.proxy_support)
        self.assert_proxy_chain(c, {})

    def test_keywords_and_argument_errors(self):
        c = self.client()
        c.SetProxy(port='2', host='h')
        self.assertEqual(c.proxy_support.proxies, both('http://h:2'))
        before = self.state(c)
        with support.capture_stdout() as out:
            for call in (lambda: c.SetProxy(), lambda: c.SetProxy('h'),
                         lambda: c.SetProxy('h', '1', '2'),
                         lambda: c.SetProxy(host='h', prt='1'),
                         lambda: c.RemoveProxy(1), lambda: c.RemoveProxy(x=1)):
                self.assertRaises(TypeError, call)
        self.assertEqual(out.value, '')
        self.assertEqual(self.state(c), before)

    def test_import_cookies_after_each_state(self):
        c = self.client()
        c.ImportCookies(None)
        self.assertIs(c.UseProxy, False)
        self.assertIsNone(c.proxy_support)
        self.assert_plain_chain(c)

        c.SetProxy('127.0.0.1', '3128')
        handler = c.proxy_support
        jar = cookielib.CookieJar()
        c.ImportCookies(jar)
        self.assertIs(c.proxy_support, handler)
        self.assertIs(c.cookiejar.cookiejar, jar)
        self.assert_proxy_chain(c, both('http://127.0.0.1:3128'))

        c.RemoveProxy()
        handler = c.proxy_support
        c.ImportCookies(jar)
        self.assertIs(c.UseProxy, False)
        self.assertIs(c.proxy_support, handler)
        self.assertIs(c.cookiejar.cookiejar, jar)
        self.assertEqual(classes(c.opener).count(urllib2.HTTPHandler), 1)
        self.assert_plain_chain(c)


class WireTest(ProxyCase):

    def test_requests_go_through_the_proxy_with_the_cookies(self):
        c = self.client()
        self.assertEqual(self.assert_direct(c, '/setcookie?a=1'), b'cookies set\n')
        c.SetProxy('127.0.0.1', str(self.proxy.port))
        self.assertEqual(self.assert_through(c, self.proxy, '/cookies'), b'a=1')
        self.assertEqual(self.proxy.requests[0].header('Cookie'), 'a=1')
        # A cookie set through the proxy lands in the same jar.
        self.assert_through(c, self.proxy, '/setcookie?b=2')
        c.RemoveProxy()
        self.assertEqual(self.assert_direct(c, '/cookies'), b'a=1; b=2')

    def test_second_set_proxy_replaces_the_first(self):
        c = self.client()
        c.GetWrapper(self.url('/setcookie?k=v'), None)
        with support.RecordingProxy() as other:
            c.SetProxy('127.0.0.1', str(other.port))
            first = c.opener
            c.SetProxy('127.0.0.1', str(self.proxy.port))
            self.assertEqual(self.assert_through(c, self.proxy, '/cookies'), b'k=v')
            self.assertEqual(other.requests, [])
        self.assertIn(c.cookiejar, first.handlers)
        self.assertIn(c.cookiejar, c.opener.handlers)

    def test_environment_proxy(self):
        c = self.client()
        self.set_env_proxy(self.proxy)
        env = {'http': self.proxy.url}
        # The environment is read when a default proxy handler is built.
        self.assert_direct(c)
        c.RemoveProxy()
        self.assert_direct(c)

        d = self.client()
        self.assert_plain_chain(d, env)
        self.assert_through(d, self.proxy)
        d.RemoveProxy()
        self.assert_direct(d)

        # Direct, then a new cookie store: the plain chain, so the
        # environment's proxy is back.
        c.ImportCookies(None)
        self.assert_plain_chain(c, env)
        self.assert_through(c, self.proxy)

        # Proxied, then a new cookie store: the chosen proxy stays.
        with support.RecordingProxy() as other:
            d.SetProxy('127.0.0.1', str(other.port))
            d.ImportCookies(None)
            self.assert_proxy_chain(d, both(other.url))
            self.assert_through(d, other)
            self.assertEqual(self.proxy.requests, [])

    def test_proxied_import_cookies_uses_the_new_jar(self):
        c = self.client()
        c.SetProxy('127.0.0.1', str(self.proxy.port))
        jar = cookielib.CookieJar()
        c.ImportCookies(jar)
        self.assert_through(c, self.proxy, '/setcookie?j=1')
        self.assertEqual([ck.name for ck in jar], ['j'])
        self.assertEqual(self.assert_through(c, self.proxy, '/cookies'), b'j=1')


class RedirectTest(ProxyCase):
    """What a redirect may do to a client that has a proxy."""

    def redirect_to(self, target):
        path = '/to-elsewhere'
        self.add_route(path, lambda h, req: h.send_redirect(target))
        return self.url(path)

    def test_a_redirect_to_another_scheme_is_not_followed(self):
        # A redirect to ftp: would be fetched directly from this machine,
        # around the proxy: it is refused like the redirects the host
        # refuses itself, and the refusal is a failed attempt.
        listener = socket.socket()
        self.addCleanup(listener.close)
        listener.bind((support.HOST, 0))
        listener.listen(5)
        port = listener.getsockname()[1]
        for scheme in ('ftp', 'FTP'):
            for proxied in (False, True):
                where = (scheme, proxied)
                self.srv.reset()
                self.proxy.reset()
                c = self.client()
                c.NumOfAttempts = 2
                if proxied:
                    c.SetProxy('127.0.0.1', str(self.proxy.port))
                url = self.redirect_to('%s://127.0.0.1:%d/file' % (scheme, port))
                self.assertEqual(c.GetWrapper(url), 0, where)
                self.assertEqual(self.srv.count('/to-elsewhere'), 2, where)
                self.assertEqual(len(self.proxy.requests), 2 if proxied else 0, where)
                self.assertEqual(select.select([listener], [], [], 0)[0], [], where)

    def test_the_proxy_credentials_reach_the_proxy_alone(self):
        # The proxy handler adds Proxy-Authorization to each request it
        # sends through the proxy; a redirect hop that goes direct (the
        # environment's no_proxy names its host) must not carry it along.
        # The environment's no_proxy still applies after SetProxy, as the
        # host's proxy handler has it.
        credentials = 'Basic ' + base64.b64encode(b'user:pw').decode('ascii')
        here = self.url('/echo')
        there = 'http://localhost:%d/echo' % self.srv.port
        # (no_proxy, redirect target, [(proxied, host) of each hop])
        cases = [(None, here, [True, True]),
                 ('localhost', there, [True, False]),
                 ('*', there, [False, False])]
        for no_proxy, target, hops in cases:
            where = (no_proxy, target)
            support.clear_proxy_env()
            if no_proxy:
                os.environ['no_proxy'] = no_proxy
            self.srv.reset()
            self.proxy.reset()
            c = self.client()
            c.SetProxy('user:pw@127.0.0.1', str(self.proxy.port))
            page = c.GetWrapper(self.redirect_to(target), None)
            self.assertTrue(page.startswith(b'GET /echo'), where)
            self.assertEqual([r.header('Proxy-Authorization') for r in self.proxy.requests],
                             [credentials] * hops.count(True), where)
            self.assertEqual([r.header('Proxy-Authorization') for r in self.srv.requests],
                             [None, None], where)

    def test_credentials_of_any_characters(self):
        # What userinfo may not hold as it is is percent-quoted, and the
        # host's proxy handler unquotes it: the proxy receives the
        # credentials as they were given. (credentials, the proxy URL's part)
        cases = [('user:pw', 'user:pw'),
                 ('user:pa/ss', 'user:pa%2Fss'),
                 ('user:p@ss', 'user:p%40ss'),
                 ('us er:pa ss#?', 'us%20er:pa%20ss%23%3F'),
                 ('user:100%', 'user:100%25'),
                 ('user:pa%2Fss', 'user:pa%2Fss'),     # an escape stays one
                 # (2.7's proxy handler takes credentials as bytes: a str)
                 (u'user:p\xe4ss' if PY3 else u'user:p\xe4ss'.encode('utf-8'), 'user:p%C3%A4ss')]
        for given, quoted in cases:
            self.proxy.reset()
            c = self.client()
            c.NumOfAttempts = 1
            c.SetProxy(given + '@127.0.0.1', str(self.proxy.port))
            self.assertEqual(c.proxy_support.proxies,
                             both('http://%s@127.0.0.1:%d' % (quoted, self.proxy.port)))
            page = c.GetWrapper(self.url('/echo'), None)
            self.assertTrue(page.startswith(b'GET /echo'), (given, page))
            (request,) = self.proxy.requests
            sent = base64.b64decode(request.header('Proxy-Authorization').split()[1])
            self.assertEqual(sent, support.to_bytes(given.replace('%2F', '/'), 'utf-8'), given)


class FailedSetProxyTest(ProxyCase):

    # host, port, the error
    BAD = [('127.0.0.1', 5, TypeError), (5, '3128', TypeError),
           (None, '1', TypeError), ('h', None, TypeError),
           ('h', 1.5, TypeError), (u'h', 5, TypeError), ('h', ['1'], TypeError),
           ('h', RaisingStr(), TypeError), (RaisingAdd(), '1', Boom),
           ('h', RaisingRadd(), Boom), (memoryview(b'h'), '1', TypeError),
           ('h', memoryview(b'1'), TypeError), ('h', int_types[-1](3128), TypeError)]
    if PY3:
        # bytes do not join the text of the proxy URL
        BAD += [(b'127.0.0.1', '3128', TypeError), ('h', b'3128', TypeError),
                (bytearray(b'h'), '1', TypeError), ('h', bytearray(b'1'), TypeError)]

    def test_nothing_printed_or_changed(self):
        for setup in ('initial', 'proxied', 'direct'):
            for debug in (True, False):
                c = self.client(debug=debug)
                with support.capture_stdout():
                    if setup == 'proxied':
                        c.SetProxy('127.0.0.1', str(self.proxy.port))
                    elif setup == 'direct':
                        c.RemoveProxy()
                for host, port, error in self.BAD:
                    where = '%s debug=%s %r:%r' % (setup, debug, host, port)
                    before = self.state(c)
                    proxies = getattr(c.proxy_support, 'proxies', None)
                    with support.capture_stdout() as out:
                        try:
                            c.SetProxy(host, port)
                        except Exception:
                            info = sys.exc_info()
                        else:
                            self.fail('no exception: ' + where)
                    self.assertIs(info[0], error, where)
                    if error is TypeError:
                        # The message names the argument and what it takes.
                        wrong = 'host' if not isinstance(host, (str, support.text_type)) else 'port'
                        self.assertTrue(str(info[1]).startswith(
                            'SetProxy: %s must be a string (' % wrong), (where, str(info[1])))
                    self.assertEqual(module_entry(info), 'Crawlspan.CrawlSpan.SetProxy', where)
                    self.assertEqual(out.value, '', where)
                    self.assertEqual(self.state(c), before, where)
                    self.assertEqual(getattr(c.proxy_support, 'proxies', None), proxies, where)
                c.wDebug = False
                if setup == 'proxied':
                    self.assert_through(c, self.proxy)
                else:
                    self.assert_direct(c)
                # The flags agree with the chain a new cookie store builds.
                c.ImportCookies(None)
                if setup == 'proxied':
                    self.assert_through(c, self.proxy)
                else:
                    self.assert_direct(c)


class FailureTest(ProxyCase):

    def test_late_failures_keep_the_old_opener(self):
        for method, args, use_proxy in (('SetProxy', ('127.0.0.1', '1'), True),
                                        ('RemoveProxy', (), False)):
            c = self.client()
            old_opener, processor = c.opener, c.cookiejar
            del c.cookiejar
            info = support.call_error(getattr(c, method), *args)
            self.assertIsInstance(info and info[1], AttributeError, method)
            self.assertEqual(module_entry(info), 'Crawlspan.CrawlSpan.' + method)
            self.assertIs(c.UseProxy, use_proxy, method)
            self.assertIsInstance(c.proxy_support, urllib2.ProxyHandler)
            self.assertIs(c.opener, old_opener)
            c.cookiejar = processor

    def test_missing_module_name_and_console(self):
        for method, args in (('SetProxy', ('127.0.0.1', '1')), ('RemoveProxy', ())):
            c = self.client(debug=True)
            before = self.state(c)
            with support.replaced(Crawlspan, 'urllib2'), support.capture_stdout():
                info = support.call_error(getattr(c, method), *args)
            self.assertIsInstance(info and info[1], NameError, method)
            self.assertEqual(info[1].args, ('urllib2',))
            self.assertEqual(module_entry(info), 'Crawlspan.CrawlSpan.' + method)
            self.assertIsNone(c.proxy_support)
            self.assertIs(c.opener, before[2])

            before = self.state(c)

            with support.no_stdout():
                info = support.call_error(getattr(c, method), *args)
            self.assertIsInstance(info and info[1], RuntimeError, method)
            self.assertEqual(str(info[1]), 'lost sys.stdout')
            self.assertEqual(module_entry(info), 'Crawlspan.CrawlSpan.' + method)
            self.assertEqual(self.state(c), before)


if __name__ == '__main__':
    unittest.main()
