"""The request cycle that GetWrapper and PostWrapper share, over the wire:
results and what a call leaves behind, attempts and retries, the cookie-store
recovery after a KeyError, the referer and the response accessors."""

import os
import socket
import sys
import unittest

import support
from support import (PY3, Boom, CannedOpener, CannedResponse, HeadlessResponse,
                     RaisingHeaders, RaisingUrl, UnreadableRelay, call_error, host_error, httplib,
                     module_entry, to_bytes, urllib, urllib2)

Crawlspan = support.load_module()
CrawlSpan = Crawlspan.CrawlSpan

DEBUG_DIR = 'CrawlSpan_debug'
LATEST = os.path.join(DEBUG_DIR, 'CrawlSpan_latest.html')
POST_DATA = 'f=1'
CANNED_URL = support.CANNED_URL


def get(c, url, *referer):
    return c.GetWrapper(url, *referer)


def post(c, url, *referer):
    return c.PostWrapper(url, POST_DATA, *referer)


# (verb, call, method name); the behaviour below is the same for both.
VERBS = [('GET', get, 'GetWrapper'), ('POST', post, 'PostWrapper')]


def outcome(func, *args):
    """(result, None) when func(*args) returns, else (None, exc_info)."""
    try:
        return func(*args), None
    except Exception:
        return None, sys.exc_info()


def console(verb, url, attempts):
    """The debug console text of a call that made `attempts` attempts."""
    return 'CrawlSpan: %s %s\n' % (verb, url) + ''.join(
        'CrawlSpan: Request timeout. Attempt# %d\n' % n
        for n in range(2, attempts + 1))


def logged_page():
    """The page bytes of the last page log, None when nothing was logged."""
    if not os.path.exists(LATEST):
        return None
    with open(LATEST, 'rb') as f:
        return f.read().partition(b'\n\n')[2]


class Denied(urllib2.HTTPError):
    pass


class RequestCase(support.BaseCase):

    @classmethod
    def setUpClass(cls):
        support.BaseCase.setUpClass.__func__(cls)
        # Bound but not listening: a connection to it is refused at once.
        cls.refused = socket.socket()
        cls.refused.bind((support.HOST, 0))
        cls.refused_url = 'http://%s:%d/echo' % cls.refused.getsockname()

    @classmethod
    def tearDownClass(cls):
        cls.refused.close()
        support.BaseCase.tearDownClass.__func__(cls)

    def setUp(self):
        support.BaseCase.setUp(self)
        # Page logs of debug-mode calls go to a scratch folder.
        cwd = support.temp_cwd()
        cwd.__enter__()
        self.addCleanup(cwd.__exit__, None, None, None)
        self.saved_page = CrawlSpan.currentPage
        self.addCleanup(setattr, CrawlSpan, 'currentPage', self.saved_page)

    def with_page(self, debug=False, attempts=None):
        """A client holding the response of a first page (fetched with
        debug mode off)."""
        c = self.client()
        if attempts is not None:
            c.SetTimeout(attempts, 1)
        self.assertEqual(c.GetWrapper(self.url('/page?id=1'), None),
                         support.page_body(1))
        c.wDebug = debug
        return c


# ---------------------------------------------------------------------------
# Results and what a call leaves behind

ATTEMPTS = 2
REFUSED = object()     # stands for the URL of a port nobody listens on


