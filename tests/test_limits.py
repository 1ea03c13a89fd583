"""The bounds of a client's calls: SetRequestTimeout (the set-up of a
connection, each wait, the whole call against a server that drips),
SetMaxBytes (a long chunked body, a gzip bomb, a long Content-Length, the
memory a call holds) and GetToFile (the file made as the page log makes
its files, a planted link, a disk that fills, the progress callback).

No test waits on a clock: a server that would hold a call longer than its
bound records when it lets go, and the test checks that the call ended
first."""

import errno
import os
import socket
import ssl
import sys
import threading
import unittest
import zlib

import support
from support import PY3, capture_stdout, gzip_compress

support.trust_test_ca()

# The seconds a server holds a call that a bound should end long before.
HOLD = 20

DEADLINE = 1.5
DEADLINE_TEXT = "the call's deadline of 1.5 s passed"


def dripping(where, finished):
    """A route that drips its answer a byte every 0.2 s for HOLD seconds:
    its status line and headers (`where` 'headers') or its body ('body');
    `finished` is set when it has written it all."""
    body = b'x' * int(HOLD / 0.2)
    head = ('HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n'
            'Content-Length: %d\r\n\r\n' % len(body)).encode('ascii')

    def route(h, req):
        try:
            if where == 'body':
                h.write(head)
                data = body
            else:
                data = head + body
            for i in range(len(data)):
                if not h.sleep(0.2):
                    return
                h.write(data[i:i + 1])
        finally:
            finished.set()
    return route


def stalling(finished, head=True):
    """A route that sends its headers and part of its body (or nothing,
    without `head`), then waits HOLD seconds; `finished` set after."""
    def route(h, req):
        try:
            if head:
                h.write('HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\n0123456789')
            h.wfile.flush()
            h.sleep(HOLD)
        finally:
            finished.set()
    return route


def chunked(total, piece=64 * 1024, gzipped=False):
    """A route that sends `total` bytes of 'a' as a chunked HTTP/1.1 body,
    piece by piece (gzip-compressed as one stream with `gzipped`)."""
    def route(h, req):
        h.close_connection = 1
        extra = 'Content-Encoding: gzip\r\n' if gzipped else ''
        h.write('HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n%s'
                'Connection: close\r\n\r\n' % extra)
        block = b'a' * piece
        squeeze = zlib.compressobj(9, zlib.DEFLATED, 31) if gzipped else None
        sent = 0
        try:
            while sent < total:
                data = block[:min(piece, total - sent)]
                sent += len(data)
                if squeeze:
                    data = squeeze.compress(data)
                    if sent >= total:
                        data += squeeze.flush()
                if data:
                    h.wfile.write(('%x\r\n' % len(data)).encode('ascii') + data + b'\r\n')
            h.wfile.write(b'0\r\n\r\n')
        except socket.error:
            pass    # the client stopped reading: what a cap does
    return route


def long_content_length(released):
    """A route that announces 1 GB, sends a few bytes and waits HOLD
    seconds for the client to go away; `released` set after."""
    def route(h, req):
        try:
            h.write('HTTP/1.0 200 OK\r\nContent-Length: 1000000000\r\n\r\nabc')
            h.wfile.flush()
            h.sleep(HOLD)
        finally:
            released.set()
    return route


def gzip_bomb(size):
    """A gzip stream of `size` zero bytes (about a thousandth of that)."""
    squeeze = zlib.compressobj(9, zlib.DEFLATED, 31)
    block = b'\0' * (1 << 20)
    parts = [squeeze.compress(block) for _ in range(size >> 20)]
    return b''.join(parts) + squeeze.flush()


class LimitsCase(support.BaseCase):

    def setUp(self):
        support.BaseCase.setUp(self)
        saved = socket.getdefaulttimeout()
        self.addCleanup(socket.setdefaulttimeout, saved)

    def bounded(self, keep_alive=False, **bounds):
        c = self.client()
        c.SetTimeout(1, 30)
        if keep_alive:
            c.SetKeepAlive(True)
        c.SetRequestTimeout(**bounds)
        # (The client's bounds alone count from here.)
        socket.setdefaulttimeout(None)
        return c

    def event_route(self, path, factory, *args):
        finished = threading.Event()
        self.add_route(path, factory(*args + (finished,)) if args else factory(finished))
        return finished

    def assertTimedOut(self, error):
        """A timeout of the host's, itself or as a URLError's reason (on
        2.7 a handshake's is an SSLError that says so)."""
        reason = getattr(error, 'reason', error)
        if not PY3 and isinstance(reason, ssl.SSLError):
            self.assertIn('timed out', str(reason))
            return
        self.assertIsInstance(reason, socket.timeout, repr(error))


