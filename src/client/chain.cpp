// The client's opener: the plain chain (the cookie processor alone) or the
// proxy chain (proxy handler, the class urllib2.HTTPHandler, cookie
// processor), each with the client's redirect handler class in place of the
// host's, stored as `opener` and installed as the process-wide default.
#include <Python.h>

#include "client.hpp"

#include "../requests/requests.hpp"

namespace crawlspan {

bool install_opener_chain(PyObject* self, bool proxy_chain) {
    Ref urllib2 = module_name(Name::urllib2);
    if (!urllib2) return false;
    Ref build = get_attr(urllib2.get(), Name::build_opener);
    if (!build) return false;
    Ref opener;
    if (proxy_chain) {
        Ref handler = get_attr(self, Name::proxy_support);
        if (!handler) return false;
        Ref http_handler = get_attr(urllib2.get(), Name::HTTPHandler);
        if (!http_handler) return false;
        Ref processor = get_attr(self, Name::cookiejar);
        if (!processor) return false;
        Ref redirects = redirect_handler_class();
        if (!redirects) return false;
        opener = call(build.get(), handler.get(), http_handler.get(), processor.get(),
                      redirects.get());
    } else {
        Ref processor = get_attr(self, Name::cookiejar);
        if (!processor) return false;
        Ref redirects = redirect_handler_class();
        if (!redirects) return false;
        opener = call(build.get(), processor.get(), redirects.get());
    }
    if (!opener || !set_attr(self, Name::opener, opener.get())) return false;

    Ref install = module_attr(Name::urllib2, Name::install_opener);
    if (!install) return false;
    Ref stored = get_attr(self, Name::opener);
    return stored && call(install.get(), stored.get());
}

}  // namespace crawlspan
