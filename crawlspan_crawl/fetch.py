"""The fetch child: one process, one client.  It reads jobs on its
standard input, fetches each, finds the page's links, writes the page file,
and answers on its standard output."""

import errno
import os
import signal
import sys
import threading
import time
import traceback

from .compat import PY3, queue
from .errors import CrawlError
from .folder import SafeDir
from .links import extract_links
from .output import PAGES_DIR, page_name
from .replies import error_text, is_error_answer
from .workers import read_msg, write_msg


# The error statuses that are worth another attempt; any other ends a page.
RETRY_STATUSES = (408, 425, 429, 500, 502, 503, 504)


ROBOTS_MAX_BYTES = 512 * 1024           # the part of a robots.txt that counts


F_SETPIPE_SZ = 1031                     # Linux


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
    link with the page it was found on as the previous page."""
    if job['source'] is None:
        return client.GetWrapper(job['url'], None)
    with PreviousPage(client, job['source']):
        return client.GetWrapper(job['url'])


def fetch_one(client, job, max_bytes):
    """Fetches job['url'].  Returns (reply, body): the reply message and the
    page (None when there is none to keep)."""
    start = time.time()
    reply = {'url': job['url'], 'started': start, 'final_url': None,
             'result': 'failed', 'status': None, 'error': None,
             'attempts': None, 'content_type': None, 'bytes': 0,
             'links': [], 'sites': [], 'file': None}
    raised = None
    try:
        page = get_page(client, job)
    except Exception as exc:
        page, raised = None, exc
    status, error, attempts = (client.GetStatus(), client.GetError(),
                               client.GetAttempts())
    if raised is not None:
        error = raised
    reply['status'], reply['attempts'] = status, attempts
    body = None
    if is_error_answer(page) and (PY3 or error is not None):
        reply['result'] = 'error'
    elif isinstance(page, bytes):       # (on 2.7 a page "Error" with no error)
        reply['result'] = 'page'
        body = page
    if reply['result'] != 'failed':
        # The accessors answer for the response just read; after a failed
        # call they would answer for an earlier page.
        final = client.GetCurrPage()
        reply['final_url'] = final if final != 0 else None
        try:
            reply['content_type'] = client.GetResponseHeader('Content-Type')
        except Exception:
            pass
    else:
        # An error status: the address that answered it, after redirects.
        reply['final_url'] = getattr(error, 'filename', None) or None
        if raised is None and error is None:
            error = RuntimeError('no attempt was made')
    reply['error'] = error_text(error)
    if body is not None:
        reply['bytes'] = len(body)
        if job.get('robots'):
            body = body[:ROBOTS_MAX_BYTES]
        elif len(body) > max_bytes:
            reply['result'] = 'too_big'
            body = None
    reply['seconds'] = time.time() - start
    return reply, body


def finish_reply(job, reply, body, pages):
    """What is done with a page after its request: its links found, the
    page written into `pages` (a SafeDir) or, without one, sent along with
    the reply (reply['body_len']).  The body to send, or None."""
    if body is None:
        return None
    if not job.get('robots'):
        try:
            reply['links'], reply['sites'] = extract_links(
                body, reply['final_url'] or job['url'], reply['content_type'])
        except Exception as exc:
            reply['error'] = 'links: ' + error_text(exc)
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
            time.sleep(0.25)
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
        client = new_client(Crawlspan, settings)
        pages = None
        if settings.get('pages'):
            path, identity = settings['pages']
            pages = SafeDir.open(path, identity=tuple(identity))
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
                body = finish_reply(job, reply, body, pages)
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
        reply, body = fetch_one(client, job, settings['max_bytes'])
        finished.put((job, reply, body))
