"""The command line: the options of a crawl and their checks."""

import argparse
import re
import sys

from .errors import CrawlError


DEFAULT_MAX_BYTES = 50 * 1024 * 1024


DEFAULT_PROFILE = 'chrome/windows'
DEFAULT_MAX_LINKS = 10000
# The options a crawl keeps for its resumption (in the output folder): all
# but where it goes, how this run shows itself and the limit of this run.
KEPT = ('depth', 'same_domain', 'include', 'exclude', 'ignore_robots',
        'ignore_robots_meta', 'sitemaps', 'per_ip', 'warc', 'warc_size',
        'workers', 'delay', 'page_limit', 'max_bytes', 'attempts', 'timeout',
        'backoff', 'retry_after', 'profile', 'user_agent', 'proxy',
        'max_links', 'fetchers', 'shards')


class Parser(argparse.ArgumentParser):
    """Usage errors end the crawl with the status 1."""

    def error(self, message):
        self.print_usage(sys.stderr)
        sys.stderr.write('%s: error: %s\n' % (self.prog, message))
        sys.exit(1)


def byte_count(text):
    """A byte count: 1000, 64k, 50M, 2G (powers of 1024)."""
    match = re.match(r'^\s*(\d+)\s*([kmg]?)i?b?\s*$', text, re.I)
    if not match:
        raise argparse.ArgumentTypeError('not a byte count: %r' % text)
    scale = {'': 1, 'k': 1 << 10, 'm': 1 << 20, 'g': 1 << 30}
    return int(match.group(1)) * scale[match.group(2).lower()]


def regex(text):
    try:
        re.compile(text)
    except re.error as exc:
        raise argparse.ArgumentTypeError('bad regular expression %r: %s'
                                         % (text, exc))
    return text


def read_seeds(args):
    seeds = list(args.seed)
    if args.seeds:
        try:
            with open(args.seeds) as f:
                seeds.extend(line.strip() for line in f)
        except (IOError, OSError) as exc:
            raise CrawlError('cannot read %s: %s' % (args.seeds, exc.strerror))
    return [s for s in seeds if s and not s.startswith('#')]


