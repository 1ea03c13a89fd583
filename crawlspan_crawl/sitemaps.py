"""Sitemaps (sitemaps.org): the URLs a site lists for crawlers, read as
seeds with --sitemaps.

A sitemap is XML, a <urlset> of <url><loc>s or a <sitemapindex> of
<sitemap><loc>s (more sitemaps to read), or plain text with one URL a
line; any of them may come gzip-compressed (sitemap.xml.gz, sent as it
is, without a Content-Encoding).  XML that is not well formed is still
read for what it holds: its <loc> elements, picked out as text."""

import re
import xml.etree.ElementTree as ElementTree
import zlib
from xml.sax.saxutils import unescape

# How many sitemaps a site may have read, and how deep an index may nest.
# The most URLs taken from one sitemap (the protocol's own limit).
MAX_URLS = 50000
_LOC = re.compile(br'<(?:[\w.-]+:)?loc\s*>\s*(?:<!\[CDATA\[)?\s*(.*?)\s*'
                  br'(?:\]\]>)?\s*</(?:[\w.-]+:)?loc\s*>', re.S | re.I)
_INDEX = re.compile(br'<(?:[\w.-]+:)?sitemapindex[\s>]', re.I)


def gunzip(data, cap):
    """The data, decompressed when it is gzip, at most `cap` bytes of it."""
    if data[:2] != b'\x1f\x8b':
        return data[:cap]
    unpacker = zlib.decompressobj(16 + zlib.MAX_WBITS)
    try:
        return unpacker.decompress(data, cap)
    except zlib.error:
        return b''


def local(tag):
    return tag.rsplit('}', 1)[-1].lower()


def parse(data, cap):
    """(is an index, [URL, ...]) of a sitemap's body, in its order."""
    data = gunzip(data, cap).lstrip()
    if not data.startswith(b'<'):
        lines = data.decode('utf-8', 'replace').splitlines()
        return False, [line.strip() for line in lines
                       if line.strip().lower().startswith(('http://', 'https://'))]
    index = bool(_INDEX.search(data[:4096]))
    urls = []
    parser = ElementTree.XMLParser()
    try:
        parser.feed(data)
        root = parser.close()
    except ElementTree.ParseError:
        root = None
    if root is not None:
        index = local(root.tag) == 'sitemapindex'
        for element in root.iter():
            if local(element.tag) == 'loc' and element.text:
                urls.append(element.text.strip())
        return index, urls
    for match in _LOC.finditer(data):
        text = match.group(1).decode('utf-8', 'replace')
        urls.append(unescape(text))
    return index, urls
