"""Reference balance: every method, on its success and its failure paths,
leaves the reference counts of what it is given and what it touches as they
were, and leaves no objects behind.

One table holds every call: the method, a label, the call, the watched
objects, the exception the call raises and whether it takes a failure path.  A watched object is one that the call really
passes or reaches, made here so that nothing else holds it; each row is
first called once to show that it takes the path its label names.  Rows
run in-process with stand-ins in place of the network, but for a few over
loopback."""

import collections
import gc
import gzip
import logging
import os
import socket
import ssl
import sys
import unittest
import weakref

import support
from support import (MISSING, PY3, Boom, CannedOpener, CannedResponse, FailingRead, FakeOs,
                     FamilyRaises, RaisingBool, RaisingCmp, RaisingEq, RaisingHeaders, RaisingRadd,
                     RaisingStr, RaisingUrl, Sink, cookielib, httplib, in_dir, patched,
                     private, urllib2)

support.trust_test_ca()
Crawlspan = support.load_module()
CrawlSpan = Crawlspan.CrawlSpan

N = 500         # calls of a row, after a few to warm up
GROWTH = 20     # gc-tracked objects that N calls of a row may leave

# Every method of the module's method table.
METHODS = support.method_names()
# The methods whose body cannot fail (what they are given is bound first).
NO_FAILURE_PATH = ('__enter__',)

# What the host's gzip reader raises for data that is not gzip.
NOT_GZIP = getattr(gzip, 'BadGzipFile', IOError)
# What the page log raises where its folder cannot be made (a file stands
# there) and where the folder is open to others.
NOT_A_DIRECTORY = NotADirectoryError if PY3 else IOError
REFUSED_ACCESS = PermissionError if PY3 else IOError
# Outcomes of bytes-like input where text is expected: on 2.7 bytes are the
# native str, on 3 they are not text.
BYTES_REFUSED = TypeError if PY3 else None

ANY = object()  # a row whose outcome is not checked (the odd-value sweep)
SAME = object()  # both_modes: the debug row ends as the other one does

# Objects that the module or urllib2 make instances of on these paths.
SHARED = [urllib2.Request, urllib2.HTTPError, urllib2.URLError,
          CannedResponse, CannedOpener]


def listening(call):
    """call, run with a handler on the logger "Crawlspan" at DEBUG."""
    import logging
    logger = logging.getLogger('Crawlspan')

    def run():
        handler = logging.NullHandler()
        logger.addHandler(handler)
        logger.setLevel(logging.DEBUG)
        try:
            return call()
        finally:
            logger.removeHandler(handler)
            logger.setLevel(logging.NOTSET)
    return run


Row = collections.namedtuple('Row', 'method label call watched raises fails '
                             'n growth')


class Table(object):
    """The rows of the reference balance.  add() takes one row;
    both_modes() takes the same call twice, with a client's debug mode off
    and on.  A new path is one more row in the section of its method, its
    objects made there and listed as watched:

        value = private('a value')
        t.add('SetHeader', 'what the path is', lambda: c.SetHeader(name,
              value), (c, name, value), raises=TypeError)
    """

    def __init__(self):
        self.rows = []

    def add(self, method, label, call, watched=(), raises=None, fails=None,
            n=N, growth=True):
        """raises: the exception class the call raises, None when it
        returns, ANY when either will do.  fails: whether the call takes a
        failure path of the method (by default, whether it raises); one
        that answers 0 or 'Error' fails too.  growth=False skips the count
        of gc-tracked objects (for rows whose server keeps a log)."""
        assert method in METHODS, method
        if fails is None:
            fails = raises not in (None, ANY)
        self.rows.append(Row(method, label, call, tuple(watched), raises,
                             fails, n, growth))

    def both_modes(self, client, method, label, call, watched=(),
                   raises=None, raises_debug=SAME, **kw):
        self.add(method, label, patched(call, client, wDebug=False), watched,
                 raises, **kw)
        self.add(method, label + ', debug', patched(call, client, wDebug=True),
                 watched, raises if raises_debug is SAME else raises_debug,
                 **kw)

    def of(self, method):
        return [row for row in self.rows if row.method == method]


