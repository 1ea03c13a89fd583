"""What building a client and switching its proxy cost on this interpreter.

Timed, each as the median of --repeat loops of about --secs seconds:

  CrawlSpan()                     the construction (header table, cookie
                                  jar, the opener)
  SetProxy("127.0.0.1", "3128")   a new opener with a proxy handler
  urllib2.build_opener()          the host's own opener, for comparison
                                  (urllib.request on Python 3)
  ssl.create_default_context()    a TLS context loading the default CA store

From 3.12 the host's https handler makes a TLS context of its own for every
opener, and that context loads the system CA store; on earlier interpreters
the context is made once per connection instead.  The last row shows what
one such load costs here.  SSL_CERT_FILE, when set, is the store loaded (a
single private CA loads much faster than the system store): the script says
which one it uses.

Usage: PYTHONPATH=build python bench/bench_construct.py [--secs 0.5]
       [--repeat 5]
(python: 2.7 or 3.x)
"""

from __future__ import print_function

import gc
import optparse
import os
import ssl
import sys
import time

from benchlib import interpreter_line, load_crawlspan, median, new_client, urllib2

Crawlspan, support = load_crawlspan()


def timed(func, n):
    gc.collect()
    start = time.time()
    for _ in range(n):
        func()
    return time.time() - start


def per_call_us(func, secs, repeat):
    n = 1
    while True:
        t = timed(func, n)
        if t >= 0.1:
            break
        n *= 4
    n = max(1, int(n * secs / t))
    return median([timed(func, n) / n * 1e6 for _ in range(repeat)]), n


def main():
    parser = optparse.OptionParser()
    parser.add_option('--secs', type='float', default=0.5,
                      help='approximate seconds per measurement')
    parser.add_option('--repeat', type='int', default=5)
    opts, _ = parser.parse_args()

    client = new_client(Crawlspan)
    cases = [
        ('CrawlSpan()', lambda: new_client(Crawlspan)),
        ('SetProxy(host, port)', lambda: client.SetProxy('127.0.0.1', '3128')),
        ('urllib2.build_opener()', urllib2.build_opener),
        ('ssl.create_default_context()', ssl.create_default_context),
    ]
    print('module: %s' % Crawlspan.__file__)
    print(interpreter_line())
    print('CA store: %s' % (os.environ.get('SSL_CERT_FILE') or
                            'the system default (%s)' % ssl.get_default_verify_paths().openssl_cafile))
    print('%-30s %12s %10s' % ('call', 'us per call', 'calls/loop'))
    for label, func in cases:
        us, n = per_call_us(func, opts.secs, opts.repeat)
        print('%-30s %12.1f %10d' % (label, us, n))
        sys.stdout.flush()
    return 0


if __name__ == '__main__':
    sys.exit(main())
