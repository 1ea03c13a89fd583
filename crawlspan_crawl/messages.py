"""Messages between a fetch child and its owner: pickles with a length
prefix, a page body (when it travels) as raw bytes after its message."""

import errno
import os
import struct

from .compat import pickle
from .folder import write_all


def write_msg(fd, obj, body=None):
    data = pickle.dumps(obj, 2)
    write_all(fd, struct.pack('>I', len(data)) + data)
    if body:
        write_all(fd, body)


def read_exactly(fd, n):
    chunks = []
    while n:
        chunk = os.read(fd, min(n, 1 << 20))
        if not chunk:
            return None
        chunks.append(chunk)
        n -= len(chunk)
    return b''.join(chunks)


def read_msg(fd):
    """The next message, None at the end of the stream (blocking)."""
    head = read_exactly(fd, 4)
    if head is None:
        return None
    data = read_exactly(fd, struct.unpack('>I', head)[0])
    return None if data is None else pickle.loads(data)


class MessageReader(object):
    """Splits what arrives on a pipe into messages and their bodies, in time
    and memory linear in what arrives: the unread rest is kept in one
    buffer (a new one once it is read out: a buffer keeps the room it once
    grew to), and a body is waited for until it is there whole."""

    CHUNK = 1 << 16

    def __init__(self, fd):
        self.fd = fd
        self.buf = bytearray()
        self.msg = None                 # a message whose body is arriving

    def read_available(self):
        """Reads what is there; returns (messages, at_end).  A message with
        "body_len" gets its body as "body"."""
        try:
            chunk = os.read(self.fd, self.CHUNK)
        except OSError as exc:
            if exc.errno in (errno.EAGAIN, errno.EINTR):
                return [], False
            chunk = b''
        self.buf += chunk
        messages = []
        pos = 0
        buf = self.buf
        while True:
            if self.msg is not None:
                n = self.msg['body_len']
                if len(buf) - pos < n:
                    break
                self.msg['body'] = bytes(buf[pos:pos + n])
                pos += n
                messages.append(self.msg)
                self.msg = None
                continue
            if len(buf) - pos < 4:
                break
            n = struct.unpack('>I', bytes(buf[pos:pos + 4]))[0]
            if len(buf) - pos - 4 < n:
                break
            msg = pickle.loads(bytes(buf[pos + 4:pos + 4 + n]))
            pos += 4 + n
            if isinstance(msg, dict) and msg.get('body_len'):
                self.msg = msg
            else:
                messages.append(msg)
        if pos == len(buf):
            self.buf = bytearray()
        elif pos:
            del buf[:pos]
        return messages, not chunk
