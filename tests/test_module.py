"""The module object: attributes, the class and its methods, argument
binding, name lookup at the time of use, console lines, traceback entries."""

from __future__ import print_function

import inspect
import os
import pydoc
import sys
import traceback
import types
import unittest

import support
from support import PY3, Boom, RaisingCmp, TimeoutRecorder, builtins, urllib2

Crawlspan = support.load_module()
CrawlSpan = Crawlspan.CrawlSpan
CURRENT_PAGE_AT_LOAD = CrawlSpan.currentPage

DEFAULT_UA = ("Mozilla/5.0 (Windows; U; Windows NT 5.1; en-US; rv:1.9.0.10) "
              "Gecko/2009042316 Firefox/3.0.10 (.NET CLR 3.5.30729)")
STANDARD_MODULES = ['cookielib', 're', 'urllib2', 'urllib', 'os', 'string',
                    'socket', 'time', 'sys', 'httplib']
# The names that stand for another module on 3 (http.cookiejar,
# urllib.request, urllib.parse, http.client), as the suite itself binds them.
RENAMED_MODULES = ['cookielib', 'urllib2', 'urllib', 'httplib']
# The module's own attributes, in the order it binds them.
MODULE_TABLE = (['__builtins__', 'BRIMBLE_MODULE_VERSION'] + STANDARD_MODULES +
                ['CRAWLSPAN_DEFAULT_HEADER', 'DECODERS', 'CrawlSpan'] +
                ['Session', 'Response', 'FetchError'])
# The methods of the module's method table.
METHODS = support.method_names()


def last_entry(exc_info):
    return traceback.extract_tb(exc_info[2])[-1][2]


def host_module(name):
    """The module that the name stands for on this interpreter."""
    if name in RENAMED_MODULES:
        return getattr(support, name)
    return sys.modules[name]


def host_print(item, line_end=True):
    """Print item as this interpreter's print does: the print statement on
    2.7 (with a trailing comma unless line_end), print(item) on 3 (ending in
    a blank unless line_end)."""
    if PY3:
        print(item, end='\n' if line_end else ' ')
    else:
        statement = 'print item' if line_end else 'print item,'
        exec(compile(statement, '<print statement>', 'exec', 0, True),
             {'item': item})