def parse_args(prog=None, defaults=True):
    """The parser of the command line; without `defaults`, one whose
    namespace holds only the options given (what --resume compares with
    the stored ones)."""
    parser = Parser(prog=prog, description='Crawl links from seed URLs, on '
                    'this machine or on a Dask cluster (--dask).')

    def add(*args, **kw):
        if not defaults:
            kw['default'] = argparse.SUPPRESS
        return parser.add_argument(*args, **kw)
    add('seed', nargs='*', metavar='SEED_URL')
    add('--seeds', metavar='FILE', help='a file of seed URLs, one a line')
    add('--out', required=True, metavar='DIR',
        help='output folder: results.jsonl, crawl.db, pages/, warc/')
    add('--resume', action='store_true',
        help='continue the crawl whose results are in --out')
    add('--depth', type=int, default=2,
        help='links to follow from a seed (default 2)')
    add('--max-pages', type=int, default=0, metavar='N',
        help='fetch at most N URLs in this run (default: no limit)')
    add('--same-host', dest='same_domain', action='store_false',
        help="follow links to the seed's scheme, host and port (default)")
    add('--same-domain', dest='same_domain', action='store_true',
        help="follow links to the seed's host and its subdomains")
    add('--include', action='append', type=regex, metavar='REGEX',
        help='follow only links whose URL matches one of these')
    add('--exclude', action='append', type=regex, metavar='REGEX',
        help='do not follow links whose URL matches one of these')
    add('--ignore-robots', action='store_true',
        help='do not read or honour robots.txt')
    add('--workers', type=int, default=4,
        help='worker processes (default 4)')
    add('--delay', type=float, default=1.0, metavar='S',
        help='seconds between the starts of two requests to one site; 0 '
             'lets workers share a site (default 1)')
    add('--page-limit', type=float, default=60.0, metavar='S',
        help='wall-clock seconds a page may take (default 60)')
    add('--max-bytes', type=byte_count, default=DEFAULT_MAX_BYTES,
        metavar='N', help='a larger page is recorded as "too_big", not kept '
                          '(default 50M)')
    add('--attempts', type=int, default=3,
        help="the client's attempts per page (default 3)")
    add('--timeout', type=float, default=10.0, metavar='S',
        help='socket timeout of each wait (default 10)')
    add('--backoff', type=float, default=1.0, metavar='S',
        help='pause before the second attempt, doubled for each next one '
             '(default 1)')
    add('--retry-after', type=float, default=10.0, metavar='S',
        help='the most seconds of a Retry-After honoured (default 10)')
    add('--profile', default=DEFAULT_PROFILE, metavar='NAME[/PLATFORM]',
        help='browser whose headers the clients send: chrome, firefox, '
             'safari, edge; platform windows, mac, linux (default '
             'chrome/windows)')
    add('--user-agent', metavar='TEXT',
        help="the User-Agent, in place of the profile's")
    add('--proxy', metavar='HOST:PORT',
        help='send every request through this HTTP proxy (https through '
             'it as a tunnel)')
    add('--ignore-robots-meta', action='store_true',
        help='follow the links of pages whose <meta name=robots> or '
             'X-Robots-Tag says nofollow, and rel=nofollow links; keep pages '
             'that say noindex (all are still recorded)')
    add('--sitemaps', action='store_true',
        help="read the seeds' sitemaps (their robots.txt's Sitemap lines, "
             'else /sitemap.xml) and crawl the URLs they list as seeds')
    add('--per-ip', action='store_true',
        help='politeness per IP address: the sites on one address share '
             'its delay')
    add('--warc', action='store_true',
        help='write every request and answer into WARC files under warc/')
    add('--warc-size', type=byte_count, default=1 << 30, metavar='N',
        help='start a new WARC file once one has passed N bytes (default 1G)')
    add('--max-links', type=int, default=DEFAULT_MAX_LINKS, metavar='N',
        help='links taken from one page at most; the page\'s result line '
             'counts the others (default %d)' % DEFAULT_MAX_LINKS)
    add('--quiet', action='store_true', help='no progress line')
    add('--dask', action='store_true',
        help='crawl on a Dask cluster: a local one of --workers processes '
             'unless --scheduler names one')
    add('--scheduler', metavar='ADDRESS',
        help='a running scheduler, e.g. tcp://HOST:8786 (implies --dask)')
    add('--fetchers', type=int, default=4, metavar='N',
        help='with --dask: fetch processes of each shard (default 4)')
    add('--shards', type=int, default=0, metavar='N',
        help='with --dask: shards the sites are cut into (default: one a '
             'worker at the first run)')
    add('--batch', type=int, default=10,
        help='accepted for the command lines of earlier versions; no effect')
    if defaults:
        parser.set_defaults(same_domain=False)
    return parser


def given_options(argv, prog=None):
    """The options `argv` gives, by name (their values parsed)."""
    return vars(parse_args(prog, defaults=False).parse_args(argv))


def merge_stored(args, given, stored, say):
    """The options of an earlier run (`stored`, as stored_options() gave
    them) put into `args`, but for those given on this command line, each
    of which say() tells when it replaces a stored value."""
    for name, value in sorted(stored.items()):
        if name in KEPT and hasattr(args, name):
            if name not in given:
                setattr(args, name, value)
            elif given[name] != value:
                say('--%s %s replaces the earlier %s' % (
                    name.replace('_', '-'), shown(given[name]), shown(value)))


def shown(value):
    if isinstance(value, list):
        return ' '.join(value)
    return str(value)


def stored_options(args):
    """What a crawl stores of its options for the runs that resume it."""
    return dict((name, getattr(args, name)) for name in KEPT)


def check_args(parser, args):
    try:
        seeds = read_seeds(args)
    except CrawlError as exc:
        parser.error(str(exc))
    if not seeds and not args.resume:
        parser.error('no seed URL given')
    if args.workers < 1 or args.attempts < 1 or args.depth < 0 or \
            args.max_pages < 0 or args.max_links < 0:
        parser.error('--workers and --attempts must be at least 1, '
                     '--depth, --max-pages and --max-links at least 0')
    if args.page_limit <= 0 or args.timeout <= 0 or args.delay < 0 or \
            args.backoff < 0 or args.retry_after < 0 or args.max_bytes < 1 or \
            args.warc_size < 1:
        parser.error('--page-limit, --timeout, --max-bytes and --warc-size must be '
                     'positive, --delay, --backoff and --retry-after not '
                     'negative')
    if args.proxy and not re.match(r'^[^:\s]+:\d+$', args.proxy):
        parser.error('--proxy takes HOST:PORT')
    if args.batch < 1 or args.fetchers < 1 or args.shards < 0:
        parser.error('--batch and --fetchers must be at least 1, --shards at '
                     'least 0')
    if args.scheduler:
        args.dask = True
    return seeds
