"""The requests of a client under a profile of SetBrowserProfile, on the
wire: the browser's names, case and order for each kind of request (the
order that tests/data/browser_requests.json records for Chromium and
Firefox), the entries that depend on the request (Sec-Fetch-Site, Referer,
Origin, Cache-Control, Accept-Encoding, the client hints), the referrer
policy of a page, redirects judged again at every hop, 307 answers
followed with the body, and the caller's own entries after the profile's.

The hosts: loopback names are trustworthy origins over http (127.0.0.1,
localhost and the names below localhost: www.site.localhost and
shop.site.localhost are one site, other.localhost another); names below
.test are not (plain http to a site elsewhere). The test process resolves
them all to 127.0.0.1."""

import base64
import json
import os
import socket
import sys
import unittest

import support
from support import PY3

Crawlspan = support.load_module()

RECORDING = os.path.join(support.TESTS_DIR, 'data', 'browser_requests.json')
with open(RECORDING) as f:
    RECORDED = json.load(f)['browsers']

# The names the test process sends to 127.0.0.1.
TRUSTED_NAMES = ('www.site.localhost', 'shop.site.localhost', 'other.localhost')
PLAIN_NAMES = ('www.site.test', 'shop.site.test', 'other.test')

# Every profile but Safari's, with the family whose recording it follows.
LAID_OUT = [(name, platform, 'firefox' if name == 'firefox' else 'chromium')
            for name in ('chrome', 'edge', 'firefox') for platform in ('windows', 'mac', 'linux')]
FORM = {'q': 'two words'}
FORM_BODY = b'q=two+words'


def recorded_names(family, label, without=()):
    """The header names of a recorded request, 'https link-same-origin #2'."""
    scheme_step, number = label.rsplit(' #', 1)
    scheme, step = scheme_step.split(' ', 1)
    request = RECORDED[family]['steps'][scheme][step]['requests'][int(number) - 1]
    return [name for name, _ in request['headers'] if name not in without]


class Resolver(object):
    """socket.getaddrinfo of the test process, the test's names on 127.0.0.1."""

    def __init__(self):
        self.real = socket.getaddrinfo

    def __call__(self, host, *args, **kwargs):
        if host in TRUSTED_NAMES + PLAIN_NAMES:
            host = '127.0.0.1'
        return self.real(host, *args, **kwargs)


def start_route(h, req):
    """A page that sets a cookie, with the Referrer-Policy header(s) that
    its query names (p=, repeated for several headers)."""
    headers = [('Set-Cookie', 'step=1; Path=/'), ('Content-Type', 'text/html')]
    headers += [('Referrer-Policy', value) for value in req.query.get('p', [])]
    h.send_simple(200, b'<html>start</html>', headers)


def hop_route(h, req):
    """A redirect to the absolute address `to`, with status `code`."""
    headers = [('Location', req.arg('to'))]
    if req.arg('p'):
        headers.append(('Referrer-Policy', req.arg('p')))
    h.send_simple(int(req.arg('code', '302')), b'', headers)


class ContextCase(support.KeptCase):

    @classmethod
    def setUpClass(cls):
        support.KeptCase.setUpClass.__func__(cls)
        cls.resolver = Resolver()
        socket.getaddrinfo = cls.resolver
        for server in (cls.srv, cls.tls):
            server.route('/start', start_route)
            server.route('/hop', hop_route)

    @classmethod
    def tearDownClass(cls):
        socket.getaddrinfo = cls.resolver.real
        support.KeptCase.tearDownClass.__func__(cls)

    def at(self, host, path):
        """An address of the http server under another name."""
        return 'http://%s:%d%s' % (host, self.srv.port, path)

    def secure(self, path):
        return self.tls.url(path)

    def profiled(self, name, platform=None, keep_alive=True):
        c = self.client()
        c.SetBrowserProfile(name, platform)
        c.SetTimeout(1, 10)
        if keep_alive:
            c.SetKeepAlive(True)
        return c

    def sent(self, c, page, target, post=False, referer=''):
        """The requests of one step, as the servers received them: the page
        fetched first (None: none), then the target, by GET or by a form
        POST."""
        self.srv.reset()
        self.tls.reset()
        if page is not None:
            self.assertNotEqual(c.GetWrapper(page), 0, '%s: %s' % (page, c.GetError()))
        plain, secure = len(self.srv.requests), len(self.tls.requests)
        if post:
            result = c.PostWrapper(target, FORM, referer)
        else:
            result = c.GetWrapper(target, referer)
        self.assertNotEqual(result, 0, '%s: %s' % (target, c.GetError()))
        return self.srv.requests[plain:] + self.tls.requests[secure:]

    def headers(self, request):
        return dict((name.lower(), value) for name, value in request.header_items())


