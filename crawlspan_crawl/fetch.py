"""The fetch child: one process, one client.  It reads jobs on its
standard input, fetches each, finds the page's links, writes the page file,
and answers on its standard output.

Everything the crawl asks of a client beyond its GET is here, in one place
(Fetcher): redirects left to the crawl, which judges every hop
(SetMaxRedirects, GetRedirects); a cap on what a call reads of a body
(SetMaxBytes); the page limit as the deadline of the whole call
(SetRequestTimeout).  The module does all three itself; the child's own
tap on the host's responses (ResponseTap) keeps what the crawl records of
them: the first bytes of a robots.txt, the exchanges for the WARC files."""

import errno
import os
import signal
import socket
import sys
import tempfile
import threading
import time
import traceback
import zlib

from . import sitemaps
from .compat import PY3, httplib, queue, urljoin, urlsplit
from .errors import CrawlError
from .folder import SafeDir
from .links import directives_of, extract
from .output import PAGES_DIR, page_name, peak_memory
from .replies import TIMEOUT_ERROR, error_text, is_error_answer
from .urls import Scope
from .messages import read_msg, write_msg
from .warc import WarcWriter


# The error statuses that are worth another attempt; any other ends a page.
RETRY_STATUSES = (408, 425, 429, 500, 502, 503, 504)
REDIRECT_STATUSES = (301, 302, 303, 307, 308)
# robots.txt: the part of it that counts (of one read whole, or, past the
# byte cap, of what was read), and the redirects followed to it (and to a
# sitemap) inside one fetch.
ROBOTS_MAX_BYTES = 500 * 1024
SUPPORT_HOPS = 5
F_SETPIPE_SZ = 1031                     # Linux
# The sites a client keeps connections to at most: past them it lets go of
# all it keeps (the module keeps one idle connection a site, unbounded).
KEPT_SITES = 256
OWNER_POLL = 0.25                       # seconds between two looks for the owner


def parse_profile(text):
    """"name[/platform]" as (name, platform or None)."""
    name, _, platform = (text or '').partition('/')
    return name.strip().lower(), (platform.strip().lower() or None)


def new_client(Crawlspan, settings):
    """A client outside debug mode with the crawl's settings: attempts and
    timeout, browser profile and user agent, kept connections, the retry
    policy."""
    saved, sys.argv = sys.argv, sys.argv[:1]    # no "debug=1": no page log
    try:
        client = Crawlspan.CrawlSpan()
    finally:
        sys.argv = saved
    name, platform = settings['profile']
    client.SetBrowserProfile(name, platform)
    if settings.get('user_agent'):
        client.SetHeader('User-Agent', settings['user_agent'])
    if settings.get('proxy'):
        host, _, port = settings['proxy'].rpartition(':')
        client.SetProxy(host, port)
    client.SetTimeout(settings['attempts'], settings['timeout'])
    client.SetKeepAlive(True)
    client.SetRetryPolicy(RETRY_STATUSES, settings['backoff'],
                          settings['retry_after'])
    return client


def user_agent_of(Crawlspan, settings):
    """The User-Agent the crawl's clients send."""
    return new_client(Crawlspan, settings).HeaderData.get('User-Agent') or ''


class PreviousPage(object):
    """For one request, `page` is the client's previous page: the request
    then carries the client's own automatic referer for it.  The client
    names the page without its user:password@ and fragment, sends none from
    an https page to an http URL, and judges that again on every redirect
    hop (a referer given in the call would go as given on every hop)."""

    def __init__(self, client, page):
        self.client, self.page = client, page

    def __enter__(self):
        # The client asks its GetCurrPage for the previous page.
        self.client.GetCurrPage = lambda: self.page
        return self

    def __exit__(self, *exc):
        del self.client.GetCurrPage


def get_page(client, job):
    """GetWrapper for the job: a seed (and robots.txt) with no referer, a
    link or a redirect's target with the page the link was found on as the
    previous page."""
    if job['source'] is None:
        return client.GetWrapper(job['url'], None)
    with PreviousPage(client, job['source']):
        return client.GetWrapper(job['url'])


# ---------------------------------------------------------------------------
# What the crawl asks of the client beyond its GET

