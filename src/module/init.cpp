// The module's entry point: module attributes, standard imports, constants,
// and the class CrawlSpan with its fourteen methods.
#include <Python.h>

#include <cstddef>
#include <utility>

#include "../client/client.hpp"
#include "../requests/requests.hpp"

namespace crawlspan {

namespace {

const char kModuleName[] = "Crawlspan";
const char kVersion[] = "1.0.4";

// The standard modules bound at load, in this order, under their 2.7 names.
const struct {
    Name binding;
    const char* module;
} kImports[] = {{Name::cookielib, kCookielibModule}, {Name::re, "re"},
                {Name::urllib2, kUrllib2Module},     {Name::urllib, kUrllibModule},
                {Name::os, "os"},                    {Name::string, "string"},
                {Name::socket, "socket"},            {Name::time, "time"},
                {Name::sys, "sys"},                  {Name::httplib, kHttplibModule}};

// The default `referer` objects of GetWrapper and PostWrapper, filled once
// while the class is built.
PyObject* g_get_referer_default = nullptr;
PyObject* g_post_referer_default = nullptr;

const char* const kwSelf[] = {"self", nullptr};
const char* const kwProxy[] = {"self", "host", "port", nullptr};
const char* const kwGet[] = {"self", "url", "referer", nullptr};
const char* const kwPost[] = {"self", "url", "data", "referer", nullptr};
const char* const kwSrc[] = {"self", "src", nullptr};
const char* const kwInput[] = {"self", "inputdata", nullptr};
const char* const kwHeaderName[] = {"self", "headername", nullptr};
const char* const kwTimeout[] = {"self", "numAttempts", "numSeconds", nullptr};
const char* const kwSetHeader[] = {"self", "headername", "data", nullptr};
const char* const kwBrowser[] = {"self", "browser_id", nullptr};
const char* const kwCookies[] = {"self", "cookie_jar", nullptr};

// A method body receives the bound arguments, self first.
using MethodBody = Ref (*)(PyObject* const* args);

struct MethodSpec {
    const char* name;
    const char* traceback_name;
    Signature signature;
    MethodBody body;
    PyObject** default_slot;  // the optional last parameter's default, if any
};

// The methods in the order they are set on the class.
MethodSpec g_methods[] = {
    {"__init__", "Crawlspan.CrawlSpan.__init__", {"O", kwSelf, 1, 1, {}}, client_init, nullptr},
    {"SetProxy", "Crawlspan.CrawlSpan.SetProxy", {"OOO", kwProxy, 3, 3, {}}, set_proxy, nullptr},
    {"RemoveProxy", "Crawlspan.CrawlSpan.RemoveProxy", {"O", kwSelf, 1, 1, {}}, remove_proxy,
     nullptr},
    {"GetWrapper", "Crawlspan.CrawlSpan.GetWrapper", {"OO|O", kwGet, 3, 2, {}}, get_wrapper,
     &g_get_referer_default},
    {"PostWrapper", "Crawlspan.CrawlSpan.PostWrapper", {"OOO|O", kwPost, 4, 3, {}}, post_wrapper,
     &g_post_referer_default},
    {"LogSource", "Crawlspan.CrawlSpan.LogSource", {"OO", kwSrc, 2, 2, {}}, log_source, nullptr},
    {"GzipDeflate", "Crawlspan.CrawlSpan.GzipDeflate", {"OO", kwInput, 2, 2, {}}, gzip_deflate,
     nullptr},
    {"GetResponseHeader", "Crawlspan.CrawlSpan.GetResponseHeader",
     {"OO", kwHeaderName, 2, 2, {}}, get_response_header, nullptr},
    {"SetTimeout", "Crawlspan.CrawlSpan.SetTimeout", {"OOO", kwTimeout, 3, 3, {}}, set_timeout,
     nullptr},
    {"GetCurrPage", "Crawlspan.CrawlSpan.GetCurrPage", {"O", kwSelf, 1, 1, {}}, get_curr_page,
     nullptr},
    {"SetHeader", "Crawlspan.CrawlSpan.SetHeader", {"OOO", kwSetHeader, 3, 3, {}}, set_header,
     nullptr},
    {"RestoreUserAgent", "Crawlspan.CrawlSpan.RestoreUserAgent", {"O", kwSelf, 1, 1, {}},
     restore_user_agent, nullptr},
    {"SetBrowserHeader", "Crawlspan.CrawlSpan.SetBrowserHeader", {"OO", kwBrowser, 2, 2, {}},
     set_browser_header, nullptr},
    {"ImportCookies", "Crawlspan.CrawlSpan.ImportCookies", {"OO", kwCookies, 2, 2, {}},
     import_cookies, nullptr},
};
constexpr std::size_t kMethodCount = sizeof(g_methods) / sizeof(g_methods[0]);

// One trampoline per method: bind the arguments, run the body, and give any
// exception that leaves the method its traceback entry.
template <std::size_t I>
PyObject* trampoline(const Arguments& args) {
    const MethodSpec& m = g_methods[I];
    PyObject* bound[kMaxParams] = {nullptr, nullptr, nullptr, nullptr};  // borrowed
    if (m.default_slot != nullptr) bound[m.signature.params - 1] = *m.default_slot;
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

// The built-in function records; they must outlive the functions made from them.
PyMethodDef g_defs[kMethodCount];

template <std::size_t... I>
void fill_defs(std::index_sequence<I...>) {
    ((g_defs[I] = PyMethodDef{g_methods[I].name, as_cfunction(method_entry<trampoline<I>>),
                              kMethodFlags, nullptr}),
     ...);
}

PyMethodDef g_module_functions[] = {{nullptr, nullptr, 0, nullptr}};

bool add_attr(PyObject* module, Name n, Ref value) {
    return value && PyObject_SetAttr(module, name(n), value.get()) == 0;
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
        Ref imported = submodule(call(importer.get(), module_text.get(), module_dict(),
                                      locals.get(), fromlist.get()),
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
    if (!module_name_text || PyDict_SetItem(dict.get(), name(Name::__module__),
                                            module_name_text.get()) != 0)
        return Ref();
    Ref class_name = new_text("CrawlSpan");
    if (!class_name) return class_name;
    fill_defs(std::make_index_sequence<kMethodCount>());
    Ref klass = Ref::consuming(new_class(bases.get(), dict.get(), class_name.get()));
    if (!klass) return klass;
    if (!set_attr(klass.get(), Name::currentPage, text(Text::empty))) return Ref();
    for (std::size_t i = 0; i < kMethodCount; ++i) {
        MethodSpec& m = g_methods[i];
        if (!init_signature(&m.signature)) return Ref();
        if (m.default_slot != nullptr && *m.default_slot == nullptr) {
            *m.default_slot = PyText_FromString("");  // kept for the process
            if (*m.default_slot == nullptr) return Ref();
        }
        Ref function = Ref::consuming(PyCFunction_NewEx(&g_defs[i], nullptr, nullptr));
        if (!function) return function;
        Ref method = Ref::consuming(new_method(function.get(), klass.get()));
        if (!method || PyObject_SetAttrString(klass.get(), m.name, method.get()) != 0)
            return Ref();
    }
    return klass;
}

Ref init_module() {
    Ref module = Ref::consuming(new_module(kModuleName, g_module_functions));
    if (!module) return module;
    set_module(module.get());
    PyObject* builtins = PyImport_AddModule(kBuiltinsModule);  // borrowed
    if (builtins == nullptr || !init_host() || !init_client_texts()) return Ref();
    if (!add_attr(module.get(), Name::__builtins__, Ref::owning(builtins))) return Ref();
    if (!add_attr(module.get(), Name::BRIMBLE_MODULE_VERSION, new_text(kVersion))) return Ref();
    if (!import_standard_modules(module.get(), builtins)) return Ref();
    if (!add_attr(module.get(), Name::CRAWLSPAN_DEFAULT_HEADER, new_text(kDefaultUserAgent)))
        return Ref();
    if (!add_attr(module.get(), Name::CrawlSpan, build_class())) return Ref();
    return module;
}

}  // namespace

}  // namespace crawlspan

CRAWLSPAN_ENTRY_POINT(Crawlspan) {
    crawlspan::Ref module = crawlspan::init_module();
    if (!module) crawlspan::add_traceback("Crawlspan");
    return crawlspan::entry_result(module.release());
}
