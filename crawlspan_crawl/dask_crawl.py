"""The crawl on a Dask cluster (system python3 with Debian's
python3-distributed): sites sharded across the workers.

The sites are cut into shards by a hash of the site (host and port); each
shard is one long task on a worker (run_shard), a crawl loop of its own
over its sites: its frontier (shards/N/crawl.db), its robots.txt rules,
its politeness, its fetch processes (--fetchers of them), its results
(shards/N/results.jsonl); pages and WARC files go into the folder's
pages/ and warc/.  Since a site belongs to one shard, its delay holds for
the whole cluster.  A link to a site of another shard is sent to that shard
through a Dask queue (one message of links per shard and round, numbered;
the links sent are kept in the sender's database).  No task ever sleeps
through a delay: a shard's loop waits for its fetch processes.

The driver (this process) only starts the shards, watches and merges:
it hands the seeds to their shards, hands out --max-pages as permits, tells
when the crawl is over (every shard idle and every message sent taken in),
and appends the shards' committed result lines to results.jsonl.

A worker that dies takes its shards' tasks with it; the driver starts each
again on another worker, which goes on from the shard's database (a lock
file keeps two from running one shard at once): what was at work is
fetched again, and the shard asks every other shard for the messages it
had not yet committed (their numbers say which), so no link is lost.  (The
driver places the shards itself, each on the worker it names: the
scheduler's work stealing would move a running shard.)

The output folder must be one every worker sees at the same path (a local
cluster's is on this machine; for several machines, a shared file system).
"""

import hashlib
import json
import os
import shutil
import sys
import tempfile
import time
import uuid
import zipfile

from .engine import CrawlCore, crawl, queue_seed, say, worker_settings
from .errors import CrawlError, Interrupted
from .fetch import user_agent_of
from .folder import SafeDir
from .frontier import open_frontier
from .options import merge_stored, stored_options
from .output import Output, Progress, read_options, result_line
from .urls import Scope, normalize_with_site

PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))
SHARDS_DIR = 'shards'
MERGED_FILE = 'merged.json'
IO_EVERY = 0.05                         # seconds between a shard's queue rounds
STATUS_EVERY = 0.5                      # ... and its reports to the driver
LOST_AFTER = 15.0                       # seconds without the scheduler: stop


def shard_of(site, shards):
    """The shard that owns a site."""
    digest = hashlib.sha1(site.encode('utf-8')).hexdigest()
    return int(digest[:12], 16) % shards


def queue_name(run, who):
    return 'crawlspan-%s-%s' % (run, who)


# ---------------------------------------------------------------------------
# A shard, on a worker

