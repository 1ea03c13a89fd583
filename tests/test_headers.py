"""The header table: single entries, the default User-Agent and the ten
browser profiles, checked on what the fixture server receives."""

import contextlib
import sys
import unittest

import support
from support import (PY3, Boom, FakeOs, FamilyRaises, FixedStr, IncomparableStr, RaisingCmp,
                     RaisingStr, SplitsOddly, module_entry)

Crawlspan = support.load_module()

ERROR_LINE = 'browser formatting error: assuming defaults\n'

FIREFOX_SET = {
    'Accept': 'text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8',
    'Accept-Language': 'en-us,en;q=0.5',
    'Accept-Encoding': 'gzip,deflate',
    'Accept-Charset': 'ISO-8859-1,utf-8;q=0.7,*;q=0.7',
}
MSIE_SET = {
    'Accept': 'image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, '
              'application/x-shockwave-flash, application/vnd.ms-excel, '
              'application/vnd.ms-powerpoint, application/msword, '
              'application/x-ms-application, application/x-ms-xbap, '
              'application/vnd.ms-xpsdocument,application/xaml+xml,*/*',
    'Accept-Language': 'en-us',
    'Accept-Encoding': 'gzip, deflate',
}

DEFAULT_UA = ('Mozilla/5.0 (Windows; U; Windows NT 5.1; en-US; rv:1.9.0.10) '
              'Gecko/2009042316 Firefox/3.0.10 (.NET CLR 3.5.30729)')


def msie_ua(version):
    return ('Mozilla/4.0 (compatible; MSIE %s; Windows NT 5.1; SV1; '
            '.NET CLR 1.0.3705; .NET CLR 1.1.4322; .NET CLR 2.0.50727; '
            '.NET CLR 3.0.4506.2152; .NET CLR 3.5.30729)' % version)


def profile(header_set, user_agent):
    table = dict(header_set)
    table['User-Agent'] = user_agent
    return table


PROFILES = {
    'msie5': profile(MSIE_SET, msie_ua('5.0')),
    'msie6': profile(MSIE_SET, msie_ua('6.0')),
    'msie7': profile(MSIE_SET, msie_ua('7.0')),
    'msie8': profile(MSIE_SET, msie_ua('8.0')),
    'win-ff0': profile(FIREFOX_SET,
                       'Mozilla/5.0 (Windows; U; Windows NT 5.1; en-US; '
                       'rv:1.7.3) Gecko/20041001 Firefox/0.10.1'),
    'win-ff2': profile(FIREFOX_SET,
                       'Mozilla/5.0 (Windows; U; Windows NT 5.1; en-US; '
                       'rv:1.8.1.20) Gecko/20081217 Firefox/2.0.0.20'),
    'win-ff3': profile(FIREFOX_SET, DEFAULT_UA),
    'mac-ff0': profile(FIREFOX_SET,
                       'Mozilla/5.0 (Macintosh; U; Intel Mac OS X; en-US; '
                       'rv:1.7.3) Gecko/20041001 Firefox/0.10.1'),
    'mac-ff2': profile(FIREFOX_SET,
                       'Mozilla/5.0 (Macintosh; U; Intel Mac OS X; en-US; '
                       'rv:1.8.1.20) Gecko/20081217 Firefox/2.0.0.20'),
    'mac-ff3': profile(FIREFOX_SET,
                       'Mozilla/5.0 (Macintosh; U; Intel Mac OS X; en-US; '
                       'rv:1.9.0.10) Gecko/2009042316 Firefox/3.0.10 '
                       '(.NET CLR 3.5.30729)'),
}


# Host, browser identifier, profile, whether the formatting message is printed.
FORMAT_ERRORS = ['ff', 'ff.x', 'ff.', '', None, 5, RaisingStr(), SplitsOddly('ie.6'),
                 memoryview(b'ie.6')]
