"""A first Crawlspan script: fetch one page as today's Firefox would, and
say why when it fails.

    python3 examples/first.py URL
"""
import sys

import Crawlspan

if len(sys.argv) < 2:
    sys.exit("usage: python3 examples/first.py URL (the page to fetch, such as https://example.com/)")
url = sys.argv[1]

c = Crawlspan.CrawlSpan()
c.SetBrowserProfile("firefox")      # the headers of today's Firefox on Windows
c.SetTimeout(3, 10)                 # 3 attempts, 10 seconds for each wait
page = c.GetWrapper(url)            # the page, "Error" or 0

if page == 0:
    print("no page after %d attempts: status %s, %s"
          % (c.GetAttempts(), c.GetStatus(), c.GetError()))
elif page == "Error":
    print("the page could not be read or decoded: %s" % c.GetError())
elif isinstance(page, bytes):
    print("%s %s" % (c.GetStatus(), c.GetCurrPage()))
    print("Content-Type: %s" % c.GetResponseHeader("Content-Type"))
    text = page.decode("utf-8", "replace")   # the module never guesses a charset
    print("%d bytes: %s" % (len(page), text[:60]))
