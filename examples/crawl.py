"""A crawler for one machine: same-site link following over a pool of worker
processes, each holding one Crawlspan client.

    PYTHONPATH=build python examples/crawl.py --out DIR [--depth N]
        [--workers N] [--delay S] [--page-limit S] [--attempts N]
        [--timeout S] [--seeds FILE] SEED_URL...

Runs on Python 2.7 and 3.x with the standard library only.  From each seed
it follows the links (a/area href, frame/iframe src) that lead to the same
site as that seed (same scheme, host and port) down to --depth links from
the seed, and fetches every URL once.  It writes

    DIR/results.jsonl   one JSON object per URL: url, final_url, result
                        ("page", "error" for the "Error" result, "failed"
                        for 0, "timeout" when the page limit struck),
                        bytes, seconds, started (a time.time() value), depth,
                        status, content_type, file (under DIR), links (how
                        many the page had), and error where there is one
    DIR/pages/          the page bodies, named by a hash of the URL

and a progress line on stderr.

Why processes: the socket timeout and the installed opener are settings of
the whole process, and a client is used by one thread at a time, so every
worker process holds one client of its own.  Why a page limit: the socket
timeout bounds each wait for data, not a whole request, so a server that
drips its answer a byte at a time holds a client for as long as it likes.
The parent gives every page --page-limit seconds of wall-clock time; a
worker that overruns is killed, the URL is reported as "timeout", and a new
worker takes its place.

Politeness: with --delay S > 0 a site (host and port) gets one request at a
time, and successive requests to it start at least S seconds apart.  With
--delay 0 the workers fetch from one site at once.

The worker side (the fetch child, the link parser, the page names) is also
what examples/crawl_dask.py runs on its cluster.
"""

import argparse
import codecs
import collections
import errno
import hashlib
import json
import os
import re
import select
import struct
import subprocess
import sys
import time

try:                                    # Python 3
    from html.parser import HTMLParser
    from urllib.parse import urldefrag, urljoin, urlsplit, urlunsplit
    import pickle
except ImportError:                     # Python 2.7
    from HTMLParser import HTMLParser
    from urlparse import urldefrag, urljoin, urlsplit, urlunsplit
    import cPickle as pickle

PY3 = sys.version_info[0] >= 3
THIS_FILE = os.path.abspath(__file__)
if THIS_FILE.endswith(('.pyc', '.pyo')):
    THIS_FILE = THIS_FILE[:-1]

DEFAULT_PORTS = {'http': 80, 'https': 443}
RESULTS = ('page', 'error', 'failed', 'timeout')


# ---------------------------------------------------------------------------
# URLs

def ascii_url(url):
    """The URL with every byte outside printable ASCII %-escaped (text as
    UTF-8), as a browser sends a link written with spaces or accents."""
    if not isinstance(url, bytes):
        url = url.encode('utf-8')
    return ''.join(chr(b) if 32 < b < 127 else '%%%02X' % b
                   for b in bytearray(url))


def normalize(url):
    """The URL without its fragment, %-escaped to ASCII, scheme and host in
    lower case and an empty path as "/"; None when it is not an http(s) URL
    with a host."""
    try:
        url = urldefrag(ascii_url(url.strip()))[0]
        parts = urlsplit(url)
        scheme = parts.scheme.lower()
        if scheme not in DEFAULT_PORTS or not parts.hostname:
            return None
        parts.port                      # a bad port raises ValueError here
    except (ValueError, AttributeError):
        return None
    netloc = parts.netloc
    if '@' not in netloc:
        netloc = netloc.lower()
    return urlunsplit((scheme, netloc, parts.path or '/', parts.query, ''))


def origin(url):
    """(scheme, host, port) of a normalized URL: what "same site" compares."""
    parts = urlsplit(url)
    return (parts.scheme, parts.hostname,
            parts.port or DEFAULT_PORTS[parts.scheme])


def site_key(url):
    """host:port, the unit of the politeness delay."""
    scheme, host, port = origin(url)
    return '%s:%d' % (host, port)


