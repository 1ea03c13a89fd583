"""robots.txt: the rules of a site for the crawl's user agent and its
Crawl-delay."""

from .compat import PY3

if PY3:
    from urllib.robotparser import RobotFileParser
else:
    from robotparser import RobotFileParser


MAX_CRAWL_DELAY = 60.0


def crawl_delay_of(parser, lines, agent):
    """The Crawl-delay for `agent`: the host's parser answers on 3; 2.7's
    parser has no such rule, so its groups are read here the same way (the
    first group naming the agent, else the "*" group)."""
    if hasattr(parser, 'crawl_delay'):
        try:
            return parser.crawl_delay(agent)
        except Exception:
            return None
    token = agent.split('/')[0].lower()
    groups, current, in_agents = [], None, False
    for line in lines:
        line = line.split('#', 1)[0].strip()
        name, sep, value = line.partition(':')
        if not sep:
            continue
        name, value = name.strip().lower(), value.strip()
        if name == 'user-agent':
            if not in_agents:
                current = {'agents': [], 'delay': None}
                groups.append(current)
            current['agents'].append(value.lower())
            in_agents = True
        else:
            in_agents = False
            if name == 'crawl-delay' and current is not None and \
                    value.isdigit():
                current['delay'] = int(value)
    default = None
    for group in groups:
        if '*' in group['agents']:
            if default is None:
                default = group
        elif any(a in token for a in group['agents']):
            return group['delay']
    return default and default['delay']


def robots_rules(reply, body, agent):
    """(parser, crawl delay, why) from the reply to a robots.txt request,
    as the host's parser reads a robots.txt: 401 and 403 disallow all, the
    other 4xx allow all; and, as it waits for a file it could not read,
    every other failure (5xx, no answer) disallows all."""
    parser = RobotFileParser()
    parser.set_url(reply['url'])
    status = reply['status']
    delay = None
    why = None
    if reply['result'] == 'page':
        text = body.decode('utf-8', 'replace') if body else ''
        lines = text.splitlines()
        parser.parse(lines)
        delay = crawl_delay_of(parser, lines, agent)
    elif status in (401, 403):
        parser.disallow_all = True
        why = 'robots.txt answered %d' % status
    elif status is not None and 400 <= status < 500:
        parser.allow_all = True
    else:
        parser.disallow_all = True
        why = 'robots.txt could not be read (%s)' % (
            status if status is not None else reply['error'])
    try:
        delay = min(float(delay), MAX_CRAWL_DELAY) if delay else 0.0
    except (TypeError, ValueError):
        delay = 0.0
    return parser, delay, why