class ModuleObjectTest(unittest.TestCase):

    def test_attributes(self):
        self.assertEqual(Crawlspan.__name__, 'Crawlspan')
        self.assertIsNone(Crawlspan.__doc__)
        self.assertEqual(Crawlspan.BRIMBLE_MODULE_VERSION, '1.0.4')
        self.assertEqual(Crawlspan.CRAWLSPAN_DEFAULT_HEADER, DEFAULT_UA)
        # The codings the build decodes, in the order an Accept-Encoding
        # names them: gzip and deflate always, br and zstd where the build
        # found their libraries (the build tells the suite which it found).
        decoders = Crawlspan.DECODERS
        self.assertIs(type(decoders), tuple)
        self.assertTrue(all(type(name) is str for name in decoders), decoders)
        self.assertEqual([c for c in ('gzip', 'deflate', 'br', 'zstd') if c in decoders],
                         list(decoders))
        self.assertEqual(decoders[:2], ('gzip', 'deflate'))
        built = os.environ.get('CRAWLSPAN_BUILD_DECODERS')
        if built is not None:
            self.assertEqual(' '.join(decoders), built)
        self.assertIs(Crawlspan.__builtins__, builtins)
        for name in STANDARD_MODULES:
            self.assertIs(getattr(Crawlspan, name), host_module(name), name)
        if PY3:
            # A module's dictionary keeps the order of binding on 3 only.
            self.assertEqual([n for n in vars(Crawlspan) if n in MODULE_TABLE],
                             MODULE_TABLE)
        callables = [n for n, v in vars(Crawlspan).items()
                     if callable(v) and not n.startswith('__')
                     and n not in STANDARD_MODULES]
        self.assertEqual(sorted(callables), ['CrawlSpan', 'FetchError', 'Response', 'Session'])

    def test_class(self):
        # A classic class on 2.7; an ordinary class on 3, which has no other
        # kind, with the descriptors every such class gets.
        if PY3:
            kind, bases, own = type, (object,), ['__dict__', '__weakref__']
        else:
            kind, bases, own = types.ClassType, (), []
        self.assertIsInstance(CrawlSpan, kind)
        self.assertEqual(CrawlSpan.__name__, 'CrawlSpan')
        self.assertEqual(CrawlSpan.__bases__, bases)
        self.assertEqual(CrawlSpan.__module__, 'Crawlspan')
        self.assertEqual(CURRENT_PAGE_AT_LOAD, '')
        self.assertEqual(
            sorted(vars(CrawlSpan)),
            sorted(METHODS + ['__module__', '__doc__', 'currentPage'] + own))
        c = CrawlSpan()
        for name in METHODS:
            # Through the class: an unbound method on 2.7, the built-in
            # function itself on 3.
            method = getattr(CrawlSpan, name)
            if PY3:
                func = method
            else:
                self.assertIsInstance(method, types.MethodType)
                self.assertIsNone(method.im_self)
                self.assertIs(method.im_class, CrawlSpan)
                func = method.im_func
            self.assertIsInstance(func, types.BuiltinFunctionType)
            self.assertIsNone(func.__self__)
            # Through a client: a method bound to it, on both.
            bound = getattr(c, name)
            self.assertIsInstance(bound, types.MethodType)
            self.assertIs(bound.__self__, c)
            self.assertIs(bound.__func__, func)

    def test_docstrings_of_the_added_methods(self):
        # The original methods have none; each added one has its row's
        # prose, and the interpreter reads its signature off the row (on 2.7
        # the docstring's first line shows it).
        for name, params, documented in support.method_table():
            func = getattr(CrawlSpan, name)
            func = func if PY3 else func.im_func
            self.assertEqual(documented, name not in support.ORIGINAL_METHODS, name)
            if not documented:
                self.assertIsNone(func.__doc__, name)
                continue
            shown = ', '.join(p[0] if len(p) == 1 else '%s=%r' % p for p in params)
            # help() shows the signature: on its first line on 3 (from 3.13
            # a long one over several lines, one parameter a line), as the
            # docstring's first line on 2.7.
            page = pydoc.plain(pydoc.render_doc(getattr(CrawlSpan(), name))).splitlines()
            if PY3:
                first = page.index('') + 1
                last = next(i for i, line in enumerate(page)
                            if line.endswith(' method of Crawlspan.CrawlSpan instance'))
                signature = ''.join(page[first:last + 1]).replace(' ', '')
                self.assertEqual(signature, ('%s(%s)methodofCrawlspan.CrawlSpaninstance'
                                             % (name, shown)).replace(' ', ''), name)
            else:
                self.assertIn('    %s(%s)' % (name, shown), page, name)
            if PY3:
                self.assertEqual(str(inspect.signature(getattr(CrawlSpan(), name))),
                                 '(%s)' % shown)
                self.assertTrue(func.__doc__ and not func.__doc__.startswith(name), name)
            else:
                self.assertTrue(func.__doc__.startswith('%s(%s)\n\n' % (name, shown)), name)

    def test_methods_through_the_class_with_another_object(self):
        # 2.7's unbound methods refuse anything but a client; on 3 the method
        # runs on the object given, and its attribute lookups fail there.
        url = 'http://127.0.0.1:1/'
        calls = []
        for name in METHODS:
            kwargs, on_3 = support.ordinary_call(name)
            calls.append((name, [url if v is support.URL else v for _, v in kwargs], on_3))
        with support.temp_cwd(), support.capture_stdout() as out:
            for name, args, on_3 in calls:
                expected = on_3 if PY3 else TypeError
                other = object()
                if expected is support.SELF:
                    expected = other
                try:
                    result = getattr(CrawlSpan, name)(other, *args)
                except Exception:
                    exc = sys.exc_info()
                    self.assertIs(exc[0], expected, name)
                    if PY3:
                        self.assertEqual(last_entry(exc),
                                         'Crawlspan.CrawlSpan.' + name)
                else:
                    self.assertEqual(result, expected, name)
        self.assertEqual(out.value, '')
        c = CrawlSpan()
        self.assertIs(CrawlSpan.SetTimeout(c, 3, 2), True)
        self.assertEqual(c.NumOfAttempts, 3)

    def test_subclass(self):
        class Sub(CrawlSpan):
            def __init__(self, attempts):
                CrawlSpan.__init__(self)
                self.SetTimeout(attempts, 2)

            def GzipDeflate(self, inputdata):
                return b'decoded by the subclass'

        sub = Sub(3)
        self.assertIsInstance(sub, CrawlSpan)
        self.assertEqual(sub.NumOfAttempts, 3)
        self.assertIs(Sub.SetTimeout(sub, 4, 2), True)
        self.assertEqual(sub.NumOfAttempts, 4)
        # The request cycle calls the override.
        with support.FixtureServer() as srv:
            self.assertEqual(sub.GetWrapper(srv.url('/gzip'), None),
                             b'decoded by the subclass')