PROFILE_CASES = [
    ('nt', 'ie.6', 'msie6', False),
    ('nt', 'ie.5', 'msie5', False),
    ('nt', 'ie.4', 'msie5', False),
    ('nt', 'ie.0', 'msie5', False),
    ('nt', 'ie.-3', 'msie5', False),
    ('nt', 'ie.7', 'msie7', False),
    ('nt', 'ie.7.1', 'msie7', False),
    ('nt', u'ie.7', 'msie7', False),
    ('nt', 'ie. 6', 'msie6', False),
    ('nt', 'ie.8', 'msie8', False),
    ('nt', 'ie.9', 'msie8', False),
    ('nt', 'IE.6', 'win-ff3', False),
    ('nt', 'ie', 'win-ff3', True),
    ('nt', 'ff.1', 'win-ff0', False),
    ('nt', 'ff.0', 'win-ff0', False),
    ('nt', 'ff.2', 'win-ff2', False),
    ('nt', 'ff.2.x', 'win-ff2', False),
    ('nt', 'ff.3', 'win-ff3', False),
    ('nt', 'ff.4', 'win-ff3', False),
    ('nt', 'zz.3', 'win-ff3', False),
    ('nt', 'zz.1', 'win-ff0', False),
    ('posix', 'ie.6', 'mac-ff3', False),
    ('posix', 'ie.1', 'mac-ff0', False),
    ('posix', 'ie.2', 'mac-ff2', False),
    ('posix', 'ff.1', 'mac-ff0', False),
    ('posix', 'ff.0', 'mac-ff0', False),
    ('posix', 'ff.2', 'mac-ff2', False),
    ('posix', 'ff.3', 'mac-ff3', False),
    ('posix', 'ff.9', 'mac-ff3', False),
    ('posix', 'zz.3', 'mac-ff3', False),
    # The family is not consulted off Windows, so it is never compared.
    ('posix', FamilyRaises('x.6'), 'mac-ff3', False),
    # bytes and bytearray identifiers are read as text on 2.7; on 3 they do
    # not split on the text ".".
    ('nt', b'ie.6', 'win-ff3' if PY3 else 'msie6', PY3),
    ('posix', b'ff.2', 'mac-ff3' if PY3 else 'mac-ff2', PY3),
    ('nt', bytearray(b'ie.7'), 'win-ff3' if PY3 else 'msie7', PY3),
    ('posix', bytearray(b'ff.2'), 'mac-ff3' if PY3 else 'mac-ff2', PY3),
] + [('nt', bid, 'win-ff3', True) for bid in FORMAT_ERRORS] + [
    ('posix', bid, 'mac-ff3', True) for bid in FORMAT_ERRORS]


@contextlib.contextmanager
def host(name):
    """Run the block with the module's os bound to a stand-in named name,
    or with the real os when name is the real one."""
    saved = Crawlspan.os
    if name != saved.name:
        Crawlspan.os = FakeOs(name)
    try:
        yield
    finally:
        Crawlspan.os = saved


class HeaderCase(support.BaseCase):

    def sent_headers(self, c):
        """GET /echo with no referer; the headers received, by lower-case
        name (a name received twice fails the test)."""
        self.srv.reset()
        c.wDebug = False
        with support.capture_stdout() as out:
            body = c.GetWrapper(self.url('/echo'), None)
        self.assertEqual(out.value, '')
        self.assertTrue(body.startswith(b'GET /echo\n'), repr(body))
        (req,) = self.srv.requests
        items = req.header_items()
        names = [name.lower() for name, _ in items]
        self.assertEqual(len(names), len(set(names)), names)
        return dict((name.lower(), value) for name, value in items)

    def assert_sent(self, c, table):
        """The server received exactly table's headers plus the two that
        urllib2 adds itself."""
        expected = dict((name.lower(), value) for name, value in table.items())
        expected['host'] = '127.0.0.1:%d' % self.srv.port
        expected['connection'] = 'close'
        self.assertEqual(self.sent_headers(c), expected)