class ShardLinks(object):
    """A shard's traffic with the others and with the driver, as the hooks
    of its crawl loop: each round it sends the links found for other
    shards' sites, takes in what came for its own (links, seeds, permits, a
    request to send again, the end), and now and then tells the driver how
    it stands."""

    every = IO_EVERY

    def __init__(self, index, shards, run, core, client, key=None):
        from distributed import Queue
        self.index, self.shards, self.run = index, shards, run
        self.key = key                  # this task's, while it is wanted
        self.core = core
        self.queues = [Queue(queue_name(run, 'shard-%d' % j), client=client)
                       for j in range(shards)]
        self.driver = Queue(queue_name(run, 'driver'), client=client)
        self.instance = uuid.uuid4().hex
        frontier = core.frontier
        self.sent = dict((j, int(frontier.meta('sent-%d' % j, 0)))
                         for j in range(shards))
        self.applied = dict((j, int(frontier.meta('applied-%d' % j, 0)))
                            for j in range(shards))
        self.ahead = dict((j, set()) for j in range(shards))
        self.outbox = {}
        self.stop = False
        self.last_io = self.last_status = 0.0
        self.reached = time.time()      # the scheduler, last
        self.wanted = 0                 # permits asked for, not granted
        core.owns = lambda site: shard_of(site, shards) == index
        core.forward = self.forward
        if core.max_pages:
            # URLs to fetch come as permits from the driver (one that dies
            # with its worker takes its unused ones with it: fewer pages,
            # never more).
            core.max_pages = -1
        self.permits = self.granted = 0
        # What the shard's earlier run may not have committed: asked again;
        # and what it committed and may not have sent: each asks back.
        for j in range(shards):
            if j != index:
                self.put(j, {'resend': index, 'after': self.applied[j],
                             'back': True})

    # outgoing

    def forward(self, entries):
        for entry in entries:
            self.outbox.setdefault(shard_of(entry[1], self.shards), []).append(entry)

    def flush(self):
        """The links for other shards, each shard's in one message: kept
        in the database and committed before they go, so that a message a
        shard took in is never one its sender forgets."""
        if not self.outbox:
            return
        frontier = self.core.frontier
        messages = []
        for j, entries in sorted(self.outbox.items()):
            self.sent[j] += 1
            frontier.record_sent(j, self.sent[j], entries)
            frontier.set_meta('sent-%d' % j, self.sent[j])
            messages.append((j, {'from': self.index, 'seq': self.sent[j],
                                 'links': entries}))
        self.outbox = {}
        self.core.checkpoint(force=True)
        for j, message in messages:
            self.put(j, message)

    def put(self, j, message):
        self.queues[j].put(message)

    # incoming

    def take_in(self, message):
        core, frontier = self.core, self.core.frontier
        if 'links' in message:
            sender, seq = message['from'], message['seq']
            if seq <= self.applied[sender] or seq in self.ahead[sender]:
                return                  # (sent again: had it)
            for url, site, depth, source, key, hops in message['links']:
                core.enqueue([(url, site, depth, frontier.source_h(source)
                               if source else None, key, hops)], source)
            self.ahead[sender].add(seq)
            while self.applied[sender] + 1 in self.ahead[sender]:
                self.applied[sender] += 1
                self.ahead[sender].discard(self.applied[sender])
            frontier.set_meta('applied-%d' % sender, self.applied[sender])
        elif 'grant' in message:
            self.wanted = 0
            self.permits += message['grant']
            core.max_pages = self.permits or -1
            self.granted += message['grant']
        elif 'resend' in message:
            j = message['resend']
            for seq, entries in sorted(frontier.sent_after(j, message['after']).items()):
                self.put(j, {'from': self.index, 'seq': seq, 'links': entries})
            if message.get('back'):
                self.put(j, {'resend': self.index, 'after': self.applied[j]})
        elif 'end' in message:
            self.stop = True

    def round(self):
        now = time.time()
        if now - self.last_io < self.every:
            return
        self.last_io = now
        try:
            self.flush()
            for message in self.queues[self.index].get(batch=True):
                self.take_in(message)
            if now - self.last_status >= STATUS_EVERY:
                self.last_status = now
                self.report()
                if not self.wanted_still():
                    self.stop = True    # the driver let this task go
            self.reached = now
        except Exception:
            if now - self.reached > LOST_AFTER:
                self.stop = True        # the scheduler is gone: so is the crawl

    def wanted_still(self):
        if self.key is None:
            return True
        from distributed import get_worker
        worker = get_worker()
        task = getattr(worker, 'state', worker).tasks.get(self.key)
        return task is not None and task.state not in (
            'cancelled', 'released', 'forgotten')

    def report(self):
        core = self.core
        at_work = core.at_work + core.support
        status = {'shard': self.index, 'instance': self.instance,
                  'queued': core.queued(), 'at_work': at_work,
                  'idle': at_work == 0 and core.frontier.total == 0 and
                  core.sitemaps_queued == 0,
                  'stuck': at_work == 0 and core.exhausted(),
                  'sent': dict((str(j), n) for j, n in self.sent.items()),
                  'applied': dict((str(j), n) for j, n in self.applied.items()),
                  'committed': int(core.frontier.meta('results_size', 0)),
                  'peak': core.output.worker_peak_bytes}
        if core.max_pages:
            status['granted'] = self.granted
            # Asked for ahead, a few seconds' worth, before they run out.
            chunk = 64 * core.fetchers
            if core.queued() and not self.wanted and \
                    self.permits - core.dispatched < chunk // 2:
                self.wanted = chunk
                status['want'] = self.wanted
            unused = self.permits - core.dispatched
            if status['idle'] and unused > 0:
                # Nothing to fetch here: the permits for the other shards.
                self.permits -= unused
                core.max_pages = self.permits or -1
                status['unused'] = unused
        self.driver.put(status)

    def over(self, busy):
        return self.stop


def shard_output(top, index, warc):
    """A shard's folder (shards/N: results.jsonl, crawl.db) with the crawl
    folder's pages/ and warc/."""
    pages = SafeDir.open(os.path.join(top, 'pages'))
    archive = SafeDir.open(os.path.join(top, 'warc')) if warc else None
    return Output(os.path.join(top, SHARDS_DIR, str(index)), resume=True,
                  shared=(pages, archive))


def lock_shard(folder, started, wait=600.0):
    """The shard's lock, taken (the run before it, on a worker that died,
    let go of it with its process)."""
    import fcntl
    fd = folder.open_file('lock', create=not folder.lexists('lock'))
    while True:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return fd
        except (IOError, OSError):
            if time.time() - started > wait:
                os.close(fd)
                raise CrawlError('the shard is held by another worker')
            time.sleep(0.1)


