"""Writes the header that embeds the Session layer in the module:
session_code.hpp, from session.py, run at build time by the interpreter the
module is built for (CMake's Python_EXECUTABLE, setup.py's sys.executable).

The header holds the layer's text (tracebacks read its lines, and the
module compiles it when the code below does not fit), the file name of its
frames, and the code object that interpreter compiles from it, marshalled,
with the magic number of that interpreter's code: the module loads the code
where the running interpreter's magic number is the same, and compiles the
text otherwise.

Usage: python embed_session.py SESSION_PY HEADER
"""
import marshal
import struct
import sys

# The file name of the layer's frames in tracebacks; linecache reads their
# lines through the namespace's __loader__, which session.py defines.
FILE_NAME = 'Crawlspan/session.py'
# The end of the raw string literal that holds the text.
DELIMITER = b')crawlspan_py"'


def magic_number():
    """The magic number of this interpreter's code, as the C API's
    PyImport_GetMagicNumber gives it."""
    try:
        from importlib.util import MAGIC_NUMBER as magic
    except ImportError:  # 2.7
        import imp
        magic = imp.get_magic()
    return struct.unpack('<l', magic[:4])[0]


def header(source):
    if DELIMITER in source:
        raise SystemExit("session.py holds the raw string's delimiter %s" % DELIMITER.decode())
    code = marshal.dumps(compile(source, FILE_NAME, 'exec', 0, True))
    rows = []
    for at in range(0, len(code), 16):
        piece = bytearray(code[at:at + 16])
        rows.append('    ' + ' '.join('%d,' % b for b in piece))
    return b''.join([
        b'// Written by embed_session.py from session.py at build time: the\n'
        b'// Session layer\'s text and its code, marshalled by the interpreter the\n'
        b'// module is built for.\n'
        b'#ifndef CRAWLSPAN_MODULE_SESSION_CODE_HPP\n'
        b'#define CRAWLSPAN_MODULE_SESSION_CODE_HPP\n\n'
        b'namespace crawlspan {\n\n',
        b'constexpr char kSessionSource[] = R"crawlspan_py(', source, b')crawlspan_py";\n',
        ('constexpr char kSessionFile[] = "%s";\n' % FILE_NAME).encode('ascii'),
        ('constexpr long kSessionMagic = %d;\n' % magic_number()).encode('ascii'),
        b'constexpr unsigned char kSessionCode[] = {\n',
        '\n'.join(rows).encode('ascii'),
        b'\n};\n\n}  // namespace crawlspan\n\n#endif\n'])


def main(argv):
    session_py, out = argv[1:3]
    with open(session_py, 'rb') as f:
        text = header(f.read())
    with open(out, 'wb') as f:
        f.write(text)


if __name__ == '__main__':
    main(sys.argv)
