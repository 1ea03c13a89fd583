"""Bad input for every method: odd arguments, odd attributes, foreign
instances.  Nothing may crash the interpreter; only Python exceptions may
come out."""

import gc
import os
import socket
import sys
import traceback
import unittest

import support
from support import (PY3, Boom, CannedOpener, CannedResponse, EvilBytes, EvilInt, EvilStr,
                     EvilUnicode, FailingRead, FakeOs, FamilyRaises, GivesUp, NonAsciiStr,
                     OddResponse, RaisingAdd, RaisingAttr, RaisingBool, RaisingCmp, RaisingEq,
                     RaisingHash, RaisingInt, RaisingRepr, RaisingStdout, Sink, SplitsOddly,
                     StrReturnsInt, cookielib, httplib, to_bytes, urllib2)

Crawlspan = support.load_module()
CrawlSpan = Crawlspan.CrawlSpan

UNREACHABLE = 'http://127.0.0.1:1/nothing-listens-here'
CANNED_URL = support.CANNED_URL
MAXINT = sys.maxsize if PY3 else sys.maxint

BIG_STR = 'x' * (1 << 20)
BIG_BYTES = b'\xff' * (1 << 20)
BIG_UNICODE = u'\xe9' * (1 << 19)

# Odd values, made afresh for each call.
ODD_VALUES = [
    ('None', lambda: None),
    ('int 0', lambda: 0),
    ('int -1', lambda: -1),
    ('long 2**100', lambda: 2 ** 100),
    ('sys.maxint', lambda: MAXINT),
    ('float 3.5', lambda: 3.5),
    ('float nan', lambda: float('nan')),
    ('float -inf', lambda: float('-inf')),
    ('True', lambda: True),
    ('empty str', lambda: ''),
    ('empty unicode', lambda: u''),
    ('bytes non-ASCII and NUL', lambda: b'caf\xc3\xa9\xff\x00\r\n'),
    ('unicode non-ASCII', lambda: u'caf\xe9 \u65e5\u672c \U0001d11e'),
    ('unicode non-ASCII with a colon', lambda: u'\u20ac:1'),
    # Browser identifiers: family '.' version.
    ('dotted, NUL version', lambda: 'ie.\x00'),
    ('dotted non-ASCII bytes', lambda: b'\xff.\xfe'),
    ('dotted non-ASCII unicode', lambda: u'\xe9.\u20ac'),
    ('version past any int', lambda: 'ie.99999999999999999999999'),
    ('str whose split gives an int', lambda: SplitsOddly('a.b')),
    ('str whose family cannot be compared', lambda: FamilyRaises('x.6')),
    ('list of strs', lambda: ['ie', '6']),
    ('tuple of strs', lambda: ('ie', '6')),
    ('1 MB str', lambda: BIG_STR),
    ('1 MB unicode', lambda: BIG_UNICODE),
    ('list', lambda: [1, 'a', None]),
    ('empty list', lambda: []),
    ('tuple', lambda: ('ie', 6)),
    ('empty tuple', tuple),
    ('dict', lambda: {'a': 1, 2: [3], u'\xe9': None}),
    ('empty dict', dict),
    ('dict subclass', lambda: type('D', (dict,), {})(a='1')),
    ('__str__ raises', RaisingRepr),
    ('__str__ not encodable', NonAsciiStr),
    ('__str__ returns int', StrReturnsInt),
    ('__int__ raises', RaisingInt),
    ('__cmp__ raises', RaisingCmp),
    ('__eq__ raises', RaisingEq),
    ('__hash__ raises', RaisingHash),
    ('__nonzero__ raises', RaisingBool),
    ('__add__ raises', RaisingAdd),
    ('__getattr__ raises', RaisingAttr),
    ('int subclass raising everywhere', lambda: EvilInt(0)),
    ('int subclass raising everywhere (1)', lambda: EvilInt(1)),
    ('str subclass raising everywhere', lambda: EvilStr('http://x/')),
    ('unicode subclass raising everywhere', lambda: EvilUnicode(u'gzip')),
    ('a cookie jar', cookielib.LWPCookieJar),
    ('an object', object),
    ('a function', lambda: len),
    ('a class', lambda: CrawlSpan),
    ('a module', lambda: Crawlspan),
    # Bytes-like values that are not bytes.
    ('bytearray of a URL', lambda: bytearray(b'http://127.0.0.1:1/x')),
    ('bytearray of gzip data', lambda: bytearray(support.GZIP_BODY)),
    ('empty bytearray', bytearray),
    ('memoryview of a browser id', lambda: memoryview(b'ie.6')),
    ('memoryview of gzip data', lambda: memoryview(support.GZIP_BODY)),
]
if PY3:
    # bytes where text is expected (on 2.7 these are the str rows above).
    ODD_VALUES += [
        ('empty bytes', lambda: b''),
        ('bytes URL', lambda: b'http://127.0.0.1:1/x'),
        ('bytes https URL with userinfo', lambda: b'https://u:p@127.0.0.1:1/#f'),
        ('bytes browser id', lambda: b'ie.6'),
        ('bytes header name with a colon', lambda: b'X-Test: 1'),
        ('bytes form data', lambda: b'a=1&b=\xff'),
        ('bytes gzip', lambda: b'gzip'),
        ('1 MB bytes', lambda: BIG_BYTES),
        ('bytes subclass raising everywhere', lambda: EvilBytes(b'http://x/')),
        ('dict of bytes', lambda: {b'a': b'\xff', 'b': bytearray(b'1')}),
    ]

