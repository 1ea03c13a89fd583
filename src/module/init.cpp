// The module's entry point: module attributes, standard imports, constants,
// and the classic class CrawlSpan with its fourteen methods.
#include <cstddef>
#include <utility>

#include "../client/client.hpp"
#include "../requests/requests.hpp"
#include "module.hpp"

namespace crawlspan {

namespace {

const char kModuleName[] = "Crawlspan";
const char kVersion[] = "1.0.4";

// The standard modules bound at load, in this order.
const Name kImports[] = {Name::cookielib, Name::re,     Name::urllib2, Name::urllib,
                         Name::os,        Name::string, Name::socket,  Name::time,
                         Name::sys,       Name::httplib};

// The default `referer` objects of GetWrapper and PostWrapper, filled once
// while the class is built.
PyObject* g_get_referer_default = nullptr;
PyObject* g_post_referer_default = nullptr;

const char* kwSelf[] = {"self", nullptr};
const char* kwProxy[] = {"self", "host", "port", nullptr};
const char* kwGet[] = {"self", "url", "referer", nullptr};
const char* kwPost[] = {"self", "url", "data", "referer", nullptr};
const char* kwSrc[] = {"self", "src", nullptr};
const char* kwInput[] = {"self", "inputdata", nullptr};
const char* kwHeaderName[] = {"self", "headername", nullptr};
const char* kwTimeout[] = {"self", "numAttempts", "numSeconds", nullptr};
const char* kwSetHeader[] = {"self", "headername", "data", nullptr};
const char* kwBrowser[] = {"self", "browser_id", nullptr};
const char* kwCookies[] = {"self", "cookie_jar", nullptr};

struct MethodSpec {
    const char* name;
    const char* traceback_name;
    const char* format;
    const char** keywords;
    MethodBody body;
    PyObject** default_slot;  // the optional last parameter's default, if any
    int params;               // self included
};

// The methods in the order they are set on the class.
const MethodSpec kMethods[] = {
    {"__init__", "Crawlspan.CrawlSpan.__init__", "O", kwSelf, client_init, nullptr, 1},
    {"SetProxy", "Crawlspan.CrawlSpan.SetProxy", "OOO", kwProxy, set_proxy, nullptr, 3},
    {"RemoveProxy", "Crawlspan.CrawlSpan.RemoveProxy", "O", kwSelf, remove_proxy, nullptr, 1},
    {"GetWrapper", "Crawlspan.CrawlSpan.GetWrapper", "OO|O", kwGet, get_wrapper,
     &g_get_referer_default, 3},
    {"PostWrapper", "Crawlspan.CrawlSpan.PostWrapper", "OOO|O", kwPost, post_wrapper,
     &g_post_referer_default, 4},
    {"LogSource", "Crawlspan.CrawlSpan.LogSource", "OO", kwSrc, log_source, nullptr, 2},
    {"GzipDeflate", "Crawlspan.CrawlSpan.GzipDeflate", "OO", kwInput, gzip_deflate, nullptr, 2},
    {"GetResponseHeader", "Crawlspan.CrawlSpan.GetResponseHeader", "OO", kwHeaderName,
     get_response_header, nullptr, 2},
    {"SetTimeout", "Crawlspan.CrawlSpan.SetTimeout", "OOO", kwTimeout, set_timeout, nullptr, 3},
    {"GetCurrPage", "Crawlspan.CrawlSpan.GetCurrPage", "O", kwSelf, get_curr_page, nullptr, 1},
    {"SetHeader", "Crawlspan.CrawlSpan.SetHeader", "OOO", kwSetHeader, set_header, nullptr, 3},
    {"RestoreUserAgent", "Crawlspan.CrawlSpan.RestoreUserAgent", "O", kwSelf,
     restore_user_agent, nullptr, 1},
    {"SetBrowserHeader", "Crawlspan.CrawlSpan.SetBrowserHeader", "OO", kwBrowser,
     set_browser_header, nullptr, 2},
    {"ImportCookies", "Crawlspan.CrawlSpan.ImportCookies", "OO", kwCookies, import_cookies,
     nullptr, 2},
};
constexpr std::size_t kMethodCount = sizeof(kMethods) / sizeof(kMethods[0]);

// One trampoline per method: bind the arguments, run the body, and give any
// exception that leaves the method its traceback entry.
template <std::size_t I>
PyObject* trampoline(PyObject* /*unbound*/, PyObject* args, PyObject* kwargs) {
    const MethodSpec& m = kMethods[I];
    PyObject* bound[4] = {nullptr, nullptr, nullptr, nullptr};  // borrowed
    if (m.default_slot != nullptr) bound[m.params - 1] = *m.default_slot;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, m.format, const_cast<char**>(m.keywords),
                                     &bound[0], &bound[1], &bound[2], &bound[3])) {
        add_traceback(m.traceback_name);
        return nullptr;
    }
    // The arguments may be borrowed from a **kwargs dictionary of the
    // caller's, which code run during the call can change: hold them.
    Ref held[4];
    for (int i = 0; i < 4; ++i) held[i] = Ref::owning(bound[i]);
    Ref result = m.body(bound);
    if (!result) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_SystemError, "method failed without an exception");
        }
        add_traceback(m.traceback_name);
    }
    return result.release();
}