class ReferenceBalanceTest(support.BaseCase):

    @classmethod
    def setUpClass(cls):
        support.BaseCase.setUpClass.__func__(cls)
        cls.tls = support.TLSFixtureServer().start()
        cls.untrusted = support.TLSFixtureServer('self-signed').start()

    @classmethod
    def tearDownClass(cls):
        cls.tls.stop()
        cls.untrusted.stop()
        support.BaseCase.tearDownClass.__func__(cls)

    def setUp(self):
        support.BaseCase.setUp(self)
        for obj, name in ((sys, 'argv'), (sys, 'stdout'),
                          (CrawlSpan, 'currentPage'), (urllib2, '_opener'),
                          (Crawlspan, 'os')):
            self.addCleanup(setattr, obj, name, getattr(obj, name))
        self.addCleanup(socket.setdefaulttimeout, socket.getdefaulttimeout())
        sys.argv = ['x']
        sys.stdout = Sink()
        cwd = support.temp_cwd()
        cwd.__enter__()
        self.addCleanup(cwd.__exit__, None, None, None)
        # A folder where the page log cannot be written.
        os.mkdir('blocked')
        open(os.path.join('blocked', 'CrawlSpan_debug'), 'w').close()
        # Folders where it must not be: one open to others, one whose
        # latest file is a link.
        os.makedirs(os.path.join('open', 'CrawlSpan_debug'))
        os.chmod(os.path.join('open', 'CrawlSpan_debug'), 0o777)
        os.makedirs(os.path.join('linked', 'CrawlSpan_debug'))
        os.symlink(os.devnull, os.path.join('linked', 'CrawlSpan_debug',
                                            'CrawlSpan_latest.html'))
        self.refused = self.refused_url()
        self.table = Table()
        self.fill(self.table)

    def canned_client(self, response=None, error=None):
        c = CrawlSpan()
        c.SetTimeout(2, 1)
        c.opener = CannedOpener(response, error)
        return c

    # -- the table

    def fill(self, t):
        """Every row, by area."""
        self.construction(t)
        self.configuration(t)
        self.headers(t)
        self.request_cycle(t)
        self.odd_request_arguments(t)
        self.accessors(t)
        self.decoding_and_page_log(t)
        self.connections_and_retries(t)
        self.redirects(t)
        self.python_habits(t)
        self.limits(t)
        self.certificates(t)
        self.loopback(t)
        # A wrong argument list, refused before the body runs (so not a
        # failure path of the method itself).
        c, extra = CrawlSpan(), private(12345678)
        for method in METHODS:
            t.add(method, 'too many arguments', lambda method=method: getattr(
                c, method)(*[extra] * 6), (c, extra), TypeError, fails=False)

    def construction(self, t):
        c = CrawlSpan()
        agent = Crawlspan.CRAWLSPAN_DEFAULT_HEADER
        debug_argv = ['x', private('debug=1')]
        t.add('__init__', 'a new client', CrawlSpan, (agent,))
        t.add('__init__', 'again on a client', c.__init__, (c, agent))
        t.add('__init__', 'debug switch on', patched(CrawlSpan, sys,
                                                      argv=debug_argv),
              [agent, debug_argv, debug_argv[1]])
        t.add('__init__', 'no sys.argv', patched(c.__init__, sys, argv=MISSING),
              (c, agent), AttributeError)
        t.add('__init__', 'sys.argv not a list', patched(
            c.__init__, sys, argv=private(5.25)), (c, agent), TypeError)
        t.add('__init__', 'cookielib missing', patched(
            CrawlSpan, Crawlspan, cookielib=None), (agent,), AttributeError)

    def configuration(self, t):
        # Proxy switching, on a client of its own (it installs real openers).
        p = CrawlSpan()
        host, port = private('127.0.0.1'), private('3128')
        bad_port, bad_host = private(3128), private(127001)
        radd = RaisingRadd()
        processor = p.cookiejar
        bad_cmp = RaisingCmp()
        t.both_modes(p, 'SetProxy', 'proxy set', lambda: p.SetProxy(host, port),
                     (p, host, port, processor))
        t.both_modes(p, 'SetProxy', 'port not a string',
                     lambda: p.SetProxy(host, bad_port), (p, host, bad_port),
                     TypeError)
        t.both_modes(p, 'SetProxy', 'host not a string',
                     lambda: p.SetProxy(bad_host, port), (p, bad_host, port),
                     TypeError)
        bhost, bport = private(b'127.0.0.1'), bytearray(b'3128')
        t.both_modes(p, 'SetProxy', 'host as bytes',
                     lambda: p.SetProxy(bhost, port), (p, bhost, port),
                     BYTES_REFUSED)
        t.both_modes(p, 'SetProxy', 'port a bytearray',
                     lambda: p.SetProxy(host, bport), (p, host, bport),
                     BYTES_REFUSED)
        t.both_modes(p, 'SetProxy', 'joining the port raises',
                     lambda: p.SetProxy(host, radd), (p, host, radd), Boom)
        t.add('SetProxy', 'no cookie processor', patched(
            lambda: p.SetProxy(host, port), p, cookiejar=MISSING),
            (p, host, port, processor), AttributeError)
        t.both_modes(p, 'RemoveProxy', 'proxy removed', p.RemoveProxy,
                     (p, processor))
        t.add('RemoveProxy', 'debug test raises',
              patched(p.RemoveProxy, p, wDebug=bad_cmp), (p, bad_cmp), Boom)
        t.add('RemoveProxy', 'no cookie processor', patched(
            p.RemoveProxy, p, cookiejar=MISSING), (p, processor),
            AttributeError)

        # Timeouts.
        c = CrawlSpan()
        attempts, seconds = private('33'), private(2.5)
        not_a_count, not_seconds = private('xx'), private('yy')
        negative = private(-1.5)
        t.both_modes(c, 'SetTimeout', 'count as text, seconds a float',
                     lambda: c.SetTimeout(attempts, seconds),
                     (c, attempts, seconds))
        count, whole = private(123456), private(654321)
        battempts, bseconds = private(b'33'), private(b'25')
        t.both_modes(c, 'SetTimeout', 'count and seconds as bytes',
                     lambda: c.SetTimeout(battempts, bseconds),
                     (c, battempts, bseconds))
        t.both_modes(c, 'SetTimeout', 'count and seconds ints',
                     lambda: c.SetTimeout(count, whole), (c, count, whole))
        t.add('SetTimeout', 'count a float, seconds not a number',
              lambda: c.SetTimeout(seconds, not_seconds),
              (c, seconds, not_seconds), ValueError)
        t.add('SetTimeout', 'count not a number',
              lambda: c.SetTimeout(not_a_count, seconds),
              (c, not_a_count, seconds), ValueError)
        t.add('SetTimeout', 'negative seconds',
              lambda: c.SetTimeout(attempts, negative),
              (c, attempts, negative), ValueError)

        # The cookie store.
        jar = cookielib.LWPCookieJar()
        t.both_modes(c, 'ImportCookies', 'None', lambda: c.ImportCookies(None),
                     (c,))
        t.both_modes(c, 'ImportCookies', 'a jar', lambda: c.ImportCookies(jar),
                     (c, jar))
        handler = urllib2.ProxyHandler({'http': 'http://127.0.0.1:1'})
        t.add('ImportCookies', 'proxied', patched(
            lambda: c.ImportCookies(jar), c, UseProxy=True,
            proxy_support=handler), (c, jar, handler))
        t.add('ImportCookies', 'proxy test raises', patched(
            lambda: c.ImportCookies(jar), c, UseProxy=bad_cmp),
            (c, jar, bad_cmp), Boom)
        t.add('ImportCookies', 'debug test raises', patched(
            lambda: c.ImportCookies(jar), c, wDebug=bad_cmp),
            (c, jar, bad_cmp), Boom)

    def headers(self, t):
        c = CrawlSpan()
        name, value = private('X-Ref'), private('ref-value')
        uvalue, listed = private(u'caf\xe9'), [1, 2]
        odd, bad_str = object(), RaisingStr()
        bname, bvalue = private(b'X-Bytes'), private(b'caf\xc3\xa9 \xff')
        barray, bview = bytearray(b'X-Array'), memoryview(b'a view')
        # (label, name, value, raised, raised in debug mode)
        for label, hname, hvalue, raises, raises_debug in (
                ('set', name, value, None, None),
                ('unicode value', name, uvalue, None, None),
                ('value a list', name, listed, None, None),
                ('value an object', name, odd, None, None),
                ('str of the value raises', name, bad_str, None, Boom),
                ('unhashable name', listed, value, TypeError, TypeError),
                ('name and value as bytes', bname, bvalue, None, None),
                ('value a bytearray', name, barray, None, None),
                ('value a memoryview', name, bview, None, None),
                ('name a bytearray (unhashable)', barray, value, TypeError, TypeError)):
            t.both_modes(c, 'SetHeader', label,
                         lambda hname=hname, hvalue=hvalue: c.SetHeader(hname, hvalue),
                         (c, c.HeaderData, hname, hvalue), raises, raises_debug)
        t.add('SetHeader', 'no header table', patched(
            lambda: c.SetHeader(name, value), c, HeaderData=None),
            (c, name, value), TypeError)

        t.both_modes(c, 'RestoreUserAgent', 'restored', c.RestoreUserAgent,
                     (c, c.HeaderData))
        t.add('RestoreUserAgent', 'no header table',
              patched(c.RestoreUserAgent, c, HeaderData=None), (c,), TypeError)

        # The browser profiles, on Windows and on the machine's own host.
        nt, bid = FakeOs('nt'), private('ie.7')
        no_version, broken = private('ff'), private('ff.x')
        family = FamilyRaises('x.6')
        no_name = support.standin_module('os', path=os.path)

        def windows(call):
            return patched(call, Crawlspan, os=nt)
        t.both_modes(c, 'SetBrowserHeader', 'a profile on Windows',
                     windows(lambda: c.SetBrowserHeader(bid)), (c, nt, bid))
        t.both_modes(c, 'SetBrowserHeader', 'a profile here',
                     lambda: c.SetBrowserHeader(bid), (c, bid))
        for label, given in (('no version', no_version),
                             ('version not a number', broken),
                             ('a list', listed), ('str raises', bad_str)):
            call = lambda given=given: c.SetBrowserHeader(given)
            t.both_modes(c, 'SetBrowserHeader', 'formatting error on '
                         'Windows: ' + label, windows(call), (c, nt, given),
                         fails=True)
            t.both_modes(c, 'SetBrowserHeader', 'formatting error here: ' +
                         label, call, (c, given), fails=True)
        # A bytes identifier is no text to split on 3: the formatting error.
        bbid, abid = private(b'ie.7'), bytearray(b'ie.7')
        for label, given in (('bytes', bbid), ('a bytearray', abid)):
            call = lambda given=given: c.SetBrowserHeader(given)
            t.both_modes(c, 'SetBrowserHeader', 'identifier as %s on Windows'
                         % label, windows(call), (c, nt, given), fails=PY3)
            t.both_modes(c, 'SetBrowserHeader', 'identifier as %s here'
                         % label, call, (c, given), fails=PY3)
        t.add('SetBrowserHeader', 'family comparison raises on Windows',
              windows(lambda: c.SetBrowserHeader(family)), (c, nt, family),
              Boom)
        for given in (bid, broken):
            t.add('SetBrowserHeader', 'no os, %s' % given, patched(
                lambda given=given: c.SetBrowserHeader(given), Crawlspan,
                os=MISSING), (c, given), NameError)
        t.add('SetBrowserHeader', 'os without a name', patched(
            lambda: c.SetBrowserHeader(bid), Crawlspan, os=no_name),
            (c, bid, no_name), AttributeError)

        # The profiles of today's browsers.
        browser, platform = private('firefox'), private('linux')
        ubrowser = private(u'safari')
        unknown, elsewhere = private('opera'), private('windows')
        bad_cmp = RaisingCmp()
        bbrowser, number = private(b'chrome'), private(123456)
        t.both_modes(c, 'SetBrowserProfile', 'a browser and platform',
                     lambda: c.SetBrowserProfile(browser, platform), (c, browser, platform))
        t.both_modes(c, 'SetBrowserProfile', 'the usual platform',
                     lambda: c.SetBrowserProfile(ubrowser), (c, ubrowser))
        t.add('SetBrowserProfile', 'by keyword', lambda: c.SetBrowserProfile(
            platform=platform, name=browser), (c, browser, platform))
        t.both_modes(c, 'SetBrowserProfile', 'unknown browser',
                     lambda: c.SetBrowserProfile(unknown, platform), (c, unknown, platform),
                     ValueError)
        t.both_modes(c, 'SetBrowserProfile', 'platform the browser lacks',
                     lambda: c.SetBrowserProfile(ubrowser, elsewhere), (c, ubrowser, elsewhere),
                     ValueError)
        t.add('SetBrowserProfile', 'browser a number', lambda: c.SetBrowserProfile(number),
              (c, number), ValueError)
        # On 2.7 bytes are the native str, so the name is known.
        t.add('SetBrowserProfile', 'browser as bytes', lambda: c.SetBrowserProfile(bbrowser),
              (c, bbrowser), ValueError if PY3 else None)
        t.add('SetBrowserProfile', 'debug test raises', patched(
            lambda: c.SetBrowserProfile(browser), c, wDebug=bad_cmp), (c, browser, bad_cmp),
            Boom)
        t.add('SetBrowserProfile', 'no console', patched(patched(
            lambda: c.SetBrowserProfile(browser), c, wDebug=True), sys, stdout=MISSING),
            (c, browser), RuntimeError)

    def request_cycle(self, t):
        page = CannedResponse(private(b'<html>canned</html>'),
                              [('Content-Type', 'text/html')],
                              private('http://canned.invalid/final'))
        c = self.canned_client(page)
        url = private('http://canned.invalid/a')
        referer = private('http://canned.invalid/r')
        fields = {'user': private('me'), 'password': private('secret')}
        text = private('user=me&password=secret')
        ok = c.opener
        read_error, other_error = IOError('read'), Boom('open')
        url_error = urllib2.URLError('refused')
        unread = FailingRead(read_error)
        failing = CannedOpener(error=url_error)
        raising = CannedOpener(error=other_error)
        unreadable = CannedOpener(unread)
        common = (c, c.HeaderData, url, page, page.body, page.headers,
                  page.url, ok)

        def on(opener, call, attempts=2):
            """call with c holding the page and sending through opener."""
            return patched(call, c, opener=opener, HTTPresp=page,
                           NumOfAttempts=attempts)

        def get(*args):
            return on(ok, lambda: c.GetWrapper(*args))

        def post(*args):
            return on(ok, lambda: c.PostWrapper(*args))

        def both_verbs(method, call, sent):
            """The rows that GetWrapper and PostWrapper share; call(*referer)
            makes the request."""
            t.both_modes(c, method, 'page, previous page as referer',
                         on(ok, call), sent)
            t.add(method, 'page, no referer', on(ok, lambda: call(None)), sent)
            t.add(method, 'page, given referer',
                  on(ok, lambda: call(referer)), sent + (referer,))
            t.both_modes(c, method, 'retried to 0', on(failing, call),
                         sent + (failing, url_error), fails=True)
            t.add(method, 'other error', on(raising, call),
                  sent + (raising, other_error), Boom)
            t.both_modes(c, method, 'read raises', on(unreadable, call),
                         sent + (unreadable, unread, read_error), fails=True)
            t.add(method, 'no attempt', on(ok, call, 0), sent)
            t.add(method, 'header table refused', patched(
                on(ok, call), c, HeaderData=None), sent[:1] + sent[2:],
                TypeError)
            t.add(method, 'page log refused', patched(
                in_dir('blocked', on(ok, call)), c, wDebug=True), sent,
                NOT_A_DIRECTORY)
        both_verbs('GetWrapper', lambda *referer: c.GetWrapper(url, *referer),
                   common)
        both_verbs('PostWrapper',
                   lambda *referer: c.PostWrapper(url, fields, *referer),
                   common + (fields,))

        t.add('GetWrapper', 'URL refused by the request object',
              get(5, None), common, ValueError if PY3 else AttributeError)
        t.add('GetWrapper', 'unicode URL logged', patched(
            get(u'http://canned.invalid/\xe9'), c, wDebug=True), common)
        t.add('PostWrapper', 'data as text', post(url, text),
              common + (text,))
        t.add('PostWrapper', 'no data', post(url, None, None), common)
        # Bytes-like where text is usual: post data goes out as it is; a
        # bytes URL reaches the request object, but on 3 the debug line
        # cannot be joined with it.
        bdata, adata = private(b'a=\xff&b=2'), bytearray(b'a=1')
        vdata, udata = memoryview(b'a=1'), private(u'a=caf\xe9')
        for label, data in (('bytes', bdata), ('a bytearray', adata),
                            ('a memoryview', vdata), ('non-ASCII text', udata)):
            t.add('PostWrapper', 'data as ' + label, post(url, data),
                  common + (data,))
        burl, breferer = private(b'http://canned.invalid/b'), private(b'http://r.invalid/')
        areferer = bytearray(b'http://r.invalid/')
        for method, call in (('GetWrapper', lambda: c.GetWrapper(burl)),
                             ('PostWrapper', lambda: c.PostWrapper(burl, text))):
            t.both_modes(c, method, 'URL as bytes', on(ok, call),
                         common[:2] + common[3:] + (burl, text),
                         raises_debug=BYTES_REFUSED)
        for label, given in (('bytes', breferer), ('a bytearray', areferer)):
            t.add('GetWrapper', 'referer as ' + label, get(url, given),
                  common + (given,))
            t.add('PostWrapper', 'referer as ' + label, post(url, text, given),
                  common + (text, given))
        refused = {'x': RaisingStr()}
        t.add('PostWrapper', 'encoding refused', post(url, refused),
              common + (refused,), Boom)

        # Decoded bodies, each on a new client.
        gz = CannedResponse(support.GZIP_BODY, [('Content-Encoding', 'gzip')])
        zl = CannedResponse(support.deflate_raw(b'x' * 100),
                            [('Content-Encoding', 'Deflate')])
        bad = CannedResponse(b'not gzip', [('Content-Encoding', 'x-gzip')])
        decoded = [('gzip', gz, False), ('deflate', zl, False), ('undecodable', bad, True)]
        # The module's own decoders, alone and stacked, and their errors.
        for coding, body in (('br', support.BR_BODY), ('zstd', support.ZSTD_BODY)):
            if coding in Crawlspan.DECODERS:
                decoded += [
                    (coding, CannedResponse(body, [('Content-Encoding', coding)]), False),
                    (coding + ', gzip', CannedResponse(
                        support.gzip_compress(body), [('Content-Encoding', coding + ', gzip')]),
                     False),
                    (coding + ' cut short', CannedResponse(
                        body[:-3], [('Content-Encoding', coding)]), True)]
        for label, response, fails in decoded:
            t.add('GetWrapper', label, lambda response=response:
                  self.canned_client(response).GetWrapper(url, None),
                  (url, response, response.body), fails=fails)

        # The referer rule on the URL as fetched, and after a page that is
        # not on the web; failures that are raised, and retried, by class.
        secure = CannedResponse(page.body, (), private('https://u:p@bank.invalid/a#f'))
        local = CannedResponse(page.body, (), private('file:///home/user/page.html'))
        wrapped = private(' <URL: http://canned.invalid/a >')
        for label, previous, target in (('wrapped URL after an https page', secure, wrapped),
                                        ('previous page not on the web', local, url)):
            t.both_modes(c, 'GetWrapper', label, patched(
                lambda target=target: c.GetWrapper(target), c, opener=ok,
                HTTPresp=previous), common + (previous, previous.url, target))
        malformed = CannedOpener(error=httplib.InvalidURL('nonnumeric port'))
        wrong_host = CannedOpener(error=ssl.CertificateError('another host'))
        t.add('GetWrapper', 'malformed URL', on(malformed, lambda: c.GetWrapper(url)),
              common + (malformed, malformed.error), httplib.InvalidURL)
        t.both_modes(c, 'GetWrapper', 'certificate of another host',
                     on(wrong_host, lambda: c.GetWrapper(url)),
                     common + (wrong_host, wrong_host.error), fails=True)

        # A KeyError on send: a new cookie store, then one more send that
        # succeeds (through a stand-in store) or fails for good (the real
        # one, toward a refused port).
        key_opener = CannedOpener(error=KeyError('cookie store'))
        k = self.canned_client()
        k.ImportCookies = lambda jar: setattr(k, 'opener', ok)
        t.add('GetWrapper', 'KeyError, then a send that succeeds', patched(
            lambda: k.GetWrapper(url, None), k, opener=key_opener),
            (k, url, page, page.body, key_opener, ok), fails=True, n=300)
        r = self.canned_client()
        t.add('GetWrapper', 'KeyError, then a send that fails', patched(
            lambda: r.GetWrapper(self.refused, None), r,
            opener=key_opener), (r, key_opener), urllib2.URLError, n=300)

    def odd_request_arguments(self, t):
        # Odd values in each parameter of the request methods and of the
        # header lookup: whatever comes out, the counts stay.
        canned = CannedResponse()
        opener = CannedOpener(canned)
        c = CrawlSpan()
        url = support.CANNED_URL
        odd = [None, private(123456789), private(2 ** 70),
               private(u'http://canned.test/caf\xe9'), [1], RaisingStr(), RaisingCmp(),
               RaisingEq(), {'a': RaisingStr()}, private(b'http://canned.test/\xff'),
               bytearray(b'http://canned.test/'), memoryview(b'http://canned.test/')]

        def sweep(value):
            watched = (c, c.HeaderData, canned, opener) + (
                () if value is None else (value,))
            calls = [
                ('GetWrapper', 'url', lambda: c.GetWrapper(value)),
                ('GetWrapper', 'referer', lambda: c.GetWrapper(url, value)),
                ('PostWrapper', 'url', lambda: c.PostWrapper(value, 'a=1')),
                ('PostWrapper', 'data', lambda: c.PostWrapper(url, value)),
                ('PostWrapper', 'referer',
                 lambda: c.PostWrapper(url, 'a=1', value)),
                ('GetResponseHeader', 'name',
                 lambda: c.GetResponseHeader(value)),
            ]
            for method, param, call in calls:
                t.both_modes(c, method, '%s %r' % (param, value), patched(
                    call, c, opener=opener, HTTPresp=canned), watched, ANY,
                    n=200)
        for value in odd:
            sweep(value)

    def accessors(self, t):
        page = CannedResponse(private(b'<html>canned</html>'),
                              [('Content-Type', 'text/html')],
                              private('http://canned.invalid/final'))
        c = self.canned_client(page)
        c.GetWrapper('http://canned.invalid/a', None)
        fresh = self.canned_client()
        name, missing = private('Content-Type'), private('X-Missing')
        runtime = CannedResponse()
        runtime.headers = RaisingHeaders(RuntimeError('refused'))
        value_error = CannedResponse()
        value_error.headers = RaisingHeaders(ValueError('refused'))
        lost = RaisingUrl(ValueError('no url'))
        t.add('GetResponseHeader', 'present', lambda: c.GetResponseHeader(name),
              (c, name, page, page.headers))
        # On 3 a bytes name matches no header the host parsed.
        bname = private(b'Content-Type')
        t.add('GetResponseHeader', 'name as bytes',
              lambda: c.GetResponseHeader(bname), (c, bname, page, page.headers))
        t.add('GetResponseHeader', 'missing',
              lambda: c.GetResponseHeader(missing), (c, missing, page))
        t.add('GetResponseHeader', 'before any response',
              lambda: fresh.GetResponseHeader(name), (fresh, name),
              AttributeError)
        t.add('GetResponseHeader', 'lookup raises RuntimeError', patched(
            lambda: fresh.GetResponseHeader(name), fresh, HTTPresp=runtime),
            (fresh, name, runtime, runtime.headers), fails=True)
        t.add('GetResponseHeader', 'lookup raises ValueError', patched(
            lambda: fresh.GetResponseHeader(name), fresh, HTTPresp=value_error),
            (fresh, name, value_error, value_error.headers), ValueError)
        t.add('GetCurrPage', 'current page', c.GetCurrPage,
              (c, page, page.url))
        t.add('GetCurrPage', 'before any response', fresh.GetCurrPage,
              (fresh,), fails=True)
        t.add('GetCurrPage', 'geturl raises', patched(
            fresh.GetCurrPage, fresh, HTTPresp=lost), (fresh, lost),
            fails=True)

    def decoding_and_page_log(self, t):
        c = CrawlSpan()
        body, bad, odd, bad_str = (support.GZIP_BODY, private(b'not gzip'),
                                   [None], RaisingStr())
        array, view = bytearray(body), memoryview(body)
        utext = private(u'not gzip')
        t.add('GzipDeflate', 'decoded', lambda: c.GzipDeflate(body), (c, body))
        t.add('GzipDeflate', 'not gzip', lambda: c.GzipDeflate(bad), (c, bad),
              NOT_GZIP)
        t.add('GzipDeflate', 'decoded from a bytearray',
              lambda: c.GzipDeflate(array), (c, array))
        # On 2.7 the input is made a str first, on 3 only bytes-like input
        # is read: a str of a memoryview is no gzip data, a text no input.
        t.add('GzipDeflate', 'a memoryview', lambda: c.GzipDeflate(view),
              (c, view, body), None if PY3 else IOError)
        t.add('GzipDeflate', 'text', lambda: c.GzipDeflate(utext), (c, utext),
              TypeError if PY3 else IOError)
        t.add('GzipDeflate', 'a list',
              lambda: c.GzipDeflate(odd), (c, odd), TypeError if PY3 else IOError)
        t.add('GzipDeflate', 'an object whose str raises',
              lambda: c.GzipDeflate(bad_str), (c, bad_str),
              TypeError if PY3 else Boom)
        text, other = private('page text'), object()
        t.add('LogSource', 'written', lambda: c.LogSource(text), (c, text))
        btext, atext = private(b'page \xff bytes'), bytearray(b'page bytes')
        vtext, ntext = memoryview(b'page view'), private(u'page caf\xe9')
        t.add('LogSource', 'bytes written', lambda: c.LogSource(btext),
              (c, btext))
        t.add('LogSource', 'a bytearray written', lambda: c.LogSource(atext),
              (c, atext))
        # A memoryview is no character buffer on 2.7; text that ASCII cannot
        # encode is written as UTF-8 on 3 only.
        t.add('LogSource', 'a memoryview', lambda: c.LogSource(vtext),
              (c, vtext), None if PY3 else TypeError)
        t.add('LogSource', 'non-ASCII text', lambda: c.LogSource(ntext),
              (c, ntext), None if PY3 else UnicodeEncodeError)
        t.add('LogSource', 'not a string', lambda: c.LogSource(other),
              (c, other), TypeError)
        t.add('LogSource', 'directory blocked',
              in_dir('blocked', lambda: c.LogSource(text)), (c, text),
              NOT_A_DIRECTORY)
        t.add('LogSource', 'folder open to others',
              in_dir('open', lambda: c.LogSource(text)), (c, text),
              REFUSED_ACCESS)
        t.add('LogSource', 'latest file a link',
              in_dir('linked', lambda: c.LogSource(text)), (c, text), IOError)

    def connections_and_retries(self, t):
        # Kept connections on and off; the record of the last call and the
        # retry policy.
        k = CrawlSpan()
        bad_bool, bad_cmp = RaisingBool(), RaisingCmp()
        t.both_modes(k, 'SetKeepAlive', 'on', lambda: k.SetKeepAlive(True), (k,))
        t.both_modes(k, 'SetKeepAlive', 'off', lambda: k.SetKeepAlive(False), (k,))
        t.add('SetKeepAlive', 'truth raises', lambda: k.SetKeepAlive(bad_bool),
              (k, bad_bool), Boom)
        t.add('SetKeepAlive', 'debug test raises', patched(
            lambda: k.SetKeepAlive(True), k, wDebug=bad_cmp), (k, bad_cmp), Boom)
        fresh = CrawlSpan()
        denied = urllib2.HTTPError('http://canned.invalid/', 503, 'busy', {}, None)
        failed = self.canned_client(error=denied)
        failed.GetWrapper('http://canned.invalid/a', None)
        page = self.canned_client(CannedResponse(private(b'<p>canned</p>')))
        page.GetWrapper('http://canned.invalid/a', None)
        for method in ('GetStatus', 'GetError', 'GetAttempts'):
            t.add(method, 'before any call', getattr(fresh, method), (fresh,))
            t.add(method, 'after a page', getattr(page, method), (page,))
            t.add(method, 'after a failed call', getattr(failed, method), (failed, denied),
                  fails=True)
        p = CrawlSpan()
        statuses, backoff, cap = (503, private(429)), private(0.25), private(3600)
        bad_status, negative = [private('503')], private(-1.5)
        t.both_modes(p, 'SetRetryPolicy', 'a policy', lambda: p.SetRetryPolicy(
            statuses, backoff, cap), (p, statuses, statuses[1], backoff, cap))
        t.add('SetRetryPolicy', 'back to every status', p.SetRetryPolicy, (p,))
        t.add('SetRetryPolicy', 'a status not an integer', lambda: p.SetRetryPolicy(
            bad_status), (p, bad_status, bad_status[0]), TypeError)
        t.add('SetRetryPolicy', 'negative backoff', lambda: p.SetRetryPolicy(
            None, negative), (p, negative), ValueError)
        t.add('SetRetryPolicy', 'debug test raises', patched(
            lambda: p.SetRetryPolicy(statuses), p, wDebug=bad_cmp), (p, statuses, bad_cmp), Boom)
        # The policy at work: a status it does not retry, and a wait.
        r = self.canned_client(error=denied)
        r.SetRetryPolicy([404], 0.001)
        t.add('GetWrapper', 'a status the policy does not retry',
              lambda: r.GetWrapper('http://canned.invalid/a', None), (r, denied), fails=True)
        w = self.canned_client(error=denied)
        w.SetRetryPolicy(backoff=0.0001)
        t.add('GetWrapper', 'a wait before the second attempt',
              lambda: w.GetWrapper('http://canned.invalid/a', None), (w, denied), fails=True,
              n=100)

    def redirects(self, t):
        # The limit, and the hops of a call: over loopback, so these rows
        # count references only.
        m = CrawlSpan()
        most, not_a_count, negative = private(123456), private(2.5), private(-123456)
        bad_cmp = RaisingCmp()
        t.both_modes(m, 'SetMaxRedirects', 'a limit', lambda: m.SetMaxRedirects(most),
                     (m, most))
        t.add('SetMaxRedirects', "the host's rule", lambda: m.SetMaxRedirects(None), (m,))
        t.add('SetMaxRedirects', 'not an integer', lambda: m.SetMaxRedirects(not_a_count),
              (m, not_a_count), TypeError)
        t.add('SetMaxRedirects', 'negative', lambda: m.SetMaxRedirects(negative),
              (m, negative), ValueError)
        t.add('SetMaxRedirects', 'debug test raises', patched(
            lambda: m.SetMaxRedirects(most), m, wDebug=bad_cmp), (m, most, bad_cmp), Boom)
        hops = private(self.url('/redirect-chain?n=3'))
        c, none, one = CrawlSpan(), CrawlSpan(), CrawlSpan()
        c.NumOfAttempts = none.NumOfAttempts = one.NumOfAttempts = 1
        none.SetMaxRedirects(0)
        one.SetMaxRedirects(1)
        t.add('GetWrapper', 'three hops', lambda: c.GetWrapper(hops), (c, hops), n=150,
              growth=False)
        t.add('GetWrapper', 'no redirect followed', lambda: none.GetWrapper(hops),
              (none, hops), n=150, growth=False)
        t.add('GetWrapper', 'past the limit', lambda: one.GetWrapper(hops), (one, hops),
              fails=True, n=150, growth=False)
        c.GetWrapper(hops)
        one.GetWrapper(hops)
        t.add('GetRedirects', 'before any call', CrawlSpan().GetRedirects, ())
        t.add('GetRedirects', 'after three hops', c.GetRedirects, (c,))
        t.add('GetRedirects', 'after a call past the limit', one.GetRedirects, (one,),
              fails=True)

    def python_habits(self, t):
        # close and the with statement, the description, added handlers.
        bad_cmp = RaisingCmp()
        k = CrawlSpan()
        k.SetKeepAlive(True)
        kept_page = private(self.url('/page?id=5'))
        t.both_modes(k, 'close', 'nothing kept', k.close, (k,))
        t.add('close', 'a kept connection', lambda: (k.GetWrapper(kept_page), k.close()),
              (k, kept_page), n=150, growth=False)
        t.add('close', 'debug test raises', patched(k.close, k, wDebug=bad_cmp), (k, bad_cmp),
              Boom)
        t.add('__enter__', 'the client', k.__enter__, (k,))
        t.add('__exit__', 'closes', lambda: k.__exit__(None, None, None), (k,))

        def raising_close():
            raise Boom('close')
        t.add('__exit__', 'its close raises', patched(
            lambda: k.__exit__(None, None, None), k, close=raising_close), (k,), Boom)
        d, p = CrawlSpan(), CrawlSpan()
        d.SetBrowserHeader(private('ff.2'))
        p.SetBrowserProfile('firefox', 'linux')
        p.SetProxy(private('user:secret@127.0.0.1'), '3128')
        t.add('__repr__', 'an old browser id', d.__repr__, (d, d.HeaderData))
        t.add('__repr__', 'a profile and a proxy', p.__repr__, (p, p.HeaderData, p.proxy_support))
        t.add('__repr__', 'custom headers', patched(d.__repr__, d, HeaderData={}), (d,))
        t.add('__repr__', 'the table compares raising', patched(
            d.__repr__, d, HeaderData=bad_cmp), (d, bad_cmp), Boom)
        a = CrawlSpan()

        class Recorder(urllib2.BaseHandler):
            def http_request(self, request):
                return request
        instance, not_a_handler = Recorder(), private(12345678)
        # (Each from a client without an opener of its own, so nothing adds up.)
        t.both_modes(a, 'AddHandler', 'an instance', patched(
            lambda: a.AddHandler(instance), a, opener=None), (a, instance))
        t.add('AddHandler', 'a class', patched(lambda: a.AddHandler(Recorder), a, opener=None),
              (a, Recorder))
        t.add('AddHandler', 'carried by a rebuild', patched(
            lambda: (a.AddHandler(instance), a.SetKeepAlive(True), a.SetKeepAlive(False)), a,
            opener=None), (a, instance))
        t.add('AddHandler', 'not a handler', lambda: a.AddHandler(not_a_handler),
              (a, not_a_handler), TypeError)
        t.add('AddHandler', 'debug test raises', patched(
            lambda: a.AddHandler(instance), a, wDebug=bad_cmp), (a, instance, bad_cmp), Boom)
        # The records of the logger, made and handed on.
        logged = CrawlSpan()
        secret, proxy_host = private('s3cret'), private('user:pw@127.0.0.1')
        t.add('SetHeader', 'a secret, logged', listening(lambda: logged.SetHeader(
            'Cookie', secret)), (logged, secret))
        t.add('SetProxy', 'credentials, logged', listening(lambda: logged.SetProxy(
            proxy_host, '3128')), (logged, proxy_host))
        t.add('GetWrapper', 'a hop and a retry, logged', listening(lambda: logged.GetWrapper(
            self.url('/redirect?to=/status?code=500'))), (logged,), fails=True, n=100,
            growth=False)

    def limits(self, t):
        # The bounds, and calls that keep to them: over loopback, so these
        # rows count references only.
        b = CrawlSpan()
        connect, read, total = private(5.5), private(30.75), private(60.25)
        negative, word, bad_cmp = private(-2.5), private('10'), RaisingCmp()
        t.both_modes(b, 'SetRequestTimeout', 'bounds', lambda: b.SetRequestTimeout(
            connect, read, total), (b, connect, read, total))
        t.add('SetRequestTimeout', 'no bounds', b.SetRequestTimeout, (b,))
        t.add('SetRequestTimeout', 'negative', lambda: b.SetRequestTimeout(read=negative),
              (b, negative), ValueError)
        t.add('SetRequestTimeout', 'not a number', lambda: b.SetRequestTimeout(word),
              (b, word), TypeError)
        t.add('SetRequestTimeout', 'debug test raises', patched(
            lambda: b.SetRequestTimeout(total=total), b, wDebug=bad_cmp), (b, total, bad_cmp),
            Boom)
        most = private(123456)
        t.both_modes(b, 'SetMaxBytes', 'a cap', lambda: b.SetMaxBytes(most), (b, most))
        t.add('SetMaxBytes', 'no cap', lambda: b.SetMaxBytes(None), (b,))
        fewer = private(-123456)
        t.add('SetMaxBytes', 'negative', lambda: b.SetMaxBytes(fewer), (b, fewer), ValueError)
        t.add('SetMaxBytes', 'not an integer', lambda: b.SetMaxBytes(negative), (b, negative),
              TypeError)
        t.add('SetMaxBytes', 'debug test raises', patched(
            lambda: b.SetMaxBytes(most), b, wDebug=bad_cmp), (b, most, bad_cmp), Boom)
        c, capped = CrawlSpan(), CrawlSpan()
        c.NumOfAttempts = capped.NumOfAttempts = 1
        c.SetRequestTimeout(connect=10, read=10, total=30)
        capped.SetMaxBytes(1000)
        page, big = private(self.url('/big?size=900&gzip=1')), private(self.url('/big?size=5000'))
        missing = private(self.url('/status?code=404'))
        path = private('page.out')

        def progress(done, of):
            pass
        t.add('GetWrapper', 'within bounds in time', lambda: c.GetWrapper(page), (c, page),
              n=150, growth=False)
        t.add('GetWrapper', 'within a cap', lambda: capped.GetWrapper(page), (capped, page),
              n=150, growth=False)
        t.add('GetWrapper', 'past the cap', lambda: capped.GetWrapper(big), (capped, big),
              fails=True, n=150, growth=False)
        t.add('GetToFile', 'a body to a file', lambda: c.GetToFile(page, path, None, progress),
              (c, page, path, progress), n=150, growth=False)
        t.add('GetToFile', 'past the cap', lambda: capped.GetToFile(big, path),
              (capped, big, path), fails=True, n=150, growth=False)
        t.add('GetToFile', 'an error status', lambda: c.GetToFile(missing, path),
              (c, missing, path), fails=True, n=150, growth=False)
        t.add('GetToFile', 'a path that is no string', lambda: c.GetToFile(page, most),
              (c, page, most), TypeError)

    def certificates(self, t):
        # The client's own trust, and back to the shared one; over TLS with
        # verification off (its warning to a logger that keeps nothing).
        c = CrawlSpan()
        ca, missing = private(support.TEST_CA), private(os.path.join(support.TLS_DIR, 'none.pem'))
        bad_cmp = RaisingCmp()
        t.both_modes(c, 'SetCertificates', 'a CA file', lambda: c.SetCertificates(ca), (c, ca))
        t.add('SetCertificates', 'the shared store again', c.SetCertificates, (c,))
        t.add('SetCertificates', 'a file that is not there', lambda: c.SetCertificates(missing),
              (c, missing), FileNotFoundError if PY3 else IOError)
        t.add('SetCertificates', 'debug test raises', patched(
            lambda: c.SetCertificates(ca), c, wDebug=bad_cmp), (c, ca, bad_cmp), Boom)
        logger = logging.getLogger('Crawlspan')
        quiet = logging.NullHandler()
        logger.addHandler(quiet)
        self.addCleanup(logger.removeHandler, quiet)
        self.addCleanup(setattr, logger, 'propagate', logger.propagate)
        logger.propagate = False
        unverified = CrawlSpan()
        unverified.SetCertificates(verify=False)
        secure = private(self.untrusted.url('/page?id=9'))
        t.both_modes(unverified, 'GetWrapper', 'verification off', lambda: unverified.GetWrapper(
            secure), (unverified, secure), n=100, growth=False)

    def loopback(self, t):
        # Real responses from the fixture server.  Its request log grows,
        # so these rows count references only.
        c = CrawlSpan()
        c.NumOfAttempts = 2
        url = private(self.url('/page?id=7'))
        refused = self.refused
        fields = {'a': url}
        watched = (c, c.HeaderData, url, refused)
        t.add('GetWrapper', 'over loopback', lambda: c.GetWrapper(url),
              watched, n=150, growth=False)
        t.add('PostWrapper', 'over loopback', lambda: c.PostWrapper(
            url, fields), watched + (fields,), n=150, growth=False)
        t.add('GetWrapper', 'refused over loopback, then the accessors',
              lambda: (c.GetWrapper(refused), c.GetResponseHeader(
                  'Content-Type'), c.GetCurrPage()), watched, fails=True,
              n=150, growth=False)
        # Over real TLS: a page, and a handshake that fails on a
        # certificate the client does not trust.
        secure = private(self.tls.url('/page?id=8'))
        untrusted = private(self.untrusted.url('/page?id=8'))
        t.add('GetWrapper', 'over TLS', lambda: c.GetWrapper(secure),
              watched + (secure,), n=100, growth=False)
        t.add('GetWrapper', 'untrusted certificate', lambda: c.GetWrapper(untrusted),
              watched + (untrusted,), fails=True, n=100, growth=False)
        # Kept connections, over http and TLS.
        kept = CrawlSpan()
        kept.SetKeepAlive(True)
        t.add('GetWrapper', 'a kept connection', lambda: kept.GetWrapper(url),
              (kept, url), n=150, growth=False)
        t.add('GetWrapper', 'a kept TLS connection', lambda: kept.GetWrapper(secure),
              (kept, secure), n=100, growth=False)
        t.add('GetWrapper', 'a kept connection refused', lambda: kept.GetWrapper(refused),
              (kept, refused), fails=True, n=100, growth=False)
        # A redirect to ftp: is refused; a file body is rewound for the
        # second attempt; one that cannot be is sent once.
        self.srv.route('/to-ftp', lambda h, req: h.send_redirect('ftp://127.0.0.1:1/f'))
        to_ftp, flaky = private(self.url('/to-ftp')), private(self.url('/flaky?fail=1'))
        t.add('GetWrapper', 'redirect to ftp refused', lambda: c.GetWrapper(to_ftp),
              watched + (to_ftp,), fails=True, n=150, growth=False)
        f = CrawlSpan()
        f.NumOfAttempts = 2
        f.SetHeader('Content-Length', '3')     # 2.7 cannot measure a file
        body = support.BytesIO(b'a=1')
        t.add('PostWrapper', 'a file rewound for the next attempt', lambda: (
            self.srv.reset(), body.seek(0), f.PostWrapper(flaky, body)), (f, flaky, body),
            n=150, growth=False)
        chunks = [b'a=1']
        # (2.7's host sends no iterator: it raises TypeError)
        t.add('PostWrapper', 'an iterator sent once, then 0', lambda: (
            self.srv.reset(), f.PostWrapper(flaky, iter(chunks))), (f, flaky, chunks),
            None if PY3 else TypeError, fails=True, n=150, growth=False)
        t.add('PostWrapper', 'KeyError, then a real new cookie store',
              patched(lambda: c.PostWrapper(url, url), c, opener=CannedOpener(
                  error=KeyError('cookie store'))), watched, n=150,
              growth=False)

    # -- running it

    def check_rows(self, rows):
        problems = []
        for method, label, call, watched, raises, _, n, growth in rows:
            where = '%s, %s' % (method, label)
            info = support.call_error(call)
            got = info and info[0]
            del info
            if raises is not ANY and got is not raises:
                problems.append('%s: %s, not %s' % (
                    where, got and got.__name__ or 'returns',
                    raises and raises.__name__ or 'a return'))
                continue
            try:
                support.assert_refcount_stable(self, call,
                                               list(watched) + SHARED, n=n)
            except self.failureException as exc:
                problems.append('%s: %s' % (where, exc))
            if growth:
                grown = support.count_objects_growth(call, n=n)
                if grown >= GROWTH:
                    problems.append('%s: %d more gc-tracked objects'
                                    % (where, grown))
        self.assertEqual(problems, [], '\n' + '\n'.join(problems))

    def check_method(self, method):
        self.check_rows(self.table.of(method))

    def test_every_method_has_success_and_failure_rows(self):
        for method in METHODS:
            rows = [row for row in self.table.of(method) if row.raises is not ANY]
            self.assertTrue([row for row in rows if not row.fails],
                            '%s has no row on a success path' % method)
            if method in NO_FAILURE_PATH:
                continue
            self.assertTrue([row for row in rows if row.fails],
                            '%s has no row on a failure path' % method)


