"""The latency server of the benchmarks: loopback HTTP/1.1 that answers
every request a set latency after it came in whole, from several processes
sharing the ports (SO_REUSEPORT: the kernel spreads the connections over
them), so that only the clients' side limits the rate.

Each process is one thread: epoll and a heap of timers, so a delayed
answer holds no thread, and a thousand sites' ports cost a wait nothing.  A connection stays open for the next request
unless the request asked for "Connection: close".  The poll timer counts
whole milliseconds: an answer goes out within half a millisecond of its
time, late or early alike.

A benchmark script gives the answers: its `--serve` entry calls
serve(latency, ports, make_answer), where make_answer(ports) is given the
ports served and returns answer(path, close), the whole response (status
line, headers, body) to the request for `path`; and its parent starts the
processes with LatencyServer([script, '--serve', ...], ports, procs).
Runs on Python 2.7 and 3.x."""

import heapq
import os
import select
import socket
import subprocess
import sys
import time

import runner

SO_REUSEPORT = getattr(socket, 'SO_REUSEPORT', 15)     # 15 on Linux (no name on 2.7)


def listen(port):
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.setsockopt(socket.SOL_SOCKET, SO_REUSEPORT, 1)
    sock.bind(('127.0.0.1', port))
    sock.listen(4096)
    sock.setblocking(False)
    return sock


def serve(latency, ports, make_answer):
    """One server process on `ports` (0: a new port), which it reports on
    stdout in one line.  A line on stdin asks for the count of answers and
    the sum of their delays so far; stdin closed ends it."""
    socks = [listen(p) for p in ports]
    listeners = dict((sock.fileno(), sock) for sock in socks)
    ports = [sock.getsockname()[1] for sock in socks]
    answer = make_answer(ports)
    sys.stdout.write(' '.join(str(p) for p in ports) + '\n')
    sys.stdout.flush()
    poller = select.epoll()
    for fd in listeners:
        poller.register(fd, select.EPOLLIN)
    stdin = sys.stdin.fileno()
    poller.register(stdin, select.EPOLLIN)
    conns = {}          # fd -> [socket, bytes read, bytes to send, close after, path]
    timers = []         # (due, fd, arrival)
    stats = [0, 0.0]    # answers, their delays summed

    def close(fd):
        entry = conns.pop(fd, None)
        if entry is not None:
            poller.unregister(fd)
            entry[0].close()

    def take_request(fd, entry):
        """Schedules the answer of a request read whole, if there is one."""
        request, found, rest = entry[1].partition(b'\r\n\r\n')
        if not found:
            poller.modify(fd, select.EPOLLIN)
            return
        entry[1] = rest
        line = request.split(b'\r\n', 1)[0].split()
        entry[4] = line[1].decode('latin-1') if len(line) > 1 else '/'
        entry[3] = b'connection: close' in request.lower()
        poller.modify(fd, 0)            # nothing read until the answer is out
        now = time.time()
        heapq.heappush(timers, (now + latency, fd, now))

    def send(fd, entry):
        try:
            entry[2] = entry[2][entry[0].send(entry[2]):]
        except socket.error:
            close(fd)
            return
        if entry[2]:
            poller.modify(fd, select.EPOLLOUT)
        elif entry[3]:
            close(fd)
        else:
            take_request(fd, entry)

    while True:
        wait = -1
        if timers:
            # Whole milliseconds (2.7's epoll would round a fraction of one
            # down to a busy 0).
            wait = max(0, int(round((timers[0][0] - time.time()) * 1000))) / 1000.0
        for fd, event in poller.poll(wait):
            if fd == stdin:
                if not os.read(stdin, 4096):
                    return
                sys.stdout.write('%d %r\n' % tuple(stats))
                sys.stdout.flush()
            elif fd in listeners:
                while True:
                    try:
                        sock, _ = listeners[fd].accept()
                    except socket.error:
                        break
                    sock.setblocking(False)
                    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                    conns[sock.fileno()] = [sock, b'', b'', False, '/']
                    poller.register(sock.fileno(), select.EPOLLIN)
            elif fd in conns:
                entry = conns[fd]
                if entry[2]:
                    send(fd, entry)
                    continue
                try:
                    chunk = entry[0].recv(65536)
                except socket.error:
                    chunk = b''
                if not chunk:
                    close(fd)
                    continue
                entry[1] += chunk
                take_request(fd, entry)
        now = time.time()
        while timers and timers[0][0] <= now + 0.0005:
            _, fd, arrival = heapq.heappop(timers)
            entry = conns.get(fd)
            if entry is None:
                continue
            stats[0] += 1
            stats[1] += now - arrival
            entry[2] = answer(entry[4], entry[3])
            send(fd, entry)


class LatencyServer(object):
    """`procs` server processes of `command` (a script's --serve entry,
    with the ports to serve as its last argument: zeros for new ones), the
    first picking the ports and the others sharing them."""

    def __init__(self, command, ports, procs):
        self.procs = []
        for _ in range(procs):
            self.procs.append(subprocess.Popen(
                [sys.executable] + list(command) +
                [','.join(str(p) for p in ports)],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, close_fds=True))
            ports = [int(p) for p in self.procs[-1].stdout.readline().split()]
        self.ports = ports

    def delays(self):
        """(answers so far, their delays summed, in seconds)."""
        answers, total = 0, 0.0
        for proc in self.procs:
            proc.stdin.write(b'?\n')
            proc.stdin.flush()
            n, delays = proc.stdout.readline().split()
            answers, total = answers + int(n), total + float(delays)
        return answers, total

    def cpu(self):
        """CPU seconds the server has used so far."""
        return runner.processes_cpu(self.procs)

    def stop(self):
        for proc in self.procs:
            runner.end_process(proc, proc.stdin.close)


def ports_argument(text):
    """The ports a --serve entry is given (its last argument)."""
    return [int(p) for p in text.split(',')]
