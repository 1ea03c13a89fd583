"""Decoding a 100 KB page: instructions and CPU per GetWrapper(url, None) of
a gzip page and of a br page, beside the host's gzip module doing the same.

The client's opener is an in-process stand-in whose open() returns a canned
response at once (read() gives the encoded body, headers.get the
Content-Encoding), so what is measured is the request cycle and the
decoding, no network. The page is the runner's 100 KB page (the fixture
server's /big body); its br form is made once per run by the brotli command
(Debian's brotli package), or by the brotli module where the interpreter
has one (Debian's python3-brotli for /usr/bin/python3). Rows and sides:

  gzip 100 KB   module: the call, which decodes through the client's
                GzipDeflate (the host's gzip.GzipFile over a memory stream)
                bare: urllib2.Request(url, None, headers), open, read,
                headers.get("Content-Encoding"), gzip.GzipFile(fileobj=
                <memory stream>(page)).read(), as the module does it
  br 100 KB     module: the call, which decodes with the module's own br
                decoder (libbrotlidec) into the bytes object it returns
                bare gzip: the bare side above on the gzip form of the page
                (what the host's own gzip module costs for the same page)
                bare brotli: the bare request, then brotli.decompress(page),
                where the interpreter has the brotli module

Each side is counted under callgrind (each loop in a process of its own,
start-up cancelled by the difference of a --few and a --many run) and then
timed, taking turns round by round. Printed per side: instructions and CPU
microseconds per call, and first side / this side by each.

Usage: PYTHONPATH=build python bench/bench_decode.py [--rounds 5] [--secs 1.0]
       [--count-rounds 1] [--few 20] [--many 120] [--jobs N] [--no-count]
       [--no-time]
(python: 2.7 or 3.x)
"""

from __future__ import print_function

import argparse
import gzip
import os
import subprocess
import sys

import runner

Crawlspan, support = runner.load_crawlspan()

URL = 'http://127.0.0.1:8080/bench/big.html'
BR_FILE = 'page-100k.br'

try:
    import brotli
except ImportError:
    brotli = None

BARE = ['r = opener.open(Request(url, None, headers))',
        'page = r.read()',
        'if r.headers.get("Content-Encoding") == "gzip":',
        '    page = GzipFile(fileobj=Stream(page)).read()']
BARE_BROTLI = ['r = opener.open(Request(url, None, headers))',
               'page = brotli.decompress(r.read())']


def br_page():
    """The br form of the 100 KB page, made once per run into the run's
    folder (which the counted children share); None without a compressor."""
    path = os.path.join(runner.run_folder(), BR_FILE)
    if not os.path.exists(path):
        plain = runner.page_100k()
        if brotli is not None:
            data = brotli.compress(plain, quality=11)
        else:
            try:
                proc = subprocess.Popen(['brotli', '-q', '11', '-c'], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE)
            except OSError:
                return None
            data = proc.communicate(plain)[0]
            if proc.returncode != 0:
                return None
        with open(path + '.new', 'wb') as f:
            f.write(data)
        os.rename(path + '.new', path)
    with open(path, 'rb') as f:
        return f.read()


def decode_namespace(coding):
    """A client whose stand-in opener answers with the page sent with
    `coding`; the bare sides' names, their opener the same stand-in (or,
    for the br row's host gzip side, one with the gzip form)."""
    body = br_page() if coding == 'br' else runner.page_100k(True)
    c = runner.new_client(Crawlspan)
    c.opener = support.CannedOpener(support.CannedResponse(
        body, [('Content-Encoding', coding)], URL))
    gzip_opener = support.CannedOpener(support.CannedResponse(
        runner.page_100k(True), [('Content-Encoding', 'gzip')], URL))
    namespace = {'c': c, 'url': URL, 'Request': runner.urllib2.Request,
                 'GzipFile': gzip.GzipFile, 'Stream': runner.MemoryStream,
                 'brotli': brotli,
                 'opener': gzip_opener if coding == 'gzip' else c.opener,
                 'gzip_opener': gzip_opener}
    runner.make_loop('page = c.GetWrapper(url, None)', namespace)(2)
    namespace['headers'] = dict(c.HeaderData)
    return namespace


def comparisons():
    comps = [runner.Comparison(('gzip 100 KB',), decode_namespace, ('gzip',),
                               sides=[('module', 'page = c.GetWrapper(url, None)'),
                                      ('bare', '\n'.join(BARE))],
                               expected=runner.page_100k())]
    if 'br' not in Crawlspan.DECODERS:
        print('br: this build does not decode it (DECODERS %r)' % (Crawlspan.DECODERS,))
    elif br_page() is None:
        print('br: no brotli command (apt-get install brotli) nor module: the row is left out')
    else:
        sides = [('module', 'page = c.GetWrapper(url, None)'),
                 ('bare gzip', '\n'.join(BARE).replace('opener.open', 'gzip_opener.open'))]
        if brotli is not None:
            sides.append(('bare brotli', '\n'.join(BARE_BROTLI)))
        comps.append(runner.Comparison(('br 100 KB',), decode_namespace, ('br',), sides=sides,
                                       expected=runner.page_100k()))
    return comps


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    runner.add_sides_options(parser, few=20, many=120)
    opts = parser.parse_args()
    comps = comparisons()
    runner.print_heading(Crawlspan, 'stand-in opener, the 100 KB page (%d bytes gzip, %s br)'
                         % (len(runner.page_100k(True)),
                            len(br_page() or b'') or 'no'))
    measured = runner.measure_sides(comps, opts)
    runner.print_sides(comps, measured, ['page'])
    return 0


if __name__ == '__main__':
    sys.exit(main())
