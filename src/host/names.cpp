// Interned names, constant strings, and the lookup of module-level and
// built-in names at the moment of use: nothing the calling program may
// rebind is cached here.
#include <Python.h>

#include <cstring>

#include "host.hpp"

namespace crawlspan {

namespace {

const char* const kNameText[] = {
#define CRAWLSPAN_NAME_TEXT(n) #n,
    CRAWLSPAN_NAMES(CRAWLSPAN_NAME_TEXT)
#undef CRAWLSPAN_NAME_TEXT
};
const char* const kTextLiteral[] = {
#define CRAWLSPAN_TEXT_LITERAL(id, literal) literal,
    CRAWLSPAN_TEXTS(CRAWLSPAN_TEXT_LITERAL)
#undef CRAWLSPAN_TEXT_LITERAL
};
const char* const kBytesLiteral[] = {
#define CRAWLSPAN_BYTES_LITERAL(id, literal) literal,
    CRAWLSPAN_BYTES(CRAWLSPAN_BYTES_LITERAL)
#undef CRAWLSPAN_BYTES_LITERAL
};

PyObject* g_names[static_cast<int>(Name::count_)];
PyObject* g_texts[static_cast<int>(Text::count_)];
PyObject* g_bytes[static_cast<int>(Bytes::count_)];
PyObject* g_module = nullptr;
// The interpreter's own range, as it was at load.
PyObject* g_builtin_range = nullptr;

Ref name_error(Name n) {
    PyErr_SetObject(PyExc_NameError, name(n));
    return Ref();
}

}  // namespace

PyObject* name(Name n) { return g_names[static_cast<int>(n)]; }
PyObject* text(Text t) { return g_texts[static_cast<int>(t)]; }
PyObject* bytes(Bytes b) { return g_bytes[static_cast<int>(b)]; }

bool make_texts(const char* const* literals, PyObject** out, int count) {
    for (int i = 0; i < count; ++i) {
        if (out[i] == nullptr) {
            out[i] = PyText_FromString(literals[i]);
            if (out[i] == nullptr) return false;
        }
    }
    return true;
}

bool init_host() {
    for (int i = 0; i < static_cast<int>(Name::count_); ++i) {
        if (g_names[i] == nullptr) {
            g_names[i] = PyText_InternFromString(kNameText[i]);
            if (g_names[i] == nullptr) return false;
        }
    }
    if (!make_texts(kTextLiteral, g_texts, static_cast<int>(Text::count_))) return false;
    for (int i = 0; i < static_cast<int>(Bytes::count_); ++i) {
        if (g_bytes[i] == nullptr) {
            g_bytes[i] = PyBytes_FromString(kBytesLiteral[i]);
            if (g_bytes[i] == nullptr) return false;
        }
    }
    if (g_builtin_range == nullptr) {
        PyObject* builtins = PyImport_AddModule(kBuiltinsModule);  // borrowed
        PyObject* range = builtins ? PyDict_GetItem(PyModule_GetDict(builtins), name(Name::range))
                                   : nullptr;  // borrowed
        if (range == nullptr) {
            if (!PyErr_Occurred()) PyErr_SetObject(PyExc_NameError, name(Name::range));
            return false;
        }
        Py_INCREF(range);
        g_builtin_range = range;  // kept for the process
    }
    return true;
}

bool is_builtin_range(PyObject* o) { return o == g_builtin_range; }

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

Ref submodule(Ref package, const char* dotted_name) {
    for (const char* dot = std::strchr(dotted_name, '.'); package && dot != nullptr;
         dot = std::strchr(dot + 1, '.')) {
        const char* end = std::strchr(dot + 1, '.');
        Ref part = Ref::consuming(
            end ? PyText_FromStringAndSize(dot + 1, end - dot - 1) : PyText_FromString(dot + 1));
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

Ref item(PyObject* o, long index) {
    Ref key = integer(index);
    if (!key) return key;
    return Ref::consuming(PyObject_GetItem(o, key.get()));
}

Ref new_text(const char* s) { return Ref::consuming(PyText_FromString(s)); }

Ref integer(long v) { return Ref::consuming(PyInteger_FromLong(v)); }

}  // namespace crawlspan