class DeadlineTest(LimitsCase):

    def test_a_dripping_server_cannot_stretch_the_deadline(self):
        for where in ('headers', 'body'):
            for keep_alive in (False, True):
                finished = threading.Event()
                self.add_route('/drip-' + where, dripping(where, finished))
                c = self.bounded(keep_alive, read=5, total=DEADLINE)
                self.assertEqual(c.GetWrapper(self.url('/drip-' + where)), 0)
                self.assertFalse(finished.is_set(), 'the call waited for the whole drip')
                error = c.GetError()
                self.assertIsInstance(error, socket.timeout)
                self.assertEqual(str(error), DEADLINE_TEXT)
                self.assertEqual(c.GetStatus(), 200 if where == 'body' else None)

    def test_the_deadline_spans_redirects_and_retries(self):
        finished = threading.Event()
        self.add_route('/drip-body', dripping('body', finished))
        c = self.bounded(total=DEADLINE)
        c.NumOfAttempts = 5
        self.assertEqual(c.GetWrapper(self.url('/redirect?to=/drip-body')), 0)
        self.assertFalse(finished.is_set())
        self.assertEqual(str(c.GetError()), DEADLINE_TEXT)
        self.assertEqual(c.GetAttempts(), 1)
        self.assertEqual(self.srv.count('/drip-body'), 1)
        # A retry policy's wait is no longer than what the call has left:
        # the call ends before the wait it asks for would have.
        c.SetRetryPolicy(backoff=HOLD)
        waited = threading.Timer(HOLD, lambda: None)
        waited.start()
        self.addCleanup(waited.cancel)
        self.assertEqual(c.GetWrapper(self.url('/status?code=503')), 0)
        self.assertTrue(waited.is_alive(), 'the call waited the whole backoff')
        self.assertEqual(str(c.GetError()), DEADLINE_TEXT)
        self.assertEqual(c.GetAttempts(), 1)
        self.assertEqual(c.GetStatus(), 503)

    def test_the_process_default_timeout_no_longer_counts(self):
        for keep_alive in (False, True):
            c = self.bounded(keep_alive, total=HOLD)
            socket.setdefaulttimeout(0.01)
            self.assertEqual(c.GetWrapper(self.url('/slow?secs=0.3')), b'slow')
            self.assertIsNone(c.GetError())
            # All three None: the process-wide timeout again.
            c.SetRequestTimeout()
            self.assertEqual(c.GetWrapper(self.url('/slow?secs=0.3')), 0)
            self.assertTimedOut(c.GetError())

    def test_pages_within_bounds(self):
        # Read through the module's reader: plain and TLS sockets, kept or
        # not, a body by its length, chunked, or up to the close.
        tls = support.TLSFixtureServer().start()
        self.addCleanup(tls.stop)
        self.add_route('/chunked', chunked(200000, piece=30000))
        tls.route('/chunked', chunked(200000, piece=30000))
        plain = self.client()
        for server in (self.srv, tls):
            for keep_alive in (False, True):
                c = self.bounded(keep_alive, connect=10, read=10, total=HOLD)
                for path in ('/page?id=5', '/big?size=70000&gzip=1', '/chunked', '/http10'):
                    url = server.url(path)
                    self.assertEqual(c.GetWrapper(url), plain.GetWrapper(url),
                                     (url, keep_alive))
                    self.assertIsNone(c.GetError(), (url, keep_alive))

    def test_connect_bounds_the_set_up(self):
        backlog = support.FullBacklog()
        self.addCleanup(backlog.close)
        silent = support.SilentListener(HOLD)
        self.addCleanup(silent.close)
        proxy = support.RecordingProxy().start()
        self.addCleanup(proxy.stop)
        tls_url = silent.url('/', 'https', support.TLS_HOST)
        cases = [('a listener that never accepts', backlog.url(), False),
                 ('a TLS server that never answers', tls_url, False),
                 ('the same through a proxy tunnel', tls_url, True)]
        for label, url, proxied in cases:
            c = self.bounded(connect=0.5)
            if proxied:
                c.SetProxy(support.HOST, str(proxy.port))
            self.assertEqual(c.GetWrapper(url), 0)
            self.assertTimedOut(c.GetError())
            self.assertFalse(silent.released.is_set(), 'the listener let the call go')
        self.assertEqual(silent.accepted, 2)
        self.assertEqual(len(proxy.connects()), 1)

    def test_read_bounds_each_wait(self):
        for head, answer in ((True, 'Error'), (False, 0)):
            finished = threading.Event()
            self.add_route('/stall', stalling(finished, head))
            c = self.bounded(read=0.5)
            result = c.GetWrapper(self.url('/stall'))
            self.assertEqual(result, answer if answer == 0 else support.native(answer))
            self.assertFalse(finished.is_set())
            self.assertTimedOut(c.GetError())

    def test_bad_bounds_are_refused(self):
        c = self.client()
        cases = [({'connect': -1}, ValueError), ({'read': 0}, ValueError),
                 ({'total': float('nan')}, ValueError), ({'total': float('inf')}, ValueError),
                 ({'connect': True}, TypeError), ({'read': '5'}, TypeError),
                 ({'total': [1]}, TypeError)]
        for kwargs, error in cases:
            with capture_stdout() as out:
                self.assertRaises(error, c.SetRequestTimeout, **kwargs)
            self.assertEqual(out.value, '')
        for n, error in [(-1, ValueError), (True, TypeError), (1.5, TypeError), ('9', TypeError)]:
            self.assertRaises(error, c.SetMaxBytes, n)
        # Nothing was set: the client still uses the host's handlers.
        names = [h.__class__.__name__ for h in c.opener.handlers]
        self.assertNotIn('CrawlSpanHTTPHandler', names)

    def test_debug_lines_and_the_chain(self):
        c = self.client(debug=True)
        with capture_stdout() as out:
            self.assertIs(c.SetRequestTimeout(connect=2, total=7.5), True)
            self.assertIs(c.SetMaxBytes(1000), True)
            self.assertIs(c.SetMaxBytes(None), True)
            c.wDebug = False
            c.SetRequestTimeout()
        self.assertEqual(out.value.splitlines(), [
            'CrawlSpan: Request timeout: connect 2 / read None / total 7.5.',
            'CrawlSpan: Max bytes: 1000.', 'CrawlSpan: Max bytes: None.'])
        names = [h.__class__.__name__ for h in c.opener.handlers]
        self.assertNotIn('CrawlSpanHTTPHandler', names)
        c.SetRequestTimeout(read=1)
        names = [h.__class__.__name__ for h in c.opener.handlers]
        self.assertIn('CrawlSpanHTTPHandler', names)


