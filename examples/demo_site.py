"""A small web site for the crawl demo, served on 127.0.0.1.

    import demo_site
    server, base_url = demo_site.start()   # ephemeral port, own thread
    ...
    demo_site.stop()

Pages: / (links to the others), /about, /news, /old (a redirect to /about),
/gzip (sent gzip-compressed), /login (a form; posting it signs you in with a
session cookie) and /account (says who is signed in).  Every page shows the
Referer and User-Agent it received, so a crawl can see what it sent.

Run it directly to browse it: python2.7 examples/demo_site.py (or python3)
"""

from __future__ import print_function

import binascii
import gzip
import os
import threading

try:
    import BaseHTTPServer as http_server
    import Cookie as http_cookies
    import SocketServer as socketserver
    import urlparse
    from StringIO import StringIO as BytesIO
except ImportError:
    import http.server as http_server
    import http.cookies as http_cookies
    import socketserver
    import urllib.parse as urlparse
    from io import BytesIO

try:
    from html import escape as _escape
except ImportError:
    from cgi import escape as _escape


def escape(text):
    """<, > and & as entities; quotes stay as they are."""
    return _escape(text, quote=False)

USERS = {'demo': 'secret'}
SESSIONS = {}                   # session token -> user name
SESSIONS_LOCK = threading.Lock()

LINKS = [('/about', 'About'), ('/news', 'News'), ('/old', 'Old address'),
         ('/gzip', 'Compressed page'), ('/login', 'Log in'),
         ('/account', 'Your account')]

LOGIN_FORM = ('<form method="post" action="/login">\n'
              '<input type="text" name="user">\n'
              '<input type="password" name="password">\n'
              '<input type="submit" value="Log in">\n'
              '</form>')


class Handler(http_server.BaseHTTPRequestHandler):
    server_version = 'DemoSite/1.0'

    def log_message(self, fmt, *args):
        pass                    # keep the demo's console to the crawl

    # -- helpers -----------------------------------------------------------
    def page(self, title, body, status=200, headers=(), compress=False):
        seen = ('<p id="referer">Referer: %s</p>\n<p id="agent">User-Agent: %s</p>'
                % (escape(self.headers.get('Referer', '(none)')),
                   escape(self.headers.get('User-Agent', '(none)'))))
        nav = ' | '.join('<a href="%s">%s</a>' % link
                         for link in [('/', 'Home')] + LINKS)
        html = ('<html><head><title>%s</title></head><body>\n<h1>%s</h1>\n'
                '%s\n%s\n<p>%s</p>\n</body></html>\n'
                % (title, title, body, seen, nav))
        if not isinstance(html, bytes):
            html = html.encode('utf-8')
        headers = list(headers) + [('Content-Type', 'text/html; charset=utf-8')]
        if compress:
            buf = BytesIO()
            gz = gzip.GzipFile(fileobj=buf, mode='wb')
            gz.write(html)
            gz.close()
            html = buf.getvalue()
            headers.append(('Content-Encoding', 'gzip'))
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header('Content-Length', str(len(html)))
        self.end_headers()
        self.wfile.write(html)

    def session_user(self):
        cookie = http_cookies.SimpleCookie()
        try:
            cookie.load(self.headers.get('Cookie', ''))
        except http_cookies.CookieError:
            return None
        token = cookie.get('session')
        with SESSIONS_LOCK:
            return token and SESSIONS.get(token.value)

    # -- routes ------------------------------------------------------------
    def do_GET(self):
        path = urlparse.urlsplit(self.path).path
        if path == '/':
            items = ''.join('<li><a href="%s">%s</a></li>\n' % link for link in LINKS)
            self.page('Demo home', '<ul>\n%s</ul>' % items)
        elif path == '/about':
            self.page('About this site', '<p>A tiny site for the crawl demo.</p>')
        elif path == '/news':
            self.page('News', '<p>Nothing happened today.</p>')
        elif path == '/old':
            self.send_response(301)
            self.send_header('Location', '/about')
            self.send_header('Content-Length', '0')
            self.end_headers()
        elif path == '/gzip':
            self.page('Compressed page', '<p>This page travelled gzip-compressed.</p>',
                      compress=True)
        elif path == '/login':
            self.page('Log in', LOGIN_FORM)
        elif path == '/account':
            user = self.session_user()
            text = 'signed in as %s' % escape(user) if user else 'not signed in'
            self.page('Your account', '<p id="status">%s</p>' % text)
        else:
            self.page('Not found', '<p>No such page.</p>', status=404)

    def do_POST(self):
        length = int(self.headers.get('Content-Length') or 0)
        body = self.rfile.read(length)
        if not isinstance(body, str):
            body = body.decode('utf-8', 'replace')
        form = urlparse.parse_qs(body)
        if urlparse.urlsplit(self.path).path != '/login':
            return self.page('Not found', '<p>No such page.</p>', status=404)
        user = form.get('user', [''])[0]
        if not user or USERS.get(user) != form.get('password', [''])[0]:
            return self.page('Log in', '<p>Wrong user or password.</p>\n' + LOGIN_FORM)
        token = binascii.hexlify(os.urandom(8))
        if not isinstance(token, str):
            token = token.decode('ascii')
        with SESSIONS_LOCK:
            SESSIONS[token] = user
        self.page('Welcome', '<p id="welcome">Welcome, %s!</p>' % escape(user),
                  headers=[('Set-Cookie', 'session=%s; Path=/; HttpOnly' % token)])


class Server(socketserver.ThreadingMixIn, http_server.HTTPServer):
    daemon_threads = True


_servers = []


def start():
    """Serve the site on 127.0.0.1 on a free port; returns (server, base_url)."""
    server = Server(('127.0.0.1', 0), Handler)
    thread = threading.Thread(target=server.serve_forever)
    thread.daemon = True
    thread.start()
    _servers.append(server)
    return server, 'http://127.0.0.1:%d' % server.server_address[1]


def stop(server=None):
    """Stop the given server, or the one started last."""
    if server is None:
        if not _servers:
            return
        server = _servers[-1]
    server.shutdown()
    server.server_close()
    if server in _servers:
        _servers.remove(server)


if __name__ == '__main__':
    import time
    srv, url = start()
    print('demo site at %s/ (Ctrl-C stops it)' % url)
    try:
        while True:
            time.sleep(1)
    except KeyboardInterrupt:
        stop(srv)
