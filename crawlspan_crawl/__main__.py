"""python -m crawlspan_crawl: the crawlspan-crawl command."""

import sys

from .cli import main

sys.exit(main(prog='python -m crawlspan_crawl'))
