"""The links of an HTML page: a/area href, frame/iframe src, resolved
against the page's address and its <base href>, normalized."""

import codecs
import re

from .compat import HTMLParser, urljoin
from .urls import normalize_with_site


class LinkParser(HTMLParser):
    """Collects a/area href, frame/iframe src and the base href."""
    TAGS = {'a': 'href', 'area': 'href', 'frame': 'src', 'iframe': 'src'}

    def __init__(self):
        HTMLParser.__init__(self)
        self.links = []
        self.base = None

    def handle_starttag(self, tag, attrs):
        if tag == 'base' and self.base is None:
            self.base = dict(attrs).get('href')
            return
        name = self.TAGS.get(tag)
        if name:
            value = dict(attrs).get(name)
            if value:
                self.links.append(value)

    handle_startendtag = handle_starttag


def charset_of(content_type):
    match = re.search(r'charset\s*=\s*"?([\w.:-]+)', content_type or '', re.I)
    if match:
        try:
            return codecs.lookup(match.group(1)).name
        except LookupError:
            pass
    return 'utf-8'


def is_html(content_type):
    ctype = (content_type or '').split(';')[0].strip().lower()
    return ctype in ('', 'text/html', 'application/xhtml+xml')


def extract_links(body, page_url, content_type):
    """The absolute, normalized http(s) links of an HTML page, in page order,
    each once, and their sites: (links, sites)."""
    if not is_html(content_type):
        return [], []
    text = body.decode(charset_of(content_type), 'replace')
    parser = LinkParser()
    try:
        parser.feed(text)
        parser.close()
    except Exception:                   # malformed markup: keep what was found
        pass
    base = page_url
    if parser.base:
        base = urljoin(page_url, parser.base.strip())
    links, sites, seen = [], [], set()
    cache = _LINK_CACHE
    if len(cache) > 50000:
        cache.clear()
    for href in parser.links:
        href = href.strip()
        # The same links come back page after page (a site's navigation):
        # an absolute one is normalized once.
        absolute = href[:8].lower().startswith(('http://', 'https://'))
        found = cache.get(href) if absolute else None
        if found is None:
            found = normalize_with_site(urljoin(base, href))
            if absolute:
                cache[href] = found
        url, site = found
        if url and url not in seen:
            seen.add(url)
            links.append(url)
            sites.append(site)
    return links, sites


_LINK_CACHE = {}  # type: dict