class FailureTableTest(RequestCase):

    # (label, path, exception class the host's opener raises there, opener
    # stand-in or None, result, attempts made).  A result of None stands for
    # the page at path.
    ROWS = [
        ('success', '/page?id=5', None, None, None, 1),
        ('read raises', '/page?id=5', None, UnreadableRelay, 'Error', 1),
        ('error status', '/status?code=500', urllib2.HTTPError, None, 0, ATTEMPTS),
        ('connection refused', REFUSED, urllib2.URLError, None, 0, ATTEMPTS),
        ('bad status line', '/badstatus', httplib.BadStatusLine, None, 0, ATTEMPTS),
        ('connection reset', '/reset', socket.error, None, 0, ATTEMPTS),
        ('answer too slow', '/slow?secs=1.5', socket.timeout, None, 0, ATTEMPTS),
        ('unknown protocol', '/unknownproto', httplib.UnknownProtocol, None, 0,
         ATTEMPTS),
        ('header line too long', '/longline', httplib.LineTooLong, None, 0, ATTEMPTS),
        ('too many headers', '/manyheaders', httplib.HTTPException, None, 0,
         ATTEMPTS),
    ]

    def test_failure_table(self):
        for label, path, error, opener, result, attempts in self.ROWS:
            url = self.refused_url if path is REFUSED else self.url(path)
            if error is not None:
                # The row shows the failure it is meant to show; a bare
                # socket error is not wrapped by the host.
                c = self.client()
                c.SetTimeout(ATTEMPTS, 1)
                found = host_error(url)
                self.assertTrue(found and issubclass(found, error),
                                '%s: the host raised %r' % (label, found))
                if error in (socket.error, socket.timeout):
                    self.assertFalse(issubclass(found, urllib2.URLError), label)
            page = support.page_body(5) if result is None else result
            requests = 0 if path is REFUSED else attempts
            for verb, call, _ in VERBS:
                where = '%s %s' % (verb, label)
                with support.temp_cwd():
                    c = self.with_page(debug=True, attempts=ATTEMPTS)
                    before, jar, old_opener = c.HTTPresp, c.cookiejar, c.opener
                    if opener is not None:
                        c.opener = opener(c.opener)
                    self.srv.reset()
                    with support.capture_stdout() as out:
                        got = call(c, url, None)
                    log = logged_page()

                self.assertEqual(got, page, where)
                self.assertIs(type(got), type(page), where)
                self.assertEqual(out.value, console(verb, url, attempts), where)
                self.assertEqual(len(self.srv.requests), requests, where)
                self.assertEqual([r.method for r in self.srv.requests],
                                 [verb] * requests, where)
                if path is not REFUSED:
                    self.assertEqual(self.srv.count(path.split('?')[0]),
                                     requests, where)
                self.assertIs(c.cookiejar, jar, where)
                if result == 0:
                    self.assertIs(c.HTTPresp, before, where)
                    self.assertIs(c.opener, old_opener, where)
                    self.assertIsNone(log, where)
                else:
                    self.assertIsNot(c.HTTPresp, before, where)
                    self.assertEqual(c.GetCurrPage(), url, where)
                    self.assertEqual(log, to_bytes(page), where)

    def test_which_send_errors_are_retried(self):
        # (exception raised by the opener, whether it is retried).  Subclasses
        # count; a base class of a retried one does not.
        cases = [
            (urllib2.URLError('down'), True),
            (Denied(CANNED_URL, 403, 'denied', {}, None), True),
            (httplib.IncompleteRead('part'), True),
            (httplib.BadStatusLine(''), True),
            (socket.gaierror(-2, 'no such name'), True),
            (socket.timeout('timed out'), True),
            # A URL that cannot be parsed is the caller's error.
            (httplib.InvalidURL('nonnumeric port'), False),
            (ValueError('not a network failure'), False),
            # A base class of socket.error on 2.7; the same class on 3.
            (IOError('an I/O error'), PY3),
            (Boom(), False),
        ]
        for error, retried in cases:
            for verb, call, method in VERBS:
                where = '%s %r' % (verb, error)
                c = self.with_page(debug=True)
                c.NumOfAttempts = 3
                before = c.HTTPresp
                c.opener = opener = CannedOpener(error=error, record=True)
                with support.capture_stdout() as out:
                    got, exc = outcome(call, c, CANNED_URL)
                self.assertIs(c.HTTPresp, before, where)
                if retried:
                    self.assertIsNone(exc, where)
                    self.assertEqual((got, type(got)), (0, int), where)
                    self.assertEqual(len(opener.sent), 3, where)
                    self.assertEqual(out.value, console(verb, CANNED_URL, 3), where)
                else:
                    self.assertIsNotNone(exc, where)
                    self.assertIs(exc[1], error, where)
                    self.assertEqual(module_entry(exc), 'Crawlspan.CrawlSpan.' + method,
                                     where)
                    self.assertEqual(len(opener.sent), 1, where)
                    self.assertEqual(out.value, console(verb, CANNED_URL, 1), where)

    def test_retried_results_and_lookups(self):
        for verb, call, _ in VERBS:
            # The attempt count is read again after each failure.
            c = self.client()
            opener = CannedOpener(error=urllib2.URLError('down'), record=True)

            def fewer(request, opener=opener, c=c):
                c.NumOfAttempts = 2
                return CannedOpener.open(opener, request)
            opener.open = fewer
            c.opener = opener
            self.assertEqual(call(c, CANNED_URL), 0, verb)
            self.assertEqual(len(opener.sent), 2, verb)

            # The retried classes are looked up through the module's names
            # when a send fails.
            c = self.client()
            c.NumOfAttempts = 3
            c.opener = opener = CannedOpener(error=ValueError('odd'), record=True)
            stand_in = support.standin_module('socket', error=ValueError)
            saved = Crawlspan.socket
            Crawlspan.socket = stand_in
            try:
                got = call(c, CANNED_URL)
            finally:
                Crawlspan.socket = saved
            self.assertEqual(got, 0, verb)
            self.assertEqual(len(opener.sent), 3, verb)

    def test_url_as_bytes(self):
        # On 2.7 bytes are the native str: the page.  On 3 the host's request
        # object knows no scheme for a bytes URL (URLError, retried to 0),
        # and in debug mode the console line cannot be joined (TypeError).
        url = to_bytes(self.url('/page?id=3'))
        for verb, call, method in VERBS:
            for debug in (False, True):
                where = '%s debug=%s' % (verb, debug)
                c = self.client(debug=debug)
                c.NumOfAttempts = 2
                self.srv.reset()
                with support.capture_stdout() as out:
                    got, exc = outcome(call, c, url)
                if not PY3:
                    self.assertIsNone(exc, where)
                    self.assertEqual(got, support.page_body(3), where)
                    continue
                self.assertEqual(self.srv.requests, [], where)
                self.assertEqual(out.value, '', where)
                if debug:
                    self.assertIs(exc[0], TypeError, where)
                    self.assertEqual(module_entry(exc), 'Crawlspan.CrawlSpan.' + method,
                                     where)
                else:
                    self.assertIsNone(exc, where)
                    self.assertEqual((got, type(got)), (0, int), where)

    def test_malformed_url_raises_at_the_first_attempt(self):
        url = 'http://%s:abc/echo' % support.HOST
        self.assertIs(host_error(url), httplib.InvalidURL)
        for verb, call, method in VERBS:
            c = self.client(debug=True)
            c.NumOfAttempts = 3
            with support.capture_stdout() as out:
                got, exc = outcome(call, c, url)
            self.assertIsNotNone(exc, verb)
            self.assertIs(exc[0], httplib.InvalidURL, verb)
            self.assertEqual(module_entry(exc), 'Crawlspan.CrawlSpan.' + method, verb)
            self.assertEqual(out.value, console(verb, url, 1), verb)
            # A stand-in httplib without the class has no such exception:
            # the failure is retried as any other protocol failure.
            stand_in = support.standin_module('httplib', HTTPException=httplib.HTTPException)
            with support.replaced(Crawlspan, 'httplib', stand_in), \
                    support.capture_stdout() as out:
                self.assertEqual(call(c, url), 0, verb)
            self.assertEqual(out.value, console(verb, url, 3), verb)

    def test_number_of_attempts(self):
        # (NumOfAttempts, path, result, requests the server sees); the
        # flaky route fails twice, then answers.
        cases = [(1, '/status?code=500', 0, 1), (3, '/status?code=500', 0, 3),
                 (3, '/flaky?fail=2&key=', b'ok 3', 3)]
        for attempts, path, result, requests in cases:
            for verb, call, _ in VERBS:
                where = '%s %s %d' % (verb, path, attempts)
                url = self.url(path + (verb if 'key' in path else ''))
                c = self.client(debug=True)
                c.NumOfAttempts = attempts
                self.srv.reset()
                with support.temp_cwd(), support.capture_stdout() as out:
                    got = call(c, url)
                self.assertEqual(got, result, where)
                self.assertEqual(out.value, console(verb, url, requests), where)
                self.assertEqual(self.srv.count(path.split('?')[0]), requests, where)

    def test_no_attempt_no_page(self):
        url = self.url('/page?id=2')
        for attempts in (0, -1):
            for verb, call, _ in VERBS:
                for holds_page in (False, True):
                    where = '%s %d %s' % (verb, attempts, holds_page)
                    with support.temp_cwd() as cwd:
                        if holds_page:
                            c = self.with_page(debug=True)
                        else:
                            c = self.client(debug=True)
                        before = c.HTTPresp
                        c.NumOfAttempts = attempts
                        self.srv.reset()
                        with support.capture_stdout() as out:
                            got = call(c, url)
                        self.assertEqual(os.listdir(cwd), [], where)
                    self.assertEqual((got, type(got)), (0, int), where)
                    self.assertEqual(out.value, console(verb, url, 1), where)
                    self.assertEqual(self.srv.requests, [], where)
                    self.assertIs(c.HTTPresp, before, where)


