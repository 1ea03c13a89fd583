"""WARC/1.1 files (ISO 28500:2017), the archive format that crawl archives
and replay tools read: a writer and a reader of the package's own.

A file is a run of records, each one gzip member of its own (so a reader
may seek to any record).  A record is

    WARC/1.1 CRLF
    named fields, one a line ("Name: value" CRLF)
    CRLF
    the block (Content-Length octets)
    CRLF CRLF

The writer puts a "warcinfo" record first in every file, then for every
fetch a "request" record (the request as sent: request line, headers) and
a "response" record (the answer as received: status line, headers, the
body as it came, content coding and chunks included; WARC-Truncated when
the crawl did not read it to its end), each pointing to the other
(WARC-Concurrent-To) and to the warcinfo (WARC-Warcinfo-ID), with SHA-1
digests of the block and of the payload (the body without its transfer
coding) in base 32.  It starts a new file once one has passed its
size.  The reader gives the records of a file back, one by one, with the
offset of the gzip member each came in."""

import base64
import hashlib
import os
import socket
import time
import uuid
import zlib

from .folder import write_all

VERSION = b'WARC/1.1'
CRLF = b'\r\n'


def record_id():
    return '<urn:uuid:%s>' % uuid.uuid4()


def warc_date(when=None):
    """A WARC-Date: UTC, to the microsecond."""
    when = time.time() if when is None else when
    return time.strftime('%Y-%m-%dT%H:%M:%S', time.gmtime(when)) + \
        '.%06dZ' % int((when % 1) * 1000000)


def sha1_label(digest):
    return 'sha1:' + base64.b32encode(digest).decode('ascii')


def as_bytes(text):
    if isinstance(text, bytes):
        return text
    return text.encode('utf-8')


def record_bytes(fields, block):
    """One record, uncompressed: fields a list of (name, value)."""
    head = [VERSION]
    for name, value in fields:
        head.append(as_bytes(name) + b': ' + as_bytes(str(value)))
    head.append(('Content-Length: %d' % len(block)).encode('ascii'))
    return CRLF.join(head) + CRLF + CRLF + block + CRLF + CRLF


