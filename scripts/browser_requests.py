#!/usr/bin/python3
"""What real browsers send on a page load, recorded on loopback; and how far
the module's browser profiles are from it.

Run by hand, not by CI (it needs the browsers), from the top of the tree:

    /usr/bin/python3 scripts/browser_requests.py                # record both
    /usr/bin/python3 scripts/browser_requests.py --browser firefox
    /usr/bin/python3 scripts/browser_requests.py --steps 'https policy-'
    /usr/bin/python3 scripts/browser_requests.py --compare      # the module
    /usr/bin/python3 scripts/browser_requests.py --compare --by-request

What it needs: Debian's packages chromium, firefox-esr, libnss3-tools
(certutil, which makes each browser trust the run's own CA) and openssl;
for --compare the module built for this interpreter
(PYTHON=/usr/bin/python3 scripts/build.sh). Only the standard library of
Debian's python3. A run takes about a minute per browser.

Recording drives the browsers headless through the steps below, over http
and over https, and writes every request they make to the recording
servers to tests/data/browser_requests.json: per browser (its version, its
User-Agent, the date) per scheme and step, the requests in order, each its
request line, its header lines in the order and letter case sent ([name,
value], duplicates kept) and its body. A run for one browser, or for some
steps (--steps), keeps the rest of the file.

--compare runs the same steps with the module's client against the same
kind of servers: a new client per step, SetBrowserProfile('chrome',
'linux') against the Chromium recording and ('firefox', 'linux') against
Firefox's, SetKeepAlive(True), GetWrapper for the typed address and for a
link (its referer the previous page, as the client chooses it), PostWrapper
for a form. It prints where the module's requests differ from the
recorded ones, header by header: a header missing or extra, the case of
its name, its value, the order of the names both send, the body; each
difference once, under the requests it was found in (--by-request: each
request's differences together). Not compared: the version numbers of
User-Agent and of the brand list; what of the brand list Chromium draws
from its major version (the made-up brand's punctuation and the order of
the entries); the brand of Chrome or Edge themselves in that list, which
Debian's Chromium does not name; and the HeadlessChrome that headless
Chromium writes in its User-Agent where a Chromium in a window writes
Chrome. The typed address that begins every step is compared in the typed
and loopback steps only.

The steps, each begun by a typed address (a top-level load with no
initiator) of a start page on www.site.test that sets a cookie for the
step's own path (so each step starts with no cookie and its cookie goes
only to its own pages), then one real click on a link or on a form's
submit button:

    typed                    the typed address alone
    link-same-origin         www.site.test -> www.site.test
    link-same-site           www.site.test -> shop.site.test
    link-cross-site          www.site.test -> other.test
    form-same-origin         POST application/x-www-form-urlencoded
    form-cross-site          the same, to other.test
    form-302-cross-site      POST same-origin, answered 302 to other.test
    form-307-cross-site      POST same-origin, answered 307 to other.test
    redirect-cross-site      a link whose target answers 302 to other.test
    link-to-http / -https    the same host over the other scheme
    query-cross-site         from a page whose URL has ?token=secret
    policy-<value>-<kind>    a page (URL with ?token=secret) served with
                             Referrer-Policy: <value>, for each of the eight
                             values, with a link, then a form, to the same
                             origin, to another site and (over https) to
                             the same host over http
    loopback-127             (http) 127.0.0.1 typed, a same-origin link
    loopback-localhost       (http) localhost typed, a link to 127.0.0.1

Over http the named hosts are not potentially trustworthy origins, so the
browsers leave out what they keep for those (Sec-Fetch-*, client hints);
the loopback steps show plain http to a trustworthy origin. Recorded values
name the servers' ports {http_port} and {https_port} (free ports chosen at
each run). Every request is HTTP/1.1: the servers offer no other protocol.

How the browsers are driven:
 - chromium over --remote-debugging-pipe (the DevTools protocol on the
   child's fds 3 and 4, no websocket needed): the typed address is
   Page.navigate with transitionType "typed", the click
   Input.dispatchMouseEvent (move, press, release). The steps' names
   resolve to 127.0.0.1 by --host-resolver-rules, every other name to
   nothing; the CA is trusted through an NSS database in the browser's own
   $HOME/.pki/nssdb.
 - firefox over Marionette (length-prefixed JSON on a TCP port): the typed
   address is WebDriver:Navigate (with Firefox 153 it sends what the
   address bar sends, header for header), the click a pointer action (move,
   down, up). Every name resolves to 127.0.0.1 by network.dns.forceResolve;
   the CA is trusted through certutil in the profile's NSS database.
 - A form posted from https to http makes both browsers warn first (a
   warning page, a dialog): the script goes on as the user does (the
   page's "Send anyway" clicked, the dialog accepted) and says so in the
   step's notes.
 - Each browser gets a new empty profile, the flags and preferences that
   stop its background traffic (first-run pages, telemetry, safe browsing,
   updates, prefetch and speculative connections), LANG=en_US.UTF-8, and
   otherwise its defaults. --no-sandbox goes to chromium only when the
   script runs as root.
"""

import argparse
import datetime
import fcntl
import json
import os
import queue
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_OUTPUT = os.path.join(ROOT, 'tests', 'data', 'browser_requests.json')
DEFAULT_BUILD = os.path.join(ROOT, 'build-system-3.11')
CHROMIUM = '/usr/bin/chromium'
FIREFOX = '/usr/bin/firefox-esr'

# --- the sites -----------------------------------------------------------------

WWW = 'www.site.test'      # the pages that start every step
SHOP = 'shop.site.test'    # same site (registrable domain site.test), other origin
OTHER = 'other.test'       # another site
NAMED_HOSTS = (WWW, SHOP, OTHER)
SCHEMES = ('http', 'https')
POLICIES = ('no-referrer', 'no-referrer-when-downgrade', 'origin',
            'origin-when-cross-origin', 'same-origin', 'strict-origin',
            'strict-origin-when-cross-origin', 'unsafe-url')
# The form every form step posts: two fields, a blank and a '&' to encode.
FORM_FIELDS = (('q', 'two words'), ('n', '1&2'))
# Where the link or submit button sits on every start page, and the click.
CLICK_X, CLICK_Y = 200, 150
# How long a click may take to reach the step's last page.
CLICK_TIMEOUT = 10
# How long before a click that led nowhere is taken for a warning shown.
WARNING_WAIT = 3


