// The client's https handler, which stands in for the host's in both
// chains: it passes the host's request machinery the client's TLS context
// (the one the process's clients share, or the client's own) instead of
// letting the host make one per connection or per opener; with keep-alive on
// it hands the host's do_open the client's connections, as the http handler
// does.
//
// Where the host's sockets take a session (Python 3.6 and later), the
// context goes to the request's connections inside a stand-in of the
// module's own, which answers for the context in everything but making a
// socket: there it offers the session the client keeps for the request's
// route (host and port, the target of a proxy's tunnel too) and notes the
// socket it made. Once the connection's answer has come (its status line
// and headers read, so a TLS 1.3 server's tickets, sent after the
// handshake, were read too), the socket's session is kept for the route's
// next connection; a request that fails there forgets the route's session,
// so none is offered again after a certificate failure. A full handshake
// checks the certificate as always; a resumed one reuses what a checked one
// agreed, with the same host and port on the same context.
#include <Python.h>

#include <string>
#include <utility>

#include "tls.hpp"

namespace crawlspan {

namespace {

// --- the stand-in for the context on one request's connections ----------------

struct SessionContext {
    PyObject_HEAD
    PyObject* context;  // the client's context
    PyObject* key;      // the route, bytes "host:port"
    PyObject* session;  // the session offered, or NULL
    PyObject* sock;     // the last socket made, until its session is read, or NULL
};

CRAWLSPAN_STATIC_TYPE(g_session_context_type)

SessionContext* as_session_context(PyObject* o) { return reinterpret_cast<SessionContext*>(o); }

int session_context_traverse(PyObject* o, visitproc visit, void* arg) {
    SessionContext* s = as_session_context(o);
    Py_VISIT(s->context);
    Py_VISIT(s->key);
    Py_VISIT(s->session);
    Py_VISIT(s->sock);
    return 0;
}

int session_context_clear(PyObject* o) {
    SessionContext* s = as_session_context(o);
    Py_CLEAR(s->context);
    Py_CLEAR(s->key);
    Py_CLEAR(s->session);
    Py_CLEAR(s->sock);
    return 0;
}

void session_context_dealloc(PyObject* o) {
    PyObject_GC_UnTrack(o);
    session_context_clear(o);
    PyObject_GC_Del(o);
}

// wrap_socket(sock, ...): the context's, with the route's session offered
// (unless the caller names one).
PyObject* session_context_wrap_socket(PyObject* self, PyObject* args, PyObject* kwargs) {
    Ref held = Ref::owning(self);
    SessionContext* s = as_session_context(self);
    if (s->context == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "no context");
        return nullptr;
    }
    Ref context = Ref::owning(s->context);
    Ref options = Ref::consuming(kwargs ? PyDict_Copy(kwargs) : PyDict_New());
    if (!options) return nullptr;
    if (s->session != nullptr) {
        int named = PyDict_Contains(options.get(), word(TlsName::session));
        if (named < 0 ||
            (!named && PyDict_SetItem(options.get(), word(TlsName::session), s->session) != 0))
            return nullptr;
    }
    Ref wrap = get_attr(context.get(), TlsName::wrap_socket);
    Ref sock = wrap ? Ref::consuming(PyObject_Call(wrap.get(), args, options.get())) : Ref();
    if (!sock) return nullptr;
    Py_INCREF(sock.get());
    Py_XSETREF(s->sock, sock.get());
    return sock.release();
}

PyMethodDef g_session_context_methods[] = {
    {"wrap_socket", as_cfunction(session_context_wrap_socket), METH_VARARGS | METH_KEYWORDS,
     nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Every other attribute is the context's, read and written there.
PyObject* session_context_getattr(PyObject* self, PyObject* name) {
    if (name == word(TlsName::wrap_socket) ||
        (PyText_Check(name) && equals(name, word(TlsName::wrap_socket)) == 1))
        return PyObject_GenericGetAttr(self, name);
    PyObject* context = as_session_context(self)->context;
    if (context == nullptr) return PyObject_GenericGetAttr(self, name);
    Ref held = Ref::owning(context);
    return PyObject_GetAttr(held.get(), name);
}

int session_context_setattr(PyObject* self, PyObject* name, PyObject* value) {
    PyObject* context = as_session_context(self)->context;
    if (context == nullptr) return PyObject_GenericSetAttr(self, name, value);
    Ref held = Ref::owning(context);
    return PyObject_SetAttr(held.get(), name, value);
}

// The route a request's TLS goes to: the target of its proxy's tunnel, else
// its host; as bytes "host:port", the host in lower case, 443 when the
// request names no port.
Ref route_key(PyObject* req) {
    Ref target;
    int tunnel = optional_attr(req, TlsName::_tunnel_host, &target);
    if (tunnel < 0) return Ref();
    int named = tunnel ? PyObject_IsTrue(target.get()) : 0;
    if (named < 0) return Ref();
    if (!named) target = get_attr(req, TlsName::host);
    Ref bytes = target ? as_bytes(target.get()) : Ref();
    if (!bytes) return Ref();
    std::string route(PyBytes_AS_STRING(bytes.get()), PyBytes_GET_SIZE(bytes.get()));
    for (char& c : route) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (!names_port(route)) route += ":443";
    return Ref::consuming(
        PyBytes_FromStringAndSize(route.data(), static_cast<Py_ssize_t>(route.size())));
}

// A stand-in for `context` on the connections of `req`, offering the
// session the client keeps for its route.
Ref session_context(PyObject* client, PyObject* context, PyObject* req) {
    Ref key = route_key(req);
    if (!key) return key;
    Transport* t = transport_of(client);  // (found again: the key ran Python code)
    Ref session;
    if (t == nullptr || transport_session(t, key.get(), &session) < 0) return Ref();
    auto* s = new_gc_object<SessionContext>(&g_session_context_type);
    if (s == nullptr) return Ref();
    Ref made = Ref::consuming(reinterpret_cast<PyObject*>(s));
    Py_INCREF(context);
    s->context = context;
    s->key = key.release();
    s->session = session.release();
    return made;
}

// --- verification off ----------------------------------------------------------

// Says at a request of a client that verifies nothing that it does not: its
// debug line, and a warning for the log.
bool warn_unverified(PyObject* client, PyObject* req) {
    Ref url = call_method(req, Name::get_full_url);
    return url && trace(client, {piece::text(TlsText::unverified_line), piece::url(url.get())}) &&
           log_event(LogLevel::warning,
                     {piece::text(LogText::verification_off_line), piece::url(url.get())});
}

// --- the handler ---------------------------------------------------------------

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

// The options of the client's https connections for `req`: its context
// (which the handler holds too), in the stand-in that offers the route's
// session where the host resumes sessions.
bool context_options(PyObject* handler, PyObject* client, PyObject* req, Ref* options) {
    Transport* t = transport_of(client);
    Ref context;
    if (t == nullptr || transport_context(t, word(ClientText::context_host), &context) < 0 ||
        !set_attr(handler, Name::_context, context.get()))
        return false;
    t = transport_of(client);  // (found again after Python code)
    if (t == nullptr || (transport_unverified(t) && !warn_unverified(client, req))) return false;
    int resumes = host_resumes_sessions();
    if (resumes < 0) return false;
    Ref offered = resumes ? session_context(client, context.get(), req) : std::move(context);
    if (!offered) return false;
    *options = Ref::consuming(PyDict_New());
    return *options && PyDict_SetItem(options->get(), word(Name::context), offered.get()) == 0;
}

// Whether the socket resumed the session offered to it over a TLS before 1.3:
// 1 (that session stays the one to offer), 0 when not, -1 on error. A
// session resumed is an event of the log, with the route `key`.
int kept_offered_session(PyObject* sock, PyObject* key) {
    Ref reused = get_attr(sock, TlsName::session_reused);
    int resumed = reused ? PyObject_IsTrue(reused.get()) : -1;
    if (resumed <= 0) return resumed;
    if (!log_event(LogLevel::info, {piece::text(LogText::tls_resumed_line), piece::shown(key)}))
        return -1;
    Ref version = call_method(sock, TlsName::version);
    if (!version) return -1;
    return version.get() != Py_None && !ascii_equals(version.get(), "TLSv1.3");
}

// After the request's connection answered: the session of the socket made
// for it kept for its route; after a failure, the route's session forgotten.
bool settle_session(PyObject* client, PyObject* options, bool answered) {
    PyObject* offered = options ? dict_get(options, word(Name::context)) : nullptr;  // borrowed
    if (offered == nullptr || Py_TYPE(offered) != &g_session_context_type) return true;
    Ref held = Ref::owning(offered);
    SessionContext* s = as_session_context(offered);
    if (s->key == nullptr || s->context == nullptr) return true;
    Ref key = Ref::owning(s->key);
    Ref context = Ref::owning(s->context);
    Ref sock = Ref::consuming(s->sock);
    s->sock = nullptr;  // the stand-in holds the socket no longer
    if (!answered) {
        PendingError failure;  // the request's own, which stays raised
        Transport* t = transport_of(client);
        if (t != nullptr) transport_forget_session(t, key.get());
        failure.restore();
        return true;
    }
    if (!sock) return true;  // a kept connection, its session read when it was made
    // A TLS 1.2 session that the server took stays the one to offer, and
    // reading it costs the host a copy of it (the peer's certificate parsed
    // again); TLS 1.3 gives a new ticket for every connection, which is
    // offered next in place of the one used.
    if (s->session != nullptr) {
        int kept = kept_offered_session(sock.get(), key.get());
        if (kept != 0) return kept > 0;
    }
    // A socket that cannot tell (closed already with an empty body) has none
    // to give.
    Ref session;
    int found = optional_attr(sock.get(), TlsName::session, &session);
    if (found < 0 && !clear_expected_error()) return false;
    if (found <= 0 || session.get() == Py_None) return true;
    Transport* t = transport_of(client);
    return t != nullptr && transport_keep_session(t, context.get(), key.get(), session.get());
}

PyObject* https_open(PyObject* /*unbound*/, PyObject* args);

PyMethodDef g_https_methods[] = {
    {"__init__", https_init, METH_VARARGS, nullptr},
    {"https_open", https_open, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
HostSubclass g_https_handler("CrawlSpanHTTPSHandler", g_https_methods);

const HandlerKind kHttps = {"https_open",     Name::https_open, Name::HTTPSConnection, true,
                            &g_https_handler, context_options,  settle_session};

// https_open(self, req)
PyObject* https_open(PyObject* /*unbound*/, PyObject* args) {
    return open_for_client(args, kHttps);
}

}  // namespace

int https_handler(PyObject* client, Ref* handler) {
    return handler_for(client, g_https_handler, Name::HTTPSHandler, handler);
}

bool init_tls() {
    return make_words<TlsName>() && make_words<TlsText>() &&
           ready_type(&g_session_context_type, "Crawlspan.CrawlSpanTLSContext",
                      sizeof(SessionContext), session_context_dealloc, session_context_traverse,
                      session_context_clear, [](PyTypeObject* t) {
                          t->tp_methods = g_session_context_methods;
                          t->tp_getattro = session_context_getattr;
                          t->tp_setattro = session_context_setattr;
                      });
}

}  // namespace crawlspan
