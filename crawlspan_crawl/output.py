"""What a crawl leaves in its folder (options.json, results.jsonl, crawl.db,
pages/, warc/), the tallies of a run, the progress line and the summary."""

import collections
import hashlib
import json
import os
import sys
import time

from .compat import native, string_types
from .errors import CrawlError
from .folder import SafeDir, write_all
from .frontier import DB_FILE, SEEN, url_hash
from .replies import RESULT_FIELDS, RESULTS, error_text, stopped_reply
from .urls import normalize_with_site
from .warc import default_info


OPTIONS_FILE = 'options.json'
RESULTS_FILE = 'results.jsonl'


FRONTIER_FILE = 'frontier.jsonl'


PAGES_DIR = 'pages'
WARC_DIR = 'warc'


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


def read_options(out_dir):
    """The options an earlier run of the crawl in `out_dir` stored ({} when
    there are none)."""
    if not os.path.lexists(out_dir):
        return {}
    folder = SafeDir.open(out_dir)
    try:
        data = folder.read_whole(OPTIONS_FILE)
    finally:
        folder.close()
    try:
        stored = json.loads(data.decode('utf-8')) if data is not None else {}
    except ValueError:
        stored = None
    if not isinstance(stored, dict):
        sys.stderr.write('crawl: %s is not what the crawl stored: the options '
                         'of this run only\n' % os.path.join(out_dir,
                                                             OPTIONS_FILE))
        return {}
    return dict((str(k), native_json(v)) for k, v in stored.items())


def native_json(value):
    """A value read back from JSON with its texts as native strs."""
    if isinstance(value, list):
        return [native(v) for v in value]
    return native(value)


