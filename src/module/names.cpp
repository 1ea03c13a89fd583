// Interned names, and the lookup of module-level and built-in names at the
// moment of use: nothing the calling program may rebind is cached here.
#include "module.hpp"

namespace crawlspan {

namespace {

const char* const kNameText[] = {
#define CRAWLSPAN_NAME_TEXT(n) #n,
    CRAWLSPAN_NAMES(CRAWLSPAN_NAME_TEXT)
#undef CRAWLSPAN_NAME_TEXT
};

PyObject* g_names[static_cast<int>(Name::count_)];
PyObject* g_module = nullptr;

Ref name_error(Name n) {
    PyErr_SetObject(PyExc_NameError, name(n));
    return Ref();
}

}  // namespace

PyObject* name(Name n) { return g_names[static_cast<int>(n)]; }

bool init_names() {
    for (int i = 0; i < static_cast<int>(Name::count_); ++i) {
        if (g_names[i] == nullptr) {
            g_names[i] = PyString_InternFromString(kNameText[i]);
            if (g_names[i] == nullptr) return false;
        }
    }
    return true;
}

void set_module(PyObject* module) {
    Py_INCREF(module);
    g_module = module;
}

PyObject* module_dict() { return g_module ? PyModule_GetDict(g_module) : nullptr; }

Ref module_name(Name n) {
    PyObject* found = PyDict_GetItem(module_dict(), name(n));  // borrowed
    if (found == nullptr) return name_error(n);
    return Ref::owning(found);
}

Ref builtin_name(Name n) {
    PyObject* builtins = PyDict_GetItem(module_dict(), name(Name::__builtins__));  // borrowed
    if (builtins == nullptr) return name_error(n);
    PyObject* found = nullptr;
    if (PyModule_Check(builtins)) {
        found = PyDict_GetItem(PyModule_GetDict(builtins), name(n));  // borrowed
    } else if (PyDict_Check(builtins)) {
        found = PyDict_GetItem(builtins, name(n));  // borrowed
    }
    if (found == nullptr) return name_error(n);
    return Ref::owning(found);
}

Ref module_attr(Name mod, Name attr) {
    Ref m = module_name(mod);
    if (!m) return m;
    return get_attr(m.get(), attr);
}

Ref get_attr(PyObject* o, Name n) { return Ref::consuming(PyObject_GetAttr(o, name(n))); }

bool set_attr(PyObject* o, Name n, PyObject* value) {
    return PyObject_SetAttr(o, name(n), value) == 0;
}

Ref import_module(const char* module_name) {
    // As the import statement does it: the built-in __import__ with the
    // module's globals and no from-list.
    Ref importer = builtin_name(Name::__import__);
    if (!importer) return importer;
    Ref module_text = text(module_name);
    if (!module_text) return module_text;
    return call(importer.get(), module_text.get(), module_dict(), Py_None, Py_None);
}

Ref item(PyObject* o, long index) {
    Ref key = integer(index);
    if (!key) return key;
    return Ref::consuming(PyObject_GetItem(o, key.get()));
}

Ref text(const char* s) { return Ref::consuming(PyString_FromString(s)); }

Ref integer(long v) { return Ref::consuming(PyInt_FromLong(v)); }

}  // namespace crawlspan