class ResponseTap(object):
    """The host's HTTP responses in this process, seen as the module reads
    them.  With `keep` set for a call, the first `keep` bytes of its body
    as decoded (Prefix): what counts of a robots.txt longer than the byte
    cap, whose call then gives no page.  With `recording`
    (--warc), each exchange of a call as it went over the wire (Exchange:
    the request as sent, the answer as received), for the WARC records.
    The cap itself, the deadline and the redirects are the module's."""

    def __init__(self, recording=False):
        self.recording = recording
        self.start(None, 0)

    def install(self):
        cls = httplib.HTTPResponse
        begin, read = cls.begin, cls.read
        tap = self

        def tapped_begin(resp):
            if tap.recording and tap.exchanges and \
                    tap.exchanges[-1].response is None:
                exchange = tap.exchanges[-1]
                exchange.response = Recorder(tap.cap)
                resp.fp = RecordedFile(resp.fp, exchange.response)
            begin(resp)
            if tap.keep:
                tap.prefix = Prefix(tap.keep, resp.getheader('Content-Encoding'))

        def tapped_read(resp, amt=None):
            data = read(resp, amt)
            if tap.prefix is not None:
                tap.prefix.add(data)
            return data
        cls.begin = tapped_begin
        cls.read = tapped_read
        if self.recording:
            self.install_requests(httplib.HTTPConnection)

    def install_requests(self, cls):
        putrequest, send = cls.putrequest, cls.send
        tap = self

        def tapped_putrequest(conn, method, url, *args, **kw):
            tap.exchanges.append(Exchange(conn, url))
            return putrequest(conn, method, url, *args, **kw)

        def tapped_send(conn, data):
            result = send(conn, data)
            if tap.exchanges and isinstance(data, bytes) and \
                    not data.startswith(b'CONNECT '):
                tap.exchanges[-1].sent(conn, data)
            return result
        cls.putrequest = tapped_putrequest
        cls.send = tapped_send

    def start(self, cap, keep):
        """Before a call: the cap it reads a body up to (what a recorded
        answer holds at most) and the bytes of its body to keep."""
        self.cap, self.keep = cap, keep
        self.prefix = None
        self.exchanges = []

    def kept_bytes(self):
        """The first `keep` bytes of the last answer's body, or b''."""
        return self.prefix.value() if self.prefix is not None else b''


class Prefix(object):
    """The first `size` bytes of a body as decoded: gzip and deflate (zlib
    or raw, as the module reads it) decoded no further than that, a body
    in another coding not kept."""

    def __init__(self, size, coding):
        self.room = size
        self.parts = []
        self.coding = (coding or '').strip().lower()
        self.decoder = None
        if self.coding in ('gzip', 'x-gzip'):
            self.decoder = zlib.decompressobj(16 + zlib.MAX_WBITS)
        elif self.coding == 'deflate':
            self.decoder = zlib.decompressobj()
        elif self.coding not in ('', 'identity'):
            self.room = 0
        self.started = False

    def add(self, data):
        if self.room <= 0 or not data:
            return
        first, self.started = not self.started, True
        if self.decoder is None:
            self.take(data)
            return
        try:
            self.take(self.decoder.decompress(data, self.room))
        except zlib.error:
            if self.coding == 'deflate' and first:
                # Not a zlib stream: a raw deflate one.
                self.coding = 'raw deflate'
                self.decoder = zlib.decompressobj(-zlib.MAX_WBITS)
                self.started = False
                return self.add(data)
            self.room = 0               # the module will say the page is bad

    def take(self, out):
        out = out[:self.room]
        self.parts.append(out)
        self.room -= len(out)

    def value(self):
        return b''.join(self.parts)


class Recorder(object):
    """The bytes of an answer as received, in memory up to a megabyte and
    in a temporary file beyond, up to `cap` (and a head's worth) at most."""

    def __init__(self, cap):
        self.file = tempfile.SpooledTemporaryFile(1 << 20)
        self.room = (cap or 1 << 62) + (1 << 16)
        self.size = 0

    def add(self, data):
        if data and self.size < self.room:
            data = data[:self.room - self.size]
            self.file.write(data)
            self.size += len(data)

    def value(self):
        self.file.seek(0)
        return self.file.read()

    def close(self):
        self.file.close()