# Every method of the module's method table; each is called with the
# arguments of its ordinary call (support.ORDINARY_CALLS), one made odd.
METHOD_NAMES = support.method_names()

# Methods whose two parameters are read together: every pair of odd values.
PAIRED = ('SetHeader', 'SetProxy', 'SetBrowserProfile')


# Attempt counts past any C integer: on 2.7 the attempts cannot be counted
# out (OverflowError); on 3 they are made, so there the sends give up.
HUGE_COUNTS = ('NumOfAttempts huge', 'NumOfAttempts sys.maxint')


# ---------------------------------------------------------------------------
# The child: one method against every odd value, attribute and self

class Child(object):

    def __init__(self, method):
        self.method = method
        self.params = support.ordinary_call(method)[0]
        self.calls = 0
        self.outcomes = {}
        self.problems = []
        self.srv = support.FixtureServer().start()
        self.echo_url = self.srv.url('/echo')
        # A real response, read once, for the accessors and the referer.
        sys.argv = ['x']
        c = CrawlSpan()
        c.SetTimeout(1, 1)
        c.GetWrapper(self.echo_url, None)
        self.real_response = c.HTTPresp

    # -- clients

    def client(self, context):
        sys.argv = ['x', 'debug=1'] if context == 'canned, debug' else ['x']
        c = CrawlSpan()
        c.SetTimeout(1, 1)
        if context == 'fixture':
            c.HTTPresp = self.real_response
        elif context == 'canned, debug':
            canned = CannedResponse(b'<html>canned caf\xc3\xa9</html>',
                                    [('Content-Type', 'text/html')])
            c.opener = CannedOpener(canned)
            c.HTTPresp = canned
        return c

    def url_for(self, context):
        return {'fresh': UNREACHABLE, 'fixture': self.echo_url,
                'canned, debug': CANNED_URL}[context]

    def args_for(self, context):
        args = []
        for name, value in self.params:
            if value is support.URL:
                value = self.url_for(context)
                if self.method == 'PostWrapper' and context == 'fixture':
                    value = self.srv.url('/post-echo')
            args.append(value)
        return args

    # -- one call

    def call(self, case, func, expect_type_error=False):
        os.write(2, to_bytes('CASE %s: %s\n' % (self.method, case), 'utf-8'))
        self.calls += 1
        try:
            func()
        except BaseException:
            exc_type, exc, tb = sys.exc_info()
            name = getattr(exc_type, '__name__', str(exc_type))
            entries = [e[2] for e in traceback.extract_tb(tb)]
            del tb
            if issubclass(exc_type, SystemError):
                self.problems.append('SystemError in %s: %s' % (case, exc))
            elif (not expect_type_error and
                  'Crawlspan.CrawlSpan.' + self.method not in entries):
                self.problems.append('UNEXPECTED: %s from %s carries no '
                                     'traceback entry of the method: %s'
                                     % (name, case, entries))
            if expect_type_error and exc_type is not TypeError:
                self.problems.append('UNEXPECTED: %s from %s, not TypeError'
                                     % (name, case))
        else:
            name = 'no exception'
            if expect_type_error:
                self.problems.append('UNEXPECTED: %s was accepted' % case)
            # The end of a for loop is where the interpreter notices an
            # exception that a call left set although it returned a result.
            try:
                for _ in ():
                    pass
            except BaseException:
                self.problems.append('UNEXPECTED: %s returned with %r still '
                                     'set' % (case, sys.exc_info()[1]))
        if not PY3:
            sys.exc_clear()
        self.outcomes[name] = self.outcomes.get(name, 0) + 1

    # -- the batches

    def odd_arguments(self):
        bound = getattr(CrawlSpan, self.method)
        params = list(self.params)
        if self.method == '__init__':
            # The one outside input of construction is the command line.
            for label, make in ODD_VALUES:
                for argv in (lambda v: v, lambda v: ['x', v]):
                    def run(make=make, argv=argv):
                        sys.argv = argv(make())
                        CrawlSpan()
                    self.call('sys.argv from %s' % label, run)
        for index, (pname, _) in enumerate(params):
            for context in ('fresh', 'fixture', 'canned, debug'):
                for label, make in ODD_VALUES:
                    def run(index=index, context=context, make=make):
                        c = self.client(context)
                        args = self.args_for(context)
                        args[index] = make()
                        bound(c, *args)
                    self.call('%s=%s (%s)' % (pname, label, context), run)
                    # The same by keyword.
                    if context == 'fresh':
                        def run_kw(pname=pname, make=make):
                            c = self.client('fresh')
                            kw = dict(zip([p for p, _ in params],
                                          self.args_for('fresh')))
                            kw[pname] = make()
                            bound(c, **kw)
                        self.call('%s=%s by keyword' % (pname, label), run_kw)
        if self.method == 'SetBrowserHeader':
            # The family of the identifier counts on Windows only.
            for debug in (False, True):
                for label, make in ODD_VALUES:
                    def run(debug=debug, make=make):
                        c = self.client('fresh')
                        c.wDebug = debug
                        saved = Crawlspan.os
                        Crawlspan.os = FakeOs('nt')
                        try:
                            c.SetBrowserHeader(make())
                        finally:
                            Crawlspan.os = saved
                    self.call('browser_id=%s (on Windows, debug=%s)'
                              % (label, debug), run)

    def odd_pairs(self):
        if self.method not in PAIRED:
            return
        bound = getattr(CrawlSpan, self.method)
        first_name, second_name = [name for name, _ in self.params]
        for debug in (False, True):
            for first, make_first in ODD_VALUES:
                # One client for the row, as a caller who goes on after
                # each failure.
                c = self.client('fresh')
                c.wDebug = debug
                for second, make_second in ODD_VALUES:
                    def run(make_first=make_first, make_second=make_second):
                        bound(c, make_first(), make_second())
                    self.call('%s=%s, %s=%s (debug=%s)' % (
                        first_name, first, second_name, second, debug), run)

    def odd_attributes(self):
        bound = getattr(CrawlSpan, self.method)
        cases = [
            ('HeaderData a list', 'HeaderData', lambda: [('User-Agent', 'x')]),
            ('HeaderData None', 'HeaderData', lambda: None),
            ('HeaderData a str', 'HeaderData', lambda: 'headers'),
            ('HeaderData with odd entries', 'HeaderData',
             lambda: {5: None, 'X-Bad': RaisingRepr(), u'X-\xe9': u'\xe9',
                      'X-List': [1]}),
            ('HeaderData raising everywhere', 'HeaderData', RaisingAttr),
            ('opener None', 'opener', lambda: None),
            ('opener without open', 'opener', object),
            ('opener raising KeyError', 'opener',
             lambda: CannedOpener(error=KeyError('cookie'))),
            ('opener raising socket.error', 'opener',
             lambda: CannedOpener(error=socket.error(104, 'reset'))),
            ('opener raising HTTPError', 'opener',
             lambda: CannedOpener(error=urllib2.HTTPError(
                 CANNED_URL, 500, 'boom', {}, None))),
            ('opener raising Boom', 'opener',
             lambda: CannedOpener(error=Boom())),
            ('opener returning None', 'opener', lambda: CannedOpener(None)),
            ('opener whose read raises', 'opener',
             lambda: CannedOpener(FailingRead(Boom()))),
            ('NumOfAttempts a str', 'NumOfAttempts', lambda: '3'),
            ('NumOfAttempts a float', 'NumOfAttempts', lambda: 2.5),
            ('NumOfAttempts huge', 'NumOfAttempts', lambda: 2 ** 100),
            ('NumOfAttempts sys.maxint', 'NumOfAttempts', lambda: MAXINT),
            ('NumOfAttempts negative', 'NumOfAttempts', lambda: -3),
            ('NumOfAttempts __add__ raises', 'NumOfAttempts', RaisingAdd),
            ('NumOfAttempts int raising everywhere', 'NumOfAttempts',
             lambda: EvilInt(2)),
            ('NumOfAttempts None', 'NumOfAttempts', lambda: None),
            ('HTTPresp an object', 'HTTPresp', object),
            ('HTTPresp None', 'HTTPresp', lambda: None),
            ('HTTPresp an int', 'HTTPresp', lambda: 7),
            ('HTTPresp raising everywhere', 'HTTPresp', RaisingAttr),
            ('wDebug __cmp__ raises', 'wDebug', RaisingCmp),
            ('wDebug __eq__ raises', 'wDebug', RaisingEq),
            ('wDebug int raising everywhere', 'wDebug', lambda: EvilInt(1)),
            ('cookiejar None', 'cookiejar', lambda: None),
            ('cookiejar a str', 'cookiejar', lambda: 'jar'),
            ('proxy_support a str', 'proxy_support', lambda: 'proxy'),
            ('UseProxy __cmp__ raises', 'UseProxy', RaisingCmp),
        ]
        # Responses whose answers are odd, as HTTPresp and through the opener.
        for label, make in ODD_VALUES:
            cases.append(('HTTPresp answering %s' % label, 'HTTPresp',
                          lambda make=make: OddResponse(make())))
            cases.append(('opener returning a response answering %s' % label,
                          'opener',
                          lambda make=make: CannedOpener(OddResponse(make()))))
        for attr in ('proxy_support', 'HeaderData', 'cookiejar', 'opener',
                     'HTTPresp', 'NumOfAttempts', 'UseProxy', 'wDebug'):
            cases.append(('%s deleted' % attr, attr, None))

        for label, attr, make in cases:
            for debug in (False, True):
                def run(label=label, attr=attr, make=make, debug=debug):
                    c = self.client('fixture')
                    c.wDebug = debug
                    if attr == 'proxy_support':
                        c.UseProxy = True
                    if make is None:
                        delattr(c, attr)
                    else:
                        setattr(c, attr, make())
                    if PY3 and label in HUGE_COUNTS:
                        c.opener = GivesUp()
                    # Request methods with the default referer, so that the
                    # previous page is asked for too.
                    args = self.args_for('fresh')
                    if self.method in ('GetWrapper', 'PostWrapper'):
                        args = args[:-1]
                    bound(c, *args)
                self.call('%s (debug=%s)' % (label, debug), run)

        # A console that is missing or refuses to write, in debug mode.
        for label, stdout in (('sys.stdout missing', None),
                              ('sys.stdout write raises', RaisingStdout())):
            def run(stdout=stdout):
                c = self.client('fixture')
                c.wDebug = True
                saved = sys.stdout
                if stdout is None:
                    del sys.stdout
                else:
                    sys.stdout = stdout
                try:
                    bound(c, *self.args_for('fresh'))
                finally:
                    sys.stdout = saved
            self.call(label, run)

    def foreign_selves(self):
        unbound = getattr(CrawlSpan, self.method)
        # An unbound method on 2.7, refusing other selves; a plain function
        # on 3, which runs on any self.
        function = getattr(unbound, '__func__', unbound)

        class Other:
            pass

        class NewStyle(object):
            pass

        def lookalike():
            # Another class's instance carrying a real client's attributes.
            sys.argv = ['x']
            real = CrawlSpan()
            real.SetTimeout(1, 1)
            other = Other()
            other.__dict__.update(vars(real))
            return other

        selves = [
            ('None', lambda: None),
            ('int', lambda: 5),
            ('str', lambda: 'self'),
            ('object', object),
            ('classic instance of another class', Other),
            ('new-style instance', NewStyle),
            ('instance refusing attributes', RaisingAttr),
            ('look-alike of a client', lookalike),
            ('int raising everywhere', lambda: EvilInt(3)),
        ]
        args = self.args_for('fresh')
        for label, make in selves:
            self.call('through the class with %s' % label,
                      lambda: unbound(make(), *args), expect_type_error=not PY3)
            self.call('function with %s' % label,
                      lambda: function(make(), *args))
        # Last: these change shared objects for the rest of the process.
        self.call('class itself as self', lambda: function(CrawlSpan, *args))

    def run(self):
        saved = sys.stdout
        sys.stdout = Sink()
        try:
            self.odd_arguments()
            self.odd_pairs()
            self.odd_attributes()
            self.foreign_selves()
        finally:
            sys.stdout = saved
        self.srv.stop()
        gc.collect()
        lines = ['%s: %d calls; %s' % (self.method, self.calls, ', '.join(
            '%s %d' % item for item in sorted(self.outcomes.items())))]
        lines.extend(self.problems)
        lines.append('DONE')
        sys.stdout.write(''.join(line + '\n' for line in lines))


