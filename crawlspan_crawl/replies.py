"""What a fetch answers for its URL: the reply, the result kinds and
the fields of a result line."""

import time


RESULTS = ('page', 'redirect', 'error', 'failed', 'timeout', 'too_big',
           'robots')
# The error of a page the page limit struck.
TIMEOUT_ERROR = 'no answer within the page limit'
RESULT_FIELDS = ('url', 'final_url', 'result', 'status', 'error', 'attempts',
                 'bytes', 'file', 'content_type', 'links', 'depth', 'started',
                 'seconds', 'links_dropped', 'nofollow_links', 'directives',
                 'canonical')


def error_text(exc):
    if exc is None:
        return None
    return '%s: %s' % (type(exc).__name__, exc)


def is_error_answer(page):
    return isinstance(page, str) and page == 'Error'


def stopped_reply(job, started, result, error):
    return {'url': job['url'], 'started': started, 'final_url': None,
            'result': result, 'status': None, 'error': error,
            'attempts': None, 'content_type': None, 'bytes': 0, 'links': [],
            'sites': [], 'links_dropped': 0, 'file': None, 'location': None,
            'seconds': time.time() - started}