# ---------------------------------------------------------------------------
# The layouts: each kind of request as the browsers send it

def origin_of(url):
    """scheme://host:port of an address."""
    return '/'.join(url.split('/', 3)[:3])


class LayoutTest(ContextCase):

    def steps(self):
        """(what, page, target, post, the recorded requests the module's
        follow, names the loopback step cannot have, the expected context
        entries of the last request: Sec-Fetch-Site, Referer, Origin;
        None for one that is not sent)."""
        www = lambda path: self.at('www.site.localhost', path)
        plain = lambda path: self.at('www.site.test', path)
        start = www('/start')
        hop = lambda to, code=302: www('/hop?code=%d&to=%s' % (code, to))
        return [
            ('typed', None, www('/echo'), False, ['https typed #1'], (), ('none', None, None)),
            ('typed to a plain site', None, plain('/echo'), False, ['http typed #1'], (),
             (None, None, None)),
            ('same-origin link', start, www('/echo'), False, ['https link-same-origin #2'], (),
             ('same-origin', start, None)),
            ('same-site link', start, self.at('shop.site.localhost', '/echo'), False,
             ['https link-same-site #2'], (), ('same-site', www('/'), None)),
            ('cross-site link', start, self.at('other.localhost', '/echo'), False,
             ['https link-cross-site #2'], (), ('cross-site', www('/'), None)),
            ('link on a plain site', plain('/start'), plain('/echo'), False,
             ['http link-same-origin #2'], (), (None, plain('/start'), None)),
            ('same-origin form', start, www('/echo'), True, ['https form-same-origin #2'], (),
             ('same-origin', start, origin_of(start))),
            ('cross-site form', start, self.at('other.localhost', '/echo'), True,
             ['https form-cross-site #2'], (), ('cross-site', www('/'), origin_of(start))),
            ('redirect from the same origin to another site', start,
             hop(self.at('other.localhost', '/echo')), False,
             ['https redirect-cross-site #2', 'https redirect-cross-site #3'], (),
             ('cross-site', www('/'), None)),
            ('form answered 302 to another site', start, hop(self.at('other.localhost', '/echo')),
             True, ['https form-302-cross-site #2', 'https form-302-cross-site #3'], (),
             ('cross-site', www('/'), None)),
            ('form answered 307 to another site', start,
             hop(self.at('other.localhost', '/echo'), 307), True,
             ['https form-307-cross-site #2', 'https form-307-cross-site #3'], (),
             ('cross-site', www('/'), 'null or page')),
            ('https page to a plain site', self.secure('/start'), plain('/echo'), False,
             ['https link-to-http #2'], ('Cookie',), (None, None, None)),
            ('https page posting to a plain site', self.secure('/start'), plain('/echo'), True,
             ['https policy-strict-origin-when-cross-origin-form-to-http #2'], ('Cookie',),
             (None, None, 'null')),
        ]

    def test_every_profile_sends_each_kind_as_its_browser(self):
        for name, platform, family in LAID_OUT:
            for keep_alive in (True, False):
                for what, page, target, post, labels, without, last in self.steps():
                    where = '%s/%s %s%s' % (name, platform, what,
                                            '' if keep_alive else ' (no keep-alive)')
                    c = self.profiled(name, platform, keep_alive)
                    requests = self.sent(c, page, target, post)
                    self.assertEqual([r.header_names() for r in requests],
                                     [recorded_names(family, label, without) for label in labels],
                                     where)
                    sent = self.headers(requests[-1])
                    site, referer, origin = last
                    if origin == 'null or page':
                        origin = 'null' if family == 'chromium' else origin_of(page)
                    self.assertEqual(sent.get('sec-fetch-site'), site, where)
                    self.assertEqual(sent.get('referer'), referer, where)
                    self.assertEqual(sent.get('origin'), origin, where)
                    self.assertEqual(sent['connection'], 'keep-alive', where)
                    self.assertEqual(sent['user-agent'], c.HeaderData['User-Agent'], where)
                    # Chromium's form keeps Cache-Control on every hop, even the
                    # GET a 302 leads to.
                    self.assertEqual(sent.get('cache-control'),
                                     'max-age=0' if post and family == 'chromium' else None,
                                     where)
                    self.assertEqual([r.body for r in requests if r.method == 'POST'],
                                     [FORM_BODY] * sum(r.method == 'POST' for r in requests),
                                     where)

    def test_codings_and_hints_by_origin(self):
        for name, platform, family in LAID_OUT:
            c = self.profiled(name, platform)
            own = c.HeaderData['Accept-Encoding']
            for host, trusted in (('127.0.0.1', True), ('localhost', True),
                                  ('www.site.localhost', True), ('www.site.test', False)):
                where = '%s/%s to %s' % (name, platform, host)
                (request,) = self.sent(c, None, self.at(host, '/echo'))
                sent = self.headers(request)
                self.assertEqual(sent['accept-encoding'], own if trusted else 'gzip, deflate',
                                 where)
                secure_only = [key for key in c.HeaderData
                               if key.lower().startswith(('sec-ch-', 'sec-fetch-'))]
                self.assertTrue(secure_only, where)
                for key in secure_only:
                    self.assertEqual(key.lower() in sent, trusted, where + ' ' + key)

    def test_safari(self):
        c = self.profiled('safari')
        table = c.HeaderData
        (request,) = self.sent(c, None, self.at('www.site.localhost', '/echo'))
        names = request.header_names()
        self.assertEqual(names[0], 'Host')
        self.assertEqual(names[-1], 'Connection')
        if PY3:
            # The table's own entries in its order (2.7's dict has none).
            self.assertEqual([n for n in names if n in table], list(table))
        self.assertEqual(self.headers(request)['upgrade-insecure-requests'], '1')
        (request,) = self.sent(c, None, self.secure('/echo'), referer=None)
        self.assertNotIn('Upgrade-Insecure-Requests', request.header_names())
        self.assertEqual(self.headers(request)['sec-fetch-site'], 'none')


