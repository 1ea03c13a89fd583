"""What differs between Python 2.7 and 3: the host's module names and the
text types.  Every other module of the package reads the same on both
lines."""

import sys

PY3 = sys.version_info[0] >= 3

if sys.version_info[0] >= 3:
    import pickle
    import queue
    import selectors
    from html.parser import HTMLParser
    from urllib.parse import (quote, unquote, urljoin, urlsplit,
                              urlunsplit)
    text_type = str

    def selector():
        return selectors.DefaultSelector()

    READ_EVENT = selectors.EVENT_READ
else:
    import cPickle as pickle
    import Queue as queue
    from HTMLParser import HTMLParser
    from urllib import quote, unquote
    from urlparse import urljoin, urlsplit, urlunsplit
    text_type = unicode  # noqa: F821  # type: ignore[name-defined]

    def selector():
        return None

    READ_EVENT = 1

__all__ = ['PY3', 'pickle', 'queue', 'HTMLParser', 'quote', 'unquote',
           'urljoin', 'urlsplit', 'urlunsplit', 'text_type', 'selector',
           'READ_EVENT', 'native']


def native(text):
    """JSON's text as the native str (2.7 reads unicode); None stays."""
    if text is None or PY3 or isinstance(text, str):
        return text
    return text.encode('utf-8')
