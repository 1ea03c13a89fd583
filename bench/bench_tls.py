"""TLS sessions and the shared context: instructions and CPU per https GET
where the server closes after every answer, resumed against a full
handshake, and of the first https request of a further client in a process,
sharing the process's context against making its own.

Rows (the first side of each is the one the others are judged against):

  https closing, per TLS version (--protocols), system store
      resumed          GetWrapper(url) of one client (keep-alive off): each
                       connection offers the session of the last one, which
                       the server takes
      full handshake   the same client forgetting its sessions first
                       (SetCertificates(), which also makes it take the
                       shared context again: a few calls, no store load)
      bare resumed     the host's ssl alone, in Python: a socket wrapped with
                       the last connection's session, a minimal GET written,
                       the answer read to the close (the floor of the rows)
      bare full        the same without a session
  first https request of a new client, system store
      shared context   a new client, then its first GetWrapper(url): the
                       context the process's clients share (loaded once,
                       before the loop), a full handshake
      own context      the same with SetCertificates(cafile=<the test CA>)
                       first: a context of its own, the whole store loaded,
                       as every client did before the context was shared

The server is nginx on loopback with keepalive_requests 1, TLS session
tickets and cache on and the row's TLS version alone (else the suite's TLS
fixture server, which closes after every answer too, over the host's newest
TLS), presenting the test suite's certificate for localhost; the client
trusts the system store (the system bundle with the test CA appended)
through SSL_CERT_FILE. Each side is counted under callgrind (a loop in a
process of its own, --few and --many operations) and then timed, the sides
taking turns, --rounds rounds of about --secs seconds a side. Printed per
side: instructions and CPU microseconds per operation, and first side /
this side by each.

A TLS 1.2 session resumes without a key exchange; a TLS 1.3 one
(psk_dhe_ke, what OpenSSL offers) still makes one, and saves the
certificate's checks and signature. On Python 2.7 (whose ssl takes no
session) every side makes full handshakes.

Goals (where the host resumes sessions; the exit status is 1 when one is
missed): resumed / full handshake <= 0.3 by instructions over TLS 1.2;
shared / own context <= 0.2 by instructions.

Usage: PYTHONPATH=build python bench/bench_tls.py [--protocols 1.2,1.3]
       [--rounds 5] [--secs 1.0] [--block N] [--count-rounds 1] [--few 2]
       [--many 8] [--jobs N] [--no-count] [--no-time] [--fixture]
(python: 2.7 or 3.x)
"""

from __future__ import print_function

import argparse
import socket
import ssl
import sys

import runner

RESUMED_GOAL = 0.3      # resumed / full handshake, instructions, TLS 1.2
SHARED_GOAL = 0.2       # shared / own context, instructions
RESUMES = hasattr(ssl.SSLSocket, 'session')
RESUMED = ('resumed', 'page = get(url)')
FULL = ('full handshake', 'forget(); page = get(url)')
BARE_RESUMED = ('bare resumed', 'page = bare_get(True)')
BARE_FULL = ('bare full', 'page = bare_get(False)')
SHARED = ('shared context', 'page = new().GetWrapper(url)')
OWN = ('own context', 'c = new(); c.SetCertificates(cafile=ca); page = c.GetWrapper(url)')


def bare_getter(url):
    """A GET of `url` over the host's ssl alone, with or without the session
    of the last connection: the body of the answer, read to the close."""
    host_port = url.split('/')[2]
    host, port = host_port.rsplit(':', 1)
    path = '/' + url.split('/', 3)[3]
    request = ('GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n'
               % (path, host_port)).encode('ascii')
    context = ssl.create_default_context()
    last = [None]

    def get(resume):
        raw = socket.create_connection(('127.0.0.1', int(port)))
        offered = {'session': last[0]} if resume and RESUMES else {}
        sock = context.wrap_socket(raw, server_hostname=host, **offered)
        try:
            sock.sendall(request)
            pieces = []
            while True:
                piece = sock.recv(65536)
                if not piece:
                    break
                pieces.append(piece)
            if resume and RESUMES:
                last[0] = sock.session
        finally:
            sock.close()
        return b''.join(pieces).split(b'\r\n\r\n', 1)[1]
    return get


def tls_namespace(url, store):
    """get and forget: a client that has fetched `url` twice (so that it
    holds the server's session and names the page as Referer); bare_get:
    the host's ssl alone, having fetched it twice; new: a new client; ca:
    the test CA's file. The process's shared context is made before the
    loop."""
    namespace = runner.get_namespace(url, 'GetWrapper(url)', store)
    Crawlspan = runner.load_crawlspan()[0]
    namespace['forget'] = namespace['get'].__self__.SetCertificates
    namespace['new'] = lambda: runner.new_client(Crawlspan)
    namespace['ca'] = runner.store_file('test')
    namespace['bare_get'] = bare_getter(url)
    for _ in range(2):
        namespace['bare_get'](True)
    return namespace


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--protocols', default='1.2,1.3',
                        help='TLS versions of the closing rows (default %(default)s)')
    runner.add_sides_options(parser, few=2, many=8)
    runner.add_server_option(parser)
    opts = parser.parse_args()

    Crawlspan = runner.load_crawlspan()[0]
    if not hasattr(Crawlspan.CrawlSpan, 'SetCertificates'):
        raise SystemExit('this build of the module has no SetCertificates')
    servers, comps, goals = [], [], []
    try:
        for version in opts.protocols.split(','):
            srv = runner.start_server(opts.fixture, tls=True, closing=True,
                                      protocols='TLSv' + version)
            servers.append(srv)
            nginx = isinstance(srv, runner.NginxServer)
            comp = runner.Comparison(
                ('https closing', 'TLS ' + version if nginx else 'newest'), tls_namespace,
                (srv.urls()[0], 'system'), sides=[RESUMED, FULL, BARE_RESUMED, BARE_FULL],
                expected=runner.PAGE_1K)
            comps.append(comp)
            if version == '1.2' and nginx and RESUMES:
                goals.append((comp, FULL[0], 'Ir', RESUMED_GOAL,
                              'resumed / full handshake, instructions per GET, TLS 1.2'))
            if not nginx:
                break
        comp = runner.Comparison(('new client', '-'), tls_namespace,
                                 (servers[0].urls()[0], 'system'), sides=[SHARED, OWN],
                                 expected=runner.PAGE_1K)
        comps.append(comp)
        goals.append((comp, OWN[0], 'Ir', SHARED_GOAL,
                      'shared / own context, instructions per first GET of a new client'))
        runner.print_heading(Crawlspan, *['%s, closing after every answer'
                                          % runner.server_line(srv) for srv in servers] +
                             ['store %s' % runner.store_line('system')])
        measured = runner.measure_sides(comps, opts)
    finally:
        for srv in servers:
            srv.stop()
    runner.print_sides(comps, measured, ['row', 'TLS'])
    return runner.judge_goals(goals, comps, measured)


if __name__ == '__main__':
    sys.exit(main())