class ProfileTableTest(HeaderCase):

    def test_every_profile_row_over_the_wire(self):
        for os_name, browser_id, name, message in PROFILE_CASES:
            where = '%s %r' % (os_name, browser_id)
            expected = PROFILES[name]
            c = self.client()
            c.SetHeader('X-Before', 'gone')
            c.HeaderData['Referer'] = 'http://127.0.0.1/left-over'
            # The message goes out whatever the debug mode.
            for debug in (True, False, 2):
                old = c.HeaderData
                c.wDebug = debug
                with host(os_name), support.capture_stdout() as out:
                    result = c.SetBrowserHeader(browser_id)
                self.assertIs(result, True, where)
                self.assertEqual(out.value, ERROR_LINE if message else '',
                                 '%s debug=%r' % (where, debug))
                self.assertEqual(c.HeaderData, expected, where)
                self.assertIsNot(c.HeaderData, old, where)
            self.assert_sent(c, expected)

    def test_keyword_and_host_looked_up_at_call_time(self):
        c = self.client()
        with host('nt'):
            self.assertIs(c.SetBrowserHeader(browser_id='ie.6'), True)
        self.assertEqual(c.HeaderData, PROFILES['msie6'])
        c.SetBrowserHeader('ie.6')
        self.assertEqual(c.HeaderData, PROFILES[
            'msie6' if Crawlspan.os.name == 'nt' else 'mac-ff3'])

    def test_set_header_is_dropped_by_a_profile(self):
        c = self.client(debug=True)
        with support.capture_stdout() as out:
            self.assertIsNone(c.SetHeader('X-A', 'b'))
        self.assertEqual(out.value, 'CrawlSpan: Set header X-A to b\n')
        self.assertEqual(c.HeaderData['X-A'], 'b')
        table = dict(c.HeaderData)
        self.assertEqual(self.sent_headers(c)['x-a'], 'b')
        # The request removes its "Referer" entry and leaves the rest.
        self.assertEqual(c.HeaderData, table)

        c.SetHeader('User-Agent', 'Agent/1')
        self.assertEqual(self.sent_headers(c)['user-agent'], 'Agent/1')

        with host('nt'):
            c.SetBrowserHeader('ie.7')
        self.assertNotIn('X-A', c.HeaderData)
        self.assert_sent(c, PROFILES['msie7'])

    def test_family_comparison_error_on_windows_reaches_the_caller(self):
        c = self.client()
        old = c.HeaderData
        with host('nt'), support.capture_stdout() as out:
            try:
                c.SetBrowserHeader(FamilyRaises('x.6'))
            except Boom:
                entry = module_entry(sys.exc_info())
            else:
                self.fail('no Boom')
        self.assertEqual(entry, 'Crawlspan.CrawlSpan.SetBrowserHeader')
        self.assertEqual(out.value, '')
        self.assertIs(c.HeaderData, old)

    def test_missing_string_module(self):
        # 2.7 splits with string.split, so its absence is a formatting
        # error; 3 splits with the identifier's own split.
        c = self.client()
        saved = Crawlspan.string
        del Crawlspan.string
        try:
            with host('nt'), support.capture_stdout() as out:
                self.assertIs(c.SetBrowserHeader('ie.6'), True)
        finally:
            Crawlspan.string = saved
        self.assertEqual(out.value, '' if PY3 else ERROR_LINE)
        self.assertEqual(c.HeaderData, PROFILES['msie6' if PY3 else 'win-ff3'])


def console(text):
    """What the console receives for text: its UTF-8 on 2.7, itself on 3."""
    return text if PY3 else text.encode('utf-8')


