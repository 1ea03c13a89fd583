// The module's entry point: module attributes, standard imports, constants,
// and the class CrawlSpan with its methods, declared once each in the one
// table below.
#include <Python.h>

#include <cstddef>
#include <cstdio>
#include <utility>

#include "../client/client.hpp"
#include "../client/tls.hpp"
#include "../core/client_attributes.hpp"
#include "../host/host.hpp"
#include "../core/url.hpp"
#include "../requests/requests.hpp"
#include "session_layer.hpp"

namespace crawlspan {

// The module's own names.
// clang-format off
#define CRAWLSPAN_MODULE_NAMES(X) \
    X(BRIMBLE_MODULE_VERSION) X(__version__) X(DECODERS) X(Session) X(Response) X(FetchError)
// clang-format on
CRAWLSPAN_NAME_TABLE(ModuleName, CRAWLSPAN_MODULE_NAMES)

namespace {

const char kClassName[] = "CrawlSpan";
// BRIMBLE_MODULE_VERSION, the version of the client's interface, stays what
// scripts test for; __version__ is the release of this module, which the
// build gives from the file VERSION (and CHANGES.md's newest heading names).
const char kVersion[] = "1.0.4";
#ifndef CRAWLSPAN_RELEASE
#error "the build defines CRAWLSPAN_RELEASE from the file VERSION"
#endif
const char kRelease[] = CRAWLSPAN_RELEASE;

// The standard modules bound at load, in this order, under their 2.7 names.
const struct {
    Name binding;
    const char* module;
} kImports[] = {{Name::cookielib, kCookielibModule},
                {Name::re, "re"},
                {Name::urllib2, kUrllib2Module},
                {Name::urllib, kUrllibModule},
                {Name::os, "os"},
                {Name::string, "string"},
                {Name::socket, "socket"},
                {Name::time, "time"},
                {Name::sys, "sys"},
                {Name::httplib, kHttplibModule}};

// A method body takes self and its parameters, each a borrowed reference;
// it reaches the table through an adapter that unpacks the bound values.
using Adapter = Ref (*)(PyObject* const* bound);

template <class Body>
struct Arity;
template <class... Params>
struct Arity<Ref (*)(Params...)> {
    static constexpr int value = sizeof...(Params);
};

template <auto Body, std::size_t... I>
Ref call_unpacked(PyObject* const* bound, std::index_sequence<I...>) {
    return Body(bound[I]...);
}
template <auto Body>
Ref unpacked(PyObject* const* bound) {
    return call_unpacked<Body>(bound, std::make_index_sequence<Arity<decltype(Body)>::value>());
}

// One method: its name, its parameters after self, its body, the prose of
// its docstring, and what is made of them at load.
struct MethodRow {
    const char* name;
    Adapter body;
    Param params[kMaxParams - 1];
    int count;
    const char* prose;  // NULL: no docstring (the original fourteen have none)
    Signature signature;
    char traceback_name[64];  // "Crawlspan.CrawlSpan.<name>"