class ArgumentBindingTest(support.BaseCase):

    def test_keywords_bind_every_parameter(self):
        c = self.client()
        url = self.url('/echo')
        with support.temp_cwd():
            calls = [
                ('SetTimeout', dict(numAttempts=3, numSeconds=4), True),
                ('SetHeader', dict(headername='X-K', data='v'), None),
                ('SetBrowserHeader', dict(browser_id='ff.3'), True),
                ('SetBrowserProfile', dict(name='firefox', platform='linux'), True),
                ('SetKeepAlive', dict(on=False), True),
                ('SetRetryPolicy', dict(statuses=[503], backoff=0, retry_after=1), True),
                ('ImportCookies', dict(cookie_jar=None), None),
                ('SetProxy', dict(host='127.0.0.1', port='1'), None),
                ('RemoveProxy', dict(), None),
                ('GzipDeflate', dict(inputdata=support.GZIP_BODY), support.GZIP_TEXT),
                ('LogSource', dict(src='x'), True),
                ('GetWrapper', dict(url=url, referer='http://r/'), None),
                ('PostWrapper', dict(url=url, data='a=1', referer=None), None),
                ('GetResponseHeader', dict(headername='Content-Type'), 'text/plain'),
                ('GetCurrPage', dict(), url),
                ('RestoreUserAgent', dict(), None),
            ]
            for name, kwargs, expected in calls:
                result = getattr(c, name)(**kwargs)
                if name not in ('GetWrapper', 'PostWrapper'):
                    self.assertEqual(result, expected, name)
        sent = self.srv.requests
        self.assertEqual([r.method for r in sent], ['GET', 'POST'])
        self.assertEqual(sent[0].header('Referer'), 'http://r/')
        self.assertIsNone(sent[1].header('Referer'))
        self.assertEqual(sent[1].body, b'a=1')

    def test_default_referer_by_position_and_keyword(self):
        c = self.client()
        c.GetWrapper(self.url('/redirect?to=/page'))
        for call in (lambda: c.GetWrapper(self.url('/echo')),
                     lambda: c.GetWrapper(url=self.url('/echo'))):
            call()
            self.assertEqual(self.srv.requests[-1].header('Referer'), CrawlSpan.currentPage)
        self.assertEqual(CrawlSpan.currentPage, self.url('/echo'))

    def test_arguments_outlive_a_keyword_dict_changed_during_the_call(self):
        # c.GetWrapper(**kwargs) lends the method the caller's own dictionary.
        expected = 'http://127.0.0.1:9/' + 'abc' * 10
        kwargs = {'url': ''.join(['http://127.0.0.1:9/', 'abc' * 10]), 'referer': None}
        urls_right = []

        class Request(object):
            """Checks the URL it is given at once and keeps nothing of it."""
            def __init__(self, url, data, headers):
                urls_right.append(url == expected)

        class Opener(object):
            def open(self, request):
                if len(urls_right) == 1:
                    kwargs.clear()
                    junk = ['Z' * 49 + str(i) for i in range(10000)]
                    raise urllib2.URLError('down %d' % len(junk))
                return support.CannedResponse(b'canned page')

        stand_in = support.standin_module('urllib2', urllib2, Request=Request)
        c = self.client()
        c.opener = Opener()
        Crawlspan.urllib2 = stand_in
        try:
            self.assertEqual(c.GetWrapper(**kwargs), b'canned page')
        finally:
            Crawlspan.urllib2 = urllib2
        self.assertEqual(urls_right, [True, True])

    def test_bad_argument_lists_raise_before_anything_runs(self):
        c = self.client(debug=True)
        url = self.url('/echo')
        bad = [
            (c.GetWrapper, (), {}),
            (c.GetWrapper, (url, '', 'extra'), {}),
            (c.GetWrapper, (url,), {'url': url}),
            (c.GetWrapper, (url,), {'referrer': ''}),
            (c.PostWrapper, (url,), {}),
            (c.SetTimeout, (1,), {}),
            (c.SetProxy, ('h',), {'prt': '1'}),
            (c.RemoveProxy, (1,), {}),
            (c.ImportCookies, (), {}),
        ]
        with support.capture_stdout() as out:
            for func, args, kwargs in bad:
                try:
                    func(*args, **kwargs)
                except TypeError:
                    self.assertEqual(last_entry(sys.exc_info()),
                                     'Crawlspan.CrawlSpan.' + func.__name__)
                else:
                    self.fail('%s%r%r did not raise' % (func.__name__, args, kwargs))
        self.assertEqual(out.value, '')
        self.assertEqual(self.srv.requests, [])
        self.assertEqual(c.NumOfAttempts, 5)


