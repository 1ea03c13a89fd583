"""What an HTML page holds for the crawl: its links (a/area href,
frame/iframe src) resolved against the page's address and its
<base href>, normalized; the links marked rel=nofollow; the robots
directives of its <meta name=robots> (and of a <meta> named for the crawl's
own product token) and of its X-Robots-Tag header; its
<link rel=canonical>.

The markup is parsed by lxml when it is importable (Debian's python3-lxml)
and by the host's HTML parser otherwise: both hand every start tag with
its attributes to one Collector, so the same page gives the same links
either way.  The text is decoded with the charset of the Content-Type
header, else of a byte-order mark, else of a <meta> in the first
kilobytes, else as UTF-8 (with replacement characters), as a browser
decodes it; a link's query is written in that charset, as a browser writes
it.  An href that is no URL is left out alone."""

import codecs
import re

from .compat import HTMLParser, urljoin
from .urls import normalize_with_site

try:
    from lxml import etree
except ImportError:                     # the host's parser, then
    etree = None

LINK_TAGS = {'a': 'href', 'area': 'href', 'frame': 'src', 'iframe': 'src'}
DIRECTIVES = ('noindex', 'nofollow')
_CHARSET = re.compile(r'charset\s*=\s*["\']?\s*([\w.:-]+)', re.I)
_META = re.compile(br'<meta\s[^>]*?charset\s*=\s*["\']?\s*([\w.:-]+)', re.I)
_BOMS = ((codecs.BOM_UTF8, 'utf-8'), (codecs.BOM_UTF16_LE, 'utf-16-le'),
         (codecs.BOM_UTF16_BE, 'utf-16-be'))
_HTML_END = re.compile(u'</html\\s*>', re.I)
PRESCAN = 4096
# Labels a browser reads as another charset than their name says.
_AS_BROWSERS_DO = {'iso8859-1': 'cp1252', 'latin-1': 'cp1252',
                   'ascii': 'cp1252', 'utf-16-le': 'utf-8',
                   'utf-16-be': 'utf-8', 'utf-16': 'utf-8'}


def codec_of(label):
    """The codec a browser decodes a charset label with, or None."""
    try:
        name = codecs.lookup(label.strip().strip('"\'')).name
    except (LookupError, ValueError):
        return None
    return _AS_BROWSERS_DO.get(name, name)


def charset_of(body, content_type):
    """The charset of a page: its Content-Type's, else its byte-order
    mark's, else its <meta>'s, else UTF-8."""
    match = _CHARSET.search(content_type or '')
    if match and codec_of(match.group(1)):
        return codec_of(match.group(1))
    for bom, name in _BOMS:
        if body.startswith(bom):
            return name
    match = _META.search(body[:PRESCAN])
    if match and codec_of(match.group(1).decode('ascii')):
        # A page that claims a UTF-16 charset in ASCII bytes is not one.
        return codec_of(match.group(1).decode('ascii'))
    return 'utf-8'


def decode_page(body, charset):
    """The page's text (without its byte-order mark)."""
    text = body.decode(charset, 'replace')
    return text[1:] if text.startswith(u'\ufeff') else text


def is_html(content_type):
    ctype = (content_type or '').split(';')[0].strip().lower()
    return ctype in ('', 'text/html', 'application/xhtml+xml')


def directives_of(text, token):
    """The robots directives a <meta> content or an X-Robots-Tag value
    gives the crawl: those without an agent, and those for `token`."""
    found = set()
    for part in (text or '').lower().split(','):
        part = part.strip()
        agent, sep, rest = part.partition(':')
        if sep and agent.strip() not in ('unavailable_after', 'max-snippet',
                                         'max-image-preview',
                                         'max-video-preview'):
            if agent.strip() != token:
                continue
            part = rest.strip()
        for word in part.split():
            if word == 'none':
                found.update(DIRECTIVES)
            elif word in DIRECTIVES:
                found.add(word)
    return found


class Collector(object):
    """The start tags of a page, as either parser hands them over: the
    first `keep` links (with their rel=nofollow mark), the count of those
    after, the base href, the robots directives, the canonical href."""

    def __init__(self, keep, token):
        self.links = []                 # (href, nofollow)
        self.keep = keep
        self.more = 0
        self.base = None
        self.canonical = None
        self.directives = set()
        self.names = ('robots', token) if token else ('robots',)

    def start(self, tag, attrs):
        name = LINK_TAGS.get(tag)
        if name:
            value = attrs.get(name)
            if value:
                if len(self.links) < self.keep:
                    rel = (attrs.get('rel') or '').lower().split()
                    self.links.append((value, 'nofollow' in rel))
                else:
                    self.more += 1
        elif tag == 'base':
            if self.base is None and attrs.get('href'):
                self.base = attrs['href']
        elif tag == 'meta':
            if (attrs.get('name') or '').strip().lower() in self.names:
                self.directives |= directives_of(attrs.get('content'), None)
        elif tag == 'link' and self.canonical is None:
            if 'canonical' in (attrs.get('rel') or '').lower().split() and \
                    attrs.get('href'):
                self.canonical = attrs['href']


