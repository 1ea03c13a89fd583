// Console lines, written to the current sys.stdout the way the line's own
// print writes one item and a line end.
#include <Python.h>

#include <cctype>

#include "host.hpp"

namespace crawlspan {

namespace {

// sys.stdout with a reference held while writing, or empty with
// RuntimeError("lost sys.stdout").
Ref stdout_file() {
    PyObject* out = PySys_GetObject(const_cast<char*>("stdout"));  // borrowed
    if (out == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "lost sys.stdout");
        return Ref();
    }
    return Ref::owning(out);
}

#if !CRAWLSPAN_PY3
// Whether the print statement leaves softspace set after writing `item`.
bool keeps_softspace(PyObject* item) {
    if (PyString_Check(item)) {
        const char* s = PyString_AS_STRING(item);
        Py_ssize_t len = PyString_GET_SIZE(item);
        return len == 0 || !std::isspace(Py_CHARMASK(s[len - 1])) || s[len - 1] == ' ';
    }
    if (PyUnicode_Check(item)) {
        const Py_UNICODE* s = PyUnicode_AS_UNICODE(item);
        Py_ssize_t len = PyUnicode_GET_SIZE(item);
        return len == 0 || !Py_UNICODE_ISSPACE(s[len - 1]) || s[len - 1] == ' ';
    }
    return true;
}
#endif

}  // namespace

#if CRAWLSPAN_PY3

namespace {

// The item's str written to `out`. A character that the console's encoding
// cannot write is written as a backslash escape, as the interpreter's own
// error output does, so that no trace line can make a call fail.
bool write_item(PyObject* item, PyObject* out) {
    if (PyFile_WriteObject(item, out, Py_PRINT_RAW) == 0) return true;
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return false;
    PendingError failure;
    Ref encoding = Ref::consuming(PyObject_GetAttrString(out, "encoding"));
    const char* codec =
        encoding && PyUnicode_Check(encoding.get()) ? PyUnicode_AsUTF8(encoding.get()) : nullptr;
    Ref line = codec ? Ref::consuming(PyObject_Str(item)) : Ref();
    Ref escaped =
        line ? Ref::consuming(PyUnicode_AsEncodedString(line.get(), codec, "backslashreplace"))
             : Ref();
    Ref shown = escaped
                    ? Ref::consuming(PyUnicode_FromEncodedObject(escaped.get(), codec, "strict"))
                    : Ref();
    if (!shown) {
        // The console's own refusal is what the caller sees, unless the
        // escaping was stopped by what must reach the caller.
        if (clear_expected_error()) failure.restore();
        return false;
    }
    return PyFile_WriteObject(shown.get(), out, Py_PRINT_RAW) == 0;
}

}  // namespace

// As print(item): the item's str, then "\n", to sys.stdout as it is when the
// call starts; a sys.stdout of None writes nothing.
bool print_line(PyObject* item) {
    Ref out = stdout_file();
    if (!out) return false;
    if (out.get() == Py_None) return true;
    return write_item(item, out.get()) && PyFile_WriteString("\n", out.get()) == 0;
}

#else

// As the statement `print item`: a space first when sys.stdout's softspace
// is set, the item, then "\n".
bool print_line(PyObject* item) {
    {
        Ref out = stdout_file();
        if (!out) return false;
        if (PyFile_SoftSpace(out.get(), 0) && PyFile_WriteString(" ", out.get()) != 0) return false;
        if (PyFile_WriteObject(item, out.get(), Py_PRINT_RAW) != 0) return false;
        if (keeps_softspace(item)) PyFile_SoftSpace(out.get(), 1);
    }
    // The line end looks sys.stdout up afresh, as the print statement does.
    Ref out = stdout_file();
    if (!out) return false;
    if (PyFile_WriteString("\n", out.get()) != 0) return false;
    PyFile_SoftSpace(out.get(), 0);
    return true;
}

#endif

}  // namespace crawlspan
