"""AddHandler: a caller's handler in the client's opener from then on,
across every rebuild of the chain, in its place among the client's own, on
the wire; what it refuses; a handler that holds its client."""

import copy
import gc
import unittest
import weakref

import support
from support import PY3, urllib2

Crawlspan = support.load_module()
CrawlSpan = Crawlspan.CrawlSpan


class Stamp(urllib2.BaseHandler):
    """Adds X-Stamp to every request (after the client's processors: it
    also tells whether the cookie processor ran before it)."""

    def __init__(self, name='instance'):
        self.name = name
        self.seen = 0

    def http_request(self, request):
        self.seen += 1
        cookie = request.get_header('Cookie') or request.unredirected_hdrs.get('Cookie')
        mine = '%s %s' % (self.name, 'cookie' if cookie else '-')
        before = request.get_header('X-stamp')
        request.add_header('X-Stamp', before + ', ' + mine if before else mine)
        return request


class StampClass(Stamp):
    def __init__(self):
        Stamp.__init__(self, 'class')


class AddHandlerTest(support.BaseCase):

    def stamps(self, c, path='/echo'):
        self.srv.reset()
        self.assertTrue(c.GetWrapper(self.url(path), None))
        (request,) = self.srv.requests
        return request.header('X-Stamp')

    def test_kept_across_every_rebuild(self):
        proxy = support.RecordingProxy().start()
        self.addCleanup(proxy.stop)
        host, port = proxy.url.split('//')[1].rsplit(':', 1)
        # (what rebuilds the chain, through the proxy afterwards)
        rebuilds = [
            ('SetProxy', lambda c: c.SetProxy(host, port), True),
            ('RemoveProxy', lambda c: c.RemoveProxy(), False),
            ('SetKeepAlive on', lambda c: c.SetKeepAlive(True), False),
            ('SetKeepAlive off', lambda c: c.SetKeepAlive(False), False),
            ('ImportCookies', lambda c: c.ImportCookies(None), False),
            ('SetBrowserProfile', lambda c: c.SetBrowserProfile('firefox'), False),
        ]
        c = self.client()
        stamp = Stamp()
        self.assertIs(c.AddHandler(stamp), True)
        self.assertEqual(self.stamps(c), 'instance -')
        for label, rebuild, proxied in rebuilds:
            before = c.opener
            rebuild(c)
            self.assertIsNot(c.opener, before, label)
            self.assertIn(stamp, c.opener.handlers, label)
            if proxied:
                proxy.reset()
                c.GetWrapper(self.url('/echo'), None)
                self.assertEqual(proxy.requests[-1].header('X-Stamp'), 'instance -', label)
            else:
                self.assertEqual(self.stamps(c), 'instance -', label)
        self.assertEqual(stamp.seen, len(rebuilds) + 1)

    def test_a_class_its_place_and_the_debug_line(self):
        c = self.client(debug=True)
        with support.capture_stdout() as out:
            self.assertIs(c.AddHandler(StampClass), True)
            self.assertIs(c.AddHandler(Stamp('second')), True)
        self.assertEqual(out.value.splitlines(), ["CrawlSpan: Handler added: 'StampClass'",
                                                  "CrawlSpan: Handler added: 'Stamp'"])
        c.wDebug = False
        # After the cookie processor (both of order 500, added later), in
        # the order added: the first stamp is the one the server sees first.
        c.GetWrapper(self.url('/setcookie?a=1'), None)
        self.assertEqual(self.stamps(c), 'class cookie, second cookie')
        # A class: an instance of it in each opener built.
        made = [h for h in c.opener.handlers if h.__class__ is StampClass]
        c.SetKeepAlive(True)
        again = [h for h in c.opener.handlers if h.__class__ is StampClass]
        self.assertEqual((len(made), len(again)), (1, 1))
        self.assertIsNot(made[0], again[0])

    def test_what_it_refuses_changes_nothing(self):
        c = self.client()
        c.AddHandler(Stamp())
        before = c.opener
        # (2.7's hasattr takes any error for a missing attribute)
        for bad, error in [(42, TypeError), (support.RaisingAttr(), RuntimeError if PY3 else TypeError)]:
            self.assertRaises(error, c.AddHandler, bad)
            self.assertIs(c.opener, before)
        self.assertEqual(self.stamps(c), 'instance -')

    def test_a_copy_and_an_opener_of_the_callers_own(self):
        c = self.client()
        c.AddHandler(Stamp('first'))
        twin = copy.copy(c)
        twin.AddHandler(Stamp('twin'))
        c.SetKeepAlive(True)
        self.assertEqual(self.stamps(c), 'first -')
        self.assertEqual(self.stamps(twin), 'first -, twin -')
        c.opener = urllib2.build_opener()
        c.SetKeepAlive(False)
        self.assertIsNone(self.stamps(c))

    def test_a_handler_that_holds_its_client_is_collected_with_it(self):
        c = CrawlSpan()
        stamp = Stamp()
        stamp.client = c
        c.AddHandler(stamp)
        c.SetKeepAlive(True)
        gone = weakref.ref(stamp)
        del c, stamp
        # (Once the opener installed process-wide is another client's.)
        CrawlSpan()
        gc.collect()
        self.assertIsNone(gone())


if __name__ == '__main__':
    unittest.main()