def page_name(url, content_type):
    """The page file's name: a hash of the URL (never a piece of the URL
    itself) and a suffix after the content type."""
    digest = hashlib.sha1(url.encode('utf-8')).hexdigest()
    ctype = (content_type or '').split(';')[0].strip().lower()
    if ctype in ('text/html', 'application/xhtml+xml', ''):
        suffix = '.html'
    elif ctype.startswith('text/'):
        suffix = '.txt'
    else:
        suffix = '.bin'
    return digest + suffix


# ---------------------------------------------------------------------------
# Links

class LinkParser(HTMLParser):
    """Collects a/area href, frame/iframe src and the base href."""
    TAGS = {'a': 'href', 'area': 'href', 'frame': 'src', 'iframe': 'src'}

    def __init__(self):
        HTMLParser.__init__(self)
        self.links = []
        self.base = None

    def handle_starttag(self, tag, attrs):
        if tag == 'base' and self.base is None:
            self.base = dict(attrs).get('href')
            return
        name = self.TAGS.get(tag)
        if name:
            value = dict(attrs).get(name)
            if value:
                self.links.append(value)

    handle_startendtag = handle_starttag


def charset_of(content_type):
    match = re.search(r'charset\s*=\s*"?([\w.:-]+)', content_type or '', re.I)
    if match:
        try:
            return codecs.lookup(match.group(1)).name
        except LookupError:
            pass
    return 'utf-8'


def is_html(content_type):
    ctype = (content_type or '').split(';')[0].strip().lower()
    return ctype in ('', 'text/html', 'application/xhtml+xml')


def extract_links(body, page_url, content_type):
    """The absolute, normalized http(s) links of an HTML page, in page order,
    each once."""
    if not is_html(content_type):
        return []
    text = body.decode(charset_of(content_type), 'replace')
    parser = LinkParser()
    try:
        parser.feed(text)
        parser.close()
    except Exception:                   # malformed markup: keep what was found
        pass
    base = page_url
    if parser.base:
        base = urljoin(page_url, parser.base.strip())
    links, seen = [], set()
    for href in parser.links:
        url = normalize(urljoin(base, href.strip()))
        if url and url not in seen:
            seen.add(url)
            links.append(url)
    return links


# ---------------------------------------------------------------------------
# Messages between a fetch child and its owner: pickles with a length prefix

def write_msg(fd, obj):
    data = pickle.dumps(obj, 2)
    data = struct.pack('>I', len(data)) + data
    while data:
        data = data[os.write(fd, data):]


def read_exactly(fd, n):
    chunks = []
    while n:
        chunk = os.read(fd, min(n, 1 << 20))
        if not chunk:
            return None
        chunks.append(chunk)
        n -= len(chunk)
    return b''.join(chunks)


def read_msg(fd):
    """The next message, None at the end of the stream."""
    head = read_exactly(fd, 4)
    if head is None:
        return None
    data = read_exactly(fd, struct.unpack('>I', head)[0])
    return None if data is None else pickle.loads(data)


class MessageReader(object):
    """Splits what arrives on a pipe into messages, without blocking."""

    def __init__(self, fd):
        self.fd = fd
        self.buf = b''

    def read_available(self):
        """Reads what is there; returns (messages, at_end)."""
        try:
            chunk = os.read(self.fd, 1 << 20)
        except OSError as exc:
            if exc.errno in (errno.EAGAIN, errno.EINTR):
                return [], False
            chunk = b''
        self.buf += chunk
        messages = []
        while len(self.buf) >= 4:
            n = struct.unpack('>I', self.buf[:4])[0]
            if len(self.buf) < 4 + n:
                break
            messages.append(pickle.loads(self.buf[4:4 + n]))
            self.buf = self.buf[4 + n:]
        return messages, not chunk


# ---------------------------------------------------------------------------
# The fetch child: one process, one client

def classify(page):
    """"page", "error" or "failed" for what GetWrapper returned.  On 2.7 a
    page whose whole text is "Error" cannot be told from the error result."""
    if isinstance(page, int) and not isinstance(page, bool) and page == 0:
        return 'failed'
    if isinstance(page, str) and page == 'Error':
        return 'error'
    if isinstance(page, bytes):
        return 'page'
    return 'failed'                     # None or anything unexpected