class Output(object):
    """The crawl's folder, its files and the tallies of this run."""

    def __init__(self, out_dir, resume=False, warc=False, shared=None):
        """With `shared` (pages, warc), those two folders (SafeDirs) are
        used in place of the folder's own (a Dask shard's)."""
        self.dir = SafeDir.open(out_dir, create=True)
        held = [n for n in (RESULTS_FILE, FRONTIER_FILE, PAGES_DIR, DB_FILE,
                            WARC_DIR) if self.dir.lexists(n)]
        if held and not resume:
            raise CrawlError('%s holds the results of a crawl (%s): give '
                             '--resume to continue it, or another --out'
                             % (out_dir, ', '.join(held)))
        # What is there is checked before anything is made.
        self.pages = self.warc = None
        if PAGES_DIR in held:
            self.pages = SafeDir.open(PAGES_DIR, parent=self.dir)
        if WARC_DIR in held:
            self.warc = SafeDir.open(WARC_DIR, parent=self.dir)
        self.results_fd = None
        if RESULTS_FILE in held:
            self.results_fd = self.dir.open_file(RESULTS_FILE)
        if FRONTIER_FILE in held and DB_FILE not in held:
            self.dir.open_file(FRONTIER_FILE)   # (checked: read by resume())
        if shared is not None:
            self.pages, self.warc = shared
        if self.pages is None:
            self.pages = SafeDir.open(PAGES_DIR, create=True, parent=self.dir)
        if self.warc is None and warc:
            self.warc = SafeDir.open(WARC_DIR, create=True, parent=self.dir)
        if self.results_fd is None:
            self.results_fd = self.dir.open_file(RESULTS_FILE, create=True)
        self.size = os.fstat(self.results_fd).st_size
        self.pages.sweep()
        self.result_lines = []
        self.counts = dict((r, 0) for r in RESULTS)
        self.bytes = 0
        self.earlier = 0                # results of the runs before
        self.worker_peak_bytes = 0
        self.start = time.time()

    def store_options(self, options):
        """The options of this run, for the runs that resume it."""
        self.dir.write_whole(OPTIONS_FILE, (json.dumps(options, sort_keys=True)
                                            + '\n').encode('utf-8'))

    # Resume: what earlier runs left

    def resume(self, frontier):
        """Makes results.jsonl what the frontier knows of it: the lines of a
        round that the frontier did not commit (a run stopped between the
        two) cut off, each said on stderr when it is not a whole result
        line.  A folder of an older crawl, without the database, has its
        frontier.jsonl and results.jsonl read into it."""
        size = frontier.meta('results_size')
        if size is None:
            if self.size or self.dir.lexists(FRONTIER_FILE):
                self.migrate(frontier)
            return
        self.earlier = int(frontier.meta('results', 0))
        if self.size > size:
            for _ in self._lines(self.results_fd, RESULTS_FILE, result_line,
                                 start=size):
                pass
            os.ftruncate(self.results_fd, size)
            self.size = size

    def migrate(self, frontier):
        """The seen set and the frontier of a crawl of an older version,
        from its results.jsonl and frontier.jsonl."""
        entries = []
        for entry in self._lines(self.results_fd, RESULTS_FILE, result_line):
            self.earlier += 1
            url, site = normalize_with_site(native(entry['url']))
            if url is not None:
                entries.append((url, site, 0, None, None, 0))
        frontier.add(entries, SEEN)
        if self.dir.lexists(FRONTIER_FILE):
            fd = self.dir.open_file(FRONTIER_FILE)
            try:
                entries = []
                for item in self._lines(fd, FRONTIER_FILE, journal_line):
                    url, site = normalize_with_site(native(item[0]))
                    if url is not None:
                        source = url_hash(native(item[2])) if item[2] else None
                        entries.append((url, site, item[1], source,
                                        native(item[3]),
                                        item[4] if len(item) > 4 else 0))
                frontier.add(entries)
            finally:
                os.close(fd)
        self.size = os.fstat(self.results_fd).st_size

    def _lines(self, fd, name, shaped, start=0):
        """The whole lines of a file from `start`, read as a stream, that
        `shaped` takes for lines of the file (others are skipped with a
        warning); a torn last line (a run killed in the middle of writing
        it) is cut off the file."""
        os.lseek(fd, start, os.SEEK_SET)
        whole = start
        with os.fdopen(os.dup(fd), 'rb') as f:
            f.seek(start)
            for raw in f:
                if not raw.endswith(b'\n'):
                    break
                whole += len(raw)
                try:
                    entry = json.loads(raw.decode('utf-8'))
                except ValueError:
                    sys.stderr.write('crawl: %s: skipping a line that is not '
                                     'JSON\n' % name)
                    continue
                if shaped(entry):
                    yield entry
                else:
                    sys.stderr.write('crawl: %s: skipping a line of another '
                                     'shape\n' % name)
        if whole < os.fstat(fd).st_size:
            sys.stderr.write('crawl: %s: dropping a torn last line\n' % name)
            os.ftruncate(fd, whole)

    # This run

    def flush(self):
        """Appends the result lines made since the last flush, in one
        write (a line cut by a kill in the middle of it is cut off when the
        crawl resumes)."""
        if self.result_lines:
            data = ('\n'.join(self.result_lines) + '\n').encode('utf-8')
            del self.result_lines[:]    # (an interruption loses, never repeats)
            self.size += len(data)
            write_all(self.results_fd, data)

    def results_size(self):
        return self.size

    def warc_settings(self, user_agent, opts):
        """What a fetch child needs to write WARC files into the folder."""
        try:
            import Crawlspan
            version = getattr(Crawlspan, '__version__', '?')
        except ImportError:
            version = '?'
        return {'path': os.path.abspath(self.warc.path),
                'identity': self.warc.identity(),
                'size': opts.warc_size,
                'info': default_info('crawlspan-crawl (Crawlspan %s)' % version,
                                     user_agent, 'ignore' if opts.ignore_robots
                                     else 'obey')}

    def write_page(self, url, content_type, body):
        """A page body that came back to this process (the Dask crawl)."""
        name = page_name(url, content_type)
        self.pages.write_whole(name, body)
        return PAGES_DIR + '/' + name

    def record(self, reply, job, body=None):
        if reply['result'] == 'page' and body is not None:
            try:
                reply['file'] = self.write_page(job.url,
                                                reply['content_type'], body)
            except (IOError, OSError) as exc:
                reply['result'] = 'failed'
                reply['error'] = 'page file: ' + error_text(exc)
        self._write(reply, job)

    def record_robots(self, job, why):
        started = time.time()
        reply = stopped_reply(job.message(), started, 'robots',
                              why or 'disallowed by robots.txt')
        reply['attempts'] = 0
        reply['seconds'] = 0.0
        self._write(reply, job)

    def _write(self, reply, job):
        get = reply.get
        entry = ordered_dict([(name, get(name)) for name in RESULT_FIELDS])
        entry['url'] = job.url
        entry['depth'] = job.depth
        entry['links'] = reply.get('links_found', len(reply['links']))
        entry['links_dropped'] = reply.get('links_dropped', 0)
        entry['nofollow_links'] = reply.get('nofollow_links', 0)
        entry['directives'] = reply.get('directives') or []
        entry['seconds'] = round(reply['seconds'], 3)
        try:
            line = json.dumps(entry)
        except UnicodeDecodeError:      # 2.7: header bytes that are not UTF-8
            line = json.dumps(entry, encoding='latin-1')
        self.result_lines.append(line)
        self.tally(reply)

    def tally(self, entry):
        """A result counted."""
        self.counts[entry['result']] += 1
        if entry['result'] == 'page':
            self.bytes += entry.get('bytes') or 0

    def done(self):
        return sum(self.counts.values())

    def fetched(self):
        return self.done() - self.counts['robots']

    def progress(self, busy, queued):
        secs = max(time.time() - self.start, 1e-6)
        c = self.counts
        return ('crawl: %d done (%d pages, %d redirects, %d not: %d error, '
                '%d failed, %d timeout, %d too big, %d robots), %d in flight, '
                '%d queued, %.1f pages/s'
                % (self.done(), c['page'], c['redirect'],
                   self.done() - c['page'] - c['redirect'], c['error'],
                   c['failed'], c['timeout'], c['too_big'], c['robots'], busy,
                   queued, self.fetched() / secs))

    def worker_peak(self, peak):
        """A fetch worker's peak memory so far, as it said in a reply."""
        if peak and peak > self.worker_peak_bytes:
            self.worker_peak_bytes = peak

    def summary(self, how, left):
        secs = max(time.time() - self.start, 1e-6)
        peak = peak_memory() / float(1 << 20)
        kinds = ', '.join('%s %d' % (r, self.counts[r]) for r in RESULTS)
        earlier = ' (%d more from earlier runs)' % self.earlier \
            if self.earlier else ''
        return ('crawl: %s: %d URLs in %.1f s, %.1f pages/s%s; %s; %d bytes '
                'of pages; %d left in the frontier; peak memory %.1f MB, of a '
                'fetch worker %.1f MB\n'
                % (how, self.done(), secs, self.fetched() / secs, earlier,
                   kinds, self.bytes, left, peak,
                   self.worker_peak_bytes / float(1 << 20)))

    def close(self):
        if self.results_fd is not None:
            self.flush()
            os.close(self.results_fd)
            self.results_fd = None
        self.pages.sweep()
        self.pages.close()
        self.dir.close()