# ---------------------------------------------------------------------------
# A KeyError on send: a new cookie store and one more send

class KeyErrorTest(RequestCase):

    def test_recovery_sends_the_same_request_once_more(self):
        for verb, call, _ in VERBS:
            c = self.client(debug=True)
            c.NumOfAttempts = 3
            with support.capture_stdout():
                c.GetWrapper(self.url('/setcookie?a=1'))
            processor, jar = c.cookiejar, c.cookiejar.cookiejar
            self.assertEqual(len(jar), 1)
            c.opener = broken = CannedOpener(error=KeyError('cookie store'), record=True)
            self.srv.reset()
            url = self.url('/cookies')
            with support.capture_stdout() as out:
                got = call(c, url)

            # The old store is gone: no cookie went out.
            self.assertEqual(got, b'', verb)
            self.assertEqual(out.value, 'CrawlSpan: %s %s\n'
                             'CrawlSpan: Imported cookie_jar.\n' % (verb, url), verb)
            self.assertIsNot(c.cookiejar, processor, verb)
            self.assertIsNot(c.cookiejar.cookiejar, jar, verb)
            self.assertEqual(len(c.cookiejar.cookiejar), 0, verb)
            self.assertIsNot(c.opener, broken, verb)
            self.assertIs(urllib2._opener, c.opener, verb)
            self.assertEqual(c.GetCurrPage(), url, verb)
            # One request at the server, made from the very object the broken
            # opener was given (the real opener filled in its Host).
            self.assertEqual(len(broken.sent), 1, verb)
            reqs = self.srv.requests
            self.assertEqual([(r.method, r.path) for r in reqs], [(verb, '/cookies')])
            self.assertIsNone(reqs[0].header('Cookie'), verb)
            self.assertEqual(broken.sent[0].unredirected_hdrs.get('Host'),
                             '%s:%d' % (support.HOST, self.srv.port), verb)
            if verb == 'POST':
                self.assertEqual(reqs[0].body, to_bytes(POST_DATA))
                self.assertEqual(broken.sent[0].data, to_bytes(POST_DATA))

    def test_second_send_is_not_retried(self):
        cases = [('/status?code=500', urllib2.HTTPError, 1),
                 (REFUSED, urllib2.URLError, 0)]
        for path, error, requests in cases:
            for verb, call, method in VERBS:
                where = '%s %s' % (verb, path)
                url = self.refused_url if path is REFUSED else self.url(path)
                c = self.with_page()
                c.NumOfAttempts = 3
                before, processor = c.HTTPresp, c.cookiejar
                c.opener = broken = CannedOpener(error=KeyError('cookie store'), record=True)
                self.srv.reset()
                exc = call_error(call, c, url)
                self.assertIsNotNone(exc, where)
                self.assertTrue(issubclass(exc[0], error), where)
                self.assertEqual(module_entry(exc), 'Crawlspan.CrawlSpan.' + method, where)
                self.assertEqual(len(broken.sent), 1, where)
                self.assertEqual(len(self.srv.requests), requests, where)
                # The new store stays; the response is the earlier one.
                self.assertIsNot(c.cookiejar, processor, where)
                self.assertIsNot(c.opener, broken, where)
                self.assertIs(c.HTTPresp, before, where)


