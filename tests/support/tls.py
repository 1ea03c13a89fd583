"""TLS: the fixture server over https, presenting the test certificates of
tests/tls (made by tests/tls/make_certs.sh), the test CA that the client is
told to trust, and a count of the TLS contexts the host makes."""

import contextlib
import os
import ssl

from .compat import BaseHTTPServer
from .paths import TESTS_DIR
from .servers import FixtureServer, _Handler

TLS_DIR = os.path.join(TESTS_DIR, 'tls')
TEST_CA = os.path.join(TLS_DIR, 'ca.pem')
# A second CA, which the suite does not trust, and the client certificate it
# signs (certificate and key in one file).
PRIVATE_CA = os.path.join(TLS_DIR, 'private-ca.pem')
CLIENT_CERT = os.path.join(TLS_DIR, 'client.pem')
# Python 2.7 matches a certificate against host names only.
TLS_HOST = 'localhost'
# The certificates a TLSFixtureServer can present.
TLS_CERTS = {
    'trusted': 'localhost.pem',         # signed by the test CA
    'other-host': 'other-host.pem',     # signed by it, for other.test
    'self-signed': 'self-signed.pem',   # for localhost, vouched for by nobody
    'private': 'private-localhost.pem',  # for localhost, signed by PRIVATE_CA
}


def trust_test_ca(environ=None):
    """Point the host's default TLS trust at the test CA, as a user points
    it at a private CA.  Takes effect for contexts made afterwards."""
    (os.environ if environ is None else environ)['SSL_CERT_FILE'] = TEST_CA


@contextlib.contextmanager
def contexts_made(spelling):
    """The block run with SSL_CERT_FILE naming the test CA by a path of its
    own (`spelling` extra "." folders: a store the process has no shared
    context for yet) and the host's default contexts counted: yields the
    list that gets one item for each context the host makes."""
    made = []
    host_default = ssl._create_default_https_context

    def counted(*args, **kwargs):
        made.append(1)
        return host_default(*args, **kwargs)
    saved = os.environ.get('SSL_CERT_FILE')
    os.environ['SSL_CERT_FILE'] = os.path.join(TLS_DIR, *['.'] * spelling + ['ca.pem'])
    ssl._create_default_https_context = counted
    try:
        yield made
    finally:
        ssl._create_default_https_context = host_default
        if saved is None:
            del os.environ['SSL_CERT_FILE']
        else:
            os.environ['SSL_CERT_FILE'] = saved


class _TLSHandler(_Handler):
    """Counts each connection, then makes the TLS handshake before the
    request is read; a failed handshake ends the connection."""

    def setup(self):
        owner = self.server.owner
        self.log_id = owner._claim(self.request)
        self.connection_id = owner._connected(self.log_id)
        self.request.settimeout(self.timeout)
        self.request = owner.tls_context.wrap_socket(self.request, server_side=True)
        owner._handshake(self.log_id, getattr(self.request, 'session_reused', False))
        BaseHTTPServer.BaseHTTPRequestHandler.setup(self)


class TLSFixtureServer(FixtureServer):
    """The fixture server over https on 127.0.0.1, presenting one of
    TLS_CERTS; its URLs name TLS_HOST.  `connections` counts the TCP
    connections accepted, handshake or not; `handshakes` lists, for each
    handshake made since the last reset(), whether it resumed a session (the
    server's SSLSocket.session_reused; always False on 2.7).

    client_ca: a CA file whose client certificates the server demands.
    context_of: another TLSFixtureServer whose TLS context (certificate and
    session keys) this one uses, so that a session one gave resumes on the
    other when a client offers it."""

    handler_class = _TLSHandler

    def __init__(self, cert='trusted', keep_alive=False, client_ca=None, context_of=None):
        FixtureServer.__init__(self, keep_alive)
        self.handshakes = []
        if context_of is not None:
            self.tls_context = context_of.tls_context
            return
        protocol = getattr(ssl, 'PROTOCOL_TLS_SERVER', None) or ssl.PROTOCOL_SSLv23
        self.tls_context = ssl.SSLContext(protocol)
        self.tls_context.load_cert_chain(os.path.join(TLS_DIR, TLS_CERTS[cert]))
        if client_ca is not None:
            self.tls_context.verify_mode = ssl.CERT_REQUIRED
            self.tls_context.load_verify_locations(client_ca)

    def _handshake(self, log_id, resumed):
        with self._lock:
            if log_id == self._log:
                self.handshakes.append(resumed)

    def reset(self):
        with self._lock:
            FixtureServer.reset(self)
            self.handshakes = []

    @property
    def base_url(self):
        return 'https://%s:%d' % (TLS_HOST, self.port)