class ProxyTest(ContextCase):

    def test_the_proxy_gets_its_credentials_and_the_site_none(self):
        credentials = 'Basic ' + base64.b64encode(b'user:pw').decode('ascii')
        typed = recorded_names('chromium', 'https typed #1')
        c = self.profiled('chrome', 'linux', keep_alive=False)
        c.SetProxy('user:pw@127.0.0.1', str(self.proxy.port))
        # Through the proxy: its credentials after the browser's lines.
        (relayed,) = self.sent(c, None, self.srv.url('/echo'), referer=None)
        (asked,) = self.proxy.requests
        self.assertEqual(asked.header_names(), typed + ['Proxy-Authorization'])
        self.assertEqual(asked.header('Proxy-Authorization'), credentials)
        self.assertNotIn('Proxy-Authorization', relayed.header_names())
        # Through its tunnel: the credentials go with the CONNECT alone.
        self.proxy.reset()
        (request,) = self.sent(c, None, self.tls.url('/echo'), referer=None)
        self.assertEqual(request.header_names(), typed)
        (connect,) = self.proxy.requests
        self.assertEqual(connect.header('Proxy-Authorization'), credentials)


class RepostTest(ContextCase):

    def test_307_and_308_send_the_form_again_under_a_profile_only(self):
        for code in (307, 308):
            target = self.at('www.site.localhost', '/hop?code=%d&to=%s' % (
                code, self.at('other.localhost', '/echo')))
            c = self.profiled('firefox', 'linux')
            requests = self.sent(c, None, target, post=True)
            self.assertEqual([(r.method, r.route_path, r.body) for r in requests],
                             [('POST', '/hop', FORM_BODY), ('POST', '/echo', FORM_BODY)], code)
            # The default table, and a body that cannot be sent again (a
            # file, which 2.7's host does not send at all): the host's
            # refusal.
            refused = [(self.client(), FORM)]
            if PY3:
                refused.append((self.profiled('firefox', 'linux'), support.BytesIO(FORM_BODY)))
            for client, data in refused:
                client.SetTimeout(1, 10)
                self.srv.reset()
                self.assertEqual(client.PostWrapper(target, data), 0, code)
                self.assertEqual(client.GetStatus(), code)
                self.assertEqual([r.route_path for r in self.srv.requests], ['/hop'], code)


