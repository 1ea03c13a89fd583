"""What differs between Python 2.7 and 3: the host's module names and the
text types.  Every other module of the package reads the same on both
lines."""

import sys

PY3 = sys.version_info[0] >= 3

if sys.version_info[0] >= 3:
    import http.client as httplib
    import pickle
    import queue
    import selectors
    import urllib.request as urllib_request
    from html.parser import HTMLParser
    from urllib.parse import (quote, unquote, unquote_to_bytes as unquote_bytes,
                              urljoin, urlsplit, urlunsplit)
    text_type = str
    string_types = (str,)

    def selector():
        return selectors.DefaultSelector()

    READ_EVENT = selectors.EVENT_READ
else:
    import cPickle as pickle
    import httplib
    import Queue as queue
    import urllib2 as urllib_request
    from HTMLParser import HTMLParser
    from urllib import quote, unquote
    from urlparse import urljoin, urlsplit, urlunsplit
    text_type = unicode  # noqa: F821  # type: ignore[name-defined]

    def unquote_bytes(text):
        """The bytes a %-escaped text stands for."""
        if isinstance(text, text_type):
            text = text.encode('utf-8')
        return unquote(text)
    string_types = (str, text_type)

    def selector():
        return None

    READ_EVENT = 1

__all__ = ['PY3', 'httplib', 'pickle', 'queue', 'urllib_request', 'HTMLParser', 'quote', 'unquote',
           'unquote_bytes',
           'urljoin', 'urlsplit', 'urlunsplit', 'text_type', 'string_types', 'selector',
           'READ_EVENT', 'native']


def native(value):
    """JSON's text as the native str (2.7 reads unicode); anything else
    stays as it is."""
    if PY3 or not isinstance(value, text_type):
        return value
    return value.encode('utf-8')
