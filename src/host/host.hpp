// What the host layer offers the rest of the module: the interpreter's
// words, module-level and built-in name lookup, calls, the module's own
// types and subclasses of the host's classes, the expected errors,
// comparison, string building, console output, traceback entries, argument
// binding, and the standard library as the module uses it on either line.
#ifndef CRAWLSPAN_HOST_HOST_HPP
#define CRAWLSPAN_HOST_HOST_HPP

#include <Python.h>

#include <cstring>
#include <initializer_list>

#include "compat.hpp"
#include "refs.hpp"
#include "words.hpp"

namespace crawlspan {

// The interpreter's words the module uses: the standard modules it binds
// (under their 2.7 names), the built-ins, and the attributes and methods of
// the host's objects, interned once at load.
// clang-format off
#define CRAWLSPAN_HOST_NAMES(X)                                                  \
    X(__builtins__) X(__import__) X(__module__)                                  \
    X(cookielib) X(re) X(urllib2) X(urllib) X(os) X(string) X(socket) X(time)    \
    X(sys) X(httplib)                                                            \
    X(range) X(round) X(AttributeError)                                          \
    X(LWPCookieJar) X(HTTPCookieProcessor) X(build_opener) X(install_opener)     \
    X(ProxyHandler) X(HTTPHandler) X(HTTPRedirectHandler) X(redirect_request)    \
    X(Request) X(HTTPError) X(URLError) X(HTTPException) X(InvalidURL) X(error)  \
    X(CertificateError) X(setdefaulttimeout) X(argv) X(name) X(split)            \
    X(urlencode) X(open) X(read) X(headers) X(get) X(get_all) X(geturl)          \
    X(getcwd) X(path) X(join) X(exists) X(mkdir) X(write) X(close) X(tell)       \
    X(seek) X(StringIO) X(BytesIO) X(GzipFile) X(fileobj) X(decompress)          \
    X(MAX_WBITS) X(strip) X(lower) X(__init__)                                   \
    X(AbstractHTTPHandler) X(HTTPSHandler) X(HTTPConnection) X(HTTPSConnection)  \
    X(HTTPResponse) X(do_open) X(http_open) X(https_open) X(_context)            \
    X(_check_hostname) X(response_class) X(set_debuglevel) X(set_tunnel)         \
    X(request) X(getresponse) X(sock) X(fileno) X(settimeout) X(pending)         \
    X(will_close) X(fp) X(timeout) X(_GLOBAL_DEFAULT_TIMEOUT)                    \
    X(getdefaulttimeout) X(gettimeout) X(context) X(BadStatusLine) X(getcode)    \
    X(info) X(code) X(sleep) X(parsedate_tz) X(mktime_tz) X(keys) X(filename)    \
    X(msg) X(hdrs) X(reason) X(SSLError) X(RemoteDisconnected) X(line) X(strict)  \
    X(get_full_url) X(inf_msg) X(max_repeats) X(max_redirections) X(redirect_dict) \
    X(http_error_301) X(http_error_302) X(http_error_303) X(http_error_307)       \
    X(http_error_308)
// clang-format on
CRAWLSPAN_NAME_TABLE(Name, CRAWLSPAN_HOST_NAMES)

// The interpreter's constant strings the host layer itself uses: the str of
// the line on both.
#define CRAWLSPAN_HOST_TEXTS(X) X(empty, "") X(dot, ".") X(header_separator, ", ")
CRAWLSPAN_TEXT_TABLE(Text, CRAWLSPAN_HOST_TEXTS)

// The module's name, as the interpreter knows it (its import name, the
// __module__ of its classes, the first part of its traceback entries).
constexpr char kModuleName[] = "Crawlspan";

// --- names.cpp -------------------------------------------------------------
// Makes the interpreter's words and readies the host layer's types; false
// with the exception set.
bool init_host();

void set_module(PyObject* module);  // keeps one reference for the process
PyObject* module_dict();            // borrowed

// A module-level name at the moment of use; NameError(name) when missing.
Ref module_name_of(PyObject* name);
// A built-in name looked up through the module's __builtins__.
Ref builtin_name(Name n);
// Whether `o` is the interpreter's own range (as it was at load).
bool is_builtin_range(PyObject* o);

Ref get_attr_of(PyObject* o, PyObject* name);
bool set_attr_of(PyObject* o, PyObject* name, PyObject* value);
// o.<name>, where absence is an answer: 1 with the value in *value, 0 when
// `o` has no such attribute (its AttributeError cleared), -1 on any other
// error (set).
int optional_attr_of(PyObject* o, PyObject* name, Ref* value);

// The same for the names of any folder's name table.
template <class Id>
Ref module_name(Id n) {
    return module_name_of(word(n));
}
template <class Id>
Ref get_attr(PyObject* o, Id n) {
    return get_attr_of(o, word(n));
}
template <class Id>
bool set_attr(PyObject* o, Id n, PyObject* value) {
    return set_attr_of(o, word(n), value);
}
template <class Id>
int optional_attr(PyObject* o, Id n, Ref* value) {
    return optional_attr_of(o, word(n), value);
}
// Shorthand for module_name(mod).attr.
template <class Id>
Ref module_attr(Name mod, Id attr) {
    Ref m = module_name(mod);
    if (!m) return m;
    return get_attr(m.get(), attr);
}

// callable(args...) and o.<n>(args...), positional arguments only.
template <class... Args>
Ref call(PyObject* callable, Args... args) {
    return Ref::consuming(call_positional(callable, static_cast<PyObject*>(args)...));
}
template <class Id, class... Args>
Ref call_method(PyObject* o, Id n, Args... args) {
    return Ref::consuming(call_method_positional(o, word(n), static_cast<PyObject*>(args)...));
}

// A standard module, imported at the moment of use (a dotted name gives the
// submodule itself).
Ref import_module(const char* module_name);
// The submodule that a dotted name names, below the package that __import__
// gave for it ("http.client" below the package http).
Ref submodule(Ref package, const char* dotted_name);

// A number as a C long or double: false with the exception set when `o`
// gives none (the C API's -1 answers, told apart once here).
bool as_long(PyObject* o, long* value);
bool as_double(PyObject* o, double* value);

// The next item of an iterator, as CPython's PyIter_NextItem gives it: 1
// with the item in *item, 0 at the end, -1 on error (set).
int next_item(PyObject* iterator, Ref* item);

// o[index], as the subscription o[index] does it.
Ref item(PyObject* o, long index);

Ref new_text(const char* s);  // a new str
Ref integer(long v);

// --- types.cpp -------------------------------------------------------------
// A static type of the module's own (objects of its making that are no
// instances of the host's classes), declared with CRAWLSPAN_STATIC_TYPE and
// made ready once: its name, the size of its objects and how they die;
// `fill` sets the slots particular to it. Its objects hold Python objects,
// so they take part in garbage collection: `traverse` visits every object
// held, `clear` drops them; they are made by new_gc_object and ended by a
// dealloc that untracks the object first, then clears it and frees it with
// PyObject_GC_Del. False with the exception set.
bool ready_type(PyTypeObject* type, const char* name, Py_ssize_t size, destructor dealloc,
                traverseproc traverse, inquiry clear, void (*fill)(PyTypeObject*));
// A new object of such a type, its fields after the head zeroed, tracked by
// the collector; NULL with the exception set.
template <class T>
T* new_gc_object(PyTypeObject* type) {
    T* o = PyObject_GC_New(T, type);
    if (o == nullptr) return nullptr;
    std::memset(reinterpret_cast<char*>(o) + sizeof(PyObject), 0, sizeof(T) - sizeof(PyObject));
    PyObject_GC_Track(o);
    return o;
}

// The slot of a class attribute: on 3 a descriptor of the module's own that
// answers the value it holds, read through the class or an instance as the
// value itself. Writing into the slot leaves the class unmodified, where
// assigning the attribute marks it modified, which on 3 empties the
// interpreter's attribute cache for the class and every instance (and from
// 3.13 leaves the class without one after some thousand writes). On 2.7
// the value itself.
bool init_class_slots();
Ref class_slot(PyObject* value);
// klass.<name> = value, written into the slot when the class holds one of
// the module's slots under that name; anything else (2.7, a class without
// the slot, a slot the calling program replaced) is assigned.
bool set_class_slot(PyObject* klass, PyObject* name, PyObject* value);

// --- subclass.cpp ----------------------------------------------------------
// A subclass of one of the host's classes with methods of the module's own
// (its __module__ the module's name), made again when the host's class is
// another one (a script may rebind it).
class HostSubclass {
public:
    HostSubclass(const char* name, PyMethodDef* methods) : name_(name), methods_(methods) {}
    HostSubclass(const HostSubclass&) = delete;
    HostSubclass& operator=(const HostSubclass&) = delete;
    // 1 with the subclass of owner.<base_name> in *klass, 0 when `owner`
    // has no such class, -1 on error.
    int get(PyObject* owner, Name base_name, Ref* klass);
    // The host's class of the last get() (borrowed).
    PyObject* base() const { return base_; }

private:
    const char* name_;
    PyMethodDef* methods_;  // NULL-terminated
    PyObject* base_ = nullptr;
    PyObject* class_ = nullptr;
};

// --- errors.cpp ------------------------------------------------------------
// A step that decides an answer from a failure (a retried attempt, an
// "Error" page, a value that cannot be read and so is not known, a close
// that failed) clears only the exceptions it expects: those of the Exception
// family at most, or of the classes it names. KeyboardInterrupt and
// SystemExit (outside the family) and MemoryError always reach the caller.
//
// Whether `type` is one a step may expect: of the Exception family, and not
// MemoryError.
bool is_expected_error(PyObject* type);
// Whether the exception being raised is one (false when none is raised).
bool expected_error_raised();
// Clears the exception being raised when it is of the Exception family (not
// MemoryError): true when cleared or when none was raised, false when it
// stays raised.
bool clear_expected_error();
// The same for an exception of one of `classes` (never MemoryError).
bool clear_expected_error(std::initializer_list<PyObject*> classes);

// The exception being raised, taken out of the interpreter while the module
// decides what to do with it; dropped unless restored.
class PendingError {
public:
    PendingError() { PyErr_Fetch(&type_, &value_, &tb_); }
    ~PendingError() {
        Py_XDECREF(type_);
        Py_XDECREF(value_);
        Py_XDECREF(tb_);
    }
    PendingError(const PendingError&) = delete;
    PendingError& operator=(const PendingError&) = delete;

