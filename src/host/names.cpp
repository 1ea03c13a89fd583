// Interned names, constant strings, and the lookup of module-level and
// built-in names at the moment of use: nothing the calling program may
// rebind is cached here.
#include <Python.h>

#include <cstring>

#include "host.hpp"

namespace crawlspan {

namespace {

PyObject* g_module = nullptr;
// The interpreter's own range, as it was at load.
PyObject* g_builtin_range = nullptr;

Ref name_error(PyObject* name) {
    PyErr_SetObject(PyExc_NameError, name);
    return Ref();
}

}  // namespace

bool make_word_objects(WordKind kind, const char* const* literals, PyObject** out, int count) {
    for (int i = 0; i < count; ++i) {
        if (out[i] != nullptr) continue;
        switch (kind) {
            case WordKind::name: out[i] = PyText_InternFromString(literals[i]); break;
            case WordKind::text: out[i] = PyText_FromString(literals[i]); break;
            case WordKind::bytes: out[i] = PyBytes_FromString(literals[i]); break;
        }
        if (out[i] == nullptr) return false;
    }
    return true;
}

bool init_host() {
    if (!make_words<Name>() || !make_words<Text>()) return false;
    if (g_builtin_range == nullptr) {
        PyObject* builtins = PyImport_AddModule(kBuiltinsModule);  // borrowed
        PyObject* range = builtins ? PyDict_GetItem(PyModule_GetDict(builtins), word(Name::range))
                                   : nullptr;  // borrowed
        if (range == nullptr) {
            if (!PyErr_Occurred()) PyErr_SetObject(PyExc_NameError, word(Name::range));
            return false;
        }
        Py_INCREF(range);
        g_builtin_range = range;  // kept for the process
    }
    return init_class_slots();
}

bool is_builtin_range(PyObject* o) { return o == g_builtin_range; }

void set_module(PyObject* module) {
    Py_INCREF(module);
    g_module = module;
}

PyObject* module_dict() { return g_module ? PyModule_GetDict(g_module) : nullptr; }

Ref module_name_of(PyObject* name) {
    PyObject* found = dict_get(module_dict(), name);  // borrowed
    if (found == nullptr) return PyErr_Occurred() ? Ref() : name_error(name);
    return Ref::owning(found);
}

Ref builtin_name(Name n) {
    PyObject* builtins = dict_get(module_dict(), word(Name::__builtins__));  // borrowed
    if (builtins == nullptr) return PyErr_Occurred() ? Ref() : name_error(word(n));
    PyObject* found = nullptr;
    if (PyModule_Check(builtins)) {
        found = dict_get(PyModule_GetDict(builtins), word(n));  // borrowed
    } else if (PyDict_Check(builtins)) {
        found = dict_get(builtins, word(n));  // borrowed
    }
    if (found == nullptr) return PyErr_Occurred() ? Ref() : name_error(word(n));
    return Ref::owning(found);
}

Ref get_attr_of(PyObject* o, PyObject* name) { return Ref::consuming(PyObject_GetAttr(o, name)); }

bool set_attr_of(PyObject* o, PyObject* name, PyObject* value) {
    return PyObject_SetAttr(o, name, value) == 0;
}

int optional_attr_of(PyObject* o, PyObject* name, Ref* value) {
    *value = get_attr_of(o, name);
    if (*value) return 1;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return 0;
}

Ref submodule(Ref package, const char* dotted_name) {
    for (const char* dot = std::strchr(dotted_name, '.'); package && dot != nullptr;
         dot = std::strchr(dot + 1, '.')) {
        const char* end = std::strchr(dot + 1, '.');
        Ref part = Ref::consuming(end ? PyText_FromStringAndSize(dot + 1, end - dot - 1)
                                      : PyText_FromString(dot + 1));
        if (!part) return part;
        package = Ref::consuming(PyObject_GetAttr(package.get(), part.get()));
    }
    return package;
}

Ref import_module(const char* module_name) {
    // As the import statement does it: the built-in __import__ with the
    // module's globals and no from-list.
    Ref importer = builtin_name(Name::__import__);
    if (!importer) return importer;
    Ref module_text = new_text(module_name);
    if (!module_text) return module_text;
    return submodule(call(importer.get(), module_text.get(), module_dict(), Py_None, Py_None),
                     module_name);
}

Ref take_exception() {
    PendingError raised;
    Ref value = Ref::owning(raised.type() ? raised.value() : nullptr);
    if (!value) {
        PyErr_Clear();
        return Ref::owning(Py_None);
    }
    drop_tracebacks(value.get());
    return value;
}

bool as_long(PyObject* o, long* value) {
    *value = PyInteger_AsLong(o);
    return *value != -1 || !PyErr_Occurred();
}

bool as_double(PyObject* o, double* value) {
    *value = PyFloat_AsDouble(o);
    return *value != -1.0 || !PyErr_Occurred();
}

int next_item(PyObject* iterator, Ref* item) {
    *item = Ref::consuming(PyIter_Next(iterator));
    if (*item) return 1;
    return PyErr_Occurred() ? -1 : 0;  // PyIter_Next ends without an exception
}

Ref item(PyObject* o, long index) {
    Ref key = integer(index);
    if (!key) return key;
    return Ref::consuming(PyObject_GetItem(o, key.get()));
}

Ref new_text(const char* s) { return Ref::consuming(PyText_FromString(s)); }

Ref integer(long v) { return Ref::consuming(PyInteger_FromLong(v)); }

}  // namespace crawlspan
