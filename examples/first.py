"""A first Crawlspan script: fetch one page as today's Firefox would, and
say why when it fails; once through the client's own methods, once through
the Session layer beside them.

    python3 examples/first.py URL
"""
import sys

import Crawlspan

if len(sys.argv) < 2:
    sys.exit("usage: python3 examples/first.py URL (the page to fetch, such as https://example.com/)")
url = sys.argv[1]

# The client's methods: a call answers with the page, "Error" or 0.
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
    text = page.decode("utf-8", "replace")   # these methods never guess a charset
    print("%d bytes: %s" % (len(page), text[:60]))

# The Session layer: a Response, or a FetchError that says what happened.
with Crawlspan.Session(profile="firefox", retry=3) as session:
    try:
        r = session.get(url)
    except Crawlspan.FetchError as e:
        print("no page: %s" % e)
    else:
        print("%s %s" % (r.status, r.url))
        print("Content-Type: %s" % r.headers.get("Content-Type"))
        # text is decoded with the charset of the header, a BOM or a <meta>
        print("%d bytes in %s: %s" % (len(r.content), r.encoding, r.text[:60]))
