"""robots.txt (RFC 9309): the rules of a site for the crawl's user agent,
its Crawl-delay or Request-rate, and its Sitemap lines.

The file is read defensively, line by line: a line that cannot be read
(no "name: value", a name the crawl does not know, a value it cannot make
sense of) is skipped, and the lines around it hold.

Matching, as the standard says:
- the groups whose User-agent is the crawl's product token (the first word
  of its User-Agent, up to a "/"; compared without regard to case) are
  merged into one; with none, the "*" groups are;
- a rule matches a URL when its path (with its query) starts with the
  rule's value, "*" matching any run of characters and a "$" at the end
  the end of the path; both are compared with their %-escapes in one form
  (unreserved characters decoded, the others in upper case, characters
  outside ASCII as their UTF-8 escapes);
- the longest matching value (in octets) decides; on a tie Allow wins; a
  path no rule matches is allowed, and so is /robots.txt itself.

Crawl-delay: the first readable one of the merged group, in seconds (a
fraction too), at most MAX_CRAWL_DELAY; Request-rate "n/t[s|m|h]" means a
delay of t/n; the longer of the two counts.

What an answer means (the status rules the crawl has always had): a page
is parsed (its first ROBOTS_MAX_BYTES); 401 and 403 disallow everything;
another 4xx (no robots.txt) allows everything; anything else (5xx, no
answer, a body that could not be read) disallows everything, until the
crawl reads it again.
"""

import re

from .compat import quote
from .urls import normalize_escapes

MAX_CRAWL_DELAY = 60.0
_NUMBER = r'[0-9]+(?:\.[0-9]*)?|\.[0-9]+'
_DELAY = re.compile(r'^(%s)$' % _NUMBER)
_RATE = re.compile(r'^([0-9]+)\s*/\s*(%s)\s*([smhd]?)$' % _NUMBER, re.I)
_UNITS = {'': 1, 's': 1, 'm': 60, 'h': 3600, 'd': 86400}
_TOKEN = re.compile(r'^[A-Za-z0-9_-]+')
# What may stay as it is in a rule's value: URL characters, "%" of an
# escape (normalized afterwards), and the two special characters.
_SAFE = "!#$%&'()*+,/:;=?@[]~-._"


def product_token(user_agent):
    """The crawl's name in robots.txt: the first word of its User-Agent,
    up to a "/", in lower case."""
    match = _TOKEN.match((user_agent or '').strip())
    return match.group(0).lower() if match else ''


def agent_of(value):
    """The product token a User-agent line names ("*" for any)."""
    value = value.strip()
    if value.startswith('*'):
        return '*'
    match = _TOKEN.match(value)
    return match.group(0).lower() if match else None


def rule_form(value):
    """A rule's value in the form URLs are compared in."""
    if not isinstance(value, bytes):
        value = value.encode('utf-8')
    text = quote(value, safe=_SAFE)
    return normalize_escapes(text)


def delay_of(value):
    """A Crawl-delay value in seconds, or None when it cannot be read."""
    if not _DELAY.match(value):
        return None
    return min(float(value), MAX_CRAWL_DELAY)


def rate_delay(value):
    """The delay a Request-rate "n/t[unit]" means, or None."""
    match = _RATE.match(value)
    if not match or int(match.group(1)) == 0:
        return None
    seconds = float(match.group(2)) * _UNITS[match.group(3).lower()]
    return min(seconds / int(match.group(1)), MAX_CRAWL_DELAY)


class Rule(object):
    __slots__ = ('allow', 'value', 'size', 'prefix', 'pattern')

    def __init__(self, allow, value):
        self.allow = allow
        self.value = value
        self.size = len(value)
        anchored = value.endswith('$')
        body = value[:-1] if anchored else value
        if '*' not in body and not anchored:
            self.prefix, self.pattern = body, None
        else:
            self.prefix = None
            self.pattern = re.compile(
                '.*'.join(re.escape(piece) for piece in body.split('*')) +
                ('$' if anchored else ''), re.S)

    def matches(self, path):
        if self.pattern is None:
            return path.startswith(self.prefix)
        return self.pattern.match(path) is not None