class NameLookupTest(support.BaseCase):

    def with_module_name(self, name, value, func):
        """The exception func raised with Crawlspan.<name> replaced by value
        (deleted when value is support.MISSING)."""
        with support.replaced(Crawlspan, name, value):
            exc = support.call_error(func)
        if exc is None:
            self.fail('no exception with Crawlspan.%s changed' % name)
        return exc

    def test_missing_module_names_raise_name_error(self):
        c = self.client()
        url = self.url('/echo')
        cases = [
            ('cookielib', lambda: CrawlSpan(), '__init__'),
            ('CRAWLSPAN_DEFAULT_HEADER', lambda: CrawlSpan(), '__init__'),
            ('urllib2', lambda: c.SetProxy('h', '1'), 'SetProxy'),
            ('urllib2', lambda: c.ImportCookies(None), 'ImportCookies'),
            ('socket', lambda: c.SetTimeout(1, 1), 'SetTimeout'),
            ('string', lambda: c.SetBrowserHeader('ff.3') and 1 / 0, None),
            ('os', lambda: c.SetBrowserHeader('ff.3'), 'SetBrowserHeader'),
            ('CrawlSpan', lambda: c.GetWrapper(url), 'GetWrapper'),
            ('urllib', lambda: c.PostWrapper(url, {'a': 1}), 'PostWrapper'),
            ('time', lambda: c.LogSource('x'), 'LogSource'),
        ]
        with support.temp_cwd(), support.capture_stdout():
            for name, func, method in cases:
                exc = self.with_module_name(name, support.MISSING, func)
                if method is None:
                    # On 2.7 string.split failing is a formatting error, not a
                    # NameError; on 3 the identifier splits itself.
                    self.assertIs(exc[0], ZeroDivisionError)
                    continue
                self.assertIs(exc[0], NameError, name)
                self.assertEqual(exc[1].args, (name,))
                self.assertEqual(last_entry(exc), 'Crawlspan.CrawlSpan.' + method)

    def test_rebound_module_names_take_effect(self):
        fake = TimeoutRecorder()
        saved = Crawlspan.socket
        Crawlspan.socket = fake
        try:
            c = CrawlSpan()
            c.SetTimeout(1, 7)
        finally:
            Crawlspan.socket = saved
        self.assertEqual(fake.timeouts, [2, 7])

    def test_builtins_are_looked_up_through_the_module(self):
        c = self.client()
        shrunk = dict(vars(builtins))
        del shrunk['range']
        exc = self.with_module_name('__builtins__', shrunk,
                                    lambda: c.GetWrapper(self.url('/echo')))
        self.assertIs(exc[0], NameError)
        self.assertEqual(exc[1].args, ('range',))
        self.assertEqual(self.srv.requests, [])
        # A range of the script's own gives the attempt numbers.
        numbers = []

        def own_range(start, end):
            numbers.append((start, end))
            return [2, 2]
        mine = dict(vars(builtins), range=own_range)
        c.NumOfAttempts = 4
        c.wDebug = True
        with support.capture_stdout() as out, \
                support.replaced(Crawlspan, '__builtins__', mine):
            self.assertEqual(c.GetWrapper(self.url('/status?code=500')), 0)
        self.assertEqual(numbers, [(1, 5)])
        self.assertEqual(out.value.count('CrawlSpan: Request timeout. Attempt# 2\n'), 2)
        self.assertEqual(self.srv.count('/status'), 2)
        c.wDebug = False
        # int and str are the interpreter's own: rebinding them changes nothing.
        with support.replaced(builtins, 'int', None):
            self.assertIs(c.SetTimeout('4', 3), True)
        self.assertEqual(c.NumOfAttempts, 4)


