"""The fetch child's entry: python -m crawlspan_crawl.child OWNER_PID PDEATHSIG"""

import sys

from .fetch import child_main

if __name__ == '__main__':
    sys.exit(child_main(int(sys.argv[1]), sys.argv[2] == '1'))
