"""The client's records in the host's logging: every debug line at DEBUG,
in debug mode or not, the events of a call at INFO (retries, waits,
redirects, kept connections, TLS sessions) and WARNING (verification off),
no secret in any record, the console as it was, and the logger asked once
per call."""

import logging
import ssl
import sys
import unittest

import support
from support import PY3

support.trust_test_ca()
Crawlspan = support.load_module()
CrawlSpan = Crawlspan.CrawlSpan

# Whether the host's ssl resumes a session (3.6 and later; not 2.7).
RESUMES = hasattr(ssl.SSLSocket, 'session')

LOGGER = logging.getLogger('Crawlspan')


class Records(logging.Handler):
    """The messages the logger hands on, with their levels."""

    def __init__(self):
        logging.Handler.__init__(self)
        self.records = []

    def emit(self, record):
        self.records.append((record.levelname, record.getMessage()))

    def messages(self, level=None):
        return [m for lvl, m in self.records if level is None or lvl == level]


class LoggingCase(support.BaseCase):

    def listen(self, level):
        records = Records()
        LOGGER.addHandler(records)
        saved = LOGGER.level
        LOGGER.setLevel(level)
        self.addCleanup(LOGGER.setLevel, saved)
        self.addCleanup(LOGGER.removeHandler, records)
        return records


class DebugLinesTest(LoggingCase):

    def calls(self, c):
        c.NumOfAttempts = 1
        c.SetHeader('X-Test', 'one')
        c.SetHeader('Cookie', 'session=s3cret')
        c.SetHeader('authorization', 'Basic czNjcmV0')
        c.SetProxy('user:s3cret@127.0.0.1', '3128')
        c.RemoveProxy()
        c.SetMaxRedirects(5)
        c.GetWrapper(self.url('/page?id=1').replace('//', '//user:s3cret@'), None)
        c.close()

    def test_every_line_at_debug_without_secrets_and_the_console_as_it_was(self):
        records = self.listen(logging.DEBUG)
        url = self.url('/page?id=1').replace('//', '//***@')
        expected = ['CrawlSpan: Set header X-Test to one',
                    'CrawlSpan: Set header Cookie to ***',
                    'CrawlSpan: Set header authorization to ***',
                    'CrawlSpan: Proxy set: ***@127.0.0.1:3128',
                    'CrawlSpan: Proxy removed.',
                    'CrawlSpan: Max redirects: 5.',
                    'CrawlSpan: GET ' + url,
                    'CrawlSpan: Closed.']
        # Not in debug mode: the records alone.
        with support.capture_stdout() as out:
            self.calls(self.client())
        self.assertEqual(out.value, '')
        self.assertEqual(records.messages(), expected)
        self.assertEqual(set(lvl for lvl, _ in records.records), set(['DEBUG']))
        # In debug mode: the same records, and the console's lines unchanged.
        del records.records[:]
        with support.capture_stdout() as out:
            self.calls(self.client(debug=True))
        self.assertEqual(records.messages(), expected)
        console = out.value.splitlines()
        self.assertIn('CrawlSpan: Set header Cookie to session=s3cret', console)
        self.assertIn('CrawlSpan: Proxy set: user:s3cret@127.0.0.1:3128', console)
        self.assertEqual(len([l for l in console if l.startswith('CrawlSpan: ')]), len(expected))

    def test_a_record_never_fails_where_the_console_line_would(self):
        # A bytes URL on 3 makes the GET line refuse to join in debug mode;
        # its record shows it as text, so without debug mode the call goes on.
        records = self.listen(logging.DEBUG)
        c = self.client()
        c.NumOfAttempts = 1
        url = self.url('/page?id=2')
        page = c.GetWrapper(url.encode('ascii') if PY3 else url, None)
        self.assertIn('CrawlSpan: GET ' + url, records.messages())
        if not PY3:
            self.assertEqual(page, support.page_body(2))

    def test_odd_values_give_what_they_give_without_the_logger(self):
        # Only the piece's own failing str() may add an exception (Boom).
        refused = self.refused_url()
        values = [support.EvilStr(refused), support.EvilBytes(refused.encode('ascii')),
                  support.StrlessUrl(), support.RaisingStr(), None, 42, u'caf\xe9 %s', b'\xff%']
        calls = [('SetHeader value', lambda c, v: c.SetHeader('Cookie', v)),
                 ('SetHeader name', lambda c, v: c.SetHeader(v, 'x')),
                 ('SetProxy', lambda c, v: c.SetProxy(v, '3128')),
                 ('GetWrapper', lambda c, v: c.GetWrapper(v, None))]

        def outcome(call, value):
            c = self.client()
            c.NumOfAttempts = 1
            info = support.call_error(call, c, value)
            return info and info[0]
        problems = []
        for label, call in calls:
            for value in values:
                quiet = outcome(call, value)
                records = Records()
                LOGGER.addHandler(records)
                LOGGER.setLevel(logging.DEBUG)
                try:
                    heard = outcome(call, value)
                finally:
                    LOGGER.removeHandler(records)
                    LOGGER.setLevel(logging.NOTSET)
                if heard is not quiet and heard is not support.Boom or heard is SystemError:
                    problems.append('%s(%r): %s, without the logger %s'
                                    % (label, type(value), heard, quiet))
        self.assertEqual(problems, [])

    def test_nothing_without_a_level_that_takes_them(self):
        records = self.listen(logging.WARNING)
        with support.capture_stdout():
            self.calls(self.client(debug=True))
        self.assertEqual(records.records, [])