class FailedImportTest(unittest.TestCase):

    def test_failing_standard_import_keeps_earlier_names(self):
        code = '\n'.join([
            'import gc, sys, types',
            # the modules before it are loaded already: only the import of
            # "string" itself fails
            'import %s' % ', '.join(host_module(name).__name__
                                    for name in STANDARD_MODULES[:5]),
            'sys.modules["string"] = None',
            'try:',
            '    import Crawlspan',
            'except ImportError as e:',
            '    import traceback',
            '    sys.stdout.write("error: %s\\n" % e)',
            '    sys.stdout.write("entry: %s\\n"',
            '                     % traceback.extract_tb(sys.exc_info()[2])[-1][2])',
            # On 3 a module whose initialisation failed is not in sys.modules;
            # the module keeps its own reference to it.
            'm = sys.modules.get("Crawlspan") or [',
            '    o for o in gc.get_objects()',
            '    if isinstance(o, types.ModuleType) and o.__name__ == "Crawlspan"][0]',
            'names = %r' % (MODULE_TABLE,),
            'sys.stdout.write("bound: %s\\n" % " ".join(n for n in names if hasattr(m, n)))',
        ])
        rc, out, err = support.run_python(code)
        self.assertEqual(rc, 0, err)
        import_error = ('import of string halted; None in sys.modules' if PY3
                        else 'No module named string')
        self.assertEqual(out.splitlines(), [
            'error: ' + import_error,
            'entry: Crawlspan',
            'bound: __builtins__ BRIMBLE_MODULE_VERSION cookielib re urllib2 urllib os',
        ])


