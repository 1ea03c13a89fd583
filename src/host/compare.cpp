// Equality as the interpreter's == gives it, and the debug test.
#include <Python.h>

#include "host.hpp"

namespace crawlspan {

int equals(PyObject* a, PyObject* b) { return compare(a, b, Op::eq); }

int equals_text(PyObject* a, Text t) { return equals(a, text(t)); }

int debug_on(PyObject* self) {
    Ref flag = get_attr(self, Name::wDebug);
    if (!flag) return -1;
    // The two flags construction sets compare as bools always do.
    if (flag.get() == Py_True) return 1;
    if (flag.get() == Py_False) return 0;
    return equals(flag.get(), Py_True);
}

}  // namespace crawlspan
