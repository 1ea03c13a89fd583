"""The command line: crawlspan-crawl, python -m crawlspan_crawl, and the
scripts examples/crawl.py and examples/crawl_dask.py."""

import sys

from .engine import crawl, raise_fd_limit, run
from .options import check_args, given_options, parse_args


def main(argv=None, dask=False, prog=None):
    """Runs a crawl with the options of `argv` (the command line's by
    default), on a Dask cluster with `dask` or --dask; the exit status."""
    if argv is None:
        argv = sys.argv[1:]
    parser = parse_args(prog)
    args = parser.parse_args(argv)
    seeds = check_args(parser, args)
    raise_fd_limit()
    given = given_options(argv, prog)
    if dask or args.dask:
        from . import dask_crawl
        return dask_crawl.main(args, seeds, given)
    return run(args, seeds, crawl, given=given)
