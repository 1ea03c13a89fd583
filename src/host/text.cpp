// String building: concatenation, and the forms in which a value goes into
// a debug line or the page log.
#include <Python.h>

#include "host.hpp"

namespace crawlspan {

bool ascii_equals(const Chars& s, Py_ssize_t from, Py_ssize_t to, const char* ascii,
                  Letters letters) {
    if (from < 0 || to < from || to > s.size()) return false;
    Py_ssize_t i = 0;
    for (; from + i < to; ++i) {
        if (ascii[i] == '\0') return false;
        unsigned long c = s[from + i];
        if (letters == Letters::any_case && c >= 'A' && c <= 'Z') c += 'a' - 'A';
        if (c != static_cast<unsigned char>(ascii[i])) return false;
    }
    return ascii[i] == '\0';
}

bool ascii_equals(PyObject* o, const char* ascii, Letters letters) {
    if (o == nullptr || !is_text(o)) return false;
    Chars chars(o);
    return ascii_equals(chars, 0, chars.size(), ascii, letters);
}

Ref concat(std::initializer_list<PyObject*> pieces) {
    Ref acc;
    for (PyObject* piece : pieces) {
        if (!acc) {
            acc = Ref::owning(piece);
            continue;
        }
        acc = Ref::consuming(PyNumber_Add(acc.get(), piece));
        if (!acc) return acc;
    }
    return acc;
}

#if CRAWLSPAN_PY3

namespace {

// The bytes of a bytes-like object decoded from UTF-8, invalid bytes as
// backslash escapes: 1 with the text in *decoded, 0 when `o` offers no plain
// run of bytes, -1 on error (set).
int decoded_buffer(PyObject* o, Ref* decoded) {
    if (!PyObject_CheckBuffer(o)) return 0;
    Py_buffer view;
    if (PyObject_GetBuffer(o, &view, PyBUF_SIMPLE) != 0) {
        // Not a plain run of bytes: shown as its str().
        return clear_expected_error() ? 0 : -1;
    }
    *decoded = Ref::consuming(
        PyUnicode_DecodeUTF8(static_cast<const char*>(view.buf), view.len, "backslashreplace"));
    PyBuffer_Release(&view);
    return *decoded ? 1 : -1;
}

// `o` as text: its bytes decoded, or else its str().
Ref decoded_or_str(PyObject* o) {
    Ref decoded;
    int found = decoded_buffer(o, &decoded);
    if (found != 0) return decoded;
    return Ref::consuming(PyObject_Str(o));
}

}  // namespace

Ref as_bytes(PyObject* o) {
    if (PyBytes_Check(o)) return Ref::owning(o);
    // Lone surrogates are written as 2's UTF-8 encoder writes them.
    if (PyUnicode_Check(o))
        return Ref::consuming(PyUnicode_AsEncodedString(o, "utf-8", "surrogatepass"));
    if (PyObject_CheckBuffer(o)) {
        Ref whole = Ref::consuming(PyBytes_FromObject(o));
        if (whole) return whole;
        // A buffer that does not give its bytes: its str().
        if (!clear_expected_error()) return whole;
    }
    Ref s = Ref::consuming(PyObject_Str(o));
    if (!s) return s;
    return as_bytes(s.get());
}

Ref shown(PyObject* o) {
    if (PyUnicode_Check(o)) return Ref::owning(o);
    return decoded_or_str(o);
}

Ref shown_str(PyObject* o) {
    if (PyUnicode_CheckExact(o)) return Ref::owning(o);
    return decoded_or_str(o);
}

Ref trace_piece(PyObject* o) { return Ref::owning(o); }

#else

Ref as_bytes(PyObject* o) {
    if (PyString_Check(o)) return Ref::owning(o);
    if (PyUnicode_Check(o)) return Ref::consuming(PyUnicode_AsUTF8String(o));
    Ref s = Ref::consuming(PyObject_Str(o));
    if (s && !PyString_Check(s.get())) return as_bytes(s.get());
    return s;
}

Ref shown(PyObject* o) { return as_bytes(o); }

Ref shown_str(PyObject* o) {
    if (PyUnicode_Check(o)) return Ref::consuming(PyUnicode_AsUTF8String(o));
    return Ref::consuming(PyObject_Str(o));
}

Ref trace_piece(PyObject* o) {
    if (PyUnicode_Check(o)) return Ref::consuming(PyUnicode_AsUTF8String(o));
    return Ref::owning(o);
}

#endif

}  // namespace crawlspan