class CapTest(LimitsCase):

    def capped(self, n):
        c = self.client()
        c.SetTimeout(1, 30)
        c.SetMaxBytes(n)
        return c

    def test_bodies_past_the_cap(self):
        released = threading.Event()
        self.add_route('/chunked', chunked(4 << 20))
        self.add_route('/bomb', lambda h, req: h.send_simple(
            200, self.bomb, [('Content-Encoding', 'gzip')]))
        self.add_route('/long', long_content_length(released))
        self.bomb = gzip_bomb(64 << 20)
        cases = ['/chunked', '/bomb', '/long', '/big?size=100001', '/big?size=300000&gzip=1']
        for path in cases:
            c = self.capped(100000)
            self.assertEqual(c.GetWrapper(self.url(path)), 0)
            self.assertEqual(c.GetStatus(), 200)
            error = c.GetError()
            self.assertIsInstance(error, ValueError)
            self.assertEqual(str(error), 'body larger than 100000 bytes')
            self.assertEqual(c.GetAttempts(), 1)
        self.assertFalse(released.is_set(), 'the long body was read')

    def test_bodies_within_the_cap_are_the_pages(self):
        # A cap decodes as a call without one does, every coding and stack.
        paths = ['/big?size=100000', '/big?size=99999&gzip=1', '/gzip', '/deflate',
                 '/deflate-raw', '/gzip-empty', '/page?id=3']
        paths += [p for p, coding in (('/br', 'br'), ('/zstd', 'zstd'), ('/gzip-br', 'br'),
                                       ('/zstd-gzip', 'zstd'))
                  if coding in support.load_module().DECODERS]
        plain = self.client()
        for path in paths:
            c = self.capped(100000)
            self.assertEqual(c.GetWrapper(self.url(path)), plain.GetWrapper(self.url(path)))
            self.assertIsNone(c.GetError())
        for path in ('/gzip-bad', '/gzip-truncated', '/br-bad'):
            c = self.capped(100000)
            self.assertEqual(c.GetWrapper(self.url(path)), support.native('Error'))
            self.assertIsInstance(c.GetError(), ValueError)

    def test_memory_stays_within_the_cap(self):
        # Each body a child reads: its peak memory grows by the cap and a
        # piece, not by the body (200 MB here).
        code = MEMORY_CHILD % {'build': support.BUILD_DIR}
        rc, out, err = support.run_python(code, timeout=240)
        self.assertEqual(rc, 0, err)
        growth = dict(line.split() for line in out.splitlines())
        for what, kb in growth.items():
            self.assertLess(int(kb), 60 * 1024, '%s grew the peak by %s kB' % (what, kb))
        self.assertEqual(sorted(growth), ['bomb', 'chunked', 'to-file'])