    // The row of an added method, with its docstring's prose; the line of
    // its signature is made from the row.
    MethodRow doc(const char* text) const {
        MethodRow documented = *this;
        documented.prose = text;
        return documented;
    }
};

template <auto Body, class... Params>
MethodRow method(const char* name, Params... params) {
    static_assert(sizeof...(Params) + 1 == Arity<decltype(Body)>::value,
                  "one parameter after self per parameter of the body");
    return MethodRow{name, &unpacked<Body>, {Param(params)...}, sizeof...(Params), nullptr, {}, {}};
}

// The methods, one row each, in the order they are set on the class.
MethodRow g_methods[] = {
    method<client_init>("__init__"),
    method<set_proxy>("SetProxy", "host", "port"),
    method<remove_proxy>("RemoveProxy"),
    method<get_wrapper>("GetWrapper", "url", optional("referer", Default::empty_text)),
    method<post_wrapper>("PostWrapper", "url", "data", optional("referer", Default::empty_text)),
    method<log_source>("LogSource", "src"),
    method<gzip_deflate>("GzipDeflate", "inputdata"),
    method<get_response_header>("GetResponseHeader", "headername"),
    method<set_timeout>("SetTimeout", "numAttempts", "numSeconds"),
    method<get_curr_page>("GetCurrPage"),
    method<set_header>("SetHeader", "headername", "data"),
    method<restore_user_agent>("RestoreUserAgent"),
    method<set_browser_header>("SetBrowserHeader", "browser_id"),
    method<import_cookies>("ImportCookies", "cookie_jar"),
    method<set_browser_profile>("SetBrowserProfile", "name", optional("platform", Default::none))
        .doc("Replaces the header table with the navigation headers of a current browser: "
             "name \"chrome\", \"edge\", \"firefox\" or \"safari\", on the platform "
             "\"windows\", \"mac\" or \"linux\" (None: the one most of its users run). "
             "Returns True."),
    method<set_keep_alive>("SetKeepAlive", "on")
        .doc("With on true, keeps the client's connections open for its next requests (ten "
             "idle ones at most, none idle for more than a minute); with on false, closes them "
             "and gives every request a connection of its own. Returns True."),
    method<get_status>("GetStatus")
        .doc("The HTTP status of the last answer the client's last GetWrapper or PostWrapper "
             "call received; None when none came."),
    method<get_error>("GetError")
        .doc("The exception behind the answer of the client's last GetWrapper or PostWrapper "
             "call, without its traceback; None after a page."),
    method<get_attempts>("GetAttempts")
        .doc("How many requests the client's last GetWrapper or PostWrapper call sent."),
    method<set_retry_policy>("SetRetryPolicy", optional("statuses", Default::none),
                             optional("backoff", Default::zero),
                             optional("retry_after", Default::zero))
        .doc("Which error statuses the client retries (None: every one), and how long a later "
             "attempt waits: backoff seconds before the second, twice that before the third, "
             "...; with retry_after above 0, a 429 or 503 answer's Retry-After is honoured up "
             "to that many seconds, and no wait is longer. Returns True."),
    method<set_max_redirects>("SetMaxRedirects", "n")
        .doc("The most redirects a request of the client follows: n hops (0: none, the "
             "redirect answer itself is the call's answer), or None for the host's own limit "
             "of 10. Returns True."),
    method<set_request_timeout>("SetRequestTimeout", optional("connect", Default::none),
                                optional("read", Default::none), optional("total", Default::none))
        .doc("Bounds the client's calls in seconds (each a number above 0, or None for no bound "
             "of its own): connect, each connection's set-up (TCP, a proxy's tunnel, TLS); "
             "read, each wait for bytes; total, the whole call across redirects and retries, "
             "after which it answers 0 and GetError() is a socket.timeout. With any of them "
             "set, the process-wide default timeout no longer bounds the client's requests; "
             "all None: as before."),
    method<set_max_bytes>("SetMaxBytes", "n")
        .doc("The most bytes a call of the client reads of a body, on the wire and decoded, "
             "whichever comes first (None: no cap): a larger answer ends the call with 0, "
             "GetStatus() its status and GetError() a ValueError."),
    method<get_to_file>("GetToFile", "url", "path", optional("referer", Default::empty_text),
                        optional("progress", Default::none))
        .doc("GET whose body goes to the file at path as it arrives, decoded (a new file beside "
             "it, mode 0600, renamed into place; never through a symbolic link): the number of "
             "bytes written, or 0 (GetError() says why). progress(bytes_so_far, total_or_None), "
             "if given, is called as the body arrives."),
    method<get_redirects>("GetRedirects")
        .doc("The redirects the client's last GetWrapper or PostWrapper call followed, as "
             "(status, url) pairs: the status of each redirect answer and the URL it led to."),
    method<close_client>("close").doc(
        "Closes the connections the client keeps; a later request opens new ones (and "
        "keeps them again with keep-alive on). Closing again does nothing more."),
    method<enter_client>("__enter__").doc("Returns the client, for the with statement."),
    method<exit_client>("__exit__", "exc_type", "exc_value", "traceback")
        .doc("Calls the client's close() at the end of a with block; an exception that left "
             "the block goes on."),
    method<describe_client>("__repr__")
        .doc("The client's class, its header profile (the browser and platform of "
             "SetBrowserProfile, the identifier of SetBrowserHeader, None for the default "
             "table, 'custom headers' for another), its proxy (credentials hidden), "
             "keep-alive and attempts."),
    method<add_handler>("AddHandler", "handler")
        .doc("Adds a urllib handler (an instance, or a class to make one of) to every chain "
             "the client builds from now on (SetProxy, RemoveProxy, SetKeepAlive, "
             "ImportCookies, ...), after the client's own handlers and those added before; "
             "the opener's handler_order places it among them. Returns True."),
    method<set_certificates>("SetCertificates", optional("cafile", Default::none),
                             optional("capath", Default::none), optional("certfile", Default::none),
                             optional("keyfile", Default::none),
                             optional("verify", Default::true_value))
        .doc("The client's own TLS trust: a CA file or folder trusted besides the default "
             "store, a client certificate (certfile, with its key in it or in keyfile) for "
             "servers that ask for one, and with verify false no certificate checks at all "
             "(warned at every https request). Without arguments, the default store shared by "
             "the process's clients again. Kept connections are closed. Returns True."),
};
constexpr std::size_t kMethodCount = sizeof(g_methods) / sizeof(g_methods[0]);

// One trampoline per method: bind the arguments, run the body, and give any
// exception that leaves the method its traceback entry.
template <std::size_t I>
PyObject* trampoline(const Arguments& args) {
    const MethodRow& m = g_methods[I];
    LogCall logging_span;              // the logger is asked once per level within the call
    PyObject* bound[kMaxParams] = {};  // borrowed
    // The arguments may be borrowed from a **kwargs dictionary of the
    // caller's, which code run during the call can change: they are held.
    Ref held[kMaxParams];
    if (!bind_arguments(args, m.signature, bound, held)) {
        add_traceback(m.traceback_name);
        return nullptr;
    }
    Ref result = m.body(bound);
    if (!result) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_SystemError, "method failed without an exception");
        }
        add_traceback(m.traceback_name);
    }
    return result.release();
}