def other_scheme(scheme):
    return 'https' if scheme == 'http' else 'http'


class Step(object):
    """One step over one scheme: the typed start page, then optionally a
    click on the start page's link or form, and the pages that follow.

    Every path starts with /<scheme>/<name>/, the path of the cookie that
    the start page sets, so each step's cookie goes to its own pages only
    and each step starts with none."""

    def __init__(self, scheme, name, description, target=None, form=False,
                 redirect=None, start_host=WWW, query='', policy=None,
                 target_scheme=None):
        self.scheme = scheme
        self.name = name
        self.description = description
        self.start_host = start_host
        self.prefix = '/%s/%s/' % (scheme, name)
        self.start_path = self.prefix + 'start' + query
        self.target = target            # the host the click leads to
        self.target_scheme = target_scheme or scheme
        self.form = form
        self.redirect = redirect        # 302 or 307: the click goes to a hop first
        self.policy = policy

    @property
    def clicks(self):
        return self.target is not None

    def url(self, scheme, host, path):
        return '%s://%s:%d%s' % (scheme, host, PORTS[scheme], path)

    def start_url(self):
        return self.url(self.scheme, self.start_host, self.start_path)

    def click_url(self):
        """Where the link or the form points."""
        if self.redirect:
            return self.url(self.scheme, self.start_host, self.prefix + 'hop')
        return self.final_url()

    def final_url(self):
        return self.url(self.target_scheme, self.target, self.prefix + 'next')

    def end_path(self):
        """The path of the last request the step makes."""
        return self.prefix + ('next' if self.clicks else 'start')

    def routes(self):
        """path -> (status, extra response headers, body) of this step."""
        start_headers = [('Set-Cookie', 'step=%s; Path=%s' % (self.name, self.prefix))]
        if self.policy:
            start_headers.append(('Referrer-Policy', self.policy))
        routes = {self.prefix + 'start': (200, start_headers, start_page(self))}
        if self.clicks:
            routes[self.prefix + 'next'] = (200, [], landing_page(self))
        if self.redirect:
            routes[self.prefix + 'hop'] = (self.redirect, [('Location', self.final_url())], b'')
        return routes

    def label(self):
        return '%s %s' % (self.scheme, self.name)


def make_steps(scheme):
    """The steps over one scheme, in the order they run."""
    up = other_scheme(scheme)
    steps = [
        Step(scheme, 'typed', 'a typed address: a top-level load with no initiator'),
        Step(scheme, 'link-same-origin', 'a link clicked to the same origin', target=WWW),
        Step(scheme, 'link-same-site', 'a link clicked to another host of the same site',
             target=SHOP),
        Step(scheme, 'link-cross-site', 'a link clicked to another site', target=OTHER),
        Step(scheme, 'form-same-origin', 'a form posted to the same origin by a click',
             target=WWW, form=True),
        Step(scheme, 'form-cross-site', 'a form posted to another site by a click',
             target=OTHER, form=True),
        Step(scheme, 'form-302-cross-site',
             'a form posted to the same origin, answered 302 to another site',
             target=OTHER, form=True, redirect=302),
        Step(scheme, 'form-307-cross-site',
             'a form posted to the same origin, answered 307 to another site',
             target=OTHER, form=True, redirect=307),
        Step(scheme, 'redirect-cross-site',
             'a link to the same origin, answered 302 to another site',
             target=OTHER, redirect=302),
        Step(scheme, 'link-to-' + up, 'a link to the same host over %s' % up,
             target=WWW, target_scheme=up),
        Step(scheme, 'query-cross-site', 'a link to another site from a page whose URL has a query',
             target=OTHER, query='?token=secret'),
    ]
    # Each policy page links (or posts) to: the same origin, another site,
    # and over https the same host over http (the downgrade).
    kinds = [('same-origin', WWW, scheme), ('cross-site', OTHER, scheme)]
    if scheme == 'https':
        kinds.append(('to-http', WWW, 'http'))
    for policy in POLICIES:
        for form in (False, True):
            for kind, host, target_scheme in kinds:
                steps.append(Step(
                    scheme, 'policy-%s-%s%s' % (policy, 'form-' if form else '', kind),
                    'from a page served with Referrer-Policy: %s, %s %s' % (
                        policy, 'a form posted' if form else 'a link clicked', {
                            'same-origin': 'to the same origin', 'cross-site': 'to another site',
                            'to-http': 'to the same host over http'}[kind]),
                    target=host, form=form, query='?token=secret', policy=policy,
                    target_scheme=target_scheme))
    if scheme == 'http':
        steps.append(Step(scheme, 'loopback-127', '127.0.0.1 typed, then a link to the same origin',
                          target='127.0.0.1', start_host='127.0.0.1'))
        steps.append(Step(scheme, 'loopback-localhost', 'localhost typed, then a link to 127.0.0.1',
                          target='127.0.0.1', start_host='localhost'))
    return steps


def all_steps(pattern=None):
    steps = [s for scheme in SCHEMES for s in make_steps(scheme)]
    if pattern:
        steps = [s for s in steps if re.search(pattern, s.label())]
    return steps


PAGE_HEAD = ('<!DOCTYPE html><html><head><meta charset="utf-8">'
             '<link rel="icon" href="data:,"><title>%s</title>'
             '<style>html,body{margin:0}#go{position:absolute;left:0;top:0;width:400px;'
             'height:300px;display:block;margin:0;background:#ccc;font-size:40px}</style>'
             '</head><body>')


def html_escape(text):
    return text.replace('&', '&amp;').replace('"', '&quot;').replace('<', '&lt;')


def start_page(step):
    html = PAGE_HEAD % step.name
    if step.form:
        html += '<form method="post" action="%s">' % html_escape(step.click_url())
        for name, value in FORM_FIELDS:
            html += '<input type="hidden" name="%s" value="%s">' % (name, html_escape(value))
        html += '<button id="go" type="submit">send</button></form>'
    elif step.clicks:
        html += '<a id="go" href="%s">go</a>' % html_escape(step.click_url())
    return (html + '</body></html>').encode('utf-8')