class RecordedFile(object):
    """A response's socket file, its reads recorded."""

    def __init__(self, fp, recorder):
        self._fp = fp
        self._recorder = recorder

    def readline(self, *args):
        data = self._fp.readline(*args)
        self._recorder.add(data)
        return data

    def read(self, *args):
        data = self._fp.read(*args)
        self._recorder.add(data)
        return data

    def read1(self, *args):
        data = self._fp.read1(*args)
        self._recorder.add(data)
        return data

    def readinto(self, buf):
        n = self._fp.readinto(buf)
        if n:
            self._recorder.add(bytes(memoryview(buf)[:n]))
        return n

    def __getattr__(self, name):
        return getattr(self._fp, name)


class Exchange(object):
    """One request of a call and its answer, as they went over the wire:
    the target, the peer's address, the bytes sent, the answer's
    Recorder."""

    def __init__(self, conn, target):
        https = isinstance(conn, getattr(httplib, 'HTTPSConnection', ()))
        scheme = 'https' if https else 'http'
        if target.startswith(('http://', 'https://')):
            self.url = target           # through a proxy
        else:
            host = getattr(conn, '_tunnel_host', None) or conn.host
            port = getattr(conn, '_tunnel_port', None) if host != conn.host \
                else conn.port
            host = host if ':' not in host else '[%s]' % host
            if port and port != (443 if https else 80):
                host = '%s:%d' % (host, port)
            self.url = '%s://%s%s' % (scheme, host, target)
        self.request = []
        self.ip = None
        self.response = None
        self.when = time.time()

    def sent(self, conn, data):
        self.request.append(data)
        if self.ip is None:
            try:
                self.ip = conn.sock.getpeername()[0]
            except (AttributeError, socket.error, IndexError):
                pass


class Call(object):
    """What one call gave: the page (or "Error", or 0), status, error,
    attempts, the address that answered, a redirect's target, the hops
    followed, and whether the byte cap or the deadline ended it."""
    __slots__ = ('page', 'status', 'error', 'attempts', 'answered',
                 'location', 'hops', 'too_big', 'deadline', 'exchanges')


