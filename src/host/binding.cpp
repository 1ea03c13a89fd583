// Argument binding: by position or by keyword, as the interpreter's
// keyword-aware parser binds them.
//
// A call whose arguments plainly fit (no more than the parameters, each
// keyword naming a parameter not given by position, every required one
// given) is bound here directly from the interpreter's argument vector. Any
// other call goes to the parser itself, PyArg_ParseTupleAndKeywords, which
// binds what it accepts and raises its own TypeError for the rest, so the
// messages are the line's own.
#include <Python.h>

#include "host.hpp"

namespace crawlspan {

namespace {

#if CRAWLSPAN_FASTCALL
// The parameter that the keyword `key` names, or -1.
int parameter_of(const Signature& sig, PyObject* key) {
    for (int i = 0; i < sig.params; ++i) {
        if (sig.names[i] == key) return i;
    }
    for (int i = 0; i < sig.params; ++i) {
        if (PyUnicode_CompareWithASCIIString(key, sig.keywords[i]) == 0) return i;
    }
    return -1;
}
#endif

// The direct binding; false (with no exception) for a call it leaves to
// the parser.
bool bind_directly(const Arguments& a, const Signature& sig, PyObject** bound) {
    if (a.count > sig.params) return false;
    unsigned given = 0;
    for (Py_ssize_t i = 0; i < a.count; ++i) {
        bound[i] = a.items[i];
        given |= 1u << i;
    }
#if CRAWLSPAN_FASTCALL
    if (a.kwnames != nullptr) {
        Py_ssize_t keywords = PyTuple_GET_SIZE(a.kwnames);
        for (Py_ssize_t k = 0; k < keywords; ++k) {
            PyObject* key = PyTuple_GET_ITEM(a.kwnames, k);  // borrowed
            if (!PyUnicode_CheckExact(key)) return false;
            int i = parameter_of(sig, key);
            if (i < 0 || (given & (1u << i))) return false;
            bound[i] = a.items[a.count + k];
            given |= 1u << i;
        }
    }
#else
    if (a.kwargs != nullptr && PyDict_Size(a.kwargs) != 0) return false;
#endif
    const unsigned required = (1u << sig.required) - 1;
    return (given & required) == required;
}

// The parser's binding, over a tuple and a dictionary.
bool parse(PyObject* tuple, PyObject* kwargs, const Signature& sig, PyObject** bound) {
    static_assert(kMaxParams == 6, "the parser call names six slots");
    return PyArg_ParseTupleAndKeywords(tuple, kwargs, sig.format, const_cast<char**>(sig.keywords),
                                       &bound[0], &bound[1], &bound[2], &bound[3], &bound[4],
                                       &bound[5]) != 0;
}

}  // namespace

bool init_signature(Signature* sig, const Param* params, int count) {
    if (count + 1 > kMaxParams) {
        PyErr_SetString(PyExc_SystemError, "too many parameters");
        return false;
    }
    static PyObject* zero = nullptr;  // the integer 0, kept for the process
    if (zero == nullptr && (zero = PyInteger_FromLong(0)) == nullptr) return false;
    sig->params = count + 1;
    sig->required = 1;
    sig->keywords[0] = "self";
    sig->defaults[0] = nullptr;
    char* format = sig->format;
    *format++ = 'O';
    for (int i = 0; i < count; ++i) {
        const Param& p = params[i];
        PyObject* value = nullptr;  // borrowed
        switch (p.absent) {
            case Default::required: break;
            case Default::empty_text: value = word(Text::empty); break;
            case Default::none: value = Py_None; break;
            case Default::zero: value = zero; break;
            case Default::true_value: value = Py_True; break;
        }
        if (value == nullptr && sig->required != i + 1) {
            PyErr_SetString(PyExc_SystemError, "a required parameter after an optional one");
            return false;
        }
        if (value == nullptr) {
            ++sig->required;
        } else if (sig->required == i + 1) {
            *format++ = '|';
        }
        *format++ = 'O';
        sig->keywords[i + 1] = p.name;
        sig->defaults[i + 1] = value;
    }
    *format = '\0';
    sig->keywords[count + 1] = nullptr;
    for (int i = 0; i < sig->params; ++i) {
        sig->names[i] = PyText_InternFromString(sig->keywords[i]);  // kept for the process
        if (sig->names[i] == nullptr) return false;
    }
    return true;
}

bool bind_arguments(const Arguments& a, const Signature& sig, PyObject** bound, Ref* held) {
#if CRAWLSPAN_FASTCALL
    const bool positional = a.kwnames == nullptr;
#else
    const bool positional = a.kwargs == nullptr || PyDict_Size(a.kwargs) == 0;
#endif
    if (positional && a.count >= sig.required && a.count <= sig.params) {
        // By position alone: the caller's argument vector (or tuple) holds
        // the values for the whole call, and the defaults live as long as
        // the process.
        for (Py_ssize_t i = 0; i < a.count; ++i) bound[i] = a.items[i];
        for (int i = static_cast<int>(a.count); i < sig.params; ++i) bound[i] = sig.defaults[i];
        return true;
    }
    PyObject* slots[kMaxParams] = {};
    for (int i = 0; i < sig.params; ++i) bound[i] = sig.defaults[i];
    for (int i = 0; i < kMaxParams; ++i) slots[i] = bound[i];
    bool ok = bind_directly(a, sig, slots);
    // The parser's tuple and dictionary lend the values: they stay until the
    // values are held.
    Ref tuple, kwargs;
    if (!ok) {
        for (int i = 0; i < kMaxParams; ++i) slots[i] = bound[i];
#if CRAWLSPAN_FASTCALL
        tuple = Ref::consuming(PyTuple_New(a.count));
        if (!tuple) return false;
        for (Py_ssize_t i = 0; i < a.count; ++i) {
            Py_INCREF(a.items[i]);
            PyTuple_SET_ITEM(tuple.get(), i, a.items[i]);  // steals the reference
        }
        if (a.kwnames != nullptr) {
            kwargs = Ref::consuming(PyDict_New());
            if (!kwargs) return false;
            for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(a.kwnames); ++k) {
                if (PyDict_SetItem(kwargs.get(), PyTuple_GET_ITEM(a.kwnames, k),
                                   a.items[a.count + k]) != 0)
                    return false;
            }
        }
        ok = parse(tuple.get(), kwargs.get(), sig, slots);
#else
        ok = parse(a.tuple, a.kwargs, sig, slots);
#endif
        if (!ok) return false;
    }
    for (int i = 0; i < sig.params; ++i) {
        bound[i] = slots[i];
        held[i] = Ref::owning(slots[i]);
    }
    return true;
}

}  // namespace crawlspan
