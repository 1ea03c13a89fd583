"""The client as a Python object: close() and the with statement on the
wire, and what repr() tells of a client."""

import re
import unittest

import support
from support import PY3, Boom

Crawlspan = support.load_module()
CrawlSpan = Crawlspan.CrawlSpan


class CloseTest(support.BaseCase):

    keep_alive = True

    def get(self, c, n):
        self.assertEqual(c.GetWrapper(self.url('/page?id=%d' % n), None), support.page_body(n))

    def test_close_ends_the_kept_connections_and_the_client_goes_on(self):
        c = self.client()
        c.SetKeepAlive(True)
        self.get(c, 1)
        self.get(c, 2)
        self.assertEqual(self.srv.connections, 1)
        first = self.srv.requests[-1].connection
        with support.capture_stdout() as out:
            self.assertIsNone(c.close())
        self.assertEqual(out.value, '')
        self.assertTrue(self.srv.wait_closed(first))
        # Keep-alive stays on: the next request opens a connection, kept again.
        self.get(c, 3)
        self.get(c, 4)
        self.assertEqual(self.srv.connections, 2)
        self.assertEqual(repr(c).split()[3], 'keep_alive=True')
        second = self.srv.requests[-1].connection
        self.assertNotEqual(second, first)
        c.close()
        c.close()       # again: nothing left to close
        self.assertTrue(self.srv.wait_closed(second))

    def test_close_without_keep_alive_and_its_debug_line(self):
        c = self.client(debug=True)
        with support.capture_stdout() as out:
            c.close()
            self.get(c, 1)
            c.close()
        self.assertEqual(out.value.splitlines()[0], 'CrawlSpan: Closed.')
        self.assertEqual(out.value.splitlines()[-1], 'CrawlSpan: Closed.')
        self.assertEqual(self.srv.connections, 1)

    def test_with_gives_the_client_and_closes_it_however_the_block_ends(self):
        c = self.client()
        c.SetKeepAlive(True)
        c.wDebug = True
        with support.capture_stdout() as out:
            with c as entered:
                self.assertIs(entered, c)
                self.get(c, 1)
        self.assertEqual(out.value.splitlines()[-1], 'CrawlSpan: Closed.')
        self.assertEqual([l for l in out.value.splitlines() if 'Closed' in l], ['CrawlSpan: Closed.'])
        self.assertTrue(self.srv.wait_closed(self.srv.requests[-1].connection))
        # An exception leaves the block unchanged, after the close.
        c.wDebug = False
        with self.assertRaises(Boom):
            with c:
                self.get(c, 2)
                raise Boom('in the block')
        self.assertTrue(self.srv.wait_closed(self.srv.requests[-1].connection))

    def test_exit_calls_the_close_of_the_client(self):
        calls = []

        class Counting(CrawlSpan):
            def close(self):
                calls.append('close')

        with Counting() as c:
            self.assertIsInstance(c, Counting)
        self.assertEqual(calls, ['close'])
        # A close that raises: its error leaves the with statement.
        c = CrawlSpan()

        def raising():
            raise Boom('close')
        c.close = raising
        with self.assertRaises(Boom):
            with c:
                pass


class ReprTest(unittest.TestCase):

    PATTERN = (r"<(?P<cls>[\w.]+) profile=(?P<profile>.*) proxy=(?P<proxy>.*) "
               r"keep_alive=(?P<keep_alive>\w+) attempts=(?P<attempts>.*) at 0x[0-9a-f]+>$")

    def fields(self, c):
        found = re.match(self.PATTERN, repr(c))
        self.assertTrue(found, repr(c))
        return found.groupdict()

    def test_what_a_client_is(self):
        def profile(c):
            c.SetBrowserProfile('chrome', 'linux')

        def profile_and_entry(c):
            profile(c)
            c.SetHeader('X-Extra', '1')

        def old_id(c):
            c.SetBrowserHeader('ie.6')

        def profile_then_old_id(c):
            profile(c)
            old_id(c)

        def proxied(c):
            c.SetProxy('user:secret@127.0.0.1', '3128')

        def kept(c):
            c.SetKeepAlive(True)
            c.NumOfAttempts = 2

        def custom(c):
            c.SetHeader('X-Extra', '1')

        def replaced(c):
            old_id(c)
            c.HeaderData = dict(c.HeaderData)

        # (setup, profile, proxy, keep_alive, attempts)
        cases = [
            (None, 'None', 'None', 'False', '5'),
            (profile, "'chrome/linux'", 'None', 'False', '5'),
            (profile_and_entry, "'chrome/linux'", 'None', 'False', '5'),
            (old_id, "'ie.6'", 'None', 'False', '5'),
            (profile_then_old_id, "'ie.6'", 'None', 'False', '5'),
            (proxied, 'None', "'http://***@127.0.0.1:3128'", 'False', '5'),
            (lambda c: (proxied(c), c.RemoveProxy()), 'None', 'None', 'False', '5'),
            (kept, 'None', 'None', 'True', '2'),
            (custom, "'custom headers'", 'None', 'False', '5'),
            (replaced, "'custom headers'", 'None', 'False', '5'),
        ]
        for case in cases:
            setup, expected = case[0], list(case[1:])
            c = CrawlSpan()
            if setup:
                setup(c)
            got = self.fields(c)
            self.assertEqual(got['cls'], 'Crawlspan.CrawlSpan')
            self.assertEqual([got[k] for k in ('profile', 'proxy', 'keep_alive', 'attempts')],
                             expected, setup)
            self.assertNotIn('secret', repr(c))
            self.assertEqual(str(c), repr(c))
            self.assertIn('at %#x>' % id(c), repr(c))

    def test_a_subclass_and_what_fails(self):
        class Crawler(CrawlSpan):
            pass
        self.assertEqual(self.fields(Crawler())['cls'], __name__ + '.Crawler')
        c = CrawlSpan()
        c.HeaderData = support.RaisingCmp()
        self.assertRaises(Boom, repr, c)
        del c.NumOfAttempts
        c.HeaderData = {}
        self.assertRaises(AttributeError, repr, c)


if __name__ == '__main__':
    unittest.main()
