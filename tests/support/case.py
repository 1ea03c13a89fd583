"""BaseCase: the test case with one fixture server per class; KeptCase: the
same with servers that keep connections, over http and https, and a proxy;
add_row_tests: one test per row of a table."""

import re
import socket
import sys
import unittest

from .process import load_module
from .proxy import RecordingProxy
from .servers import HOST, FixtureServer
from .tls import TLSFixtureServer

_NO_ARGV = object()


class BaseCase(unittest.TestCase):
    """One FixtureServer per class (cls.srv, keeping connections when the
    class says keep_alive), log reset before each test."""

    keep_alive = False

    @classmethod
    def setUpClass(cls):
        cls.Crawlspan = load_module()
        cls.srv = FixtureServer(keep_alive=cls.keep_alive).start()

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()

    def setUp(self):
        self.srv.reset()

    def url(self, path='/'):
        return self.srv.url(path)

    def add_route(self, path, func):
        """Route for this test only."""
        self.srv.route(path, func)
        self.addCleanup(self.srv.remove_route, path)

    def refused_url(self, path='/echo'):
        """An http URL on 127.0.0.1 whose port is bound but not listening:
        a connection to it is refused at once (for this test only)."""
        refused = socket.socket()
        self.addCleanup(refused.close)
        refused.bind((HOST, 0))
        return 'http://%s:%d%s' % (refused.getsockname() + (path,))

    def client(self, debug=False, argv=None):
        """A new CrawlSpan built with sys.argv = argv (default ['x'],
        plus 'debug=1' when debug)."""
        if argv is None:
            argv = ['x', 'debug=1'] if debug else ['x']
        saved = getattr(sys, 'argv', _NO_ARGV)
        sys.argv = list(argv)
        try:
            return self.Crawlspan.CrawlSpan()
        finally:
            if saved is _NO_ARGV:
                del sys.argv
            else:
                sys.argv = saved


class KeptCase(BaseCase):
    """BaseCase whose servers keep connections: cls.srv over http, cls.tls
    over https, and cls.proxy, a recording proxy with its tunnel; every log
    reset before each test."""

    keep_alive = True

    @classmethod
    def setUpClass(cls):
        BaseCase.setUpClass.__func__(cls)
        cls.tls = TLSFixtureServer(keep_alive=True).start()
        cls.proxy = RecordingProxy(keep_alive=True).start()

    @classmethod
    def tearDownClass(cls):
        cls.tls.stop()
        cls.proxy.stop()
        BaseCase.tearDownClass.__func__(cls)

    def setUp(self):
        BaseCase.setUp(self)
        self.tls.reset()
        self.proxy.reset()


def add_row_tests(case, rows, check, name=lambda row: row):
    """Gives the TestCase class `case` one test per row of `rows`:
    test_<name(row)> (each character that cannot stand in a name made "_"),
    which calls the case's method `check` with the row."""
    for row in rows:
        def test(self, row=row):
            getattr(self, check)(row)
        setattr(case, 'test_' + re.sub(r'\W', '_', name(row)), test)
