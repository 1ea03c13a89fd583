"""Body decoding (GzipDeflate and the content codings of a response) and the
page-source log (LogSource and the log text the request cycle writes)."""

import errno
import gc
import gzip
import os
import shutil
import stat
import sys
import time
import traceback
import unittest
import warnings
import zlib

import support
from support import (PY3, Boom, CannedOpener, CannedResponse, FailingRead, FixedClock,
                     PageOpener, RaisingStr, RecodingOpener, StrlessUrl, UnstrippableStr,
                     builtins, call_error, to_bytes, urllib)

# The in-memory stream that GzipDeflate wraps a body in.
if PY3:
    import io as stream_module
    Stream = stream_module.BytesIO
else:
    import StringIO as stream_module
    Stream = stream_module.StringIO

Crawlspan = support.load_module()
CrawlSpan = Crawlspan.CrawlSpan

DEBUG_DIR = 'CrawlSpan_debug'
LATEST = 'CrawlSpan_latest.html'


def entry_names(exc_info):
    # The first entry is call_error's own frame.
    return [e[2] for e in traceback.extract_tb(exc_info[2])][1:]


def host_gzip_error(data):
    """The exception class the interpreter's gzip reader raises for data."""
    try:
        gzip.GzipFile(fileobj=Stream(data)).read()
    except Exception:
        return sys.exc_info()[0]
    return None


def host_write_error(src):
    """The exception class the log file's write raises for src: a text-mode
    file's on 2.7, a binary file's on 3 (where a str goes in as UTF-8)."""
    with open(os.devnull, 'wb' if PY3 else 'w') as f:
        try:
            f.write(src.encode('utf-8') if PY3 and isinstance(src, str) else src)
        except Exception:
            return sys.exc_info()[0]
    return None


def os_error(cls, code):
    """The class of the error the host raises as cls for the system error
    code: cls itself on 2.7, the OSError subclass for the code on 3."""
    return type(cls(code, os.strerror(code)))


def read_file(path):
    with open(path, 'rb') as f:
        return f.read()


def debug_files():
    """{name: content as bytes} of the debug directory under the working
    directory."""
    if not os.path.isdir(DEBUG_DIR):
        return None
    return dict((name, read_file(os.path.join(DEBUG_DIR, name)))
                for name in os.listdir(DEBUG_DIR))


def log_text(*pieces):
    """A page log made of pieces: text as UTF-8, bytes-like as they are."""
    return b''.join(to_bytes(piece, 'utf-8') for piece in pieces)


def page_name(seconds):
    return 'CrawlSpan_%d.html' % int(round(seconds))


def module_name(name, value):
    """Crawlspan.<name> replaced by value (deleted when value is MISSING)."""
    return support.replaced(Crawlspan, name, value)


# ---------------------------------------------------------------------------
# GzipDeflate called directly

