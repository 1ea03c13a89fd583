// The two interpreter lines, 2.7 and 3.6 and later, as one vocabulary.
//
// Everything that differs between the lines at the level of the C API is
// named here once; the rest of the module reads the same on both and holds
// no version test of its own. The words:
//  - PyText_*: the interpreter's own string type (str on both lines: a byte
//    string on 2, a character string on 3). is_text() also takes 2's
//    unicode: a string of characters as the host's URL and header code
//    accepts it.
//  - PyBytes_*: byte strings (on 2 the interpreter's aliases for str).
//  - PyInteger_*, PyNumber_ToInt: the integer type and the built-in int().
//  - compare(): ==, <=, > and >= as the line's comparison operators give them.
//  - Chars, substring(): the characters of a string, and a piece of it.
//  - is_class(): a type, or a classic class on 2.
//  - new_module(), new_class(), new_method(): the module object, the class
//    CrawlSpan (classic on 2, ordinary on 3) and its methods.
//  - eval_code(): runs compiled code in a namespace.
//  - Arguments, method_entry<>, kMethodFlags: the calling convention of the
//    methods (the vectorcall convention from 3.7, an argument tuple and a
//    keyword dictionary before).
//  - CRAWLSPAN_ENTRY_POINT: the one exported symbol.
//  - set_frame_line(): the line of a synthetic frame, where it can be set.
//  - the import names of the standard modules that the module binds under
//    their 2.7 names.
#ifndef CRAWLSPAN_HOST_COMPAT_HPP
#define CRAWLSPAN_HOST_COMPAT_HPP

#include <Python.h>
#include <frameobject.h>

#include <cctype>
#include <cstring>

#if PY_MAJOR_VERSION >= 3
#define CRAWLSPAN_PY3 1
#else
#define CRAWLSPAN_PY3 0
#endif

// The vectorcall convention for METH_FASTCALL | METH_KEYWORDS functions is
// public from 3.7.
#if PY_VERSION_HEX >= 0x03070000
#define CRAWLSPAN_FASTCALL 1
#else
#define CRAWLSPAN_FASTCALL 0
#endif

#if CRAWLSPAN_PY3
#define PyText_Check PyUnicode_Check
#define PyText_CheckExact PyUnicode_CheckExact
#define PyText_FromString PyUnicode_FromString
#define PyText_FromStringAndSize PyUnicode_FromStringAndSize
#define PyText_InternFromString PyUnicode_InternFromString
#define PyInteger_Check PyLong_Check
#define PyInteger_FromLong PyLong_FromLong
#define PyInteger_AsLong PyLong_AsLong
#define PyNumber_ToInt PyNumber_Long
#else
#define PyText_Check PyString_Check
#define PyText_CheckExact PyString_CheckExact
#define PyText_FromString PyString_FromString
#define PyText_FromStringAndSize PyString_FromStringAndSize
#define PyText_InternFromString PyString_InternFromString
#define PyInteger_Check(o) (PyInt_Check(o) || PyLong_Check(o))
#define PyInteger_FromLong PyInt_FromLong
#define PyInteger_AsLong PyInt_AsLong
#define PyNumber_ToInt PyNumber_Int
#endif

// The one exported symbol, defined with PyMODINIT_FUNC. That gives it
// default visibility from 3.9 only (the module is built with hidden
// visibility), so before 3.9 a declaration gives it first.
#if PY_VERSION_HEX >= 0x03090000
#define CRAWLSPAN_VISIBLE_ENTRY(type, symbol)
#else
#define CRAWLSPAN_VISIBLE_ENTRY(type, symbol) \
    extern "C" __attribute__((visibility("default"))) type symbol(void);
