// The client's opener: the plain chain (the cookie processor alone) or the
// proxy chain (proxy handler, the class urllib2.HTTPHandler, cookie
// processor), each with the client's redirect handler class and its https
// handler in place of the host's, stored as `opener` and installed as the
// process-wide default. With keep-alive on, once the client has a profile
// of SetBrowserProfile (whose requests the handler writes), or with bounds
// of SetRequestTimeout or SetMaxBytes, the client's http handler takes the
// place of the host's too.
#include <Python.h>

#include "client.hpp"

#include "../core/limits.hpp"
#include "../core/request_context.hpp"

namespace crawlspan {

namespace {

constexpr int kMostHandlers = 5;

}  // namespace

bool install_opener_chain(PyObject* self, bool proxy_chain) {
    Ref urllib2 = module_name(Name::urllib2);
    if (!urllib2) return false;
    Ref build = get_attr(urllib2.get(), Name::build_opener);
    if (!build) return false;
    const BrowserProfile* profile = find_browser_profile(self);
    const bool own_http =
        keeps_alive(self) || (profile != nullptr && profile->table) || has_limits(self);
    Ref handlers[kMostHandlers];
    int count = 0;
    // The client's http handler stands where the host's would: before the
    // cookie processor, whose request step runs after the handler's own
    // (so the headers go out in the same order with and without it).
    auto add_http_handler = [&]() {
        if (!own_http) {
            handlers[count] = get_attr(urllib2.get(), Name::HTTPHandler);
            return static_cast<bool>(handlers[count++]);
        }
        int found = keep_alive_handler(self, &handlers[count]);
        count += found > 0 ? found : 0;
        return found >= 0;
    };
    if (proxy_chain) {
        handlers[count] = get_attr(self, Client::proxy_support);
        if (!handlers[count++] || !add_http_handler()) return false;
    } else if (own_http && !add_http_handler()) {
        return false;
    }
    handlers[count] = get_attr(self, Client::cookiejar);
    if (!handlers[count++]) return false;
    // The stand-ins of the host's handlers; a urllib2 without such a class
    // (a stand-in, or an interpreter without ssl) goes without.
    int found = redirect_handler_class(&handlers[count]);
    if (found < 0) return false;
    count += found;
    found = https_handler(self, &handlers[count]);
    if (found < 0) return false;
    count += found;
    Ref args = Ref::consuming(PyTuple_New(count));
    if (!args) return false;
    for (int i = 0; i < count; ++i) {
        PyTuple_SET_ITEM(args.get(), i, handlers[i].release());  // steals the reference
    }
    Ref opener = Ref::consuming(PyObject_Call(build.get(), args.get(), nullptr));
    if (!opener || !set_attr(self, Client::opener, opener.get())) return false;
    // (Found again: building the opener ran Python code.)
    if (BrowserProfile* kept = find_browser_profile(self)) kept->in_chain = own_http;

    Ref install = module_attr(Name::urllib2, Name::install_opener);
    if (!install) return false;
    Ref stored = get_attr(self, Client::opener);
    return stored && call(install.get(), stored.get());
}

bool install_current_chain(PyObject* self) {
    // The proxy condition: both comparisons are always made.
    Ref use_proxy = get_attr(self, Client::UseProxy);
    if (!use_proxy) return false;
    int proxied = equals(use_proxy.get(), Py_True);
    if (proxied < 0) return false;
    Ref handler = get_attr(self, Client::proxy_support);
    if (!handler) return false;
    int no_handler = equals(handler.get(), Py_None);
    if (no_handler < 0) return false;
    return install_opener_chain(self, proxied == 1 && no_handler == 0);
}

}  // namespace crawlspan
