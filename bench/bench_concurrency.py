"""Many clients at once: N threads, or N processes, each with its own client,
fetching for a fixed time from a loopback server that answers every request
after a set latency; beside them pycurl's multi interface and an earlier
build of the module.

The server is bench/latency.py in --server-procs child processes sharing
the port (one thread each; a delayed answer holds no thread, only a timer),
so only the clients' side limits the rate.  It speaks HTTP/1.1 and keeps a
connection for the next request unless the request says "Connection: close"
(as the module's does with keep-alive off).
A client waits on its socket with the interpreter lock released, so N
clients should come close to N / latency pages per second until the CPU is
the limit: for threads the one interpreter lock (one core of Python work in
all), for processes the machine's cores, shared with the server.

Modes (--modes, each run at every N of --counts):
  threads     N threads of this process, a client each
  processes   N processes, a client each
  pycurl      N transfers at once through pycurl's multi interface in one
              process (this interpreter's pycurl, else that of the system
              python3, Debian's python3-pycurl; left out where neither has it)
  baseline    N processes on the module of --baseline DIR (an earlier build),
              keep-alive off
--keep-alive turns keep-alive on for the module's clients of this build
(SetKeepAlive(True)) and lets pycurl keep its connections (without it,
pycurl opens a new connection for every page).

For each run it prints pages/s, that rate against N / latency, the clients'
CPU time per 1,000 pages and their CPU use in cores, the server's CPU use
and its mean delay from a request read whole to its answer (the poll timer
counts milliseconds: an answer goes out within half a millisecond of its
time).

Usage: PYTHONPATH=build python bench/bench_concurrency.py [--latency 0.05]
       [--secs 5] [--counts 1,4,16,64] [--modes threads,processes]
       [--size 1024] [--keep-alive] [--baseline DIR] [--server-procs 4]
Runs on Python 2.7 and 3.x.  The exit status is 1 when a goal is missed:
at a latency of 50 ms or more, a run of threads or processes of up to 16
clients below 0.8 of N / latency (at shorter latencies 16 threads can ask
for more than one interpreter lock gives, so there is no target); with
--keep-alive, at any latency, a run of up to 256 processes below 0.9 of
N / latency.
"""

from __future__ import print_function

import argparse
import multiprocessing
import os
import resource
import subprocess
import sys
import threading
import time

import latency as latency_server
import runner

TARGET = 0.8                            # of N / latency, for N <= TARGET_UPTO
TARGET_UPTO = 16
KEEP_GOAL = 0.9                         # with keep-alive: processes, N <= KEEP_GOAL_UPTO
KEEP_GOAL_UPTO = 256
SYSTEM_PYTHON3 = '/usr/bin/python3'     # Debian's python3-pycurl


def page_body(size):
    head = b'<html><head><title>latency</title></head><body>\n'
    tail = b'</body></html>\n'
    return head + b'x' * (size - len(head) - len(tail)) + tail


# ---------------------------------------------------------------------------
# The latency server (bench/latency.py) with this script's one page

def serve(latency, size, ports):
    """A server process of the one page of `size` bytes."""
    body = page_body(size)
    head = (b'HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n'
            b'Content-Length: ' + str(len(body)).encode('ascii') + b'\r\n')
    answers = {False: head + b'\r\n' + body,
               True: head + b'Connection: close\r\n\r\n' + body}
    latency_server.serve(latency, ports, lambda ports: lambda path, close: answers[close])


def start_server(latency, size, procs):
    """`procs` processes of the page server on one port."""
    server = latency_server.LatencyServer(
        [os.path.abspath(__file__), '--serve', repr(latency), str(size)], [0], procs)
    server.url = 'http://127.0.0.1:%d/page' % server.ports[0]
    return server


# ---------------------------------------------------------------------------
# The clients

def cpu_now():
    """CPU seconds of this process so far, all its threads (user + system)."""
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def new_client(Crawlspan, keep):
    """A client of the runs: 1 attempt, a 10 s socket timeout; with `keep`,
    keep-alive on."""
    client = runner.new_client(Crawlspan)
    client.SetTimeout(1, 10)
    if keep:
        client.SetKeepAlive(True)
    return client


def fetch_loop(client, url, expected, until):
    """Fetches with the call users make (the default referer) until time
    `until`; the number of right pages."""
    get = client.GetWrapper
    n = 0
    while time.time() < until:
        page = get(url)
        if len(page) != expected:
            raise SystemExit('wrong page: %r' % (page[:60],))
        n += 1
    return n


