"""TLS per client and per process, against the fixture server over real TLS:
a client's own trust (SetCertificates: a private CA, a client certificate,
verification off), the one context the process's clients share, and the
TLS sessions a client resumes, counted by the server."""

import logging
import os
import shutil
import ssl
import tempfile
import unittest

import support
from support import PY3

support.trust_test_ca()
Crawlspan = support.load_module()
CrawlSpan = Crawlspan.CrawlSpan

# Whether the host's ssl resumes a session (3.6 and later; not 2.7).
RESUMES = hasattr(ssl.SSLSocket, 'session')
PAGE = '/page?id=1'
MISSING_FILE = FileNotFoundError if PY3 else IOError  # noqa: F821 (2.7)


def https_context(client):
    """The TLS context the client's https handler last handed the host."""
    for handler in client.opener.handlers:
        if handler.__class__.__name__ == 'CrawlSpanHTTPSHandler':
            return handler._context
    raise AssertionError('no https handler in the chain')


class Records(logging.Handler):
    """Keeps the records of the logger "Crawlspan"."""

    def __init__(self):
        logging.Handler.__init__(self)
        self.records = []

    def emit(self, record):
        self.records.append(record)


class TLSCase(support.BaseCase):
    """cls.tls: a server the test CA vouches for; cls.private: one only the
    private CA vouches for; cls.demanding: one that demands a client
    certificate of the private CA. Each closes after every answer."""

    @classmethod
    def setUpClass(cls):
        support.BaseCase.setUpClass.__func__(cls)
        cls.tls = support.TLSFixtureServer().start()
        cls.private = support.TLSFixtureServer('private').start()
        cls.demanding = support.TLSFixtureServer(client_ca=support.PRIVATE_CA).start()
        cls.servers = (cls.tls, cls.private, cls.demanding)

    @classmethod
    def tearDownClass(cls):
        for server in cls.servers:
            server.stop()
        support.BaseCase.tearDownClass.__func__(cls)

    def setUp(self):
        support.BaseCase.setUp(self)
        for server in self.servers:
            server.reset()
        self.addCleanup(setattr, CrawlSpan, 'currentPage', CrawlSpan.currentPage)
        # The module's warnings, kept here and not printed.
        self.logged = Records()
        logger = logging.getLogger('Crawlspan')
        logger.addHandler(self.logged)
        self.addCleanup(logger.removeHandler, self.logged)
        self.addCleanup(setattr, logger, 'propagate', logger.propagate)
        logger.propagate = False

    def client(self, attempts=1, **kwargs):
        c = support.BaseCase.client(self, **kwargs)
        c.NumOfAttempts = attempts
        return c

    def fetches(self, client, server):
        page = client.GetWrapper(server.url(PAGE))
        return page == support.page_body(1)

    def scratch(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        return folder


class CertificatesTest(TLSCase):

    def test_a_private_ca_for_one_client(self):
        for settings in ({'cafile': support.PRIVATE_CA},
                         {'capath': os.path.join(support.TLS_DIR, 'private-capath')}):
            own, default = self.client(), self.client()
            self.assertIs(own.SetCertificates(**settings), True)
            # The private CA besides the default store, for that client alone.
            self.assertTrue(self.fetches(own, self.private), settings)
            self.assertTrue(self.fetches(own, self.tls), settings)
            self.assertFalse(self.fetches(default, self.private), settings)
            self.assertIn('CERTIFICATE_VERIFY_FAILED', str(default.GetError()).upper())
            self.assertTrue(self.fetches(default, self.tls), settings)
            # No arguments: the shared default store again.
            own.SetCertificates()
            self.assertFalse(self.fetches(own, self.private), settings)
            self.assertIs(https_context(own), https_context(default))

    def test_a_client_certificate(self):
        key_and_cert = open(support.CLIENT_CERT).read()
        cert_only = os.path.join(self.scratch(), 'client.crt')
        key_only = os.path.join(os.path.dirname(cert_only), 'client.key')
        at = key_and_cert.index('-----BEGIN PRIVATE KEY-----')
        with open(cert_only, 'w') as f:
            f.write(key_and_cert[:at])
        with open(key_only, 'w') as f:
            f.write(key_and_cert[at:])
        self.assertFalse(self.fetches(self.client(), self.demanding))
        for settings in ({'certfile': support.CLIENT_CERT},
                         {'certfile': cert_only, 'keyfile': key_only}):
            c = self.client()
            c.SetCertificates(**settings)
            self.assertTrue(self.fetches(c, self.demanding), (settings, c.GetError()))

    def test_files_are_read_when_set(self):
        folder = self.scratch()
        not_a_cert = os.path.join(folder, 'empty.pem')
        open(not_a_cert, 'w').close()
        missing = os.path.join(folder, 'missing.pem')
        wrong_key = os.path.join(support.TLS_DIR, 'localhost.pem')
        rows = [
            ({'cafile': missing}, MISSING_FILE),
            ({'capath': os.path.join(folder, 'missing')}, OSError),
            ({'certfile': missing}, MISSING_FILE),
            ({'cafile': not_a_cert}, ssl.SSLError),
            ({'certfile': not_a_cert}, ssl.SSLError),
            ({'certfile': support.CLIENT_CERT, 'keyfile': wrong_key}, ssl.SSLError),
        ]
        c = self.client()
        c.SetCertificates(cafile=support.PRIVATE_CA)
        for settings, error in rows:
            self.assertRaises(error, c.SetCertificates, **settings)
            # What the client had stays.
            self.assertTrue(self.fetches(c, self.private), settings)

    def test_verification_off_warns_at_every_request(self):
        records = self.logged
        with support.TLSFixtureServer('self-signed') as untrusted, \
                support.TLSFixtureServer('other-host') as wrong_host:
            off, on = self.client(), self.client()
            off.SetCertificates(verify=False)
            for server in (untrusted, wrong_host):
                self.assertTrue(self.fetches(off, server))
                self.assertFalse(self.fetches(on, server))
            self.assertTrue(self.fetches(off, self.tls))
            urls = [server.url(PAGE) for server in (untrusted, wrong_host, self.tls)]
            self.assertEqual([(r.levelno, r.getMessage()) for r in records.records],
                             [(logging.WARNING, 'TLS certificates not verified for ' + url)
                              for url in urls])
            # Verified again once the client's settings are the default ones.
            off.SetCertificates()
            self.assertFalse(self.fetches(off, untrusted))
            self.assertEqual(len(records.records), 3)

    def test_debug_lines(self):
        c = self.client(debug=True)
        rows = [
            ({}, 'CrawlSpan: Certificates: the default store.'),
            ({'cafile': support.PRIVATE_CA, 'certfile': support.CLIENT_CERT},
             'CrawlSpan: Certificates: CA file %s, client certificate %s.'
             % (support.PRIVATE_CA, support.CLIENT_CERT)),
            ({'capath': support.TLS_DIR, 'verify': False},
             'CrawlSpan: Certificates: CA folder %s, verification off.' % support.TLS_DIR),
        ]
        for settings, line in rows:
            with support.capture_stdout() as out:
                c.SetCertificates(**settings)
            self.assertEqual(out.value, line + '\n')
        with support.capture_stdout() as out:
            self.fetches(c, self.tls)
        self.assertIn('CrawlSpan: Certificates not verified for %s\n' % self.tls.url(PAGE),
                      out.value)

    def test_kept_connections_of_the_old_context_are_closed(self):
        with support.TLSFixtureServer(keep_alive=True) as kept:
            c = self.client()
            c.SetKeepAlive(True)
            self.assertTrue(self.fetches(c, kept))
            self.assertTrue(self.fetches(c, kept))
            self.assertEqual(kept.connections, 1)
            c.SetCertificates(cafile=support.PRIVATE_CA)
            self.assertTrue(self.fetches(c, kept))
            self.assertEqual(kept.connections, 2)


class SharedContextTest(TLSCase):

    def test_the_clients_of_a_process_share_one_context(self):
        with support.contexts_made(1) as made:
            first, second = self.client(), self.client()
            self.assertTrue(self.fetches(first, self.tls))
            self.assertTrue(self.fetches(second, self.tls))
            self.assertEqual(len(made), 1)
            self.assertIs(https_context(first), https_context(second))
            # A client with settings of its own makes its own.
            own = self.client()
            own.SetCertificates(cafile=support.PRIVATE_CA)
            self.assertTrue(self.fetches(own, self.tls))
            self.assertEqual(len(made), 2)
            self.assertIsNot(https_context(own), https_context(first))
            # Another store named: a new shared context for the clients
            # that take theirs from then on; the others keep theirs.
            os.environ['SSL_CERT_FILE'] = os.path.join(support.TLS_DIR, '.', '.', 'ca.pem')
            third = self.client()
            self.assertTrue(self.fetches(third, self.tls))
            self.assertTrue(self.fetches(first, self.tls))
            self.assertEqual(len(made), 3)
            self.assertIsNot(https_context(third), https_context(first))
            self.assertIs(https_context(first), https_context(second))


class ResumptionTest(TLSCase):
    """Each handshake the server made, full (False) or resumed (True)."""

    def test_resumed_where_the_server_closes_after_every_answer(self):
        # Over the host's newest TLS (1.3: a new ticket at every connection)
        # and over TLS 1.2 (the session the server took offered again).
        with support.TLSFixtureServer() as tls12:
            tls12.tls_context.options |= getattr(ssl, 'OP_NO_TLSv1_3', 0)
            for server in (self.tls, tls12):
                for keep in (False, True):
                    server.reset()
                    c = self.client()
                    c.SetKeepAlive(keep)
                    for i in range(4):
                        self.assertTrue(self.fetches(c, server))
                    # 2.7's ssl takes no session: a full handshake every time.
                    self.assertEqual(server.handshakes, [False] + [RESUMES] * 3, keep)
                    # Another client resumes none of this one's.
                    server.reset()
                    self.assertTrue(self.fetches(self.client(), server))
                    self.assertEqual(server.handshakes, [False])

    @unittest.skipUnless(RESUMES, "the host's ssl resumes no session")
    def test_never_offered_to_another_host_or_port(self):
        # A server on another port with the same session keys, and the same
        # server under its address: either would resume a session offered.
        with support.TLSFixtureServer(context_of=self.tls) as twin:
            by_address = self.tls.url(PAGE).replace(support.TLS_HOST, '127.0.0.1')
            for other, url in ((twin, twin.url(PAGE)), (self.tls, by_address)):
                self.tls.reset()
                twin.reset()
                c = self.client()
                self.assertTrue(self.fetches(c, self.tls))
                self.assertEqual(c.GetWrapper(url), support.page_body(1))
                self.assertEqual(c.GetWrapper(url), support.page_body(1))
                self.assertTrue(self.fetches(c, self.tls))
                handshakes = self.tls.handshakes + (twin.handshakes if other is twin else [])
                self.assertEqual(sorted(handshakes), [False, False, True, True], url)

    @unittest.skipUnless(RESUMES, "the host's ssl resumes no session")
    def test_forgotten_at_a_proxy_change(self):
        with support.RecordingProxy() as proxy:
            c = self.client()
            for _ in range(2):
                self.assertTrue(self.fetches(c, self.tls))
            c.SetProxy('127.0.0.1', str(proxy.port))
            # Through the proxy's tunnel: full, then resumed there too.
            for _ in range(2):
                self.assertTrue(self.fetches(c, self.tls))
            self.assertEqual(len(proxy.connects()), 2)
            c.RemoveProxy()
            self.assertTrue(self.fetches(c, self.tls))
            self.assertEqual(self.tls.handshakes, [False, True, False, True, False])

    @unittest.skipUnless(RESUMES, "the host's ssl resumes no session")
    def test_forgotten_after_a_certificate_failure(self):
        good = self.tls.tls_context
        self.addCleanup(setattr, self.tls, 'tls_context', good)
        with support.TLSFixtureServer('self-signed') as untrusted:
            c = self.client()
            self.assertTrue(self.fetches(c, self.tls))
            # The same host and port, now with a certificate the client
            # refuses: its session is not taken, the handshake is full and
            # fails.
            self.tls.tls_context = untrusted.tls_context
            self.assertFalse(self.fetches(c, self.tls))
            self.assertIn('CERTIFICATE_VERIFY_FAILED', str(c.GetError()).upper())
            # Back to the good certificate, which would still take the old
            # session: none is offered.
            self.tls.tls_context = good
            self.assertTrue(self.fetches(c, self.tls))
            self.assertTrue(self.fetches(c, self.tls))
            self.assertEqual(self.tls.handshakes, [False, False, True])


if __name__ == '__main__':
    unittest.main()
