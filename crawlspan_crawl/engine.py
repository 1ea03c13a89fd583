"""The crawl's bookkeeping (CrawlCore: the frontier, robots.txt, sitemaps,
politeness, limits, the output) and the crawl on this machine: a pool of
fetch processes fed from one loop.

Politeness: a site (host and port), or with --per-ip every site on one IP
address, is one group.  A group with a delay (--delay, its Crawl-delay, or
the slowing down that a 429 or 503 answer starts) has one request at work
at a time, each starting at least the delay after the one before; a group
without one lets the workers share it.  A 429 or 503 doubles a group's own
delay (from 1 s, up to MAX_SLOW), each page it then answers halves it.

The scheduling is by events: a site comes up for work when a URL of it is
queued, when its group's request ends, or when its group's delay has
passed (a heap of timers), so a round costs nothing per idle site."""

import collections
import heapq
import os
import signal
import socket
import sys
import threading
import time

from .compat import queue
from .errors import CrawlError, Interrupted
from .fetch import parse_profile, user_agent_of
from .frontier import FORWARDED, Job, open_frontier
from .options import merge_stored, stored_options
from .output import Output, Progress, read_options
from .robots import Rules, product_token, rules_of_reply
from .urls import Scope, normalize_with_site, robots_url
from .workers import FetchProcess, Poller, stop_all

# The redirects in a row a crawl follows from one link, as a browser does.
MAX_HOPS = 10
# A group's own delay after a 429 or 503: from SLOW_START, doubled, capped.
SLOW_START = 1.0
MAX_SLOW = 60.0
SLOW_STATUSES = (429, 503)
# How often the frontier and the results are written (seconds).
COMMIT_EVERY = 1.0
# Sitemaps: at most so many a seed site, nested at most so deep.
MAX_SITEMAPS = 100
MAX_NESTING = 3
WAITING = 'waiting'                     # a site's robots.txt on its way
ALLOW_ALL = Rules(allow_all=True)


class Group(object):
    """What politeness keeps of a site, or of all sites of one address."""
    __slots__ = ('key', 'crawl_delay', 'slow', 'next_start', 'busy', 'sites')

    def __init__(self, key):
        self.key = key
        self.crawl_delay = 0.0
        self.slow = 0.0
        self.next_start = 0.0
        self.busy = 0
        self.sites = set()


class Site(object):
    """What the crawl keeps of a site in memory: its group, its robots.txt
    rules (None before it is read, WAITING while it is), the seed (URL and
    scope key) whose sitemaps it is to give (--sitemaps), its sitemap jobs."""
    __slots__ = ('name', 'group', 'rules', 'sitemap_seed', 'support', 'ip')

    def __init__(self, name):
        self.name = name
        self.group = None
        self.rules = None
        self.sitemap_seed = None
        self.support = collections.deque()
        self.ip = None


class Resolver(object):
    """Host names to addresses, in threads of their own (--per-ip), so the
    crawl's loop never waits for one."""

    def __init__(self, threads=4):
        self.todo = queue.Queue()
        self.results = queue.Queue()
        self.asked = 0
        for _ in range(threads):
            thread = threading.Thread(target=self._work, name='resolver')
            thread.daemon = True
            thread.start()

    def _work(self):
        while True:
            site = self.todo.get()
            host, _, port = site.rpartition(':')
            try:
                address = socket.getaddrinfo(host.strip('[]'), int(port), 0,
                                             socket.SOCK_STREAM)[0][4][0]
            except (socket.error, ValueError, UnicodeError):
                address = None          # grouped by its name, then
            self.results.put((site, address))

    def ask(self, site):
        self.asked += 1
        self.todo.put(site)

    def answers(self):
        found = []
        while True:
            try:
                found.append(self.results.get_nowait())
            except queue.Empty:
                self.asked -= len(found)
                return found