RUNNING = set()  # type: set  # the shards of this worker


def shards_here():
    """For Client.run: the shards this worker runs."""
    return sorted(RUNNING)


def run_shard(index, shards, run, options, agent):
    """One shard's crawl loop, on a worker, to the driver's end (or its
    going away); the tallies of its results."""
    from distributed import get_client, secede
    secede()                            # a long task: a thread of its own
    import argparse
    started = time.time()
    from distributed import get_worker
    key = get_worker().get_current_task()
    opts = argparse.Namespace(**options)
    opts.workers = opts.fetchers
    output = shard_output(opts.out, index, opts.warc)
    frontier = None
    lock = lock_shard(output.dir, started)
    RUNNING.add(index)
    try:
        frontier = open_frontier(output.dir)
        output.resume(frontier)
        core = CrawlCore(opts, output, frontier, agent)
        core.fetchers = opts.fetchers
        hooks = ShardLinks(index, shards, run, core, get_client(), key)
        how = crawl(opts, core, hooks)
        hooks.flush()
    finally:
        RUNNING.discard(index)
        if frontier is not None:
            finish_shard(frontier, output)
        os.close(lock)
    return {'how': how, 'counts': output.counts}


def finish_shard(frontier, output):
    try:
        output.flush()
        frontier.commit(results_size=output.results_size(),
                        results=output.earlier + output.done())
    finally:
        frontier.close()
        output.close()


def user_agent(settings):
    """The User-Agent of a client made with the crawl's settings (raises
    ValueError for a profile the module does not know)."""
    import Crawlspan
    return user_agent_of(Crawlspan, settings)


def fetch_children():
    """For Client.run: the fetch children of this worker's shards."""
    found = []
    for name in os.listdir('/proc'):
        if name.isdigit():
            try:
                with open('/proc/%s/stat' % name) as f:
                    if int(f.read().rsplit(')', 1)[1].split()[1]) != os.getpid():
                        continue
                with open('/proc/%s/cmdline' % name, 'rb') as f:
                    if b'crawlspan_crawl.child' in f.read():
                        found.append(int(name))
            except (IOError, OSError, ValueError, IndexError):
                pass
    return found


# ---------------------------------------------------------------------------
# The driver

class Merger(object):
    """The shards' result lines appended to results.jsonl, each line once:
    up to what each shard has committed, with where each was read to (and
    the file's size then) in shards/merged.json."""

    def __init__(self, output, shards_dir, shards):
        self.output = output
        self.folder = shards_dir
        self.shards = shards
        state = {}
        data = shards_dir.read_whole(MERGED_FILE)
        if data:
            try:
                state = json.loads(data.decode('utf-8'))
            except ValueError:
                state = {}
        self.read = dict((int(k), v) for k, v in state.get('read', {}).items())
        size = state.get('size', output.size)
        if output.size > size:
            # Appended and not noted (the lines come again), or written by
            # someone else: read for what it is, then cut off.
            for _ in output._lines(output.results_fd, 'results.jsonl',
                                   result_line, start=size):
                pass
            os.ftruncate(output.results_fd, size)
            output.size = size
        self.fds = {}

    def merge(self, committed):
        """Appends what the shards committed since (their sizes by shard)."""
        moved = False
        for index, size in sorted(committed.items()):
            start = self.read.get(index, 0)
            if size <= start:
                continue
            folder = SafeDir.open(str(index), parent=self.folder)
            try:
                data = folder.read_whole('results.jsonl') or b''
            finally:
                folder.close()
            data = data[start:size]
            end = data.rfind(b'\n') + 1
            for raw in data[:end].splitlines():
                try:
                    entry = json.loads(raw.decode('utf-8'))
                except ValueError:
                    continue
                if result_line(entry) and entry.get('result') in self.output.counts:
                    self.output.tally(entry)
                    self.output.result_lines.append(raw.decode('utf-8'))
            self.read[index] = start + end
            moved = True
        if moved:
            self.output.flush()
            self.folder.write_whole(MERGED_FILE, json.dumps(
                {'size': self.output.size,
                 'read': dict((str(k), v) for k, v in self.read.items())}
            ).encode('utf-8'))


