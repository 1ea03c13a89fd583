"""The frontier and the seen set of a crawl, on disk: one SQLite database
in the output folder (the host's sqlite3, WAL mode), so that the crawl's
memory stays flat whatever its size, and a resumed crawl reads where the
last one was.

Tables:

    url    (h, url, state)        every URL the crawl has seen, once: h is
                                   a 64-bit hash of the URL (a collision
                                   takes the next free number); state 0
                                   for this frontier's own (done when it is
                                   no longer in the queue), 1 for one an
                                   older crawl's files named, 2 for one
                                   sent to another shard
    queue  (site, seq, h, depth,  the URLs still to fetch, per site in the
            source, scope, hops)  order queued; source the h of the page
                                   the link was found on
    site   (id, name, robots...)  the sites, their robots.txt as last read,
                                   whether their sitemaps were read
    sent   (shard, seq, url, ...) with Dask, the links sent to the shards
                                   that own their sites, by message number,
                                   for a shard taken over to ask again
    scope  (id, key)              the scope keys of the seeds
    meta   (name, value)          the size of results.jsonl at the last
                                   commit, the results so far, ...

A URL taken for fetching stays in the queue until its result is recorded
(done()), in the same transaction as the links its page gave: a crawl
stopped in any way loses nothing, and what was at work is fetched again.
What the crawl keeps in memory is per site (its pending count, where its
queue was read to) and a bounded set of recently seen hashes, which spares
the database the links every page of a site repeats."""

import hashlib
import os
import sqlite3
import struct
import time

from .compat import PY3
from .errors import CrawlError

QUEUED, SEEN, FORWARDED = 0, 1, 2
DB_FILE = 'crawl.db'
RECENT = 200000                         # hashes kept in memory (two halves)
READ_AHEAD = 4                          # jobs of a site read at once
ROBOTS_KEPT = 24 * 3600                 # seconds a stored robots.txt holds
SCHEMA = '''
CREATE TABLE IF NOT EXISTS meta (name TEXT PRIMARY KEY, value);
CREATE TABLE IF NOT EXISTS site (id INTEGER PRIMARY KEY, name TEXT UNIQUE NOT NULL,
    robots_at REAL, robots_result TEXT, robots_status INTEGER,
    robots_error TEXT, robots_body BLOB, sitemaps INTEGER NOT NULL DEFAULT 0,
    sitemap_seed TEXT, sitemap_scope TEXT);
CREATE TABLE IF NOT EXISTS scope (id INTEGER PRIMARY KEY, key TEXT UNIQUE NOT NULL);
CREATE TABLE IF NOT EXISTS url (h INTEGER PRIMARY KEY, url TEXT NOT NULL,
    state INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS queue (site INTEGER NOT NULL, seq INTEGER NOT NULL,
    h INTEGER NOT NULL, depth INTEGER NOT NULL, source INTEGER, scope INTEGER,
    hops INTEGER NOT NULL, PRIMARY KEY (site, seq)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS sent (shard INTEGER NOT NULL, seq INTEGER NOT NULL,
    url TEXT NOT NULL, site TEXT NOT NULL, depth INTEGER NOT NULL, source TEXT,
    scope TEXT, hops INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS sent_by_seq ON sent (shard, seq);
'''
_TOP = 1 << 63


_sha1 = hashlib.sha1
_first_q = struct.Struct('>q').unpack_from


def url_hash(url):
    """A URL's 64-bit number (signed, as SQLite keeps integers): the first
    8 bytes of its SHA-1."""
    if not isinstance(url, bytes):
        url = url.encode('utf-8')
    return _first_q(_sha1(url).digest())[0]


def next_hash(h):
    return h + 1 if h < _TOP - 1 else -_TOP


class Job(object):
    """A URL to fetch: its site, how deep, the page it was found on (None
    for a seed), the scope key of its seed, the redirects that led to it;
    `kind` is "page", "robots" or "sitemap".  h and seq place it in the
    frontier (None for robots.txt and sitemaps, which are not in it)."""
    __slots__ = ('url', 'site', 'depth', 'source', 'key', 'hops', 'kind',
                 'h', 'seq', 'source_h')

    def __init__(self, url, site, depth, source, key, hops=0, kind='page',
                 h=None, seq=None, source_h=None):
        self.url, self.site, self.depth = url, site, depth
        self.source, self.key, self.hops, self.kind = source, key, hops, kind
        self.h, self.seq, self.source_h = h, seq, source_h

    def message(self):
        return {'url': self.url, 'source': self.source, 'kind': self.kind,
                'depth': self.depth, 'key': self.key}