# A dict keeps its order from 3.7 on, and is made faster.
ordered_dict = dict if sys.version_info >= (3, 7) else collections.OrderedDict


def result_line(entry):
    """Whether a line read back from results.jsonl has the shape of one."""
    return isinstance(entry, dict) and isinstance(entry.get('url'),
                                                  string_types)


def journal_line(item):
    """Whether a line read back from frontier.jsonl has the shape of one:
    [url, depth, source or null, scope key] and the redirects in a row."""
    return (isinstance(item, list) and len(item) in (4, 5) and
            isinstance(item[0], string_types) and type(item[1]) is int and
            (item[2] is None or isinstance(item[2], string_types)) and
            isinstance(item[3], string_types) and
            all(type(n) is int for n in item[4:]))


def peak_memory():
    """This process's peak resident memory in bytes: Linux's VmHWM, which
    (unlike ru_maxrss) does not count what the process that started it had
    before the exec."""
    try:
        with open('/proc/self/status') as f:
            for line in f:
                if line.startswith('VmHWM:'):
                    return int(line.split()[1]) * 1024
    except (IOError, OSError, ValueError):
        pass
    try:
        import resource
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    except ImportError:
        return 0


class Progress(object):
    """The progress line on stderr: redrawn in place on a terminal, a line
    every few seconds otherwise."""

    def __init__(self, quiet=False):
        self.quiet = quiet
        self.tty = sys.stderr.isatty()
        self.every = 0.5 if self.tty else 5.0
        self.last = 0
        self.width = 0                  # of the line on the terminal now

    def show(self, text, final=False):
        now = time.time()
        if self.quiet or (not final and now - self.last < self.every):
            return
        self.last = now
        if self.tty:
            # Blanks over what a longer line before left, final line too
            # (and on a terminal that knows no ESC [ K).
            pad = ' ' * (self.width - len(text))
            self.width = 0 if final else len(text)
            sys.stderr.write('\r' + text + pad + ('\n' if final else '\r' + text))
        else:
            sys.stderr.write(text + '\n')
        sys.stderr.flush()

    def next_due(self):
        return self.last + self.every