// The built-in function records and the docstrings they name; they must
// outlive the functions made from them.
PyMethodDef g_defs[kMethodCount];
constexpr std::size_t kDocstringBytes = 1024;
char g_docstrings[kMethodCount][kDocstringBytes];

// What a default looks like in a signature line.
const char* default_text(Default d) {
    switch (d) {
        case Default::empty_text: return "''";
        case Default::none: return "None";
        case Default::zero: return "0";
        case Default::true_value: return "True";
        default: return nullptr;
    }
}

// The docstring of an added method as the interpreter reads it: the line of
// its signature ("Name($self, a, b=None)", then the marker that ends it,
// where the interpreter reads one; "Name(a, b=None)" on a line of its own
// on 2), then its prose. False with SystemError when it does not fit.
bool write_docstring(const MethodRow& m, char* out) {
    std::size_t used = 0;
    auto append = [&](const char* piece) {
        int n = std::snprintf(out + used, kDocstringBytes - used, "%s", piece);
        used += n > 0 ? static_cast<std::size_t>(n) : 0;
        return used < kDocstringBytes;
    };
    bool fits = append(m.name) && append("(") && (!kTextSignatures || append("$self"));
    for (int i = 0; fits && i < m.count; ++i) {
        const char* value = default_text(m.params[i].absent);
        fits = (i == 0 && !kTextSignatures ? true : append(", ")) && append(m.params[i].name) &&
               (value == nullptr || (append("=") && append(value)));
    }
    fits = fits && append(kTextSignatures ? ")\n--\n\n" : ")\n\n") && append(m.prose);
    if (!fits) PyErr_Format(PyExc_SystemError, "the docstring of %s is too long", m.name);
    return fits;
}

template <std::size_t... I>
void fill_defs(std::index_sequence<I...>) {
    ((g_defs[I] = PyMethodDef{g_methods[I].name, as_cfunction(method_entry<trampoline<I>>),
                              kMethodFlags, nullptr}),
     ...);
}

PyMethodDef g_module_functions[] = {{nullptr, nullptr, 0, nullptr}};

template <class Id>
bool add_attr(PyObject* module, Id n, Ref value) {
    return value && set_attr(module, n, value.get());
}

