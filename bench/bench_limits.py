"""The bounds of a call: what SetRequestTimeout and SetMaxBytes add to a
GET, and GetToFile of a large body, at the speed of the disk with memory
flat.

Per call: the 1 KB page of nginx on loopback (else the suite's fixture
server), GetWrapper(url), the first side of each row judged against the
others:

  http 1 KB   bounded        a client with SetRequestTimeout(connect=10,
                             read=10, total=60) and SetMaxBytes(1 MB): its
                             requests through the module's handlers, a new
                             connection each, the answer read through the
                             module's reader, the body in pieces
              default        a client as made
  http 1 KB, kept
              bounded kept   the same bounds with SetKeepAlive(True)
              kept           SetKeepAlive(True) alone

Each side is counted under callgrind and timed, as bench_keepalive.py does
(runner.measure_sides). Goal (exit status 1 when missed): bounded /
default at most GOAL by instructions, kept or not.

To a file (--file-mb, default 1024): a child process serves that many MB
of one byte from memory over loopback (a chunked body, 1 MB pieces), the
client's GetToFile writes it into the working folder; beside it, the same
number of bytes written with os.write in 1 MB pieces (the disk's speed),
each file removed after; GetToFile once with SetRequestTimeout(connect=10,
read=30) (the answer read through the module's reader) and once without;
and a bare socket's copy of the same answer into a file (recv_into one
buffer, os.write), what loopback and the serving child allow.
Printed: seconds and MB/s of each, each / os.write, and the peak memory
(VmHWM) the call added.

Usage: PYTHONPATH=build python bench/bench_limits.py [--rounds 5] [--secs 1.0]
       [--few 100] [--many 600] [--jobs N] [--no-count] [--no-time] [--fixture]
       [--file-mb 1024] [--no-calls | --no-file]
(python: 2.7 or 3.x)
"""

from __future__ import print_function

import argparse
import os
import socket
import subprocess
import sys
import time

import runner

GOAL = 1.01                     # bounded / default, instructions per GET

BOUNDED = ('bounded', 'page = get(url)')
DEFAULT = ('default', 'page = get_default(url)')

SERVE = r'''
import socket, sys
size = int(sys.argv[1]) << 20
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(1)
sys.stdout.write("%d\n" % listener.getsockname()[1])
sys.stdout.flush()
block = b"\x5a" * (1 << 20)
piece = ("%x\r\n" % len(block)).encode("ascii") + block + b"\r\n"
while True:
    conn, _ = listener.accept()
    request = b""
    while b"\r\n\r\n" not in request:
        request += conn.recv(4096)
    conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n")
    for _ in range(size >> 20):
        conn.sendall(piece)
    conn.sendall(b"0\r\n\r\n")
    conn.close()
'''


def bounded_namespace(url, keep):
    """The namespace of a row: `get`, a client with the bounds, and
    `get_default`, one without, each having fetched `url` twice."""
    namespace = runner.get_namespace(url, 'GetWrapper(url)', 'test', keep)
    namespace['get_default'] = namespace['get']
    bounded = runner.get_namespace(url, 'GetWrapper(url)', 'test', keep)
    client = bounded['get'].__self__ if runner.PY3 else bounded['get'].im_self
    client.SetRequestTimeout(connect=10, read=10, total=60)
    client.SetMaxBytes(1 << 20)
    client.GetWrapper(url)
    namespace['get'] = bounded['get']
    return namespace


def peak_kb():
    with open('/proc/self/status') as f:
        for line in f:
            if line.startswith('VmHWM:'):
                return int(line.split()[1])
    return 0


def bare_copy(url, path):
    """The seconds a bare socket takes to GET `url` into `path`: the request
    written by hand, each piece received into one buffer and written (the
    chunk lines written with it)."""
    port = int(url.split(':')[2].split('/')[0])
    sock = socket.create_connection(('127.0.0.1', port))
    start = time.time()
    sock.sendall(b'GET /body HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n')
    buf = bytearray(64 * 1024)
    view = memoryview(buf)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    try:
        while True:
            n = sock.recv_into(buf)
            if not n:
                break
            os.write(fd, view[:n])
    finally:
        os.close(fd)
        sock.close()
    return time.time() - start


def to_file(mb):
    """GetToFile of `mb` MB, with bounds in time and without, beside os.write
    of as many bytes: printed."""
    Crawlspan = runner.load_crawlspan()[0]
    server = subprocess.Popen([sys.executable, '-c', SERVE, str(mb)], stdout=subprocess.PIPE)
    path = 'bench_limits.body'
    rows = []
    try:
        url = 'http://127.0.0.1:%d/body' % int(server.stdout.readline())
        for label, bounds in (('GetToFile, read=30', {'connect': 10, 'read': 30}),
                              ('GetToFile', None)):
            client = runner.new_client(Crawlspan)
            if bounds:
                client.SetRequestTimeout(**bounds)
            before = peak_kb()
            start = time.time()
            written = client.GetToFile(url, path)
            took = time.time() - start
            if written != mb << 20:
                raise SystemExit('GetToFile wrote %r bytes: %r' % (written, client.GetError()))
            os.remove(path)
            rows.append((label, took, peak_kb() - before))
        rows.append(('socket to os.write', bare_copy(url, path), 0))
        os.remove(path)
        block = b'\x5a' * (1 << 20)
        start = time.time()
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        try:
            for _ in range(mb):
                os.write(fd, block)
        finally:
            os.close(fd)
        rows.append(('os.write', time.time() - start, 0))
        os.remove(path)
    finally:
        server.kill()
        server.wait()
    disk = rows[-1][1]
    runner.print_table(['%d MB' % mb, 'seconds', 'MB/s', 'this / os.write', 'peak added kB'],
                       [[label, '%.2f' % took, '%.0f' % (mb / took), '%.2f' % (took / disk),
                         '%d' % added] for label, took, added in rows])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--file-mb', type=int, default=1024,
                        help='the body GetToFile writes, in MB (default %(default)s)')
    parser.add_argument('--no-calls', action='store_true', help='the file alone')
    parser.add_argument('--no-file', action='store_true', help='the calls alone')
    runner.add_sides_options(parser, few=100, many=600)
    runner.add_server_option(parser)
    opts = parser.parse_args()
    Crawlspan = runner.load_crawlspan()[0]
    status = 0
    if not opts.no_calls:
        srv = runner.start_server(opts.fixture)
        try:
            url = srv.urls()[0]
            comps = [runner.Comparison(('http 1 KB', keep or '-'), bounded_namespace, (url, keep),
                                       sides=[BOUNDED, DEFAULT], expected=runner.PAGE_1K)
                     for keep in ('', 'kept')]
            runner.print_heading(Crawlspan, runner.server_line(srv))
            measured = runner.measure_sides(comps, opts)
        finally:
            srv.stop()
        runner.print_sides(comps, measured, ['page', 'keep-alive'])
        goals = [(comp, 'default', 'Ir', GOAL, 'bounded / default, instructions per GET (%s)'
                  % comp.label[1]) for comp in comps]
        # (first / this is bounded / default here: at most GOAL.)
        status = runner.judge_goals(goals, comps, measured)
    if not opts.no_file:
        to_file(opts.file_mb)
    return status


if __name__ == '__main__':
    sys.exit(main())
