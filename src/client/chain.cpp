// The client's opener: the plain chain (the cookie processor alone) or the
// proxy chain (proxy handler, the class urllib2.HTTPHandler, cookie
// processor), each with the client's redirect handler class and its https
// handler in place of the host's, stored as `opener` and installed as the
// process-wide default. With keep-alive on, once the client has a profile
// of SetBrowserProfile (whose requests the handler writes), or with bounds
// of SetRequestTimeout or SetMaxBytes, the client's http handler takes the
// place of the host's too.
//
// The handlers a caller added with AddHandler come after the client's own,
// in the order added, in every chain built from then on: they are kept as a
// tuple on the opener itself (`_crawlspan_handlers`), which each rebuild
// carries to the new opener, so that the client's attributes stay its
// eight and a handler that holds its client is collected with it. The
// opener's handler_order then places them among the others, as for any
// handler; a class is made an instance of by each rebuild, an instance is
// the same object in every chain.
#include <Python.h>

#include <utility>

#include "client.hpp"

#include "../core/limits.hpp"
#include "../core/request_context.hpp"

namespace crawlspan {

namespace {

constexpr int kMostHandlers = 5;

// The handlers the client's opener carries from AddHandler: a tuple, empty
// when the opener carries none (or the client has no opener yet, or one
// of the caller's own without the tuple); empty with the exception set on
// an error. `also`: one more, after them.
Ref added_handlers(PyObject* self, PyObject* also) {
    Ref opener, added;
    int has = optional_attr(self, Client::opener, &opener);
    if (has > 0) has = optional_attr(opener.get(), ClientName::_crawlspan_handlers, &added);
    if (has < 0) return Ref();
    if (has == 0 || !PyTuple_Check(added.get())) added = Ref::consuming(PyTuple_New(0));
    if (!added || also == nullptr) return added;
    // A new tuple: an opener a copy of the client shares keeps its own.
    Ref one = Ref::consuming(PyTuple_Pack(1, also));
    return one ? Ref::consuming(PySequence_Concat(added.get(), one.get())) : Ref();
}

// The name a handler is shown by: its class's name, or its own for a class.
Ref handler_class_name(PyObject* handler) {
    if (is_class(handler)) return get_attr(handler, ClientName::__name__);
    Ref klass = get_attr(handler, ClientName::__class__);
    return klass ? get_attr(klass.get(), ClientName::__name__) : Ref();
}

}  // namespace

bool install_opener_chain(PyObject* self, bool proxy_chain, PyObject* also) {
    Ref added = added_handlers(self, also);
    if (!added) return false;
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
    const Py_ssize_t added_count = PyTuple_GET_SIZE(added.get());
    Ref args = Ref::consuming(PyTuple_New(count + added_count));
    if (!args) return false;
    for (int i = 0; i < count; ++i) {
        PyTuple_SET_ITEM(args.get(), i, handlers[i].release());  // steals the reference
    }
    for (Py_ssize_t i = 0; i < added_count; ++i) {
        PyObject* handler = PyTuple_GET_ITEM(added.get(), i);  // borrowed
        Py_INCREF(handler);
        PyTuple_SET_ITEM(args.get(), count + i, handler);  // steals the reference
    }
    Ref opener = Ref::consuming(PyObject_Call(build.get(), args.get(), nullptr));
    if (!opener) return false;
    // The opener carries them before it is the client's.
    if (added_count > 0 && !set_attr(opener.get(), ClientName::_crawlspan_handlers, added.get()))
        return false;
    if (!set_attr(self, Client::opener, opener.get())) return false;
    // (Found again: building the opener ran Python code.)
    if (BrowserProfile* kept = find_browser_profile(self)) kept->in_chain = own_http;

    Ref install = module_attr(Name::urllib2, Name::install_opener);
    if (!install) return false;
    Ref stored = get_attr(self, Client::opener);
    return stored && call(install.get(), stored.get());
}

bool install_current_chain(PyObject* self, PyObject* also) {
    // The proxy condition: both comparisons are always made.
    Ref use_proxy = get_attr(self, Client::UseProxy);
    if (!use_proxy) return false;
    int proxied = equals(use_proxy.get(), Py_True);
    if (proxied < 0) return false;
    Ref handler = get_attr(self, Client::proxy_support);
    if (!handler) return false;
    int no_handler = equals(handler.get(), Py_None);
    if (no_handler < 0) return false;
    return install_opener_chain(self, proxied == 1 && no_handler == 0, also);
}

Ref add_handler(PyObject* self, PyObject* handler) {
    Ref name = handler_class_name(handler);
    Ref shown_name = name ? Ref::consuming(PyObject_Repr(name.get())) : Ref();
    if (!shown_name) return shown_name;
    if (!trace(self, {piece::text(ClientText::handler_added_line), piece::text(shown_name.get())}))
        return Ref();
    if (!install_current_chain(self, handler)) return Ref();
    return Ref::owning(Py_True);
}

}  // namespace crawlspan