# ---------------------------------------------------------------------------
# Referrer policies

# policy, then what goes out to the same origin, to another site and from
# https to http: the Referer ('full', 'origin' or None) and a form's Origin
# (True: the page's; 'null').
POLICIES = [
    (None, ('full', True), ('origin', True), (None, 'null')),
    ('no-referrer', (None, 'null'), (None, 'null'), (None, 'null')),
    ('no-referrer-when-downgrade', ('full', True), ('full', True), (None, 'null')),
    ('origin', ('origin', True), ('origin', True), ('origin', True)),
    ('origin-when-cross-origin', ('full', True), ('origin', True), ('origin', True)),
    ('same-origin', ('full', True), (None, 'null'), (None, 'null')),
    ('strict-origin', ('origin', True), ('origin', True), (None, 'null')),
    ('strict-origin-when-cross-origin', ('full', True), ('origin', True), (None, 'null')),
    ('unsafe-url', ('full', True), ('full', True), ('full', True)),
]
# A list of tokens, or the header twice: the last valid token holds.
HEADER_FORMS = [
    ('unsafe-url, no-such-policy', 'unsafe-url'),
    ('no-referrer,origin', 'origin'),
    (' Same-Origin ', 'same-origin'),
    ('no-such-policy', None),
    ('', None),
]


class PolicyTest(ContextCase):

    def expected(self, page, kind):
        referer, origin = kind
        page_origin = origin_of(page)
        return ({'full': page, 'origin': page_origin + '/', None: None}[referer],
                page_origin if origin is True else origin)

    def step(self, c, page, target, post):
        requests = self.sent(c, page, target, post)
        sent = self.headers(requests[-1])
        return sent.get('referer'), sent.get('origin'), requests[-1]

    def test_each_policy_of_a_page(self):
        for policy, same, cross, downgrade in POLICIES:
            query = '?token=secret' + ('&p=' + policy if policy else '')
            page = self.at('www.site.localhost', '/start' + query)
            secure_page = self.secure('/start' + query)
            targets = [(page, self.at('www.site.localhost', '/echo'), same),
                       (page, self.at('other.localhost', '/echo'), cross),
                       (secure_page, self.at('www.site.test', '/echo'), downgrade)]
            for name, family in (('chrome', 'chromium'), ('firefox', 'firefox')):
                for start, target, kind in targets:
                    for post in (False, True):
                        where = '%s %r %s %s' % (name, policy, target, 'form' if post else 'link')
                        c = self.profiled(name, 'linux')
                        referer, origin, request = self.step(c, start, target, post)
                        want_referer, want_origin = self.expected(start, kind)
                        self.assertEqual(referer, want_referer, where)
                        self.assertEqual(origin, want_origin if post else None, where)
                        # Firefox moves the Referer of a request from a page
                        # that names a policy.
                        if family == 'firefox' and policy and referer:
                            names = request.header_names()
                            self.assertEqual(names.index('Referer'),
                                             names.index('Accept-Encoding') + 1, where)

    def test_a_long_address_goes_as_its_origin(self):
        for length, whole in ((4096, True), (4097, False)):
            page = self.at('www.site.localhost', '/start?q=')
            page += 'x' * (length - len(page))
            c = self.profiled('firefox', 'linux')
            referer, _, _ = self.step(c, page, self.at('www.site.localhost', '/echo'), False)
            self.assertEqual(referer, page if whole else self.at('www.site.localhost', '/'),
                             length)

    def test_header_forms(self):
        for value, policy in HEADER_FORMS:
            page = self.at('www.site.localhost', '/start?token=secret&p=' +
                           value.replace(' ', '%20').replace(',', '%2C'))
            c = self.profiled('chrome', 'linux')
            referer, _, _ = self.step(c, page, self.at('other.localhost', '/echo'), False)
            self.assertEqual(referer, page if policy == 'unsafe-url' else
                             self.at('www.site.localhost', '/') if policy != 'same-origin' else None,
                             value)
        # Two headers: the last valid token of both.
        page = self.at('www.site.localhost', '/start?p=unsafe-url&p=bogus')
        c = self.profiled('firefox', 'linux')
        referer, _, _ = self.step(c, page, self.at('other.localhost', '/echo'), False)
        self.assertEqual(referer, page)

    def test_the_policy_holds_on_every_hop(self):
        page = self.at('www.site.localhost', '/start?token=secret&p=unsafe-url')
        # Redirected back to the page's origin: the whole address again.
        back = self.at('www.site.localhost', '/echo')
        hop = self.at('other.localhost', '/hop?to=' + back)
        c = self.profiled('chrome', 'linux')
        requests = self.sent(c, page, hop)
        self.assertEqual([self.headers(r).get('referer') for r in requests], [page, page])
        # The default policy: the origin to the other site, the whole
        # address again at the page's origin, and Sec-Fetch-Site judged
        # against the whole chain.
        page = self.at('www.site.localhost', '/start?token=secret')
        c = self.profiled('chrome', 'linux')
        requests = self.sent(c, page, hop)
        self.assertEqual([(self.headers(r).get('referer'), self.headers(r)['sec-fetch-site'])
                          for r in requests],
                         [(self.at('www.site.localhost', '/'), 'cross-site'),
                          (page, 'cross-site')])
        # A policy the redirect names holds from its hop on.
        hop = self.at('www.site.localhost', '/hop?p=no-referrer&to=' + back)
        requests = self.sent(self.profiled('chrome', 'linux'), page, hop)
        self.assertEqual([self.headers(r).get('referer') for r in requests], [page, None])


