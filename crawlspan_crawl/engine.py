"""The crawl's bookkeeping (robots rules, politeness, limits, the
frontier and the output) and the crawl on this machine: a pool of fetch
processes fed from one loop."""

import collections
import os
import signal
import sys
import time

from .errors import CrawlError, Interrupted
from .fetch import parse_profile, user_agent_of
from .frontier import Frontier, Job
from .options import merge_stored, stored_options
from .output import Output, Progress, read_options
from .robots import rules_of_reply
from .urls import Scope, normalize, normalize_with_site, robots_url
from .workers import FetchProcess, Poller, stop_all


# The redirects in a row a crawl follows from one link, as a browser does.
MAX_HOPS = 10


class CrawlCore(object):
    """What a crawl keeps between its replies, whoever fetches: the
    frontier, the robots rules of each site, the politeness delay of each
    site, --max-pages, and the output.  The fetching side asks take() for
    work for a site and hands every reply to done() (a job it could not
    start to put_back())."""

    def __init__(self, opts, output, user_agent):
        self.output = output
        self.agent = user_agent
        self.frontier = Frontier(opts.depth, Scope(
            opts.same_domain, opts.include or (), opts.exclude or ()),
            output.journal)
        self.delay = opts.delay
        self.robots = None if opts.ignore_robots else {}  # site -> rules
        self.site_delay = {}
        self.busy = collections.Counter()   # site -> requests at work
        self.next_start = {}
        self.max_pages = opts.max_pages
        self.dispatched = 0
        self.at_work = 0                # URLs handed out, not done

    def left(self):
        """The URLs not done: queued, or at work when the crawl stopped."""
        return self.frontier.pending + self.at_work

    def delay_of(self, site):
        return max(self.delay, self.site_delay.get(site, 0.0))

    def alone(self, site):
        """Whether a request to `site` must be the only one at work there:
        it has a delay, or its robots.txt is to be read first."""
        return self.delay_of(site) > 0 or (
            self.robots is not None and site not in self.robots)

    def exhausted(self):
        return bool(self.max_pages) and self.dispatched >= self.max_pages

    def finished(self):
        """Nothing more to hand out (the caller knows what is at work)."""
        return self.frontier.pending == 0 or self.exhausted()

    def ready_sites(self, now):
        """The sites that may be given work now."""
        if self.exhausted():
            return []
        robots = self.robots
        if not self.delay and not self.site_delay:
            if robots is None:
                return self.frontier.sites()
            return [s for s in self.frontier.queues
                    if robots.get(s, 0) is not None]
        ready = []
        for site in self.frontier.queues:
            if robots is not None and robots.get(site, 0) is None:
                continue                # its robots.txt is on its way
            if self.delay_of(site) > 0 and (
                    self.busy[site] or now < self.next_start.get(site, 0)):
                continue
            ready.append(site)
        return ready

    def next_wake(self):
        """When the next site held back by its delay may start."""
        if not self.delay and not self.site_delay:
            return None
        times = [self.next_start[s] for s in self.frontier.queues
                 if s in self.next_start and not self.busy[s]]
        return min(times) if times else None

    def take(self, site, n):
        """Up to n jobs for `site`: its robots.txt first, then its URLs,
        those robots.txt disallows recorded as "robots" instead."""
        if self.robots is not None and site not in self.robots:
            head = self.frontier.head(site)
            self.robots[site] = None
            self.busy[site] += 1
            return [Job(robots_url(head.url, site), site, 0, None, None,
                        kind='robots')]
        n = min(n, self.max_pages - self.dispatched) if self.max_pages else n
        rules = None if self.robots is None else self.robots.get(site)
        if rules is not None and rules.allow_all:
            rules = None
        jobs = []
        while len(jobs) < n:
            batch = self.frontier.take(site, n - len(jobs))
            if not batch:
                break
            for job in batch:
                if rules is not None and not rules.allows(job.url):
                    self.output.record_robots(job, rules.why)
                else:
                    jobs.append(job)
        self.dispatched += len(jobs)
        self.at_work += len(jobs)
        self.busy[site] += len(jobs)
        return jobs

    def put_back(self, job):
        """A job handed out that was not started: to be handed out again."""
        self.busy[job.site] -= 1
        if job.kind == 'robots':
            del self.robots[job.site]
            return
        self.dispatched -= 1
        self.at_work -= 1
        self.frontier.put_back(job)

    def done(self, reply, job, body=None):
        """A reply: recorded, its links queued, the site's next start set."""
        site = job.site
        self.busy[site] -= 1
        self.output.worker_peak(reply.get('peak'))
        if job.kind == 'robots':
            rules = rules_of_reply(reply, body, self.agent)
            self.robots[site] = rules
            if rules.delay:
                self.site_delay[site] = rules.delay
        else:
            self.at_work -= 1
            if reply['result'] == 'page':
                self.frontier.add_links(reply, job)
            elif reply['result'] == 'redirect':
                self.follow(reply, job)
            self.output.record(reply, job, body)
        delay = self.delay_of(site)
        if delay:
            start = reply['started'] + delay
            if start > self.next_start.get(site, 0):
                self.next_start[site] = start


    def follow(self, reply, job):
        """A redirect, as one hop: its target queued when it is in the
        job's scope (robots.txt judges it when its turn comes), its line
        saying where it led and, when it was not followed, why."""
        url, site = normalize_with_site(reply['location'])
        reply['final_url'] = url or reply['location']
        if url is None:
            reply['error'] = 'redirect not followed: not an http(s) URL'
        elif job.hops >= MAX_HOPS:
            reply['error'] = 'redirect not followed: %d redirects in a row' % (
                job.hops + 1)
        else:
            why = self.frontier.add_redirect(job, url, site)
            if why:
                reply['error'] = 'redirect not followed: ' + why