def landing_page(step):
    return ((PAGE_HEAD % step.name) + '<p>done</p></body></html>').encode('utf-8')


# --- the recording servers ---------------------------------------------------------

PORTS = {}          # scheme -> the port its recording server listens on


class Recorder(object):
    """Everything that reached the servers, in order of arrival."""

    def __init__(self):
        self.lock = threading.Condition()
        self.records = []
        self.routes = {}

    def add(self, record):
        with self.lock:
            self.records.append(record)
            self.lock.notify_all()

    def mark(self):
        with self.lock:
            return len(self.records)

    def wait_for(self, path, since, timeout):
        """Waits until a request for path (its query aside) came after since."""
        deadline = time.time() + timeout
        with self.lock:
            while True:
                for record in self.records[since:]:
                    if record.get('path') == path and record.get('answered'):
                        return True
                left = deadline - time.time()
                if left <= 0:
                    return False
                self.lock.wait(left)

    def since(self, mark):
        with self.lock:
            return list(self.records[mark:])


class RecordingServer(object):
    """An HTTP/1.1 server on 127.0.0.1 (and ::1 where it can) that records
    each request's head as sent and answers from the recorder's routes."""

    def __init__(self, scheme, recorder, tls_context=None):
        self.scheme = scheme
        self.recorder = recorder
        self.tls_context = tls_context
        self.listeners = []
        first = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        first.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        first.bind(('127.0.0.1', 0))
        self.port = first.getsockname()[1]
        self.listeners.append(first)
        try:
            six = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        except OSError:
            six = None
        if six is not None:
            try:
                six.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                six.bind(('::1', self.port))
                self.listeners.append(six)
            except OSError:
                six.close()
        self.connections = 0
        self.closed = False
        for listener in self.listeners:
            listener.listen(64)
            threading.Thread(target=self.accept_loop, args=(listener,), daemon=True).start()

    def close(self):
        self.closed = True
        for listener in self.listeners:
            listener.close()

    def accept_loop(self, listener):
        while not self.closed:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            self.connections += 1
            threading.Thread(target=self.serve, args=(conn, self.connections), daemon=True).start()

    def note(self, conn_id, text):
        self.recorder.add({'scheme': self.scheme, 'connection': conn_id, 'note': text,
                           'time': time.time()})

    def serve(self, conn, conn_id):
        conn.settimeout(60)
        try:
            if self.tls_context is None:
                first = conn.recv(1, socket.MSG_PEEK)
                if first[:1] == b'\x16':
                    self.note(conn_id, 'a TLS handshake on the http port')
                    return
            else:
                try:
                    conn = self.tls_context.wrap_socket(conn, server_side=True)
                except (ssl.SSLError, OSError) as e:
                    self.note(conn_id, 'TLS handshake failed: %s' % e)
                    return
            buffered = b''
            while True:
                head, buffered = read_head(conn, buffered)
                if head is None:
                    return
                record = parse_head(head)
                record.update(scheme=self.scheme, connection=conn_id, time=time.time())
                length = int(record['header_map'].get('content-length', '0') or 0)
                while len(buffered) < length:
                    chunk = conn.recv(65536)
                    if not chunk:
                        break
                    buffered += chunk
                body, buffered = buffered[:length], buffered[length:]
                record['body'] = body.decode('latin-1')
                close = record['header_map'].get('connection', '').lower() == 'close'
                del record['header_map']
                self.recorder.add(record)
                conn.sendall(self.answer(record['path']))
                with self.recorder.lock:
                    record['answered'] = True
                    self.recorder.lock.notify_all()
                if close:
                    return
        except (OSError, ssl.SSLError):
            return
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def answer(self, path):
        status, headers, body = self.recorder.routes.get(path, (404, [], b'not here'))
        reason = {200: 'OK', 302: 'Found', 307: 'Temporary Redirect', 404: 'Not Found'}[status]
        lines = ['HTTP/1.1 %d %s' % (status, reason)]
        if body:
            lines.append('Content-Type: text/html; charset=utf-8')
        lines.append('Content-Length: %d' % len(body))
        lines.append('Cache-Control: no-store')
        lines.extend('%s: %s' % item for item in headers)
        return ('\r\n'.join(lines) + '\r\n\r\n').encode('latin-1') + body


def read_head(conn, buffered):
    """The bytes of one request head, and what came after them; None at the
    end of the connection."""
    while b'\r\n\r\n' not in buffered:
        try:
            chunk = conn.recv(65536)
        except socket.timeout:
            return None, b''
        if not chunk:
            return None, b''
        buffered += chunk
        if len(buffered) > 1 << 20:
            return None, b''
    head, rest = buffered.split(b'\r\n\r\n', 1)
    return head, rest


def parse_head(head):
    """The request line and the header lines of a head, as sent: each line
    a [name, value] pair, the value as it follows ': ' (a line written
    otherwise keeps what follows its colon, blanks and all)."""
    lines = head.decode('latin-1').split('\r\n')
    request_line = lines[0]
    headers = []
    header_map = {}
    for line in lines[1:]:
        name, sep, rest = line.partition(':')
        value = rest[1:] if rest.startswith(' ') else rest
        headers.append([name, value])
        header_map.setdefault(name.lower(), value)
    target = request_line.split(' ')[1] if request_line.count(' ') >= 2 else ''
    return {'request_line': request_line, 'headers': headers, 'header_map': header_map,
            'path': target.split('?', 1)[0]}


def start_servers(recorder, tls_context):
    servers = {'http': RecordingServer('http', recorder),
               'https': RecordingServer('https', recorder, tls_context)}
    for scheme, server in servers.items():
        PORTS[scheme] = server.port
    return servers


# --- certificates ----------------------------------------------------------------