def fetch_one(client, job):
    """Fetches job['url'] with job['referer'] (None: no referer) and answers
    the reply message."""
    start = time.time()
    reply = {'url': job['url'], 'started': start, 'final_url': None,
             'status': None, 'content_type': None, 'body': b'', 'links': [],
             'error': None}
    try:
        page = client.GetWrapper(job['url'], job['referer'])
    except Exception as exc:
        page = None
        reply['error'] = '%s: %s' % (type(exc).__name__, exc)
    reply['result'] = classify(page)
    if reply['result'] != 'failed':
        # The accessors answer for the response just read; after a failed
        # call they would answer for an earlier page.
        final = client.GetCurrPage()
        reply['final_url'] = final if final != 0 else None
        try:
            reply['status'] = client.HTTPresp.getcode()
            reply['content_type'] = client.GetResponseHeader('Content-Type')
        except Exception:
            pass
    if reply['result'] == 'page':
        reply['body'] = page
        try:
            reply['links'] = extract_links(
                page, reply['final_url'] or job['url'], reply['content_type'])
        except Exception as exc:
            reply['error'] = 'links: %s: %s' % (type(exc).__name__, exc)
    elif reply['result'] == 'failed' and reply['error'] is None:
        reply['error'] = 'every attempt failed'
    reply['seconds'] = time.time() - start
    return reply


def die_with_parent():
    """Linux: end this process when the thread that started it ends (the
    crawler's main thread)."""
    try:
        import ctypes
        import signal
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(1, signal.SIGKILL)   # PR_SET_PDEATHSIG
    except Exception:
        pass


def child_main(attempts, timeout, with_parent):
    """The fetch child's loop: jobs in on stdin, replies out on stdout.  The
    protocol keeps the two descriptors; the module's console lines and
    anything else printed go to stderr."""
    if with_parent:
        die_with_parent()
    import signal
    signal.signal(signal.SIGINT, signal.SIG_IGN)    # the owner handles Ctrl-C
    proto_in, proto_out = os.dup(0), os.dup(1)
    devnull = os.open(os.devnull, os.O_RDONLY)
    os.dup2(devnull, 0)
    os.dup2(2, 1)
    try:
        import Crawlspan
    except ImportError as exc:
        write_msg(proto_out, {'fatal': 'cannot import Crawlspan: %s' % exc})
        return 1
    sys.argv = sys.argv[:1]             # no "debug=1": no page log
    client = Crawlspan.CrawlSpan()
    client.SetTimeout(attempts, timeout)
    write_msg(proto_out, {'ready': os.getpid(), 'module': Crawlspan.__file__})
    while True:
        job = read_msg(proto_in)
        if job is None:
            return 0
        try:
            write_msg(proto_out, fetch_one(client, job))
        except OSError as exc:
            if exc.errno == errno.EPIPE:
                return 0
            raise


def child_env():
    """The environment of a fetch child: this process's module path, so that
    it imports the same Crawlspan."""
    env = dict(os.environ)
    path = [p for p in sys.path if p and os.path.isdir(p)]
    if env.get('PYTHONPATH'):
        path.append(env['PYTHONPATH'])
    env['PYTHONPATH'] = os.pathsep.join(path)
    return env


