"""The module object: attributes, the class and its methods, argument
binding, name lookup at the time of use, console lines, traceback entries."""

import sys
import traceback
import types
import unittest
import urllib2

import support

Crawlspan = support.load_module()
CrawlSpan = Crawlspan.CrawlSpan
CURRENT_PAGE_AT_LOAD = CrawlSpan.currentPage

DEFAULT_UA = ("Mozilla/5.0 (Windows; U; Windows NT 5.1; en-US; rv:1.9.0.10) "
              "Gecko/2009042316 Firefox/3.0.10 (.NET CLR 3.5.30729)")
STANDARD_MODULES = ['cookielib', 're', 'urllib2', 'urllib', 'os', 'string',
                    'socket', 'time', 'sys', 'httplib']
METHODS = ['__init__', 'SetProxy', 'RemoveProxy', 'GetWrapper', 'PostWrapper',
           'LogSource', 'GzipDeflate', 'GetResponseHeader', 'SetTimeout',
           'GetCurrPage', 'SetHeader', 'RestoreUserAgent', 'SetBrowserHeader',
           'ImportCookies']


def last_entry(exc_info):
    return traceback.extract_tb(exc_info[2])[-1][2]


class ModuleObjectTest(unittest.TestCase):

    def test_attributes(self):
        self.assertEqual(Crawlspan.__name__, 'Crawlspan')
        self.assertIsNone(Crawlspan.__doc__)
        self.assertEqual(Crawlspan.BRIMBLE_MODULE_VERSION, '1.0.4')
        self.assertEqual(Crawlspan.CRAWLSPAN_DEFAULT_HEADER, DEFAULT_UA)
        import __builtin__
        self.assertIs(Crawlspan.__builtins__, __builtin__)
        for name in STANDARD_MODULES:
            self.assertIs(getattr(Crawlspan, name), sys.modules[name])
        callables = [n for n, v in vars(Crawlspan).items()
                     if callable(v) and not n.startswith('__')
                     and n not in STANDARD_MODULES]
        self.assertEqual(callables, ['CrawlSpan'])

    def test_class(self):
        import types
        self.assertIsInstance(CrawlSpan, types.ClassType)
        self.assertEqual(CrawlSpan.__bases__, ())
        self.assertEqual(CrawlSpan.__module__, 'Crawlspan')
        self.assertEqual(CURRENT_PAGE_AT_LOAD, '')
        self.assertEqual(
            sorted(vars(CrawlSpan)),
            sorted(METHODS + ['__module__', '__doc__', 'currentPage']))
        for name in METHODS:
            method = getattr(CrawlSpan, name)
            self.assertIsInstance(method, types.MethodType)
            self.assertIsNone(method.im_self)
            self.assertIs(method.im_class, CrawlSpan)
            self.assertIsInstance(method.im_func, types.BuiltinFunctionType)
            self.assertIsNone(method.im_func.__doc__)
            self.assertIsNone(method.im_func.__self__)

    def test_methods_through_the_class_need_an_instance(self):
        self.assertRaises(TypeError, CrawlSpan.SetTimeout, object(), 1, 1)
        c = CrawlSpan()
        self.assertIs(CrawlSpan.SetTimeout(c, 3, 2), True)
        self.assertEqual(c.NumOfAttempts, 3)