class SetHeaderTest(HeaderCase):

    def test_values_of_any_type_are_printed_and_stored(self):
        cases = [
            # name, value, the text after "CrawlSpan: Set header "
            ('X-V', 'plain', 'X-V to plain'),
            ('X-V', 5, 'X-V to 5'),
            ('X-V', None, 'X-V to None'),
            ('X-V', [1, 'a'], "X-V to [1, 'a']"),
            ('X-V', FixedStr('str-of-value'), 'X-V to str-of-value'),
            ('X-V', u'ascii', 'X-V to ascii'),
            ('X-V', u'caf\xe9 \u20ac', console(u'X-V to caf\xe9 \u20ac')),
            # bytes are shown as UTF-8 text, an invalid byte escaped on 3
            ('X-V', b'caf\xc3\xa9', console(u'X-V to caf\xe9')),
            ('X-V', b'\xff\xfe', 'X-V to \\xff\\xfe' if PY3 else b'X-V to \xff\xfe'),
            ('X-V', bytearray(b'ba'), 'X-V to ba'),
            ('X-V', '', 'X-V to '),
            (7, 'seven', '7 to seven'),
            (u'X-U', 'u', 'X-U to u'),
            (b'X-B', b'b', 'X-B to b'),
        ]
        if PY3:
            cases += [('X-V', memoryview(b'mv'), 'X-V to mv'),
                      (memoryview(b'X-M'), 'm', 'X-M to m')]
        for name, value, text in cases:
            for debug in (True, 1, False, 2, 'yes'):
                where = '%r=%r debug=%r' % (name, value, debug)
                c = self.client()
                c.wDebug = debug
                with support.capture_stdout() as out:
                    self.assertIsNone(c.SetHeader(name, value), where)
                printed = debug == True
                self.assertEqual(
                    out.value,
                    'CrawlSpan: Set header %s\n' % text if printed else '', where)
                # Native str: bytes on 2.7, so a console without an
                # encoding takes them; text on 3, as print writes it.
                for piece in out.writes:
                    self.assertIsInstance(piece, str, where)
                self.assertIs(c.HeaderData[name], value, where)
                self.assertEqual(len(c.HeaderData), 6, where)

    def test_bytes_like_entries_go_out_as_their_bytes(self):
        cases = [
            # name, value, the header received (value read as ISO-8859-1)
            (b'X-B', b'bv', ('x-b', 'bv')),
            ('X-T', b'caf\xc3\xa9', ('x-t', 'caf\xc3\xa9')),
            ('X-A', bytearray(b'ba'), ('x-a', 'ba')),
        ]
        if PY3:
            cases.append(('X-M', memoryview(b'mv'), ('x-m', 'mv')))
        for name, value, (got_name, got_value) in cases:
            c = self.client()
            c.SetHeader(name, value)
            self.assertEqual(self.sent_headers(c).get(got_name), got_value, repr(value))

    def test_unhashable_name_leaves_the_table(self):
        c = self.client()
        table = dict(c.HeaderData)
        for name in ([], bytearray(b'X-A')):
            try:
                c.SetHeader(name, 'v')
            except TypeError:
                entry = module_entry(sys.exc_info())
            else:
                self.fail('no TypeError')
            self.assertEqual(entry, 'Crawlspan.CrawlSpan.SetHeader')
            self.assertEqual(c.HeaderData, table)

    def test_debug_print_comes_before_the_store(self):
        c = self.client(debug=True)
        table = dict(c.HeaderData)
        with support.no_stdout():
            try:
                c.SetHeader('X-A', 'b')
            except RuntimeError as exc:
                message = str(exc)
            else:
                self.fail('no RuntimeError')
        self.assertEqual(message, 'lost sys.stdout')
        self.assertEqual(c.HeaderData, table)