bool import_standard_modules(PyObject* module, PyObject* builtins) {
    Ref importer = get_attr(builtins, Name::__import__);
    if (!importer) return false;
    for (const auto& entry : kImports) {
        Ref locals = Ref::consuming(PyDict_New());
        if (!locals) return false;
        Ref fromlist = Ref::consuming(PyList_New(0));
        if (!fromlist) return false;
        Ref module_text = new_text(entry.module);
        if (!module_text) return false;
        // With an empty from-list __import__ gives the top package of a
        // dotted name; the submodule itself is bound.
        Ref imported = submodule(
            call(importer.get(), module_text.get(), module_dict(), locals.get(), fromlist.get()),
            entry.module);
        if (!add_attr(module, entry.binding, std::move(imported))) return false;
    }
    return true;
}

Ref build_class() {
    Ref dict = Ref::consuming(PyDict_New());
    if (!dict) return dict;
    Ref bases = Ref::consuming(PyTuple_New(0));
    if (!bases) return bases;
    Ref module_name_text = new_text(kModuleName);
    if (!module_name_text ||
        PyDict_SetItem(dict.get(), word(Name::__module__), module_name_text.get()) != 0)
        return Ref();
    Ref class_name = new_text(kClassName);
    if (!class_name) return class_name;
    fill_defs(std::make_index_sequence<kMethodCount>());
    Ref klass = Ref::consuming(new_class(bases.get(), dict.get(), class_name.get()));
    if (!klass) return klass;
    Ref current_page = class_slot(word(Text::empty));
    if (!current_page || !set_attr(klass.get(), Client::currentPage, current_page.get()))
        return Ref();
    for (std::size_t i = 0; i < kMethodCount; ++i) {
        MethodRow& m = g_methods[i];
        if (!init_signature(&m.signature, m.params, m.count)) return Ref();
        std::snprintf(m.traceback_name, sizeof m.traceback_name, "%s.%s.%s", kModuleName,
                      kClassName, m.name);
        if (m.prose != nullptr) {
            if (!write_docstring(m, g_docstrings[i])) return Ref();
            g_defs[i].ml_doc = g_docstrings[i];
        }
        Ref function = Ref::consuming(PyCFunction_NewEx(&g_defs[i], nullptr, nullptr));
        if (!function) return function;
        Ref method = Ref::consuming(new_method(function.get(), klass.get()));
        if (!method || PyObject_SetAttrString(klass.get(), m.name, method.get()) != 0) return Ref();
    }
    return klass;
}

// The classes of the Session layer, bound on the module from its namespace.
const ModuleName kSessionClasses[] = {ModuleName::Session, ModuleName::Response,
                                      ModuleName::FetchError};

bool bind_session_layer(PyObject* module, PyObject* builtins) {
    Ref ns = run_session_layer(module, builtins);
    if (!ns) return false;
    for (ModuleName n : kSessionClasses) {
        if (!add_attr(module, n, Ref::consuming(PyObject_GetItem(ns.get(), word(n))))) return false;
    }
    return true;
}

Ref init_module() {
    Ref module = Ref::consuming(new_module(kModuleName, g_module_functions));
    if (!module) return module;
    set_module(module.get());
    PyObject* builtins = PyImport_AddModule(kBuiltinsModule);  // borrowed
    if (builtins == nullptr || !init_host() || !init_client_attributes() || !init_log() ||
        !init_url_words() || !make_words<ModuleName>() || !init_client() || !init_request_words())
        return Ref();
    if (!add_attr(module.get(), Name::__builtins__, Ref::owning(builtins))) return Ref();
    if (!add_attr(module.get(), ModuleName::BRIMBLE_MODULE_VERSION, new_text(kVersion)) ||
        !add_attr(module.get(), ModuleName::__version__, new_text(kRelease)))
        return Ref();
    if (!import_standard_modules(module.get(), builtins)) return Ref();
    if (!add_attr(module.get(), Client::CRAWLSPAN_DEFAULT_HEADER, new_text(kDefaultUserAgent)))
        return Ref();
    if (!add_attr(module.get(), ModuleName::DECODERS, content_decoders())) return Ref();
    if (!add_attr(module.get(), Client::CrawlSpan, build_class())) return Ref();
    if (!bind_session_layer(module.get(), builtins)) return Ref();
    return module;
}

}  // namespace

}  // namespace crawlspan

CRAWLSPAN_ENTRY_POINT(Crawlspan) {
    crawlspan::Ref module = crawlspan::init_module();
    if (!module) crawlspan::add_traceback(crawlspan::kModuleName);
    return crawlspan::entry_result(module.release());
}