class CrawlCore(object):
    """What a crawl keeps between its replies, whoever fetches: the
    frontier, the rules of each site, politeness, --max-pages, the output.
    The fetching side asks ready() for the sites that may be given work,
    take() for their jobs, and hands every reply to done() (a job it could
    not start to put_back()); checkpoint() writes what was done."""

    def __init__(self, opts, output, frontier, user_agent):
        self.output = output
        self.frontier = frontier
        self.agent = user_agent
        self.token = product_token(user_agent)
        self.max_depth = opts.depth
        self.scope = Scope(opts.same_domain, opts.include or (),
                           opts.exclude or ())
        self.delay = opts.delay
        self.ignore_robots = opts.ignore_robots
        self.sitemaps = getattr(opts, 'sitemaps', False)
        self.resolver = Resolver() if getattr(opts, 'per_ip', False) else None
        self.sites = {}
        self.groups = {}
        self.ready_set = collections.OrderedDict()
        self.timers = []                # (time, site)
        self.max_pages = opts.max_pages
        self.dispatched = 0
        self.at_work = 0                # URLs handed out, not done
        self.support = 0                # robots.txt and sitemaps at work
        self.sitemaps_queued = 0
        self.last_commit = time.time()
        # With Dask: whether this crawl owns a site, and where the links of
        # the sites it does not own go (see dask_crawl).
        self.owns = None
        self.forward = None
        for site in frontier.sites():
            self.wake(site)
        if self.sitemaps:
            for name, seed, key in frontier.sitemaps_wanted():
                self.site(name).sitemap_seed = (seed, key)
                self.wake(name)

    # sites and groups

    def site(self, name):
        site = self.sites.get(name)
        if site is None:
            site = self.sites[name] = Site(name)
            if self.ignore_robots:
                site.rules = ALLOW_ALL
            if self.resolver is not None:
                self.resolver.ask(name)
            else:
                self.join(site, name)
        return site

    def join(self, site, key):
        group = self.groups.get(key)
        if group is None:
            group = self.groups[key] = Group(key)
        site.group = group
        group.sites.add(site.name)

    def delay_of(self, group):
        return max(self.delay, group.crawl_delay, group.slow)

    def wake(self, name):
        """`name` may have work: it comes up in the next ready()."""
        self.ready_set[name] = None

    def resolved(self):
        if self.resolver is None:
            return
        for name, address in self.resolver.answers():
            site = self.sites[name]
            site.ip = address
            self.join(site, 'ip ' + address if address else name)
            self.wake(name)

    def has_work(self, site):
        return bool(site.support) or self.frontier.pending.get(site.name, 0) > 0

    def ready(self, now):
        """The sites that may be given work now, in turn, one at a time as
        they are asked for (a site not given work stays for the next
        round)."""
        self.resolved()
        timers = self.timers
        while timers and timers[0][0] <= now:
            self.wake(heapq.heappop(timers)[1])
        if self.exhausted():
            return
        ready_set = self.ready_set
        for _ in range(len(ready_set)):
            if not ready_set:
                return
            name = next(iter(ready_set))
            del ready_set[name]
            site = self.sites.get(name) or self.site(name)
            group = site.group
            if group is None or site.rules is WAITING or not self.has_work(site):
                continue                # back with its address, rules, work
            if site.rules is None or self.delay_of(group) > 0:
                if group.busy:
                    continue            # back when its request ends
                if now < group.next_start:
                    heapq.heappush(timers, (group.next_start, name))
                    continue
            ready_set[name] = None      # (the back of the turn)
            yield name

    def alone(self, name):
        """Whether a request to `name` must be the only one of its group at
        work: it has a delay, or its robots.txt is to be read first."""
        site = self.site(name)
        return site.rules is None or self.delay_of(site.group) > 0

    def next_wake(self):
        """When the next group held back by its delay may start; soon when
        an address is on its way."""
        due = self.timers[0][0] if self.timers else None
        if self.resolver is not None and self.resolver.asked:
            soon = time.time() + 0.02
            due = soon if due is None else min(due, soon)
        return due

    def exhausted(self):
        return bool(self.max_pages) and self.dispatched >= self.max_pages

    def queued(self):
        return self.frontier.total

    def finished(self):
        """Nothing more to hand out (the caller knows what is at work)."""
        return ((self.frontier.total == 0 and self.support == 0 and
                 self.sitemaps_queued == 0) or self.exhausted())

    def left(self):
        """The URLs not done: queued, or at work when the crawl stopped."""
        return self.frontier.total + self.at_work

    # handing out

    def take(self, name, n):
        """Up to n jobs for site `name`: its robots.txt first, then its
        sitemaps, then its URLs, those robots.txt disallows recorded as
        "robots" instead."""
        site = self.site(name)
        group = site.group
        if (self.delay_of(group) > 0 or site.rules is None) and (
                group.busy or time.time() < group.next_start):
            return []                   # (another site of its group went first)
        if site.rules is None:
            stored = self.frontier.stored_robots(name)
            if stored is not None:
                self.set_rules(site, rules_of_reply(stored[0], stored[1],
                                                    self.agent))
            else:
                head = self.frontier.head(name) if not site.support else \
                    site.support[0]
                if head is None:
                    return []
                site.rules = WAITING
                return self.hand_out(site, [Job(robots_url(head.url, name),
                                                name, 0, None, None,
                                                kind='robots')])
        if site.rules is WAITING:
            return []
        jobs = []
        while site.support and len(jobs) < n:
            jobs.append(site.support.popleft())
            self.sitemaps_queued -= 1
        n -= len(jobs)
        if self.max_pages:
            n = min(n, self.max_pages - self.dispatched)
        rules = site.rules
        while n > 0:
            batch = self.frontier.take(name, n)
            if not batch:
                break
            for job in batch:
                if rules.allow_all or rules.allows(job.url):
                    jobs.append(job)
                    n -= 1
                else:
                    self.output.record_robots(job, rules.why)
                    self.frontier.done(job)
        return self.hand_out(site, jobs)

    def hand_out(self, site, jobs):
        pages = sum(1 for j in jobs if j.kind == 'page')
        self.dispatched += pages
        self.at_work += pages
        self.support += len(jobs) - pages
        site.group.busy += len(jobs)
        if self.delay_of(site.group) > 0 or site.rules is WAITING:
            self.ready_set.pop(site.name, None)
        elif jobs:
            self.ready_set.pop(site.name, None)     # to the back of the turn
            self.wake(site.name)
        return jobs

    def put_back(self, job):
        """A job handed out that was not started: to be handed out again."""
        site = self.site(job.site)
        site.group.busy -= 1
        if job.kind == 'robots':
            site.rules = None
            self.support -= 1
        elif job.kind == 'sitemap':
            site.support.appendleft(job)
            self.sitemaps_queued += 1
            self.support -= 1
        else:
            self.dispatched -= 1
            self.at_work -= 1
            self.frontier.put_back(job)
        self.wake(job.site)

    # replies

    def done(self, reply, job, body=None):
        """A reply: recorded, its links queued, its group's next start
        set."""
        site = self.site(job.site)
        group = site.group
        group.busy -= 1
        self.output.worker_peak(reply.get('peak'))
        if job.kind == 'robots':
            self.support -= 1
            self.frontier.store_robots(job.site, reply, body)
            self.set_rules(site, rules_of_reply(reply, body, self.agent))
        elif job.kind == 'sitemap':
            self.support -= 1
            self.sitemap_done(reply, job)
        else:
            self.at_work -= 1
            if reply['result'] == 'page':
                self.add_links(reply, job)
            elif reply['result'] == 'redirect':
                self.follow(reply, job)
            self.output.record(reply, job, body)
            self.frontier.done(job)
            self.slow_down(group, reply['status'])
        delay = self.delay_of(group)
        if delay:
            start = reply['started'] + delay
            if start > group.next_start:
                group.next_start = start
        for name in group.sites:
            self.wake(name)

    def slow_down(self, group, status):
        if status in SLOW_STATUSES:
            group.slow = min(MAX_SLOW, max(SLOW_START, 2 * group.slow))
        elif group.slow and status is not None and status < 400:
            group.slow = group.slow / 2 if group.slow > 0.1 else 0.0

    def set_rules(self, site, rules):
        site.rules = rules
        if rules.delay > site.group.crawl_delay:
            site.group.crawl_delay = rules.delay
        if site.sitemap_seed is not None:
            self.read_sitemaps(site, rules)

    def add_seed(self, url):
        """Queues a seed (always fetched: robots.txt aside, whatever the
        scope); False when it is no http(s) URL, None when it was seen."""
        found = queue_seed(self.frontier, self.scope, url, self.sitemaps)
        if found is False:
            return False
        url, name, key = found
        site = self.site(name)
        if self.sitemaps and site.sitemap_seed is None and \
                self.frontier.sitemaps_pending(name):
            site.sitemap_seed = (url, key)
        self.wake(name)
        return True

    def add_links(self, reply, job):
        """Queues the links of a fetched page that are in its seed's scope."""
        depth = job.depth + 1
        if depth > self.max_depth or not reply['links']:
            return
        allows, key = self.scope.allows, job.key
        if reply.get('links_found') is not None:
            # (sorted out by the fetch child already)
            self.enqueue([(link, name, depth, job.h, key, 0)
                          for link, name in zip(reply['links'], reply['sites'])],
                         job.url)
            return
        self.enqueue([(link, name, depth, job.h, key, 0)
                      for link, name in zip(reply['links'], reply['sites'])
                      if allows(link, name, key)], job.url)

    def enqueue(self, entries, source):
        """Queues those of `entries`, (url, site, depth, source's number,
        scope key, hops), that the crawl has not seen (`source` the URL of
        the page they come from); with Dask those of sites another shard
        owns go to it.  The new ones queued here."""
        if self.owns is not None:
            foreign = [e for e in entries if not self.owns(e[1])]
            if foreign:
                entries = [e for e in entries if self.owns(e[1])]
                sent = self.frontier.add(foreign, FORWARDED)
                if sent:
                    self.forward([(e[0], e[1], e[2], source, e[4], e[5])
                                  for e, _ in sent])
        fresh = self.frontier.add(entries)
        for entry, _ in fresh:
            self.site(entry[1])
            self.wake(entry[1])
        return fresh

    def follow(self, reply, job):
        """A redirect, as one hop: its target queued when it is in the
        job's scope (robots.txt judges it when its turn comes), as the job
        itself was (same depth, same linking page; a seed's target is a seed
        of its own), its line saying where it led and, when it was not
        followed, why."""
        url, name = normalize_with_site(reply['location'])
        reply['final_url'] = url or reply['location']
        why = None
        if url is None:
            why = 'not an http(s) URL'
        elif job.hops >= MAX_HOPS:
            why = '%d redirects in a row' % (job.hops + 1)
        else:
            key = job.key
            if job.depth == 0:
                key = self.scope.key_of(url, name)
            elif not self.scope.allows(url, name, key):
                why = 'out of scope'
            if why is None:
                self.enqueue([(url, name, job.depth, job.source_h, key,
                               job.hops + 1)], job.source)
        if why:
            reply['error'] = 'redirect not followed: ' + why

    # sitemaps (--sitemaps)

    def read_sitemaps(self, site, rules):
        """The sitemaps of a seed's site as jobs: its robots.txt's Sitemap
        lines, else /sitemap.xml."""
        (seed, key), site.sitemap_seed = site.sitemap_seed, None
        urls = rules.sitemaps or [
            robots_url(seed, site.name)[:-len('robots.txt')] + 'sitemap.xml']
        for url in urls[:MAX_SITEMAPS]:
            self.queue_sitemap(url, key, 0)
        self.frontier.mark_sitemaps_read(site.name)

    def queue_sitemap(self, url, key, nesting):
        url, name = normalize_with_site(url)
        if url is None:
            return
        site = self.site(name)
        if len(site.support) < MAX_SITEMAPS:
            site.support.append(Job(url, name, nesting, None, key,
                                    kind='sitemap'))
            self.sitemaps_queued += 1
            self.wake(name)

    def sitemap_done(self, reply, job):
        found = reply.get('sitemap') or {}
        if found.get('index'):
            if job.depth < MAX_NESTING:
                for url in found.get('urls', ())[:MAX_SITEMAPS]:
                    self.queue_sitemap(url, job.key, job.depth + 1)
            return
        entries = []
        for url in found.get('urls', ()):
            url, name = normalize_with_site(url)
            if url is not None and self.scope.allows(url, name, job.key):
                entries.append((url, name, 0, None, job.key, 0))
        self.enqueue(entries, None)

    # writing

    def checkpoint(self, now=None, force=False):
        """Writes the results and commits the frontier, at most every
        COMMIT_EVERY seconds unless forced: the results first, then the
        frontier that names the file's size, so a crawl stopped between the
        two cuts the results back to what the frontier knows."""
        now = now or time.time()
        if not force and now - self.last_commit < COMMIT_EVERY:
            return
        self.last_commit = now
        self.output.flush()
        self.frontier.commit(results_size=self.output.results_size(),
                             results=self.output.earlier + self.output.done())


