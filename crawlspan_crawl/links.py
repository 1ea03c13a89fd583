"""The links of an HTML page: a/area href, frame/iframe src, resolved
against the page's address and its <base href>, normalized."""

import codecs
import re

from .compat import HTMLParser, urljoin
from .urls import normalize_with_site


class LinkParser(HTMLParser):
    """Collects a/area href, frame/iframe src and the base href: the first
    `keep` of them, and the count of those after."""
    TAGS = {'a': 'href', 'area': 'href', 'frame': 'src', 'iframe': 'src'}

    def __init__(self, keep):
        HTMLParser.__init__(self)
        self.links = []
        self.keep = keep
        self.more = 0
        self.base = None

    def handle_starttag(self, tag, attrs):
        if tag == 'base' and self.base is None:
            self.base = dict(attrs).get('href')
            return
        name = self.TAGS.get(tag)
        if name:
            value = dict(attrs).get(name)
            if value:
                if len(self.links) < self.keep:
                    self.links.append(value)
                else:
                    self.more += 1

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


def extract_links(body, page_url, content_type, max_links):
    """The absolute, normalized http(s) links of an HTML page, in page order,
    each once, at most `max_links` of them: (links, their sites, how many
    more the page had, duplicates among them counted past four times the
    cap).  An href that is no URL is left out alone."""
    if not is_html(content_type):
        return [], [], 0
    text = body.decode(charset_of(content_type), 'replace')
    # Room for duplicates and hrefs that are no links; past that the page's
    # further links are only counted.
    parser = LinkParser(4 * max_links)
    try:
        parser.feed(text)
        parser.close()
    except Exception:                   # malformed markup: keep what was found
        pass
    base = page_url
    if parser.base:
        try:
            base = urljoin(page_url, parser.base.strip())
        except ValueError:              # a <base href> that is no URL
            pass
    links, sites, seen = [], [], set()
    dropped = parser.more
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
            try:
                found = normalize_with_site(urljoin(base, href))
            except ValueError:
                found = None, None
            if absolute:
                cache[href] = found
        url, site = found
        if url and url not in seen:
            seen.add(url)
            if len(links) < max_links:
                links.append(url)
                sites.append(site)
            else:
                dropped += 1
    return links, sites, dropped


_LINK_CACHE = {}  # type: dict
