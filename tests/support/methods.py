"""The methods of the class as the module's method table declares them, and
the ordinary call of each: what the tests that cover every method (bad
input, reference balance, traceback entries, the stubs, the reference)
derive their lists from, so that a method added without its rows fails a
test that names the missing row."""

import os
import re

from .bodies import GZIP_BODY, GZIP_TEXT
from .compat import urllib2
from .paths import REPO_DIR, TESTS_DIR

METHOD_TABLE = os.path.join(REPO_DIR, 'src', 'module', 'init.cpp')
# The defaults of the table (Default::...), as Python values.
DEFAULTS = {'empty_text': '', 'none': None, 'zero': 0, 'true_value': True}
# The methods of the module's first release, which keep no docstring.
ORIGINAL_METHODS = ('__init__', 'SetProxy', 'RemoveProxy', 'GetWrapper', 'PostWrapper',
                    'LogSource', 'GzipDeflate', 'GetResponseHeader', 'SetTimeout', 'GetCurrPage',
                    'SetHeader', 'RestoreUserAgent', 'SetBrowserHeader', 'ImportCookies')


def method_table():
    """The rows of g_methods in src/module/init.cpp, in its order: (name,
    parameters after self, whether the row has a docstring), a parameter as
    (keyword,) or (keyword, default)."""
    with open(METHOD_TABLE) as f:
        table = f.read()
    table = table[table.index('MethodRow g_methods[] = {'):]
    table = table[:table.index('\n};')]
    rows = []
    for row in table.split('method<')[1:]:
        declared, _, doc = row.partition('.doc(')
        name = re.search(r'"(\w+)"', declared).group(1)
        params = []
        for optional, default, required in re.findall(
                r'optional\("(\w+)",\s*Default::(\w+)\)|"(\w+)"',
                declared.split('"%s"' % name, 1)[1]):
            params.append((optional, DEFAULTS[default]) if optional else (required,))
        rows.append((name, params, bool(doc)))
    return rows


def method_names():
    """The names of the table's methods, in its order."""
    return [name for name, _, _ in method_table()]


# Stands for the URL a test calls a request method with.
URL = object()
# Stands for the object a method was called on (what it gives back).
SELF = object()

# Each method with ordinary arguments, by keyword in the table's order, and
# what it gives on Python 3 when called through the class with another
# object as self (an exception class, or the value it returns).
ORDINARY_CALLS = {
    '__init__': ([], AttributeError),
    'SetProxy': ([('host', '127.0.0.1'), ('port', '3128')], AttributeError),
    'RemoveProxy': ([], AttributeError),
    'GetWrapper': ([('url', URL), ('referer', None)], AttributeError),
    'PostWrapper': ([('url', URL), ('data', 'a=1&b=2'), ('referer', None)], AttributeError),
    'LogSource': ([('src', 'page text')], True),
    'GzipDeflate': ([('inputdata', GZIP_BODY)], GZIP_TEXT),
    'GetResponseHeader': ([('headername', 'Content-Type')], AttributeError),
    'SetTimeout': ([('numAttempts', 1), ('numSeconds', 1)], AttributeError),
    'GetCurrPage': ([], 0),
    'SetHeader': ([('headername', 'X-Test'), ('data', 'value')], AttributeError),
    'RestoreUserAgent': ([], AttributeError),
    'SetBrowserHeader': ([('browser_id', 'ie.6')], AttributeError),
    'SetBrowserProfile': ([('name', 'chrome'), ('platform', 'mac')], AttributeError),
    'ImportCookies': ([('cookie_jar', None)], AttributeError),
    'SetKeepAlive': ([('on', True)], AttributeError),
    'GetStatus': ([], None),
    'GetError': ([], None),
    'GetAttempts': ([], 0),
    'SetRetryPolicy': ([('statuses', (503,)), ('backoff', 0.5), ('retry_after', 1)],
                       AttributeError),
    'SetMaxRedirects': ([('n', 3)], AttributeError),
    'GetRedirects': ([], []),
    'SetRequestTimeout': ([('connect', 5), ('read', 10), ('total', 60)], AttributeError),
    'SetMaxBytes': ([('n', 1000000)], AttributeError),
    'GetToFile': ([('url', URL), ('path', 'crawlspan-page.out'), ('referer', None),
                   ('progress', None)], AttributeError),
    'close': ([], AttributeError),
    '__enter__': ([], SELF),
    '__exit__': ([('exc_type', None), ('exc_value', None), ('traceback', None)],
                 AttributeError),
    '__repr__': ([], AttributeError),
    'AddHandler': ([('handler', urllib2.BaseHandler)], AttributeError),
    'SetCertificates': ([('cafile', os.path.join(TESTS_DIR, 'tls', 'ca.pem')), ('capath', None),
                         ('certfile', None), ('keyfile', None), ('verify', True)],
                        AttributeError),
}


def ordinary_call(name):
    """The ordinary call of a method: (keyword arguments, what it gives
    through the class with another self on 3). Fails, naming the row, for
    a method of the table that has none."""
    if name not in ORDINARY_CALLS:
        raise AssertionError('%s has no row in ORDINARY_CALLS of tests/support/methods.py'
                             % name)
    return ORDINARY_CALLS[name]