class ConsoleTest(support.BaseCase):

    def test_lines_are_written_as_print_writes_them(self):
        # On 2.7 the module shares the print statement's softspace flag: the
        # blank after "before" comes from the flag there, from print's own
        # line end on 3.
        c = self.client(debug=True)
        with support.capture_stdout() as ours:
            host_print('before', line_end=False)
            c.SetHeader('X-A', 'tab\t')
            c.SetHeader('X-B', 'b')
            host_print('after')
        with support.capture_stdout() as printed:
            host_print('before', line_end=False)
            host_print('CrawlSpan: Set header X-A to tab\t')
            host_print('CrawlSpan: Set header X-B to b')
            host_print('after')
        self.assertEqual(ours.writes, printed.writes)
        self.assertEqual(ours.value, 'before CrawlSpan: Set header X-A to tab\t\n'
                                     'CrawlSpan: Set header X-B to b\nafter\n')

    def test_lost_stdout(self):
        c = self.client(debug=True)
        with support.no_stdout():
            try:
                c.ImportCookies(None)
            except RuntimeError as e:
                self.assertEqual(e.args, ('lost sys.stdout',))
            else:
                self.fail('no RuntimeError')
        self.assertIs(c.opener, urllib2._opener)

    @unittest.skipUnless(PY3, 'print writes nothing to a None stdout on 3 only')
    def test_stdout_none_writes_nothing(self):
        c = self.client(debug=True)
        before = c.opener
        with support.replaced(sys, 'stdout', None):
            self.assertIsNone(c.ImportCookies(None))
        self.assertIsNot(c.opener, before)
        self.assertIs(c.opener, urllib2._opener)

    def test_bytes_pieces_of_debug_lines(self):
        # On 3 a bytes piece that the call accepts is shown decoded from
        # UTF-8 (invalid bytes escaped), never as b'...', and no bytes-like
        # piece makes the line fail a call that works without it; a bytes URL
        # or proxy host fails the concatenation of the line.  On 2.7 bytes
        # are text.  A line ending in "..." is checked up to there.
        url = self.url('/echo')
        rows = [
            # call, line on 2.7, line on 3 (or the exception)
            (lambda c: c.SetHeader(b'X-Caf\xc3\xa9', b'caf\xc3\xa9 \xff'),
             'CrawlSpan: Set header X-Caf\xc3\xa9 to caf\xc3\xa9 \xff',
             u'CrawlSpan: Set header X-Caf\u00e9 to caf\u00e9 \\xff'),
            (lambda c: c.SetHeader('X-A', bytearray(b'caf\xc3\xa9')),
             'CrawlSpan: Set header X-A to caf\xc3\xa9',
             'CrawlSpan: Set header X-A to ...'),
            (lambda c: c.SetHeader('X-A', memoryview(b'v')),
             'CrawlSpan: Set header X-A to ...',
             'CrawlSpan: Set header X-A to ...'),
            (lambda c: c.SetTimeout(b'3', b'2'),
             'CrawlSpan: Set Timeout: Attempts: 3 / Seconds: 2',
             'CrawlSpan: Set Timeout: Attempts: 3 / Seconds: 2'),
            # 2.7's int refuses a memoryview.
            (lambda c: c.SetTimeout(memoryview(b'3'), bytearray(b'2')),
             TypeError, 'CrawlSpan: Set Timeout: Attempts: ...'),
            (lambda c: c.GetWrapper(support.to_bytes(url), None),
             'CrawlSpan: GET ' + url, TypeError),
            (lambda c: c.PostWrapper(support.to_bytes(url), 'a=1', None),
             'CrawlSpan: POST ' + url, TypeError),
            (lambda c: c.SetProxy(b'127.0.0.1', '1'),
             'CrawlSpan: Proxy set: 127.0.0.1:1', TypeError),
        ]
        for call, on_2, on_3 in rows:
            expected = on_3 if PY3 else on_2
            c = self.client(debug=True)
            state, headers = dict(vars(c)), dict(c.HeaderData)
            self.srv.reset()
            with support.capture_stdout() as out:
                exc = support.call_error(call, c)
            if expected is TypeError:
                self.assertIsNotNone(exc, on_2)
                self.assertIs(exc[0], TypeError, on_2)
                self.assertEqual(out.value, '', on_2)
                self.assertEqual((vars(c), c.HeaderData), (state, headers), on_2)
                self.assertEqual(self.srv.requests, [], on_2)
            elif expected.endswith('...'):
                self.assertIsNone(exc, on_2)
                self.assertTrue(out.value.startswith(expected[:-3]), out.value)
                self.assertEqual(out.value.count('\n'), 1, out.value)
                self.assertTrue(out.value.endswith('\n'), out.value)
            else:
                self.assertIsNone(exc, on_2)
                self.assertEqual(out.value, expected + '\n', on_2)

    @unittest.skipUnless(PY3, 'on 2.7 the lines are written as UTF-8 bytes')
    def test_characters_the_console_cannot_encode_are_escaped(self):
        # A console that cannot write a character of a debug line gets it as
        # a backslash escape, as the interpreter's own error output does;
        # the call works as it does without debug mode.
        import io
        url = self.url('/echo')
        # (console encoding, the piece, as it is written)
        pieces = [('ascii', u'caf\u00e9', 'caf\\xe9'),
                  ('utf-8', u'x\udcff', 'x\\udcff'),
                  ('latin-1', u'caf\u00e9 \u20ac', u'caf\u00e9 \\u20ac')]
        # (call with the piece, the line before it)
        calls = [(lambda c, p: c.GetWrapper(url + '#' + p), 'CrawlSpan: GET %s#' % url),
                 (lambda c, p: c.PostWrapper(url + '#' + p, 'a=1'),
                  'CrawlSpan: POST %s#' % url),
                 (lambda c, p: c.SetHeader('X-A', p), 'CrawlSpan: Set header X-A to '),
                 (lambda c, p: c.SetProxy(p, '1'), 'CrawlSpan: Proxy set: ')]
        for encoding, piece, written in pieces:
            for call, head in calls:
                where = (encoding, head)
                c = self.client(debug=True)
                raw = io.BytesIO()
                console = io.TextIOWrapper(raw, encoding=encoding, errors='strict',
                                           newline='\n', write_through=True)
                with support.replaced(sys, 'stdout', console), support.temp_cwd():
                    call(c, piece)
                first = raw.getvalue().decode(encoding).split('\n')[0]
                tail = ':1' if head.endswith('set: ') else ''
                self.assertEqual(first, head + written + tail, where)

    def test_debug_is_an_equality_test(self):
        c = self.client()
        for flag, printed in [(True, True), (1, True), (1.0, True), (2, False),
                              ('yes', False), (False, False), (None, False)]:
            c.wDebug = flag
            with support.capture_stdout() as out:
                c.RestoreUserAgent()
            self.assertEqual(out.value, 'CrawlSpan: Restored User-Agent to default.\n'
                             if printed else '', repr(flag))

    def test_debug_comparison_errors_propagate(self):
        c = self.client()
        c.wDebug = RaisingCmp()
        self.assertRaises(Boom, c.RemoveProxy)
        self.assertIsNone(c.proxy_support)


