"""The Session layer (Session, Response, FetchError): what a response holds,
the charset of its text, the client's rules kept across calls, failures,
post bodies, kept connections closed, the options that reach the client's
newer methods, and the layer's source inside the module."""

import codecs
import datetime
import io
import os
import unittest

import support
from support import MISSING, bytes_type, text_type, urllib2

Crawlspan = support.load_module()
CrawlSpan = Crawlspan.CrawlSpan
SESSION_PY = os.path.join(support.REPO_DIR, 'src', 'module', 'session.py')

# The Session options served by methods a build may lack, and those methods.
NEWER_METHODS = [('timeout', 'SetRequestTimeout'), ('max_bytes', 'SetMaxBytes'),
                 ('max_redirects', 'SetMaxRedirects')]

# /charset?case=NAME: (Content-Type or None, body, encoding, text)
CHARSETS = {
    'header': ('text/html; charset=ISO-8859-1', b'caf\xe9', 'iso8859-1', u'caf\xe9'),
    'header quoted': ('text/plain; charset="windows-1251"', b'\xcf\xf0\xe8', 'cp1251',
                      u'\u041f\u0440\u0438'),
    'header before meta': ('text/html; charset=iso-8859-1', b'<meta charset="utf-8">\xe9',
                           'iso8859-1', u'<meta charset="utf-8">\xe9'),
    'unknown header charset': ('text/html; charset=bogus',
                               b'<meta charset="windows-1252">\x80', 'cp1252',
                               u'<meta charset="windows-1252">\u20ac'),
    'no text codec': ('text/plain; charset=base64', b'caf\xc3\xa9', 'utf-8', u'caf\xe9'),
    'utf-8 bom': ('text/html', codecs.BOM_UTF8 + b'caf\xc3\xa9', 'utf-8', u'caf\xe9'),
    'utf-16 bom': (None, codecs.BOM_UTF16_LE + u'hi \u263a'.encode('utf-16-le'), 'utf-16-le',
                   u'hi \u263a'),
    'bom before meta': ('text/html', codecs.BOM_UTF8 + b'<meta charset="koi8-r">\xc3\xa9',
                        'utf-8', u'<meta charset="koi8-r">\xe9'),
    'meta charset': ('text/html', b'<html><head><meta charset=\'iso-8859-1\'></head>\xe9',
                     'iso8859-1', u'<html><head><meta charset=\'iso-8859-1\'></head>\xe9'),
    'meta http-equiv': ('text/html', b'<META HTTP-EQUIV="Content-Type" '
                        b'CONTENT="text/html; charset=windows-1251">\xcf',
                        'cp1251', u'<META HTTP-EQUIV="Content-Type" '
                        u'CONTENT="text/html; charset=windows-1251">\u041f'),
    'meta after 2 KB': ('text/html', b' ' * 2048 + b'<meta charset="iso-8859-1">\xe9', 'utf-8',
                        u' ' * 2048 + u'<meta charset="iso-8859-1">\ufffd'),
    'nothing': (None, b'caf\xc3\xa9 \xff', 'utf-8', u'caf\xe9 \ufffd'),
}


def serve_charset(h, req):
    content_type, body, _, _ = CHARSETS[req.arg('case')]
    h.send_simple(200, body, [('Content-Type', content_type)] if content_type else [])


class SessionCase(support.BaseCase):

    def setUp(self):
        support.BaseCase.setUp(self)
        self.addCleanup(setattr, CrawlSpan, 'currentPage', CrawlSpan.currentPage)

    def session(self, **options):
        s = Crawlspan.Session(**options)
        self.addCleanup(s.close)
        return s

    def fetch_error(self, call, *args):
        with self.assertRaises(Crawlspan.FetchError) as caught:
            call(*args)
        return caught.exception


class LayerTest(unittest.TestCase):

    def test_the_classes_come_from_the_embedded_source(self):
        for cls in (Crawlspan.Session, Crawlspan.Response, Crawlspan.FetchError):
            self.assertEqual(cls.__module__, 'Crawlspan')
        self.assertTrue(issubclass(Crawlspan.FetchError, Exception))
        # The module runs session.py as the build found it, byte for byte.
        namespace = vars(Crawlspan.Session)['__init__'].__globals__
        with io.open(SESSION_PY, encoding='utf-8', newline='') as f:
            self.assertEqual(namespace['_source'], f.read())
        self.assertIs(namespace['_module'], Crawlspan)