def child_main(method):
    Child(method).run()


CHILD_CODE = ('import sys, test_robustness; '
              'test_robustness.child_main(sys.argv[1])')


class BadInputTest(unittest.TestCase):
    """Each method in a child process of its own."""

    def check_method(self, method):
        support.ordinary_call(method)   # (a method without its row fails here)
        with support.temp_cwd() as cwd:
            rc, out, err = support.run_python(CHILD_CODE, args=[method],
                                              cwd=cwd, timeout=300)
        cases = [line for line in err.splitlines() if line.startswith('CASE ')]
        last = cases[-1] if cases else '(before the first case)'
        if rc < 0:
            self.fail('CRASH (signal %d) in %s\nstderr tail:\n%s'
                      % (-rc, last, '\n'.join(
                          l for l in err.splitlines()[-40:]
                          if not l.startswith('CASE '))))
        errors = '\n'.join(l for l in err.splitlines()
                           if not l.startswith('CASE '))
        self.assertEqual(rc, 0, 'child failed in %s:\n%s\n%s'
                         % (last, out, errors[-4000:]))
        self.assertNotIn('CRASH', out)
        self.assertNotIn('SystemError', out, out)
        self.assertNotIn('UNEXPECTED', out, out)
        self.assertIn('DONE', out, out)