#endif
#if CRAWLSPAN_PY3
#define CRAWLSPAN_ENTRY_POINT(name)                   \
    CRAWLSPAN_VISIBLE_ENTRY(PyObject*, PyInit_##name) \
    PyMODINIT_FUNC PyInit_##name(void)
#else
#define CRAWLSPAN_ENTRY_POINT(name)           \
    CRAWLSPAN_VISIBLE_ENTRY(void, init##name) \
    PyMODINIT_FUNC init##name(void)
#endif

namespace crawlspan {

// --- integers --------------------------------------------------------------

// The value of an object of exactly the interpreter's integer type that
// fits a C long (2's int; 3's int within range); false for anything else.
inline bool exact_long(PyObject* o, long* value) {
#if CRAWLSPAN_PY3
    if (!PyLong_CheckExact(o)) return false;
    int overflow = 0;
    *value = PyLong_AsLongAndOverflow(o, &overflow);
    if (*value == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return overflow == 0;
#else
    if (!PyInt_CheckExact(o)) return false;
    *value = PyInt_AS_LONG(o);
    return true;
#endif
}

// --- strings ---------------------------------------------------------------

// A string of characters: str or unicode on 2, str on 3.
inline bool is_text(PyObject* o) {
#if CRAWLSPAN_PY3
    return PyUnicode_Check(o);
#else
    return PyString_Check(o) || PyUnicode_Check(o);
#endif
}
// A string of bytes that is not text: bytes or bytearray on 3; nothing on 2,
// whose byte string is its str.
inline bool is_byte_string(PyObject* o) {
#if CRAWLSPAN_PY3
    return PyBytes_Check(o) || PyByteArray_Check(o);
#else
    (void)o;
    return false;
#endif
}
inline bool is_exact_text(PyObject* o) {
#if CRAWLSPAN_PY3
    return PyUnicode_CheckExact(o);
#else
    return PyString_CheckExact(o) || PyUnicode_CheckExact(o);
#endif
}

// Read-only view of the characters of a string that is_text() accepts;
// valid while the string lives. A byte string's characters are its bytes.
class Chars {
public:
    explicit Chars(PyObject* s) {
#if CRAWLSPAN_PY3
#if PY_VERSION_HEX < 0x030C0000
        if (PyUnicode_READY(s) != 0) {  // only strings made by old C code
            PyErr_Clear();
            return;
        }
#endif
        kind_ = PyUnicode_KIND(s);
        data_ = PyUnicode_DATA(s);
        size_ = PyUnicode_GET_LENGTH(s);
#else
        if (PyString_Check(s)) {
            bytes_ = PyString_AS_STRING(s);
            size_ = PyString_GET_SIZE(s);
        } else {
            wide_ = PyUnicode_AS_UNICODE(s);
            size_ = PyUnicode_GET_SIZE(s);
        }
#endif
    }
    Py_ssize_t size() const { return size_; }
    unsigned long operator[](Py_ssize_t i) const {
#if CRAWLSPAN_PY3
        return PyUnicode_READ(kind_, data_, i);
#else
        return bytes_ ? Py_CHARMASK(bytes_[i]) : static_cast<unsigned long>(wide_[i]);
#endif
    }
    // The index of the first `c` (an ASCII character) in [from, to), or `to`.
    Py_ssize_t find(char c, Py_ssize_t from, Py_ssize_t to) const {
        if (from >= to) return to;
#if CRAWLSPAN_PY3
        if (kind_ == PyUnicode_1BYTE_KIND) {
            const char* base = static_cast<const char*>(data_);
            const void* hit = std::memchr(base + from, c, static_cast<size_t>(to - from));
            return hit ? static_cast<const char*>(hit) - base : to;
        }
#else
        if (bytes_) {
            const void* hit = std::memchr(bytes_ + from, c, static_cast<size_t>(to - from));
            return hit ? static_cast<const char*>(hit) - bytes_ : to;
        }
#endif
        for (Py_ssize_t i = from; i < to; ++i) {
            if ((*this)[i] == static_cast<unsigned char>(c)) return i;
        }
        return to;
    }
    // A character that the string's own strip() removes.
    bool is_space(Py_ssize_t i) const {
#if CRAWLSPAN_PY3
        return Py_UNICODE_ISSPACE(PyUnicode_READ(kind_, data_, i));
#else
        return bytes_ ? std::isspace(Py_CHARMASK(bytes_[i])) != 0 : Py_UNICODE_ISSPACE(wide_[i]);
#endif
    }

private:
    Py_ssize_t size_ = 0;
#if CRAWLSPAN_PY3
    int kind_ = PyUnicode_1BYTE_KIND;
    const void* data_ = nullptr;
#else
    const char* bytes_ = nullptr;
    const Py_UNICODE* wide_ = nullptr;
#endif
};

// s[start:end] of a string that is_text() accepts, as a new string of the
// base type (never of a subclass, and no Python code runs).
inline PyObject* substring(PyObject* s, Py_ssize_t start, Py_ssize_t end) {
#if CRAWLSPAN_PY3
    return PyUnicode_Substring(s, start, end);
#else
    if (PyString_Check(s))
        return PyString_FromStringAndSize(PyString_AS_STRING(s) + start, end - start);
    return PyUnicode_FromUnicode(PyUnicode_AS_UNICODE(s) + start, end - start);
#endif
}

// A unicode string in the file-system encoding, as bytes (a new reference).
inline PyObject* encode_fs(PyObject* u) {
#if CRAWLSPAN_PY3
    return PyUnicode_EncodeFSDefault(u);
#else
    return PyUnicode_AsEncodedString(u, Py_FileSystemDefaultEncoding, "strict");
#endif
}

// Whether `o` is an integer equal to zero, read without running any Python
// code (so an int subclass cannot answer for itself).
inline bool is_int_zero(PyObject* o) {
#if !CRAWLSPAN_PY3
    if (PyInt_Check(o)) return PyInt_AS_LONG(o) == 0;
#endif
    return PyLong_Check(o) && _PyLong_Sign(o) == 0;
}

// Whether `o` is an iterator (what a for loop uses up): 1, 0, or -1 with the
// exception set. A classic instance on 2 is one when it has a next method
// (its absence, AttributeError, is the one error that answers no).
inline int is_iterator(PyObject* o) {
#if !CRAWLSPAN_PY3
    if (PyInstance_Check(o)) {
        PyObject* next = PyObject_GetAttrString(o, "next");
        if (next != nullptr) {
            Py_DECREF(next);
            return 1;
        }
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        return 0;
    }
#endif
    return PyIter_Check(o) != 0;
}

// d[key] borrowed, or NULL: with an exception set when the lookup failed
// (on 3), without one when the key is absent. 2's PyDict_GetItem has no
// other answer; 3's would save and restore the pending exception first.
inline PyObject* dict_get(PyObject* d, PyObject* key) {
#if CRAWLSPAN_PY3
    return PyDict_GetItemWithError(d, key);
#else
    return PyDict_GetItem(d, key);
#endif
}

#if CRAWLSPAN_PY3
// A class's own attribute dictionary (a new reference).
inline PyObject* type_dict(PyObject* klass) {
#if PY_VERSION_HEX >= 0x030C0000
    return PyType_GetDict(reinterpret_cast<PyTypeObject*>(klass));
#else
    PyObject* dict = reinterpret_cast<PyTypeObject*>(klass)->tp_dict;
    Py_XINCREF(dict);
    return dict;
#endif
}
#endif

// The object a weak reference points to: 1 with a new reference in
// *target, 0 when it is gone, -1 on error.
inline int weakref_target(PyObject* ref, PyObject** target) {
#if PY_VERSION_HEX >= 0x030D0000
    return PyWeakref_GetRef(ref, target);
#else
    PyObject* o = PyWeakref_GetObject(ref);  // borrowed
    *target = nullptr;
    if (o == nullptr) return -1;
    if (o == Py_None) return 0;
    Py_INCREF(o);
    *target = o;
    return 1;
#endif
}

// Drops the traceback an exception instance carries, and those of the
// exceptions it was raised from (on 2 an exception carries none).
inline void drop_tracebacks(PyObject* exc, int depth = 0) {
#if CRAWLSPAN_PY3
    if (exc == nullptr || exc == Py_None || depth > 16) return;
    PyException_SetTraceback(exc, Py_None);
    PyObject* cause = PyException_GetCause(exc);      // new reference
    PyObject* context = PyException_GetContext(exc);  // new reference
    drop_tracebacks(cause, depth + 1);
    if (context != cause) drop_tracebacks(context, depth + 1);
    Py_XDECREF(cause);
    Py_XDECREF(context);
#else
    (void)exc;
    (void)depth;
#endif
}

// --- comparison ------------------------------------------------------------

// The comparison operators the module uses. On 2 they are read off the
// three-way comparison, as 2's operators do for the classic objects of the
// time; on 3 they are the rich comparison. Both lines take `a is b` as equal
// without asking the objects.
enum class Op { eq, le, gt, ge };

// 1 when `a op b` holds, 0 when not, -1 on error.
inline int compare(PyObject* a, PyObject* b, Op op) {
#if CRAWLSPAN_PY3
    static const int kOps[] = {Py_EQ, Py_LE, Py_GT, Py_GE};
    return PyObject_RichCompareBool(a, b, kOps[static_cast<int>(op)]);
#else
    int order = 0;
    if (PyObject_Cmp(a, b, &order) == -1) return -1;
    switch (op) {
        case Op::eq: return order == 0;
        case Op::le: return order <= 0;
        case Op::gt: return order > 0;
        case Op::ge: return order >= 0;
    }
    return -1;
#endif
}

// --- module, class, methods --------------------------------------------------

#if CRAWLSPAN_PY3
inline PyModuleDef* module_definition(const char* name, PyMethodDef* functions) {
    static PyModuleDef def = {
        PyModuleDef_HEAD_INIT, nullptr, nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr};
    def.m_name = name;
    def.m_methods = functions;
    return &def;
}
#endif

// A new module object with the given function table and no documentation
// (a new reference).
inline PyObject* new_module(const char* name, PyMethodDef* functions) {
#if CRAWLSPAN_PY3
    return PyModule_Create(module_definition(name, functions));
#else
    PyObject* module = Py_InitModule4(name, functions, nullptr, nullptr, PYTHON_API_VERSION);
    Py_XINCREF(module);  // Py_InitModule4 lends it
    return module;
#endif
}

// What the entry point hands the interpreter: nothing on 2 (the module is
// already in sys.modules), the module (or NULL) on 3.
#if CRAWLSPAN_PY3
inline PyObject* entry_result(PyObject* module) { return module; }
#else
inline void entry_result(PyObject* module) { Py_XDECREF(module); }
#endif

constexpr const char* const kBuiltinsModule = CRAWLSPAN_PY3 ? "builtins" : "__builtin__";

// The class: a classic class on 2; on 3, where there are none, an ordinary
// class made as type(name, bases, dict) makes it.
inline PyObject* new_class(PyObject* bases, PyObject* dict, PyObject* name) {
#if CRAWLSPAN_PY3
    return PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyType_Type), name, bases,
                                        dict, nullptr);
#else
    return PyClass_New(bases, dict, name);
#endif
}

// Whether `o` is a class: a type, or on 2 a classic class too (what the
// host's build_opener makes an instance of).
inline bool is_class(PyObject* o) {
#if CRAWLSPAN_PY3
    return PyType_Check(o);
#else
    return PyType_Check(o) || PyClass_Check(o);
#endif
}

// A method of `klass` made from a built-in function that takes the instance
// as its first argument: an unbound method on 2; on 3 a wrapper that binds
// the instance when read through it and gives the function itself when read
// through the class, as a function defined in the class body does.
inline PyObject* new_method(PyObject* function, PyObject* klass) {
#if CRAWLSPAN_PY3
    (void)klass;
    return PyInstanceMethod_New(function);
#else
    return PyMethod_New(function, nullptr, klass);
#endif
}

// Runs code compiled by Py_CompileString with `globals` as its namespace: the
// result (a new reference), or NULL with the exception set.
inline PyObject* eval_code(PyObject* code, PyObject* globals) {
#if CRAWLSPAN_PY3
    return PyEval_EvalCode(code, globals, globals);
#else
    return PyEval_EvalCode(reinterpret_cast<PyCodeObject*>(code), globals, globals);
#endif
}

// The arguments of one method call, self first. From 3.7 the call hands over
// a vector of positional values followed by the keyword values, and a tuple
// with the keyword names; before, a tuple and a keyword dictionary.
struct Arguments {
    PyObject* const* items;  // the positional arguments (borrowed)
    Py_ssize_t count;        // how many of them
    PyObject* kwnames;       // vectorcall: names of the values after `count`, or NULL
    PyObject* tuple;         // tuple convention: the argument tuple
    PyObject* kwargs;        // tuple convention: the keyword dictionary, or NULL
};

#if CRAWLSPAN_FASTCALL
constexpr int kMethodFlags = METH_FASTCALL | METH_KEYWORDS;

template <PyObject* (*Body)(const Arguments&)>
PyObject* method_entry(PyObject* /*no self*/, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
    return Body(Arguments{args, nargs, kwnames, nullptr, nullptr});
}
#else
constexpr int kMethodFlags = METH_VARARGS | METH_KEYWORDS;

template <PyObject* (*Body)(const Arguments&)>
PyObject* method_entry(PyObject* /*no self*/, PyObject* args, PyObject* kwargs) {
    return Body(Arguments{reinterpret_cast<PyTupleObject*>(args)->ob_item, PyTuple_GET_SIZE(args),
                          nullptr, args, kwargs});
}
#endif

// The function slot of a method record. Functions of either convention take
// more arguments than the slot's type names; the interpreter calls them by
// the record's flags.
template <class F>
PyCFunction as_cfunction(F f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// Whether the interpreter reads a built-in function's signature off the head
// of its docstring ("Name($self, a)", a line "--", an empty line), as
// __text_signature__: from 3.4. On 2 the signature stays a line of the
// docstring.
constexpr bool kTextSignatures = CRAWLSPAN_PY3;

// --- calls ---------------------------------------------------------------------

// callable(args...) and o.name(args...) with positional arguments: through
// the vectorcall protocol where it is public (3.9), which needs no argument
// tuple; else through the variadic calls.
template <class... Args>
PyObject* call_positional(PyObject* callable, Args... args) {
#if PY_VERSION_HEX >= 0x03090000
    PyObject* vector[] = {nullptr, args...};  // the first slot is the callee's to use
    return PyObject_Vectorcall(callable, vector + 1,
                               sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
#else
    return PyObject_CallFunctionObjArgs(callable, args..., nullptr);
#endif
}
template <class... Args>
PyObject* call_method_positional(PyObject* o, PyObject* name, Args... args) {
#if PY_VERSION_HEX >= 0x03090000
    // The slot before the arguments is the callee's to use, as the flag says.
    PyObject* vector[] = {nullptr, o, args...};
    return PyObject_VectorcallMethod(
        name, vector + 1, (sizeof...(Args) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
#else
    return PyObject_CallMethodObjArgs(o, name, args..., nullptr);
#endif
}

// --- traceback frames --------------------------------------------------------

// The line shown for a synthetic frame. From 3.11 the frame is opaque and
// the line comes from the code object alone.
inline void set_frame_line(PyFrameObject* frame, int line) {
#if PY_VERSION_HEX < 0x030B0000
    frame->f_lineno = line;
#else
    (void)frame;
    (void)line;
#endif
}

// A static type object whose slots are filled when it is made ready: the
// head is the interpreter's own initialiser, which differs between lines.
// clang-format off
#define CRAWLSPAN_STATIC_TYPE(variable)                              \
    _Pragma("GCC diagnostic push")                                    \
    _Pragma("GCC diagnostic ignored \"-Wmissing-field-initializers\"") \
    PyTypeObject variable = {PyVarObject_HEAD_INIT(nullptr, 0)};      \
    _Pragma("GCC diagnostic pop")
// clang-format on

// --- the standard modules ------------------------------------------------------

// Where the modules that the module binds under their 2.7 names live.
constexpr const char* const kCookielibModule = CRAWLSPAN_PY3 ? "http.cookiejar" : "cookielib";
constexpr const char* const kUrllib2Module = CRAWLSPAN_PY3 ? "urllib.request" : "urllib2";
constexpr const char* const kUrllibModule = CRAWLSPAN_PY3 ? "urllib.parse" : "urllib";
constexpr const char* const kHttplibModule = CRAWLSPAN_PY3 ? "http.client" : "httplib";
// The in-memory byte stream that GzipDeflate reads through.
constexpr const char* const kMemoryStreamModule = CRAWLSPAN_PY3 ? "io" : "StringIO";

}  // namespace crawlspan

#endif
