"""The Session layer: Session, Response and FetchError, a Pythonic face of
the CrawlSpan client for Python 2.7 and 3.

This file is part of the extension: the build embeds its text and its code
(compiled and marshalled by the interpreter the module is built for), and
the module runs it once while it loads, in a namespace of its own whose
__name__ is "Crawlspan" (so the classes' __module__ is too). The module puts
two names there first: _module, the module itself (CrawlSpan is looked up on
it at each use, as the client looks up its own names), and _source, this
text (for the source lines of tracebacks). It then binds the three classes
on itself. Standard library only; keep the import cheap: nothing here
imports a module that the client's own imports have not loaded already, and
nothing is compiled until it is used.
"""
import codecs
import datetime
import re
import time

_text = type(u'')
_integers = (int, type(1 << 64))            # 2.7's long too
_clock = getattr(time, 'perf_counter', time.time)

# What the Content-Type header, a <meta charset> and a <meta http-equiv>
# name the charset by; the meta tags are looked for in the first bytes only.
_CHARSET_PARAMETER = r'''charset\s*=\s*["']?\s*([^\s;"']+)'''
_META_CHARSET = br'''<meta[^>]*?charset\s*=\s*["']?\s*([-\w.:]+)'''
_META_WINDOW = 2048
# The byte-order marks that name an encoding, as browsers read them.
_BOMS = ((codecs.BOM_UTF8, 'utf-8'), (codecs.BOM_UTF16_LE, 'utf-16-le'),
         (codecs.BOM_UTF16_BE, 'utf-16-be'))


class FetchError(Exception):
    """A request that gave no page: every attempt failed, none was made, or
    the answer's body could not be read or decoded. `status` is the status
    of the last answer (None when none came), `error` the exception behind
    the failure (the client's GetError()), `attempts` the requests sent,
    `url` the address asked for."""

    def __init__(self, message, url=None, status=None, error=None, attempts=0):
        Exception.__init__(self, message)
        self.url = url
        self.status = status
        self.error = error
        self.attempts = attempts


class Session(object):
    """A CrawlSpan client of its own (`client`), set up from keywords, whose
    get and post return a Response or raise FetchError. Every rule of the
    client holds: the automatic referer, the cookie jar, the retries, the
    browser profile."""

    def __init__(self, profile=None, keep_alive=True, retry=None, timeout=None,
                 max_bytes=None, max_redirects=None):
        self.client = c = _module.CrawlSpan()
        self._profile = profile
        if profile is not None:
            if isinstance(profile, (tuple, list)):
                c.SetBrowserProfile(*_pair(profile, 'profile', '(name, platform)'))
            else:
                c.SetBrowserProfile(profile)
        self._keep_alive = bool(keep_alive)
        if self._keep_alive:
            c.SetKeepAlive(True)
        if retry is not None:
            attempts = retry
            if isinstance(retry, dict):
                policy = dict(retry)
                attempts = policy.pop('attempts', None)
                if policy:
                    c.SetRetryPolicy(**policy)
            if attempts is not None:
                if isinstance(attempts, bool) or not isinstance(attempts, _integers):
                    raise TypeError('Session(retry=...): the attempts are an int, not %s'
                                    % type(attempts).__name__)
                # Not SetTimeout: that also sets the process-wide socket timeout.
                c.NumOfAttempts = attempts
        if timeout is not None:
            set_timeout = self._client_method('SetRequestTimeout', 'timeout')
            if isinstance(timeout, dict):
                set_timeout(**timeout)
            elif isinstance(timeout, (tuple, list)):
                connect, read = _pair(timeout, 'timeout', '(connect, read)')
                set_timeout(connect=connect, read=read)
            else:
                set_timeout(connect=timeout, read=timeout)
        if max_bytes is not None:
            self._client_method('SetMaxBytes', 'max_bytes')(max_bytes)
        if max_redirects is not None:
            self._client_method('SetMaxRedirects', 'max_redirects')(max_redirects)

    def _client_method(self, name, option):
        method = getattr(self.client, name, None)
        if method is None:
            raise NotImplementedError('Session(%s=...) needs CrawlSpan.%s, which this build '
                                      'of Crawlspan does not have' % (option, name))
        return method

    # referer: "" (the default) sends the client's previous page as a
    # browser would, None sends none, any other text is sent as given.
    def get(self, url, referer=''):
        """GET url: a Response, or FetchError."""
        return self._fetch('GET', url, None, referer)

    def post(self, url, data, referer=''):
        """POST data (a dict is form-encoded; text, bytes or a file are sent
        as they are) to url: a Response, or FetchError."""
        return self._fetch('POST', url, data, referer)

    def _fetch(self, method, url, data, referer):
        c = self.client
        start = _clock()
        if method == 'GET':
            page = c.GetWrapper(url, referer)
        else:
            page = c.PostWrapper(url, data, referer)
        elapsed = datetime.timedelta(seconds=_clock() - start)
        error = c.GetError()
        # A page is bytes; 0 and "Error" are failures (on 2.7 "Error" is a
        # str, as a page is: the record's error tells them apart).
        if not isinstance(page, bytes) or (error is not None and isinstance(page, str)):
            raise _failure(method, url, page, c.GetStatus(), error, c.GetAttempts())
        return Response(c.GetStatus(), c.GetCurrPage(), _header_items(c.HTTPresp.info()),
                        page, c.GetRedirects(), elapsed, c.GetAttempts())

    def close(self):
        """Closes the connections the client keeps (its close()); the
        session can still make requests, which open new ones."""
        self.client.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()

    def __repr__(self):
        return '<Crawlspan.Session profile=%r keep_alive=%r attempts=%r>' % (
            self._profile, self._keep_alive, self.client.NumOfAttempts)