support.add_row_tests(BadInputTest, METHOD_NAMES, 'check_method',
                      name=lambda method: method.strip('_'))


class PreviousPageZeroTest(unittest.TestCase):
    """A previous page that is an int but fails every Python operation:
    either the call ends with that failure before anything is sent or
    stored, or the page counts as 0 and goes out without a referer.  It
    must not store the value and go on with the failure still pending."""

    def test_previous_page_int_raising_everywhere(self):
        self.addCleanup(setattr, sys, 'argv', sys.argv)
        self.addCleanup(setattr, CrawlSpan, 'currentPage',
                        CrawlSpan.currentPage)
        sys.argv = ['x']
        c = CrawlSpan()
        c.HTTPresp = OddResponse(EvilInt(0))
        c.HeaderData['Referer'] = 'http://before/'
        c.opener = CannedOpener(CannedResponse(b'page'), record=True)
        sent = c.opener.sent
        try:
            got = c.GetWrapper('http://canned.invalid/next')
        except Boom:
            self.assertEqual(sent, [])
            referer = c.HeaderData['Referer']
            self.assertTrue(type(referer) is str and
                            referer == 'http://before/',
                            'Referer became a ' + type(referer).__name__)
        else:
            self.assertEqual(got, b'page')
            self.assertEqual(len(sent), 1)
            self.assertFalse(sent[0].has_header('Referer'))
            self.assertNotIn('Referer', c.HeaderData)



