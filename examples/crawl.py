"""A crawler for one machine: link following over a pool of worker
processes, each holding one Crawlspan client.

    PYTHONPATH=build-<tag> python examples/crawl.py --out DIR [options] SEED_URL...

The crawler is the package crawlspan_crawl (installed with the module, as
the command crawlspan-crawl); this script runs it from the source tree with
the same options.  `--help` lists them; docs/crawling.md tells them all.
"""

import os
import sys

TREE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if os.path.isdir(os.path.join(TREE, 'crawlspan_crawl')) and TREE not in sys.path:
    sys.path.insert(0, TREE)

from crawlspan_crawl.cli import main  # noqa: E402

if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
