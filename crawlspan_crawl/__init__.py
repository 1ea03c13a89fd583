"""crawlspan_crawl: a crawler over pools of Crawlspan clients, one client
per worker process, on one machine or on a Dask cluster.

    crawlspan-crawl --out DIR [options] SEED_URL...
    python -m crawlspan_crawl --out DIR [options] SEED_URL...

Runs on Python 2.7 and 3.x with the standard library only (lxml when it is
importable; Linux).  From each seed it follows the links (a/area href,
frame/iframe src) that stay in the seed's scope (--same-host: the seed's
scheme, host and port, the default; --same-domain: the seed's host and its
subdomains, http or https), down to --depth links from the seed, judging
every redirect hop as a link, and fetches every URL once.  It reads each
site's robots.txt first (RFC 9309) and leaves alone what it disallows for
the crawl's user agent (--ignore-robots turns that off), and honours the
pages' robots directives.  It writes

    DIR/options.json    the options, for --resume
    DIR/results.jsonl   one JSON object per URL (see replies.RESULT_FIELDS):
                        what came of it, the HTTP status, why it failed, how
                        many attempts it took, the page file
    DIR/crawl.db        the frontier and the seen set (SQLite): what
                        --resume goes on from
    DIR/pages/          the page bodies, named by a hash of the URL
    DIR/warc/           with --warc, every exchange as WARC/1.1

a progress line on stderr (not with --quiet) and a summary at the end
(always).  The exit status is 0 when the crawl ran to its end, 1 on a usage
error (or a folder it will not use), 2 when it was interrupted (SIGINT,
SIGTERM); an interrupted crawl continues with --resume.

The modules, by concern:

    options     the command line, its checks, the options kept for --resume
    urls        URL normalization (IDNA hosts) and the scope of a crawl
    robots      robots.txt (RFC 9309), Crawl-delay, Request-rate, Sitemap
    sitemaps    sitemaps: index files, gzip, XML that is not well formed
    links       what an HTML page holds: links, directives, canonical
    frontier    the frontier and the seen set on disk (SQLite)
    fetch       the fetch child: one process, one client, and all the
                crawl asks of the module beyond its GET
    messages    the messages between a fetch child and its owner
    workers     the fetch children seen from their owner
    replies     what a fetch answers, the result kinds and fields
    folder      the output folder, never written through a link
    output      results.jsonl, pages/, the options, the summary
    warc        WARC/1.1 files: a writer and a reader
    engine      the crawl's bookkeeping and politeness, the crawl on this
                machine
    dask_crawl  the crawl on a Dask cluster: sites sharded across workers
    cli         the command line's entry (child: the fetch child's)

Why processes: the installed opener is a setting of the whole process,
and a client is used by one thread at a time, so every worker process
holds one client of its own (and the processes spread the work over the
cores).  Why a page limit: a server that drips its answer a byte at a time
would hold a client for as long as it likes.  Each call's deadline
(SetRequestTimeout(total=--page-limit)) ends such a page as "timeout";
the parent kills a worker only as the last resort, when a page overruns
the limit and a long grace (a worker stuck after its fetch, or in a
connection's set-up that a proxy drips), and a new worker takes its
place.  A worker
writes the pages it fetches into DIR/pages itself and hands the parent
only what it found out, so a page of any size costs the parent nothing.

The package imports the Crawlspan module and nothing else beyond the
standard library (and lxml and Dask distributed where they are there).
"""