class RestoreUserAgentTest(HeaderCase):

    def test_debug_line_and_fixed_text(self):
        c = self.client()
        saved = Crawlspan.CRAWLSPAN_DEFAULT_HEADER
        Crawlspan.CRAWLSPAN_DEFAULT_HEADER = 'Agent/rebound'
        try:
            for debug, line in ((True, 'CrawlSpan: Restored User-Agent to default.\n'),
                                (1, 'CrawlSpan: Restored User-Agent to default.\n'),
                                (False, ''), (2, '')):
                c.HeaderData['User-Agent'] = 'Agent/1'
                c.wDebug = debug
                with support.capture_stdout() as out:
                    self.assertIsNone(c.RestoreUserAgent())
                self.assertEqual(out.value, line, repr(debug))
                self.assertEqual(c.HeaderData['User-Agent'], DEFAULT_UA)
        finally:
            Crawlspan.CRAWLSPAN_DEFAULT_HEADER = saved
        self.assertEqual(c.HeaderData, PROFILES['win-ff3'])

    def test_missing_entry_is_inserted(self):
        c = self.client()
        del c.HeaderData['User-Agent']
        c.RestoreUserAgent()
        self.assertEqual(c.HeaderData, PROFILES['win-ff3'])

    def test_into_other_profiles(self):
        for os_name, browser_id, name in (('nt', 'ie.6', 'msie6'),
                                          ('posix', 'ff.2', 'mac-ff2')):
            c = self.client()
            with host(os_name):
                c.SetBrowserHeader(browser_id)
                c.RestoreUserAgent()
            expected = profile(PROFILES[name], DEFAULT_UA)
            self.assertEqual(c.HeaderData, expected, name)
            self.assert_sent(c, expected)


class FailureTest(HeaderCase):

    def raises(self, exc_type, func, *args):
        try:
            func(*args)
        except exc_type:
            return sys.exc_info()
        self.fail('%s not raised' % exc_type.__name__)

    def test_traceback_entries(self):
        c = self.client()
        c.HeaderData = None
        for method, args in (('SetHeader', ('X-A', 'b')), ('RestoreUserAgent', ())):
            info = self.raises(TypeError, getattr(c, method), *args)
            self.assertEqual(module_entry(info), 'Crawlspan.CrawlSpan.' + method)
        del c.HeaderData
        info = self.raises(AttributeError, c.SetHeader, 'X-A', 'b')
        self.assertEqual(module_entry(info), 'Crawlspan.CrawlSpan.SetHeader')

        c = self.client()
        old = c.HeaderData
        saved = Crawlspan.os
        del Crawlspan.os
        try:
            with support.capture_stdout() as out:
                info = self.raises(NameError, c.SetBrowserHeader, 'ie.6')
        finally:
            Crawlspan.os = saved
        self.assertEqual(info[1].args, ('os',))
        self.assertEqual(module_entry(info), 'Crawlspan.CrawlSpan.SetBrowserHeader')
        self.assertEqual(out.value, '')
        self.assertIs(c.HeaderData, old)

        # The formatting message needs a console too.
        with support.no_stdout():
            info = self.raises(RuntimeError, c.SetBrowserHeader, 'ff')
        self.assertEqual(str(info[1]), 'lost sys.stdout')
        self.assertEqual(module_entry(info), 'Crawlspan.CrawlSpan.SetBrowserHeader')
        self.assertIs(c.HeaderData, old)


# ---------------------------------------------------------------------------
# SetBrowserProfile: the header tables of current browsers

# Every browser, its platforms, the first being the one that no platform
# (or None) gives.
BROWSERS = [('chrome', ['windows', 'mac', 'linux']),
            ('edge', ['windows', 'mac', 'linux']),
            ('firefox', ['windows', 'mac', 'linux']),
            ('safari', ['mac'])]
ROWS = [(name, platform) for name, platforms in BROWSERS for platform in platforms]
BROWSER_CHOICES = 'choose one of chrome, edge, firefox, safari'

