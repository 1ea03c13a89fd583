"""The crawl of examples/crawl.py as tasks on a Dask cluster (system python3
with Debian's python3-distributed).

    PYTHONPATH=build-py3 python3 examples/crawl_dask.py --out DIR
        [--depth N] [--workers N] [--delay S] [--page-limit S]
        [--attempts N] [--timeout S] [--batch N] [--scheduler ADDRESS]
        [--seeds FILE] SEED_URL...

The arguments and the output (DIR/results.jsonl, DIR/pages/) are those of
crawl.py.  With no --scheduler it starts a local cluster of --workers worker
processes; `--scheduler tcp://HOST:8786` uses a running cluster:

    host-a$ dask-scheduler
    host-b$ PYTHONPATH=/path/to/build-py3 dask-worker tcp://host-a:8786 --nthreads 1
    host-c$ PYTHONPATH=/path/to/build-py3 dask-worker tcp://host-a:8786 --nthreads 1
    host-a$ PYTHONPATH=build-py3 python3 examples/crawl_dask.py \\
                --scheduler tcp://host-a:8786 --out DIR SEED_URL

Crawlspan must be importable on every worker; this file and crawl.py are
sent to the workers by the crawl itself.

How the work is cut: the driver (this process) keeps the frontier and
writes the output; a task fetches a batch of up to --batch URLs of one site
(host and port) in turn.  With --delay S > 0 a site has one batch at work
at a time and each request starts at least S seconds after the one before,
so the delay holds across the whole cluster.  Every worker process keeps
one fetch child (and in it one client) from task to task; the page limit
kills a child that overruns, as in crawl.py.  When a worker dies, the
scheduler runs its batch again on another worker: no page is lost, and the
driver reports each URL once.
"""

import os
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)
import crawl                            # noqa: E402


# ---------------------------------------------------------------------------
# What runs on the workers

_fetcher = None
_fetcher_lock = threading.Lock()
CURRENT = {'url': None}                 # the URL this worker is fetching


def fetch_batch(jobs, not_before, delay, page_limit, attempts, timeout):
    """Fetches the jobs (URLs of one site) in turn with this worker's fetch
    child, the first not before `not_before` (a time.time() value), each
    next one `delay` seconds after the one before started.  The replies of
    crawl.FetchProcess, in job order."""
    global _fetcher
    replies = []
    with _fetcher_lock:
        if _fetcher is None or (_fetcher.attempts, _fetcher.timeout) != \
                (attempts, timeout):
            if _fetcher is not None:
                _fetcher.stop()
            _fetcher = crawl.FetchProcess(attempts, timeout)
        for job in jobs:
            wait = not_before - time.time()
            if wait > 0:
                time.sleep(wait)
            CURRENT['url'] = job['url']
            try:
                reply = _fetcher.fetch(job, page_limit)
            finally:
                CURRENT['url'] = None
            not_before = reply['started'] + delay
            replies.append(reply)
    return replies


def current_url():
    """For Client.run: the URL the worker is fetching, None when idle."""
    return CURRENT['url']


# ---------------------------------------------------------------------------
# The driver

def failed_replies(jobs, error):
    now = time.time()
    return [{'url': job['url'], 'started': now, 'final_url': None,
             'status': None, 'content_type': None, 'body': b'', 'links': [],
             'result': 'failed', 'error': error, 'seconds': 0.0, 'job': job}
            for job in jobs]


def slots(client):
    """How many batches to keep at work: two per worker thread."""
    return max(2, 2 * sum(client.nthreads().values()))


def crawl_on(client, seeds, out_dir, depth=2, delay=1.0, page_limit=60.0,
             attempts=3, timeout=10.0, batch=10, quiet=False):
    from distributed import wait
    import crawl_dask as tasks          # by reference, not by value

    frontier = crawl.Frontier(depth)
    for seed in seeds:
        if not frontier.add(seed, 0, None, None):
            sys.stderr.write('crawl: skipping %r (not an http(s) URL, or '
                             'given twice)\n' % seed)
    output = crawl.Output(out_dir)
    progress = crawl.Progress(quiet)
    busy = {}                           # future -> (site, jobs)
    busy_sites = {}
    next_start = {}
    limit, limit_at = slots(client), time.time()
    counter = 0
    try:
        while frontier.pending or busy:
            if time.time() - limit_at > 10:     # workers come and go
                limit, limit_at = slots(client), time.time()
            for site in frontier.sites():
                while len(busy) < limit and frontier.queues.get(site):
                    if delay > 0:
                        if busy_sites.get(site):
                            break
                        jobs = frontier.take(site, batch)
                    else:
                        # No delay: spread the site over the free slots.
                        share = -(-len(frontier.queues[site]) //
                                  (limit - len(busy)))
                        jobs = frontier.take(site, min(batch, share))
                    counter += 1
                    future = client.submit(
                        tasks.fetch_batch, jobs, next_start.get(site, 0.0),
                        delay, page_limit, attempts, timeout, pure=False,
                        key='crawl-batch-%s-%d' % (site, counter))
                    busy[future] = (site, jobs)
                    busy_sites[site] = busy_sites.get(site, 0) + 1
            try:
                done = wait(list(busy), timeout=progress.every,
                            return_when='FIRST_COMPLETED').done
            except TimeoutError:
                done = ()
            for future in done:
                site, jobs = busy.pop(future)
                busy_sites[site] -= 1
                try:
                    replies = future.result()
                except Exception as exc:
                    replies = failed_replies(jobs, 'batch failed: %s: %s'
                                             % (type(exc).__name__, exc))
                future.release()
                for reply in replies:
                    next_start[site] = max(next_start.get(site, 0.0),
                                           reply['started'] + delay)
                    output.record(reply)
                    if reply['result'] == 'page':
                        frontier.add_links(reply)
            progress.show(output.progress(
                sum(len(j) for _, j in busy.values()), frontier.pending))
        progress.show(output.progress(0, 0), final=True)
    finally:
        for future in busy:
            future.cancel()
        output.close()
    return output.counts


def main(argv):
    parser = crawl.parse_args(argv, 'Crawl same-site links from seed URLs '
                                    'on a Dask cluster.')
    parser.add_argument('--scheduler', metavar='ADDRESS',
                        help='a running scheduler, e.g. tcp://HOST:8786 '
                             '(default: a local cluster of --workers '
                             'processes)')
    parser.add_argument('--batch', type=int, default=10,
                        help='URLs of one site per task (default 10)')
    args = parser.parse_args(argv)
    seeds = crawl.check_args(parser, args)
    if args.batch < 1:
        parser.error('--batch must be at least 1')
    try:
        from distributed import Client, LocalCluster
    except ImportError:
        sys.exit('crawl: Dask distributed is missing (Debian: apt-get install '
                 'python3-distributed)')

    cluster = None
    if args.scheduler:
        client = Client(args.scheduler)
    else:
        cluster = LocalCluster(n_workers=args.workers, processes=True,
                               threads_per_worker=1, dashboard_address=None)
        client = Client(cluster)
    try:
        client.wait_for_workers(1)
        # The workers import these two files from the copies sent here.
        client.upload_file(crawl.THIS_FILE)
        client.upload_file(os.path.abspath(__file__))
        counts = crawl_on(client, seeds, args.out, args.depth, args.delay,
                          args.page_limit, args.attempts, args.timeout,
                          args.batch, args.quiet)
    except KeyboardInterrupt:
        sys.stderr.write('\ncrawl: interrupted\n')
        return 130
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
    return 0 if counts['page'] else 1


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
