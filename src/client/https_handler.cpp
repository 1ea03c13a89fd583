// The client's https handler, which stands in for the host's in both
// chains: it passes the host's request machinery the client's one TLS
// context (made at its first https request) instead of letting the host
// make one per connection or per opener; with keep-alive on it hands the
// host's do_open the client's connections, as the http handler does.
#include <Python.h>

#include "client.hpp"

namespace crawlspan {

namespace {

// __init__(self): the host's handler without a context of its own (from 3.12
// the host's makes one, loading the whole CA store, for every opener).
PyObject* https_init(PyObject* /*unbound*/, PyObject* args) {
    PyObject* self;  // borrowed
    if (!PyArg_UnpackTuple(args, "__init__", 1, 1, &self)) return nullptr;
    Ref abstract = module_attr(Name::urllib2, Name::AbstractHTTPHandler);
    Ref init = abstract ? get_attr(abstract.get(), Name::__init__) : Ref();
    if (!init || !call(init.get(), self)) return nullptr;
    if (!set_attr(self, Name::_context, Py_None) || !set_attr(self, Name::_check_hostname, Py_None))
        return nullptr;
    Py_RETURN_NONE;
}

// The options of the client's https connections: its context, which the
// handler holds too.
bool context_options(PyObject* handler, PyObject* client, Ref* options) {
    Transport* t = transport_of(client);
    Ref context;
    if (t == nullptr || transport_context(t, word(ClientText::context_host), &context) < 0 ||
        !set_attr(handler, Name::_context, context.get()))
        return false;
    *options = Ref::consuming(PyDict_New());
    return *options && PyDict_SetItem(options->get(), word(Name::context), context.get()) == 0;
}

PyObject* https_open(PyObject* /*unbound*/, PyObject* args);

PyMethodDef g_https_methods[] = {
    {"__init__", https_init, METH_VARARGS, nullptr},
    {"https_open", https_open, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
HostSubclass g_https_handler("CrawlSpanHTTPSHandler", g_https_methods);

const HandlerKind kHttps = {"https_open", Name::https_open, Name::HTTPSConnection,
                            true,         &g_https_handler, context_options};

// https_open(self, req)
PyObject* https_open(PyObject* /*unbound*/, PyObject* args) {
    return open_for_client(args, kHttps);
}

}  // namespace

int https_handler(PyObject* client, Ref* handler) {
    return handler_for(client, g_https_handler, Name::HTTPSHandler, handler);
}

}  // namespace crawlspan