class ResponseTest(SessionCase):

    def test_a_page_and_its_attributes(self):
        s = self.session()
        url = self.url('/redirect?to=/page?id=3')
        r = s.get(url)
        page = support.page_body(3)
        self.assertEqual((r.status, r.url, r.content, r.attempts),
                         (200, self.url('/page?id=3'), page, 1))
        self.assertEqual((type(r.content), type(r.text), type(r.url)),
                         (bytes_type, text_type, str))
        self.assertEqual((r.text, r.encoding), (page.decode('utf-8'), 'utf-8'))
        self.assertIsInstance(r.elapsed, datetime.timedelta)
        self.assertTrue(r.elapsed >= datetime.timedelta(0))
        self.assertEqual(r.redirects, [(302, self.url('/page?id=3'))])
        self.assertEqual(repr(r), '<Crawlspan.Response 200 %s, %d bytes>'
                         % (r.url, len(page)))

    def test_headers_all_of_them_in_any_case(self):
        h = self.session().get(self.url('/setcookie?a=1&b=2')).headers
        cookies = ['a=1; Path=/', 'b=2; Path=/']
        self.assertEqual(h.get_all('SET-COOKIE'), cookies)
        self.assertEqual(h['set-cookie'], ', '.join(cookies))
        self.assertEqual(h.get('Content-Type'), 'text/plain')
        self.assertEqual([v for n, v in h.items() if n == 'Set-Cookie'], cookies)
        names = h.keys()
        self.assertEqual(names.count('Set-Cookie'), 1)
        self.assertEqual((list(h), len(h)), (names, len(names)))
        self.assertTrue('content-length' in h and 'Content-Length' in names)
        self.assertEqual((h.get('X-None'), h.get('X-None', 7), h.get_all('X-None')),
                         (None, 7, []))
        self.assertFalse('X-None' in h)
        self.assertRaises(KeyError, lambda: h['X-None'])
        with self.assertRaises(TypeError):
            h['X-New'] = 'no'

    def test_text_takes_the_charset_from_header_bom_or_meta(self):
        self.add_route('/charset', serve_charset)
        s = self.session()
        for case, (_, body, encoding, text) in sorted(CHARSETS.items()):
            r = s.get(self.url('/charset?case=' + case.replace(' ', '+')))
            self.assertEqual(r.content, body, case)
            self.assertEqual((r.encoding, r.text), (encoding, text), case)
            self.assertIsInstance(r.text, text_type)


class ClientRulesTest(SessionCase):

    def test_cookies_referer_and_profile_kept_across_calls(self):
        s = self.session(profile='chrome')
        first = self.url('/setcookie?sid=42')
        s.get(first)
        # (referer given, what the server then sees)
        cases = [(MISSING, first), (None, None),
                 ('http://example.test/from', 'http://example.test/from')]
        for referer, sent in cases:
            self.srv.reset()
            if referer is MISSING:
                s.get(self.url('/echo'))
            else:
                s.get(self.url('/echo'), referer=referer)
            (req,) = self.srv.requests
            self.assertEqual(req.header('Referer'), sent, referer)
            self.assertEqual(req.header('Cookie'), 'sid=42', referer)
            self.assertIn('Chrome/', req.header('User-Agent'))
        # The automatic referer is the client's previous page, a post too.
        self.srv.reset()
        s.post(self.url('/echo'), {'q': '1'})
        self.assertEqual(self.srv.requests[0].header('Referer'), self.url('/echo'))

    def test_profile_with_platform(self):
        s = self.session(profile=('firefox', 'linux'))
        s.get(self.url('/echo'))
        agent = self.srv.requests[0].header('User-Agent')
        self.assertTrue('X11; Linux' in agent and 'Firefox/' in agent, agent)
        self.assertRaises(ValueError, Crawlspan.Session, profile='opera')
        self.assertRaises(TypeError, Crawlspan.Session, profile=('chrome',))

    def test_retry(self):
        # (retry, requests made for an answer of 503)
        cases = [(None, 5), (2, 2), ({'attempts': 3}, 3),
                 ({'attempts': 3, 'statuses': (404,)}, 1),
                 ({'statuses': [503], 'backoff': 0}, 5)]
        for retry, requests in cases:
            self.srv.reset()
            s = self.session(retry=retry)
            e = self.fetch_error(s.get, self.url('/status?code=503'))
            self.assertEqual((e.status, e.attempts), (503, requests), retry)
            self.assertEqual(len(self.srv.requests), requests, retry)
        for retry in ('3', True, {'attempts': 2.0}):
            self.assertRaises(TypeError, Crawlspan.Session, retry=retry)
        self.assertRaises(ValueError, Crawlspan.Session, retry={'statuses': [42]})


