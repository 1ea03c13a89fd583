"""How many redirects a client follows (SetMaxRedirects) and the ones its
last call followed (GetRedirects), on the wire: directly, on kept
connections and through a proxy; the redirect answer itself as the answer;
the hops across hosts and schemes."""

import copy
import unittest

import support
from support import urllib, urllib2

support.trust_test_ca()
Crawlspan = support.load_module()
CrawlSpan = Crawlspan.CrawlSpan

LOOP_TEXT = 'The HTTP server returned a redirect error that would lead to an infinite loop'
# The redirect statuses the host follows (308 from 3.11); a 308 is an error
# status elsewhere, with or without a limit.
FOLLOWED = (301, 302, 303, 307) + ((308,) if hasattr(urllib2.HTTPRedirectHandler,
                                                     'http_error_308') else ())


def chain(srv, hops):
    """The URL of a chain of `hops` redirects on `srv` ending at /echo, and
    the hops as GetRedirects gives them."""
    followed = [(302, srv.url('/redirect-chain?n=%d' % n)) for n in range(hops - 1, 0, -1)]
    followed += [(302, srv.url('/echo'))] if hops else []
    return srv.url('/redirect-chain?n=%d' % hops), followed


class RedirectLimitTest(support.KeptCase):

    # (the limit, the chain's hops, whether the page comes)
    ROWS = [
        (None, 10, True), (None, 11, False),
        (1, 1, True), (1, 2, False),
        (10, 10, True), (10, 11, False),
        (30, 30, True), (30, 31, False),
    ]

    def routes(self, c, how):
        """The client's route (`how`: direct, kept connections, a proxy) and
        the server that sees the requests there."""
        if how == 'kept':
            c.SetKeepAlive(True)
        elif how == 'proxy':
            c.SetProxy('127.0.0.1', str(self.proxy.port))
            return self.proxy
        return self.srv

    # (The logs are not reset between the calls of one client: a server
    # answers no request on a connection accepted before its last reset.)

    def test_hops_up_to_the_limit(self):
        for how in ('direct', 'kept', 'proxy'):
            c = self.client()
            c.SetTimeout(2, 5)
            seen = self.routes(c, how)
            for most, hops, page in self.ROWS:
                where = (how, most, hops)
                self.assertIs(c.SetMaxRedirects(most), True)
                url, followed = chain(self.srv, hops)
                before = len(seen.requests)
                got = c.GetWrapper(url, None)
                sent = len(seen.requests) - before
                if page:
                    method, path = support.parse_echo(got)[:2]
                    self.assertEqual((method, path), ('GET', '/echo'), where)
                    self.assertEqual(c.GetStatus(), 200, where)
                    self.assertIsNone(c.GetError(), where)
                    self.assertEqual(c.GetRedirects(), followed, where)
                    self.assertEqual(sent, hops + 1, where)
                    continue
                # The hop past the limit: the host's own error for a redirect
                # loop, a failed attempt, retried; its redirect answer read.
                self.assertEqual(got, 0, where)
                error = c.GetError()
                self.assertIsInstance(error, urllib2.HTTPError, where)
                self.assertEqual(error.code, 302, where)
                self.assertIn(LOOP_TEXT, str(error), where)
                self.assertEqual(c.GetStatus(), 302, where)
                self.assertEqual(c.GetAttempts(), 2, where)
                self.assertEqual(c.GetRedirects(), followed[:hops - 1], where)
                self.assertEqual(sent, 2 * hops, where)

    def test_none_followed_gives_the_redirect_answer(self):
        for how in ('direct', 'kept', 'proxy'):
            c = self.client()
            self.routes(c, how)
            c.SetMaxRedirects(0)
            for code in FOLLOWED:
                where = (how, code)
                url = self.url('/redirect?to=/page%%3Fid%%3D3&code=%d' % code)
                before = len(self.srv.requests)
                got = c.GetWrapper(url)
                self.assertEqual(got, support.to_bytes('redirecting to %s\n'
                                                       % self.url('/page?id=3')), where)
                self.assertEqual(c.GetStatus(), code, where)
                self.assertEqual(c.GetResponseHeader('Location'), self.url('/page?id=3'), where)
                self.assertEqual(c.GetCurrPage(), url, where)
                self.assertEqual((c.GetRedirects(), c.GetAttempts()), ([], 1), where)
                self.assertEqual([r.route_path for r in self.srv.requests[before:]],
                                 ['/redirect'], where)
            # The next automatic referer names the redirect answer's URL.
            c.GetWrapper(self.url('/echo'))
            self.assertEqual(self.srv.requests[-1].header('Referer'), url, how)
            # A status the host does not follow stays an error status.
            if 308 not in FOLLOWED:
                got = c.GetWrapper(self.url('/redirect?to=/echo&code=308'))
                self.assertEqual((got, c.GetStatus()), (0, 308), how)

    def test_the_hops_across_hosts_and_schemes(self):
        # http on one server, https on another, back to the first; the
        # session layer's response tells the same hops.
        back = self.srv.url('/echo')
        secure = self.tls.url('/redirect?to=%s&code=301' % urllib.quote(back, safe=''))
        start = self.srv.url('/redirect?to=%s&code=307' % urllib.quote(secure, safe=''))
        hops = [(307, secure), (301, back)]
        for most in (None, 2, 30):
            c = self.client()
            c.SetMaxRedirects(most)
            self.assertEqual(support.parse_echo(c.GetWrapper(start))[1], '/echo', most)
            self.assertEqual(c.GetRedirects(), hops, most)
            self.assertEqual(c.GetCurrPage(), back, most)
        session = Crawlspan.Session(keep_alive=True, max_redirects=2)
        self.assertEqual(session.get(start).redirects, hops)
        one = Crawlspan.Session(keep_alive=False, max_redirects=1)
        self.assertRaises(Crawlspan.FetchError, one.get, start)

    def test_each_call_and_attempt_starts_the_list_again(self):
        c = self.client()
        url, followed = chain(self.srv, 3)
        c.GetWrapper(url)
        self.assertEqual(c.GetRedirects(), followed)
        listed = c.GetRedirects()
        listed.append('mine')                   # a new list each time
        self.assertEqual(c.GetRedirects(), followed)
        c.GetWrapper(self.url('/echo'))
        self.assertEqual(c.GetRedirects(), [])
        # The first attempt's hops end at an error status; the second's at
        # the page: the second attempt's are the call's.
        c.SetTimeout(2, 5)
        flaky = self.url('/redirect?to=/flaky%3Ffail%3D1%26key%3Dhops')
        self.assertEqual(c.GetWrapper(flaky, None), b'ok 2')
        self.assertEqual(c.GetRedirects(), [(302, self.url('/flaky?fail=1&key=hops'))])
        self.assertEqual(c.GetAttempts(), 2)
        # A call that raises before its first attempt leaves none.
        self.assertRaises(ValueError, c.GetWrapper, 'no scheme')
        self.assertEqual(c.GetRedirects(), [])
        self.assertEqual(CrawlSpan().GetRedirects(), [])

    def test_the_limit_is_the_clients_own(self):
        # Another client, a copy and a script's own urlopen through the
        # installed opener keep the host's rule.
        c = self.client()
        c.SetMaxRedirects(0)
        url, followed = chain(self.srv, 2)
        other = self.client()
        self.assertEqual(support.parse_echo(other.GetWrapper(url))[1], '/echo')
        twin = copy.copy(c)
        self.assertEqual(support.parse_echo(twin.GetWrapper(url))[1], '/echo')
        self.assertEqual(twin.GetRedirects(), followed)
        c.ImportCookies(None)                   # installs c's opener process-wide
        self.assertEqual(support.parse_echo(urllib2.urlopen(url).read())[1], '/echo')
        self.assertEqual(c.GetWrapper(url), support.to_bytes(
            'redirecting to %s\n' % followed[0][1]))

    def test_what_it_takes_and_what_it_says(self):
        c = self.client(debug=True)
        with support.capture_stdout() as out:
            for n, shown in ((3, '3'), (None, 'None'), (0, '0'), (2 ** 100, str(2 ** 100))):
                self.assertIs(c.SetMaxRedirects(n=n), True)
                self.assertEqual(out.value.splitlines()[-1],
                                 'CrawlSpan: Max redirects: %s.' % shown)
        c.wDebug = False
        self.assertEqual(support.parse_echo(c.GetWrapper(chain(self.srv, 31)[0]))[1], '/echo')
        refused = [(TypeError, 2.0), (TypeError, '3'), (TypeError, True), (TypeError, [1]),
                   (ValueError, -1), (ValueError, -2 ** 100)]
        c.SetMaxRedirects(0)
        for error, n in refused:
            with support.capture_stdout() as out:
                self.assertRaises(error, c.SetMaxRedirects, n)
            self.assertEqual(out.value, '', n)
        # Nothing changed: the limit stays 0.
        c.GetWrapper(chain(self.srv, 1)[0])
        self.assertEqual(c.GetStatus(), 302)


if __name__ == '__main__':
    unittest.main()
