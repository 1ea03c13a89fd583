"""The fetch processes seen from their owner: one child process per
worker, each holding one client, talking over a pipe in messages
(messages.py)."""

import collections
import errno
import os
import select
import subprocess
import sys
import time

from .compat import READ_EVENT, selector
from .errors import CrawlError
from .messages import MessageReader, write_msg
from .replies import TIMEOUT_ERROR, stopped_reply

PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))


def kill_limit(page_limit):
    """How long the owner lets a child's page run before it kills the
    child.  The page limit is each call's deadline in the child
    (SetRequestTimeout(total=...)), which ends a call that overruns by
    itself, as "timeout"; the kill is the last resort for what a deadline
    does not bound: a child stuck after its fetch (in the links of a huge
    page, in a write that hangs) or in a connection's set-up, which the
    host does itself (a proxy that drips its answer to CONNECT; on 2.7 a
    server that drips its TLS handshake too).  A page's time runs from the
    answer before it, so the grace covers the previous page's links and
    file (found while this one is fetched) as well as its own."""
    return page_limit * 2 + 30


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
        return bool(self.jobs) and (now or time.time()) - self.started > \
            kill_limit(limit)

    def deadline(self, limit):
        if not self.jobs:
            return None
        return self.started + kill_limit(limit)

    def kill_for_timeout(self):
        """Kills the stuck child: (the "timeout" reply of its job, the tags
        of the jobs sent after it)."""
        self.kill()
        reply = self._done(stopped_reply(self.job, self.started, 'timeout',
                                         TIMEOUT_ERROR))
        return reply, self._give_back()

    def fetch(self, job, limit):
        """One job to its end, in the caller's thread."""
        self.send(job)
        poller = select.poll()
        poller.register(self.in_fd, select.POLLIN)
        while True:
            left = self.deadline(limit) - time.time()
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
