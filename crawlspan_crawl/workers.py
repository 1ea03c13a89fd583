"""The fetch processes seen from their owner: one child process per
worker, each holding one client, talking over a pipe in messages (pickles
with a length prefix, a page body after its message as raw bytes)."""

import collections
import errno
import os
import select
import struct
import subprocess
import sys
import time

from .compat import READ_EVENT, pickle, selector
from .errors import CrawlError
from .folder import write_all
from .replies import stopped_reply

PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))


def write_msg(fd, obj, body=None):
    data = pickle.dumps(obj, 2)
    write_all(fd, struct.pack('>I', len(data)) + data)
    if body:
        write_all(fd, body)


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
    """The next message, None at the end of the stream (blocking)."""
    head = read_exactly(fd, 4)
    if head is None:
        return None
    data = read_exactly(fd, struct.unpack('>I', head)[0])
    return None if data is None else pickle.loads(data)


class MessageReader(object):
    """Splits what arrives on a pipe into messages and their bodies, in time
    and memory linear in what arrives: the unread rest is kept in one
    growing buffer, and a body is waited for until it is there whole."""

    def __init__(self, fd):
        self.fd = fd
        self.buf = bytearray()
        self.msg = None                 # a message whose body is arriving

    def read_available(self):
        """Reads what is there; returns (messages, at_end).  A message with
        "body_len" gets its body as "body"."""
        try:
            chunk = os.read(self.fd, 1 << 20)
        except OSError as exc:
            if exc.errno in (errno.EAGAIN, errno.EINTR):
                return [], False
            chunk = b''
        self.buf += chunk
        messages = []
        pos = 0
        buf = self.buf
        while True:
            if self.msg is not None:
                n = self.msg['body_len']
                if len(buf) - pos < n:
                    break
                self.msg['body'] = bytes(buf[pos:pos + n])
                pos += n
                messages.append(self.msg)
                self.msg = None
                continue
            if len(buf) - pos < 4:
                break
            n = struct.unpack('>I', bytes(buf[pos:pos + 4]))[0]
            if len(buf) - pos - 4 < n:
                break
            msg = pickle.loads(bytes(buf[pos + 4:pos + 4 + n]))
            pos += 4 + n
            if isinstance(msg, dict) and msg.get('body_len'):
                self.msg = msg
            else:
                messages.append(msg)
        if pos:
            del buf[:pos]
        return messages, not chunk


class Poller(object):
    """Waits for readable descriptors with the host's selectors on 3 (epoll
    on Linux) and epoll or poll on 2.7: no limit on descriptor numbers."""

    def __init__(self):
        self.sel = selector()
        if self.sel is not None:
            pass
        elif hasattr(select, 'epoll'):
            self.ep = select.epoll()
            self.sel = None
        else:
            self.po = select.poll()
            self.sel = self.ep = None

    def register(self, fd):
        if self.sel is not None:
            self.sel.register(fd, READ_EVENT)
        elif self.ep is not None:
            self.ep.register(fd, select.EPOLLIN)
        else:
            self.po.register(fd, select.POLLIN)

    def unregister(self, fd):
        try:
            if self.sel is not None:
                self.sel.unregister(fd)
            elif self.ep is not None:
                self.ep.unregister(fd)
            else:
                self.po.unregister(fd)
        except (KeyError, ValueError, IOError, OSError):
            pass

    def wait(self, timeout):
        """The descriptors that are readable (or at their end), waiting up
        to `timeout` seconds."""
        timeout = max(0.0, timeout)
        try:
            if self.sel is not None:
                return [key.fd for key, _ in self.sel.select(timeout)]
            if self.ep is not None:
                return [fd for fd, _ in self.ep.poll(timeout)]
            return [fd for fd, _ in self.po.poll(int(timeout * 1000) + 1)]
        except (IOError, OSError, select.error) as exc:
            code = getattr(exc, 'errno', None) or exc.args[0]
            if code == errno.EINTR:
                return []
            raise

    def close(self):
        if self.sel is not None:
            self.sel.close()
        elif self.ep is not None:
            self.ep.close()


def child_env():
    """The environment of a fetch child: this process's module path, so that
    it imports the same Crawlspan."""
    env = dict(os.environ)
    path = [os.path.dirname(PACKAGE_DIR)]
    path += [p for p in sys.path if p and os.path.isdir(p)]
    if env.get('PYTHONPATH'):
        path.append(env['PYTHONPATH'])
    env['PYTHONPATH'] = os.pathsep.join(path)
    return env