class FetchProcess(object):
    """The owner's side of one fetch child, started at the first job and
    again after it was killed."""

    def __init__(self, attempts, timeout, die_with_parent=False):
        self.attempts = attempts
        self.timeout = timeout
        self.die_with_parent = die_with_parent
        self.proc = None
        self.job = None                 # the job in progress
        self.started = None             # when it was sent

    def start(self):
        self.proc = subprocess.Popen(
            [sys.executable, THIS_FILE, '--fetch-child',
             str(self.attempts), repr(float(self.timeout)),
             '1' if self.die_with_parent else '0'],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=child_env(),
            close_fds=True)
        self.in_fd = self.proc.stdout.fileno()
        self.out_fd = self.proc.stdin.fileno()
        self.reader = MessageReader(self.in_fd)
        hello = read_msg(self.in_fd)
        if not hello or 'ready' not in hello:
            self.kill()
            raise SystemExit('crawl: the fetch worker did not start: %s'
                             % (hello or {}).get('fatal', 'no answer'))
        self.pid = hello['ready']

    def send(self, job):
        if self.proc is not None and self.proc.poll() is not None:
            self._close()               # ended while idle
        if self.proc is None:
            self.start()
        self.job, self.started = job, time.time()
        write_msg(self.out_fd, job)

    def fileno(self):
        return self.in_fd

    def take(self):
        """After the pipe became readable: the reply, None while it is still
        arriving.  A child that died gives a "failed" reply."""
        messages, at_end = self.reader.read_available()
        if messages:
            return self._done(messages[0])
        if at_end:
            code = self.proc.wait()
            self._close()
            return self._done(self.stopped_reply(
                'failed', 'the worker ended (status %s)' % code))
        return None

    def overran(self, limit, now=None):
        return self.job is not None and \
            (now or time.time()) - self.started > limit

    def kill_for_timeout(self):
        """Kills the stuck child; the "timeout" reply of its job."""
        self.kill()
        return self._done(self.stopped_reply(
            'timeout', 'no answer within the page limit'))

    def stopped_reply(self, result, error):
        return {'url': self.job['url'], 'started': self.started,
                'final_url': None, 'status': None,
                'content_type': None, 'body': b'', 'links': [],
                'result': result, 'error': error,
                'seconds': time.time() - self.started}

    def fetch(self, job, limit):
        """One job to its end, in the caller's thread."""
        self.send(job)
        while True:
            left = self.started + limit - time.time()
            if left <= 0:
                return self.kill_for_timeout()
            if select.select([self.in_fd], [], [], left)[0]:
                reply = self.take()
                if reply is not None:
                    return reply

    def _done(self, reply):
        reply['job'] = self.job
        self.job = self.started = None
        return reply

    def kill(self):
        if self.proc is not None:
            try:
                self.proc.kill()
            except OSError:
                pass
            self.proc.wait()
            self._close()

    def stop(self):
        """Ends an idle child by closing its input."""
        if self.proc is not None:
            self.proc.stdin.close()
            deadline = time.time() + 5
            while self.proc.poll() is None and time.time() < deadline:
                time.sleep(0.02)
            self.kill()

    def _close(self):
        for f in (self.proc.stdin, self.proc.stdout):
            try:
                f.close()
            except (IOError, OSError):
                pass
        self.proc = None


# ---------------------------------------------------------------------------
# The crawl: frontier, politeness, output

class Frontier(object):
    """The URLs still to fetch, queued per site, each URL once."""

    def __init__(self, max_depth):
        self.max_depth = max_depth
        self.seen = set()
        self.queues = collections.OrderedDict()   # site -> deque of jobs
        self.pending = 0

    def add(self, url, depth, referer, seed_origin):
        url = normalize(url)
        if url is None or url in self.seen or depth > self.max_depth:
            return False
        if seed_origin is None:
            seed_origin = origin(url)
        elif origin(url) != seed_origin:
            return False
        self.seen.add(url)
        job = {'url': url, 'referer': referer, 'depth': depth,
               'seed': seed_origin}
        self.queues.setdefault(site_key(url), collections.deque()).append(job)
        self.pending += 1
        return True

    def add_links(self, reply):
        """Queues the same-site links of a fetched page."""
        job = reply['job']
        final = reply['final_url'] and normalize(reply['final_url'])
        if final:
            self.seen.add(final)        # reached through a redirect: done
        for link in reply['links']:
            self.add(link, job['depth'] + 1, reply['final_url'] or job['url'],
                     job['seed'])

    def sites(self):
        """Sites with queued URLs, in turn."""
        return [s for s, q in self.queues.items() if q]

    def take(self, site, n=1):
        queue = self.queues[site]
        jobs = [queue.popleft() for _ in range(min(n, len(queue)))]
        self.pending -= len(jobs)
        # Let the next site go first next time.
        self.queues.pop(site)
        if queue:
            self.queues[site] = queue
        return jobs


