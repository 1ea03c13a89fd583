"""What a crawl leaves in its folder (results.jsonl, frontier.jsonl,
pages/), the tallies of a run, the progress line and the summary."""

import collections
import hashlib
import json
import os
import sys
import time

from .compat import native, string_types
from .errors import CrawlError
from .folder import SafeDir, write_all
from .replies import RESULT_FIELDS, RESULTS, error_text, stopped_reply


OPTIONS_FILE = 'options.json'
RESULTS_FILE = 'results.jsonl'


FRONTIER_FILE = 'frontier.jsonl'


PAGES_DIR = 'pages'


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

    def __init__(self, out_dir, resume=False):
        self.dir = SafeDir.open(out_dir, create=True)
        held = [n for n in (RESULTS_FILE, FRONTIER_FILE, PAGES_DIR)
                if self.dir.lexists(n)]
        if held and not resume:
            raise CrawlError('%s holds the results of a crawl (%s): give '
                             '--resume to continue it, or another --out'
                             % (out_dir, ', '.join(held)))
        # What is there is checked before anything is made.
        self.pages = None
        if PAGES_DIR in held:
            self.pages = SafeDir.open(PAGES_DIR, parent=self.dir)
        fds = {}
        for name in (RESULTS_FILE, FRONTIER_FILE):
            if name in held:
                fds[name] = self.dir.open_file(name)
        if self.pages is None:
            self.pages = SafeDir.open(PAGES_DIR, create=True, parent=self.dir)
        for name in (RESULTS_FILE, FRONTIER_FILE):
            if name not in fds:
                fds[name] = self.dir.open_file(name, create=True)
        self.results_fd = fds[RESULTS_FILE]
        self.frontier_fd = fds[FRONTIER_FILE]
        self.pages.sweep()
        self.journal_lines, self.result_lines = [], []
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

    def _lines(self, fd, name, shaped):
        """The whole lines of a file, read as a stream, that `shaped` takes
        for lines of the file (others are skipped with a warning); a torn
        last line (a run killed in the middle of writing it) is cut off the
        file."""
        os.lseek(fd, 0, os.SEEK_SET)
        whole = 0
        with os.fdopen(os.dup(fd), 'rb') as f:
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

    def restore(self, frontier):
        """Puts the URLs queued by earlier runs and not recorded back into
        the frontier."""
        seen = frontier.seen
        for entry in self._lines(self.results_fd, RESULTS_FILE, result_line):
            self.earlier += 1
            seen.add(native(entry['url']))
        for item in self._lines(self.frontier_fd, FRONTIER_FILE, journal_line):
            frontier.restore(native(item[0]), item[1], native(item[2]),
                             native(item[3]), item[4] if len(item) > 4 else 0)

    # This run

    def journal(self, lines):
        self.journal_lines.extend(lines)

    def flush(self):
        """Writes the lines made since the last flush: the URLs queued
        first, then the results, each file in one write.  A run killed
        between the two loses only results, whose URLs it then fetches
        again; a line cut by a kill in the middle of a write is dropped
        when the crawl resumes."""
        for fd, lines in ((self.frontier_fd, self.journal_lines),
                          (self.results_fd, self.result_lines)):
            if lines:
                data = ('\n'.join(lines) + '\n').encode('utf-8')
                del lines[:]            # (an interruption loses, never repeats)
                write_all(fd, data)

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
        entry = collections.OrderedDict()
        for name in RESULT_FIELDS:
            entry[name] = reply.get(name)
        entry['url'] = job.url
        entry['depth'] = job.depth
        entry['links'] = len(reply['links'])
        entry['links_dropped'] = reply.get('links_dropped', 0)
        entry['seconds'] = round(reply['seconds'], 3)
        try:
            line = json.dumps(entry)
        except UnicodeDecodeError:      # 2.7: header bytes that are not UTF-8
            line = json.dumps(entry, encoding='latin-1')
        self.result_lines.append(line)
        self.counts[reply['result']] += 1
        if reply['result'] == 'page':
            self.bytes += reply['bytes']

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
        for fd in (self.results_fd, self.frontier_fd):
            if fd is not None:
                os.close(fd)
        self.results_fd = self.frontier_fd = None
        self.pages.sweep()
        self.pages.close()
        self.dir.close()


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