support.add_row_tests(ReferenceBalanceTest, METHODS, 'check_method',
                      name=lambda method: method.strip('_'))



class Marker(object):
    """Something to hang on a cycle and watch through a weak reference."""


class CycleTest(support.BaseCase):
    """The module's own objects that hold others take part in garbage
    collection: a cycle through one of them is collected."""

    keep_alive = True

    def test_a_cycle_through_a_kept_connection(self):
        c = self.client()
        c.SetKeepAlive(True)
        (handler,) = [h for h in c.opener.handlers
                      if h.__class__.__name__ == 'CrawlSpanHTTPHandler']
        makers = []
        host_do_open = handler.do_open

        def do_open(connection_class, req, **options):
            makers.append(connection_class)
            return host_do_open(connection_class, req, **options)
        handler.do_open = do_open
        self.assertEqual(c.GetWrapper(self.url('/page?id=1')), support.page_body(1))
        kept = makers.pop()('127.0.0.1:1')     # a kept connection of the client's
        marker = Marker()
        marker.kept = kept
        kept.set_tunnel(marker)
        watched = weakref.ref(marker)
        del kept, marker
        gc.collect()
        self.assertIsNone(watched())

    @unittest.skipUnless(PY3, 'on 2.7 currentPage is a plain class attribute')
    def test_a_cycle_through_the_slot_of_current_page(self):
        # In a child: the slot leaves the class for good.
        code = '\n'.join([
            'import gc, weakref, Crawlspan',
            'K = Crawlspan.CrawlSpan',
            'slot = K.__dict__["currentPage"]',
            'class Page(str): pass',
            'page = Page("http://x.test/")',
            'page.slot, page.marker = slot, type("Marker", (), {})()',
            'watched = weakref.ref(page.marker)',
            'c = K()',
            'c.GetCurrPage = lambda: page   # what the next call writes into the slot',
            'c.NumOfAttempts = 0',
            'assert c.GetWrapper("http://127.0.0.1:1/") == 0',
            'assert K.currentPage is page',
            'K.currentPage = ""',
            'del page, slot, c',
            'gc.collect()',
            'assert watched() is None, "the cycle stays"',
        ])
        rc, out, err = support.run_python(code)
        self.assertEqual((rc, err), (0, ''))


if __name__ == '__main__':
    unittest.main()
