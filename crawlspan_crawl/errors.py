"""The conditions that end a crawl early."""


class CrawlError(Exception):
    """A condition that stops the crawl before it starts: the message is
    for the user, the exit status 1."""


class Interrupted(BaseException):
    """SIGTERM, raised as SIGINT raises KeyboardInterrupt (and, like it,
    past the handlers of ordinary errors)."""