class Driver(object):
    """What the driver keeps: each shard's last status, the permits left."""

    def __init__(self, shards, max_pages, left_permits):
        self.status = {}
        self.shards = shards
        self.permits = left_permits if max_pages else None
        self.granted = dict((i, 0) for i in range(shards))
        self.instances = {}
        self.lost = {}                  # shard -> when its worker went

    def over(self):
        """Every shard idle (or out of permits, when there are none left),
        every message sent to a shard taken in by it."""
        if len(self.status) < self.shards:
            return False
        for i, status in self.status.items():
            if not status['idle'] and not (
                    status['stuck'] and self.permits == 0 and
                    status.get('granted') == self.granted[i]):
                return False
            for j, seq in status['sent'].items():
                if self.status[int(j)]['applied'].get(str(i), 0) < seq:
                    return False
        return True

    def queued(self):
        return sum(s['queued'] for s in self.status.values())

    def at_work(self):
        return sum(s['at_work'] for s in self.status.values())


def start_folder(opts, agent_fn, given, workers):
    """The crawl folder of the driver: the options (the first run's with
    --resume), shards/ with a folder per shard (one a worker of the
    cluster, `workers`, unless --shards says), pages/, warc/."""
    if opts.resume:
        merge_stored(opts, given or {}, read_options(opts.out), say)
    try:
        agent = agent_fn(worker_settings(opts))
    except ValueError as exc:
        raise CrawlError('--profile %s: %s' % (opts.profile, exc))
    output = Output(opts.out, opts.resume, warc=opts.warc)
    try:
        if not opts.shards:
            opts.shards = workers
        output.store_options(stored_options(opts))
        output.earlier = count_lines(output.results_fd)
        shards = SafeDir.open(SHARDS_DIR, create=True, parent=output.dir)
        for i in range(opts.shards):
            SafeDir.open(str(i), create=True, parent=shards).close()
    except BaseException:
        output.close()
        raise
    return output, shards, agent


def count_lines(fd):
    os.lseek(fd, 0, os.SEEK_SET)
    n = 0
    while True:
        chunk = os.read(fd, 1 << 20)
        if not chunk:
            return n
        n += chunk.count(b'\n')


def crawl_on(client, opts, seeds, agent, output, shards_dir):
    """The crawl with the cluster of `client`; how it ended."""
    from distributed import Queue
    run = uuid.uuid4().hex[:12]         # this run's queues
    shards = opts.shards
    driver_queue = Queue(queue_name(run, 'driver'), client=client)
    queues = [Queue(queue_name(run, 'shard-%d' % j), client=client)
              for j in range(shards)]
    seed_shards(opts, seeds, shards_dir, shards)
    merger = Merger(output, shards_dir, shards)
    options = dict(vars(opts))
    options['out'] = os.path.abspath(opts.out)
    options['fetchers'] = opts.fetchers
    placement = Placement(client, lambda i, key, worker: client.submit(
        run_shard, i, shards, run, options, agent, key=key, pure=False,
        workers=[worker], allow_other_workers=False), run, shards)
    futures = placement.futures
    driver = Driver(shards, opts.max_pages, opts.max_pages)
    progress = Progress(opts.quiet)
    how = 'done'
    try:
        while not driver.over():
            for status in driver_queue.get(batch=True):
                watch_status(driver, status, queues)
            merger.merge(dict((i, s['committed']) for i, s in driver.status.items()))
            placement.check()
            for i, status in driver.status.items():
                output.worker_peak(status.get('peak'))
            progress.show(output.progress(driver.at_work(), driver.queued()))
            time.sleep(0.1)
    except (KeyboardInterrupt, Interrupted):
        how = 'interrupted'
    finally:
        for q in queues:
            try:
                q.put({'end': True})
            except Exception:
                pass
        ended = wait_for_shards(list(futures.values()))
        for status in drain(driver_queue):
            if status.get('shard') is not None:
                driver.status[status['shard']] = status
        merge_final(merger, shards_dir, shards)
        if not ended:
            for f in futures.values():
                f.cancel()
        for status in driver.status.values():
            output.worker_peak(status.get('peak'))
        if how == 'done':
            progress.show(output.progress(0, driver.queued()), final=True)
        output.left = driver.queued() + driver.at_work()
    return how


