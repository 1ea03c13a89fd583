"""The crawl as tasks on a Dask cluster (system python3 with Debian's
python3-distributed).

How the work is cut: the driver (this process) keeps the frontier, the
robots.txt rules of every site and the output; a task fetches a batch of up
to --batch URLs of one site (host and port) in turn, a site's robots.txt in
a task of its own before anything else of it.  With a delay (--delay S > 0,
or a Crawl-delay) a site has one batch at work at a time and each request
starts at least the delay after the one before, so the delay holds across
the whole cluster.  Every worker process keeps one fetch child (and in it
one client) from task to task; the page limit kills a child that overruns,
as on one machine, and a child ends with its worker, however the worker
ends.  The pages come back to the driver, which writes them.  When a worker
dies, the scheduler runs its batch again on another worker: no page is
lost, and the driver reports each URL once.
"""

import math
import os
import shutil
import signal
import sys
import tempfile
import threading
import time
import zipfile

from .engine import run, worker_settings
from .errors import Interrupted
from .fetch import user_agent_of
from .output import Progress
from .replies import error_text, stopped_reply
from .workers import FetchProcess

PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))


# ---------------------------------------------------------------------------
# What runs on the workers

_fetcher = None
_fetcher_lock = threading.Lock()
CURRENT = {'url': None}                 # the URL this worker is fetching


class CancelWatch(object):
    """Watches, from a thread of its own, whether the task running now is
    still wanted: when the scheduler lets it go (its driver was interrupted
    or went away) the fetch child is killed, so that nothing goes on
    fetching for a crawl that is over."""

    def __init__(self, fetcher):
        self.fetcher = fetcher
        self.cancelled = False
        self.done = threading.Event()
        try:
            from distributed import get_worker
            worker = get_worker()
            self.key = worker.get_current_task()
            self.tasks = getattr(worker, 'state', worker).tasks
        except Exception:               # not in a task: nothing to watch
            return
        thread = threading.Thread(target=self.watch, name='crawl-cancel')
        thread.daemon = True
        thread.start()

    def wanted(self):
        task = self.tasks.get(self.key)
        return task is not None and task.state not in (
            'cancelled', 'released', 'forgotten')

    def watch(self):
        while not self.done.wait(0.5):
            try:
                if self.wanted():
                    continue
            except Exception:
                return
            self.cancelled = True
            proc = self.fetcher.proc
            if proc is not None:
                try:
                    proc.send_signal(signal.SIGKILL)
                except OSError:
                    pass
            return

    def stop(self):
        self.done.set()


def fetch_batch(jobs, not_before, delay, page_limit, settings):
    """Fetches the jobs (URLs of one site) in turn with this worker's fetch
    child, the first not before `not_before` (a time.time() value), each
    next one `delay` seconds after the one before started.  The replies of
    FetchProcess, in job order, each page with its body; fewer when
    the task was let go on the way."""
    global _fetcher
    replies = []
    with _fetcher_lock:
        if _fetcher is None or _fetcher.settings != settings:
            if _fetcher is not None:
                _fetcher.stop()
            _fetcher = FetchProcess(settings)
        watch = CancelWatch(_fetcher)
        try:
            for job in jobs:
                wait = not_before - time.time()
                if wait > 0:
                    watch.done.wait(wait)
                if watch.cancelled:
                    break
                CURRENT['url'] = job['url']
                try:
                    reply = _fetcher.fetch(job, page_limit)
                finally:
                    CURRENT['url'] = None
                reply.pop('job', None)
                reply.pop('tag', None)
                not_before = reply['started'] + delay
                replies.append(reply)
        finally:
            watch.stop()
    return replies


def stop_fetcher():
    """For Client.run at the end of a crawl: this worker's fetch child
    ended (a cluster outlives its crawls)."""
    global _fetcher
    with _fetcher_lock:
        if _fetcher is not None:
            _fetcher.stop()
            _fetcher = None


def current_url():
    """For Client.run: the URL the worker is fetching, None when idle."""
    return CURRENT['url']


def fetch_child_pid():
    """For Client.run: the process id of this worker's fetch child."""
    proc = _fetcher and _fetcher.proc
    return proc.pid if proc is not None else None


def user_agent(settings):
    """The User-Agent of a client made with the crawl's settings (raises
    ValueError for a profile the module does not know)."""
    import Crawlspan
    return user_agent_of(Crawlspan, settings)


# ---------------------------------------------------------------------------
# The driver

def failed_replies(jobs, error):
    now = time.time()
    return [stopped_reply(job.message(), now, 'failed', error)
            for job in jobs]


