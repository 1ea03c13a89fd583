"""URLs as the crawl compares them, and the scope of a crawl: which links
of a page it follows."""

import re

from .compat import urlsplit, urlunsplit


DEFAULT_PORTS = {'http': 80, 'https': 443}


UNRESERVED = frozenset('ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz'
                       '0123456789-._~')


_ESCAPE = re.compile(r'%([0-9A-Fa-f]{2})')


def ascii_url(url):
    """The URL with every byte outside printable ASCII %-escaped (text as
    UTF-8), as a browser sends a link written with spaces or accents."""
    if not isinstance(url, bytes):
        url = url.encode('utf-8')
    return ''.join(chr(b) if 32 < b < 127 else '%%%02X' % b
                   for b in bytearray(url))


def _escape(match):
    char = chr(int(match.group(1), 16))
    return char if char in UNRESERVED else '%' + match.group(1).upper()


def normalize_escapes(text):
    """%-escapes of unreserved characters decoded, the others in upper case
    (RFC 3986, 6.2.2.2): /%7e/x and /~/x are one URL."""
    return _ESCAPE.sub(_escape, text) if '%' in text else text


def remove_dot_segments(path):
    """An absolute path without "." and ".." segments (RFC 3986, 5.2.4)."""
    if '/.' not in path:
        return path
    segments = path.split('/')[1:]
    out = []
    last = len(segments) - 1
    for i, seg in enumerate(segments):
        if seg == '..':
            if out:
                out.pop()
        elif seg != '.':
            out.append(seg)
            continue
        if i == last:
            out.append('')
    return '/' + '/'.join(out)


def normalize_with_site(url):
    """(URL, site) for a URL: the URL without its fragment, %-escaped to
    ASCII with the escapes normalized, scheme and host in lower case, no
    default port, an empty path as "/" and no dot segments; the site its
    "host:port", the unit of the politeness delay and of robots.txt.
    (None, None) when it is not an http(s) URL with a host."""
    try:
        url = ascii_url(url.strip()).split('#', 1)[0]
        parts = urlsplit(url)
        scheme = parts.scheme.lower()
        host = parts.hostname
        if scheme not in DEFAULT_PORTS or not host:
            return None, None
        port = parts.port               # a bad port raises ValueError here
    except (ValueError, AttributeError, TypeError):
        return None, None
    userinfo = parts.netloc.rpartition('@')[0]
    if ':' in host:
        host = '[%s]' % host
    if port is None:
        port = DEFAULT_PORTS[scheme]
    netloc = host if port == DEFAULT_PORTS[scheme] else '%s:%d' % (host, port)
    if userinfo:
        netloc = userinfo + '@' + netloc
    path = remove_dot_segments(normalize_escapes(parts.path or '/'))
    if not path.startswith('/'):
        path = '/' + path
    url = urlunsplit((scheme, netloc, path, normalize_escapes(parts.query),
                      ''))
    return url, '%s:%d' % (host, port)


def normalize(url):
    """The normalized URL (see normalize_with_site), or None."""
    return normalize_with_site(url)[0]


def site_key(url):
    """The site ("host:port") of a normalized URL."""
    return normalize_with_site(url)[1]


def scheme_of(url):
    return url[:url.index(':')]


def robots_url(url, site):
    scheme = scheme_of(url)
    host, _, port = site.rpartition(':')
    if int(port) == DEFAULT_PORTS[scheme]:
        site = host
    return '%s://%s/robots.txt' % (scheme, site)


class Scope(object):
    """--same-host or --same-domain, --include and --exclude.  A job carries
    the scope key of its seed: "h <scheme>://<host>:<port>" or "d <host>"."""

    def __init__(self, same_domain=False, include=(), exclude=()):
        self.same_domain = same_domain
        self.include = [re.compile(p) for p in include]
        self.exclude = [re.compile(p) for p in exclude]
        self.keys = {}

    def key_of(self, url, site):
        if self.same_domain:
            key = 'd ' + site.rpartition(':')[0]
        else:
            key = 'h %s://%s' % (scheme_of(url), site)
        return self.keys.setdefault(key, key)       # one object per seed

    def allows(self, url, site, key):
        if key[0] == 'd':
            host, domain = site.rpartition(':')[0], key[2:]
            if host != domain and not host.endswith('.' + domain):
                return False
        elif key[2:] != scheme_of(url) + '://' + site:
            return False
        if self.include and not any(r.search(url) for r in self.include):
            return False
        return not any(r.search(url) for r in self.exclude)