def gzip_member(data):
    """`data` as one gzip member."""
    packer = zlib.compressobj(6, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
    return packer.compress(data) + packer.flush()


def warc_fields(pairs):
    """A block of named fields (application/warc-fields)."""
    return b''.join(as_bytes(name) + b': ' + as_bytes(value) + CRLF
                    for name, value in pairs if value is not None)


class WarcWriter(object):
    """Records into the files `prefix`-<serial>.warc.gz of `folder` (a
    SafeDir), a new file once one has passed `max_size` bytes; `info` the
    (name, value) pairs of each file's warcinfo record."""

    def __init__(self, folder, prefix, max_size, info):
        self.folder = folder
        self.prefix = prefix
        self.max_size = max_size
        self.info = list(info)
        self.fd = None
        self.serial = 0
        self.size = 0
        self.info_id = None

    def _open(self):
        self.serial += 1
        self.name = '%s-%05d.warc.gz' % (self.prefix, self.serial)
        self.fd = self.folder.open_file(self.name, create=True)
        self.size = 0
        self.info_id = record_id()
        block = warc_fields(self.info)
        self._write([('WARC-Type', 'warcinfo'), ('WARC-Date', warc_date()),
                     ('WARC-Record-ID', self.info_id),
                     ('WARC-Filename', self.name),
                     ('Content-Type', 'application/warc-fields')], block)

    def _write(self, fields, block):
        data = gzip_member(record_bytes(fields, block))
        write_all(self.fd, data)
        self.size += len(data)

    def write_exchange(self, url, request, response, when, ip=None,
                       payload_digest=None, truncated=None):
        """The request record and the response record of one fetch:
        `request` and `response` the messages (bytes) as sent and as
        received, `payload_digest` the SHA-1 of the response's body without
        its transfer coding (computed here from `response` when not given),
        `truncated` the reason the response is cut short (WARC-Truncated:
        "length" for a body past the byte cap), if it is."""
        if self.fd is None or self.size >= self.max_size:
            self.close()
            self._open()
        date = warc_date(when)
        request_id, response_id = record_id(), record_id()
        common = [('WARC-Date', date), ('WARC-Target-URI', url),
                  ('WARC-Warcinfo-ID', self.info_id)]
        if ip:
            common.append(('WARC-IP-Address', ip))
        if payload_digest is None:
            payload_digest = hashlib.sha1(http_body(response)).digest()
        if truncated is None and short_body(response):
            truncated = 'unspecified'   # the body was not read to its end
        fields = [('WARC-Type', 'request'), ('WARC-Record-ID', request_id)]
        fields += common + [
            ('WARC-Concurrent-To', response_id),
            ('WARC-Block-Digest', sha1_label(hashlib.sha1(request).digest())),
            ('Content-Type', 'application/http;msgtype=request')]
        self._write(fields, request)
        fields = [('WARC-Type', 'response'), ('WARC-Record-ID', response_id)]
        fields += common + [
            ('WARC-Concurrent-To', request_id),
            ('WARC-Block-Digest', sha1_label(hashlib.sha1(response).digest())),
            ('WARC-Payload-Digest', sha1_label(payload_digest)),
            ('Content-Type', 'application/http;msgtype=response')]
        if truncated:
            fields.append(('WARC-Truncated', truncated))
        self._write(fields, response)
        return response_id

    def close(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None


def default_info(software, user_agent, robots):
    """The fields of a crawl's warcinfo record."""
    return [('software', software), ('format', 'WARC File Format 1.1'),
            ('conformsTo', 'http://iipc.github.io/warc-specifications/'
                           'specifications/warc-format/warc-1.1/'),
            ('hostname', socket.gethostname()),
            ('http-header-user-agent', user_agent),
            ('robots', robots)]


# ---------------------------------------------------------------------------
# Reading

class WarcRecord(object):
    """A record read back: `fields` the (name, value) pairs in order,
    `block` its bytes, `offset` where its gzip member starts in the file
    (None in an uncompressed file)."""

    def __init__(self, version, fields, block, offset):
        self.version = version
        self.fields = fields
        self.block = block
        self.offset = offset

    def get(self, name, default=None):
        name = name.lower()
        for key, value in self.fields:
            if key.lower() == name:
                return value
        return default

    @property
    def type(self):
        return self.get('WARC-Type')


class WarcError(ValueError):
    """A file that is not WARC where it should be."""


def parse_record(data, offset=None):
    """(record, the rest of `data`) of the record at the start of `data`
    (bytes), or (None, data) when it is not there whole yet."""
    end = data.find(CRLF + CRLF)
    if end < 0:
        return None, data
    lines = data[:end].split(CRLF)
    version = lines[0].decode('ascii', 'replace')
    if not version.startswith('WARC/'):
        raise WarcError('not a WARC record: %r' % lines[0][:40])
    fields = []
    for line in lines[1:]:
        text = line.decode('utf-8', 'replace')
        if text[:1] in (' ', '\t') and fields:   # a field continued
            fields[-1] = (fields[-1][0], fields[-1][1] + ' ' + text.strip())
            continue
        name, sep, value = text.partition(':')
        if not sep:
            raise WarcError('not a named field: %r' % text[:40])
        fields.append((name.strip(), value.strip()))
    length = None
    for name, value in fields:
        if name.lower() == 'content-length':
            length = int(value)
    if length is None:
        raise WarcError('a record without Content-Length')
    start = end + 4
    if len(data) < start + length + 4:
        return None, data
    block = data[start:start + length]
    if data[start + length:start + length + 4] != CRLF + CRLF:
        raise WarcError('a record that does not end in CRLF CRLF')
    return WarcRecord(version, fields, block, offset), data[start + length + 4:]


def read_records(path):
    """The records of a WARC file (gzip per record, or not compressed), in
    order."""
    with open(path, 'rb') as f:
        data = f.read()
    if data[:2] != b'\x1f\x8b':
        rest = data
        while rest:
            record, rest = parse_record(rest)
            if record is None:
                raise WarcError('a record cut short at the end')
            yield record
        return
    pos = 0
    while pos < len(data):
        unpacker = zlib.decompressobj(16 + zlib.MAX_WBITS)
        member = unpacker.decompress(data[pos:]) + unpacker.flush()
        record, rest = parse_record(member, pos)
        if record is None or rest:
            raise WarcError('the gzip member at %d is not one record' % pos)
        yield record
        pos = len(data) - len(unpacker.unused_data)


def http_parts(block):
    """(start line, [(name, value)], body) of an HTTP message."""
    head, _, body = block.partition(CRLF + CRLF)
    lines = head.split(CRLF)
    headers = []
    for line in lines[1:]:
        name, _, value = line.decode('latin-1').partition(':')
        headers.append((name.strip(), value.strip()))
    return lines[0].decode('latin-1'), headers, body


def short_body(message):
    """Whether an HTTP message holds less of its body than its
    Content-Length says."""
    start, headers, body = http_parts(message)
    for name, value in headers:
        if name.lower() == 'content-length':
            try:
                return len(body) < int(value)
            except ValueError:
                return False
    return False


def http_body(message):
    """The body of an HTTP message without its transfer coding (chunks
    joined)."""
    start, headers, body = http_parts(message)
    coding = ','.join(v for n, v in headers
                      if n.lower() == 'transfer-encoding').lower()
    if 'chunked' not in coding:
        return body
    out, pos = [], 0
    while True:
        end = body.find(CRLF, pos)
        if end < 0:
            break
        size = body[pos:end].split(b';', 1)[0].strip()
        try:
            n = int(size, 16)
        except ValueError:
            break
        if n == 0:
            break
        out.append(body[end + 2:end + 2 + n])
        pos = end + 2 + n + 2
    return b''.join(out)
