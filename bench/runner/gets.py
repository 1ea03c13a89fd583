"""The GET rows that several scripts share: the 1 KB plain and 100 KB gzip
pages, the call users make (the default referer) and referer=None, against
the bare opener sending the same header table."""

from __future__ import print_function

import gzip

from .base import MemoryStream, load_crawlspan, new_client, urllib2
from .rounds import Comparison
from .servers import PAGE_1K, BIG_SIZE, page_100k, use_store


# (row label, the module's statement)
GET_CALLS = [
    ('GetWrapper(url)', 'page = get(url)'),
    ('GetWrapper(url, None)', 'page = get(url, None)'),
]

# What GetWrapper does with the host, written in Python: the request on
# the client's opener and a copy of its header table, the body read, gzip
# decoded as the module decodes it.
BARE_GET = '\n'.join([
    'r = opener.open(Request(url, None, headers))',
    'page = r.read()',
    'if r.headers.get("Content-Encoding") == "gzip":',
    '    page = GzipFile(fileobj=MemoryStream(page)).read()'])


def get_namespace(url, call, store='test', keep='', profile=None):
    """The namespace of a GET row: a new client that has fetched `url`
    twice with the row's call, so that with the default referer its next
    request names the previous page (`url` itself), and the table the bare
    side sends: a copy of the client's as that call leaves it. Over https
    the client trusts the CA store `store` (STORES); with `keep` it keeps
    its connections (SetKeepAlive(True)); with `profile`, a (name,
    platform) pair, it sends that browser's requests (SetBrowserProfile)."""
    if url.startswith('https:'):
        use_store(store)            # before the client's first https request
    Crawlspan = load_crawlspan()[0]
    client = new_client(Crawlspan)
    if profile:
        client.SetBrowserProfile(*profile)
    if keep:
        client.SetKeepAlive(True)
    get = client.GetWrapper
    given = () if call == GET_CALLS[0][0] else (None,)
    for _ in range(2):
        get(url, *given)
    headers = dict(client.HeaderData)
    if headers.get('Referer') != (url if not given else None):
        raise SystemExit('%s: the client sends Referer %r' % (call, headers.get('Referer')))
    return {'get': get, 'url': url, 'opener': client.opener, 'headers': headers,
            'Request': urllib2.Request, 'GzipFile': gzip.GzipFile,
            'MemoryStream': MemoryStream}


def get_comparisons(srv):
    """The GET rows of a server: both pages, both calls."""
    url_1k, url_100k = srv.urls()
    scheme = url_1k.split(':')[0]
    pages = [('%s 1 KB plain' % scheme, url_1k, PAGE_1K),
             ('%s %d KB gzip' % (scheme, BIG_SIZE // 1024), url_100k, page_100k())]
    return [Comparison((label, call), get_namespace, (url, call), stmt, BARE_GET,
                       expected=expected)
            for label, url, expected in pages for call, stmt in GET_CALLS]