class FailureTest(SessionCase):

    def test_fetch_error_says_what_happened(self):
        refused = self.refused_url()
        # (method, url, retry, status, error class, attempts, the message
        # after "METHOD url: ", the error's text following one that ends
        # with ": ")
        cases = [
            ('GET', self.url('/status?code=404'), 2, 404, urllib2.HTTPError, 2,
             'status 404 after 2 attempts: HTTP Error 404: Not Found'),
            ('GET', refused, 1, None, urllib2.URLError, 1,
             'no answer after 1 attempt: <urlopen error [Errno 111] Connection refused>'),
            ('POST', refused, 2, None, urllib2.URLError, 2,
             'no answer after 2 attempts: <urlopen error [Errno 111] Connection refused>'),
            ('GET', self.url('/gzip-bad'), 2, 200, Exception, 1,
             'the body could not be read or decoded: '),
            ('GET', self.url('/page'), 0, None, type(None), 0,
             'no attempt made (the attempt count is below 1)'),
        ]
        for method, url, retry, status, error, attempts, what in cases:
            s = self.session(retry=retry)
            if method == 'GET':
                e = self.fetch_error(s.get, url)
            else:
                e = self.fetch_error(s.post, url, {'a': '1'})
            self.assertEqual((e.url, e.status, e.attempts), (url, status, attempts), what)
            self.assertIsInstance(e.error, error)
            self.assertIs(e.error, s.client.GetError())
            message = '%s %s: %s' % (method, url, what)
            if what.endswith(': '):
                message += str(e.error)
            self.assertEqual(str(e), message)


class PostTest(SessionCase):

    def test_post_a_dict_and_bytes(self):
        # (data, body on the wire, Content-Type)
        cases = [({'a': '1'}, b'a=1', 'application/x-www-form-urlencoded'),
                 (b'\x00raw\xff', b'\x00raw\xff', 'application/x-www-form-urlencoded')]
        s = self.session()
        for data, body, content_type in cases:
            self.srv.reset()
            r = s.post(self.url('/echo'), data)
            (req,) = self.srv.requests
            self.assertEqual((req.method, req.body, req.header('Content-Type')),
                             ('POST', body, content_type))
            self.assertTrue(r.content.endswith(b'\n\n' + body))


class ClosingTest(SessionCase):

    def test_with_closes_the_kept_connections(self):
        kept = support.FixtureServer(keep_alive=True).start()
        self.addCleanup(kept.stop)
        # (keep_alive, connections made by two requests)
        for keep_alive, connections in [(True, 1), (False, 2)]:
            kept.reset()
            with Crawlspan.Session(keep_alive=keep_alive) as s:
                self.assertIs(s.__enter__(), s)
                for i in range(2):
                    self.assertEqual(s.get(kept.url('/page?id=%d' % i)).status, 200)
                self.assertEqual(kept.connections, connections, keep_alive)
                last = kept.requests[-1].connection
            self.assertTrue(kept.wait_closed(last), keep_alive)
            s.close()       # again: nothing left to close
            self.assertEqual(s.get(kept.url('/page?id=9')).status, 200)
            self.assertEqual(kept.connections, connections + 1)
        self.assertTrue(kept.wait_closed(kept.requests[-1].connection))

    def test_repr(self):
        cases = [({}, "<Crawlspan.Session profile=None keep_alive=True attempts=5>"),
                 ({'profile': 'safari', 'keep_alive': 0, 'retry': 2},
                  "<Crawlspan.Session profile='safari' keep_alive=False attempts=2>")]
        for options, text in cases:
            self.assertEqual(repr(self.session(**options)), text)
        s = self.session(profile='edge')
        s.close()       # closing keeps keep-alive on, for the requests after it
        self.assertEqual(repr(s), "<Crawlspan.Session profile='edge' keep_alive=True attempts=5>")


