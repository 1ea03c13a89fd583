"""The crawl of examples/crawl.py on a Dask cluster (system python3 with
Debian's python3-distributed).

    PYTHONPATH=build-system-3.11 python3 examples/crawl_dask.py --out DIR
        [crawl.py's options] [--scheduler ADDRESS] SEED_URL...

The crawler is the package crawlspan_crawl (the command crawlspan-crawl
--dask); this script runs it from the source tree with the same options.
With no --scheduler it starts a local cluster of --workers worker
processes; `--scheduler tcp://HOST:8786` uses a running cluster.
docs/crawling.md tells how the work is shared.
"""

import os
import sys

TREE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if os.path.isdir(os.path.join(TREE, 'crawlspan_crawl')) and TREE not in sys.path:
    sys.path.insert(0, TREE)

from crawlspan_crawl.cli import main  # noqa: E402

if __name__ == '__main__':
    sys.exit(main(sys.argv[1:], dask=True))
