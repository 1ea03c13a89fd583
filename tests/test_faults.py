"""Broken servers over the wire: what a call returns, what it leaves behind,
and that the same client carries on with the next page."""

import os
import shutil
import unittest

import support
from support import urllib2

Crawlspan = support.load_module()

BIG = 10 * 1024 * 1024
ATTEMPTS = 3
# One attempt at a redirect loop follows the loop until urllib2 gives up.
LOOP_REQUESTS = urllib2.HTTPRedirectHandler.max_repeats + 1

DEBUG_DIR = 'CrawlSpan_debug'
LATEST = os.path.join(DEBUG_DIR, 'CrawlSpan_latest.html')

# name, path, result, requests the server sees, whether HTTPresp is the new
# response afterwards, whether debug mode logs the page.  A result of None
# stands for the exact body of /big (plain, whatever was sent); pages are
# bytes, "Error" and 0 the same on every line.
FAULTS = [
    # The headers arrive, then the peer resets the connection: the read fails.
    ('reset mid-body', '/reset-mid-body', 'Error', 1, True, True),
    # A gzip stream cut in half: decoding fails, nothing is logged.
    ('gzip cut short', '/gzip-truncated', 'Error', 1, True, False),
    # Accepts, reads the request and closes without a word: every attempt.
    ('silent server', '/silent', 0, ATTEMPTS, False, False),
    # Headers at once, then one byte every 1.5 s against a 1 s timeout.
    ('drip slower than timeout', '/drip?secs=1.5', 'Error', 1, True, True),
    # urllib2 stops following after its redirect limit with an HTTPError.
    ('redirect loop', '/redirect-loop', 0, ATTEMPTS * LOOP_REQUESTS, False,
     False),
    # urllib2 refuses to follow a redirect to a file: URL (HTTPError).
    ('redirect to file URL', '/redirect-file', 0, ATTEMPTS, False, False),
    ('10 MB plain', '/big?size=%d' % BIG, None, 1, True, True),
    ('10 MB gzip', '/big?size=%d&gzip=1' % BIG, None, 1, True, True),
]


def same(a, b):
    """a == b without a diff of ten megabytes on failure."""
    return a == b


class FaultTableTest(support.BaseCase):

    @classmethod
    def setUpClass(cls):
        super(FaultTableTest, cls).setUpClass()
        # Make the big bodies now: the server must not spend the client's
        # 1 s timeout compressing them.
        support.big_body(BIG)
        support.big_body(BIG, gzipped=True)

    def check_row(self, case):
        with support.temp_cwd():
            self.run_row(*case)

    def run_row(self, row, debug):
        name, path, result, requests, replaced, logged = row
        where = '%s (debug=%s)' % (name, debug)
        c = self.client(debug=debug)
        with support.capture_stdout():
            c.SetTimeout(ATTEMPTS, 1)
            # A first page, so that an unchanged HTTPresp can be told apart,
            # and a cookie that must survive the fault.
            first_url = self.url('/setcookie?keep=1')
            self.assertEqual(c.GetWrapper(first_url, None), b'cookies set\n',
                             where)
        shutil.rmtree(DEBUG_DIR, ignore_errors=True)
        before = c.HTTPresp
        processor, jar, opener = c.cookiejar, c.cookiejar.cookiejar, c.opener
        self.srv.reset()

        url = self.url(path)
        with support.capture_stdout() as out:
            got = c.GetWrapper(url, None)

        if result is None:
            self.assertTrue(same(got, support.big_body(BIG)),
                            '%s: %d bytes, not the page' % (where, len(got)))
        else:
            self.assertEqual(got, result, where)
            self.assertIs(type(got), type(result), where)
        seen = [r.path for r in self.srv.requests]
        self.assertEqual(len(seen), requests, '%s: %r' % (where, seen))
        self.assertEqual(self.srv.count(path.split('?')[0]), requests, where)

        # The client is left as it was but for the response it received.
        if replaced:
            self.assertIsNot(c.HTTPresp, before, where)
            self.assertEqual(c.GetCurrPage(), url, where)
        else:
            self.assertIs(c.HTTPresp, before, where)
            self.assertEqual(c.GetCurrPage(), first_url, where)
        self.assertEqual(c.NumOfAttempts, ATTEMPTS, where)
        self.assertIs(c.cookiejar, processor, where)
        self.assertIs(c.cookiejar.cookiejar, jar, where)
        self.assertIs(c.opener, opener, where)

        # Console and page log.
        if debug:
            lines = ['CrawlSpan: GET ' + url]
            if result == 0:
                lines += ['CrawlSpan: Request timeout. Attempt# %d' % n
                          for n in range(2, ATTEMPTS + 1)]
            self.assertEqual(out.value, ''.join(l + '\n' for l in lines),
                             where)
        else:
            self.assertEqual(out.value, '', where)
        if debug and logged:
            with open(LATEST, 'rb') as f:
                text = f.read()
            page = support.big_body(BIG) if result is None else result
            self.assertTrue(
                same(text, support.to_bytes('GET/SentURL: %s\nCurrURL: %s\n\n'
                                            % (url, url)) +
                     support.to_bytes(page)), '%s: wrong log' % where)
        else:
            self.assertFalse(os.path.exists(DEBUG_DIR), where)

        # The next call on the same client works, cookie included.
        self.srv.reset()
        with support.capture_stdout():
            echo = c.GetWrapper(self.url('/echo'), None)
        method, echo_path, headers, body = support.parse_echo(echo)
        self.assertEqual((method, echo_path), ('GET', '/echo'), where)
        self.assertIn(('Cookie', 'keep=1'), headers, where)
        self.assertEqual(len(self.srv.requests), 1, where)
        self.assertEqual(c.GetCurrPage(), self.url('/echo'), where)



support.add_row_tests(FaultTableTest, [(row, debug) for row in FAULTS for debug in (False, True)],
                      'check_row', name=lambda case: case[0][0] + ('_debug' if case[1] else ''))


if __name__ == '__main__':
    unittest.main()
