// What the module frame offers the rest of the module: interned names,
// module-level and built-in name lookup, calls, comparison, console output,
// traceback entries, and the method table.
#ifndef CRAWLSPAN_MODULE_MODULE_HPP
#define CRAWLSPAN_MODULE_MODULE_HPP

#include <initializer_list>

#include "refs.hpp"

namespace crawlspan {

// Every attribute or module-level name the module uses, interned once at load.
#define CRAWLSPAN_NAMES(X)                                                     \
    X(__builtins__) X(__import__) X(BRIMBLE_MODULE_VERSION)                    \
    X(CRAWLSPAN_DEFAULT_HEADER) X(CrawlSpan) X(currentPage)                    \
    X(cookielib) X(re) X(urllib2) X(urllib) X(os) X(string) X(socket) X(time)  \
    X(sys) X(httplib)                                                          \
    X(range) X(round) X(AttributeError)                                        \
    X(proxy_support) X(HeaderData) X(cookiejar) X(opener) X(HTTPresp)          \
    X(NumOfAttempts) X(UseProxy) X(wDebug)                                     \
    X(LWPCookieJar) X(HTTPCookieProcessor) X(build_opener) X(install_opener)   \
    X(ProxyHandler) X(HTTPHandler) X(Request) X(HTTPError) X(URLError)         \
    X(HTTPException) X(InvalidURL) X(error) X(setdefaulttimeout) X(argv)       \
    X(name) X(split)                                                           \
    X(urlencode) X(open) X(read) X(headers) X(get) X(geturl) X(getcwd) X(path) \
    X(join) X(exists) X(mkdir) X(write) X(close) X(StringIO) X(GzipFile)       \
    X(fileobj) X(decompress) X(MAX_WBITS)                                      \
    X(strip) X(lower)                                                          \
    X(ImportCookies) X(GzipDeflate) X(LogSource) X(GetCurrPage)                \
    X(HTTPRedirectHandler) X(redirect_request) X(crawlspan_automatic_referer)  \
    X(CertificateError)

enum class Name : int {
#define CRAWLSPAN_NAME_ENUM(n) n,
    CRAWLSPAN_NAMES(CRAWLSPAN_NAME_ENUM)
#undef CRAWLSPAN_NAME_ENUM
    count_
};

// The interned string of a name (borrowed; lives as long as the process).
PyObject* name(Name n);

// --- names.cpp -------------------------------------------------------------
bool init_names();
void set_module(PyObject* module);  // keeps one reference for the process
PyObject* module_dict();            // borrowed

// A module-level name at the moment of use; NameError(name) when missing.
Ref module_name(Name n);
// A built-in name looked up through the module's __builtins__.
Ref builtin_name(Name n);
// Shorthand for module_name(mod).attr.
Ref module_attr(Name mod, Name attr);

Ref get_attr(PyObject* o, Name n);
bool set_attr(PyObject* o, Name n, PyObject* value);

template <class... Args>
Ref call(PyObject* callable, Args... args) {
    return Ref::consuming(
        PyObject_CallFunctionObjArgs(callable, static_cast<PyObject*>(args)..., nullptr));
}
template <class... Args>
Ref call_method(PyObject* o, Name n, Args... args) {
    return Ref::consuming(
        PyObject_CallMethodObjArgs(o, name(n), static_cast<PyObject*>(args)..., nullptr));
}

// A standard module, imported at the moment of use.
Ref import_module(const char* module_name);

// o[index], as the subscription o[index] does it.
Ref item(PyObject* o, long index);

Ref text(const char* s);           // a new byte string
Ref integer(long v);

// --- compare.cpp -----------------------------------------------------------
// Three-way comparison as the interpreter's ==: 1 equal, 0 not, -1 error.
int equals(PyObject* a, PyObject* b);
int equals_text(PyObject* a, const char* s);
// The three-way comparison itself: sets *result to <0, 0, >0; false on error.
bool compare(PyObject* a, PyObject* b, int* result);
// Debug mode: self.wDebug == True at this moment. 1, 0, or -1 on error.
int debug_on(PyObject* self);

// String concatenation with the interpreter's + (so str + unicode works and
// anything else raises the interpreter's TypeError).
Ref concat(std::initializer_list<PyObject*> pieces);
// A byte-string form for text that must never fail to join or print:
// str as it is, unicode as UTF-8, anything else as its str().
Ref as_bytes(PyObject* o);
// A piece of a console line: unicode as UTF-8 (so that a line written to a
// file or pipe cannot fail on a character), anything else as it is.
Ref console_piece(PyObject* o);

// --- console.cpp -----------------------------------------------------------
// One print item followed by a line end, exactly as the print statement
// writes them to sys.stdout (softspace included).
bool print_line(PyObject* item);
bool print_line(const char* item);
// In debug mode print the line; true when nothing failed.
bool debug_line(PyObject* self, const char* item);

// --- classes.cpp -----------------------------------------------------------
// A class of the host's kind for classes made from C, from name, bases and
// class dictionary.
Ref new_class(PyObject* class_name, PyObject* bases, PyObject* dict);
// A built-in function as a method of `klass` (bound to instances on access).
Ref new_method(PyObject* function, PyObject* klass);

// --- traceback.cpp ---------------------------------------------------------
// Adds one traceback entry named `where` to the exception being raised.
void add_traceback(const char* where);

// --- init.cpp --------------------------------------------------------------
// A method body receives the bound arguments, self first.
using MethodBody = Ref (*)(PyObject* const* args);

}  // namespace crawlspan

#endif
