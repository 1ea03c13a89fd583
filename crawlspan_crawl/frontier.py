"""The frontier: the URLs still to fetch, queued per site, each URL once."""

import collections
import json

from .urls import normalize, normalize_with_site, site_key


class Job(object):
    """A URL to fetch: its site, how deep, the page it was found on (None
    for a seed), the scope key of its seed."""
    __slots__ = ('url', 'site', 'depth', 'source', 'key', 'robots')

    def __init__(self, url, site, depth, source, key, robots=False):
        self.url, self.site, self.depth = url, site, depth
        self.source, self.key, self.robots = source, key, robots

    def message(self):
        return {'url': self.url, 'source': self.source,
                'robots': self.robots}


class Frontier(object):
    """The URLs still to fetch, queued per site, each URL once.  Every URL
    queued goes to the journal (a callable taking lines) before it is
    handed out."""

    def __init__(self, max_depth, scope, journal=None):
        self.max_depth = max_depth
        self.scope = scope
        self.journal = journal
        self.seen = set()
        self.reached = set()            # queued URLs since reached otherwise
        self.queues = collections.OrderedDict()   # site -> deque of jobs
        self.site_names = {}            # one string object per site
        self.pending = 0

    def _queue(self, job, first=False):
        self.seen.add(job.url)
        queue = self.queues.get(job.site)
        if queue is None:
            queue = self.queues[job.site] = collections.deque()
        if first:
            queue.appendleft(job)
        else:
            queue.append(job)
        self.pending += 1

    def site(self, site):
        return self.site_names.setdefault(site, site)

    def restore(self, url, depth, source, key):
        """A job from the journal of an earlier run."""
        if url not in self.seen:
            site = site_key(url)
            if site:
                self._queue(Job(url, self.site(site), depth, source,
                                self.scope.keys.setdefault(key, key)))

    def add_seed(self, url):
        url, site = normalize_with_site(url)
        if url is None or url in self.seen:
            return None
        job = Job(url, self.site(site), 0, None, self.scope.key_of(url, site))
        self._queue(job)
        self._journal([job])
        return job

    def put_back(self, job):
        """A job handed out and not done: first in its queue again."""
        self._queue(job, first=True)

    def mark_reached(self, url):
        """`url` was fetched (as the end of a redirect, say): not again."""
        url = url and normalize(url)
        if url:
            if url in self.seen:
                self.reached.add(url)
            else:
                self.seen.add(url)

    def add_links(self, reply, job):
        """Queues the links of a fetched page that are in its seed's scope;
        the new jobs."""
        depth = job.depth + 1
        if depth > self.max_depth or not reply['links']:
            return []
        page = reply['final_url'] or job.url
        seen, allows, key = self.seen, self.scope.allows, job.key
        new = []
        for link, site in zip(reply['links'], reply['sites']):
            if link in seen or not allows(link, site, key):
                continue
            new.append(Job(link, self.site(site), depth, page, key))
            self._queue(new[-1])
        self._journal(new)
        return new

    def _journal(self, jobs):
        if self.journal is not None and jobs:
            self.journal([json.dumps([j.url, j.depth, j.source, j.key])
                          for j in jobs])

    def sites(self):
        """Sites with queued URLs, in turn."""
        return list(self.queues)

    def take(self, site, n=1):
        queue = self.queues.get(site)
        jobs = []
        while queue and len(jobs) < n:
            job = queue.popleft()
            self.pending -= 1
            if job.url in self.reached:
                self.reached.discard(job.url)
                continue
            jobs.append(job)
        if queue is not None:
            # Let the next site go first next time.
            del self.queues[site]
            if queue:
                self.queues[site] = queue
        return jobs

    def head(self, site):
        queue = self.queues.get(site)
        return queue[0] if queue else None