class Unclosable(urllib2.HTTPError):
    """An error answer whose close raises `error`."""

    def close(self):
        raise support.anew(self.error)


class HeaderKey(support.WithError):
    """A header name that hashes as "Referer" and raises `error` when it is
    compared with one."""

    def __hash__(self):
        return hash('Referer')

    __eq__ = support.raise_error


class Unsplittable(support.WithError):
    """A browser identifier whose split raises `error` (on 2.7 string.split
    asks for it too)."""
    split = support.raise_error


class UntellableBody(support.WithError):
    """A post body that reads, but raises `error` when asked for `tell`."""

    def read(self, *args):
        return b''

    tell = property(support.raise_error)


class Unrefusable(support.WithError):
    """A console that refuses every character and raises `error` when asked
    for its encoding."""
    softspace = 0
    encoding = property(support.raise_error)

    def write(self, text):
        raise UnicodeEncodeError('ascii', u'\xe9', 0, 1, 'refused')


def unclosable_httplib(error):
    """httplib with connections whose close raises `error`."""
    class Connection(httplib.HTTPConnection):
        def close(self):
            raise support.anew(error)
    return support.standin_module(httplib.__name__, httplib, HTTPConnection=Connection)


class MustReachTheCallerTest(support.BaseCase):
    """KeyboardInterrupt and MemoryError raised where a method decides an
    answer for itself (a 0, an "Error", a value that is not known, a
    failure to close) leave the method unchanged."""

    keep_alive = True

    def points(self, c, error):
        """(where, the call), for a client `c` whose step meets `error`."""
        def read_body():
            c.opener = CannedOpener(FailingRead(error))
            return c.GetWrapper(CANNED_URL)

        def decode_body():
            c.opener = CannedOpener(CannedResponse(b'\x1f\x8b', {'Content-Encoding': 'gzip'}))
            c.GzipDeflate = lambda data: support.raise_error(support.WithError(error))
            return c.GetWrapper(CANNED_URL)

        def status():
            answer = CannedResponse(b'page')
            answer.getcode = lambda: support.raise_error(support.WithError(error))
            c.opener = CannedOpener(answer)
            c.GetWrapper(CANNED_URL)
            return c.GetStatus()

        def close_error():
            answer = Unclosable(CANNED_URL, 404, 'Not Found', {}, None)
            answer.error = error
            c.opener = CannedOpener(error=answer)
            return c.GetWrapper(CANNED_URL)

        def current_page():
            c.HTTPresp = support.RaisingUrl(error)
            return c.GetCurrPage()

        def referer_table():
            c.HeaderData = {HeaderKey(error): 'x'}
            c.opener = CannedOpener(CannedResponse(b'page'))
            return c.GetWrapper(CANNED_URL, None)

        def browser_id():
            return c.SetBrowserHeader(Unsplittable(error))

        def post_body():
            c.opener = CannedOpener(CannedResponse(b'page'))
            return c.PostWrapper(CANNED_URL, UntellableBody(error))

        def kept_close():
            c.SetKeepAlive(True)
            with support.replaced(Crawlspan, 'httplib', unclosable_httplib(error)):
                c.GetWrapper(self.url('/page?id=1'))
            return c.SetKeepAlive(False)

        points = [('the body read', read_body), ('the body decoded', decode_body),
                  ('the status asked', status), ('an error answer closed', close_error),
                  ('the current page', current_page), ('the header table', referer_table),
                  ('the browser identifier', browser_id), ('the post body', post_body),
                  ('a kept connection closed', kept_close)]
        if PY3:
            def console():
                c.wDebug = True
                with support.replaced(sys, 'stdout', Unrefusable(error)):
                    return c.SetHeader('a', 'b')
            points.append(('the console', console))
        return points

    def test_interrupts_and_memory_errors_pass(self):
        for error_class in (KeyboardInterrupt, MemoryError):
            for n in range(len(self.points(self.client(), None))):
                c = self.client()
                error = error_class()
                where, call = self.points(c, error)[n]
                try:
                    got = call()
                except error_class as raised:
                    self.assertIs(raised, error, where)
                else:
                    self.fail('%s: %s gave %r' % (error_class.__name__, where, got))


if __name__ == '__main__':
    unittest.main()
