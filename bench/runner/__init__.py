"""The benchmarks' runner: what every script in bench/ is made of, one
module per concern, every name of them here.

- the module: loaded from CRAWLSPAN_BUILD_DIR, PYTHONPATH or build/, and a
  client outside debug mode;
- loops: a statement compiled into a loop over a namespace (the way timeit
  builds its inner loop), run n times with the collector off;
- timed rounds: several loops calibrated to about the same time, run round
  by round in turns whose order reverses every turn (ABBA), wall and CPU
  time per operation;
- instruction counts: one loop in a process of its own under
  `valgrind --tool=callgrind`, once with --few and once with --many
  operations, start-up cancelled by the difference;
- comparisons: a module statement and the bare host statement doing the
  same work on one namespace, checked to give the same result before
  anything is measured, timed or counted, with the ratio module/bare;
- medians, spreads and the printed table;
- servers: nginx on 127.0.0.1 (http or https, the test suite's certificate
  for localhost) or the test suite's fixture server in a child process;
- the GET rows that several scripts share: the 1 KB plain and 100 KB gzip
  pages, the call users make (the default referer) and referer=None, and
  the bare opener sending the same header table.

One source for Python 2.7 and 3: the host's module names (urllib2 is
urllib.request on 3) come from the test support."""

from __future__ import print_function

from .base import *  # noqa: F401,F403
from .tables import *  # noqa: F401,F403
from .rounds import *  # noqa: F401,F403
from .callgrind import *  # noqa: F401,F403
from .servers import *  # noqa: F401,F403
from .gets import *  # noqa: F401,F403
