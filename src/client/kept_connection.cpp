// The connections of a client with keep-alive on (and of a request whose
// header lines the client wrote: kept only with keep-alive on), and the
// responses that hold them until their bodies are read.
//
// What the host's do_open takes for a connection: it sets the debug level
// and the tunnel, sends the request and asks for the response, as it does
// with a connection of the host's; this one sends them on the kept
// connection of the route when that is fit for reuse, else on a new one. A
// request sent on a reused connection is sent once more, on a new
// connection, only when nothing of an answer came for it (the server had
// closed the connection while it was idle) and its body can be sent again:
// when the sending itself failed; when, before the answer is read, the
// socket shows the connection closed or reset without a byte; or when the
// host found not even a status line. An answer that broke off or broke the
// protocol (a garbled status line, a reset after it, stray bytes after a
// body) is a failed attempt, and its connection is never used again.
//
// For a client whose calls are bounded in time (SetRequestTimeout) a new
// connection is set up here, before the request, within the connect bound
// (TCP, the proxy's tunnel and TLS: the host's connect), and every wait after
// it, for the sending and for each piece of the answer, within the read
// bound and the time left of the call; the process-wide default timeout no
// longer counts.
#include <Python.h>

#include "client.hpp"

#include "../core/limits.hpp"

namespace crawlspan {

#define CRAWLSPAN_KEPT_NAMES(X) X(connect)
CRAWLSPAN_NAME_TABLE(KeptName, CRAWLSPAN_KEPT_NAMES)

namespace {

PyObject* response_base();  // the host's response class, below
int take_connection(PyObject* response, Ref* kept);
bool settle_connection(PyObject* kept, bool whole, LogText reason);

// --- responses ---------------------------------------------------------------
//
// The response of a kept connection holds the connection until its body has
// been read to its end: then the connection goes back to the client for the
// next request. A body that fails to be read, or a response closed before
// its end, closes the connection at once.

// read(self, *args, **kwargs): the host's read, then the connection's way.
PyObject* response_read(PyObject* /*unbound*/, PyObject* args, PyObject* kwargs) {
    if (PyTuple_GET_SIZE(args) < 1) {
        PyErr_SetString(PyExc_TypeError, "read() needs the response");
        return nullptr;
    }
    Ref self = Ref::owning(PyTuple_GET_ITEM(args, 0));
    Ref fp = get_attr(self.get(), Name::fp);
    if (!fp) return nullptr;
    bool was_open = fp.get() != Py_None;
    // The connection is set aside while the host reads: the host's read
    // may close the response (2's does at the end of the body).
    Ref kept;
    int holds = take_connection(self.get(), &kept);
    if (holds < 0) return nullptr;
    Ref base_read = get_attr(response_base(), Name::read);
    Ref data = base_read ? Ref::consuming(PyObject_Call(base_read.get(), args, kwargs)) : Ref();
    if (!holds) return data.release();
    // The host lets go of the body's stream when it has read the body whole.
    fp = data ? get_attr(self.get(), Name::fp) : Ref();
    if (!fp) {
        // A body that cannot be read: its connection carries nothing more.
        PendingError failure;
        if (!settle_connection(kept.get(), false, LogText::failed_reason)) return nullptr;
        failure.restore();
        return nullptr;
    }
    if (fp.get() != Py_None) {
        if (!set_attr(self.get(), ClientName::_crawlspan_connection, kept.get())) return nullptr;
    } else if (!settle_connection(kept.get(), was_open, LogText::unread_reason)) {
        return nullptr;
    }
    return data.release();
}

// close(self): the host's close; a body left unread closes its connection.
PyObject* response_close(PyObject* /*unbound*/, PyObject* args) {
    PyObject* self;  // borrowed
    if (!PyArg_UnpackTuple(args, "close", 1, 1, &self)) return nullptr;
    Ref held = Ref::owning(self);
    Ref base_close = get_attr(response_base(), Name::close);
    Ref closed = base_close ? call(base_close.get(), self) : Ref();
    PendingError failure;
    Ref kept;
    int holds = take_connection(self, &kept);
    if (holds < 0 || (holds && !settle_connection(kept.get(), false, LogText::unread_reason)))
        return nullptr;
    failure.restore();
    return closed.release();
}

PyMethodDef g_response_methods[] = {
    {"read", as_cfunction(response_read), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"close", response_close, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
HostSubclass g_response("CrawlSpanResponse", g_response_methods);

PyObject* response_base() { return g_response.base(); }

// --- kept connections ----------------------------------------------------------

struct KeptConnection {
    PyObject_HEAD
    PyObject* client;         // a weak reference to the client it serves
    PyObject* host;           // as do_open gives it: "host:port" or the proxy
    PyObject* options;        // the connection's keyword arguments, or NULL
    PyObject* debuglevel;     // or NULL
    PyObject* tunnel_args;    // set_tunnel's arguments, or NULL
    PyObject* tunnel_kwargs;  // or NULL
    PyObject* route;          // (scheme, host, tunnel host, tunnel port)
    PyObject* connection;     // the host's connection carrying the request
    PyObject* sent_args;      // request's arguments, for the one resend
    PyObject* sent_kwargs;    // or NULL
    PyObject* lines;          // the header lines the client wrote, or NULL
    long generation;          // of the client's kept connections, at the taking
    int https;
    int reused;
    int resent;
};

CRAWLSPAN_STATIC_TYPE(g_kept_type)

// The objects a kept connection holds, for the collector.
PyObject* KeptConnection::*const kHeld[] = {
    &KeptConnection::client,      &KeptConnection::host,        &KeptConnection::options,
    &KeptConnection::debuglevel,  &KeptConnection::tunnel_args, &KeptConnection::tunnel_kwargs,
    &KeptConnection::route,       &KeptConnection::connection,  &KeptConnection::sent_args,
    &KeptConnection::sent_kwargs, &KeptConnection::lines,
};

int kept_traverse(PyObject* o, visitproc visit, void* arg) {
    auto* k = reinterpret_cast<KeptConnection*>(o);
    for (PyObject* KeptConnection::*held : kHeld) Py_VISIT(k->*held);
    return 0;
}

int kept_clear(PyObject* o) {
    auto* k = reinterpret_cast<KeptConnection*>(o);
    for (PyObject* KeptConnection::*held : kHeld) Py_CLEAR(k->*held);
    return 0;
}

void kept_dealloc(PyObject* o) {
    PyObject_GC_UnTrack(o);
    kept_clear(o);
    PyObject_GC_Del(o);
}

KeptConnection* as_kept(PyObject* o) { return reinterpret_cast<KeptConnection*>(o); }

// *slot = value (a new reference to it; NULL stays NULL), stored before the
// old value is released.
void replace(PyObject** slot, PyObject* value) {
    Py_XINCREF(value);
    Py_XSETREF(*slot, value);
}

// The client the connection serves: 1 with it in *client, 0 when it is
// gone, -1 on error.
int served(KeptConnection* k, Ref* client) {
    if (k->client == nullptr) return 0;
    PyObject* alive = nullptr;
    int found = weakref_target(k->client, &alive);
    *client = Ref::consuming(alive);
    return found;
}

// The bounds in time of the client the connection serves, or nullptr (none,
// or the client is gone): -1 on error.
int time_bounds(KeptConnection* k, Ref* client, const CallLimits** limits) {
    *limits = nullptr;
    int alive = served(k, client);
    if (alive <= 0) return alive;
    const CallLimits* l = find_limits(client->get());
    if (l != nullptr && l->bounds_time()) *limits = l;
    return 1;
}

// The connection's socket set to wait `own` seconds at most, and no longer
// than the call has left: false with the exception set (the deadline's
// when it has passed). A connection without a socket is left as it is.
bool bound_waits(PyObject* connection, const CallLimits* limits, double own) {
    double seconds;
    if (!wait_bound(limits, own, &seconds)) return raise_deadline(limits);
    Ref sock = get_attr(connection, Name::sock);
    if (!sock) return false;
    if (sock.get() == Py_None) return true;
    // (Set only when it changes: setting it asks the system.)
    Ref now = call_method(sock.get(), Name::gettimeout);
    if (!now) return false;
    double current = -1;
    if (now.get() != Py_None && !as_double(now.get(), &current)) return false;
    if (current == seconds) return true;
    Ref value = socket_seconds(seconds);
    return value && call_method(sock.get(), Name::settimeout, value.get());
}

// A new connection of a client bounded in time, set up now: within the
// connect bound and the time left, its socket then waiting as long as the
// read bound allows. False with the exception set.
bool set_up_within_bounds(KeptConnection* k, PyObject* connection) {
    Ref client;
    const CallLimits* limits;
    if (time_bounds(k, &client, &limits) < 0) return false;
    if (limits == nullptr) return true;
    double seconds;
    if (!wait_bound(limits, limits->connect, &seconds)) return raise_deadline(limits);
    Ref value = socket_seconds(seconds);
    if (!value || !set_attr(connection, Name::timeout, value.get()) ||
        !call_method(connection, KeptName::connect))
        return false;
    // (Found again: the set-up ran Python code.)
    if (time_bounds(k, &client, &limits) < 0) return false;
    return limits == nullptr || bound_waits(connection, limits, limits->read);
}

// A new host connection for the route, as do_open would make it.
Ref new_connection(KeptConnection* k) {
    Ref connection_class =
        module_attr(Name::httplib, k->https ? Name::HTTPSConnection : Name::HTTPConnection);
    Ref args = connection_class ? Ref::consuming(PyTuple_Pack(1, k->host)) : Ref();
    if (!args) return Ref();
    Ref made = Ref::consuming(PyObject_Call(connection_class.get(), args.get(), k->options));
    if (!made || !refuse_answers_without_status(made.get())) return Ref();
    if (k->debuglevel && !call_method(made.get(), Name::set_debuglevel, k->debuglevel))
        return Ref();
    if (k->tunnel_args) {
        Ref set_tunnel = get_attr(made.get(), Name::set_tunnel);
        if (!set_tunnel ||
            !Ref::consuming(PyObject_Call(set_tunnel.get(), k->tunnel_args, k->tunnel_kwargs)))
            return Ref();
    }
    Ref httplib = module_name(Name::httplib);
    Ref response_class;
    int found = httplib ? g_response.get(httplib.get(), Name::HTTPResponse, &response_class) : -1;
    if (found < 0) return Ref();
    if (found && !set_attr(made.get(), Name::response_class, response_class.get())) return Ref();
    if (!set_up_within_bounds(k, made.get())) {
        // (Closed at once: nothing else has it.)
        PendingError failure;
        if (!call_method(made.get(), Name::close) && !clear_expected_error()) return Ref();
        failure.restore();
        return Ref();
    }
    return made;
}

// Closes the connection carrying the request and lets go of it; one the
// client kept (reused for the request) is dropped for `reason` in the log.
// Any exception being raised stays raised; a failure of the close of the
// Exception family is dropped. False when the close or the log raised what
// must reach the caller.
bool drop_connection(KeptConnection* k, LogText reason = LogText::failed_reason) {
    if (k->connection == nullptr) return true;
    Ref connection = Ref::owning(k->connection);
    Py_CLEAR(k->connection);  // out of reach first: closing runs Python code
    PendingError pending;
    if (!call_method(connection.get(), Name::close) && !clear_expected_error()) return false;
    if (k->reused && k->route != nullptr) {
        Ref route = Ref::owning(k->route);
        if (!log_connection_dropped(route.get(), reason)) return false;
    }
    pending.restore();
    return true;
}

// Whether the request's body can be sent once more as it was.
bool body_is_replayable(KeptConnection* k) {
    PyObject* body =
        PyTuple_GET_SIZE(k->sent_args) > 2 ? PyTuple_GET_ITEM(k->sent_args, 2) : Py_None;
    return body == Py_None || is_text(body) || PyObject_CheckBuffer(body);
}

bool send_request(KeptConnection* k) {
    Ref connection = Ref::owning(k->connection);
    Ref send = get_attr(connection.get(), Name::request);
    return send && Ref::consuming(PyObject_Call(send.get(), k->sent_args, k->sent_kwargs));
}

// Whether a request that failed on its connection may be sent once more on
// a new one: it went out on a reused connection, was not resent yet, and its
// body can be sent again.
bool may_resend(KeptConnection* k) { return k->reused && !k->resent && body_is_replayable(k); }

// Sends the request once more on a new connection (the failure that led here
// cleared): true when it went out, false with the exception set.
bool resend_on_new_connection(KeptConnection* k) {
    PyErr_Clear();
    if (!drop_connection(k, LogText::server_closed_reason)) return false;
    k->reused = 0;
    k->resent = 1;
    Ref fresh = new_connection(k);
    if (!fresh) return false;
    replace(&k->connection, fresh.get());
    return send_request(k);
}

// Whether the failure of a sending shows a connection that the server had
// closed: a network error other than a timeout. 1, 0, or -1 on error (the
// failure stays raised unless -1).
int sending_found_it_closed() {
    PendingError failure;
    Ref timeout = module_attr(Name::socket, Name::timeout);
    Ref network = timeout ? module_attr(Name::socket, Name::error) : Ref();
    if (!network) return -1;
    int closed = !failure.matches(timeout.get()) && failure.matches(network.get());
    failure.restore();
    return closed;
}

// Whether the failure of reading an answer is the host's error for an answer
// without a byte. 1, 0, or -1 on error (the failure stays raised unless -1).
int nothing_was_answered() {
    PendingError failure;
    int none = is_no_answer(failure);
    if (none < 0) return -1;
    failure.restore();
    return none;
}

// request(method, url, body=None, headers={}, **kwargs)
PyObject* kept_request(PyObject* self, PyObject* args, PyObject* kwargs) {
    Ref held = Ref::owning(self);
    KeptConnection* k = as_kept(self);
    PyObject *method, *url, *body = Py_None, *headers = nullptr;  // borrowed
    if (!PyArg_UnpackTuple(args, "request", 2, 4, &method, &url, &body, &headers)) return nullptr;
    // The route: the scheme, where the connection goes (the proxy when there
    // is one) and the target of its tunnel.
    PyObject* tunnel_host = k->tunnel_args ? PyTuple_GET_ITEM(k->tunnel_args, 0) : Py_None;
    PyObject* tunnel_port = k->tunnel_args && PyTuple_GET_SIZE(k->tunnel_args) > 1
                                ? PyTuple_GET_ITEM(k->tunnel_args, 1)
                                : Py_None;
    Ref route =
        Ref::consuming(PyTuple_Pack(4, word(k->https ? ClientText::https : ClientText::http),
                                    k->host, tunnel_host, tunnel_port));
    if (!route) return nullptr;
    replace(&k->route, route.get());
    Ref sent_headers;
    if (k->lines) {
        // The lines the client wrote, in their order: the host writes a
        // mapping in the order it iterates it, and adds no Host nor
        // Accept-Encoding of its own when the mapping names them.
        sent_headers = ordered_mapping(k->lines);
        if (!sent_headers) return nullptr;
    } else {
        // No "Connection: close" with keep-alive on: the connection stays
        // open for the next request. (A connection of a client whose calls
        // are bounded but that keeps none closes with its answer, as the
        // host's own does.)
        Ref client;
        int alive = served(k, &client);
        if (alive < 0) return nullptr;
        if (alive && !keeps_alive(client.get())) {
            sent_headers = Ref::owning(headers ? headers : Py_None);
            if (!headers) sent_headers = Ref::consuming(PyDict_New());
        } else {
            sent_headers = Ref::consuming(headers ? PyDict_Copy(headers) : PyDict_New());
            if (!sent_headers) return nullptr;
            int closes = PyDict_Contains(sent_headers.get(), word(ClientText::connection_header));
            if (closes < 0 || (closes && PyDict_DelItem(sent_headers.get(),
                                                        word(ClientText::connection_header)) != 0))
                return nullptr;
        }
        if (!sent_headers) return nullptr;
    }
    Ref sent = Ref::consuming(PyTuple_Pack(4, method, url, body, sent_headers.get()));
    if (!sent) return nullptr;
    replace(&k->sent_args, sent.get());
    replace(&k->sent_kwargs, kwargs);

    if (k->connection == nullptr) {
        Ref client;
        int alive = served(k, &client);
        if (alive < 0) return nullptr;
        // (A client that keeps nothing has nothing to take.)
        if (alive && keeps_alive(client.get())) {
            PyObject* timeout = k->options ? dict_get(k->options, word(Name::timeout)) : nullptr;
            if (timeout == nullptr && PyErr_Occurred()) return nullptr;
            Ref sentinel;
            if (timeout == nullptr) {
                sentinel = module_attr(Name::socket, Name::_GLOBAL_DEFAULT_TIMEOUT);
                if (!sentinel) return nullptr;
                timeout = sentinel.get();
            }
            Ref kept;
            Ref route_held = Ref::owning(k->route);
            int taken =
                transport_take(client.get(), route_held.get(), timeout, &kept, &k->generation);
            if (taken < 0) return nullptr;
            k->reused = taken;
            if (taken) {
                replace(&k->connection, kept.get());
                if (!log_connection_reused(route_held.get())) {
                    k->reused = 0;  // (nothing more for the log)
                    drop_connection(k);
                    return nullptr;
                }
            }
        }
    }
    if (k->connection != nullptr) {
        // A kept connection: its waits within the bounds of this call.
        Ref client;
        const CallLimits* limits;
        if (time_bounds(k, &client, &limits) < 0) return nullptr;
        Ref connection = Ref::owning(k->connection);
        if (limits != nullptr && !bound_waits(connection.get(), limits, limits->read)) {
            drop_connection(k);
            return nullptr;
        }
    }
    if (k->connection == nullptr) {
        Ref fresh = new_connection(k);
        if (!fresh) return nullptr;
        replace(&k->connection, fresh.get());
    }
    if (send_request(k)) Py_RETURN_NONE;
    int closed = may_resend(k) ? sending_found_it_closed() : 0;
    if (closed > 0 && resend_on_new_connection(k)) Py_RETURN_NONE;
    drop_connection(k);
    return nullptr;
}

// Before the answer: for a client bounded in time, the socket waits within
// the bounds and the answer is read through a reader that keeps them (else
// through the host's file). False with the exception set.
bool read_within_bounds(KeptConnection* k) {
    Ref client;
    const CallLimits* limits;
    if (time_bounds(k, &client, &limits) < 0) return false;
    Ref connection = Ref::owning(k->connection);
    Ref current = get_attr(connection.get(), Name::response_class);
    if (!current) return false;
    // The host's class or the module's stays; a reading one of an earlier
    // call goes.
    if (limits == nullptr && !PyCFunction_Check(current.get())) return true;
    // (The wait for the answer's first byte of a reused connection, before
    // the reader waits; the time left has shrunk while the request went.)
    if (limits != nullptr && may_resend(k) && !bound_waits(connection.get(), limits, limits->read))
        return false;
    Ref httplib = module_name(Name::httplib);
    Ref response_class;
    int found = httplib ? g_response.get(httplib.get(), Name::HTTPResponse, &response_class) : -1;
    if (found <= 0) return found == 0;
    if (limits != nullptr) {
        // A kept connection keeps the reading class of its client.
        if (reads_for(current.get(), response_class.get(), client.get())) return true;
        response_class = reading_response_class(response_class.get(), client.get());
        if (!response_class) return false;
    }
    return set_attr(connection.get(), Name::response_class, response_class.get());
}

// getresponse(*args, **kwargs)
PyObject* kept_getresponse(PyObject* self, PyObject* args, PyObject* kwargs) {
    Ref held = Ref::owning(self);
    KeptConnection* k = as_kept(self);
    if (k->connection == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "no request was sent");
        return nullptr;
    }
    if (!read_within_bounds(k)) {
        drop_connection(k);
        return nullptr;
    }
    if (may_resend(k)) {
        // Before the answer is read: a connection the server closed or reset
        // while it was idle shows its end, with nothing sent for the request;
        // an answer shows its first byte.
        Ref connection = Ref::owning(k->connection);
        Wire wire = Wire::quiet;
        if (answer_wire(connection.get(), k->https, &wire) < 0 && !clear_expected_error()) {
            drop_connection(k);
            return nullptr;
        }
        if (wire == Wire::timed_out) {
            // What the host's read would have raised after the same wait.
            Ref timeout = module_attr(Name::socket, Name::timeout);
            Ref error = timeout ? call(timeout.get(), word(ClientText::timed_out)) : Ref();
            if (error) PyErr_SetObject(timeout.get(), error.get());
            drop_connection(k);
            return nullptr;
        }
        if (wire == Wire::closed && !resend_on_new_connection(k)) {
            drop_connection(k);
            return nullptr;
        }
    }
    Ref response;
    for (;;) {
        Ref connection = Ref::owning(k->connection);
        Ref get = connection ? get_attr(connection.get(), Name::getresponse) : Ref();
        response = get ? Ref::consuming(PyObject_Call(get.get(), args, kwargs)) : Ref();
        if (response) break;
        int none = may_resend(k) ? nothing_was_answered() : 0;
        if (none > 0 && resend_on_new_connection(k)) continue;
        drop_connection(k);
        return nullptr;
    }
    Ref will_close = get_attr(response.get(), Name::will_close);
    int closing = will_close ? PyObject_IsTrue(will_close.get()) : -1;
    if (closing < 0) return nullptr;
    // The connection goes back to the client when the body has been read to
    // its end; one that closes with its answer is the response's (a kept
    // one the server closes, for the log).
    if (closing && k->reused && k->route != nullptr) {
        Ref route = Ref::owning(k->route);
        if (!log_connection_dropped(route.get(), LogText::server_closed_reason)) return nullptr;
    }
    if (!closing && !set_attr(response.get(), ClientName::_crawlspan_connection, self))
        return nullptr;
    return response.release();
}

// close(): do_open closes a connection whose request failed.
PyObject* kept_close(PyObject* self, PyObject* /*no args*/) {
    Ref held = Ref::owning(self);
    if (!drop_connection(as_kept(self))) return nullptr;
    Py_RETURN_NONE;
}

// set_debuglevel(level)
PyObject* kept_set_debuglevel(PyObject* self, PyObject* level) {
    replace(&as_kept(self)->debuglevel, level);
    Py_RETURN_NONE;
}

// set_tunnel(host, port=None, headers=None)
PyObject* kept_set_tunnel(PyObject* self, PyObject* args, PyObject* kwargs) {
    if (PyTuple_GET_SIZE(args) < 1) {
        PyErr_SetString(PyExc_TypeError, "set_tunnel() needs the host");
        return nullptr;
    }
    replace(&as_kept(self)->tunnel_args, args);
    replace(&as_kept(self)->tunnel_kwargs, kwargs);
    Py_RETURN_NONE;
}

// The socket do_open may close: none, the connection stays.
PyObject* kept_sock(PyObject* /*self*/, void* /*closure*/) { Py_RETURN_NONE; }

PyMethodDef g_kept_methods[] = {
    {"request", as_cfunction(kept_request), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"getresponse", as_cfunction(kept_getresponse), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"close", kept_close, METH_NOARGS, nullptr},
    {"set_debuglevel", kept_set_debuglevel, METH_O, nullptr},
    {"set_tunnel", as_cfunction(kept_set_tunnel), METH_VARARGS | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_kept_getset[] = {
    {const_cast<char*>("sock"), kept_sock, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The maker: called by do_open as connection_class(host, **options); bound
// to (https, a weak reference to the client, the header lines or None).
PyObject* make_kept(PyObject* maker_self, PyObject* args, PyObject* kwargs) {
    PyObject* host;  // borrowed
    if (!PyArg_UnpackTuple(args, "connection", 1, 1, &host)) return nullptr;
    auto* k = new_gc_object<KeptConnection>(&g_kept_type);
    if (k == nullptr) return nullptr;
    k->https = PyTuple_GET_ITEM(maker_self, 0) == Py_True;
    replace(&k->client, PyTuple_GET_ITEM(maker_self, 1));
    replace(&k->host, host);
    replace(&k->options, kwargs);
    PyObject* lines = PyTuple_GET_ITEM(maker_self, 2);
    if (lines != Py_None) replace(&k->lines, lines);
    return reinterpret_cast<PyObject*>(k);
}

PyMethodDef g_maker_def = {"connection", as_cfunction(make_kept), METH_VARARGS | METH_KEYWORDS,
                           nullptr};

// A response's kept connection, taken from it (the response lets go of it):
// 1 with it in *kept, 0 when the response holds none, -1 on error.
int take_connection(PyObject* response, Ref* kept) {
    int found = optional_attr(response, ClientName::_crawlspan_connection, kept);
    if (found <= 0) return found;
    if (Py_TYPE(kept->get()) != &g_kept_type) return 0;  // None, or not of the module's making
    return set_attr(response, ClientName::_crawlspan_connection, Py_None) ? 1 : -1;
}

// The way of a kept connection after its response: back to the client when
// `whole` (the body was read to its end), closed otherwise (for `reason`, in
// the log, when the client had kept it). False when what must reach the
// caller was raised.
bool settle_connection(PyObject* kept, bool whole, LogText reason) {
    KeptConnection* k = as_kept(kept);
    Ref client;
    int alive = served(k, &client);
    if (alive < 0) return false;
    if (!alive) k->reused = 0;  // (a client gone logs nothing)
    if (!whole || !alive || k->connection == nullptr || k->route == nullptr)
        return drop_connection(k, reason);
    Ref connection = Ref::owning(k->connection);
    Ref route = Ref::owning(k->route);
    Py_CLEAR(k->connection);  // the client's from here
    return transport_keep(client.get(), route.get(), connection.get(), k->generation);
}

}  // namespace

Ref connection_maker(PyObject* client, bool https, PyObject* lines) {
    Ref client_ref = Ref::consuming(PyWeakref_NewRef(client, nullptr));
    Ref bound = client_ref ? Ref::consuming(PyTuple_Pack(3, https ? Py_True : Py_False,
                                                         client_ref.get(), lines ? lines : Py_None))
                           : Ref();
    if (!bound) return bound;
    return Ref::consuming(PyCFunction_NewEx(&g_maker_def, bound.get(), nullptr));
}

bool init_kept_connections() {
    return make_words<KeptName>() &&
           ready_type(&g_kept_type, "Crawlspan.CrawlSpanConnection", sizeof(KeptConnection),
                      kept_dealloc, kept_traverse, kept_clear, [](PyTypeObject* t) {
                          t->tp_methods = g_kept_methods;
                          t->tp_getset = g_kept_getset;
                      });
}

}  // namespace crawlspan