class Response(object):
    """One page: its status, final URL, headers, body, the redirects that
    led to it, the time the call took and the attempts it made. `text` is
    the body decoded (`encoding`), read on first use."""

    def __init__(self, status, url, headers, content, redirects=(),
                 elapsed=datetime.timedelta(0), attempts=1):
        self.status = status
        self.url = url
        self.headers = _Headers(headers)
        self.content = content
        self.redirects = list(redirects)
        self.elapsed = elapsed
        self.attempts = attempts
        self._encoding = self._text = None

    @property
    def encoding(self):
        """The charset of the body, as Python's codecs name it: from the
        Content-Type header, else a byte-order mark, else a <meta charset>
        or <meta http-equiv> in the first 2 KB, else "utf-8"."""
        if self._encoding is None:
            self._encoding = _body_encoding(self.headers.get('Content-Type'), self.content)
        return self._encoding

    @property
    def text(self):
        """The body decoded with `encoding`, bytes it cannot decode as
        U+FFFD, without a byte-order mark."""
        if self._text is None:
            text = self.content.decode(self.encoding, 'replace')
            self._text = text[1:] if text[:1] == u'\ufeff' else text
        return self._text

    def __repr__(self):
        return '<Crawlspan.Response %r %s, %d bytes>' % (self.status, self.url,
                                                         len(self.content))


class _Headers(object):
    """Every header of a response, repeated ones included, read-only, the
    names in any letter case. A name's value is all its values joined with
    ", " (as GetResponseHeader gives it); get_all gives them one by one,
    items() every (name, value) pair in the order received; keys() and
    iteration give each name once, as first written."""

    __slots__ = ('_items', '_values', '_names')

    def __init__(self, items):
        self._items = list(items)
        self._values = {}
        self._names = []
        for name, value in self._items:
            values = self._values.get(name.lower())
            if values is None:
                values = self._values[name.lower()] = []
                self._names.append(name)
            values.append(value)

    def get_all(self, name):
        return list(self._values.get(name.lower(), ()))

    def get(self, name, default=None):
        values = self._values.get(name.lower())
        return default if values is None else ', '.join(values)

    def __getitem__(self, name):
        value = self.get(name)
        if value is None:
            raise KeyError(name)
        return value

    def __contains__(self, name):
        return name.lower() in self._values

    def keys(self):
        return list(self._names)

    def items(self):
        return list(self._items)

    def __iter__(self):
        return iter(self._names)

    def __len__(self):
        return len(self._names)

    def __repr__(self):
        return 'Headers(%r)' % (self._items,)


def _pair(value, option, form):
    if len(value) != 2:
        raise TypeError('Session(%s=...): %s is a pair, not %d items'
                        % (option, form, len(value)))
    return value[0], value[1]


def _attempts(n):
    return '%d attempt%s' % (n, '' if n == 1 else 's')


def _failure(method, url, page, status, error, attempts):
    if attempts == 0:
        what = 'no attempt made (the attempt count is below 1)'
    elif page == 0 and status is not None:
        what = 'status %s after %s' % (status, _attempts(attempts))
    elif page == 0:
        what = 'no answer after %s' % _attempts(attempts)
    else:
        what = 'the body could not be read or decoded'
    if error is not None:
        what = '%s: %s' % (what, error)
    return FetchError('%s %s: %s' % (method, url, what), url, status, error, attempts)


def _header_items(message):
    """(name, value) pairs of a response's headers, as received, folded
    lines unfolded: from 2.7's raw header lines, or 3's message items."""
    lines = getattr(message, 'headers', None)
    if not isinstance(lines, list):
        return [(name, re.sub(r'\r?\n[ \t]+', ' ', value).strip())
                for name, value in message.items()]
    items = []
    for line in lines:
        if line[:1] in (' ', '\t') and items:
            name, value = items[-1]
            items[-1] = (name, value + ' ' + line.strip())
        else:
            name, _, value = line.partition(':')
            items.append((name.strip(), value.strip()))
    return items


def _codec(label):
    """The name of the text codec a charset label names, or None."""
    try:
        info = codecs.lookup(label)
    except LookupError:
        return None
    return info.name if getattr(info, '_is_text_encoding', True) else None


def _body_encoding(content_type, content):
    if content_type:
        found = re.search(_CHARSET_PARAMETER, content_type, re.I)
        name = found and _codec(found.group(1))
        if name:
            return name
    for bom, name in _BOMS:
        if content.startswith(bom):
            return name
    found = re.search(_META_CHARSET, content[:_META_WINDOW], re.I)
    name = found and _codec(found.group(1).decode('ascii'))
    return name or 'utf-8'


class _EmbeddedSource(object):
    """Gives linecache this file's lines, which no file on disk holds."""

    def get_source(self, name):
        return _source


__loader__ = _EmbeddedSource()