def slots(client):
    """How many batches to keep at work: two per worker thread."""
    return max(2, 2 * sum(client.nthreads().values()))


def crawl_on(client, opts, core):
    """The crawl with the cluster of `client`; how it ended."""
    from distributed import wait

    output = core.output
    frontier = core.frontier
    settings = worker_settings(opts)
    progress = Progress(opts.quiet)
    busy = {}                           # future -> (site, jobs)
    batches = {}                        # site -> batches at work
    limit, limit_at = slots(client), time.time()
    counter = 0
    try:
        while True:
            now = time.time()
            if now - limit_at > 10:     # workers come and go
                limit, limit_at = slots(client), now
            for site in core.ready(now):
                while len(busy) < limit and core.has_work(core.site(site)):
                    group = core.site(site).group
                    delay = core.delay_of(group)
                    alone = core.alone(site)
                    if alone:           # one batch of the site at a time
                        if batches.get(site):
                            break
                        n = opts.batch
                    else:
                        # No delay: spread the site over the free slots.
                        n = min(opts.batch, int(math.ceil(
                            frontier.pending.get(site, 0) /
                            float(limit - len(busy)))))
                    jobs = core.take(site, n)
                    if not jobs:
                        break
                    counter += 1
                    future = client.submit(
                        fetch_batch, [j.message() for j in jobs],
                        group.next_start, delay,
                        opts.page_limit, settings, pure=False,
                        key='crawl-batch-%s-%d' % (site, counter))
                    busy[future] = (site, jobs)
                    batches[site] = batches.get(site, 0) + 1
                    if alone:
                        break
            if not busy and core.finished():
                break
            wake = [progress.next_due()]
            due = core.next_wake()
            if due is not None:
                wake.append(due)
            timeout = max(0.01, min(wake) - time.time())
            if busy:
                try:
                    done = wait(list(busy), timeout=timeout,
                                return_when='FIRST_COMPLETED').done
                except Exception:       # the wait's own timeout
                    done = ()
            else:
                time.sleep(timeout)
                done = ()
            for future in done:
                site, jobs = busy.pop(future)
                batches[site] -= 1
                try:
                    replies = future.result()
                except Exception as exc:
                    replies = failed_replies(jobs, 'batch failed: %s'
                                             % error_text(exc))
                future.release()
                if len(replies) < len(jobs):    # cut short: not by us
                    replies += failed_replies(jobs[len(replies):],
                                              'batch cut short')
                for job, reply in zip(jobs, replies):
                    core.done(reply, job, reply.pop('body', None))
            core.checkpoint()
            progress.show(output.progress(
                sum(len(j) for _, j in busy.values()), core.queued()))
        progress.show(output.progress(0, core.queued()), final=True)
        return 'done'
    except (KeyboardInterrupt, Interrupted):
        return 'interrupted'
    finally:
        for future in busy:
            future.cancel()
        try:
            client.run(stop_fetcher)
        except Exception:               # a worker gone meanwhile
            pass


def package_zip(folder):
    """This package as a zip file in `folder`, for the workers to import
    (Client.upload_file puts it on their path)."""
    path = os.path.join(folder, 'crawlspan_crawl.zip')
    with zipfile.ZipFile(path, 'w') as z:
        for name in sorted(os.listdir(PACKAGE_DIR)):
            if name.endswith('.py'):
                z.write(os.path.join(PACKAGE_DIR, name),
                        'crawlspan_crawl/' + name)
    return path


def main(opts, seeds, given=None):
    """The crawl on the cluster of --scheduler, or on a local cluster of
    --workers processes; the exit status."""
    try:
        from distributed import Client, LocalCluster
    except ImportError:
        sys.stderr.write('crawl: Dask distributed is missing (Debian: '
                         'apt-get install python3-distributed)\n')
        return 1

    cluster = client = None
    folder = tempfile.mkdtemp(prefix='crawlspan-crawl-')
    try:
        if opts.scheduler:
            client = Client(opts.scheduler)
        else:
            cluster = LocalCluster(n_workers=opts.workers, processes=True,
                                   threads_per_worker=1,
                                   dashboard_address=':0')
            client = Client(cluster)
        client.wait_for_workers(1)
        # The workers import this package from the copy sent here.
        client.upload_file(package_zip(folder))

        def agent(settings):
            return client.submit(user_agent, settings, pure=False).result()

        return run(opts, seeds, lambda opts, core:
                   crawl_on(client, opts, core), agent, given)
    except KeyboardInterrupt:
        sys.stderr.write('\ncrawl: interrupted\n')
        return 2
    finally:
        if client is not None:
            client.close()
        if cluster is not None:
            cluster.close()
        shutil.rmtree(folder, True)
