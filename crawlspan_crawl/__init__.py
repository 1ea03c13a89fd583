"""crawlspan_crawl: a crawler over pools of Crawlspan clients, one client
per worker process, on one machine or on a Dask cluster.

    crawlspan-crawl --out DIR [options] SEED_URL...
    python -m crawlspan_crawl --out DIR [options] SEED_URL...

Runs on Python 2.7 and 3.x with the standard library only (Linux).  From
each seed it follows the links (a/area href, frame/iframe src) that stay in
the seed's scope (--same-host: the seed's scheme, host and port, the
default; --same-domain: the seed's host and its subdomains, http or https),
down to --depth links from the seed, and fetches every URL once.  It reads
each site's robots.txt first and leaves alone what it disallows for the
crawl's user agent (--ignore-robots turns that off).  It writes

    DIR/results.jsonl   one JSON object per URL (see replies.RESULT_FIELDS):
                        what came of it, the HTTP status, why it failed, how
                        many attempts it took, the page file
    DIR/frontier.jsonl  every URL the crawl queued, in order: with the
                        results, what --resume rebuilds the frontier from
    DIR/pages/          the page bodies, named by a hash of the URL

a progress line on stderr (not with --quiet) and a summary at the end
(always).  The exit status is 0 when the crawl ran to its end, 1 on a usage
error (or a folder it will not use), 2 when it was interrupted (SIGINT,
SIGTERM); an interrupted crawl continues with --resume.

The modules, by concern:

    options     the command line and its checks
    urls        URL normalization and the scope of a crawl
    robots      robots.txt rules and Crawl-delay
    links       the links of an HTML page
    frontier    the URLs still to fetch, each once
    fetch       the fetch child: one process, one client
    workers     the fetch children seen from their owner
    replies     what a fetch answers, the result kinds and fields
    folder      the output folder, never written through a link
    output      results.jsonl, frontier.jsonl, pages/, the summary
    engine      the crawl's bookkeeping and the crawl on this machine
    dask_crawl  the crawl on a Dask cluster
    cli         the command line's entry

Why processes: the socket timeout and the installed opener are settings of
the whole process, and a client is used by one thread at a time, so every
worker process holds one client of its own.  Why a page limit: the socket
timeout bounds each wait for data, not a whole request, so a server that
drips its answer a byte at a time holds a client for as long as it likes.
The parent gives every page --page-limit seconds of wall-clock time; a
worker that overruns is killed, the URL is reported as "timeout", and a new
worker takes its place.  A worker writes the pages it fetches into DIR/pages
itself and hands the parent only what it found out, so a page of any size
costs the parent nothing.

The package imports the Crawlspan module and nothing else beyond the
standard library.
"""