# ---------------------------------------------------------------------------
# The referer

class RefererTest(RequestCase):

    def sent_referer(self):
        return self.srv.requests[-1].header('Referer')

    def test_default_none_and_given(self):
        final = self.url('/page?id=1')
        redirect = self.url('/redirect?to=' + urllib.quote('/page?id=1', ''))
        echo = self.url('/echo')
        for verb, call, _ in VERBS:
            CrawlSpan.currentPage = 'before'
            c = self.client()
            c.HeaderData['Referer'] = 'stale'
            # A first page is fetched without a referer.
            self.srv.reset()
            call(c, redirect)
            self.assertEqual([r.header('Referer') for r in self.srv.requests],
                             [None, None], verb)
            self.assertEqual(CrawlSpan.currentPage, 0, verb)
            self.assertIs(type(CrawlSpan.currentPage), int, verb)
            self.assertNotIn('Referer', c.HeaderData, verb)
            # Then the final URL of the page before.
            call(c, echo)
            self.assertEqual(self.sent_referer(), final, verb)
            self.assertEqual(CrawlSpan.currentPage, final, verb)
            self.assertEqual(c.HeaderData['Referer'], final, verb)
            # None removes it, also when it is not there.
            for _ in range(2):
                call(c, echo, None)
                self.assertIsNone(self.sent_referer(), verb)
                self.assertNotIn('Referer', c.HeaderData, verb)
            self.assertEqual(CrawlSpan.currentPage, final, verb)
            # A given referer goes out as given, secrets and all.
            for given in ('http://elsewhere.test/from',
                          'http://u:pw@elsewhere.test/from#frag',
                          'https://secure.test/account'):
                CrawlSpan.currentPage = 'marker'
                call(c, echo, given)
                self.assertEqual(self.sent_referer(), given, verb)
                self.assertEqual(CrawlSpan.currentPage, 'marker', verb)

    def test_clients_share_current_page_but_send_their_own(self):
        a, b = self.client(), self.client()
        page = lambda n: self.url('/page?id=%d' % n)
        # (client, call, url, referer sent, currentPage afterwards)
        steps = [
            (a, get, page(1), None, 0),
            (a, post, page(2), page(1), page(1)),
            (b, post, page(3), None, 0),
            (a, get, page(4), page(2), page(2)),
            (b, get, page(5), page(3), page(3)),
        ]
        for n, (client, call, url, referer, current) in enumerate(steps):
            self.assertEqual(call(client, url), support.page_body(n + 1), n)
            self.assertEqual(self.sent_referer(), referer, n)
            self.assertEqual(CrawlSpan.currentPage, current, n)

    def test_previous_page_is_sent_without_secrets(self):
        port = self.srv.port
        echo = self.url('/echo')
        # The host's opener cannot fetch a URL with userinfo, so these
        # previous pages are given as the client's last response.
        # (previous final URL, referer sent to an http: page)
        cases = [
            ('http://user:pw@127.0.0.1:%d/echo#frag' % port,
             'http://127.0.0.1:%d/echo' % port),
            ('http://user@example.test/a?q=1#top', 'http://example.test/a?q=1'),
            ('http://u:p@example.test', 'http://example.test'),
            ('http://example.test/p@x?mail=a@b#f', 'http://example.test/p@x?mail=a@b'),
            ('http://example.test/a#', 'http://example.test/a'),
            ('http://example.test/plain?x=1', 'http://example.test/plain?x=1'),
            (u'http://u:p@example.test/caf#x', 'http://example.test/caf'),
            ('https://bank.test/account', None),
            ('HTTPS://u:p@bank.test/account#x', None),
        ]
        for verb, call, _ in VERBS:
            for previous, sent in cases:
                where = '%s %r' % (verb, previous)
                c = self.client()
                c.HTTPresp = CannedResponse(url=previous)
                call(c, echo)
                self.assertEqual(self.sent_referer(), sent, where)
                self.assertEqual(CrawlSpan.currentPage, previous, where)
                self.assertIs(type(CrawlSpan.currentPage), type(previous), where)

            # A fragment of a real final URL.
            c = self.client()
            call(c, self.url('/page?id=1#frag'))
            self.assertEqual(c.GetCurrPage(), self.url('/page?id=1#frag'))
            call(c, echo)
            self.assertEqual(self.sent_referer(), self.url('/page?id=1'), verb)

            # The rule judges each address as the host will fetch it: with
            # surrounding blanks and a <URL:...> wrapper stripped.
            secure = 'https://u:pw@bank.test/account?session=s3cret#x'
            for target in (' ' + echo, '\n  ' + echo, '\t' + echo + '\r\n',
                           u' ' + echo, '<URL:%s>' % echo, '< URL: %s >' % echo,
                           '<%s>' % echo, 'URL:' + echo, u'\u3000' + echo):
                for previous in (secure, ' ' + secure, '<URL:%s>' % secure):
                    where = '%s %r after %r' % (verb, target, previous)
                    c = self.client()
                    c.HTTPresp = CannedResponse(url=previous)
                    self.srv.reset()
                    call(c, target)
                    self.assertEqual(self.srv.count('/echo'), 1, where)
                    self.assertIsNone(self.sent_referer(), where)
            # ... and an http page named the same way is sent stripped.
            for previous in (' http://u:pw@a.test/x#f\n', u'<URL:http://u@a.test/x>'):
                c = self.client()
                c.HTTPresp = CannedResponse(url=previous)
                call(c, ' ' + echo)
                self.assertEqual(self.sent_referer(), 'http://a.test/x', verb)

            # Only a web page is named: not a local file, nor an address
            # whose scheme the host does not fetch over the web.
            for previous in ('file:///home/user/secret-plans.html',
                             ' FILE:///etc/passwd', 'ftp://files.test/a',
                             'data:text/html,hi', '/relative/page', ''):
                where = '%s after %r' % (verb, previous)
                c = self.client()
                c.HTTPresp = CannedResponse(url=previous)
                call(c, echo)
                self.assertIsNone(self.sent_referer(), where)
                self.assertNotIn('Referer', c.HeaderData, where)
                self.assertEqual(CrawlSpan.currentPage, previous, where)
            # A real file: page as the previous page.
            with open('local.html', 'w') as f:
                f.write('<p>local</p>')
            c = self.client()
            self.assertEqual(call(c, 'file://' + os.path.abspath('local.html')),
                             b'<p>local</p>', verb)
            call(c, echo)
            self.assertIsNone(self.sent_referer(), verb)

            # Toward an https: page the secure referer goes out (stripped);
            # the wire of these tests is plain, so the request is looked at.
            for previous, sent in [('https://u:p@bank.test/account#x',
                                    'https://bank.test/account'),
                                   ('http://u@a.test/x', 'http://a.test/x')]:
                c = self.client()
                c.HTTPresp = CannedResponse(url=previous)
                c.opener = opener = CannedOpener(CannedResponse(), record=True)
                call(c, 'https://other.test/')
                self.assertEqual(opener.sent[0].get_header('Referer'), sent, verb)


    def test_referers_as_bytes(self):
        echo = self.url('/echo')
        for verb, call, _ in VERBS:
            # A referer given as bytes goes out as given.
            c = self.client()
            for given in (b'http://elsewhere.test/from',
                          bytearray(b'http://elsewhere.test/from')):
                call(c, echo, given)
                self.assertEqual(self.sent_referer(), 'http://elsewhere.test/from', verb)
            # A previous page that is bytes never sends its secrets: on 2.7
            # it is text, stripped; on 3 it is not judged, and not sent.
            previous_pages = [b'http://u:pw@example.test/a?q=1#top']
            if PY3:
                previous_pages.append(bytearray(b'https://u:pw@bank.test/a#top'))
            for previous in previous_pages:
                c.HTTPresp = CannedResponse(url=previous)
                call(c, echo)
                expected = None if PY3 else 'http://example.test/a?q=1'
                self.assertEqual(self.sent_referer(), expected, (verb, previous))