# ---------------------------------------------------------------------------
# The caller's entries, and the order from one process to the next

ORDER_CHILD = r'''
import socket, sys
import support
Crawlspan = support.load_module()
srv = support.FixtureServer().start()
c = Crawlspan.CrawlSpan()
c.SetBrowserProfile('chrome', 'linux')
for name in ('X-Zeta', 'x-alpha', 'X-Mid', 'X-Beta', 'X-Omega', 'X-Gamma'):
    c.SetHeader(name, 'v')
c.GetWrapper(srv.url('/echo'))
(request,) = srv.requests
print(','.join(request.header_names()))
'''


class CallerEntriesTest(ContextCase):

    def test_set_headers_go_after_the_profile_in_the_order_set(self):
        c = self.profiled('firefox', 'windows')
        c.SetHeader('X-Second', '2')
        c.SetHeader('accept', 'text/plain')        # over the profile's Accept
        c.SetHeader('X-First', '1')
        c.SetHeader('X-Second', 'again')           # keeps its place
        c.SetHeader('Sec-Fetch-Site', 'same-origin')  # the caller's: to any origin
        c.HeaderData['x-direct'] = 'd'              # not by SetHeader: after those
        (request,) = self.sent(c, None, self.at('www.site.test', '/echo'))
        self.assertEqual(request.header_items(), [
            ('Host', 'www.site.test:%d' % self.srv.port),
            ('User-Agent', c.HeaderData['User-Agent']), ('Accept', 'text/plain'),
            ('Accept-Language', 'en-US,en;q=0.9'), ('Accept-Encoding', 'gzip, deflate'),
            ('Connection', 'keep-alive'), ('Upgrade-Insecure-Requests', '1'),
            ('Sec-Fetch-Site', 'same-origin'), ('Priority', 'u=0, i'),
            ('X-Second', 'again'), ('X-First', '1'), ('x-direct', 'd')])

    def test_the_order_is_the_same_in_every_process(self):
        runs = []
        for seed in ('1', '2'):
            code, out, err = support.run_python(ORDER_CHILD, env_extra={'PYTHONHASHSEED': seed})
            self.assertEqual(code, 0, err)
            runs.append(out.strip().split(','))
        self.assertEqual(runs[0], runs[1])
        self.assertEqual(runs[0][-6:], ['X-Zeta', 'x-alpha', 'X-Mid', 'X-Beta', 'X-Omega',
                                        'X-Gamma'])

    def test_another_table_is_written_as_the_host_writes_it(self):
        for replace, entry in ((lambda c: setattr(c, 'HeaderData', dict(c.HeaderData)),
                                'Sec-Ch-Ua'),
                               (lambda c: c.SetBrowserHeader('ff.3'), 'Accept-Charset')):
            c = self.profiled('chrome', 'linux')
            replace(c)
            (request,) = self.sent(c, None, self.at('www.site.localhost', '/echo'))
            names = request.header_names()
            # The host's names, title-cased, and no Connection: the kept
            # connection's own way.
            self.assertIn(entry, names)
            self.assertNotIn('Origin', names)
            self.assertNotIn('Connection', names)


if __name__ == '__main__':
    unittest.main()