class Certificates(object):
    """A throw-away CA and one certificate, signed by it, for every name the
    steps use (127.0.0.1 too)."""

    def __init__(self, folder):
        self.folder = folder
        self.ca = os.path.join(folder, 'ca.pem')
        ca_key = os.path.join(folder, 'ca.key')
        self.leaf = os.path.join(folder, 'leaf.pem')
        self.leaf_key = os.path.join(folder, 'leaf.key')
        csr = os.path.join(folder, 'leaf.csr')
        ext = os.path.join(folder, 'leaf.ext')
        names = ','.join(['DNS:' + h for h in NAMED_HOSTS + ('localhost',)] + ['IP:127.0.0.1'])
        with open(ext, 'w') as f:
            f.write('subjectAltName=%s\nbasicConstraints=critical,CA:FALSE\n'
                    'keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n' % names)
        ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes']
        run(['openssl', 'req', '-x509'] + ec + ['-keyout', ca_key, '-out', self.ca, '-days', '3',
             '-subj', '/CN=browser_requests throw-away CA',
             '-addext', 'basicConstraints=critical,CA:TRUE',
             '-addext', 'keyUsage=critical,keyCertSign,cRLSign'])
        run(['openssl', 'req'] + ec + ['-keyout', self.leaf_key, '-out', csr,
             '-subj', '/CN=' + WWW])
        run(['openssl', 'x509', '-req', '-in', csr, '-CA', self.ca, '-CAkey', ca_key,
             '-CAcreateserial', '-out', self.leaf, '-days', '2', '-extfile', ext])

    def server_context(self):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.leaf, self.leaf_key)
        context.set_alpn_protocols(['http/1.1'])
        return context

    def trust_in_nss(self, db_folder):
        """Makes an NSS database in db_folder that trusts the CA for servers."""
        os.makedirs(db_folder, exist_ok=True)
        run(['certutil', '-N', '-d', 'sql:' + db_folder, '--empty-password'])
        run(['certutil', '-A', '-d', 'sql:' + db_folder, '-n', 'browser_requests CA',
             '-t', 'C,,', '-i', self.ca])


def run(argv):
    done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if done.returncode != 0:
        raise SystemExit('%s failed:\n%s' % (' '.join(argv), done.stdout.decode('utf-8', 'replace')))
    return done.stdout.decode('utf-8', 'replace')


def browser_environment(home):
    env = dict(os.environ)
    for name in list(env):
        if name.lower() in ('http_proxy', 'https_proxy', 'all_proxy', 'no_proxy'):
            del env[name]
    env.update(HOME=home, LANG='en_US.UTF-8', LANGUAGE='en_US', LC_ALL='en_US.UTF-8',
               MOZ_CRASHREPORTER_DISABLE='1', TZ='UTC')
    return env


def end_process(process, seconds=20):
    """Waits for a browser told to quit; kills it if it does not."""
    try:
        process.wait(seconds)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def read_text(path):
    """The file's text without surrounding blanks; '' while it is not there."""
    try:
        with open(path) as f:
            return f.read().strip()
    except OSError:
        return ''


def wait_until(predicate, timeout, what):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise RuntimeError('timed out waiting for ' + what)


# --- chromium over the DevTools protocol -----------------------------------------------

class Chromium(object):
    """Chromium headless, driven over --remote-debugging-pipe: the protocol's
    JSON messages, each ended by a NUL byte, on the child's fds 3 and 4."""

    name = 'chromium'
    profile = ('chrome', 'linux')

    def __init__(self, folder, certs):
        home = os.path.join(folder, 'chromium-home')
        certs.trust_in_nss(os.path.join(home, '.pki', 'nssdb'))
        args = [CHROMIUM, '--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
                '--disable-background-networking', '--disable-component-update',
                '--disable-sync', '--user-data-dir=' + os.path.join(folder, 'chromium-profile'),
                '--remote-debugging-pipe', '--host-resolver-rules=' + ', '.join(
                    ['MAP %s 127.0.0.1' % host for host in NAMED_HOSTS]
                    + ['MAP * ~NOTFOUND', 'EXCLUDE localhost', 'EXCLUDE 127.0.0.1']),
                '--no-default-browser-check', '--disable-default-apps', '--disable-breakpad',
                '--disable-client-side-phishing-detection', '--disable-domain-reliability',
                '--safebrowsing-disable-auto-update', '--password-store=basic',
                '--disable-features=Translate,OptimizationHints,MediaRouter,'
                'AutofillServerCommunication,CertificateTransparencyComponentUpdater',
                '--window-size=800,600']
        if hasattr(os, 'geteuid') and os.geteuid() == 0:
            args.append('--no-sandbox')
        args.append('about:blank')
        to_child, self.commands = os.pipe()
        self.replies, from_child = os.pipe()

        def plumb():
            # Both ends above 4 first, so that neither is overwritten.
            ends = [fcntl.fcntl(end, fcntl.F_DUPFD, 5) for end in (to_child, from_child)]
            os.dup2(ends[0], 3)
            os.dup2(ends[1], 4)

        self.log = open(os.path.join(folder, 'chromium.log'), 'wb')
        self.process = subprocess.Popen(args, preexec_fn=plumb, close_fds=False,
                                        stdin=subprocess.DEVNULL, stdout=self.log,
                                        stderr=subprocess.STDOUT,
                                        env=browser_environment(home))
        os.close(to_child)
        os.close(from_child)
        self.next_id = 0
        self.pending = {}
        self.events = queue.Queue()
        self.lock = threading.Lock()
        threading.Thread(target=self.read_loop, daemon=True).start()
        version = self.call('Browser.getVersion')
        self.version = version['product']
        self.user_agent = version['userAgent']
        target = wait_until(self.page_target, 20, 'a page target')
        self.session = self.call('Target.attachToTarget',
                                 {'targetId': target, 'flatten': True})['sessionId']
        self.call('Page.enable', session=True)

    def page_target(self):
        for info in self.call('Target.getTargets')['targetInfos']:
            if info['type'] == 'page':
                return info['targetId']
        return None

    def read_loop(self):
        buffered = b''
        while True:
            try:
                chunk = os.read(self.replies, 65536)
            except OSError:
                chunk = b''
            if not chunk:
                with self.lock:
                    for waiter in self.pending.values():
                        waiter.put({'error': {'message': 'chromium went away'}})
                return
            buffered += chunk
            while b'\0' in buffered:
                message, buffered = buffered.split(b'\0', 1)
                message = json.loads(message.decode('utf-8'))
                if 'id' in message:
                    with self.lock:
                        waiter = self.pending.pop(message['id'], None)
                    if waiter is not None:
                        waiter.put(message)
                else:
                    self.events.put(message)

    def call(self, method, params=None, session=False, timeout=30):
        waiter = queue.Queue()
        with self.lock:
            self.next_id += 1
            message = {'id': self.next_id, 'method': method, 'params': params or {}}
            if session:
                message['sessionId'] = self.session
            self.pending[self.next_id] = waiter
        os.write(self.commands, json.dumps(message).encode('utf-8') + b'\0')
        reply = waiter.get(timeout=timeout)
        if 'error' in reply:
            raise RuntimeError('%s: %s' % (method, reply['error'].get('message')))
        return reply.get('result', {})

    def drain_events(self):
        while True:
            try:
                self.events.get_nowait()
            except queue.Empty:
                return

    def wait_load(self, timeout=20):
        deadline = time.time() + timeout
        while True:
            left = deadline - time.time()
            if left <= 0:
                raise RuntimeError('chromium: no load event')
            try:
                event = self.events.get(timeout=left)
            except queue.Empty:
                continue
            if event.get('method') == 'Page.loadEventFired':
                return

    def type_address(self, url):
        self.drain_events()
        self.call('Page.navigate', {'url': url, 'transitionType': 'typed'}, session=True)
        self.wait_load()

    def click(self, x, y):
        self.drain_events()
        for kind in ('mouseMoved', 'mousePressed', 'mouseReleased'):
            params = {'type': kind, 'x': x, 'y': y}
            if kind != 'mouseMoved':
                params.update(button='left', clickCount=1)
            self.call('Input.dispatchMouseEvent', params, session=True)

    def settle(self):
        self.wait_load()

    def go_on_past_warning(self):
        """Clicks the proceed button of a warning page, if one shows."""
        found = self.call('Runtime.evaluate', {'returnByValue': True, 'expression': (
            "(function () { var b = document.getElementById('proceed-button');"
            " if (!b) return null; var r = b.getBoundingClientRect();"
            " return [document.title, b.textContent.trim(), r.left + r.width / 2,"
            " r.top + r.height / 2]; })()")}, session=True)['result'].get('value')
        if not found:
            return None
        title, button, x, y = found
        self.click(x, y)
        return 'a warning page "%s" came first; its "%s" button was clicked' % (title, button)

    def close(self):
        try:
            self.call('Browser.close', timeout=5)
        except (RuntimeError, OSError, queue.Empty):
            pass    # gone already, or going: end_process sees to it
        end_process(self.process)
        os.close(self.commands)
        self.log.close()


