"""Why a call failed (GetStatus, GetError, GetAttempts) and the retry policy
(SetRetryPolicy): what the client records of its last call, how many
requests reach the server per status, and how long a later attempt waits."""

import email.utils
import gzip
import os
import socket
import sys
import time
import unittest

import support
from support import PY3, httplib, urllib2

support.trust_test_ca()
Crawlspan = support.load_module()
CrawlSpan = Crawlspan.CrawlSpan

POLITE = (408, 425, 429, 500, 502, 503, 504)
# What the host's gzip reader raises for data that is not gzip.
NOT_GZIP = getattr(gzip, 'BadGzipFile', IOError)


def open_fds():
    return len(os.listdir('/proc/self/fd'))


class RetryCase(support.BaseCase):

    @classmethod
    def setUpClass(cls):
        support.BaseCase.setUpClass.__func__(cls)
        cls.untrusted = support.TLSFixtureServer('self-signed').start()

    @classmethod
    def tearDownClass(cls):
        cls.untrusted.stop()
        support.BaseCase.tearDownClass.__func__(cls)

    def setUp(self):
        support.BaseCase.setUp(self)
        self.untrusted.reset()
        self.addCleanup(socket.setdefaulttimeout, socket.getdefaulttimeout())
        cwd = support.temp_cwd()
        cwd.__enter__()
        self.addCleanup(cwd.__exit__, None, None, None)
        self.refused = self.refused_url('/')

    def timed_route(self, path, status, headers=()):
        """A route answering `status` with `headers`; the arrival time of
        each request goes to the list returned."""
        arrivals = []

        def route(h, req):
            arrivals.append(time.time())
            h.send_simple(status, 'status %d\n' % status,
                          [('Content-Type', 'text/plain')] + list(headers))
        self.add_route(path, route)
        return arrivals


class StatusAndErrorTest(RetryCase):

    def test_what_the_last_call_received(self):
        c = self.client()
        self.assertEqual((c.GetStatus(), c.GetError(), c.GetAttempts()), (None, None, 0))
        c.SetTimeout(2, 2)
        slow = self.url('/slow?secs=5')
        # (label, call, result, status, error class or None, attempts)
        cases = [
            ('page', lambda: c.GetWrapper(self.url('/page?id=1')), support.page_body(1),
             200, None, 1),
            ('404', lambda: c.GetWrapper(self.url('/status?code=404')), 0, 404,
             urllib2.HTTPError, 2),
            ('503, posted', lambda: c.PostWrapper(self.url('/status?code=503'), 'a=1'), 0, 503,
             urllib2.HTTPError, 2),
            ('redirect to a 404', lambda: c.GetWrapper(
                self.url('/redirect?to=/status%3Fcode%3D404')), 0, 404, urllib2.HTTPError, 2),
            ('refused', lambda: c.GetWrapper(self.refused), 0, None, urllib2.URLError, 2),
            ('bad certificate', lambda: c.GetWrapper(self.untrusted.url('/page')), 0, None,
             urllib2.URLError, 2),
            ('undecodable body', lambda: c.GetWrapper(self.url('/gzip-bad')), 'Error', 200,
             NOT_GZIP, 1),
            ('body cut by a reset', lambda: c.GetWrapper(self.url('/reset-mid-body')), 'Error',
             200, (httplib.HTTPException, socket.error), 1),
        ]
        for label, call, result, status, error, attempts in cases:
            got = call()
            self.assertEqual(got, result, label)
            self.assertEqual((c.GetStatus(), c.GetAttempts()), (status, attempts), label)
            if error is None:
                self.assertIsNone(c.GetError(), label)
            else:
                self.assertIsInstance(c.GetError(), error, label)
            if PY3 and c.GetError() is not None:
                self.assertIsNone(c.GetError().__traceback__, label)
        # A timeout: the socket's own error, wrapped by the host on the way.
        c.SetTimeout(2, 0.3)
        self.assertEqual(c.GetWrapper(slow), 0)
        self.assertEqual((c.GetStatus(), c.GetAttempts()), (None, 2))
        error = c.GetError()
        reason = getattr(error, 'reason', error)
        self.assertIsInstance(reason, socket.timeout)
        # A malformed URL leaves at the first attempt, with no answer.
        self.assertRaises(httplib.InvalidURL, c.GetWrapper, 'http://127.0.0.1:abc/')
        self.assertEqual((c.GetStatus(), c.GetAttempts()), (None, 1))
        # Every call starts afresh.
        c.SetTimeout(2, 2)
        c.GetWrapper(self.url('/page?id=2'))
        self.assertEqual((c.GetStatus(), c.GetError(), c.GetAttempts()), (200, None, 1))

    def test_an_http_error_kept_holds_its_body_and_no_connection(self):
        c = self.client()
        c.NumOfAttempts = 1
        # (the body's size, what the kept error reads)
        cases = [(0, b'status 404\n'),
                 (1000, b'status 404\n'.ljust(1000, b'x')),
                 (100000, b'status 404\n'.ljust(64 * 1024, b'x'))]
        for size, body in cases:
            for keep in (False, True):
                c.SetKeepAlive(keep)
                c.GetWrapper(self.url('/status?code=404&size=%d' % size))
                error = c.GetError()
                self.assertEqual((error.code, error.reason), (404, 'Not Found'))
                self.assertEqual(error.info().get('Content-Type'), 'text/plain')
                self.assertEqual(error.geturl(), self.url('/status?code=404&size=%d' % size))
                self.assertEqual(error.read(), body, (size, keep))
                self.assertEqual(error.read(), b'')
        c.SetKeepAlive(False)
        before = open_fds()
        kept = []
        for _ in range(200):
            c.GetWrapper(self.url('/status?code=503'))
            kept.append(c.GetError())
        self.assertLess(open_fds() - before, 5)

    def test_clients_keep_their_own_record(self):
        a, b = self.client(), self.client()
        a.GetWrapper(self.url('/status?code=404'))
        b.GetWrapper(self.url('/page?id=1'))
        self.assertEqual((a.GetStatus(), b.GetStatus()), (404, 200))
        self.assertEqual(sorted(vars(a)), sorted(vars(self.client())))