class Fetcher(object):
    """One client and the bounds the crawl sets on its calls: the page
    limit as the deadline of each call, --timeout as each wait's bound
    (SetRequestTimeout); per call, the redirects it follows
    (SetMaxRedirects) and the bytes it reads of a body (SetMaxBytes)."""

    def __init__(self, Crawlspan, settings):
        self.client = new_client(Crawlspan, settings)
        self.client.SetRequestTimeout(connect=settings['timeout'],
                                      read=settings['timeout'],
                                      total=settings['page_limit'])
        self.tap = ResponseTap(recording=bool(settings.get('warc')))
        self.tap.install()
        self.sites = set()

    def get(self, job, follow, cap, keep=0):
        """GetWrapper for the job, following at most `follow` redirects and
        reading at most `cap` bytes of a body (keeping the first `keep`
        decoded)."""
        client = self.client
        self.bound_kept(job['url'])
        client.SetMaxRedirects(follow)
        client.SetMaxBytes(cap)
        self.tap.start(cap, keep)
        call = Call()
        raised = None
        try:
            call.page = get_page(client, job)
        except Exception as exc:
            call.page, raised = None, exc
        call.status, call.error, call.attempts = (
            client.GetStatus(), client.GetError(), client.GetAttempts())
        if raised is not None:
            call.error = raised
        message = str(call.error or '')
        call.too_big = isinstance(call.error, ValueError) and \
            message.startswith('body larger than')
        call.deadline = isinstance(call.error, socket.timeout) and \
            message.startswith("the call's deadline")
        call.exchanges = self.tap.exchanges
        call.answered, call.location = self.answer_of(job, call)
        call.hops = list(client.GetRedirects() or ())
        return call

    def bound_kept(self, url):
        """Lets go of the connections the client keeps once they are to more
        than KEPT_SITES sites, so that a worker of a crawl of many sites
        holds a bounded number of descriptors (and the servers too)."""
        site = url.split('/', 3)[2] if url.count('/') >= 2 else url
        if site in self.sites:
            return
        if len(self.sites) >= KEPT_SITES:
            self.client.SetKeepAlive(False)
            self.client.SetKeepAlive(True)
            self.sites.clear()
        self.sites.add(site)

    def answer_of(self, job, call):
        """(the address that answered, a redirect's target or None)."""
        client = self.client
        location = None
        if isinstance(call.page, bytes) or is_error_answer(call.page):
            # The accessors answer for the response just read; after a
            # failed call they would answer for an earlier page.
            answered = client.GetCurrPage()
            answered = answered if answered != 0 else None
            if call.status in REDIRECT_STATUSES:
                try:
                    location = client.GetResponseHeader('Location')
                except Exception:
                    location = None
        else:
            # An error status: the address that answered it, after the
            # redirects followed.
            answered = getattr(call.error, 'filename', None) or None
            headers = getattr(call.error, 'headers', None)
            if call.status in REDIRECT_STATUSES and headers is not None:
                try:
                    location = headers.get('Location')
                except Exception:
                    location = None
        if location:
            try:
                location = urljoin(answered or job['url'], location.strip())
            except ValueError:
                location = None
        return answered, location

    def header(self, name):
        """A header of the answer just read, or None."""
        try:
            value = self.client.GetResponseHeader(name)
        except Exception:
            return None
        return value or None

    def composed_exchange(self, job, call):
        """An Exchange made of what the client says of its last call, for
        a module that no longer reads through the host's HTTP classes: the
        request of its header table, the answer of its last response's
        headers and the page as decoded."""
        client = self.client
        parts = urlsplit(job['url'])
        exchange = Exchange.__new__(Exchange)
        exchange.url, exchange.ip, exchange.when = job['url'], None, time.time()
        head = ['GET %s HTTP/1.1' % (parts.path + ('?' + parts.query
                                                  if parts.query else '')),
                'Host: %s' % parts.netloc]
        head += ['%s: %s' % item for item in dict(client.HeaderData).items()]
        exchange.request = [('\r\n'.join(head) + '\r\n\r\n').encode('latin-1')]
        body = call.page if isinstance(call.page, bytes) else b''
        lines = ['HTTP/1.1 %s' % (call.status or 0)]
        response = getattr(client, 'HTTPresp', None)
        for name, value in getattr(getattr(response, 'headers', None),
                                   'items', lambda: [])():
            if name.lower() not in ('content-encoding', 'transfer-encoding',
                                    'content-length'):
                lines.append('%s: %s' % (name, value))
        lines.append('Content-Length: %d' % len(body))
        exchange.response = Recorder(None)
        exchange.response.add(('\r\n'.join(lines) + '\r\n\r\n').encode('latin-1')
                              + body)
        return exchange


def content_length(value):
    """A Content-Length header's number of bytes, or 0 without one."""
    try:
        return max(0, int(value))
    except (TypeError, ValueError):
        return 0


def new_reply(job, start):
    return {'url': job['url'], 'started': start, 'final_url': None,
            'result': 'failed', 'status': None, 'error': None,
            'attempts': None, 'content_type': None, 'bytes': 0,
            'links': [], 'sites': [], 'links_dropped': 0, 'file': None,
            'location': None}