// The built-in function records; they must outlive the functions made from them.
PyMethodDef g_defs[kMethodCount];

template <std::size_t... I>
void fill_defs(std::index_sequence<I...>) {
    // METH_KEYWORDS functions take three arguments; the record's slot is typed for two.
    ((g_defs[I] = PyMethodDef{kMethods[I].name,
                              reinterpret_cast<PyCFunction>(
                                  reinterpret_cast<void (*)()>(trampoline<I>)),
                              METH_VARARGS | METH_KEYWORDS, nullptr}),
     ...);
}

PyMethodDef g_module_functions[] = {{nullptr, nullptr, 0, nullptr}};

bool add_attr(PyObject* module, Name n, Ref value) {
    return value && PyObject_SetAttr(module, name(n), value.get()) == 0;
}

bool import_standard_modules(PyObject* module, PyObject* builtins) {
    Ref importer = get_attr(builtins, Name::__import__);
    if (!importer) return false;
    for (Name n : kImports) {
        Ref locals = Ref::consuming(PyDict_New());
        if (!locals) return false;
        Ref fromlist = Ref::consuming(PyList_New(0));
        if (!fromlist) return false;
        Ref imported = call(importer.get(), name(n), module_dict(), locals.get(), fromlist.get());
        if (!add_attr(module, n, std::move(imported))) return false;
    }
    return true;
}

Ref build_class() {
    Ref dict = Ref::consuming(PyDict_New());
    if (!dict) return dict;
    Ref bases = Ref::consuming(PyTuple_New(0));
    if (!bases) return bases;
    Ref module_name_text = text(kModuleName);
    if (!module_name_text || PyDict_SetItemString(dict.get(), "__module__", module_name_text.get()))
        return Ref();
    Ref class_name = text("CrawlSpan");
    if (!class_name) return class_name;
    fill_defs(std::make_index_sequence<kMethodCount>());
    Ref klass = Ref::consuming(PyClass_New(bases.get(), dict.get(), class_name.get()));
    if (!klass) return klass;
    Ref empty = text("");
    if (!empty || !set_attr(klass.get(), Name::currentPage, empty.get())) return Ref();
    for (std::size_t i = 0; i < kMethodCount; ++i) {
        const MethodSpec& m = kMethods[i];
        if (m.default_slot != nullptr && *m.default_slot == nullptr) {
            *m.default_slot = PyString_FromString("");  // kept for the process
            if (*m.default_slot == nullptr) return Ref();
        }
        Ref function = Ref::consuming(PyCFunction_NewEx(&g_defs[i], nullptr, nullptr));
        if (!function) return function;
        Ref method = Ref::consuming(PyMethod_New(function.get(), nullptr, klass.get()));
        if (!method || PyObject_SetAttrString(klass.get(), m.name, method.get()) != 0)
            return Ref();
    }
    return klass;
}

bool init_module() {
    PyObject* module = Py_InitModule4(kModuleName, g_module_functions, nullptr, nullptr,
                                      PYTHON_API_VERSION);  // borrowed
    if (module == nullptr) return false;
    set_module(module);
    PyObject* builtins = PyImport_AddModule("__builtin__");  // borrowed
    if (builtins == nullptr || !init_names()) return false;
    if (!add_attr(module, Name::__builtins__, Ref::owning(builtins))) return false;
    if (!add_attr(module, Name::BRIMBLE_MODULE_VERSION, text(kVersion))) return false;
    if (!import_standard_modules(module, builtins)) return false;
    if (!add_attr(module, Name::CRAWLSPAN_DEFAULT_HEADER, text(kDefaultUserAgent))) return false;
    return add_attr(module, Name::CrawlSpan, build_class());
}

}  // namespace

}  // namespace crawlspan

extern "C" __attribute__((visibility("default"))) void initCrawlspan() {
    if (!crawlspan::init_module()) {
        crawlspan::add_traceback("Crawlspan");
    }
}