class TracebackEntryTest(support.BaseCase):

    def test_every_method_names_itself(self):
        c = self.client()
        c.HTTPresp = None
        failing = {
            'SetProxy': lambda: c.SetProxy(None, '1'),
            'GetWrapper': lambda: c.GetWrapper(None),
            'PostWrapper': lambda: c.PostWrapper(None, ''),
            'GzipDeflate': lambda: c.GzipDeflate(b'not gzip'),
            'GetResponseHeader': lambda: c.GetResponseHeader('x'),
            'SetTimeout': lambda: c.SetTimeout('x', 1),
            'ImportCookies': lambda: c.ImportCookies(None, None),
        }
        for name, func in sorted(failing.items()):
            try:
                func()
            except Exception:
                # the test, the lambda, then the method's own entry
                entry = traceback.extract_tb(sys.exc_info()[2])[2]
                self.assertEqual(entry[2], 'Crawlspan.CrawlSpan.' + name)
                self.assertEqual(entry[0], 'Crawlspan')
            else:
                self.fail(name + ' did not raise')

    def test_nested_methods_each_add_an_entry(self):
        c = self.client()

        def broken_page():
            raise LookupError('no page')
        c.GetCurrPage = broken_page
        try:
            c.GetWrapper(self.url('/echo'))
        except LookupError:
            names = [e[2] for e in traceback.extract_tb(sys.exc_info()[2])]
        self.assertEqual(names[1:], ['Crawlspan.CrawlSpan.GetWrapper', 'broken_page'])


if __name__ == '__main__':
    unittest.main()