def fetch_one(fetcher, job, max_bytes):
    """Fetches job['url'] (a page, or with job['kind'] a robots.txt or a
    sitemap, whose redirects are followed here).  Returns (reply, body):
    the reply message and the body (None when there is none to keep)."""
    start = time.time()
    reply = new_reply(job, start)
    kind = job.get('kind', 'page')
    robots = kind == 'robots'
    call = fetcher.get(job, 0 if kind == 'page' else SUPPORT_HOPS, max_bytes,
                       ROBOTS_MAX_BYTES if robots else 0)
    reply['status'], reply['attempts'] = call.status, call.attempts
    reply['final_url'] = call.answered
    error = call.error
    body = None
    if call.too_big:
        reply['result'] = 'too_big'
        reply['bytes'] = content_length(fetcher.header('Content-Length'))
        error = 'larger than %d bytes: not read further' % max_bytes
        if robots:
            body = fetcher.tap.kept_bytes() or None
    elif call.deadline:
        # The page limit struck, as the owner's kill reports it.
        reply.update(result='timeout', status=None, attempts=None,
                     final_url=None)
        error = TIMEOUT_ERROR
    elif call.location is not None:
        reply['result'] = 'redirect'
        reply['location'] = call.location
        error = None
    elif is_error_answer(call.page) and (PY3 or error is not None):
        reply['result'] = 'error'
    elif isinstance(call.page, bytes):  # (on 2.7 a page "Error" with no error)
        reply['result'] = 'page'
        body = call.page
        reply['bytes'] = len(body)
        if robots:
            body = body[:ROBOTS_MAX_BYTES]
        error = None
    elif error is None:
        error = RuntimeError('no attempt was made')
    if reply['result'] in ('page', 'error'):
        reply['content_type'] = fetcher.header('Content-Type')
        reply['robots_tag'] = fetcher.header('X-Robots-Tag')
    reply['error'] = error if isinstance(error, str) else error_text(error)
    if call.hops and reply['final_url'] is None and not call.deadline:
        reply['final_url'] = call.hops[-1][1]
    reply['seconds'] = time.time() - start
    if fetcher.tap.recording:
        reply['exchanges'] = call.exchanges
        if not call.exchanges and call.status is not None:
            reply['exchanges'] = [fetcher.composed_exchange(job, call)]
    return reply, body


class Archive(object):
    """The WARC files of one fetch child (warc/crawl-<time>-<pid>-N.warc.gz):
    every exchange of every fetch, as it went over the wire."""

    def __init__(self, settings):
        folder = SafeDir.open(settings['path'],
                              identity=tuple(settings['identity']))
        prefix = 'crawl-%s-%d' % (time.strftime('%Y%m%d%H%M%S',
                                                time.gmtime()), os.getpid())
        self.writer = WarcWriter(folder, prefix, settings['size'],
                                 settings['info'])

    def write(self, exchanges, reply):
        for i, exchange in enumerate(exchanges):
            if exchange.response is None:
                continue                # nothing came back
            response = exchange.response.value()
            exchange.response.close()
            last = i == len(exchanges) - 1
            self.writer.write_exchange(
                exchange.url, b''.join(exchange.request), response,
                exchange.when, exchange.ip,
                truncated='length' if last and reply['result'] == 'too_big'
                else None)


def scoped(job, found, settings):
    """The links of a page that the crawl follows (its seed's scope, its
    depth), sorted out here to spare the owner the work: (links, sites)."""
    scope = settings.get('scope')
    if scope is None or job.get('key') is None:
        return found.links, found.sites
    if job.get('depth', 0) + 1 > settings['max_depth']:
        return [], []
    allows, key = scope.allows, job['key']
    kept = [(link, site) for link, site in zip(found.links, found.sites)
            if allows(link, site, key)]
    return [k[0] for k in kept], [k[1] for k in kept]


def finish_reply(job, reply, body, pages, settings, archive=None):
    """What is done with an answer after its request: its exchanges into
    the WARC files (`archive`); a page's links found (at most
    settings['max_links'] of them; none, with the robots directives
    honoured, from a page that says nofollow), the page written into
    `pages` (a SafeDir; not a page that says noindex) or, without one, sent
    along with the reply (reply['body_len']); a sitemap's URLs read.  The
    body to send, or None."""
    reply['peak'] = peak_memory()
    exchanges = reply.pop('exchanges', None)
    if archive is not None and exchanges:
        archive.write(exchanges, reply)
    header = reply.pop('robots_tag', None)
    kind = job.get('kind', 'page')
    if kind == 'sitemap':
        if body is not None:
            index, urls = sitemaps.parse(body, settings['max_bytes'])
            reply['sitemap'] = {'index': index,
                                'urls': urls[:sitemaps.MAX_URLS]}
        return None
    if body is None:
        return None
    if kind == 'page':
        honour = settings.get('honour_meta', True)
        token = settings.get('token') or ''
        found = extract(body, reply['final_url'] or job['url'],
                        reply['content_type'], settings['max_links'], token,
                        directives_of(header, token), honour)
        reply['links'], reply['sites'] = scoped(job, found, settings)
        reply['links_found'] = len(found.links)
        reply['links_dropped'] = found.links_dropped
        reply['nofollow_links'] = found.nofollow_links
        reply['directives'] = found.directives
        reply['canonical'] = found.canonical
        if honour and 'noindex' in found.directives:
            return None
        if pages is not None:
            name = page_name(job['url'], reply['content_type'])
            try:
                pages.write_whole(name, body)
                reply['file'] = PAGES_DIR + '/' + name
            except (IOError, OSError) as exc:
                reply['result'] = 'failed'
                reply['error'] = 'page file: ' + error_text(exc)
            return None
    reply['body_len'] = len(body)
    return body