class FetchProcess(object):
    """The owner's side of one fetch child, started at the first job and
    again after it was killed.  `poller` (a Poller) is told the child's
    descriptor while it runs.  Jobs may be sent ahead: the child takes them
    in turn, and each has the page limit from the moment the one before it
    was answered."""

    def __init__(self, settings, poller=None, pdeathsig=False):
        self.settings = settings
        self.poller = poller
        self.pdeathsig = pdeathsig
        self.proc = None
        self.jobs = collections.deque()     # (job, tag) sent, not answered
        self.started = None             # when the first of them started
        self.in_fd = None

    @property
    def job(self):
        """The job in progress, or None."""
        return self.jobs[0][0] if self.jobs else None

    def start(self):
        self.proc = subprocess.Popen(
            [sys.executable, '-m', 'crawlspan_crawl.child', str(os.getpid()),
             '1' if self.pdeathsig else '0'],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=child_env(),
            close_fds=True)
        self.in_fd = self.proc.stdout.fileno()
        self.out_fd = self.proc.stdin.fileno()
        self.reader = MessageReader(self.in_fd)
        if self.poller is not None:
            self.poller.register(self.in_fd)
        write_msg(self.out_fd, self.settings)

    def send(self, job, tag=None):
        if not self.jobs and self.proc is not None and \
                self.proc.poll() is not None:
            self._close()               # ended while idle
        if self.proc is None:
            self.start()
        if not self.jobs:
            self.started = time.time()
        self.jobs.append((job, tag))
        try:
            write_msg(self.out_fd, job)
        except OSError as exc:          # it died: take() reports it
            if exc.errno != errno.EPIPE:
                raise

    def fileno(self):
        return self.in_fd

    def take(self):
        """After the pipe became readable: (replies, jobs back), the replies
        that came in full (none while one is still arriving), each with its
        job and tag.  A child that died gives a "failed" reply for the job
        in progress and gives back the tags of the jobs sent after it."""
        messages, at_end = self.reader.read_available()
        replies = []
        for msg in messages:
            if 'fatal' in msg:
                self.kill()
                raise CrawlError('the fetch worker did not start: %s'
                                 % msg['fatal'])
            if 'ready' not in msg:
                replies.append(self._done(msg))
        back = []
        if at_end:
            code = self.proc.wait()
            self._close()
            if self.jobs:
                replies.append(self._done(stopped_reply(
                    self.job, self.started, 'failed',
                    'the worker ended (status %s)' % code)))
                back = self._give_back()
        return replies, back

    def overran(self, limit, now=None):
        return bool(self.jobs) and (now or time.time()) - self.started > limit

    def deadline(self, limit):
        return self.started + limit if self.jobs else None

    def kill_for_timeout(self):
        """Kills the stuck child: (the "timeout" reply of its job, the tags
        of the jobs sent after it)."""
        self.kill()
        reply = self._done(stopped_reply(self.job, self.started, 'timeout',
                                         'no answer within the page limit'))
        return reply, self._give_back()

    def fetch(self, job, limit):
        """One job to its end, in the caller's thread."""
        self.send(job)
        poller = select.poll()
        poller.register(self.in_fd, select.POLLIN)
        while True:
            left = self.started + limit - time.time()
            if left <= 0:
                return self.kill_for_timeout()[0]
            if poller.poll(int(left * 1000) + 1):
                replies, _ = self.take()
                if replies:
                    return replies[0]

    def _done(self, reply):
        reply['job'], reply['tag'] = self.jobs.popleft()
        self.started = time.time()      # the next one starts now
        return reply

    def _give_back(self):
        back = [tag for _, tag in self.jobs]
        self.jobs.clear()
        return back

    def kill(self):
        if self.proc is not None:
            try:
                self.proc.kill()
            except OSError:
                pass
            self.proc.wait()
            self._close()

    def close_input(self):
        """Asks an idle child to end (see stop_all)."""
        if self.proc is not None:
            try:
                self.proc.stdin.close()
            except (IOError, OSError):
                pass

    def stop(self):
        stop_all([self])

    def _close(self):
        if self.poller is not None and self.in_fd is not None:
            self.poller.unregister(self.in_fd)
        for f in (self.proc.stdin, self.proc.stdout):
            try:
                f.close()
            except (IOError, OSError):
                pass
        self.proc = None
        self.in_fd = None


def stop_all(fetchers, wait=5.0):
    """Ends the children: a busy one killed, an idle one asked to end by
    the end of its input and killed when it has not within `wait`."""
    for f in fetchers:
        if f.jobs:
            f.kill()
        else:
            f.close_input()
    deadline = time.time() + wait
    for f in fetchers:
        while f.proc is not None and f.proc.poll() is None and \
                time.time() < deadline:
            time.sleep(0.01)
        f.kill()
