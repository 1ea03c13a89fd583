"""Per-call cost of four CrawlSpan methods against the bare host calls.

The client's opener is an in-process stand-in whose open() returns a canned
response at once (read() gives a fixed 1 KB string, headers.get gives None,
geturl gives a URL), so no network is involved.  Each method is timed
against the host calls it makes, written out in Python with the same
stand-in:

  GetWrapper(url, None)      urllib2.Request(url, None, headers), open, read,
                             headers.get("Content-Encoding")
  PostWrapper(url, d, None)  the same plus urllib.urlencode(d)
  SetHeader(name, value)     the dictionary store
  SetBrowserHeader("ff.3")   splitting at dots twice (string.split on 2.7,
                             str.split on 3), int, the os.name comparison,
                             building the header dictionary and storing it

On Python 3 urllib2 is urllib.request, urllib.urlencode is
urllib.parse.urlencode, and the stand-in's body is bytes, as a real
response's is.

Loops are timeit-style (compiled statement, gc off) of about --secs seconds;
each figure is the median of --repeat measurements, taken alternately with
the other side.  Printed: microseconds per call of each side and the cost
ratio module/bare (time per call of the module over that of the bare calls:
above 1, the module costs more), as the median of the per-repeat ratios and
their spread (lowest and highest).

Usage: PYTHONPATH=build python bench/bench_percall.py [--secs 1.2]
       [--repeat 5]
(python: 2.7 or 3.x)
"""

from __future__ import print_function

import gc
import itertools
import optparse
import os
import sys
import time

from benchlib import PY3, interpreter_line, load_crawlspan, median, new_client, urllib, urllib2

Crawlspan, support = load_crawlspan()

URL = 'http://127.0.0.1:8080/bench/page.html'
BODY = support.to_bytes('0123456789abcdef' * 64)

if PY3:
    def split_at_dots(text):
        return text.split('.')
else:
    import string

    def split_at_dots(text):
        return string.split(text, '.')


class Holder:
    """Plays the client for the bare SetBrowserHeader: takes HeaderData."""


FIREFOX_ACCEPT = 'text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8'
MAC_FF3 = ('Mozilla/5.0 (Macintosh; U; Intel Mac OS X; en-US; rv:1.9.0.10) '
           'Gecko/2009042316 Firefox/3.0.10 (.NET CLR 3.5.30729)')


def bare_browser_header(holder, browser_id):
    """The host work of SetBrowserHeader for a non-Windows host, version 3."""
    family = split_at_dots(browser_id)[0]
    version = int(split_at_dots(browser_id)[1])
    if os.name == 'nt':
        raise SystemExit('the bare SetBrowserHeader is written for POSIX')
    holder.HeaderData = {
        'User-Agent': MAC_FF3,
        'Accept': FIREFOX_ACCEPT,
        'Accept-Language': 'en-us,en;q=0.5',
        'Accept-Encoding': 'gzip,deflate',
        'Accept-Charset': 'ISO-8859-1,utf-8;q=0.7,*;q=0.7',
    }
    return family, version


CASES = [
    ('GetWrapper',
     'c.GetWrapper(url, None)',
     'r = opener.open(Request(url, None, headers))\n'
     'r.read()\n'
     'r.headers.get("Content-Encoding")'),
    ('PostWrapper',
     'c.PostWrapper(url, form, None)',
     'r = opener.open(Request(url, urlencode(form), headers))\n'
     'r.read()\n'
     'r.headers.get("Content-Encoding")'),
    ('SetHeader',
     'c.SetHeader("X-Bench", "value")',
     'headers["X-Bench"] = "value"'),
    ('SetBrowserHeader',
     'c.SetBrowserHeader("ff.3")',
     'bare_browser_header(holder, "ff.3")'),
]


def make_loop(stmt, namespace):
    """A function that runs stmt n times, like timeit's inner loop."""
    body = '\n'.join('        ' + line for line in stmt.split('\n'))
    src = ('def loop(n, _repeat=_repeat):\n'
           '    for _ in _repeat(None, n):\n%s\n' % body)
    ns = dict(namespace, _repeat=itertools.repeat)
    exec(compile(src, '<bench>', 'exec'), ns)
    return ns['loop']


def timed(loop, n):
    gc.collect()
    gc.disable()
    try:
        start = time.time()
        loop(n)
        return time.time() - start
    finally:
        gc.enable()


def calibrate(loop, secs):
    n = 1000
    while True:
        t = timed(loop, n)
        if t >= 0.2:
            return max(1000, int(n * secs / t))
        n *= 4


def main():
    parser = optparse.OptionParser()
    parser.add_option('--secs', type='float', default=1.2,
                      help='approximate seconds per measurement')
    parser.add_option('--repeat', type='int', default=5)
    opts, _ = parser.parse_args()

    c = new_client(Crawlspan)
    c.opener = support.CannedOpener(support.CannedResponse(BODY, (), URL))
    c.HeaderData.pop('Referer', None)
    headers = dict(c.HeaderData)
    namespace = {
        'c': c, 'url': URL, 'form': {'user': 'bench', 'q': 'a b&c'},
        'opener': support.CannedOpener(support.CannedResponse(BODY, (), URL)), 'Request': urllib2.Request,
        'urlencode': urllib.urlencode, 'headers': headers,
        'holder': Holder(), 'bare_browser_header': bare_browser_header,
    }

    # The module must answer as the bare calls do before anything is timed.
    if c.GetWrapper(URL, None) != BODY or \
            c.PostWrapper(URL, namespace['form'], None) != BODY:
        raise SystemExit('stand-in page not returned')
    if c.SetBrowserHeader('ff.3') is not True:
        raise SystemExit('SetBrowserHeader did not answer True')
    bare_browser_header(namespace['holder'], 'ff.3')
    if c.HeaderData != namespace['holder'].HeaderData:
        raise SystemExit('bare SetBrowserHeader builds another table:\n%r\n%r'
                         % (c.HeaderData, namespace['holder'].HeaderData))
    c.HeaderData = dict(headers)    # both sides send the same table

    print('module: %s' % Crawlspan.__file__)
    print(interpreter_line())
    print('stand-in opener, %d-byte body; median of %d, ~%.1f s each' % (
        len(BODY), opts.repeat, opts.secs))
    print('%-17s %10s %10s %13s %15s' % ('method', 'module us', 'bare us',
                                         'module/bare', 'spread'))
    for name, module_stmt, bare_stmt in CASES:
        module_loop = make_loop(module_stmt, namespace)
        bare_loop = make_loop(bare_stmt, namespace)
        n_module = calibrate(module_loop, opts.secs)
        n_bare = calibrate(bare_loop, opts.secs)
        module_us, bare_us = [], []
        for r in range(opts.repeat):
            order = [(module_loop, n_module, module_us),
                     (bare_loop, n_bare, bare_us)]
            if r % 2:
                order.reverse()
            for loop, n, out in order:
                out.append(timed(loop, n) / n * 1e6)
        costs = [mu / bu for mu, bu in zip(module_us, bare_us)]
        print('%-17s %10.3f %10.3f %13.3f %7.3f-%.3f' % (
            name, median(module_us), median(bare_us), median(costs),
            min(costs), max(costs)))
        sys.stdout.flush()
    return 0


if __name__ == '__main__':
    sys.exit(main())