class RetryPolicyTest(RetryCase):

    def test_which_statuses_are_retried(self):
        # (policy, path, requests that reach the server, result)
        cases = [
            ((), '/status?code=404', 3, 0),
            ((POLITE,), '/status?code=404', 1, 0),
            ((POLITE,), '/status?code=503', 3, 0),
            ((POLITE,), '/flaky?fail=1&key=a', 2, b'ok 2'),
            (([],), '/status?code=500', 1, 0),
        ]
        for policy, path, reached, result in cases:
            self.srv.reset()
            c = self.client()
            c.NumOfAttempts = 3
            self.assertIs(c.SetRetryPolicy(*policy), True)
            self.assertEqual(c.GetWrapper(self.url(path)), result, (policy, path))
            self.assertEqual(len(self.srv.requests), reached, (policy, path))
            self.assertEqual(c.GetAttempts(), reached, (policy, path))
        # Failures without a status are retried whatever the policy.
        c.SetRetryPolicy(statuses=[503])
        self.assertEqual(c.GetWrapper(self.refused), 0)
        self.assertEqual(c.GetAttempts(), 3)
        # No arguments: every error status again.
        self.srv.reset()
        c.SetRetryPolicy()
        c.GetWrapper(self.url('/status?code=404'))
        self.assertEqual(len(self.srv.requests), 3)

    def test_waits_before_later_attempts(self):
        c = self.client()
        c.NumOfAttempts = 3
        arrivals = self.timed_route('/busy', 503)
        c.SetRetryPolicy(backoff=0.2)
        c.GetWrapper(self.url('/busy'))
        gaps = [b - a for a, b in zip(arrivals, arrivals[1:])]
        self.assertEqual(len(gaps), 2)
        self.assertGreaterEqual(gaps[0], 0.2)
        self.assertGreaterEqual(gaps[1], 0.4)

    def test_retry_after_in_seconds_and_as_a_date(self):
        def date():
            return email.utils.formatdate(time.time() + 3, usegmt=True)
        # (status, Retry-After, policy, shortest gap between the attempts)
        cases = [(503, '1', dict(retry_after=5), 1.0),
                 (429, date, dict(retry_after=5), 1.5),
                 (503, '30', dict(retry_after=0.3), 0.3),
                 (429, '1', dict(statuses=[429], backoff=0.1, retry_after=2), 1.0),
                 # Longer than the conversion takes: the ceiling.
                 (503, '9' * 400, dict(retry_after=0.3), 0.3),
                 (429, 'Fri, 01 Jan 10000 00:00:00 GMT', dict(retry_after=0.3), 0.3)]
        for n, (status, value, policy, shortest) in enumerate(cases):
            c = self.client()
            c.NumOfAttempts = 2
            path = '/later%d' % n
            value = value() if callable(value) else value
            arrivals = self.timed_route(path, status, [('Retry-After', value)])
            c.SetRetryPolicy(**policy)
            self.assertEqual(c.GetWrapper(self.url(path)), 0)
            self.assertEqual(len(arrivals), 2, value)
            self.assertGreaterEqual(arrivals[1] - arrivals[0], shortest, value)
            self.assertEqual(c.GetError().read(), b'status %d\n' % status)
        # Whatever it asks, an error kept holds no connection.
        before = open_fds()
        kept = []
        c.NumOfAttempts = 1
        for value in ('9' * 400, 'Fri, 01 Jan 10000 00:00:00 GMT', 'soon'):
            self.timed_route('/kept', 503, [('Retry-After', value)])
            for _ in range(20):
                c.GetWrapper(self.url('/kept'))
                kept.append(c.GetError())
        self.assertLess(open_fds() - before, 5)

    def test_what_no_attempt_mends_ends_the_call_under_a_policy(self):
        # A certificate that fails its check, for another host name among
        # them, and a URL the host refuses: one attempt under a policy,
        # every attempt without one. (the URL, the server it reaches)
        wrong_host = support.TLSFixtureServer('other-host').start()
        self.addCleanup(wrong_host.stop)
        cases = [(self.untrusted.url('/page'), self.untrusted),
                 (wrong_host.url('/page'), wrong_host),
                 ('http:///no-host', None)]
        for url, server in cases:
            for policy, attempts in ((None, 3), (dict(backoff=0.01), 1),
                                     (dict(statuses=POLITE), 1), (dict(retry_after=1), 1)):
                if server:
                    server.reset()
                c = self.client()
                c.NumOfAttempts = 3
                if policy:
                    c.SetRetryPolicy(**policy)
                self.assertEqual(c.GetWrapper(url), 0, (url, policy))
                self.assertEqual(c.GetAttempts(), attempts, (url, policy))
                self.assertIsNone(c.GetStatus())
                if server:
                    self.assertEqual(server.connections, attempts, (url, policy))
        # What may pass goes on being retried under the policy.
        c.SetRetryPolicy(POLITE, 0.01, 1)
        self.assertEqual(c.GetWrapper(self.refused), 0)
        self.assertEqual(c.GetAttempts(), 3)

    def test_bad_policies_change_nothing(self):
        c = self.client(debug=True)
        c.NumOfAttempts = 3
        c.SetRetryPolicy(statuses=[503])
        cases = [
            (dict(statuses=5), TypeError),
            (dict(statuses=['404']), TypeError),
            (dict(statuses=[404.0]), TypeError),
            (dict(statuses=[True]), TypeError),
            (dict(statuses='404'), TypeError),
            (dict(statuses=[99]), ValueError),
            (dict(statuses=[-404]), ValueError),
            (dict(backoff=-1), ValueError),
            (dict(backoff=float('nan')), ValueError),
            (dict(backoff=float('inf')), ValueError),
            (dict(backoff='1'), TypeError),
            (dict(backoff=None), TypeError),
            (dict(retry_after=-0.5), ValueError),
            (dict(retry_after=[]), TypeError),
            (dict(statuses=[404], backoff=1, retry_after=2, extra=1), TypeError),
        ]
        for kwargs, error in cases:
            with support.capture_stdout() as out:
                self.assertRaises(error, c.SetRetryPolicy, **kwargs)
            self.assertEqual(out.value, '', kwargs)
        # The policy set before still holds: a 404 ends the call at once.
        self.srv.reset()
        with support.capture_stdout():
            c.GetWrapper(self.url('/status?code=404'))
        self.assertEqual(len(self.srv.requests), 1)

    def test_debug_line(self):
        c = self.client(debug=True)
        # (arguments, the line after "CrawlSpan: Retry policy: ")
        cases = [((), 'statuses all / backoff 0 / Retry-After 0'),
                 ((POLITE, 0.5, 60),
                  'statuses 408, 425, 429, 500, 502, 503, 504 / backoff 0.5 / Retry-After 60'),
                 (([503, 503, 429],), 'statuses 503, 429 / backoff 0 / Retry-After 0')]
        for args, line in cases:
            with support.capture_stdout() as out:
                c.SetRetryPolicy(*args)
            self.assertEqual(out.value, 'CrawlSpan: Retry policy: %s\n' % line)


if __name__ == '__main__':
    unittest.main()