class Output(object):
    """DIR/results.jsonl and DIR/pages/, plus the tallies."""

    def __init__(self, out_dir):
        self.dir = out_dir
        self.pages_dir = os.path.join(out_dir, 'pages')
        if not os.path.isdir(self.pages_dir):
            os.makedirs(self.pages_dir)
        self.results = open(os.path.join(out_dir, 'results.jsonl'), 'w')
        self.counts = dict((r, 0) for r in RESULTS)
        self.start = time.time()

    def record(self, reply):
        job = reply['job']
        entry = collections.OrderedDict([
            ('url', job['url']), ('final_url', reply['final_url']),
            ('result', reply['result']), ('bytes', len(reply['body'])),
            ('seconds', round(reply['seconds'], 3)),
            ('started', reply['started']), ('depth', job['depth']),
            ('status', reply['status']),
            ('content_type', reply['content_type']),
            ('file', None), ('links', len(reply['links']))])
        if reply['error']:
            entry['error'] = reply['error']
        if reply['result'] == 'page':
            name = page_name(job['url'], reply['content_type'])
            with open(os.path.join(self.pages_dir, name), 'wb') as f:
                f.write(reply['body'])
            entry['file'] = 'pages/' + name
        try:
            line = json.dumps(entry)
        except UnicodeDecodeError:      # 2.7: header bytes that are not UTF-8
            line = json.dumps(entry, encoding='latin-1')
        self.results.write(line + '\n')
        self.results.flush()
        self.counts[reply['result']] += 1

    def done(self):
        return sum(self.counts.values())

    def progress(self, busy, queued):
        secs = max(time.time() - self.start, 1e-6)
        failed = self.done() - self.counts['page']
        return ('crawl: %d done (%d pages, %d not: %d error, %d failed, '
                '%d timeout), %d in flight, %d queued, %.1f pages/s'
                % (self.done(), self.counts['page'], failed,
                   self.counts['error'], self.counts['failed'],
                   self.counts['timeout'], busy, queued, self.done() / secs))

    def close(self):
        self.results.close()


class Progress(object):
    """The progress line on stderr: redrawn in place on a terminal, a line
    every few seconds otherwise."""

    def __init__(self, quiet=False):
        self.quiet = quiet
        self.tty = sys.stderr.isatty()
        self.every = 0.5 if self.tty else 5.0
        self.last = 0

    def show(self, text, final=False):
        now = time.time()
        if self.quiet or (not final and now - self.last < self.every):
            return
        self.last = now
        if self.tty:
            sys.stderr.write('\r' + text + ('\n' if final else '\x1b[K'))
        else:
            sys.stderr.write(text + '\n')
        sys.stderr.flush()

    def next_due(self):
        return self.last + self.every


def read_seeds(args):
    seeds = list(args.seed)
    if args.seeds:
        with open(args.seeds) as f:
            seeds.extend(line.strip() for line in f)
    return [s for s in seeds if s and not s.startswith('#')]


