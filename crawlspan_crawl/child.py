"""The fetch child's entry: python -m crawlspan_crawl.child OWNER_PID PDEATHSIG"""

import os
import sys

from .fetch import child_main

SCHED_BATCH = 3                         # Linux


def as_batch_work():
    """Puts this process in Linux's batch class: a child woken by its job
    then waits for a free CPU instead of taking the owner's, so that the
    owner, which hands jobs to hundreds of children, is not put off its CPU
    once a job.  (Nothing else changes: the nice value and the share of CPU
    stay.)"""
    try:
        if hasattr(os, 'sched_setscheduler'):
            os.sched_setscheduler(0, SCHED_BATCH, os.sched_param(0))
            return
        import ctypes
        libc = ctypes.CDLL(None, use_errno=True)
        param = ctypes.c_int(0)
        libc.sched_setscheduler(0, SCHED_BATCH, ctypes.byref(param))
    except (OSError, AttributeError, ImportError):
        pass


if __name__ == '__main__':
    as_batch_work()
    code = child_main(int(sys.argv[1]), sys.argv[2] == '1')
    # The end, without the interpreter's teardown: the thread that watches
    # for the owner may be running still, and on 2.7 it would run into the
    # modules the teardown clears (and print a traceback).
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(code)