def worker_settings(opts):
    return {'attempts': opts.attempts, 'timeout': opts.timeout,
            'profile': parse_profile(opts.profile),
            'user_agent': opts.user_agent, 'backoff': opts.backoff,
            'retry_after': opts.retry_after, 'max_bytes': opts.max_bytes,
            'proxy': opts.proxy, 'page_limit': opts.page_limit,
            'max_links': opts.max_links}


def local_user_agent(settings):
    try:
        import Crawlspan
    except ImportError as exc:
        raise CrawlError('cannot import Crawlspan: %s (put its build folder '
                         'on PYTHONPATH)' % exc)
    return user_agent_of(Crawlspan, settings)


def say(message):
    sys.stderr.write('crawl: %s\n' % message)


def start_crawl(opts, seeds, agent_fn=None, given=None):
    """The output folder and the bookkeeping of a crawl, with the options
    and the frontier of earlier runs (--resume; `given` names the options
    this command line gave) and the seeds.  agent_fn(settings) gives the
    User-Agent the clients send (made here by default)."""
    if opts.resume:
        merge_stored(opts, given or {}, read_options(opts.out), say)
    try:
        agent = (agent_fn or local_user_agent)(worker_settings(opts))
    except ValueError as exc:
        raise CrawlError('--profile %s: %s' % (opts.profile, exc))
    output = Output(opts.out, opts.resume)
    try:
        output.store_options(stored_options(opts))
        core = CrawlCore(opts, output, agent)
        if opts.resume:
            output.restore(core.frontier)
        for seed in seeds:
            if core.frontier.add_seed(seed) is None and normalize(seed) is None:
                say('skipping %r (not an http(s) URL)' % seed)
    except BaseException:
        output.close()
        raise
    return core


def on_terminate(signum, frame):
    raise Interrupted()