def crawl(seeds, out_dir, depth=2, workers=4, delay=1.0, page_limit=60.0,
          attempts=3, timeout=10.0, quiet=False):
    """Crawls from the seeds; returns the tallies of the results."""
    frontier = Frontier(depth)
    for seed in seeds:
        if not frontier.add(seed, 0, None, None):
            sys.stderr.write('crawl: skipping %r (not an http(s) URL, or '
                             'given twice)\n' % seed)
    output = Output(out_dir)
    progress = Progress(quiet)
    pool = [FetchProcess(attempts, timeout, die_with_parent=True)
            for _ in range(workers)]
    busy_sites = collections.Counter()
    next_start = {}                     # site -> earliest next start
    try:
        while frontier.pending or any(w.job for w in pool):
            now = time.time()
            # Hand work to idle workers, site by site.
            idle = [w for w in pool if w.job is None]
            for site in frontier.sites():
                if not idle:
                    break
                if delay > 0:
                    if busy_sites[site] or now < next_start.get(site, 0):
                        continue
                    jobs = frontier.take(site)
                else:
                    jobs = frontier.take(site, len(idle))
                for job in jobs:
                    idle.pop().send(job)
                    busy_sites[site] += 1
            # Wait for a reply, the next page limit, the next allowed start
            # or the next progress line, whichever comes first.
            busy = [w for w in pool if w.job is not None]
            wake = [w.started + page_limit for w in busy]
            if any(w.job is None for w in pool):
                wake.extend(next_start[s] for s in frontier.sites()
                            if s in next_start and not busy_sites[s])
            wake.append(progress.next_due())
            wait = max(0.0, min(wake) - time.time())
            ready = select.select(busy, [], [], wait)[0] if busy else \
                time.sleep(wait) or []
            replies = []
            for worker in ready:
                reply = worker.take()
                if reply is not None:
                    replies.append(reply)
            now = time.time()
            for worker in busy:
                if worker.overran(page_limit, now):
                    replies.append(worker.kill_for_timeout())
            for reply in replies:
                site = site_key(reply['job']['url'])
                busy_sites[site] -= 1
                # The next request to the site starts `delay` after this
                # one started (the worker's own clock reading).
                next_start[site] = reply['started'] + delay
                output.record(reply)
                if reply['result'] == 'page':
                    frontier.add_links(reply)
            busy_count = sum(1 for w in pool if w.job is not None)
            progress.show(output.progress(busy_count, frontier.pending))
        progress.show(output.progress(0, 0), final=True)
    finally:
        for worker in pool:
            if worker.job is not None:
                worker.kill()
            else:
                worker.stop()
        output.close()
    return output.counts


def parse_args(argv, description=None):
    parser = argparse.ArgumentParser(description=description or
                                     'Crawl same-site links from seed URLs.')
    parser.add_argument('seed', nargs='*', metavar='SEED_URL')
    parser.add_argument('--seeds', metavar='FILE',
                        help='a file of seed URLs, one a line')
    parser.add_argument('--out', required=True, metavar='DIR',
                        help='output folder: results.jsonl and pages/')
    parser.add_argument('--depth', type=int, default=2,
                        help='links to follow from a seed (default 2)')
    parser.add_argument('--workers', type=int, default=4,
                        help='worker processes (default 4)')
    parser.add_argument('--delay', type=float, default=1.0, metavar='S',
                        help='seconds between the starts of two requests '
                             'to one site; 0 lets workers share a site '
                             '(default 1)')
    parser.add_argument('--page-limit', type=float, default=60.0, metavar='S',
                        help='wall-clock seconds a page may take (default 60)')
    parser.add_argument('--attempts', type=int, default=3,
                        help="the client's attempts per page (default 3)")
    parser.add_argument('--timeout', type=float, default=10.0, metavar='S',
                        help='socket timeout of each wait (default 10)')
    parser.add_argument('--quiet', action='store_true',
                        help='no progress line')
    return parser


def check_args(parser, args):
    seeds = read_seeds(args)
    if not seeds:
        parser.error('no seed URL given')
    if args.workers < 1 or args.attempts < 1 or args.depth < 0:
        parser.error('--workers and --attempts must be at least 1, '
                     '--depth at least 0')
    if args.page_limit <= 0 or args.timeout <= 0 or args.delay < 0:
        parser.error('--page-limit and --timeout must be positive, '
                     '--delay not negative')
    return seeds


def main(argv):
    if argv[:1] == ['--fetch-child']:
        return child_main(int(argv[1]), float(argv[2]), argv[3] == '1')
    parser = parse_args(argv)
    args = parser.parse_args(argv)
    seeds = check_args(parser, args)
    try:
        counts = crawl(seeds, args.out, args.depth, args.workers, args.delay,
                       args.page_limit, args.attempts, args.timeout,
                       args.quiet)
    except KeyboardInterrupt:
        sys.stderr.write('\ncrawl: interrupted\n')
        return 130
    return 0 if counts['page'] else 1


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