def queue_seed(frontier, scope, url, sitemaps=False):
    """Puts a seed into a frontier: (URL, site, scope key), or False when
    it is no http(s) URL; with `sitemaps`, its site's sitemaps are to be
    read (once)."""
    url, name = normalize_with_site(url)
    if url is None:
        return False
    key = scope.key_of(url, name)
    frontier.add([(url, name, 0, None, key, 0)])
    if sitemaps:
        frontier.want_sitemaps(name, url, key)
    return url, name, key


def worker_settings(opts):
    return {'attempts': opts.attempts, 'timeout': opts.timeout,
            'profile': parse_profile(opts.profile),
            'user_agent': opts.user_agent, 'backoff': opts.backoff,
            'retry_after': opts.retry_after, 'max_bytes': opts.max_bytes,
            'proxy': opts.proxy, 'page_limit': opts.page_limit,
            'max_links': opts.max_links, 'max_depth': opts.depth,
            'honour_meta': not getattr(opts, 'ignore_robots_meta', False),
            'scope_options': (opts.same_domain, opts.include or (),
                              opts.exclude or ())}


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
    output = Output(opts.out, opts.resume, warc=getattr(opts, 'warc', False))
    frontier = None
    try:
        output.store_options(stored_options(opts))
        frontier = open_frontier(output.dir)
        output.resume(frontier)
        core = CrawlCore(opts, output, frontier, agent)
        for seed in seeds:
            if core.add_seed(seed) is False:
                say('skipping %r (not an http(s) URL)' % seed)
        core.checkpoint(force=True)
    except BaseException:
        if frontier is not None:
            frontier.close()
        output.close()
        raise
    return core


