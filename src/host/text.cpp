// String building: concatenation, and the forms in which a value goes into
// a debug line or the page log.
#include <Python.h>

#include "host.hpp"

namespace crawlspan {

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
// backslash escapes; empty without an exception when `o` offers no buffer.
Ref decoded_buffer(PyObject* o) {
    if (!PyObject_CheckBuffer(o)) return Ref();
    Py_buffer view;
    if (PyObject_GetBuffer(o, &view, PyBUF_SIMPLE) != 0) {
        PyErr_Clear();  // not a plain run of bytes: shown as its str()
        return Ref();
    }
    Ref decoded = Ref::consuming(
        PyUnicode_DecodeUTF8(static_cast<const char*>(view.buf), view.len, "backslashreplace"));
    PyBuffer_Release(&view);
    return decoded;
}

}  // namespace

Ref as_bytes(PyObject* o) {
    if (PyBytes_Check(o)) return Ref::owning(o);
    // Lone surrogates are written as 2's UTF-8 encoder writes them.
    if (PyUnicode_Check(o)) return Ref::consuming(PyUnicode_AsEncodedString(o, "utf-8", "surrogatepass"));
    if (PyObject_CheckBuffer(o)) {
        Ref whole = Ref::consuming(PyBytes_FromObject(o));
        if (whole) return whole;
        PyErr_Clear();  // a buffer that does not give its bytes: its str()
    }
    Ref s = Ref::consuming(PyObject_Str(o));
    if (!s) return s;
    return as_bytes(s.get());
}

Ref shown(PyObject* o) {
    if (PyUnicode_Check(o)) return Ref::owning(o);
    Ref decoded = decoded_buffer(o);
    if (decoded || PyErr_Occurred()) return decoded;
    return Ref::consuming(PyObject_Str(o));
}

Ref shown_str(PyObject* o) {
    if (PyUnicode_CheckExact(o)) return Ref::owning(o);
    Ref decoded = decoded_buffer(o);
    if (decoded || PyErr_Occurred()) return decoded;
    return Ref::consuming(PyObject_Str(o));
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