# How the User-Agent names the browser (the major version its first group)
# and the platform.
UA_BROWSER = {
    'chrome': r'^Mozilla/5\.0 \([^)]+\) AppleWebKit/537\.36 \(KHTML, like Gecko\) '
              r'Chrome/(\d+)\.0\.0\.0 Safari/537\.36$',
    'edge': r'^Mozilla/5\.0 \([^)]+\) AppleWebKit/537\.36 \(KHTML, like Gecko\) '
            r'Chrome/(\d+)\.0\.0\.0 Safari/537\.36 Edg/\1\.0\.0\.0$',
    'firefox': r'^Mozilla/5\.0 \([^)]+; rv:(\d+)\.0\) Gecko/20100101 Firefox/\1\.0$',
    'safari': r'^Mozilla/5\.0 \(Macintosh; Intel Mac OS X 10_15_7\) AppleWebKit/605\.1\.15 '
              r'\(KHTML, like Gecko\) Version/(\d+)\.\d+ Safari/605\.1\.15$',
}
UA_PLATFORM = {'windows': '(Windows NT 10.0; Win64; x64', 'mac': '(Macintosh; Intel Mac OS X ',
               'linux': '(X11; Linux x86_64'}
CLIENT_HINT_PLATFORM = {'windows': '"Windows"', 'mac': '"macOS"', 'linux': '"Linux"'}
BRAND = {'chrome': 'Google Chrome', 'edge': 'Microsoft Edge'}
FETCH_METADATA = {'Sec-Fetch-Site': 'none', 'Sec-Fetch-Mode': 'navigate',
                  'Sec-Fetch-Dest': 'document'}


def chromium_brands(major, brand):
    """The Sec-CH-UA list that a Chromium browser of this major version
    sends: the made-up brand, "Chromium" and the browser's own brand,
    the made-up one and the order both drawn from the major version."""
    separators = ' (:-./);=?_'
    made_up = 'Not%sA%sBrand' % (separators[major % 11], separators[(major + 1) % 11])
    entries = [(made_up, ('8', '99', '24')[major % 3]), ('Chromium', str(major)),
               (brand, str(major))]
    orders = [(0, 1, 2), (0, 2, 1), (1, 0, 2), (1, 2, 0), (2, 0, 1), (2, 1, 0)]
    placed = [None] * 3
    for entry, slot in zip(entries, orders[major % 6]):
        placed[slot] = entry
    return ', '.join('"%s";v="%s"' % entry for entry in placed)