# ---------------------------------------------------------------------------
# The response accessors

class AccessorTest(RequestCase):

    def test_before_and_after_responses(self):
        c = self.client()
        page = c.GetCurrPage()
        self.assertEqual((page, type(page)), (0, int))
        exc = call_error(c.GetResponseHeader, 'Content-Type')
        self.assertIs(exc[0], AttributeError)
        self.assertEqual(str(exc[1]), 'GetResponseHeader: no response has been received yet')
        self.assertEqual(module_entry(exc), 'Crawlspan.CrawlSpan.GetResponseHeader')

        c.GetWrapper(self.url('/redirect-chain?n=2'))
        self.assertEqual(len(self.srv.requests), 3)
        c.NumOfAttempts = 2
        failed_calls = [
            lambda: c.GetWrapper(self.url('/status?code=503')),
            lambda: c.GetWrapper(self.refused_url),
            lambda: c.PostWrapper(self.url('/badstatus'), 'a=1'),
        ]
        # The answers are those of the last good response, also after
        # failed calls.
        for n, failed_call in enumerate([None] + failed_calls):
            if failed_call is not None:
                self.assertEqual(failed_call(), 0, n)
            self.assertEqual(c.GetCurrPage(), self.url('/echo'), n)
            self.assertEqual(c.GetResponseHeader('Content-Type'), 'text/plain', n)
            self.assertEqual(c.GetResponseHeader('content-type'), 'text/plain', n)
            self.assertIsNone(c.GetResponseHeader('X-Missing'), n)

    def test_failing_responses(self):
        c = self.client()
        # GetResponseHeader drops a RuntimeError (subclasses too) only.
        for error, result in [(RuntimeError('r'), 0), (NotImplementedError('n'), 0),
                              (ValueError('v'), None), (KeyError('k'), None)]:
            c.HTTPresp = CannedResponse()
            c.HTTPresp.headers = RaisingHeaders(error)
            if result is None:
                exc = call_error(c.GetResponseHeader, 'Server')
                self.assertIs(exc[1], error)
                self.assertEqual(module_entry(exc), 'Crawlspan.CrawlSpan.GetResponseHeader')
            else:
                got = c.GetResponseHeader('Server')
                self.assertEqual((got, type(got)), (0, int), error)

        c.HTTPresp = HeadlessResponse(RuntimeError('gone'))
        self.assertEqual(c.GetResponseHeader('Server'), 0)
        # GetCurrPage answers 0 on any error of the Exception family.
        for response in [RaisingUrl(ValueError()), RaisingUrl(RuntimeError()),
                         RaisingUrl(KeyError()), None, '']:
            c.HTTPresp = response
            got = c.GetCurrPage()
            self.assertEqual((got, type(got)), (0, int), response)


if __name__ == '__main__':
    unittest.main()