# --- firefox over Marionette -----------------------------------------------------------

FIREFOX_PREFS = {
    # Marionette on a free port, written to MarionetteActivePort.
    'marionette.port': 0,
    # Every name to loopback; no DNS over HTTPS.
    'network.dns.forceResolve': '127.0.0.1',
    'network.trr.mode': 5,
    # No first-run or start pages.
    'browser.startup.page': 0,
    'browser.startup.homepage': 'about:blank',
    'browser.startup.homepage_override.mstone': 'ignore',
    'startup.homepage_welcome_url': '',
    'startup.homepage_welcome_url.additional': '',
    'browser.aboutwelcome.enabled': False,
    'datareporting.policy.firstRunURL': '',
    'browser.newtabpage.enabled': False,
    'browser.shell.checkDefaultBrowser': False,
    # No telemetry, reports, updates, remote settings or push.
    'toolkit.telemetry.enabled': False,
    'toolkit.telemetry.unified': False,
    'toolkit.telemetry.server': '',
    'datareporting.healthreport.uploadEnabled': False,
    'datareporting.policy.dataSubmissionEnabled': False,
    'app.update.auto': False,
    'app.normandy.enabled': False,
    'app.shield.optoutstudies.enabled': False,
    'extensions.update.enabled': False,
    'extensions.blocklist.enabled': False,
    'services.settings.server': '',
    'dom.push.connection.enabled': False,
    'media.gmp-manager.updateEnabled': False,
    'browser.region.network.url': '',
    'network.captive-portal-service.enabled': False,
    'network.connectivity-service.enabled': False,
    # No safe browsing.
    'browser.safebrowsing.malware.enabled': False,
    'browser.safebrowsing.phishing.enabled': False,
    'browser.safebrowsing.downloads.enabled': False,
    'browser.safebrowsing.blockedURIs.enabled': False,
    'browser.safebrowsing.update.enabled': False,
    # No prefetch and no speculative connections.
    'network.prefetch-next': False,
    'network.dns.disablePrefetch': True,
    'network.predictor.enabled': False,
    'network.http.speculative-parallel-limit': 0,
    'browser.urlbar.speculativeConnect.enabled': False,
    'browser.places.speculativeConnect.enabled': False,
}


