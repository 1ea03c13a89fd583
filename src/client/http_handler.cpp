// The client's http handler, which stands in for the host's with
// keep-alive on, and the steps it shares with the https handler: each hands
// the host's do_open a connection of the client's (a kept one of the route
// when one is fit for reuse, else a new one, kept_connection.cpp) instead of
// a new one of the host's, and the host's do_open builds the request and
// the response exactly as it does for its own connections. A client whose
// calls are bounded (SetRequestTimeout, SetMaxBytes) has its connections
// made here too, a new one per request without keep-alive.
//
// A handler serves the client that sends the request (the mark the request
// cycle puts on it), else the client it was made for: a copy of a client
// shares the original's opener, and each uses its own state.
#include <Python.h>

#include <utility>

#include "client.hpp"

#include "../core/limits.hpp"

namespace crawlspan {

namespace {

// The client a handler serves for `req` (a new reference in *client): the
// one the request is sent for, else the one the handler was made for. 1, 0
// when there is none alive (the handler then does what the host's does),
// -1 on error.
int served_client(PyObject* handler, PyObject* req, Ref* client) {
    int sent = sending_client(req, client);
    if (sent != 0) return sent;
    Ref owner = get_attr(handler, ClientName::_crawlspan_client);
    if (!owner) return -1;
    PyObject* alive = nullptr;
    int found = weakref_target(owner.get(), &alive);
    *client = Ref::consuming(alive);
    return found;
}

// self.do_open(connection, req, **options)
Ref do_open(PyObject* handler, PyObject* connection, PyObject* req, PyObject* options) {
    Ref method = get_attr(handler, Name::do_open);
    Ref args = method ? Ref::consuming(PyTuple_Pack(2, connection, req)) : Ref();
    if (!args) return Ref();
    return Ref::consuming(PyObject_Call(method.get(), args.get(), options));
}

// The host's own method of the handler's base class: what a handler does for
// a client that is gone.
Ref host_open(PyObject* base, Name method, PyObject* handler, PyObject* req) {
    Ref base_method = get_attr(base, method);
    if (!base_method) return base_method;
    return call(base_method.get(), handler, req);
}

}  // namespace

PyObject* open_for_client(PyObject* args, const HandlerKind& kind) {
    PyObject *self, *req;  // borrowed
    if (!PyArg_UnpackTuple(args, kind.open_name, 2, 2, &self, &req)) return nullptr;
    Ref client;
    int alive = served_client(self, req, &client);
    if (alive < 0) return nullptr;
    if (!alive) return host_open(kind.subclass->base(), kind.open, self, req).release();
    Ref options;
    if (kind.options && !kind.options(self, client.get(), req, &options)) return nullptr;
    // A request of the client under its profile: the lines the browser
    // would write, for the connection to write.
    Ref lines;
    if (browser_request_lines(client.get(), req, &lines) < 0) return nullptr;
    // (Asked after the options and the lines were made, which runs Python
    // code.)
    Ref connection_class;
    if (lines || keeps_alive(client.get()) || has_limits(client.get())) {
        connection_class = connection_maker(client.get(), kind.https, lines.get());
    } else {
        connection_class = module_attr(Name::httplib, kind.connection);
    }
    if (!connection_class) return nullptr;
    Ref answer = do_open(self, connection_class.get(), req, options.get());
    if (kind.settle && !kind.settle(client.get(), options.get(), bool(answer))) return nullptr;
    return answer.release();
}

int handler_for(PyObject* client, HostSubclass& klass, Name base_name, Ref* handler) {
    Ref urllib2 = module_name(Name::urllib2);
    if (!urllib2) return -1;
    Ref cls;
    int found = klass.get(urllib2.get(), base_name, &cls);
    if (found <= 0) return found;
    Ref made = call(cls.get());
    Ref owner = made ? Ref::consuming(PyWeakref_NewRef(client, nullptr)) : Ref();
    if (!owner || !set_attr(made.get(), ClientName::_crawlspan_client, owner.get())) return -1;
    *handler = std::move(made);
    return 1;
}

namespace {

PyObject* http_open(PyObject* /*unbound*/, PyObject* args);

PyMethodDef g_http_methods[] = {
    {"http_open", http_open, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
HostSubclass g_http_handler("CrawlSpanHTTPHandler", g_http_methods);

const HandlerKind kHttp = {
    "http_open", Name::http_open, Name::HTTPConnection, false, &g_http_handler, nullptr, nullptr};

// http_open(self, req)
PyObject* http_open(PyObject* /*unbound*/, PyObject* args) { return open_for_client(args, kHttp); }

}  // namespace

int keep_alive_handler(PyObject* client, Ref* handler) {
    return handler_for(client, g_http_handler, Name::HTTPHandler, handler);
}

}  // namespace crawlspan
