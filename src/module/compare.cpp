// Comparison, the debug test and string building.
#include "module.hpp"

namespace crawlspan {

bool compare(PyObject* a, PyObject* b, int* result) {
    return PyObject_Cmp(a, b, result) != -1;
}

int equals(PyObject* a, PyObject* b) {
    int result = 0;
    if (!compare(a, b, &result)) return -1;
    return result == 0 ? 1 : 0;
}

int equals_text(PyObject* a, const char* s) {
    Ref t = text(s);
    if (!t) return -1;
    return equals(a, t.get());
}

int debug_on(PyObject* self) {
    Ref flag = get_attr(self, Name::wDebug);
    if (!flag) return -1;
    return equals(flag.get(), Py_True);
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

Ref as_bytes(PyObject* o) {
    if (PyString_Check(o)) return Ref::owning(o);
    if (PyUnicode_Check(o)) return Ref::consuming(PyUnicode_AsUTF8String(o));
    Ref s = Ref::consuming(PyObject_Str(o));
    if (s && !PyString_Check(s.get())) return as_bytes(s.get());
    return s;
}

Ref console_piece(PyObject* o) {
    if (PyUnicode_Check(o)) return Ref::consuming(PyUnicode_AsUTF8String(o));
    return Ref::owning(o);
}

}  // namespace crawlspan