class Group(object):
    def __init__(self):
        self.agents = []
        self.rules = []
        self.delay = None
        self.rate = None


def parse_groups(text):
    """(groups, sitemap URLs) of a robots.txt's text."""
    groups, sitemaps = [], []
    group, in_agents = None, False
    for line in text.splitlines():
        line = line.split('#', 1)[0]
        name, sep, value = line.partition(':')
        if not sep:
            continue
        name, value = name.strip().lower(), value.strip()
        if name in ('user-agent', 'useragent', 'user agent'):
            agent = agent_of(value)
            if not in_agents:
                group = Group()
                groups.append(group)
                in_agents = True
            if agent:
                group.agents.append(agent)
            continue
        if name == 'sitemap':
            if value:
                sitemaps.append(value)
            continue
        if group is None:
            continue                    # a rule before any User-agent
        in_agents = False
        if name in ('allow', 'disallow'):
            if value:
                group.rules.append(Rule(name == 'allow', rule_form(value)))
        elif name == 'crawl-delay' and group.delay is None:
            group.delay = delay_of(value)
        elif name == 'request-rate' and group.rate is None:
            group.rate = rate_delay(value)
    return groups, sitemaps


class Rules(object):
    """What a site's robots.txt says to the crawl: allows(url), `delay`
    (seconds, 0 for none), `sitemaps`, and `why` everything is disallowed
    when it is (None otherwise)."""

    def __init__(self, rules=(), delay=0.0, sitemaps=(), allow_all=False,
                 why=None):
        # Longest first, Allow before Disallow of the same length: the first
        # that matches decides.
        self.rules = sorted(rules, key=lambda r: (-r.size, not r.allow))
        self.delay = delay
        self.sitemaps = list(sitemaps)
        self.disallow_all = why is not None
        self.allow_all = allow_all or (not self.rules and why is None)
        self.why = why

    @classmethod
    def parse(cls, text, user_agent):
        if text.startswith(u'\ufeff'):
            text = text[1:]
        groups, sitemaps = parse_groups(text)
        token = product_token(user_agent)
        chosen = [g for g in groups if token and token in g.agents]
        if not chosen:
            chosen = [g for g in groups if '*' in g.agents]
        rules = [r for g in chosen for r in g.rules]
        delay = first(g.delay for g in chosen) or 0.0
        rate = first(g.rate for g in chosen) or 0.0
        return cls(rules, max(delay, rate), sitemaps)

    def allows(self, url):
        """Whether the crawl may fetch `url` (a normalized URL)."""
        if self.disallow_all:
            return False
        if self.allow_all:
            return True
        path = normalize_escapes(path_of(url))
        if path == '/robots.txt':
            return True
        for rule in self.rules:
            if rule.matches(path):
                return rule.allow
        return True


def first(values):
    """The first of `values` that is not None, or None."""
    for value in values:
        if value is not None:
            return value
    return None


def path_of(url):
    """The path and query of a normalized absolute URL."""
    start = url.find('/', url.find('//') + 2)
    return url[start:] if start >= 0 else '/'


def rules_of_reply(reply, body, user_agent):
    """The Rules of the reply to a robots.txt request (see the module's doc
    for what each answer means)."""
    status = reply['status']
    if reply['result'] in ('page', 'too_big') and body is not None:
        return Rules.parse(body.decode('utf-8', 'replace'), user_agent)
    if status in (401, 403):
        return Rules(why='robots.txt answered %d' % status)
    if status is not None and 400 <= status < 500:
        return Rules(allow_all=True)
    if reply['result'] == 'redirect':
        # More redirects than a robots.txt may take: as if there were none.
        return Rules(allow_all=True)
    return Rules(why='robots.txt could not be read (%s)' % (
        status if status is not None else reply['error']))