class HostParser(HTMLParser):
    """The host's HTML parser, handing start tags to a Collector (of an
    attribute given twice the first counts, as in a browser)."""

    def __init__(self, collector):
        HTMLParser.__init__(self)
        self.collector = collector

    def handle_starttag(self, tag, attrs):
        first = {}
        for name, value in attrs:
            if name not in first:
                first[name] = value if value is not None else ''
        self.collector.start(tag, first)

    handle_startendtag = handle_starttag


class LxmlTarget(object):
    """lxml's parser target, handing start tags to a Collector."""

    def __init__(self, collector):
        self.collector = collector

    def start(self, tag, attrib, nsmap=None):
        if isinstance(tag, str):        # (comments and the like are not)
            self.collector.start(tag, attrib)

    def end(self, tag):
        pass

    def data(self, data):
        pass

    def close(self):
        return None


def parse(text, collector, use_lxml=None):
    """Feeds the page's text to lxml (when it is importable, unless
    `use_lxml` says otherwise) or to the host's parser; malformed markup
    keeps what was found before it."""
    if use_lxml is None:
        use_lxml = etree is not None
    try:
        if use_lxml:
            parser = etree.HTMLParser(target=LxmlTarget(collector))
            # libxml2 reads nothing after an </html>; a browser reads on.
            parser.feed(_HTML_END.sub(u'', text))
            parser.close()
        else:
            parser = HostParser(collector)
            parser.feed(text)
            parser.close()
    except Exception:
        pass


class PageLinks(object):
    """What extract() found on a page: links, their sites, links_dropped
    (past the cap), nofollow_links (left out for rel=nofollow), directives
    (the robots directives of the page and its header, sorted), canonical
    (the URL, normalized)."""

    def __init__(self):
        self.links, self.sites = [], []
        self.links_dropped = self.nofollow_links = 0
        self.directives = []
        self.canonical = None


_ABSOLUTE = {}  # type: dict  # absolute href -> (URL, site)


def resolve(base, href, charset):
    """(URL, site) of an href, (None, None) when it is no http(s) URL.  The
    same absolute links come back page after page (a site's navigation):
    each is normalized once (in a bounded cache)."""
    href = href.strip()
    if href[:8].lower().startswith(('http://', 'https://')):
        key = (href, charset)
        found = _ABSOLUTE.get(key)
        if found is None:
            if len(_ABSOLUTE) >= 50000:
                _ABSOLUTE.clear()
            found = _ABSOLUTE[key] = normalize_with_site(href, charset)
        return found
    try:
        return normalize_with_site(urljoin(base, href), charset)
    except ValueError:                  # the host's URL parser refused it
        return None, None


def extract(body, page_url, content_type, max_links, token='',
            header_directives=None, honour=True, use_lxml=None):
    """What an HTML page holds for the crawl (a PageLinks): its links in
    page order, each once, at most `max_links` of them.  With `honour`, a
    page whose directives (its own, and `header_directives` from its
    X-Robots-Tag) say nofollow gives no links, and rel=nofollow links are
    left out."""
    found = PageLinks()
    directives = set(header_directives or ())
    if is_html(content_type):
        charset = charset_of(body, content_type)
        # Room for duplicates and hrefs that are no links; past that the
        # page's further links are only counted.
        collector = Collector(4 * max_links, token)
        parse(decode_page(body, charset), collector, use_lxml)
        directives |= collector.directives
        base = page_url
        if collector.base:
            url = urljoin_or_none(page_url, collector.base)
            base = url or page_url
        if collector.canonical:
            found.canonical = resolve(base, collector.canonical, charset)[0]
        follow = not (honour and 'nofollow' in directives)
        found.links_dropped = collector.more if follow else 0
        seen = set()
        for href, nofollow in collector.links if follow else ():
            url, site = resolve(base, href, charset)
            if url is None or url in seen:
                continue
            seen.add(url)
            if nofollow and honour:
                found.nofollow_links += 1
            elif len(found.links) < max_links:
                found.links.append(url)
                found.sites.append(site)
            else:
                found.links_dropped += 1
    found.directives = sorted(directives)
    return found


def urljoin_or_none(base, href):
    try:
        return urljoin(base, href.strip())
    except ValueError:                  # a <base href> that is no URL
        return None