class Recent(object):
    """A set of the hashes seen lately, of bounded size: two halves, the
    older dropped when the newer is full."""

    def __init__(self, size=RECENT):
        self.half = size // 2
        self.new, self.old = set(), set()

    def __contains__(self, h):
        return h in self.new or h in self.old

    def add(self, h):
        if len(self.new) >= self.half:
            self.old, self.new = self.new, set()
        self.new.add(h)

    def add_all(self, hashes):
        if len(self.new) + len(hashes) > self.half:
            for h in hashes:
                self.add(h)
        else:
            self.new.update(hashes)


class Frontier(object):
    """The frontier of the database `path`, made when it is new; its memory
    is the database's page cache (`cache_kb`) and `recent` hashes, with
    what it keeps per site."""

    def __init__(self, path, recent=RECENT, cache_kb=16000):
        self.db = sqlite3.connect(path, isolation_level=None,
                                  check_same_thread=False)
        if not PY3:
            self.db.text_factory = str
        try:
            self.db.execute('PRAGMA journal_mode=WAL')
            self.db.execute('PRAGMA synchronous=NORMAL')
            self.db.execute('PRAGMA cache_size=-%d' % cache_kb)
            # Fewer checkpoints (each syncs the files): one per 40 MB of log.
            self.db.execute('PRAGMA wal_autocheckpoint=10000')
            self.db.executescript(SCHEMA)
        except sqlite3.DatabaseError as exc:
            raise CrawlError('%s: %s' % (path, exc))
        self.db.execute('BEGIN')
        self.site_ids, self.site_names = {}, {}
        for sid, name in self.db.execute('SELECT id, name FROM site'):
            self.site_ids[name], self.site_names[sid] = sid, name
        self.scope_ids, self.scope_keys = {}, {}
        for kid, key in self.db.execute('SELECT id, key FROM scope'):
            self.scope_ids[key], self.scope_keys[kid] = kid, key
        self.pending = {}               # site name -> URLs queued, not taken
        for sid, n in self.db.execute(
                'SELECT site, COUNT(*) FROM queue GROUP BY site'):
            self.pending[self.site_names[sid]] = n
        self.total = sum(self.pending.values())
        row = self.db.execute('SELECT MAX(seq) FROM queue').fetchone()
        self.seq = max(row[0] or 0, int(self.meta('seq', 0)))
        self.cursor = {}                # site -> the last seq read
        self.returned = {}              # site -> jobs read ahead or put back
        self.recent = Recent(recent)
        self.finished = []              # (site id, seq, h) done, to write

    # meta

    def meta(self, name, default=None):
        row = self.db.execute('SELECT value FROM meta WHERE name = ?',
                              (name,)).fetchone()
        return default if row is None else row[0]

    def set_meta(self, name, value):
        self.db.execute('INSERT OR REPLACE INTO meta (name, value) '
                        'VALUES (?, ?)', (name, value))

    # ids of sites and scope keys

    def site_id(self, name):
        sid = self.site_ids.get(name)
        if sid is None:
            sid = self.db.execute('INSERT INTO site (name) VALUES (?)',
                                  (name,)).lastrowid
            self.site_ids[name], self.site_names[sid] = sid, name
        return sid

    def scope_id(self, key):
        if key is None:
            return None
        kid = self.scope_ids.get(key)
        if kid is None:
            kid = self.db.execute('INSERT INTO scope (key) VALUES (?)',
                                  (key,)).lastrowid
            self.scope_ids[key], self.scope_keys[kid] = kid, key
        return kid

    # adding

    def add(self, entries, state=QUEUED):
        """Queues those of `entries`, (url, site, depth, source h, scope
        key, hops), that the crawl has not seen; the new ones, as
        (entry, h).  With `state` SEEN (fetched by an earlier crawl) or
        FORWARDED (sent to another shard) they are only marked seen."""
        fresh, wanted = [], {}
        recent = self.recent
        for entry in entries:
            h = url_hash(entry[0])
            if h not in wanted and h not in recent:
                wanted[h] = entry
        if not wanted:
            return fresh
        recent.add_all(wanted)
        known = self.lookup(list(wanted))
        taken = {}
        for h, entry in wanted.items():
            if h not in known and h not in taken:
                taken[h] = entry[0]     # (a number of its own: the usual)
                fresh.append((entry, h))
                continue
            url = entry[0]
            while True:
                if h in taken:
                    other = taken[h]
                else:
                    if h not in known:
                        known[h] = self.lookup([h]).get(h)
                    other = known[h]
                if other is None or other == url:
                    break
                h = next_hash(h)        # another URL has this number
            if other is None:
                taken[h] = url
                fresh.append((entry, h))
        if fresh:
            self.db.executemany('INSERT INTO url (h, url, state) VALUES (?, ?, ?)',
                                [(h, e[0], state) for e, h in fresh])
            if state == QUEUED:
                self.queue(fresh)
        return fresh

    def queue(self, fresh):
        rows = []
        for (url, site, depth, source, key, hops), h in fresh:
            self.seq += 1
            rows.append((self.site_id(site), self.seq, h, depth, source,
                         self.scope_id(key), hops))
            self.pending[site] = self.pending.get(site, 0) + 1
        self.total += len(rows)
        self.db.executemany('INSERT INTO queue (site, seq, h, depth, source, '
                            'scope, hops) VALUES (?, ?, ?, ?, ?, ?, ?)', rows)

    def lookup(self, hashes):
        """{h: url} of those of `hashes` in the seen set."""
        found = {}
        for i in range(0, len(hashes), 500):
            part = hashes[i:i + 500]
            found.update(self.db.execute(
                'SELECT h, url FROM url WHERE h IN (%s)' % ','.join('?' * len(part)),
                part).fetchall())
        return found

    def seen(self, url):
        h = url_hash(url)
        while True:
            other = self.lookup([h]).get(h)
            if other is None or other == url:
                return other is not None
            h = next_hash(h)

    def source_h(self, url):
        """The number of `url`, a page whose links are queued here: its own
        when the crawl has seen it, else that of a new row marking it seen
        (a page of another shard's site)."""
        h = url_hash(url)
        while True:
            other = self.lookup([h]).get(h)
            if other == url:
                return h
            if other is None:
                self.db.execute('INSERT INTO url (h, url, state) VALUES (?, ?, ?)',
                                (h, url, SEEN))
                return h
            h = next_hash(h)

    # links of other shards' sites (Dask)

    def record_sent(self, shard, seq, entries):
        """Links sent to `shard` in its message `seq`: (url, site, depth,
        source URL, scope key, hops)."""
        self.db.executemany('INSERT INTO sent (shard, seq, url, site, depth, '
                            'source, scope, hops) VALUES (?, ?, ?, ?, ?, ?, ?, ?)',
                            [(shard, seq) + tuple(e) for e in entries])

    def sent_after(self, shard, after):
        """{seq: [entry, ...]} of the messages to `shard` numbered above
        `after`."""
        found = {}
        for row in self.db.execute(
                'SELECT seq, url, site, depth, source, scope, hops FROM sent '
                'WHERE shard = ? AND seq > ? ORDER BY seq', (shard, after)):
            found.setdefault(row[0], []).append(tuple(row[1:]))
        return found

    # taking

    def sites(self):
        """The sites with URLs queued."""
        return [s for s, n in self.pending.items() if n]

    def take(self, site, n):
        """Up to n jobs of `site`, in the order queued (read a few ahead:
        those wait in memory, first out next time)."""
        jobs = []
        ahead = self.returned.get(site)
        if (not ahead or len(ahead) < n) and self.pending.get(site, 0) > \
                len(ahead or ()) and site in self.site_ids:
            rows = self.db.execute(
                'SELECT q.seq, q.h, u.url, q.depth, s.url, q.scope, q.hops, '
                'q.source FROM queue q JOIN url u ON u.h = q.h '
                'LEFT JOIN url s ON s.h = q.source '
                'WHERE q.site = ? AND q.seq > ? ORDER BY q.seq LIMIT ?',
                (self.site_ids[site], self.cursor.get(site, 0),
                 max(n, READ_AHEAD))).fetchall()
            ahead = self.returned.setdefault(site, [])
            for seq, h, url, depth, source, scope, hops, source_h in rows:
                ahead.append(Job(url, site, depth, source,
                                 self.scope_keys.get(scope), hops, h=h,
                                 seq=seq, source_h=source_h))
            if rows:
                self.cursor[site] = rows[-1][0]
        if ahead:
            jobs, ahead[:n] = ahead[:n], []
            if not ahead:
                del self.returned[site]
        self.pending[site] = self.pending.get(site, 0) - len(jobs)
        self.total -= len(jobs)
        return jobs

    def head(self, site):
        """The next job of `site`, left where it is."""
        jobs = self.take(site, 1)
        for job in jobs:
            self.put_back(job)
        return jobs[0] if jobs else None

    def put_back(self, job):
        """A job taken and not started: the first of its site again."""
        self.returned.setdefault(job.site, []).insert(0, job)
        self.pending[job.site] = self.pending.get(job.site, 0) + 1
        self.total += 1

    def done(self, job):
        """The job's result is recorded: its URL leaves the queue (written
        at the next commit)."""
        self.finished.append((self.site_ids[job.site], job.seq, job.h))

    def commit(self, **meta):
        """Writes what was done since the last commit, with `meta`."""
        if self.finished:
            self.db.executemany('DELETE FROM queue WHERE site = ? AND seq = ?',
                                [(s, q) for s, q, h in self.finished])
            self.finished = []
        meta['seq'] = self.seq
        for name, value in meta.items():
            self.set_meta(name, value)
        self.db.execute('COMMIT')
        self.db.execute('BEGIN')

    # what is kept of each site

    def store_robots(self, site, reply, body):
        self.db.execute(
            'UPDATE site SET robots_at = ?, robots_result = ?, robots_status = ?, '
            'robots_error = ?, robots_body = ? WHERE id = ?',
            (time.time(), reply['result'], reply['status'], reply['error'],
             sqlite3.Binary(body) if body is not None else None,
             self.site_id(site)))

    def stored_robots(self, site):
        """(reply, body) of the site's robots.txt read within a day, or
        None."""
        if site not in self.site_ids:
            return None
        row = self.db.execute(
            'SELECT robots_at, robots_result, robots_status, robots_error, '
            'robots_body FROM site WHERE id = ?', (self.site_ids[site],)).fetchone()
        if row is None or row[0] is None or time.time() - row[0] > ROBOTS_KEPT:
            return None
        reply = {'result': row[1], 'status': row[2], 'error': row[3]}
        return reply, bytes(row[4]) if row[4] is not None else None

    def want_sitemaps(self, site, seed, key):
        """The site's sitemaps are to be read, for the seed `seed` (and its
        scope key), unless they were."""
        self.db.execute('UPDATE site SET sitemaps = 2, sitemap_seed = ?, '
                        'sitemap_scope = ? WHERE id = ? AND sitemaps = 0',
                        (seed, key, self.site_id(site)))

    def sitemaps_wanted(self):
        """[(site, seed, scope key)] of the sites whose sitemaps are to be
        read."""
        return [(self.site_names[sid], seed, key) for sid, seed, key in
                self.db.execute('SELECT id, sitemap_seed, sitemap_scope FROM site '
                                'WHERE sitemaps = 2')]

    def sitemaps_pending(self, site):
        """Whether the site's sitemaps are to be read."""
        row = self.db.execute('SELECT sitemaps FROM site WHERE id = ?',
                              (self.site_id(site),)).fetchone()
        return row is not None and row[0] == 2

    def mark_sitemaps_read(self, site):
        self.db.execute('UPDATE site SET sitemaps = 1 WHERE id = ?',
                        (self.site_id(site),))

    def close(self):
        if self.db is not None:
            try:
                self.db.execute('COMMIT')
            except sqlite3.Error:
                pass
            self.db.close()
            self.db = None


def open_frontier(folder):
    """The frontier of the output folder `folder` (a SafeDir), through the
    open folder: a database planted there as a link is refused."""
    if folder.lexists(DB_FILE):
        if not folder.is_file(DB_FILE):
            raise CrawlError('%s is not a regular file'
                             % os.path.join(folder.path, DB_FILE))
    else:
        # Made 0600 here: SQLite gives its log files the database's mode.
        os.close(folder.open_file(DB_FILE, create=True))
    return Frontier(folder.through(DB_FILE))
