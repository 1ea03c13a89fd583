"""Shared helpers for the Crawlspan test suite (Python 2.7 and 3.x, stdlib
only), also used by the benchmarks in bench/.

Importing this package puts the built extension (BUILD_DIR) on sys.path and
removes any proxy settings from the environment.  Every name below is
re-exported here, so tests write `support.X` and need not know which module
holds X:

=============  ==========================================================
module         what lives there
=============  ==========================================================
compat         PY3, the host's module names as the module binds them
               (urllib2, httplib, cookielib, urllib, urlparse, builtins,
               ...), text_type, bytes_type, int_types, xrange, BytesIO,
               to_bytes, to_text, native
paths          TESTS_DIR, REPO_DIR, BUILD_DIR
bodies         what the fixture routes serve: GZIP_TEXT, GZIP_BODY,
               page_body, big_body, gzip_compress, deflate_raw, and the
               br and zstd bodies of tests/codings/ (BR_BODY, ZSTD_BODY,
               GZIP_BR_BODY); parse_echo
servers        FixtureServer (threaded HTTP/1.0 on HOST, canned routes in
               BUILTIN_ROUTES, a request log per test: Request), the
               plumbing the other servers share, RECORD_DELAY, NEGOTIATED
               (the codings /negotiate chooses from); FullBacklog (a
               listener whose connections never complete), SilentListener
               (one that accepts and never answers)
tls            TLSFixtureServer, the test certificates (TLS_DIR, TLS_CERTS,
               TLS_HOST), TEST_CA and trust_test_ca, PRIVATE_CA and
               CLIENT_CERT; contexts_made (the host's contexts counted)
proxy          RecordingProxy (forward proxy and CONNECT tunnel), VIA
console        capture_stdout (StdoutCapture), no_stdout, Sink
standins       every stand-in and object that misbehaves on purpose (they
               raise Boom unless told otherwise): Raising* objects
               (RaisingStr, RaisingCmp, RaisingInt, ...), Evil* built-in
               subclasses, objects whose str() is another text (FixedStr,
               TwoFacedStr), odd strs (SplitsOddly, FamilyRaises, ...);
               stand-in modules (standin_module, FakeOs, FixedClock,
               TimeoutRecorder); responses (CannedResponse, FailingRead,
               RaisingHeaders, ...); openers (CannedOpener, RelayOpener
               and the relays on it); RaisingStdout
calls          MISSING, replaced, patched (names changed for a call),
               call_error, module_entry (what a call raised, and where),
               host_error (what the host's own opener raises)
refbalance     assert_refcount_stable, count_objects_growth, private
process        run_python, temp_cwd, in_dir, clear_proxy_env, load_module
methods        the module's method table (method_table, method_names,
               ORIGINAL_METHODS) and the ordinary call of each method
               (ORDINARY_CALLS, ordinary_call, URL, SELF)
case           BaseCase (one FixtureServer per class, a client maker),
               KeptCase (its servers keep connections: http, https, proxy),
               add_row_tests (one test per row of a table)
=============  ==========================================================

A new helper goes into the module of its concern and into the list of
re-exported names below.

CRAWLSPAN_TEST_RECORD_DELAY=seconds makes the servers wait that long before
logging each request they read (see servers).
"""

import os
import sys

from .paths import BUILD_DIR, REPO_DIR, TESTS_DIR

if BUILD_DIR not in sys.path:
    sys.path.insert(0, BUILD_DIR)

from .process import clear_proxy_env  # noqa: E402

# run_python() has already cleaned its child's environment, keeping any proxy
# variables a test set on purpose.
if not os.environ.get('CRAWLSPAN_KEEP_PROXY_ENV'):
    clear_proxy_env()

from .compat import (  # noqa: E402,F401
    PY3, BaseHTTPServer, BytesIO, SocketServer, builtins, bytes_type, cookielib,
    httplib, int_types, native, text_type, to_bytes, to_text, urllib, urllib2,
    urlparse, xrange)
from .bodies import (  # noqa: E402,F401
    BR_BODY, GZIP_BODY, GZIP_BR_BODY, GZIP_TEXT, ZSTD_BODY, big_body, deflate_raw,
    gzip_compress, page_body, parse_echo)
from .servers import (  # noqa: E402,F401
    BUILTIN_ROUTES, DRIP_BODY, HOST, NEGOTIATED, RECORD_DELAY, FixtureServer, FullBacklog,
    Request, SilentListener)
from .tls import (  # noqa: E402,F401
    CLIENT_CERT, PRIVATE_CA, TEST_CA, TLS_CERTS, TLS_DIR, TLS_HOST, TLSFixtureServer,
    contexts_made, trust_test_ca)
from .proxy import VIA, RecordingProxy  # noqa: E402,F401
from .console import Sink, StdoutCapture, capture_stdout, no_stdout  # noqa: E402,F401
from .standins import (  # noqa: E402,F401
    CANNED_URL, STRLESS_URL, Boom, CannedHeaders, CannedOpener, CannedResponse,
    EvilBytes, EvilInt, EvilStr, EvilUnicode, FailingRead, FakeOs,
    FamilyRaises, FixedClock, FixedStr, GivesUp, HeadlessResponse,
    IncomparableStr, NonAsciiStr, OddResponse, PageOpener, RaisingAdd,
    RaisingAttr, RaisingBool, RaisingCmp, RaisingEq, RaisingHash,
    RaisingHeaders, RaisingInt, RaisingRadd, RaisingRepr, RaisingStdout,
    RaisingStr, RaisingUrl, RecodingOpener, RelayOpener, SplitsOddly,
    StrReturnsInt, StrlessUrl, TimeoutRecorder, TwoFacedStr, UnreadableRelay,
    UnstrippableStr, WithError, WithValue, ZeroWithFloat, anew, boom,
    give_value, raise_error, standin_module)
from .calls import (  # noqa: E402,F401
    MISSING, call_error, host_error, module_entry, patched, replaced)
from .refbalance import (  # noqa: E402,F401
    assert_refcount_stable, count_objects_growth, private)
from .process import in_dir, load_module, run_python, temp_cwd  # noqa: E402,F401
from .methods import (  # noqa: E402,F401
    ORDINARY_CALLS, ORIGINAL_METHODS, SELF, URL, method_names, method_table, ordinary_call)
from .case import BaseCase, KeptCase, add_row_tests  # noqa: E402,F401
