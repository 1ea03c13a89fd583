"""The frontier: the URLs still to fetch, queued per site, each URL once."""

import collections
import json

from .urls import normalize_with_site, site_key


class Job(object):
    """A URL to fetch: its site, how deep, the page it was found on (None
    for a seed), the scope key of its seed, the redirects that led to it;
    `kind` is "page", or "robots" for a site's robots.txt."""
    __slots__ = ('url', 'site', 'depth', 'source', 'key', 'hops', 'kind')

    def __init__(self, url, site, depth, source, key, hops=0, kind='page'):
        self.url, self.site, self.depth = url, site, depth
        self.source, self.key, self.hops, self.kind = source, key, hops, kind

    def message(self):
        return {'url': self.url, 'source': self.source, 'kind': self.kind}


class Frontier(object):
    """The URLs still to fetch, queued per site, each URL once.  Every URL
    queued goes to the journal (a callable taking lines) before it is
    handed out."""

    def __init__(self, max_depth, scope, journal=None):
        self.max_depth = max_depth
        self.scope = scope
        self.journal = journal
        self.seen = set()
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

    def restore(self, url, depth, source, key, hops=0):
        """A job from the journal of an earlier run."""
        if url not in self.seen:
            site = site_key(url)
            if site:
                self._queue(Job(url, self.site(site), depth, source,
                                self.scope.keys.setdefault(key, key), hops))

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

    def add_redirect(self, job, url, site):
        """Queues the target of a job's redirect (a normalized URL) when it
        is in scope, as the job itself was: same depth, same linking page.
        A seed's target is a seed of its own, in its own scope.  Why it is
        not followed, or None."""
        if url in self.seen:
            return None
        key = job.key
        if job.depth == 0:
            key = self.scope.key_of(url, site)
        elif not self.scope.allows(url, site, key):
            return 'out of scope'
        new = Job(url, self.site(site), job.depth, job.source, key,
                  job.hops + 1)
        self._queue(new)
        self._journal([new])
        return None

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
            self.journal([json.dumps([j.url, j.depth, j.source, j.key, j.hops])
                          for j in jobs])

    def sites(self):
        """Sites with queued URLs, in turn."""
        return list(self.queues)

    def take(self, site, n=1):
        queue = self.queues.get(site)
        jobs = []
        while queue and len(jobs) < n:
            jobs.append(queue.popleft())
            self.pending -= 1
        if queue is not None:
            # Let the next site go first next time.
            del self.queues[site]
            if queue:
                self.queues[site] = queue
        return jobs

    def head(self, site):
        queue = self.queues.get(site)
        return queue[0] if queue else None