MEMORY_CHILD = r'''
import os, sys, tempfile
import support
from test_limits import chunked, gzip_bomb
Crawlspan = support.load_module()

def peak_kb():
    with open('/proc/self/status') as f:
        for line in f:
            if line.startswith('VmHWM:'):
                return int(line.split()[1])

srv = support.FixtureServer().start()
bomb = gzip_bomb(200 << 20)
srv.route('/bomb', lambda h, req: h.send_simple(200, bomb, [('Content-Encoding', 'gzip')]))
srv.route('/chunked', chunked(200 << 20, gzipped=True))
c = Crawlspan.CrawlSpan()
c.SetTimeout(1, 60)
c.GetWrapper(srv.url('/page'))
c.SetMaxBytes(8 << 20)
folder = tempfile.mkdtemp()
for what, call in (('bomb', lambda: c.GetWrapper(srv.url('/bomb'))),
                   ('chunked', lambda: c.GetWrapper(srv.url('/chunked')))):
    before = peak_kb()
    assert call() == 0, c.GetError()
    print('%%s %%d' %% (what, peak_kb() - before))
c.SetMaxBytes(None)
before = peak_kb()
written = c.GetToFile(srv.url('/chunked'), os.path.join(folder, 'body'))
assert written == 200 << 20, (written, c.GetError())
print('to-file %%d' %% (peak_kb() - before))
os.remove(os.path.join(folder, 'body'))
os.rmdir(folder)
srv.stop()
'''