class GzipDeflateTest(unittest.TestCase):

    def setUp(self):
        self.c = CrawlSpan()

    def test_decodes_whole_streams(self):
        big = support.big_body(1 << 20)
        cases = [
            (support.GZIP_BODY, support.GZIP_TEXT),
            (support.gzip_compress(b'\x00\x01nul\x00' * 50), b'\x00\x01nul\x00' * 50),
            (support.big_body(1 << 20, True), big),
            (support.gzip_compress(b''), b''),
            (bytearray(support.GZIP_BODY), support.GZIP_TEXT),
        ]
        if PY3:
            # Any bytes-like body; None makes an empty stream.
            cases += [(memoryview(support.GZIP_BODY), support.GZIP_TEXT), (None, b'')]
        for data, text in cases:
            self.assertEqual(self.c.GzipDeflate(data), text)
        self.assertEqual(self.c.GzipDeflate(inputdata=support.GZIP_BODY),
                         support.GZIP_TEXT)

    def test_reader_errors_reach_the_caller(self):
        body = support.GZIP_BODY
        cases = [
            b'this is not gzip data at all\n',
            body[:len(body) // 2],
            body[:5],
            body[:-4],
            b'\x1f\x8b' + b'x' * 30,
            5, u'abc', u'caf\xe9', [1], RaisingStr(),
        ]
        if not PY3:
            cases.append(None)
        # The reader compares a unicode header with bytes: not our warning.
        with warnings.catch_warnings():
            warnings.simplefilter('ignore', UnicodeWarning)
            self.check_reader_errors(cases)

    def check_reader_errors(self, cases):
        for data in cases:
            expected = host_gzip_error(data)
            self.assertIsNotNone(expected, repr(data))
            before = dict(vars(self.c))
            exc = call_error(self.c.GzipDeflate, data)
            self.assertIsNotNone(exc, repr(data))
            self.assertIs(exc[0], expected, repr(data))
            self.assertEqual(entry_names(exc)[0], 'Crawlspan.CrawlSpan.GzipDeflate')
            self.assertEqual(vars(self.c), before)

    def test_gzip_and_the_stream_module_are_imported_at_each_call(self):
        calls = []

        class Reader(object):
            def __init__(self, *args, **kwargs):
                calls.append((args, kwargs))

            def read(self, *args):
                calls.append(args)
                return 'from the stand-in'

        fake = support.standin_module('gzip', GzipFile=Reader)
        saved = sys.modules['gzip']
        sys.modules['gzip'] = fake
        try:
            result = self.c.GzipDeflate(b'raw bytes')
        finally:
            sys.modules['gzip'] = saved
        self.assertEqual(result, 'from the stand-in')
        (args, kwargs), read_args = calls
        self.assertEqual(args, ())
        self.assertEqual(sorted(kwargs), ['fileobj'])
        self.assertIsInstance(kwargs['fileobj'], Stream)
        self.assertEqual(kwargs['fileobj'].getvalue(), b'raw bytes')
        self.assertEqual(read_args, ())
        # The real module is back in use at the next call.
        self.assertEqual(self.c.GzipDeflate(support.GZIP_BODY), support.GZIP_TEXT)

        name = stream_module.__name__
        sys.modules[name] = None
        try:
            host = call_error(__import__, name)
            exc = call_error(self.c.GzipDeflate, support.GZIP_BODY)
        finally:
            sys.modules[name] = stream_module
        self.assertIs(exc[0], host[0])
        self.assertTrue(issubclass(exc[0], ImportError))
        self.assertEqual(entry_names(exc), ['Crawlspan.CrawlSpan.GzipDeflate'])


# ---------------------------------------------------------------------------
# LogSource called directly

class LogSourceTest(unittest.TestCase):

    def setUp(self):
        self.c = CrawlSpan()
        self.assertIs(self.c.wDebug, False)
        self.addCleanup(os.umask, os.umask(0o22))
        self.addCleanup(setattr, Crawlspan, 'time', Crawlspan.time)

    def set_clock(self, now):
        Crawlspan.time = FixedClock(now)

    def test_writes_both_files_with_exactly_src(self):
        src = b'<p>caf\xc3\xa9</p>\x00\r\nend' + b'x' * (1 << 20)
        with support.temp_cwd() as cwd:
            before = time.time()
            self.assertIs(self.c.LogSource(src), True)
            after = time.time()
            files = debug_files()
            self.assertEqual(os.listdir(cwd), [DEBUG_DIR])
        self.assertEqual(files.pop(LATEST), src)
        (name, content), = files.items()
        self.assertIn(name, set([page_name(before), page_name(after)]))
        self.assertEqual(content, src)

    def test_file_name_is_the_rounded_second(self):
        # The built-in round: halves away from zero on 2.7, to even on 3.
        # (time, second on 2.7, second on 3)
        cases = [(99.5, 100, 100), (99.49, 99, 99), (2.5, 3, 2), (0.2, 0, 0),
                 (1234567890.5, 1234567891, 1234567890),
                 (1e11 + 0.7, 100000000001, 100000000001)]
        for now, second2, second3 in cases:
            name = 'CrawlSpan_%d.html' % (second3 if PY3 else second2)
            src = 'at %r' % now
            self.set_clock(now)
            with support.temp_cwd():
                self.c.LogSource(src=src)
                self.assertEqual(debug_files(), {name: to_bytes(src), LATEST: to_bytes(src)})

    def test_same_second_replaces_and_the_directory_is_reused(self):
        self.set_clock(500.2)
        with support.temp_cwd():
            os.mkdir(DEBUG_DIR)
            os.chmod(DEBUG_DIR, 0o755)
            with open(os.path.join(DEBUG_DIR, 'keep.txt'), 'w') as f:
                f.write('kept')
            self.c.LogSource('first page, longer than the second')
            self.set_clock(499.6)
            self.c.LogSource('second')
            self.assertEqual(debug_files(), {'CrawlSpan_500.html': b'second',
                                             LATEST: b'second',
                                             'keep.txt': b'kept'})
            self.assertEqual(stat.S_IMODE(os.stat(DEBUG_DIR).st_mode), 0o755)

    def test_new_directory_is_private(self):
        with support.temp_cwd():
            self.c.LogSource('password=secret')
            mode = os.stat(DEBUG_DIR).st_mode
        self.assertTrue(stat.S_ISDIR(mode))
        self.assertEqual(stat.S_IMODE(mode) & 0o777, 0o700)

    def test_working_directory_is_read_at_each_call(self):
        self.set_clock(7)
        with support.temp_cwd() as top:
            self.c.LogSource('top')
            os.mkdir('sub')
            os.chdir('sub')
            self.c.LogSource('sub')
            self.assertEqual(debug_files(), {'CrawlSpan_7.html': b'sub', LATEST: b'sub'})
            os.chdir(top)
            self.assertEqual(debug_files(), {'CrawlSpan_7.html': b'top', LATEST: b'top'})
            self.c.wDebug = True
            self.c.LogSource('debug on')
            self.assertEqual(debug_files()[LATEST], b'debug on')

    def test_directory_failures_write_nothing(self):
        def plain_file():
            with open(DEBUG_DIR, 'w') as f:
                f.write('in the way')

        def dangling_link():
            os.symlink('missing-target', DEBUG_DIR)

        def removed_cwd():
            os.mkdir('gone')
            os.chdir('gone')
            os.rmdir(os.path.join('..', 'gone'))

        cases = [(plain_file, IOError, errno.ENOTDIR),
                 (dangling_link, OSError, errno.EEXIST),
                 (removed_cwd, OSError, errno.ENOENT)]
        for setup, exc_class, code in cases:
            with support.temp_cwd() as cwd:
                setup()
                listing = sorted(os.listdir(cwd))
                exc = call_error(self.c.LogSource, 'page')
                self.assertIsNotNone(exc, setup.__name__)
                self.assertIs(exc[0], os_error(exc_class, code), setup.__name__)
                self.assertEqual(exc[1].errno, code, setup.__name__)
                self.assertEqual(entry_names(exc), ['Crawlspan.CrawlSpan.LogSource'])
                self.assertEqual(sorted(os.listdir(cwd)), listing)
                if setup is plain_file:
                    self.assertEqual(read_file(DEBUG_DIR), b'in the way')

    def test_a_folder_made_meanwhile_is_used(self):
        # Another client made the folder between the existence test and the
        # creation: the stand-in os reports it missing while it stands.
        fake_os = support.standin_module('os', os, path=support.standin_module(
            'os.path', os.path, exists=lambda path: False))
        self.set_clock(60)
        with support.temp_cwd(), module_name('os', fake_os):
            os.mkdir(DEBUG_DIR, 0o700)
            self.assertIs(self.c.LogSource('raced'), True)
            self.assertEqual(debug_files(), {'CrawlSpan_60.html': b'raced', LATEST: b'raced'})
            # Something other than a folder standing there still fails.
            shutil.rmtree(DEBUG_DIR)
            open(DEBUG_DIR, 'w').close()
            exc = call_error(self.c.LogSource, 'x')
            self.assertIs(exc[0], os_error(OSError, errno.EEXIST))
            self.assertEqual(exc[1].errno, errno.EEXIST)

    def test_clients_in_threads_share_a_new_folder(self):
        import threading
        clients = [CrawlSpan() for _ in range(8)]
        for _ in range(10):
            with support.temp_cwd():
                start, errors = threading.Event(), []

                def log(c):
                    start.wait()
                    try:
                        c.LogSource('page')
                    except Exception as exc:
                        errors.append(exc)
                threads = [threading.Thread(target=log, args=(c,)) for c in clients]
                for t in threads:
                    t.start()
                start.set()
                for t in threads:
                    t.join()
                self.assertEqual(errors, [])
                self.assertEqual(debug_files()[LATEST], b'page')

    def test_a_page_replaces_the_file_whole(self):
        # The new page goes into a new file that then takes the name: a
        # reader of the old file still reads the old page whole, and a
        # reader after the call the new one.
        self.set_clock(41)
        page = 'CrawlSpan_41.html'
        with support.temp_cwd():
            self.c.LogSource('first page')
            readers = [open(os.path.join(DEBUG_DIR, n), 'rb') for n in (page, LATEST)]
            try:
                self.c.LogSource('second')
                self.assertEqual([f.read() for f in readers], [b'first page'] * 2)
            finally:
                for f in readers:
                    f.close()
            self.assertEqual(debug_files(), {page: b'second', LATEST: b'second'})

    def test_writers_at_once_leave_whole_pages(self):
        # Two processes log pages of many sizes into one folder while this
        # one reads the latest file: every read is one whole page.
        code = '\n'.join([
            'import sys, Crawlspan',
            'c = Crawlspan.CrawlSpan()',
            'mark = sys.argv[1].encode("ascii")',
            'for i in range(150):',
            '    c.LogSource(mark * (1 + (i * 7919) % 150000))'])
        with support.temp_cwd() as cwd:
            os.mkdir(DEBUG_DIR, 0o700)
            import threading
            results = []
            writers = [threading.Thread(target=lambda m=m: results.append(
                support.run_python(code, [m], cwd=cwd, timeout=300))) for m in 'AB']
            for t in writers:
                t.start()
            torn = []
            while any(t.is_alive() for t in writers):
                try:
                    data = read_file(os.path.join(DEBUG_DIR, LATEST))
                except IOError:
                    continue        # not written yet
                if data.strip(data[:1]):
                    torn.append(len(data))
            for t in writers:
                t.join()
            self.assertEqual([r[0] for r in results], [0, 0], results)
            self.assertEqual(torn, [])
            for name, data in debug_files().items():
                self.assertTrue(name.startswith('CrawlSpan_'), name)
                self.assertEqual(data.strip(data[:1]), b'', name)

    def test_files_are_private_and_never_reached_through_a_link(self):
        self.set_clock(41)
        page = 'CrawlSpan_41.html'
        with support.temp_cwd() as cwd:
            os.umask(0)
            self.c.LogSource('private')
            for name in (page, LATEST):
                mode = os.lstat(os.path.join(DEBUG_DIR, name)).st_mode
                self.assertEqual(stat.S_IMODE(mode), 0o600, name)
            # Links planted under either name: the file they name is never
            # written, and the call raises naming the file.
            victim = os.path.join(cwd, 'victim.txt')
            for name, written in [(LATEST, {page: b'new'}), (page, {})]:
                with open(victim, 'w') as f:
                    f.write('precious')
                for other in (page, LATEST):
                    path = os.path.join(DEBUG_DIR, other)
                    if os.path.lexists(path):
                        os.remove(path)
                os.symlink(victim, os.path.join(DEBUG_DIR, name))
                exc = call_error(self.c.LogSource, 'new')
                self.assertIsNotNone(exc, name)
                self.assertIs(exc[0], os_error(IOError, errno.ELOOP), name)
                self.assertEqual(exc[1].errno, errno.ELOOP, name)
                self.assertIn(os.path.join(cwd, DEBUG_DIR, name), str(exc[1]), name)
                self.assertEqual(read_file(victim), b'precious', name)
                files = dict((n, c) for n, c in debug_files().items()
                             if not os.path.islink(os.path.join(DEBUG_DIR, n)))
                self.assertEqual(files, written, name)

    def test_only_a_private_folder_of_this_user_is_used(self):
        def link_to_open_folder():
            os.mkdir('elsewhere')
            os.chmod('elsewhere', 0o777)
            os.symlink('elsewhere', DEBUG_DIR)

        def mode(bits):
            def make():
                os.mkdir(DEBUG_DIR)
                os.chmod(DEBUG_DIR, bits)
            make.__name__ = 'mode %o' % bits
            return make

        def other_owner():
            os.mkdir(DEBUG_DIR, 0o700)
            os.chown(DEBUG_DIR, 65534, 65534)

        # (how the folder is made, errno, reason in the message)
        cases = [(link_to_open_folder, errno.ELOOP, 'symbolic link'),
                 (mode(0o777), errno.EPERM, 'writable by group or others'),
                 (mode(0o720), errno.EPERM, 'writable by group or others'),
                 (mode(0o702), errno.EPERM, 'writable by group or others')]
        if os.geteuid() == 0:
            cases.append((other_owner, errno.EPERM, 'owned by another user'))
        for setup, code, reason in cases:
            with support.temp_cwd() as cwd:
                setup()
                exc = call_error(self.c.LogSource, 'password=secret')
                self.assertIsNotNone(exc, setup.__name__)
                self.assertIs(exc[0], os_error(IOError, code), setup.__name__)
                self.assertEqual(exc[1].errno, code, setup.__name__)
                self.assertIn(reason, str(exc[1]), setup.__name__)
                self.assertIn(os.path.join(cwd, DEBUG_DIR), str(exc[1]), setup.__name__)
                self.assertEqual(entry_names(exc), ['Crawlspan.CrawlSpan.LogSource'])
                self.assertEqual(os.listdir(DEBUG_DIR), [], setup.__name__)

    def test_a_failed_write_closes_its_file(self):
        # Closed at once, not left for the collector (which warns on 3).
        with support.temp_cwd(), warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter('always')
            for _ in range(3):
                self.assertIsNotNone(call_error(self.c.LogSource, object()))
            gc.collect()
        self.assertEqual([w for w in seen if issubclass(w.category, ResourceWarning)]
                         if PY3 else [], [])

    def test_unwritable_src_changes_no_file(self):
        # A page is written into a new file that then replaces the old one:
        # a write that fails leaves every file as it was, and no new one.
        cases = [None, 5, 1.5, [1], ('t',), {'a': 'b'}, RaisingStr(), object()]
        if not PY3:
            cases.append(u'caf\xe9')
        for src in cases:
            expected = host_write_error(src)
            self.assertIsNotNone(expected, repr(src))
            with support.temp_cwd():
                self.set_clock(40)
                self.c.LogSource('earlier')
                self.set_clock(41)
                exc = call_error(self.c.LogSource, src)
                self.assertIsNotNone(exc, repr(src))
                self.assertIs(exc[0], expected, repr(src))
                self.assertEqual(entry_names(exc), ['Crawlspan.CrawlSpan.LogSource'])
                self.assertEqual(debug_files(), {'CrawlSpan_40.html': b'earlier',
                                                 LATEST: b'earlier'})
        # What the file takes is written as it takes it: on 2.7 what a
        # text-mode file takes, on 3 a str as UTF-8 and bytes-like as is.
        self.set_clock(41)
        written = [(u'plain', b'plain'), (bytearray(b'ab\x00'), b'ab\x00'),
                   (b'\xff\xfe\x00raw', b'\xff\xfe\x00raw')]
        if PY3:
            written += [(u'caf\xe9 \u20ac', b'caf\xc3\xa9 \xe2\x82\xac'),
                        (memoryview(b'xyz')[1:], b'yz')]
        else:
            written.append((buffer('xyz', 1), b'yz'))  # noqa: F821
        for src, text in written:
            with support.temp_cwd():
                self.assertIs(self.c.LogSource(src), True)
                self.assertEqual(debug_files(), {'CrawlSpan_41.html': text, LATEST: text})

    def test_missing_names(self):
        with support.temp_cwd() as cwd:
            with module_name('os', support.MISSING):
                exc = call_error(self.c.LogSource, 'page')
            self.assertIs(exc[0], NameError)
            self.assertEqual(exc[1].args, ('os',))
            self.assertEqual(entry_names(exc), ['Crawlspan.CrawlSpan.LogSource'])
            self.assertEqual(os.listdir(cwd), [])

            shrunk = dict(vars(builtins))
            del shrunk['round']
            with module_name('__builtins__', shrunk):
                exc = call_error(self.c.LogSource, 'page')
            self.assertIs(exc[0], NameError)
            self.assertEqual(exc[1].args, ('round',))
            self.assertEqual(entry_names(exc), ['Crawlspan.CrawlSpan.LogSource'])
            # The directory step came first and stays done.
            self.assertEqual(debug_files(), {})


# ---------------------------------------------------------------------------
# Content codings over the wire

ZLIB_BODY = zlib.compress(support.GZIP_TEXT, 9)
TEXT = support.GZIP_TEXT
DECODERS = Crawlspan.DECODERS


def decoded(codings, page, received):
    """What a body sent with the codings (a list of their names) gives: the
    page when the build decodes each of them, else the body as received."""
    return page if all(c in DECODERS for c in codings) else received


class ContentCodingTest(support.BaseCase):

    # (path, coding set on the response after it arrived or None, page)
    CASES = [
        ('/gzip', None, TEXT),
        ('/gzip?enc=GZIP', None, TEXT),
        ('/gzip?enc=x-gzip', None, TEXT),
        ('/gzip?enc=%20gzip%20', None, TEXT),
        ('/gzip', ' gzip ', TEXT),
        ('/gzip', '\tX-Gzip \t', TEXT),
        ('/deflate', None, TEXT),
        ('/deflate?enc=Deflate', None, TEXT),
        ('/deflate', ' DEFLATE\t', TEXT),
        ('/deflate-raw', None, TEXT),
        ('/deflate?enc=identity', None, ZLIB_BODY),
        ('/deflate?enc=compress', None, ZLIB_BODY),
        ('/gzip?enc=gzip2', None, support.GZIP_BODY),
        ('/gzip?enc=', None, support.GZIP_BODY),
        ('/page?id=4', None, support.page_body(4)),
        ('/gzip-empty', None, b''),
        ('/gzip-empty?enc=deflate', None, b''),
        ('/gzip-bad', None, 'Error'),
        ('/gzip-truncated', None, 'Error'),
        ('/deflate-bad', None, 'Error'),
        ('/deflate-raw?enc=gzip', None, 'Error'),
        ('/gzip?enc=deflate', None, 'Error'),
        # br and zstd, alone and stacked: the last coding listed is undone
        # first. A coding the build lacks leaves the body as received.
        ('/br', None, decoded(['br'], TEXT, support.BR_BODY)),
        ('/br?enc=BR', None, decoded(['br'], TEXT, support.BR_BODY)),
        ('/zstd', ' Zstd\t', decoded(['zstd'], TEXT, support.ZSTD_BODY)),
        ('/gzip-br', None, decoded(['br'], TEXT, support.GZIP_BR_BODY)),
        ('/gzip-br', ' GZIP ,\tbr ', decoded(['br'], TEXT, support.GZIP_BR_BODY)),
        ('/gzip-br?enc=gzip,%20identity,,br', None, decoded(['br'], TEXT, support.GZIP_BR_BODY)),
        ('/zstd-gzip', None, decoded(['zstd'], TEXT, support.gzip_compress(support.ZSTD_BODY))),
        ('/gzip-br?enc=gzip,%20br,%20compress', None, support.GZIP_BR_BODY),
        ('/deflate?enc=br', None, decoded(['br'], 'Error', ZLIB_BODY)),
        ('/gzip-br?enc=deflate,%20br', None, decoded(['br'], 'Error', support.GZIP_BR_BODY)),
        ('/gzip?enc=br,%20gzip', None, decoded(['br'], 'Error', support.GZIP_BODY)),
        ('/br-bad', None, decoded(['br'], 'Error', b'this is not br data at all\n')),
        ('/zstd-bad', None, decoded(['zstd'], 'Error', b'this is not zstd data\n')),
        ('/br-truncated', None, decoded(['br'], 'Error', support.BR_BODY[:len(support.BR_BODY) // 2])),
        ('/zstd-truncated', None, decoded(['zstd'], 'Error', support.ZSTD_BODY[:-3])),
        ('/gzip-empty?enc=br', None, b''),
        ('/gzip-empty?enc=zstd', None, b''),
        ('/gzip-empty?enc=gzip,%20br', None, b''),
    ]

    def test_codings_for_both_verbs(self):
        verbs = [('GET', lambda c, url: c.GetWrapper(url, None)),
                 ('POST', lambda c, url: c.PostWrapper(url, 'f=1', None))]
        for path, coding, page in self.CASES:
            for verb, call in verbs:
                label = '%s %s %r' % (verb, path, coding)
                self.srv.reset()
                with support.temp_cwd(), support.capture_stdout():
                    c = self.client(debug=True)
                    if coding is not None:
                        c.opener = RecodingOpener(c.opener, coding)
                    result = call(c, self.url(path))
                    files = debug_files()
                self.assertEqual(result, page, label)
                self.assertEqual([r.method for r in self.srv.requests], [verb], label)
                if page == 'Error':
                    self.assertIsNone(files, label)
                else:
                    self.assertTrue(files[LATEST].endswith(b'\n\n' + page), label)

    def test_only_the_decoders_own_error_gives_error(self):
        # (body, coding, result or the exception class that leaves the call);
        # whatever GzipDeflate raises gives "Error", while a deflate body
        # that zlib refuses for its type is not an undecodable page.
        # On 3 zlib refuses text as it refuses numbers.
        # The module's own decoders take any bytes-like body, and refuse
        # others (text too, on both lines) as zlib refuses numbers.
        cases = [(b'\x00garbage', 'deflate', 'Error'), (5, 'deflate', TypeError),
                 ([1], 'deflate', TypeError), (5, 'gzip', 'Error'),
                 (u'\x00garbage', 'deflate', TypeError if PY3 else 'Error'),
                 (u'text', 'gzip', 'Error')]
        for coding, body in (('br', support.BR_BODY), ('zstd', support.ZSTD_BODY)):
            if coding in DECODERS:
                cases += [(bytearray(body), coding, TEXT), (5, coding, TypeError),
                          (u'text', coding, TypeError), (b'\x00garbage', coding, 'Error'),
                          (body, 'gzip, ' + coding, 'Error')]
        for body, coding, expected in cases:
            c = self.client()
            c.opener = CannedOpener(CannedResponse(
                body, [('Content-Encoding', coding)]))
            try:
                # A text body meets the gzip reader's bytes header on 2.7.
                with warnings.catch_warnings():
                    warnings.simplefilter('ignore', UnicodeWarning)
                    result = c.GetWrapper('http://canned.test/')
            except Exception:
                exc = sys.exc_info()
                self.assertIs(exc[0], expected, (body, coding))
                self.assertEqual(support.module_entry(exc), 'Crawlspan.CrawlSpan.GetWrapper')
            else:
                self.assertEqual(result, expected, (body, coding))

    def test_gzip_goes_through_the_clients_method(self):
        c = self.client()
        seen = []

        def stand_in(body):
            seen.append(body)
            return 'decoded %d bytes' % len(body)
        c.GzipDeflate = stand_in
        self.assertEqual(c.GetWrapper(self.url('/gzip?enc=x-gzip')),
                         'decoded %d bytes' % len(support.GZIP_BODY))
        self.assertEqual(c.GetWrapper(self.url('/deflate')), TEXT)
        self.assertEqual(c.GetWrapper(self.url('/gzip-empty')), b'')
        self.assertEqual(seen, [support.GZIP_BODY])

    def test_stacked_gzip_goes_through_the_clients_method(self):
        # The gzip stream that the codings after it leave, and whatever the
        # method gives to the codings before it.
        c = self.client()
        seen = []

        def stand_in(body):
            seen.append(body)
            return CrawlSpan.GzipDeflate(c, body)
        c.GzipDeflate = stand_in
        cases = [('/gzip-br', 'br', lambda body: gzip.GzipFile(fileobj=Stream(body)).read()),
                 ('/zstd-gzip', 'zstd', lambda body: body == support.gzip_compress(
                     support.ZSTD_BODY) and TEXT)]
        for path, coding, gunzip in cases:
            if coding not in DECODERS:
                continue
            del seen[:]
            self.assertEqual(c.GetWrapper(self.url(path)), TEXT, path)
            (body,) = seen
            self.assertEqual(gunzip(body), TEXT, path)
        if 'zstd' in DECODERS:
            # What the next decoder cannot take leaves the call, as zlib's
            # refusal of its type does.
            c.GzipDeflate = lambda body: 5
            exc = call_error(c.GetWrapper, self.url('/zstd-gzip'))
            self.assertIs(exc[0], TypeError)
            self.assertEqual(support.module_entry(exc), 'Crawlspan.CrawlSpan.GetWrapper')
            c.GzipDeflate = lambda body: support.ZSTD_BODY[:-3]
            self.assertEqual(c.GetWrapper(self.url('/zstd-gzip')), 'Error')

    def test_the_error_behind_an_undecodable_body(self):
        # (path, the codings it needs, GetError()'s class and text)
        cases = [('/br-bad', ['br'], ValueError, 'br: the stream is corrupt (PADDING_1)'),
                 ('/zstd-bad', ['zstd'], ValueError,
                  'zstd: the stream is corrupt (Unknown frame descriptor)'),
                 ('/br-truncated', ['br'], ValueError, 'br: the stream is cut short'),
                 ('/zstd-truncated', ['zstd'], ValueError, 'zstd: the stream is cut short'),
                 # br decoded: a gzip stream, which is no zstd frame.
                 ('/gzip-br?enc=zstd,%20br', ['br', 'zstd'], ValueError,
                  'zstd: the stream is corrupt (Unknown frame descriptor)'),
                 # gzip decoded: text, which brotli reads as a stream that
                 # goes on past its end.
                 ('/gzip?enc=br,%20gzip', ['br'], ValueError, 'br: the stream is cut short'),
                 ('/gzip-bad', [], host_gzip_error(b'this is not gzip data at all\n'), None),
                 ('/deflate-bad', [], zlib.error, None)]
        for path, codings, error, text in cases:
            if not all(coding in DECODERS for coding in codings):
                continue
            c = self.client()
            self.assertEqual(c.GetWrapper(self.url(path)), 'Error', path)
            self.assertEqual(c.GetStatus(), 200, path)
            self.assertIs(type(c.GetError()), error, path)
            if text is not None:
                self.assertEqual(str(c.GetError()), text, path)
            self.assertEqual(c.GetWrapper(self.url('/br' if codings else '/gzip')), TEXT)
            self.assertIsNone(c.GetError())

    def test_a_profile_asks_for_what_the_client_decodes(self):
        # The browsers' own codings, less those the build lacks (Safari's
        # have no zstd); a server that chooses by them sends a page the
        # client decodes.
        for name, own in [('chrome', 'gzip, deflate, br, zstd'),
                          ('firefox', 'gzip, deflate, br, zstd'), ('safari', 'gzip, deflate, br')]:
            expected = [coding for coding in own.split(', ') if coding in DECODERS]
            c = self.client()
            c.SetBrowserProfile(name)
            self.srv.reset()
            self.assertEqual(c.GetWrapper(self.url('/negotiate')), TEXT, name)
            (req,) = self.srv.requests
            self.assertEqual(req.header('Accept-Encoding'), ', '.join(expected), name)
            chosen = [coding for coding, _ in support.NEGOTIATED if coding in expected][0]
            self.assertEqual(c.GetResponseHeader('Content-Encoding'), chosen, name)

    def test_failing_read(self):
        url = self.url('/page?id=1')
        for coding in ('gzip', 'deflate', 'br', 'zstd', 'zstd, gzip', 'gzip, br', None):
            for verb in ('GET', 'POST'):
                c = self.client(debug=True)
                lost = FailingRead(IOError('connection lost while reading'), url=url,
                                   headers=[('Content-Encoding', coding)] if coding else ())
                c.opener = CannedOpener(lost)
                with support.temp_cwd(), support.capture_stdout():
                    if verb == 'GET':
                        result = c.GetWrapper(url)
                    else:
                        result = c.PostWrapper(url, 'a=1')
                    files = debug_files()
                self.assertEqual(result, 'Error', (coding, verb))
                if coding is None or not coding.endswith('gzip'):
                    # No stream: what the call tells is the read's error.
                    self.assertEqual(str(c.GetError()), 'connection lost while reading')
                if coding is None or not all(c in DECODERS for c in coding.split(', ')):
                    # Nothing to decode (or a coding the build leaves as
                    # received): "Error" is the page that is logged.
                    self.assertTrue(files[LATEST].endswith(b'\n\nError'))
                else:
                    self.assertIsNone(files, (coding, verb))

    def test_a_coding_value_that_cannot_be_examined_propagates(self):
        url = self.url('/page?id=1')
        response = CannedResponse(b'body', [('Content-Encoding', UnstrippableStr('gzip'))], url)
        c = self.client()
        c.opener = CannedOpener(response)
        self.assertRaises(Boom, c.GetWrapper, url)


# ---------------------------------------------------------------------------
# The log text of the request cycle

class LogTextTest(support.BaseCase):

    def logged(self, c, call):
        """Run call in a fresh working directory with stdout captured;
        return (result, files, [log texts handed to LogSource])."""
        texts = []

        def recording_log(src):
            texts.append(src)
            return CrawlSpan.LogSource(c, src)
        c.LogSource = recording_log
        with support.temp_cwd(), support.capture_stdout():
            result = call()
            files = debug_files()
        return result, files, texts

    def assert_logged(self, files, texts, text, label=None):
        self.assertEqual(len(texts), 1, label)
        self.assertIs(type(texts[0]), support.bytes_type, label)
        self.assertEqual(texts[0], text, label)
        self.assertEqual(files.pop(LATEST), text, label)
        self.assertEqual(list(files.values()), [text], label)

    def test_a_piece_that_cannot_be_made_text_ends_the_log(self):
        # (URL, page the canned response reads)
        cases = [(StrlessUrl(), 'canned page'), (support.CANNED_URL, RaisingStr())]
        for url, body in cases:
            response = CannedResponse(body)
            response.geturl = lambda: 1 / 0        # GetCurrPage answers 0
            c = self.client(debug=True)
            c.opener = CannedOpener(response)
            with support.temp_cwd(), support.capture_stdout():
                self.assertRaises(Boom, c.GetWrapper, url, None)
                self.assertFalse(os.path.exists(DEBUG_DIR))

    def test_trace_lines_of_a_unicode_url_on_a_file_console(self):
        # The fragment never goes on the wire, so the call works without
        # debug mode; its trace line is written as UTF-8 like the log on 2.7,
        # and as print writes it to a text file on 3.
        url = u'%s#caf\xe9' % self.url('/echo')
        shown = url if PY3 else url.encode('utf-8')
        calls = [('GET', lambda c: c.GetWrapper(url)),
                 ('POST', lambda c: c.PostWrapper(url, 'a=1'))]
        for verb, call in calls:
            c = self.client(debug=True)
            with support.temp_cwd():
                saved = sys.stdout
                if PY3:
                    console = open('console.txt', 'w+', encoding='utf-8')
                else:
                    console = open('console.txt', 'w+')
                sys.stdout = console
                try:
                    result = call(c)
                finally:
                    sys.stdout = saved
                console.seek(0)
                self.assertEqual(console.read(), 'CrawlSpan: %s %s\n' % (verb, shown), verb)
                console.close()
            self.assertTrue(result.startswith(to_bytes(verb + ' /echo')), verb)

    def test_get_and_post_texts(self):
        final = self.url('/page?id=3')
        redirect = self.url('/redirect?to=' + urllib.quote('/page?id=3', ''))
        post_url = self.url('/post-echo')
        cases = [
            ('GET', redirect, None, final, support.page_body(3), None),
            ('GET', self.url('/gzip'), None, self.url('/gzip'), TEXT, None),
            ('POST', post_url, {'q': 'a b&c'}, post_url, None, b'q=a+b%26c'),
            ('POST', post_url, 'x=1&y=2', post_url, None, b'x=1&y=2'),
            ('POST', redirect, 'z=9', final, support.page_body(3), b'z=9'),
            ('POST', post_url, b'x=\xc3\xa9\x00', post_url, None, b'x=\xc3\xa9\x00'),
            ('POST', post_url, bytearray(b'x=1'), post_url, None, b'x=1'),
        ]
        for verb, url, data, curr, page, sent in cases:
            label = (verb, url, data)
            self.srv.reset()
            c = self.client(debug=True)
            if verb == 'GET':
                result, files, texts = self.logged(c, lambda: c.GetWrapper(url))
                text = log_text('GET/SentURL: %s\nCurrURL: %s\n\n' % (url, curr), result)
            else:
                result, files, texts = self.logged(c, lambda: c.PostWrapper(url, data))
                text = log_text('POST/SentURL: %s\nCurrURL: %s\nPostData: ' % (url, curr),
                                sent, '\n\n', result)
                self.assertEqual(self.srv.requests[0].body, sent, label)
            if page is None:
                self.assertTrue(result.startswith(b'POST /post-echo\n'), label)
                self.assertTrue(result.endswith(b'\n\n' + sent), label)
            else:
                self.assertEqual(result, page, label)
            self.assert_logged(files, texts, text, label)

    def test_pieces_that_are_not_byte_strings(self):
        page_url = self.url('/page?id=7')
        page = support.page_body(7)
        u_url = support.text_type(page_url) + u'#caf\xe9'
        post_url = self.url('/post-echo')

        def zero_page(c):
            c.GetCurrPage = lambda: 0

        def standin(c):
            c.opener = PageOpener(page_url)

        def gzip_none(c):
            c.GzipDeflate = lambda body: None

        # (label, setup, call, result, log text, data the stand-in opener saw)
        cases = [
            ('GetCurrPage 0', zero_page, lambda c: c.GetWrapper(page_url), page,
             log_text('GET/SentURL: %s\nCurrURL: 0\n\n' % page_url, page), None),
            ('POST GetCurrPage 0', zero_page, lambda c: c.PostWrapper(page_url, 'a=1'),
             page, log_text('POST/SentURL: %s\nCurrURL: 0\nPostData: a=1\n\n' % page_url, page),
             None),
            ('unicode URL', None, lambda c: c.GetWrapper(u_url), page,
             log_text('GET/SentURL: %s\nCurrURL: %s\n\n' % (u_url, u_url), page), None),
            ('ASCII unicode URL', None,
             lambda c: c.GetWrapper(support.text_type(page_url)), page,
             log_text('GET/SentURL: %s\nCurrURL: %s\n\n' % (page_url, page_url), page), None),
            ('page None', gzip_none, lambda c: c.GetWrapper(self.url('/gzip')), None,
             log_text('GET/SentURL: %s\nCurrURL: %s\n\nNone' % ((self.url('/gzip'),) * 2)),
             None),
            ('post data 5', standin, lambda c: c.PostWrapper(post_url, 5), page,
             log_text('POST/SentURL: %s\nCurrURL: %s\nPostData: 5\n\n' % (post_url, page_url),
                      page), [5]),
            # A str is sent as its UTF-8 on 3, and goes to the request
            # object as it is on 2.7.
            ('unicode post data', standin,
             lambda c: c.PostWrapper(u_url, u'q=caf\xe9'), page,
             log_text('POST/SentURL: %s\nCurrURL: %s\nPostData: ' % (u_url, page_url),
                      b'q=caf\xc3\xa9\n\n', page),
             [b'q=caf\xc3\xa9'] if PY3 else [u'q=caf\xe9']),
        ]
        for label, setup, call, expected, text, sent in cases:
            c = self.client(debug=True)
            if setup:
                setup(c)
            result, files, texts = self.logged(c, lambda: call(c))
            self.assertEqual(result, expected, label)
            self.assert_logged(files, texts, text, label)
            if sent is not None:
                self.assertEqual([r.data for r in c.opener.sent], sent, label)

        # No post data makes the request a GET; the page is its echo.
        c = self.client(debug=True)
        result, files, texts = self.logged(c, lambda: c.PostWrapper(post_url, None))
        self.assertEqual(self.srv.requests[-1].method, 'GET')
        self.assertTrue(result.startswith(b'GET /post-echo\n'), result)
        self.assert_logged(files, texts, log_text(
            'POST/SentURL: %s\nCurrURL: %s\nPostData: None\n\n' % (post_url, post_url),
            result))

    def test_log_errors_propagate(self):
        for verb in ('GetWrapper', 'PostWrapper'):
            c = self.client(debug=True)
            args = (self.url('/page?id=2'),) + (('a=1',) if verb == 'PostWrapper' else ())
            self.srv.reset()
            with support.temp_cwd(), support.capture_stdout():
                open(DEBUG_DIR, 'w').close()
                exc = call_error(getattr(c, verb), *args)
                self.assertEqual(os.listdir('.'), [DEBUG_DIR])
            self.assertIsNotNone(exc, verb)
            self.assertIs(exc[0], os_error(IOError, errno.ENOTDIR), verb)
            self.assertEqual(exc[1].errno, errno.ENOTDIR)
            self.assertEqual(entry_names(exc), ['Crawlspan.CrawlSpan.' + verb,
                                                'Crawlspan.CrawlSpan.LogSource'])
            self.assertEqual(self.srv.count('/page'), 1)
            self.assertEqual(c.GetCurrPage(), self.url('/page?id=2'))

    def test_no_log_with_debug_off(self):
        c = self.client(debug=False)
        c.LogSource = lambda src: self.fail('logged with debug off')
        with support.temp_cwd() as cwd:
            self.assertEqual(c.GetWrapper(self.url('/page?id=1')), support.page_body(1))
            self.assertEqual(c.PostWrapper(self.url('/page'), {'a': '1'}),
                             support.page_body(0))
            self.assertEqual(os.listdir(cwd), [])


if __name__ == '__main__':
    unittest.main()