class EventsTest(LoggingCase):

    def test_a_redirect_hop_and_a_retry_at_info(self):
        records = self.listen(logging.INFO)
        c = self.client()
        chain = self.url('/redirect-chain?n=2')
        c.GetWrapper(chain, None)
        flaky = self.url('/flaky?fail=2&key=events')
        c.SetTimeout(3, 5)
        self.assertEqual(c.GetWrapper(flaky, None), b'ok 3')
        self.assertEqual(records.messages('INFO'), [
            'CrawlSpan: Redirect 302 to ' + self.url('/redirect-chain?n=1'),
            'CrawlSpan: Redirect 302 to ' + self.url('/echo'),
            'CrawlSpan: Retrying %s: attempt 2 after HTTP Error 500: Internal Server Error'
            % flaky,
            'CrawlSpan: Retrying %s: attempt 3 after HTTP Error 500: Internal Server Error'
            % flaky])
        self.assertEqual(records.messages('DEBUG'), [])

    def test_a_wait_for_retry_after(self):
        self.add_route('/busy', lambda h, req: h.send_simple(
            503, 'busy\n', [('Content-Type', 'text/plain'), ('Retry-After', '30')]))
        records = self.listen(logging.INFO)
        c = self.client()
        c.SetTimeout(2, 5)
        c.SetRetryPolicy(retry_after=0.05)
        self.assertEqual(c.GetWrapper(self.url('/busy'), None), 0)
        self.assertEqual(records.messages()[0], 'CrawlSpan: Waiting 0.05 s, as Retry-After asks')
        # A backoff alone is no Retry-After wait.
        del records.records[:]
        c.SetRetryPolicy(backoff=0.01)
        c.GetWrapper(self.url('/status?code=500'), None)
        self.assertEqual([m for m in records.messages() if 'Waiting' in m], [])


REUSED = 'CrawlSpan: Kept connection reused: '
DROPPED = 'CrawlSpan: Kept connection dropped: '
RESUMED = 'CrawlSpan: TLS session resumed: '


def route(server):
    """The route of a server's connections as the records show it."""
    return server.url('')


