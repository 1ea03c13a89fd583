"""The fetch child's entry: python -m crawlspan_crawl.child OWNER_PID PDEATHSIG"""

import os
import sys

from .fetch import child_main

if __name__ == '__main__':
    code = child_main(int(sys.argv[1]), sys.argv[2] == '1')
    # The end, without the interpreter's teardown: the thread that watches
    # for the owner may be running still, and on 2.7 it would run into the
    # modules the teardown clears (and print a traceback).
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(code)