def run_threads(url, expected, n, secs, keep):
    Crawlspan = runner.load_crawlspan()[0]
    clients = [new_client(Crawlspan, keep) for _ in range(n)]
    counts = [0] * n
    start = threading.Event()
    window = []

    def work(i):
        start.wait()
        counts[i] = fetch_loop(clients[i], url, expected, window[0])

    threads = [threading.Thread(target=work, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    cpu0, t0 = cpu_now(), time.time()
    window.append(t0 + secs)
    start.set()
    for t in threads:
        t.join()
    return sum(counts), time.time() - t0, cpu_now() - cpu0


def process_worker(url, expected, keep, conn):
    Crawlspan = sys.modules["Crawlspan"]           # loaded before the fork
    client = new_client(Crawlspan, keep)
    conn.send('ready')
    until = conn.recv()
    cpu0 = cpu_now()
    n = fetch_loop(client, url, expected, until)
    conn.send((n, cpu_now() - cpu0))


def run_processes(url, expected, n, secs, keep):
    runner.load_crawlspan()
    pipes, procs = [], []
    for _ in range(n):
        here, there = multiprocessing.Pipe()
        p = multiprocessing.Process(target=process_worker,
                                    args=(url, expected, keep, there))
        p.start()
        there.close()                   # the child's end, in the child only
        pipes.append(here)
        procs.append(p)
    for conn in pipes:
        conn.recv()                     # every client made
    t0 = time.time() + 0.05
    for conn in pipes:
        conn.send(t0 + secs)
    results = [conn.recv() for conn in pipes]
    elapsed = time.time() - t0
    for p in procs:
        p.join()
    return (sum(r[0] for r in results), elapsed, sum(r[1] for r in results))


def run_pycurl(url, expected, n, secs, keep):
    """N transfers at once through pycurl's multi interface, one process:
    each easy handle starts its next page as soon as one is done."""
    import io
    import pycurl
    multi = pycurl.CurlMulti()
    handles = [pycurl.Curl() for _ in range(n)]

    def start(c):
        c.body = io.BytesIO()
        c.setopt(pycurl.WRITEDATA, c.body)
        multi.add_handle(c)

    for c in handles:
        c.setopt(pycurl.URL, url)
        c.setopt(pycurl.TIMEOUT, 10)
        if not keep:
            c.setopt(pycurl.FORBID_REUSE, 1)
    cpu0, t0 = cpu_now(), time.time()
    until = t0 + secs
    for c in handles:
        start(c)
    active, pages = n, 0
    while active:
        while multi.perform()[0] == pycurl.E_CALL_MULTI_PERFORM:
            pass
        while True:
            queued, done, failed = multi.info_read()
            if failed:
                raise SystemExit('pycurl: %s' % (failed[0][2],))
            for c in done:
                multi.remove_handle(c)
                if len(c.body.getvalue()) != expected:
                    raise SystemExit('pycurl: wrong page')
                pages += 1
                if time.time() < until:
                    start(c)
                else:
                    active -= 1
            if not queued:
                break
        # The handles just added start at the next perform: wait for
        # sockets only when libcurl has nothing to do before then.
        wait = multi.timeout()
        if active and wait != 0:
            multi.select(wait / 1000.0 if wait > 0 else 1.0)
    return pages, time.time() - t0, cpu_now() - cpu0


RUNS = {'threads': run_threads, 'processes': run_processes, 'pycurl': run_pycurl}


def run_elsewhere(python, build, mode, url, expected, n, secs, keep):
    """A run in a child process of `python` (this script again, with
    --clients), on the module of `build` when given."""
    env = dict(os.environ)
    if build:
        env['CRAWLSPAN_BUILD_DIR'] = os.path.abspath(build)
    out = subprocess.check_output(
        [python, os.path.abspath(__file__), '--clients', mode, url, str(expected), str(n),
         repr(secs), '1' if keep else '0'], env=env, close_fds=True)
    pages, elapsed, cpu = out.split()
    return int(pages), float(elapsed), float(cpu)


def clients_main(argv):
    mode, url, expected, n, secs, keep = argv
    result = RUNS[mode](url, int(expected), int(n), float(secs), keep == '1')
    sys.stdout.write('%d %r %r\n' % result)


def pycurl_python():
    """An interpreter that has pycurl: this one, else the system python3,
    else None."""
    for python in (sys.executable, SYSTEM_PYTHON3):
        if os.path.exists(python) and subprocess.call(
                [python, '-c', 'import pycurl'], stderr=open(os.devnull, 'w')) == 0:
            return python
    return None


def main():
    if sys.argv[1:2] == ['--serve']:
        return serve(float(sys.argv[2]), int(sys.argv[3]),
                     latency_server.ports_argument(sys.argv[4]))
    if sys.argv[1:2] == ['--clients']:
        return clients_main(sys.argv[2:])
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--latency', type=float, default=0.05,
                        help='seconds the server waits before each answer')
    parser.add_argument('--secs', type=float, default=5.0,
                        help='seconds of fetching per run')
    parser.add_argument('--counts', default='1,4,16,64')
    parser.add_argument('--modes', default='threads,processes',
                        help='of threads, processes, pycurl, baseline (default %(default)s)')
    parser.add_argument('--size', type=int, default=1024,
                        help='page size in bytes')
    parser.add_argument('--keep-alive', action='store_true',
                        help="the module's clients keep their connections (SetKeepAlive), "
                        "pycurl keeps its")
    parser.add_argument('--server-procs', type=int, default=4,
                        help='server processes sharing the port (default %(default)s)')
    parser.add_argument('--baseline', metavar='DIR',
                        help='the build folder of the module of the baseline rows: '
                        'processes, keep-alive off')
    opts = parser.parse_args()
    counts = [int(c) for c in opts.counts.split(',')]
    modes = opts.modes.split(',')
    if 'baseline' in modes and not opts.baseline:
        raise SystemExit('the baseline rows need --baseline DIR')
    Crawlspan = runner.load_crawlspan()[0]
    curl_python = pycurl_python() if 'pycurl' in modes else None
    server = start_server(opts.latency, opts.size, opts.server_procs)
    rows, missed = [], []
    try:
        runner.print_heading(
            Crawlspan, '%d CPUs, latency %.0f ms, %d-byte page, %.0f s a run, keep-alive %s'
            % (multiprocessing.cpu_count(), opts.latency * 1000, opts.size, opts.secs,
               'on' if opts.keep_alive else 'off'),
            'baseline: %s' % opts.baseline if 'baseline' in modes else '',
            'pycurl: %s' % (curl_python or 'not found') if 'pycurl' in modes else '')
        warm = new_client(Crawlspan, opts.keep_alive)
        fetch_loop(warm, server.url, opts.size, time.time() + 0.3)
        del warm
        for mode in modes:
            for n in counts:
                if mode == 'pycurl' and not curl_python:
                    continue
                keep = opts.keep_alive and mode != 'baseline'
                scpu, (answers, delays) = server.cpu(), server.delays()
                if mode == 'baseline':
                    result = run_elsewhere(sys.executable, opts.baseline, 'processes',
                                           server.url, opts.size, n, opts.secs, False)
                elif mode == 'pycurl' and curl_python != sys.executable:
                    result = run_elsewhere(curl_python, None, mode, server.url, opts.size,
                                           n, opts.secs, keep)
                else:
                    result = RUNS[mode](server.url, opts.size, n, opts.secs, keep)
                pages, elapsed, cpu = result
                scpu = server.cpu() - scpu
                answers2, delays2 = server.delays()
                rate, ideal = pages / elapsed, n / opts.latency
                rows.append([mode, 'on' if keep else 'off', str(n), '%.0f' % rate,
                             '%.0f' % ideal, '%.3f' % (rate / ideal),
                             '%.3f' % (cpu / pages * 1000), '%.2f' % (cpu / elapsed),
                             '%.2f' % (scpu / elapsed),
                             '%.2f' % ((delays2 - delays) / max(1, answers2 - answers) * 1000)])
                print('  '.join(rows[-1]))
                sys.stdout.flush()
                if mode in ('threads', 'processes'):
                    if n <= TARGET_UPTO and opts.latency >= 0.05 and rate < TARGET * ideal:
                        missed.append('%s N=%d below %.1f' % (mode, n, TARGET))
                    if keep and mode == 'processes' and n <= KEEP_GOAL_UPTO and \
                            rate < KEEP_GOAL * ideal:
                        missed.append('%s N=%d with keep-alive below %.1f'
                                      % (mode, n, KEEP_GOAL))
    finally:
        server.stop()
    print()
    runner.print_table(['mode', 'keep-alive', 'N', 'pages/s', 'N/latency', 'ratio',
                        'CPU s/1000 pages', 'client CPU (cores)', 'server CPU (cores)',
                        'server delay (ms)'], rows)
    print('ratio = pages/s against N / latency; CPU s/1000 pages: the clients\' CPU time '
          '(all their processes or threads) per 1,000 pages; the server\'s mean delay from '
          'a request read whole to its answer')
    if missed:
        print('missed: %s' % ', '.join(missed))
        return 1
    if opts.latency >= 0.05:
        print('every run of up to %d clients reached %.1f of N / latency: ok'
              % (TARGET_UPTO, TARGET))
    if opts.keep_alive and 'processes' in modes:
        print('every run of up to %d processes with keep-alive reached %.1f of N / '
              'latency: ok' % (KEEP_GOAL_UPTO, KEEP_GOAL))
    return 0


if __name__ == '__main__':
    sys.exit(main())
