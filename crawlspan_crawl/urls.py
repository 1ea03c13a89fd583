"""URLs as the crawl compares them, and the scope of a crawl: which links
of a page it follows."""

import re
import socket

from .compat import PY3, unquote_bytes


DEFAULT_PORTS = {'http': 80, 'https': 443}
UNRESERVED = frozenset('ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz'
                       '0123456789-._~')
_ESCAPE = re.compile(r'%([0-9A-Fa-f]{2})')
_SCHEME = re.compile(r'^([A-Za-z][A-Za-z0-9+.-]*):')
# What a host name may hold once it is ASCII (the underscore is seen in
# real names, though no standard allows it).
_HOST = re.compile(r'^[a-z0-9_](?:[a-z0-9_.-]*[a-z0-9_.])?$')
# Inside a URL browsers drop tabs and line ends; around it, blanks too.
_DROPPED = re.compile(u'[\t\n\r]')


def ascii_url(url, charset='utf-8'):
    """The URL with every byte outside printable ASCII %-escaped, text as
    `charset` (UTF-8 unless told; a character it cannot write as its HTML
    reference, as a browser writes a query in a page's own charset)."""
    if not isinstance(url, bytes):
        url = url.encode(charset, 'xmlcharrefreplace')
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


def ascii_host(host):
    """A host name as it goes on the wire, in lower case: %-escapes decoded
    (as UTF-8), a name outside ASCII through the host's IDNA codec
    (m\u00fcnchen.de is xn--mnchen-3ya.de); None when it is no host name."""
    if '%' in host:
        try:
            host = unquote_bytes(host).decode('utf-8')
        except UnicodeDecodeError:
            return None
    try:
        host.encode('ascii')
    except UnicodeError:
        try:
            host = host.encode('idna').decode('ascii')
        except UnicodeError:
            return None
    host = str(host.lower())
    return host if _HOST.match(host) and '..' not in host else None


def ip6_host(host):
    """An IPv6 literal in its brackets, as written (lower case), or None."""
    try:
        socket.inet_pton(socket.AF_INET6, host)
    except (socket.error, ValueError, UnicodeError):
        return None
    return '[%s]' % str(host.lower())


def split_authority(authority):
    """(userinfo, host, port) of a URL's authority, the host as it goes on
    the wire, the port a number or None; None when it is none."""
    userinfo, _, hostport = authority.rpartition('@')
    if hostport.startswith('['):
        end = hostport.find(']')
        if end < 0:
            return None
        host, rest = ip6_host(hostport[1:end]), hostport[end + 1:]
        if rest and not rest.startswith(':'):
            return None
        port = rest[1:]
    else:
        name, _, port = hostport.partition(':')
        host = ascii_host(name) if name else None
    if host is None:
        return None
    if not port:
        return userinfo, host, None
    if not port.isdigit() or not port.isalnum() or int(port) > 65535:
        return None
    return userinfo, host, int(port)


def normalize_with_site(url, charset='utf-8'):
    """(URL, site) for a URL: the URL without its fragment, %-escaped to
    ASCII with the escapes normalized (its query written in `charset`, as
    a browser writes a link of a page in that charset), scheme and host in
    lower case, the host through IDNA, no default port, an empty path as
    "/" and no dot segments; the site its "host:port", the unit of the
    politeness delay and of robots.txt.  (None, None) when it is not an
    http(s) URL with a host."""
    try:
        if not PY3 and isinstance(url, bytes):
            url = url.decode('utf-8', 'replace')    # (a 2.7 str: UTF-8)
        url = _DROPPED.sub(u'', url.strip()).split('#', 1)[0]
    except (AttributeError, TypeError):
        return None, None
    match = _SCHEME.match(url)
    if not match:
        return None, None
    scheme = str(match.group(1).lower())
    rest = url[match.end():]
    if scheme not in DEFAULT_PORTS or not rest.startswith('//'):
        return None, None
    rest = rest[2:]
    end = len(rest)
    for sep in '/?\\':
        at = rest.find(sep)
        if 0 <= at < end:
            end = at
    parts = split_authority(rest[:end])
    if parts is None:
        return None, None
    userinfo, host, port = parts
    rest = rest[end:]
    path, sep, query = rest.partition('?')
    if port is None:
        port = DEFAULT_PORTS[scheme]
    netloc = host if port == DEFAULT_PORTS[scheme] else '%s:%d' % (host, port)
    if userinfo:
        netloc = ascii_url(userinfo) + '@' + netloc
    path = remove_dot_segments(normalize_escapes(
        ascii_url(path.replace('\\', '/')) or '/'))
    url = '%s://%s%s' % (scheme, netloc, path)
    if sep:
        url += '?' + normalize_escapes(ascii_url(query, charset))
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