class BrowserProfileTest(HeaderCase):

    def profile(self, *args, **kwargs):
        c = self.client()
        old = c.HeaderData
        self.assertIs(c.SetBrowserProfile(*args, **kwargs), True)
        self.assertIsInstance(c.HeaderData, dict)
        self.assertIsNot(c.HeaderData, old)
        return c

    def test_every_row_names_its_browser_and_platform(self):
        import re
        versions = {}
        for name, platform in ROWS:
            where = '%s/%s' % (name, platform)
            table = self.profile(name, platform).HeaderData
            agent = table['User-Agent']
            match = re.match(UA_BROWSER[name], agent)
            self.assertTrue(match, '%s: %s' % (where, agent))
            self.assertIn(UA_PLATFORM[platform], agent, where)
            versions.setdefault(name, set()).add(match.group(1))
            # The browser's own codings that the client decodes (Safari
            # names no zstd); nothing the host or the request cycle sends
            # itself.
            own = ['gzip', 'deflate', 'br'] + (['zstd'] if name != 'safari' else [])
            self.assertEqual(table['Accept-Encoding'],
                             ', '.join(c for c in own if c in Crawlspan.DECODERS), where)
            lowered = set(key.lower() for key in table)
            self.assertFalse(lowered & set(['connection', 'host', 'cookie', 'referer']), where)
            self.assertEqual(len(lowered), len(table), where)
            self.assertTrue(table['Accept-Language'].startswith('en-US,en;q='), where)
            self.assertTrue(table['Accept'].startswith('text/html,'), where)
            for key, value in FETCH_METADATA.items():
                self.assertEqual(table[key], value, where)
            if name in BRAND:
                major = int(match.group(1))
                self.assertEqual(table['sec-ch-ua'], chromium_brands(major, BRAND[name]), where)
                self.assertEqual(table['sec-ch-ua-mobile'], '?0', where)
                self.assertEqual(table['sec-ch-ua-platform'], CLIENT_HINT_PLATFORM[platform],
                                 where)
                self.assertEqual(table['Upgrade-Insecure-Requests'], '1', where)
                self.assertEqual(table['Sec-Fetch-User'], '?1', where)
                self.assertNotIn('Priority', table, where)
                if PY3:
                    self.assertEqual(list(table)[:3], ['sec-ch-ua', 'sec-ch-ua-mobile',
                                                       'sec-ch-ua-platform'], where)
            else:
                self.assertFalse([key for key in table if key.lower().startswith('sec-ch-')],
                                 where)
                self.assertEqual(table['Priority'], 'u=0, i', where)
        # One version per browser, whatever the platform.
        self.assertEqual(dict((name, len(seen)) for name, seen in versions.items()),
                         dict((name, 1) for name, _ in BROWSERS))

    def test_the_wire_shows_the_table(self):
        # A typed address on 127.0.0.1, a trustworthy origin: every entry
        # of the table as it stands there, name and value, beside what the
        # request itself adds (test_browser_context: where each goes).
        for name, platform in ROWS:
            c = self.profile(name, platform)
            table = dict(c.HeaderData)
            c.GetWrapper(self.url('/echo'), None)
            (req,) = self.srv.requests
            self.srv.reset()
            items = req.header_items()
            self.assertEqual([(key, value) for key, value in items if key in table],
                             [(key, table[key]) for key, _ in items if key in table], name)
            self.assertEqual(set(key for key, _ in items) - set(table),
                             set(['Host', 'Connection'] +
                                 (['Upgrade-Insecure-Requests'] if name == 'safari' else [])),
                             name)
            self.assertEqual(set(table) - set(key for key, _ in items), set(), name)
            self.assertEqual(dict(items)['Connection'], 'keep-alive', name)
            # The table is the client's own: it loses only its Referer entry
            # to the request cycle.
            self.assertEqual(c.HeaderData, table)

    def test_defaults_are_the_browsers_own_never_the_hosts(self):
        for name, platforms in BROWSERS:
            expected = self.profile(name, platforms[0]).HeaderData
            for os_name in ('nt', 'posix'):
                with host(os_name):
                    self.assertEqual(self.profile(name).HeaderData, expected, name)
                    self.assertEqual(self.profile(name, None).HeaderData, expected, name)
                    self.assertEqual(self.profile(name=name).HeaderData, expected, name)
                    self.assertEqual(self.profile(platform=None, name=name).HeaderData,
                                     expected, name)
        # Text of another kind or a subclass is read as its characters.
        for name, platform in ((u'edge', u'linux'), (IncomparableStr('edge'), IncomparableStr('linux'))):
            self.assertEqual(self.profile(name, platform).HeaderData,
                             self.profile('edge', 'linux').HeaderData)
        # Each call gives a new table: a change to one stays there.
        c = self.profile('chrome')
        c.HeaderData['User-Agent'] = 'changed'
        self.assertNotEqual(self.profile('chrome').HeaderData['User-Agent'], 'changed')

    def test_unknown_names_and_platforms_change_nothing(self):
        long_name = 'x' * 100
        cases = [
            ('opera', None, "unknown browser 'opera': " + BROWSER_CHOICES),
            ('Chrome', 'windows', "unknown browser 'Chrome': " + BROWSER_CHOICES),
            ('', None, "unknown browser '': " + BROWSER_CHOICES),
            ('chrome\x00', None, "unknown browser 'chrome\\x00': " + BROWSER_CHOICES),
            (long_name, None, "unknown browser '%s...: %s" % (long_name[:56], BROWSER_CHOICES)),
            (5, 'mac', "unknown browser of type 'int': " + BROWSER_CHOICES),
            (None, None, "unknown browser of type 'NoneType': " + BROWSER_CHOICES),
            (RaisingStr(), None, "unknown browser of type 'RaisingStr': " + BROWSER_CHOICES),
            ('safari', 'windows',
             "unknown platform 'windows' for safari: choose one of mac"),
            ('chrome', 'Windows',
             "unknown platform 'Windows' for chrome: choose one of linux, mac, windows"),
            ('firefox', 'android',
             "unknown platform 'android' for firefox: choose one of linux, mac, windows"),
            ('edge', 7,
             "unknown platform of type 'int' for edge: choose one of linux, mac, windows"),
            ('opera', 'nowhere', "unknown browser 'opera': " + BROWSER_CHOICES),
        ]
        if PY3:
            cases += [(b'chrome', None, "unknown browser b'chrome': " + BROWSER_CHOICES),
                      ('chrome', bytearray(b'mac'), "unknown platform "
                       "bytearray(b'mac') for chrome: choose one of linux, mac, windows")]
        c = self.client(debug=True)
        for name, platform, message in cases:
            old = c.HeaderData
            # Refused before the debug mode is even read.
            for debug in (True, RaisingCmp()):
                c.wDebug = debug
                with support.capture_stdout() as out:
                    try:
                        c.SetBrowserProfile(name, platform)
                    except ValueError:
                        info = sys.exc_info()
                    else:
                        self.fail('%r, %r accepted' % (name, platform))
                self.assertEqual(str(info[1]), message)
                self.assertEqual(module_entry(info), 'Crawlspan.CrawlSpan.SetBrowserProfile')
                self.assertEqual(out.value, '')
                self.assertIs(c.HeaderData, old)
        # A known pair reads the debug mode, and fails with it.
        c.wDebug = RaisingCmp()
        self.assertRaises(Boom, c.SetBrowserProfile, 'chrome')
        self.assertIs(c.HeaderData, old)

    def test_debug_line_names_the_pair_chosen(self):
        for debug in (True, 1, False, 2, 'yes'):
            c = self.client()
            c.wDebug = debug
            with support.capture_stdout() as out:
                c.SetBrowserProfile('firefox')
                c.SetBrowserProfile('safari', None)
                c.SetBrowserProfile('edge', 'linux')
            lines = ('CrawlSpan: Browser profile: firefox/windows.\n'
                     'CrawlSpan: Browser profile: safari/mac.\n'
                     'CrawlSpan: Browser profile: edge/linux.\n')
            self.assertEqual(out.value, lines if debug == True else '', repr(debug))
        # The line comes before the change.
        c = self.client(debug=True)
        old = c.HeaderData
        with support.no_stdout():
            self.assertRaises(RuntimeError, c.SetBrowserProfile, 'chrome')
        self.assertIs(c.HeaderData, old)

    def test_the_old_profiles_stay_as_they_were(self):
        c = self.profile('chrome', 'linux')
        with host('nt'):
            c.SetBrowserHeader('ie.6')
        self.assertEqual(c.HeaderData, PROFILES['msie6'])
        c.SetBrowserProfile('firefox')
        with host('posix'):
            c.SetBrowserHeader('ff.2')
        self.assertEqual(c.HeaderData, PROFILES['mac-ff2'])
        c.SetBrowserProfile('safari')
        c.RestoreUserAgent()
        self.assertEqual(c.HeaderData['User-Agent'], DEFAULT_UA)
        self.assertEqual(self.client().HeaderData, PROFILES['win-ff3'])
        self.assertEqual(Crawlspan.CRAWLSPAN_DEFAULT_HEADER, DEFAULT_UA)


if __name__ == '__main__':
    unittest.main()