class ConnectionEventsTest(LoggingCase, support.KeptCase):
    """Each row: what a client with keep-alive on does, and the records at
    INFO and above that it gives (level, message)."""

    def kept(self):
        c = self.client()
        c.NumOfAttempts = 1
        c.SetKeepAlive(True)
        return c

    def get(self, c, url):
        return c.GetWrapper(url, None)

    def row_reused(self, c):
        for server in (self.srv, self.tls):
            self.get(c, server.url('/page?id=1'))
            self.get(c, server.url('/page?id=2'))
        return [('INFO', REUSED + route(self.srv)), ('INFO', REUSED + route(self.tls))]

    def row_closed_by_the_server(self, c):
        self.get(c, self.url('/drop'))
        self.assertTrue(self.srv.wait_closed(self.srv.requests[0].connection))
        self.assertEqual(self.get(c, self.url('/page?id=2')), support.page_body(2))
        return [('INFO', DROPPED + route(self.srv) + ', closed by the server')]

    def row_an_answer_that_fails(self, c):
        self.get(c, self.url('/page?id=1'))
        self.assertEqual(self.get(c, self.url('/garbled-status')), 0)
        return [('INFO', REUSED + route(self.srv)),
                ('INFO', DROPPED + route(self.srv) + ', its request failed')]

    def row_an_answer_left_unread(self, c):
        self.get(c, self.url('/page?id=1'))
        self.get(c, self.url('/status?code=404&size=70000'))
        return [('INFO', REUSED + route(self.srv)),
                ('INFO', DROPPED + route(self.srv) + ', its answer not read to the end')]

    def row_idle_too_long(self, c):
        clock = support.FixedClock(1000.0)      # the module's time.time()
        with support.replaced(Crawlspan, 'time', clock):
            self.get(c, self.url('/page?id=1'))
            clock.value = 1061.0
            self.get(c, self.url('/page?id=2'))
        return [('INFO', DROPPED + route(self.srv) + ', idle too long')]

    def row_more_than_ten(self, c):
        servers = [support.FixtureServer(keep_alive=True).start() for _ in range(11)]
        for server in servers:
            self.addCleanup(server.stop)
            self.get(c, server.url('/page?id=1'))
        return [('INFO', DROPPED + route(servers[0]) + ', more than ten kept')]

    def row_the_proxy_and_its_tunnel(self, c):
        # The proxy's credentials are in no record.
        self.get(c, self.url('/page?id=1'))
        c.SetProxy('user:s3cret@127.0.0.1', str(self.proxy.port))
        proxy = '127.0.0.1:%d' % self.proxy.port
        tunnel = route(self.tls) + ' through ' + proxy
        for server in (self.srv, self.tls):
            self.get(c, server.url('/page?id=2'))
            self.get(c, server.url('/page?id=3'))
        c.RemoveProxy()
        return [('INFO', DROPPED + route(self.srv) + ', the proxy changed'),
                ('INFO', REUSED + 'http://' + proxy),
                ('INFO', REUSED + tunnel)] + sorted([
                    ('INFO', DROPPED + 'http://' + proxy + ', the proxy changed'),
                    ('INFO', DROPPED + tunnel + ', the proxy changed')])

    def row_close_keep_alive_off_new_certificates(self, c):
        self.get(c, self.url('/page?id=1'))
        c.close()
        self.get(c, self.tls.url('/page?id=1'))
        c.SetCertificates()
        self.get(c, self.url('/page?id=1'))
        c.SetKeepAlive(False)
        return [('INFO', DROPPED + route(self.srv) + ', the client closed'),
                ('INFO', DROPPED + route(self.tls) + ', the certificates changed'),
                ('INFO', DROPPED + route(self.srv) + ', keep-alive turned off')]

    def row_sessions_resumed_and_verification_off(self, c):
        # Servers that close after every answer: a handshake each time, the
        # session of the one before offered.
        c.SetKeepAlive(False)
        with support.TLSFixtureServer() as trusted, \
                support.TLSFixtureServer('self-signed') as untrusted:
            for _ in range(2):
                self.assertEqual(self.get(c, trusted.url('/page?id=1')), support.page_body(1))
            c.SetCertificates(verify=False)
            for _ in range(2):
                self.assertEqual(self.get(c, untrusted.url('/page?id=1')), support.page_body(1))
            # A URL's credentials hidden (the request then goes nowhere).
            self.get(c, untrusted.url('/page?id=1').replace('//', '//user:s3cret@'))
            resumed = [('INFO', RESUMED + u.url('')[len('https://'):])
                       for u in (trusted, untrusted)] if RESUMES else [None, None]
            warning = 'TLS certificates not verified for ' + untrusted.url('/page?id=1')
            hidden = warning.replace('//', '//***@')
            return [r for r in [resumed[0], ('WARNING', warning), ('WARNING', warning),
                                resumed[1], ('WARNING', hidden)] if r]

    def check(self, name):
        records = self.listen(logging.INFO)
        c = self.kept()
        expected = getattr(self, 'row_' + name)(c)
        got = records.records
        if name == 'the_proxy_and_its_tunnel':
            # (The order of what leaves at once is the order of a dict.)
            got = got[:3] + sorted(got[3:])
        self.assertEqual(got, expected)
        self.assertNotIn('s3cret', repr(records.records))