class Placement(object):
    """Where the shards run: each on a worker the driver names, started
    again on another (the one with the fewest shards) when its worker is
    gone, and again when it failed, up to MAX_FAILURES times."""

    MAX_FAILURES = 3
    EVERY = 0.25

    def __init__(self, client, submit, run, shards):
        self.client, self.submit, self.run = client, submit, run
        self.where, self.futures, self.failures, self.starts = {}, {}, {}, {}
        self.checked = 0.0
        workers = sorted(client.scheduler_info()['workers'])
        for i in range(shards):
            self.start(i, workers[i % len(workers)])

    def start(self, index, worker):
        self.starts[index] = self.starts.get(index, 0) + 1
        key = 'crawlspan-shard-%s-%d-%d' % (self.run, index, self.starts[index])
        self.where[index] = worker
        self.futures[index] = self.submit(index, key, worker)

    def check(self):
        now = time.time()
        if now - self.checked < self.EVERY:
            return
        self.checked = now
        live = sorted(self.client.scheduler_info()['workers'])
        for index, future in sorted(self.futures.items()):
            if future.status == 'error':
                self.failures[index] = self.failures.get(index, 0) + 1
                if self.failures[index] > self.MAX_FAILURES:
                    raise CrawlError('shard %d failed: %s'
                                     % (index, future.exception()))
            elif self.where[index] in live or not live:
                continue
            future.cancel()
            load = dict((w, 0) for w in live)
            for i, w in self.where.items():
                if w in load and i != index:
                    load[w] += 1
            self.start(index, min(live, key=lambda w: (load[w], w)))


def seed_shards(opts, seeds, shards_dir, shards):
    """The seeds, each into the database of the shard of its site, before
    any shard runs."""
    scope = Scope(opts.same_domain, opts.include or (), opts.exclude or ())
    by_shard = {}
    for seed in seeds:
        url, site = normalize_with_site(seed)
        if url is None:
            say('skipping %r (not an http(s) URL)' % seed)
        else:
            by_shard.setdefault(shard_of(site, shards), []).append(url)
    for index, urls in sorted(by_shard.items()):
        folder = SafeDir.open(str(index), parent=shards_dir)
        frontier = None
        try:
            frontier = open_frontier(folder)
            for url in urls:
                queue_seed(frontier, scope, url, opts.sitemaps)
            frontier.commit()
        finally:
            if frontier is not None:
                frontier.close()
            folder.close()


def watch_status(driver, status, queues):
    """A shard's report: kept; its want of permits answered; a shard that
    went on on another worker said on stderr."""
    index = status['shard']
    last = driver.instances.get(index)
    if last is not None and last[0] != status['instance']:
        say('shard %d went on from its database on another worker after %.1f s'
            % (index, time.time() - last[1]))
    driver.instances[index] = (status['instance'], time.time())
    driver.status[index] = status
    if driver.permits is None:
        return
    driver.permits += status.get('unused', 0)
    if last is not None and last[0] != status['instance']:
        driver.granted[index] = 0       # (its permits went with it)
    if 'want' in status:
        grant = min(status['want'], driver.permits)
        driver.permits -= grant
        driver.granted[index] += grant
        queues[index].put({'grant': grant})


def wait_for_shards(futures, secs=60.0):
    from distributed import wait
    try:
        wait(futures, timeout=secs)
        return True
    except Exception:
        return False


def drain(queue):
    try:
        return queue.get(batch=True)
    except Exception:
        return []


def merge_final(merger, shards_dir, shards):
    """What every shard committed, to its end (read from the shards'
    databases once the shards ended)."""
    committed = {}
    for i in range(shards):
        folder = SafeDir.open(str(i), parent=shards_dir)
        try:
            if folder.lexists('crawl.db'):
                frontier = open_frontier(folder)
                try:
                    committed[i] = int(frontier.meta('results_size', 0))
                finally:
                    frontier.close()
        finally:
            folder.close()
    merger.merge(committed)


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
        say('Dask distributed is missing (Debian: apt-get install '
            'python3-distributed)')
        return 1
    import signal
    cluster = client = None
    folder = tempfile.mkdtemp(prefix='crawlspan-crawl-')
    output = None
    how = 'interrupted'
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
        try:
            output, shards_dir, agent = start_folder(
                opts, lambda settings: client.submit(
                    user_agent, settings, pure=False).result(), given,
                len(client.scheduler_info()['workers']))
        except CrawlError as exc:
            say(str(exc))
            return 1
        output.left = 0
        signal.signal(signal.SIGTERM, lambda *a: on_terminate())
        try:
            how = crawl_on(client, opts, seeds, agent, output, shards_dir)
        except CrawlError as exc:
            say(str(exc))
            how = 'stopped'
        return {'done': 0, 'interrupted': 2}.get(how, 1)
    except KeyboardInterrupt:
        return 2
    finally:
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
        if output is not None:
            output.close()
            sys.stderr.write(output.summary(how, output.left))
            sys.stderr.flush()
        if client is not None:
            client.close()
        if cluster is not None:
            cluster.close()
        shutil.rmtree(folder, True)


def on_terminate():
    raise Interrupted()