class NewerMethodsTest(SessionCase):
    """The options served by the client's newer methods reach them, and say
    so when the module lacks them."""

    def test_options_reach_the_client(self):
        calls = []

        class Recording(CrawlSpan):
            def SetRequestTimeout(self, **kwargs):
                calls.append(('SetRequestTimeout', kwargs))

            def SetMaxBytes(self, n):
                calls.append(('SetMaxBytes', n))

            def SetMaxRedirects(self, n):
                calls.append(('SetMaxRedirects', n))

            def GetRedirects(self):
                return [(302, 'http://example.test/')]

            def close(self):
                calls.append(('close',))

        # (options, the calls they make)
        cases = [({'timeout': 5}, [('SetRequestTimeout', {'connect': 5, 'read': 5})]),
                 ({'timeout': (1, 9.5)}, [('SetRequestTimeout', {'connect': 1, 'read': 9.5})]),
                 ({'timeout': {'total': 30}}, [('SetRequestTimeout', {'total': 30})]),
                 ({'max_bytes': 1000, 'max_redirects': 0},
                  [('SetMaxBytes', 1000), ('SetMaxRedirects', 0)])]
        with support.replaced(Crawlspan, 'CrawlSpan', Recording):
            for options, made in cases:
                del calls[:]
                s = Crawlspan.Session(**options)
                self.assertEqual(calls, made, options)
            self.assertRaises(TypeError, Crawlspan.Session, timeout=(1, 2, 3))
            r = s.get(self.url('/page'))
            self.assertEqual(r.redirects, [(302, 'http://example.test/')])
            del calls[:]
            with s:
                pass
            self.assertEqual(calls, [('close',)])

    def test_max_redirects_with_the_client_method(self):
        chain = self.url('/redirect-chain?n=3')
        # 0: the first redirect answer is the response itself.
        r = self.session(max_redirects=0).get(chain)
        self.assertEqual((r.status, r.url, r.redirects, r.headers['Location']),
                         (302, chain, [], self.url('/redirect-chain?n=2')))
        r = self.session(max_redirects=3).get(chain)
        self.assertEqual((r.status, [status for status, _ in r.redirects]), (200, [302] * 3))
        # Past the limit: the host's error for a redirect loop, on every attempt.
        s = self.session(max_redirects=2, retry=2)
        with self.assertRaises(Crawlspan.FetchError) as caught:
            s.get(chain)
        self.assertEqual((caught.exception.status, caught.exception.attempts), (302, 2))
        self.assertIsInstance(caught.exception.error, urllib2.HTTPError)

    def test_max_bytes_and_timeout_with_the_client_methods(self):
        s = self.session(max_bytes=1000, timeout={'connect': 10, 'read': 10, 'total': 30})
        self.assertEqual(len(s.get(self.url('/big?size=900')).content), 900)
        error = self.fetch_error(s.get, self.url('/big?size=5000'))
        self.assertEqual((error.status, error.attempts), (200, 1))
        self.assertIsInstance(error.error, ValueError)
        self.assertIn('larger than 1000 bytes', str(error.error))

    def test_a_build_without_them_says_so(self):
        for option, method in NEWER_METHODS:
            if hasattr(CrawlSpan, method):
                continue
            with self.assertRaises(NotImplementedError) as caught:
                Crawlspan.Session(**{option: 1})
            self.assertIn('Session(%s=...)' % option, str(caught.exception))
            self.assertIn(method, str(caught.exception))


if __name__ == '__main__':
    unittest.main()