class ArgumentBindingTest(support.BaseCase):

    def test_keywords_bind_every_parameter(self):
        c = self.client()
        url = self.url('/echo')
        with support.temp_cwd():
            calls = [
                ('SetTimeout', dict(numAttempts=3, numSeconds=4), True),
                ('SetHeader', dict(headername='X-K', data='v'), None),
                ('SetBrowserHeader', dict(browser_id='ff.3'), True),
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
        self.assertEqual(sent[1].body, 'a=1')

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
                return support.CannedResponse()

        stand_in = types.ModuleType('urllib2')
        stand_in.__dict__.update(vars(urllib2))
        stand_in.Request = Request
        c = self.client()
        c.opener = Opener()
        Crawlspan.urllib2 = stand_in
        try:
            self.assertEqual(c.GetWrapper(**kwargs), 'canned page')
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
                    # string.split failing is a formatting error, not a NameError
                    self.assertIs(exc[0], ZeroDivisionError)
                    continue
                self.assertIs(exc[0], NameError, name)
                self.assertEqual(exc[1].args, (name,))
                self.assertEqual(last_entry(exc), 'Crawlspan.CrawlSpan.' + method)

    def test_rebound_module_names_take_effect(self):
        class Recorder(object):
            def __init__(self):
                self.timeouts = []

            def setdefaulttimeout(self, value):
                self.timeouts.append(value)

        fake = Recorder()
        saved = Crawlspan.socket
        Crawlspan.socket = fake
        try:
            c = CrawlSpan()
            c.SetTimeout(1, 7)
        finally:
            Crawlspan.socket = saved
        self.assertEqual(fake.timeouts, [2, 7])

    def test_builtins_are_looked_up_through_the_module(self):
        import __builtin__
        c = self.client()
        shrunk = dict(vars(__builtin__))
        del shrunk['range']
        exc = self.with_module_name('__builtins__', shrunk,
                                    lambda: c.GetWrapper(self.url('/echo')))
        self.assertIs(exc[0], NameError)
        self.assertEqual(exc[1].args, ('range',))
        self.assertEqual(self.srv.requests, [])
        # int and str are the interpreter's own: rebinding them changes nothing.
        saved = __builtin__.int
        __builtin__.int = None
        try:
            self.assertIs(c.SetTimeout('4', 3), True)
        finally:
            __builtin__.int = saved
        self.assertEqual(c.NumOfAttempts, 4)


class FailedImportTest(unittest.TestCase):

    def test_failing_standard_import_keeps_earlier_names(self):
        code = '\n'.join([
            'import sys',
            # the modules before it are loaded already: only the import of
            # "string" itself fails
            'import cookielib, re, urllib2, urllib, os',
            'sys.modules["string"] = None',
            'try:',
            '    import Crawlspan',
            'except ImportError as e:',
            '    import traceback',
            '    print "error:", e',
            '    print "entry:", traceback.extract_tb(sys.exc_info()[2])[-1][2]',
            'm = sys.modules["Crawlspan"]',
            'print "bound:", " ".join(n for n in ["__builtins__", "BRIMBLE_MODULE_VERSION",'
            ' "cookielib", "re", "urllib2", "urllib", "os", "string", "socket",'
            ' "CRAWLSPAN_DEFAULT_HEADER", "CrawlSpan"] if hasattr(m, n))',
        ])
        rc, out, err = support.run_python(code)
        self.assertEqual(rc, 0, err)
        self.assertEqual(out.splitlines(), [
            'error: No module named string',
            'entry: Crawlspan',
            'bound: __builtins__ BRIMBLE_MODULE_VERSION cookielib re urllib2 urllib os',
        ])


class ConsoleTest(support.BaseCase):

    def test_lines_are_written_as_the_print_statement_writes_them(self):
        c = self.client(debug=True)
        with support.capture_stdout() as ours:
            print 'before',
            c.SetHeader('X-A', 'tab\t')
            c.SetHeader('X-B', 'b')
            print 'after'
        with support.capture_stdout() as printed:
            print 'before',
            print 'CrawlSpan: Set header X-A to tab\t'
            print 'CrawlSpan: Set header X-B to b'
            print 'after'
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
        class Raises(object):
            def __cmp__(self, other):
                raise ArithmeticError('cmp')
            __eq__ = __cmp__

        c = self.client()
        c.wDebug = Raises()
        self.assertRaises(ArithmeticError, c.RemoveProxy)
        self.assertIsNone(c.proxy_support)


class TracebackEntryTest(support.BaseCase):

    def test_every_method_names_itself(self):
        c = self.client()
        c.HTTPresp = None
        failing = {
            'SetProxy': lambda: c.SetProxy(None, '1'),
            'GetWrapper': lambda: c.GetWrapper(None),
            'PostWrapper': lambda: c.PostWrapper(None, ''),
            'GzipDeflate': lambda: c.GzipDeflate('not gzip'),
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