class Firefox(object):
    """Firefox headless, driven over Marionette: JSON messages, each written
    as its length in bytes, a colon, then the message, on a TCP socket."""

    name = 'firefox'
    profile = ('firefox', 'linux')

    def __init__(self, folder, certs):
        profile = os.path.join(folder, 'firefox-profile')
        certs.trust_in_nss(profile)
        with open(os.path.join(profile, 'user.js'), 'w') as f:
            for name, value in sorted(FIREFOX_PREFS.items()):
                f.write('user_pref(%s, %s);\n' % (json.dumps(name), json.dumps(value)))
        self.log = open(os.path.join(folder, 'firefox.log'), 'wb')
        home = os.path.join(folder, 'firefox-home')
        os.makedirs(home, exist_ok=True)
        self.process = subprocess.Popen(
            [FIREFOX, '--headless', '--no-remote', '--marionette', '--profile', profile,
             'about:blank'],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT,
            env=browser_environment(home))
        port = int(wait_until(lambda: read_text(os.path.join(profile, 'MarionetteActivePort')),
                              60, 'Marionette'))
        self.sock = socket.create_connection(('127.0.0.1', port), timeout=60)
        self.buffered = b''
        self.next_id = 0
        self.receive()      # the greeting
        session = self.call('WebDriver:NewSession', {'capabilities': {'alwaysMatch': {
            'pageLoadStrategy': 'normal', 'unhandledPromptBehavior': 'ignore'}}})
        caps = session['capabilities']
        self.version = '%s %s' % (caps['browserName'], caps['browserVersion'])
        self.call('WebDriver:SetTimeouts', {'pageLoad': 20000, 'script': 10000})
        self.user_agent = self.script('return navigator.userAgent')

    def receive(self):
        while b':' not in self.buffered:
            self.buffered += self.recv()
        length, rest = self.buffered.split(b':', 1)
        length = int(length)
        while len(rest) < length:
            rest += self.recv()
        self.buffered = rest[length:]
        return json.loads(rest[:length].decode('utf-8'))

    def recv(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise RuntimeError('firefox: Marionette went away')
        return chunk

    def call(self, command, params=None):
        self.next_id += 1
        data = json.dumps([0, self.next_id, command, params or {}]).encode('utf-8')
        self.sock.sendall(str(len(data)).encode('ascii') + b':' + data)
        while True:
            reply = self.receive()
            if reply[0] == 1 and reply[1] == self.next_id:
                break
        if reply[2]:
            raise RuntimeError('%s: %s' % (command, reply[2].get('message') or reply[2]))
        result = reply[3]
        if isinstance(result, dict) and list(result) == ['value']:
            return result['value']      # what most commands answer
        return result

    def script(self, body):
        return self.call('WebDriver:ExecuteScript', {'script': body, 'args': []})

    def type_address(self, url):
        self.call('WebDriver:Navigate', {'url': url})

    def click(self, x, y):
        self.loaded_before = self.script('return performance.timeOrigin')
        self.call('WebDriver:PerformActions', {'actions': [{
            'type': 'pointer', 'id': 'mouse', 'parameters': {'pointerType': 'mouse'},
            'actions': [{'type': 'pointerMove', 'x': x, 'y': y, 'origin': 'viewport', 'duration': 0},
                        {'type': 'pointerDown', 'button': 0},
                        {'type': 'pointerUp', 'button': 0}]}]})
        # The input state is released in settle(): released now, a dialog
        # that the click opened would be dismissed.

    def go_on_past_warning(self):
        """Accepts the dialog that a click opened, if one shows."""
        try:
            text = self.call('WebDriver:GetAlertText')
        except RuntimeError:
            return None
        self.call('WebDriver:AcceptAlert')
        return 'a dialog came first ("%s"); it was accepted' % ' '.join(str(text).split())

    def settle(self):
        """Waits until a new document has loaded after the click."""
        def loaded():
            try:
                state = self.script('return [performance.timeOrigin, document.readyState]')
            except RuntimeError:
                return False
            return bool(state) and state[0] != self.loaded_before and state[1] == 'complete'
        wait_until(loaded, 20, 'firefox to load the next page')
        self.call('WebDriver:ReleaseActions')

    def close(self):
        try:
            self.call('Marionette:Quit', {'flags': ['eForceQuit']})
        except (RuntimeError, OSError):
            pass    # gone already, or going: end_process sees to it
        end_process(self.process)
        self.sock.close()
        self.log.close()


BROWSERS = {'chromium': Chromium, 'firefox': Firefox}


# --- running the steps ---------------------------------------------------------------

def run_steps(driver, recorder, steps, verbose=False):
    """Runs every step with driver; returns {scheme: {step: {...}}}."""
    results = {}
    for step in steps:
        mark = recorder.mark()
        driver.type_address(step.start_url())
        if not recorder.wait_for(step.prefix + 'start', mark, 20):
            raise RuntimeError('%s: the start page was never asked for' % step.label())
        requests, notes = [], []
        if step.clicks:
            driver.click(CLICK_X, CLICK_Y)
            if not recorder.wait_for(step.end_path(), mark, WARNING_WAIT):
                # The browser holds the navigation back with a warning (a
                # form sent from https to http): the user goes on.
                warning = driver.go_on_past_warning()
                if warning:
                    notes.append(warning)
            if recorder.wait_for(step.end_path(), mark, CLICK_TIMEOUT):
                driver.settle()
            else:
                notes.append('the click led to no request for %s' % step.end_path())
        time.sleep(0.2)     # what a page load sends late
        for record in recorder.since(mark):
            if 'note' in record:
                notes.append(record['note'])
            elif record['path'].startswith(step.prefix):
                requests.append(request_entry(record))
            elif verbose:
                print('  (a request of no step: %s)' % record['request_line'], file=sys.stderr)
        entry = {'description': step.description, 'requests': requests}
        if notes:
            entry['notes'] = notes
        results.setdefault(step.scheme, {})[step.name] = entry
        if verbose:
            print('%-50s %d request(s)%s' % (step.label(), len(requests),
                                             ' ' + '; '.join(notes) if notes else ''),
                  file=sys.stderr)
    return results


def request_entry(record):
    """What the JSON keeps of a request, the ports written as placeholders."""
    entry = {'scheme': record['scheme'],
             'request_line': placeholders(record['request_line']),
             'headers': [[name, placeholders(value)] for name, value in record['headers']]}
    if record['body']:
        entry['body'] = record['body']
    return entry


def placeholders(text):
    for scheme, port in PORTS.items():
        text = re.sub(r'(?<=:)%d\b' % port, '{%s_port}' % scheme, text)
    return text


class Session(object):
    """The run's folder, CA, routes and servers."""

    def __init__(self, keep):
        self.folder = tempfile.mkdtemp(prefix='browser-requests-')
        self.keep = keep
        self.certs = Certificates(self.folder)
        self.recorder = Recorder()
        self.servers = start_servers(self.recorder, self.certs.server_context())
        for step in all_steps():
            self.recorder.routes.update(step.routes())

    def close(self):
        for server in self.servers.values():
            server.close()
        if self.keep:
            print('kept ' + self.folder, file=sys.stderr)
        else:
            shutil.rmtree(self.folder, ignore_errors=True)


# A [name, value] pair as json.dumps(indent=1) writes it, on three lines.
PAIR = re.compile(r'\[\n *("(?:[^"\\]|\\.)*"),\n *("(?:[^"\\]|\\.)*")\n *\]')


def as_json(data):
    """The recording as JSON text, a header line to a line."""
    return PAIR.sub(r'[\1, \2]', json.dumps(data, indent=1, ensure_ascii=False)) + '\n'


def record(args):
    session = Session(args.keep)
    try:
        if os.path.exists(args.output):
            with open(args.output) as f:
                data = json.load(f)
        else:
            data = {}
        data['recorded'] = datetime.date.today().isoformat()
        data['about'] = (
            'What the browsers sent, recorded by scripts/browser_requests.py: per browser, per '
            'scheme and step, every request in order: the scheme it went over, its request line, '
            'its header lines as sent ([name, value] in the order sent, names in the case sent, '
            'duplicates kept) and its body; notes say where the browser warned before it sent. '
            '{http_port} and {https_port} stand for the ports of the recording servers. Every '
            'request is HTTP/1.1.')
        data['hosts'] = {'start': WWW, 'same-site': SHOP, 'cross-site': OTHER}
        data['form'] = [list(field) for field in FORM_FIELDS]
        browsers = data.setdefault('browsers', {})
        for name in args.browser:
            driver = BROWSERS[name](session.folder, session.certs)
            try:
                print('%s: %s' % (name, driver.version), file=sys.stderr)
                steps = run_steps(driver, session.recorder, all_steps(args.steps), args.verbose)
            finally:
                driver.close()
            entry = browsers.get(name, {}) if args.steps else {}
            entry.update(version=driver.version, user_agent=driver.user_agent,
                         recorded=datetime.date.today().isoformat())
            merged = entry.get('steps', {})
            for scheme, by_step in steps.items():
                merged.setdefault(scheme, {}).update(by_step)
            entry['steps'] = merged
            browsers[name] = entry
        os.makedirs(os.path.dirname(args.output), exist_ok=True)
        with open(args.output, 'w') as f:
            f.write(as_json(data))
        print('wrote ' + os.path.relpath(args.output), file=sys.stderr)
    finally:
        session.close()


# --- the module's client ------------------------------------------------------------

class ModuleClient(object):
    """The module's client doing what a step does: the typed address as a
    GetWrapper call, a followed link as another (its referer the previous
    page), a form as a PostWrapper call."""

    def __init__(self, module, profile):
        self.module = module
        self.profile = profile

    def run_step(self, step):
        c = self.module.CrawlSpan()
        c.SetBrowserProfile(*self.profile)
        c.SetKeepAlive(True)
        c.SetTimeout(1, 10)
        c.GetWrapper(step.start_url())
        if step.form:
            c.PostWrapper(step.click_url(), dict(FORM_FIELDS))
        elif step.clicks:
            c.GetWrapper(step.click_url())


def resolve_names_to_loopback():
    """Sends the steps' names to 127.0.0.1, as the browsers are told to."""
    real = socket.getaddrinfo

    def getaddrinfo(host, *rest, **kw):
        if host in NAMED_HOSTS:
            host = '127.0.0.1'
        return real(host, *rest, **kw)
    socket.getaddrinfo = getaddrinfo


def load_module(build):
    sys.path.insert(0, build)
    import Crawlspan
    return Crawlspan


# What is not compared: the version numbers of the User-Agent and of the
# brand list, and the HeadlessChrome that headless Chromium writes in its
# User-Agent where a Chromium in a window writes Chrome.
VERSIONS = [
    (re.compile(r'HeadlessChrome/'), 'Chrome/'),
    (re.compile(r'(Chrome|Firefox|Gecko|Safari|AppleWebKit|Edg)/[0-9.]+'), r'\1/N'),
    (re.compile(r'rv:[0-9.]+'), 'rv:N'),
    (re.compile(r';v="[0-9.]+"'), ';v="N"'),
]
VERSIONED = ('user-agent', 'sec-ch-ua', 'sec-ch-ua-full-version-list')
BRAND_LISTS = ('sec-ch-ua', 'sec-ch-ua-full-version-list')


# A brand list's entries, its made-up brand ("Not:A-Brand", its punctuation
# drawn from the major version), and the brands of the browsers built on
# Chromium, which Chromium itself does not name.
BRAND_ENTRY = re.compile(r'"((?:[^"\\]|\\.)*)";v="([^"]*)"')
MADE_UP_BRAND = re.compile(r'^Not.A.Brand$')
VENDOR_BRANDS = ('Google Chrome', 'Microsoft Edge')


def comparable_brands(value):
    """A brand list without what Chromium draws from its major version (the
    made-up brand's punctuation, the order) and without the vendor's own
    brand: its other entries, sorted."""
    entries = []
    for brand, version in BRAND_ENTRY.findall(value):
        if brand in VENDOR_BRANDS:
            continue
        entries.append('"%s";v="%s"' % (MADE_UP_BRAND.sub('Not?A?Brand', brand), version))
    return ', '.join(sorted(entries))


def comparable(name, value):
    if name.lower() in VERSIONED:
        for pattern, replacement in VERSIONS:
            value = pattern.sub(replacement, value)
    if name.lower() in BRAND_LISTS:
        value = comparable_brands(value)
    return value


def header_differences(browser, module):
    """How the module's request differs from the browser's: text lines,
    header by header (missing, extra, the name's case, the value), then the
    order of the names both send, then the body."""
    out = []
    module_names = [name for name, _ in module['headers']]
    browser_lower = [name.lower() for name, _ in browser['headers']]
    module_lower = [name.lower() for name in module_names]
    if browser['request_line'] != module['request_line']:
        out.append('request  browser %s, module %s' % (browser['request_line'], module['request_line']))
    for name, value in browser['headers']:
        if name.lower() not in module_lower:
            out.append('missing  %s: %s' % (name, value))
    for name, value in module['headers']:
        if name.lower() not in browser_lower:
            out.append('extra    %s: %s' % (name, value))
    seen = set()
    for name, _ in browser['headers']:
        lower = name.lower()
        if lower not in module_lower or lower in seen:
            continue
        seen.add(lower)
        written = module_names[module_lower.index(lower)]
        if written != name:
            out.append('case     %s: the module writes %s' % (name, written))
        wanted = [comparable(n, v) for n, v in browser['headers'] if n.lower() == lower]
        sent = [comparable(n, v) for n, v in module['headers'] if n.lower() == lower]
        if wanted != sent:
            out.append('value    %s: browser %s; module %s'
                       % (name, ' | '.join(wanted), ' | '.join(sent)))
    common = [n for n in browser_lower if n in module_lower]
    if common != [n for n in module_lower if n in browser_lower]:
        out.append('order    browser: %s\n         module:  %s' % (
            ', '.join(name for name, _ in browser['headers']), ', '.join(module_names)))
    if browser.get('body', '') != module.get('body', ''):
        out.append('body     browser %r, module %r' % (browser.get('body', ''), module.get('body', '')))
    return out


def step_differences(step, wanted, got):
    """(label, differences) for each request of one step. The typed address
    that starts every step is compared in the steps that are about it
    (typed, loopback-*) only. The step's own path reads /<step>/, so that
    steps alike show alike."""
    for index in range(max(len(wanted), len(got))):
        if index == 0 and step.name != 'typed' and not step.name.startswith('loopback'):
            continue
        if index >= len(got):
            diff = ['the module made no request for %s' % wanted[index]['request_line']]
        elif index >= len(wanted):
            diff = ['the browser made no request for %s' % got[index]['request_line']]
        else:
            diff = header_differences(wanted[index], got[index])
        yield ('%s #%d' % (step.label(), index + 1),
               [line.replace(step.prefix, '/<step>/') for line in diff])


def grouped(pairs):
    """[(key, [labels])] of (label, key) pairs, keys in order of first sight."""
    groups = []
    for label, key in pairs:
        group = next((g for g in groups if g[0] == key), None)
        if group is None:
            groups.append((key, [label]))
        else:
            group[1].append(label)
    return groups


def print_by_request(found, compared):
    """Each request's differences, requests that differ alike together."""
    for diff, labels in grouped(found):
        print('--- ' + ', '.join(labels))
        for line in diff:
            print('  ' + line)


def print_by_header(found, compared):
    """Each difference once, under the requests it was found in."""
    by_line = grouped((label, line) for label, diff in found for line in diff)
    for labels, lines in grouped((line, tuple(labels)) for line, labels in by_line):
        print('--- ' + requests_named(labels, compared))
        for line in lines:
            print('  ' + line)


def requests_named(labels, compared):
    """The requests labels names, in short: by scheme, "every http request
    (but ...)" where it names most of them, the policy steps alike as one,
    policy-*-<kind> for all eight policies."""
    parts = []
    for scheme in SCHEMES:
        universe = [l[len(scheme) + 1:] for l in compared if l.startswith(scheme + ' ')]
        chosen = [l for l in universe if scheme + ' ' + l in labels]
        left = [l for l in universe if scheme + ' ' + l not in labels]
        if not chosen:
            continue
        if not left:
            parts.append('every %s request' % scheme)
        elif len(left) < len(chosen):
            parts.append('every %s request but %s' % (scheme, ', '.join(folded(left))))
        else:
            parts.append('%s %s' % (scheme, ', '.join(folded(chosen))))
    return '; '.join(parts)


def folded(labels):
    """Labels "policy-<policy>-<kind> #n" of one kind and number as one:
    policy-{origin,unsafe-url}-<kind>, policy-{* but origin}-<kind>."""
    out, kinds = [], {}
    for label in labels:
        for policy in sorted(POLICIES, key=len, reverse=True):
            if label.startswith('policy-%s-' % policy):
                kind = label[len('policy-%s-' % policy):]
                if kind not in kinds:
                    kinds[kind] = []
                    out.append((kind,))
                kinds[kind].append(policy)
                break
        else:
            out.append(label)
    named = []
    for item in out:
        if isinstance(item, tuple):
            policies = kinds[item[0]]
            if len(policies) == len(POLICIES):
                named.append('policy-*-' + item[0])
            elif len(policies) == 1:
                named.append('policy-%s-%s' % (policies[0], item[0]))
            elif len(policies) > len(POLICIES) / 2:
                named.append('policy-{* but %s}-%s' % (
                    ','.join(p for p in POLICIES if p not in policies), item[0]))
            else:
                named.append('policy-{%s}-%s' % (','.join(policies), item[0]))
        else:
            named.append(item)
    return named


def compare(args):
    with open(args.output) as f:
        data = json.load(f)
    module = load_module(args.build)
    session = Session(args.keep)
    try:
        os.environ['SSL_CERT_FILE'] = session.certs.ca
        for name in list(os.environ):
            if name.lower() in ('http_proxy', 'https_proxy', 'all_proxy'):
                del os.environ[name]
        resolve_names_to_loopback()
        for name in args.browser:
            recorded = data.get('browsers', {}).get(name)
            if not recorded:
                print('no recording of %s in %s' % (name, args.output))
                continue
            profile = BROWSERS[name].profile
            client = ModuleClient(module, profile)
            print('=== %s (%s, recorded %s) against SetBrowserProfile%r'
                  % (name, recorded['version'], recorded['recorded'], profile))
            found = []          # (label, differences) of every request compared
            compared = []       # the label of every request compared
            for step in all_steps(args.steps):
                wanted = recorded['steps'].get(step.scheme, {}).get(step.name)
                if wanted is None:
                    continue
                mark = session.recorder.mark()
                client.run_step(step)
                got = [request_entry(r) for r in session.recorder.since(mark)
                       if 'note' not in r and r['path'].startswith(step.prefix)]
                for label, diff in step_differences(step, wanted['requests'], got):
                    compared.append(label)
                    if diff:
                        found.append((label, diff))
            (print_by_request if args.by_request else print_by_header)(found, compared)
            print()
    finally:
        session.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--compare', action='store_true',
                        help="run the steps with the module's client and print the differences")
    parser.add_argument('--browser', choices=sorted(BROWSERS), action='append',
                        help='only this browser (may be given twice); both by default')
    parser.add_argument('--output', default=DEFAULT_OUTPUT,
                        help='the recording (default tests/data/browser_requests.json)')
    parser.add_argument('--by-request', action='store_true',
                        help='with --compare: the differences request by request, '
                        'not header by header')
    parser.add_argument('--build', default=DEFAULT_BUILD,
                        help='the folder of the built module, for --compare '
                        '(default build-system-3.11)')
    parser.add_argument('--steps',
                        help='only the steps whose "<scheme> <name>" matches this regular expression')
    parser.add_argument('--keep', action='store_true',
                        help='keep the run folder (certificates, browser logs)')
    parser.add_argument('-v', '--verbose', action='store_true', help='report each step as it runs')
    args = parser.parse_args()
    args.browser = args.browser or sorted(BROWSERS)
    (compare if args.compare else record)(args)


if __name__ == '__main__':
    main()