support.add_row_tests(ConnectionEventsTest, [
    'reused', 'closed_by_the_server', 'an_answer_that_fails', 'an_answer_left_unread',
    'idle_too_long', 'more_than_ten', 'the_proxy_and_its_tunnel',
    'close_keep_alive_off_new_certificates', 'sessions_resumed_and_verification_off',
], 'check')


class CostTest(LoggingCase):

    def test_the_logger_is_asked_once_per_call(self):
        # The questions of the module, not those Logger.log asks itself.
        asked, logging_ = [], []
        real_ask, real_log = LOGGER.isEnabledFor, LOGGER.log

        def counting(level):
            if not logging_:
                asked.append(level)
            return real_ask(level)

        def log(*args):
            logging_.append(True)
            try:
                return real_log(*args)
            finally:
                logging_.pop()
        LOGGER.isEnabledFor, LOGGER.log = counting, log
        self.addCleanup(vars(LOGGER).pop, 'isEnabledFor')
        self.addCleanup(vars(LOGGER).pop, 'log')
        records = self.listen(logging.INFO)
        c = self.client()
        c.SetTimeout(3, 5)
        del asked[:]
        # Three hops and two retries: one question per level.
        c.GetWrapper(self.url('/redirect-chain?n=3'), None)
        self.assertEqual(sorted(asked), [logging.DEBUG, logging.INFO])
        self.assertEqual(len(records.messages()), 3)
        del asked[:]
        c.GetWrapper(self.url('/flaky?fail=2&key=once'), None)
        self.assertEqual(sorted(asked), [logging.DEBUG, logging.INFO])
        # A call that logs nothing asks nothing more than its lines need.
        del asked[:]
        c.GetStatus()
        self.assertEqual(asked, [])

    def test_the_logger_of_the_logging_module_at_the_moment(self):
        told = []

        class Standin(object):
            def isEnabledFor(self, level):
                return level == logging.DEBUG

            def log(self, level, message):
                told.append((level, message))

        def get_logger(name):
            told.append(name)
            return Standin()
        c = self.client()
        sys.modules['logging'] = support.standin_module('logging', getLogger=get_logger)
        try:
            c.SetMaxRedirects(1)
        finally:
            sys.modules['logging'] = logging
        self.assertEqual([t for t in told if t != 'Crawlspan'],
                         [(logging.DEBUG, 'CrawlSpan: Max redirects: 1.')])
        del told[:]
        c.SetMaxRedirects(2)
        self.assertEqual(told, [])

    def test_without_logging_imported_nothing_is_loaded(self):
        # (Without the test support, whose unittest imports logging on
        # some lines.) Debug lines, and a retry against a port that refuses.
        code = '\n'.join([
            'import socket, sys',
            'before = "logging" in sys.modules',
            'import Crawlspan',
            'refused = socket.socket()',
            'refused.bind(("127.0.0.1", 0))',
            'c = Crawlspan.CrawlSpan()',
            'c.SetMaxRedirects(3)',
            'c.NumOfAttempts = 2',
            'url = "http://127.0.0.1:%d/" % refused.getsockname()[1]',
            'assert c.GetWrapper(url, None) == 0 and c.GetAttempts() == 2',
            'c.close()',
            'print(before or "logging" in sys.modules)'])
        rc, out, err = support.run_python(code)
        self.assertEqual((rc, out.strip()), (0, 'False'), err)


if __name__ == '__main__':
    unittest.main()