def die_with_parent(parent_pid, pdeathsig):
    """Ends this process when its owner goes: within a quarter second when
    the owner process ends, whichever of its threads started this one (a
    Dask worker's task thread, say); with `pdeathsig`, at once when the
    thread that started it ends (Linux's parent-death signal: for crawl.py,
    whose main thread starts the children)."""
    if pdeathsig:
        try:
            import ctypes
            libc = ctypes.CDLL(None, use_errno=True)
            libc.prctl(1, signal.SIGKILL)   # PR_SET_PDEATHSIG
        except Exception:
            pass
    if os.getppid() != parent_pid:
        os._exit(1)

    def watch():
        while True:
            time.sleep(OWNER_POLL)
            if os.getppid() != parent_pid:
                os._exit(1)
    thread = threading.Thread(target=watch, name='owner-watch')
    thread.daemon = True
    thread.start()


def child_main(parent_pid, pdeathsig):
    """The fetch child's loop: its settings, then jobs, in on stdin, replies
    out on stdout.  The protocol keeps the two descriptors; the module's
    console lines and anything else printed go to stderr."""
    die_with_parent(parent_pid, pdeathsig)
    signal.signal(signal.SIGINT, signal.SIG_IGN)    # the owner handles Ctrl-C
    proto_in, proto_out = os.dup(0), os.dup(1)
    devnull = os.open(os.devnull, os.O_RDONLY)
    os.dup2(devnull, 0)
    os.dup2(2, 1)
    try:
        import fcntl
        fcntl.fcntl(proto_out, F_SETPIPE_SZ, 1 << 20)
    except (ImportError, IOError, OSError):
        pass
    settings = read_msg(proto_in)
    if settings is None:
        return 0
    try:
        import Crawlspan
        fetcher = Fetcher(Crawlspan, settings)
        pages = archive = None
        if settings.get('pages'):
            path, identity = settings['pages']
            pages = SafeDir.open(path, identity=tuple(identity))
        if settings.get('warc'):
            archive = Archive(settings['warc'])
        if settings.get('scope_options'):
            settings['scope'] = Scope(*settings['scope_options'])
    except (ImportError, CrawlError, AttributeError, ValueError) as exc:
        write_msg(proto_out, {'fatal': error_text(exc)})
        return 1
    write_msg(proto_out, {'ready': os.getpid(), 'module': Crawlspan.__file__})
    # A page's links are found, its file written and its reply sent by a
    # thread of their own, while the next request (which waits on its socket
    # without the interpreter lock) is on its way: in job order, one page at
    # a time behind the request.
    finished = queue.Queue(1)

    def finisher():
        while True:
            item = finished.get()
            if item is None:
                return
            job, reply, body = item
            try:
                body = finish_reply(job, reply, body, pages, settings, archive)
                write_msg(proto_out, reply, body)
            except OSError as exc:
                if exc.errno == errno.EPIPE:
                    os._exit(0)
                raise
            except BaseException:
                traceback.print_exc()
                os._exit(1)
    thread = threading.Thread(target=finisher, name='finisher')
    thread.daemon = True
    thread.start()
    while True:
        job = read_msg(proto_in)
        if job is None:
            finished.put(None)
            thread.join()
            return 0
        reply, body = fetch_one(fetcher, job, settings['max_bytes'])
        finished.put((job, reply, body))