class Stack(object):
    """Workers, the last put in the first out, and whether one is there, at
    a cost that does not grow with the pool."""
    __slots__ = ('items',)

    def __init__(self, items=()):
        self.items = collections.OrderedDict((w, None) for w in items)

    def append(self, item):
        self.items[item] = None

    def pop(self):
        return self.items.popitem()[0]

    def discard(self, item):
        self.items.pop(item, None)

    def __contains__(self, item):
        return item in self.items

    def __len__(self):
        return len(self.items)

    def __bool__(self):
        return bool(self.items)
    __nonzero__ = __bool__


def on_terminate(signum, frame):
    raise Interrupted()


def crawl(opts, core, hooks=None):
    """Runs the crawl to its end, or to an interruption (Interrupted,
    KeyboardInterrupt); returns how it ended.  `hooks` (the Dask shard
    loop's) is asked each round for work from elsewhere (hooks.round())
    and whether the crawl is over (hooks.over(busy)).

    A worker with nothing to do gets the next URL; when every worker has
    one, a URL of a site without a delay is sent ahead to a worker, which
    starts it the moment it has answered the one before, so that it never
    waits for this process between two pages."""
    output = core.output
    progress = Progress(opts.quiet or hooks is not None)
    poller = Poller()
    settings = worker_settings(opts)
    settings['pages'] = (os.path.abspath(output.pages.path),
                         output.pages.identity())
    settings['token'] = core.token
    if output.warc is not None:
        settings['warc'] = output.warc_settings(core.agent, opts)
    pool = [FetchProcess(settings, poller, pdeathsig=hooks is None)
            for _ in range(opts.workers)]
    idle = Stack(pool[::-1])            # no URL
    ahead = Stack()                     # one URL: room for one sent ahead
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
        ahead.discard(worker)
        n = len(worker.jobs)
        if n == 0:
            busy.discard(worker)
            if worker not in idle:      # (a child that ended while idle)
                idle.append(worker)
        elif n == 1:
            ahead.append(worker)

    def send(worker, job):
        worker.send(job.message(), job)
        busy.add(worker)
        by_fd[worker.fileno()] = worker

    try:
        while True:
            now = time.time()
            if hooks is not None:
                hooks.round()
            # Hand out work, site by site.
            if idle or ahead:
                for site in core.ready(now):
                    if core.alone(site):
                        if idle:
                            for job in core.take(site, 1):
                                worker = idle.pop()
                                send(worker, job)
                                ahead.append(worker)
                                next_scan = min(next_scan, now + limit)
                        elif core.delay > 0:
                            break       # every site waits for an idle worker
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
                        send(worker, job)
            core.checkpoint(now)
            if hooks is not None:
                if hooks.over(busy):
                    break
            elif not busy and core.finished():
                break
            # Wait for a reply, the next page limit, the next allowed start
            # or the next progress line, whichever comes first.
            wake = [next_scan]
            if idle:
                due = core.next_wake()
                if due is not None:
                    wake.append(due)
            if not progress.quiet:
                wake.append(progress.next_due())
            if hooks is not None:
                wake.append(now + hooks.every)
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
            if not progress.quiet and now >= progress.next_due():
                progress.show(output.progress(len(busy), core.queued()))
        if not progress.quiet:
            progress.show(output.progress(0, core.queued()), final=True)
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


def finish(core):
    """Writes what is left and closes the folder."""
    try:
        core.checkpoint(force=True)
    finally:
        core.frontier.close()
        core.output.close()


def run(opts, seeds, crawl_fn, agent_fn=None, given=None):
    """Starts the crawl, runs crawl_fn(opts, core), writes the summary;
    the exit status."""
    try:
        core = start_crawl(opts, seeds, agent_fn, given)
    except CrawlError as exc:
        say(str(exc))
        return 1
    how = 'interrupted'
    signal.signal(signal.SIGTERM, on_terminate)
    try:
        how = crawl_fn(opts, core)
    except (KeyboardInterrupt, Interrupted):
        pass
    except CrawlError as exc:
        say(str(exc))
        how = 'stopped'
    finally:
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
        finish(core)
        sys.stderr.write(core.output.summary(how, core.left()))
        sys.stderr.flush()
    return {'done': 0, 'interrupted': 2}.get(how, 1)