def crawl(opts, core):
    """Runs the crawl to its end, or to an interruption (Interrupted,
    KeyboardInterrupt); returns how it ended.

    A worker with nothing to do gets the next URL; when every worker has
    one, a URL of a site without a delay is sent ahead to a worker, which
    starts it the moment it has answered the one before, so that it never
    waits for this process between two pages."""
    output = core.output
    frontier = core.frontier
    progress = Progress(opts.quiet)
    poller = Poller()
    settings = worker_settings(opts)
    settings['pages'] = (os.path.abspath(output.pages.path),
                         output.pages.identity())
    pool = [FetchProcess(settings, poller, pdeathsig=True)
            for _ in range(opts.workers)]
    idle = pool[::-1]                   # no URL
    ahead = []                          # one URL: room for one sent ahead
    busy = set()
    by_fd = {}
    limit = opts.page_limit
    next_scan = float('inf')            # the next page limit to check
    how = 'done'

    def settle(worker, replies, back):
        for reply in replies:
            core.done(reply, reply.pop('tag'), reply.pop('body', None))
        for job in back:
            core.put_back(job)
        if worker in ahead:
            ahead.remove(worker)
        n = len(worker.jobs)
        if n == 0:
            busy.discard(worker)
            if worker not in idle:      # (a child that ended while idle)
                idle.append(worker)
        elif n == 1:
            ahead.append(worker)

    try:
        while True:
            now = time.time()
            # Hand out work, site by site.
            if idle or ahead:
                for site in core.ready_sites(now):
                    if core.alone(site):
                        if idle:
                            for job in core.take(site, 1):
                                worker = idle.pop()
                                worker.send(job.message(), job)
                                ahead.append(worker)
                                busy.add(worker)
                                by_fd[worker.fileno()] = worker
                                next_scan = min(next_scan, now + limit)
                        continue
                    if not idle and not ahead:
                        break
                    for job in core.take(site, len(idle) + len(ahead)):
                        if idle:
                            worker = idle.pop()
                            ahead.append(worker)
                            next_scan = min(next_scan, now + limit)
                        else:
                            worker = ahead.pop()
                        worker.send(job.message(), job)
                        busy.add(worker)
                        by_fd[worker.fileno()] = worker
            output.flush()
            if not busy and core.finished():
                break
            # Wait for a reply, the next page limit, the next allowed start
            # or the next progress line, whichever comes first.
            wake = [next_scan]
            if idle:
                due = core.next_wake()
                if due is not None:
                    wake.append(due)
            if not opts.quiet:
                wake.append(progress.next_due())
            wait = min(wake) - time.time()
            for fd in poller.wait(min(wait, 1.0)):
                worker = by_fd.get(fd)
                if worker is None:
                    poller.unregister(fd)
                    continue
                replies, back = worker.take()
                if worker.fileno() != fd:
                    del by_fd[fd]
                settle(worker, replies, back)
            now = time.time()
            if now >= next_scan:
                for worker in list(busy):
                    if worker.overran(limit, now):
                        del by_fd[worker.fileno()]
                        reply, back = worker.kill_for_timeout()
                        settle(worker, [reply], back)
                deadlines = [w.deadline(limit) for w in busy]
                next_scan = min(deadlines) if deadlines else float('inf')
            if not opts.quiet and now >= progress.next_due():
                progress.show(output.progress(len(busy), frontier.pending))
        if not opts.quiet:
            progress.show(output.progress(0, frontier.pending), final=True)
    except (KeyboardInterrupt, Interrupted):
        how = 'interrupted'
    finally:
        stop_all(pool)
        poller.close()
    return how


def raise_fd_limit():
    """As many descriptors as the system lets this user have: two per
    worker."""
    try:
        import resource
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard == resource.RLIM_INFINITY or hard > soft:
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    except (ImportError, ValueError, OSError):
        pass


def run(opts, seeds, crawl_fn, agent_fn=None, given=None):
    """Starts the crawl, runs crawl_fn(opts, core), writes the summary;
    the exit status."""
    try:
        core = start_crawl(opts, seeds, agent_fn, given)
    except CrawlError as exc:
        sys.stderr.write('crawl: %s\n' % exc)
        return 1
    how = 'interrupted'
    signal.signal(signal.SIGTERM, on_terminate)
    try:
        how = crawl_fn(opts, core)
    except (KeyboardInterrupt, Interrupted):
        pass
    except CrawlError as exc:
        sys.stderr.write('crawl: %s\n' % exc)
        how = 'stopped'
    finally:
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
        core.output.close()
        sys.stderr.write(core.output.summary(how, core.left()))
        sys.stderr.flush()
    return {'done': 0, 'interrupted': 2}.get(how, 1)