    PyObject* type() const { return type_; }  // borrowed
    bool matches(PyObject* cls) const { return PyErr_GivenExceptionMatches(type_, cls) != 0; }
    // The exception instance (borrowed), made if the raiser gave only a type.
    PyObject* value() {
        PyErr_NormalizeException(&type_, &value_, &tb_);
        return value_;
    }
    void restore() {
        PyErr_Restore(type_, value_, tb_);
        type_ = value_ = tb_ = nullptr;
    }

private:
    PyObject *type_ = nullptr, *value_ = nullptr, *tb_ = nullptr;
};

// The exception being raised, taken out of the interpreter as an instance
// without its traceback (nor those of the exceptions it was raised from), so
// that keeping it keeps no frames alive; None when none is raised (or when
// it cannot be made an instance).
Ref take_exception();

// --- compare.cpp -----------------------------------------------------------
// `a == b` as the interpreter's == gives it: 1 equal, 0 not, -1 error.
int equals(PyObject* a, PyObject* b);

// --- text.cpp --------------------------------------------------------------
// String concatenation with the interpreter's + (so anything that does not
// join raises the interpreter's TypeError).
Ref concat(std::initializer_list<PyObject*> pieces);
// A byte-string form for text that must never fail to join or be written:
// bytes as they are, text as UTF-8, anything else as the UTF-8 of its str()
// (2: str as it is, unicode as UTF-8; 3: bytes-like objects as their bytes,
// str as UTF-8).
Ref as_bytes(PyObject* o);
// A piece of a debug line that the call itself accepts, in the form that
// never makes the line fail: on 2 as as_bytes(); on 3 str as it is, bytes
// decoded from UTF-8 with escapes for invalid bytes, anything else its str().
Ref shown(PyObject* o);
// The same for a piece the line shows as its str(): on 2 unicode as UTF-8
// and anything else its str(); on 3 as shown().
Ref shown_str(PyObject* o);
// A URL in the GET and POST trace lines, a proxy host or port in the
// SetProxy line: on 2 unicode as UTF-8 (so that a line written to a file or
// pipe cannot fail on a character) and anything else itself; on 3 itself,
// so that only a str joins the line.
Ref trace_piece(PyObject* o);

// The one comparison of a string's characters with an ASCII literal:
// whether s[from, to) is exactly `ascii`, with Letters::any_case in any
// letter case (`ascii` then in lower case). A range outside the string is
// never equal. No Python code runs, so a str subclass cannot answer for
// itself.
enum class Letters { exact, any_case };
bool ascii_equals(const Chars& s, Py_ssize_t from, Py_ssize_t to, const char* ascii,
                  Letters letters = Letters::exact);
// The same for the whole of `o`, which is never equal when it is no string
// that is_text() accepts.
bool ascii_equals(PyObject* o, const char* ascii, Letters letters = Letters::exact);

// --- console.cpp -----------------------------------------------------------
// One console line: the item and a line end written to sys.stdout as the
// line's print writes them (on 2 the print statement, softspace included;
// on 3 print(item)).
bool print_line(PyObject* item);

// --- traceback.cpp ---------------------------------------------------------
// Adds one traceback entry named `where` to the exception being raised.
void add_traceback(const char* where);

// --- binding.cpp -----------------------------------------------------------
// A method's parameters after self: each a keyword name, and for an optional
// one the value it takes when the call leaves it out.
constexpr int kMaxParams = 6;  // self included
enum class Default { required, empty_text, none, zero, true_value };
struct Param {
    Param() = default;
    Param(const char* keyword, Default when_absent = Default::required)
        : name(keyword), absent(when_absent) {}
    const char* name = nullptr;
    Default absent = Default::required;
};
inline Param optional(const char* keyword, Default value) { return Param(keyword, value); }

// A method's parameter list, self first, in the forms that binding needs:
// the argument format of the interpreter's keyword-aware parser ("OO|O"),
// the keywords, and the defaults. Made at load.
struct Signature {
    char format[kMaxParams + 2];
    const char* keywords[kMaxParams + 1];  // NULL-terminated
    int params;                            // self included
    int required;
    PyObject* names[kMaxParams];     // the keywords interned
    PyObject* defaults[kMaxParams];  // borrowed; NULL for a required one
};

// Makes the signature of self and `params`; false with the exception set.
bool init_signature(Signature* sig, const Param* params, int count);
// Binds the arguments of one call to `bound` (borrowed; an absent optional
// parameter takes its default) and keeps a reference to each bound value in
// `held` for the call. False with the parser's TypeError set.
bool bind_arguments(const Arguments& args, const Signature& sig, PyObject** bound, Ref* held);

// --- stdlib.cpp ------------------------------------------------------------
// browser_id split at every ".": string.split(browser_id, ".") through the
// module name `string` on 2, browser_id.split(".") on 3.
Ref split_at_dots(PyObject* browser_id);
// The in-memory stream over a response body, imported at call time:
// StringIO.StringIO(data) on 2, io.BytesIO(data) on 3.
Ref memory_stream(PyObject* data);
// A response header as 2's headers.get gives it: every value of a header
// sent several times, joined with ", ", or None. On 3 through get_all when
// the headers object has it, else its get.
Ref header_value(PyObject* headers, PyObject* header_name);
// A URL as the host's request object first reads it: on 3 its str(), on 2
// the object itself.
Ref url_as_host_reads(PyObject* url);
// Post data as the request object gets it: on 3 a str is sent as its UTF-8
// bytes; anything else (and everything on 2) unchanged.
Ref post_data_as_sent(PyObject* data);
// What the page log writes for `src`: on 3 a str as its UTF-8 bytes; anything
// else (and everything on 2) unchanged, for the file object to take or refuse.
Ref file_payload(PyObject* src);
// A writable file object over `fd`, which it owns from here (also when it
// cannot be made): mode "w" on 2, "wb" on 3.
Ref file_over_fd(int fd, PyObject* path);
// The built-in file, opened for writing the page log as `file_over_fd` does.
Ref open_file(PyObject* path);
// Whether a failure to read an answer is the host's error for an answer
// that has not a byte, not even a status line (the server closed the
// connection): RemoteDisconnected on 3, on 2 the BadStatusLine with 2's
// text for it. 1, 0, or -1 on error (the failure itself stays taken).
int is_no_answer(PendingError& failure);
// What the host's connection takes as headers, for (name, value) pairs,
// that gives them back in their order: a dict on 3; on 2 (whose dict has
// an order of its own) a type of the module's own that answers the names
// and iteritems() in order.
Ref ordered_mapping(PyObject* pairs);
// Makes the host's connection refuse an answer without a status line, which
// 2 takes for an HTTP/0.9 answer unless told (3 always refuses it): false on
// error.
bool refuse_answers_without_status(PyObject* connection);

}  // namespace crawlspan

#endif