class GetToFileTest(LimitsCase):

    def setUp(self):
        LimitsCase.setUp(self)
        cwd = support.temp_cwd()
        self.folder = cwd.__enter__()
        self.addCleanup(cwd.__exit__, None, None, None)
        self.path = os.path.join(self.folder, 'page.bin')

    def leftovers(self):
        return sorted(n for n in os.listdir(self.folder) if n.endswith('.tmp'))

    def plant_old_file(self):
        with open(self.path, 'wb') as f:
            f.write(b'old file')

    def assertOldFileKept(self):
        with open(self.path, 'rb') as f:
            self.assertEqual(f.read(), b'old file')
        self.assertEqual(self.leftovers(), [])

    def test_the_body_replaces_the_file(self):
        self.plant_old_file()
        c = self.client()
        c.GetWrapper(self.url('/page?id=1'))
        written = c.GetToFile(self.url('/big?size=200000&gzip=1'), self.path)
        self.assertEqual(written, 200000)
        with open(self.path, 'rb') as f:
            self.assertEqual(f.read(), support.big_body(200000, False))
        self.assertEqual(os.stat(self.path).st_mode & 0o777, 0o600)
        self.assertEqual(self.leftovers(), [])
        self.assertIsNone(c.GetError())
        # GetWrapper's referer, and the page it leaves for the next one.
        self.assertEqual(self.srv.requests[-1].header('Referer'), self.url('/page?id=1'))
        self.assertEqual(c.GetCurrPage(), self.url('/big?size=200000&gzip=1'))
        # A name alone goes into the working folder.
        self.assertEqual(c.GetToFile(self.url('/gzip'), 'plain.txt'), len(support.GZIP_TEXT))
        with open(os.path.join(self.folder, 'plain.txt'), 'rb') as f:
            self.assertEqual(f.read(), support.GZIP_TEXT)

    def test_a_failed_call_leaves_the_old_file(self):
        released = threading.Event()
        self.add_route('/long', long_content_length(released))
        self.plant_old_file()
        c = self.client()
        c.SetTimeout(2, 30)
        c.SetMaxBytes(1000)
        cases = [('/status?code=404', 404, support.urllib2.HTTPError),
                 ('/long', 200, ValueError), ('/gzip-bad', 200, ValueError)]
        for path, status, error in cases:
            self.assertEqual(c.GetToFile(self.url(path), self.path), 0)
            self.assertEqual(c.GetStatus(), status)
            self.assertIsInstance(c.GetError(), error)
            self.assertOldFileKept()

    def test_a_planted_link_is_refused(self):
        target = os.path.join(self.folder, 'target')
        with open(target, 'wb') as f:
            f.write(b'not yours')
        os.symlink(target, self.path)
        os.mkdir(os.path.join(self.folder, 'real'))
        os.symlink(os.path.join(self.folder, 'real'), os.path.join(self.folder, 'linked'))
        c = self.client()
        for path in (self.path, os.path.join(self.folder, 'linked', 'page.bin')):
            self.assertEqual(c.GetToFile(self.url('/page?id=2'), path), 0)
            self.assertEqual(c.GetError().errno, errno.ELOOP)
            with open(target, 'rb') as f:
                self.assertEqual(f.read(), b'not yours')
            self.assertTrue(os.path.islink(self.path))
            self.assertEqual(self.leftovers(), [])
            self.assertEqual(os.listdir(os.path.join(self.folder, 'real')), [])

    def test_a_disk_that_fills(self):
        # A file size limit in a child: writes past it fail with EFBIG.
        self.plant_old_file()
        code = FULL_DISK_CHILD % {'url': self.url('/big?size=3000000'), 'path': self.path}
        rc, out, err = support.run_python(code)
        self.assertEqual(rc, 0, err)
        self.assertEqual(out.split(), ['0', str(errno.EFBIG)])
        self.assertOldFileKept()

    def test_progress(self):
        self.add_route('/chunked', chunked(300000, piece=50000))
        calls = []
        c = self.client()
        for path, total in (('/big?size=300000', 300000), ('/chunked', None)):
            del calls[:]
            written = c.GetToFile(self.url(path), self.path,
                                  progress=lambda done, of: calls.append((done, of)))
            self.assertEqual(written, 300000)
            self.assertEqual(calls[-1], (300000, total))
            self.assertEqual([of for _, of in calls], [total] * len(calls))
            self.assertEqual([done for done, _ in calls], sorted(set(d for d, _ in calls)))

        class Stop(Exception):
            pass

        def stop(done, of):
            raise Stop(done)
        self.plant_old_file()
        with self.assertRaises(Stop):
            c.GetToFile(self.url('/big?size=300000'), self.path, progress=stop)
        self.assertOldFileKept()
        self.assertRaises(TypeError, c.GetToFile, self.url('/page'), self.path, '', 'no')
        self.assertRaises(TypeError, c.GetToFile, self.url('/page'), 42)

    def test_debug_line(self):
        c = self.client(debug=True)
        with capture_stdout() as out:
            c.GetToFile(self.url('/page?id=4'), 'page.html')
        self.assertEqual(out.value.splitlines()[0],
                         'CrawlSpan: GET %s > page.html' % self.url('/page?id=4'))
        # The page log does not take the body.
        self.assertFalse(os.path.exists('CrawlSpan_debug'))


FULL_DISK_CHILD = r'''
import resource
import support
Crawlspan = support.load_module()
resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20))
c = Crawlspan.CrawlSpan()
print(c.GetToFile(%(url)r, %(path)r))
print(c.GetError().errno)
'''


if __name__ == '__main__':
    unittest.main()
