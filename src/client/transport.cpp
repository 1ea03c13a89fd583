// What a client keeps of its connections, beside its attributes: its TLS
// context (the one the process's clients share, taken at the client's first
// https request, or its own from SetCertificates), kept across every chain
// rebuild; the TLS session each https route's server last gave it, offered
// again on the next connection there; and with keep-alive on its idle
// connections, one per route (scheme, host or proxy, tunnel target), reused
// for the next request there. A connection comes back to the client only
// when the body of its answer was read to its end; the client keeps
// kMostIdle of them at most (the least recently kept is closed first), none
// longer than kIdleSeconds. Everything kept is closed when the client is
// collected, when keep-alive is turned off and when the route changes
// (SetProxy, RemoveProxy, which also forget the sessions); a connection
// taken before such a change is closed when it comes back, and a forked
// child opens its own connections (and offers the sessions it inherited).
//
// Closing a connection, asking a socket or reading the clock runs Python
// code, during which another thread or a signal handler may use the client
// (close what it keeps, take or keep a connection). The kept connections are
// therefore taken out of the client's table before any such call is made,
// and the table is looked up afresh after one: nothing here holds an entry
// of it across Python code, and its own bookkeeping never raises.
#include <Python.h>

#include <chrono>
#include <cmath>
#include <string>
#include <utility>

#ifndef _WIN32
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#else
#include <process.h>
#include <winsock2.h>
#endif

#include "client.hpp"
#include "tls.hpp"

#include "../core/client_state.hpp"

namespace crawlspan {

namespace {

// The idle connections a client keeps at most, and for how long.
constexpr Py_ssize_t kMostIdle = 10;
constexpr double kIdleSeconds = 60;
// The routes whose TLS sessions a client keeps at most (the least recently
// kept is forgotten first).
constexpr Py_ssize_t kMostSessions = 64;

long process_id() {
#ifndef _WIN32
    return static_cast<long>(getpid());
#else
    return static_cast<long>(_getpid());
#endif
}

// Closes a connection. A failure of the Exception family is dropped; false
// when the close raised what must reach the caller. An exception already
// raised stays raised, unless such a failure replaces it.
bool close_connection(PyObject* connection) {
    PendingError pending;
    if (!call_method(connection, Name::close) && !clear_expected_error()) return false;
    pending.restore();
    return true;
}

// A route (scheme, host, tunnel host, tunnel port) as the log shows it:
// "scheme://host:port", the target of a tunnel followed by " through " and
// the proxy; a host without a port with its scheme's. Empty with the
// exception set.
Ref route_text(PyObject* route) {
    PyObject* scheme = PyTuple_GET_ITEM(route, 0);  // borrowed, a word
    PyObject* host = PyTuple_GET_ITEM(route, 1);
    PyObject* tunnel_host = PyTuple_GET_ITEM(route, 2);
    PyObject* tunnel_port = PyTuple_GET_ITEM(route, 3);
    bool tunnel = tunnel_host != Py_None;
    Ref target = as_bytes(tunnel ? tunnel_host : host);
    if (!target) return target;
    std::string where(PyBytes_AS_STRING(target.get()), PyBytes_GET_SIZE(target.get()));
    if (tunnel && tunnel_port != Py_None) {
        Ref port = as_bytes(tunnel_port);
        if (!port) return port;
        where.append(":").append(PyBytes_AS_STRING(port.get()), PyBytes_GET_SIZE(port.get()));
    } else {
        if (!names_port(where))
            where += tunnel || scheme == word(ClientText::https) ? ":443" : ":80";
    }
    std::string text = scheme == word(ClientText::https) ? "https://" : "http://";
    text += where;
    Ref made =
        Ref::consuming(PyText_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    if (!made || !tunnel) return made;
    Ref proxy = shown(host);
    return proxy ? concat({made.get(), word(LogText::through_part), proxy.get()}) : Ref();
}

// The record of a kept connection's event: `line`, the route, the reason
// (a word of LogText, or nullptr), when the logger takes INFO. Whatever is
// being raised stays raised; false when the log raised what must reach the
// caller (a failure of the Exception family is dropped).
bool log_kept(LogText line, PyObject* route, PyObject* reason) {
    PendingError pending;
    int wanted = log_wanted(LogLevel::info);
    bool logged = wanted == 0;
    if (wanted > 0) {
        Ref text = route_text(route);
        logged = text &&
                 (reason ? log_trace(LogLevel::info, {piece::text(line), piece::url(text.get()),
                                                      piece::text(reason)})
                         : log_trace(LogLevel::info, {piece::text(line), piece::url(text.get())}));
    }
    if (!logged && !clear_expected_error()) return false;
    pending.restore();
    return true;
}

// Puts a kept connection of `route` on the list of those leaving the
// client, with the reason of its leaving (None: left out of the log).
// False on error.
bool add_leaving(PyObject* leaving, PyObject* connection, PyObject* route, PyObject* reason) {
    Ref entry = Ref::consuming(PyTuple_Pack(3, connection, route, reason ? reason : Py_None));
    return entry && PyList_Append(leaving, entry.get()) == 0;
}

// Closes each connection of a list of leaving ones that nothing else
// reaches, each dropped in the log for its reason; false when a close or
// the log raised what must reach the caller (the others are closed all the
// same).
bool close_all_of(PyObject* leaving) {
    bool clean = true;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(leaving); ++i) {
        Ref entry = Ref::owning(PyList_GET_ITEM(leaving, i));
        PyObject* reason = PyTuple_GET_ITEM(entry.get(), 2);  // borrowed, a word
        clean = close_connection(PyTuple_GET_ITEM(entry.get(), 0)) && clean;
        if (reason != Py_None)
            clean = log_kept(LogText::connection_dropped_line, PyTuple_GET_ITEM(entry.get(), 1),
                             reason) &&
                    clean;
    }
    return clean;
}

// The seconds of the module's clock (time.time(), looked up at the moment of
// use): 1 with them in *now, 0 when the clock gives none (its failure of the
// Exception family cleared), -1 on any other error.
int clock_seconds(double* now) {
    Ref clock = module_attr(Name::time, Name::time);
    Ref seconds = clock ? call(clock.get()) : Ref();
    if (seconds && as_double(seconds.get(), now)) return 1;
    return clear_expected_error() ? 0 : -1;
}

// The timeout a request asks for, as a socket takes it: the process-wide
// default when it asks for the default.
Ref socket_timeout(PyObject* timeout) {
    Ref sentinel = module_attr(Name::socket, Name::_GLOBAL_DEFAULT_TIMEOUT);
    if (!sentinel) return sentinel;
    if (timeout != sentinel.get()) return Ref::owning(timeout);
    Ref get_default = module_attr(Name::socket, Name::getdefaulttimeout);
    if (!get_default) return get_default;
    return call(get_default.get());
}

}  // namespace

// The kept state of one client.
struct Transport {
    Ref context;              // the TLS context, once taken or made
    bool unverified = false;  // the client's own context verifies nothing
    // dict: route (bytes "host:port") -> the server's last session, made
    // under `context`, in the order they were kept
    Ref sessions;
    bool keep_alive = false;
    Ref pool;  // dict: route -> (connection, the clock when it was kept)
    // Counts the times everything kept was closed: a connection taken under
    // an earlier count belongs to routes that are gone.
    long generation = 0;
    // Why everything kept was last closed: the reason a connection taken
    // before is dropped when it comes back.
    LogText closed_for = LogText::routes_reason;
    long pid = process_id();

    // (Collected with its client: nothing for the log.)
    ~Transport() { close_all(LogText::client_closed_reason, false); }

    // Closes everything kept, each dropped for `reason` in the log when
    // `logged`. False when a close raised what must reach the caller.
    bool close_all(LogText reason, bool logged = true) {
        ++generation;
        closed_for = reason;
        if (!pool) return true;
        Ref kept = std::move(pool);  // out of reach first: closing runs Python code
        Ref leaving = Ref::consuming(PyList_New(0));
        if (!leaving) return false;
        PyObject *route, *entry;  // borrowed from `kept`, which nothing else reaches
        Py_ssize_t at = 0;
        while (PyDict_Next(kept.get(), &at, &route, &entry)) {
            if (!add_leaving(leaving.get(), PyTuple_GET_ITEM(entry, 0), route,
                             logged ? word(reason) : nullptr))
                return false;
        }
        kept = Ref();
        return close_all_of(leaving.get());
    }
};

namespace {

PerClient<Transport> g_transports;

// Takes the route's entry out of the client's table: 1 with it in *entry,
// 0 when there is none, -1 on error. No Python code runs: the routes are
// tuples of the host's strings, numbers and None.
int pop_entry(PyObject* pool, PyObject* route, Ref* entry) {
    PyObject* found = dict_get(pool, route);  // borrowed
    if (found == nullptr) return PyErr_Occurred() ? -1 : 0;
    *entry = Ref::owning(found);
    return PyDict_DelItem(pool, route) == 0 ? 1 : -1;
}

// Takes out of the client's table, into `leaving`, the entries that must
// go before another is kept at `now`: the route's own, those idle longer
// than kIdleSeconds, and the least recently kept ones beyond kMostIdle - 1.
// No Python code runs. False on error.
bool make_room(PyObject* pool, PyObject* route, double now, PyObject* leaving) {
    Ref entry;
    int found = pop_entry(pool, route, &entry);
    if (found < 0) return false;
    if (found && !add_leaving(leaving, PyTuple_GET_ITEM(entry.get(), 0), route,
                              word(LogText::replaced_reason)))
        return false;
    for (;;) {
        PyObject *key, *value;  // borrowed
        PyObject* oldest = nullptr;
        double oldest_time = 0;
        Py_ssize_t at = 0;
        while (PyDict_Next(pool, &at, &key, &value)) {
            double kept_at = PyFloat_AS_DOUBLE(PyTuple_GET_ITEM(value, 1));
            if (oldest == nullptr || kept_at < oldest_time) {
                oldest = key;
                oldest_time = kept_at;
            }
        }
        if (oldest == nullptr) return true;
        bool idle = now - oldest_time > kIdleSeconds;
        if (PyDict_Size(pool) < kMostIdle && !idle) return true;
        Ref key_held = Ref::owning(oldest);
        if (pop_entry(pool, key_held.get(), &entry) < 0 ||
            !add_leaving(leaving, PyTuple_GET_ITEM(entry.get(), 0), key_held.get(),
                         word(idle ? LogText::idle_reason : LogText::full_reason)))
            return false;
    }
}

}  // namespace

bool names_port(const std::string& host) {
    // A port follows the last ':' after the host ("[::1]:8443", "a.test:8443").
    std::string::size_type bracket = host.rfind(']');
    std::string::size_type colon = host.rfind(':');
    return colon != std::string::npos &&
           (bracket != std::string::npos ? colon > bracket : host.find(':') == colon);
}

Transport* transport_of(PyObject* client) {
    Transport* t = g_transports.get(client);
    if (t != nullptr && t->pid != process_id()) {
        // A forked child: the parent's connections are not this process's.
        t->pid = process_id();
        if (!t->close_all(LogText::forked_reason)) return nullptr;
        t = g_transports.find(client);
    }
    return t;
}

int transport_context(Transport* t, PyObject* host, Ref* context) {
    if (!t->context) {
        Ref shared = shared_context(host);
        if (!shared) return -1;
        if (!t->context) t->context = std::move(shared);  // (unless set meanwhile)
    }
    *context = Ref::owning(t->context.get());
    return 1;
}

bool transport_use_context(Transport* t, Ref context, bool unverified) {
    Ref old_sessions = std::move(t->sessions);
    Ref old_context = std::move(t->context);
    t->context = std::move(context);
    t->unverified = unverified;
    // (The old sessions and context go after the table is whole again.)
    return t->close_all(LogText::certificates_reason);
}

bool transport_unverified(const Transport* t) { return t->unverified; }

int transport_session(Transport* t, PyObject* key, Ref* session) {
    if (!t->sessions) return 0;
    PyObject* found = dict_get(t->sessions.get(), key);  // borrowed
    if (found == nullptr) return PyErr_Occurred() ? -1 : 0;
    *session = Ref::owning(found);
    return 1;
}

bool transport_keep_session(Transport* t, PyObject* context, PyObject* key, PyObject* session) {
    if (t->context.get() != context) return true;  // made under a context the client left
    if (!t->sessions && !(t->sessions = Ref::consuming(PyDict_New()))) return false;
    PyObject* sessions = t->sessions.get();
    Ref held = Ref::owning(session);
    // Kept last: a route's entry moves to the end, the first goes when full.
    if (dict_get(sessions, key) != nullptr) {
        if (PyDict_DelItem(sessions, key) != 0) return false;
    } else if (PyErr_Occurred()) {
        return false;
    } else if (PyDict_Size(sessions) >= kMostSessions) {
        PyObject *first, *value;  // borrowed
        Py_ssize_t at = 0;
        if (PyDict_Next(sessions, &at, &first, &value)) {
            Ref first_held = Ref::owning(first);
            if (PyDict_DelItem(sessions, first_held.get()) != 0) return false;
        }
    }
    return PyDict_SetItem(sessions, key, session) == 0;
}

void transport_forget_session(Transport* t, PyObject* key) {
    if (!t->sessions) return;
    // Whatever is being raised stays raised (a lookup and a deletion of a
    // bytes key raise nothing of their own).
    PendingError pending;
    if (dict_get(t->sessions.get(), key) != nullptr) PyDict_DelItem(t->sessions.get(), key);
    pending.restore();
}

void forget_tls_sessions(PyObject* client) {
    Transport* t = g_transports.find(client);
    if (t == nullptr) return;
    Ref sessions = std::move(t->sessions);
}

namespace {

// Whether something can be read on the descriptor, waiting for it `seconds`
// at most (no limit when negative, not at all when 0), with the interpreter
// lock let go while it waits: 1 when something can, 0 when not (the time ran
// out). A signal that interrupts the wait runs its handler first: -1 when
// that raised.
int readable(long fd, double seconds) {
#ifndef _WIN32
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(seconds > 0 ? seconds : 0));
    for (;;) {
        int ms = -1;
        if (seconds >= 0) {
            double left = std::chrono::duration<double>(deadline - Clock::now()).count();
            ms = left <= 0 ? 0 : left > 86400 ? 86400000 : static_cast<int>(std::ceil(left * 1000));
        }
        struct pollfd p = {static_cast<int>(fd), POLLIN, 0};
        int ready, error;
        if (ms == 0) {
            ready = poll(&p, 1, 0);
            error = errno;
        } else {
            Py_BEGIN_ALLOW_THREADS ready = poll(&p, 1, ms);
            error = errno;
            Py_END_ALLOW_THREADS
        }
        if (ready >= 0) return ready > 0;
        if (error != EINTR) return 0;
        if (PyErr_CheckSignals() < 0) return -1;
    }
#else
    fd_set set;
    FD_ZERO(&set);
    FD_SET(static_cast<SOCKET>(fd), &set);
    long us = seconds < 0 ? 0 : static_cast<long>(seconds * 1e6);
    timeval wait = {us / 1000000, us % 1000000};
    int ready;
    Py_BEGIN_ALLOW_THREADS ready = select(0, &set, nullptr, nullptr, seconds < 0 ? nullptr : &wait);
    Py_END_ALLOW_THREADS return ready > 0;
#endif
}

// What waits on a connection's socket, read without taking it; with `wait`
// after waiting for something as long as the socket's timeout allows.
int wire_of(PyObject* connection, bool tls, bool wait, Wire* state) {
    *state = Wire::quiet;
    Ref sock = get_attr(connection, Name::sock);
    if (!sock) return -1;
    if (sock.get() == Py_None) {
        *state = Wire::closed;
        return 1;
    }
    if (tls) {
        Ref buffered = call_method(sock.get(), Name::pending);
        long n;
        if (!buffered || !as_long(buffered.get(), &n)) return -1;
        if (n > 0) {
            *state = Wire::data;
            return 1;
        }
    }
    double seconds = 0;
    if (wait) {
        Ref timeout = call_method(sock.get(), Name::gettimeout);
        if (!timeout) return -1;
        seconds = -1;
        if (timeout.get() != Py_None && !as_double(timeout.get(), &seconds)) return -1;
    }
    Ref fd_object = call_method(sock.get(), Name::fileno);
    long fd;
    if (!fd_object || !as_long(fd_object.get(), &fd)) return -1;
    if (fd < 0) {
        *state = Wire::closed;
        return 1;
    }
    int ready = readable(fd, seconds);
    if (ready < 0) return -1;
    if (ready == 0) {
        if (seconds > 0) *state = Wire::timed_out;
        return 1;
    }
    char byte;
#ifndef _WIN32
    ssize_t got = recv(static_cast<int>(fd), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    *state = got > 0 ? Wire::data : (got == 0 || errno == ECONNRESET) ? Wire::closed : Wire::quiet;
#else
    int got = recv(static_cast<SOCKET>(fd), &byte, 1, MSG_PEEK);
    bool ended = got == 0 || WSAGetLastError() == WSAECONNRESET;
    *state = got > 0 ? Wire::data : ended ? Wire::closed : Wire::quiet;
#endif
    return 1;
}

}  // namespace

int socket_wire(PyObject* connection, bool tls, Wire* state) {
    return wire_of(connection, tls, false, state);
}

int answer_wire(PyObject* connection, bool tls, Wire* state) {
    return wire_of(connection, tls, true, state);
}

int transport_take(PyObject* client, PyObject* route, PyObject* timeout, Ref* connection,
                   long* generation) {
    double now = 0;
    int clock = clock_seconds(&now);
    if (clock < 0) return -1;
    Transport* t = transport_of(client);
    if (t == nullptr) return -1;
    *generation = t->generation;
    if (!t->keep_alive || !t->pool) return 0;
    Ref entry;
    int found = pop_entry(t->pool.get(), route, &entry);
    if (found <= 0) return found;
    // The connection is this request's from here: nothing else closes it.
    Ref kept = Ref::owning(PyTuple_GET_ITEM(entry.get(), 0));
    double kept_at = PyFloat_AS_DOUBLE(PyTuple_GET_ITEM(entry.get(), 1));
    if (clock == 0) return close_connection(kept.get()) ? 0 : -1;
    if (now - kept_at > kIdleSeconds)
        return close_connection(kept.get()) && log_connection_dropped(route, LogText::idle_reason)
                   ? 0
                   : -1;
    // Fit for another request when nothing waits to be read on it: a server
    // that closed or reset it, or stray bytes after its last answer, make it
    // readable. (A route's first item is its scheme.)
    Wire wire = Wire::quiet;
    bool tls = PyTuple_GET_ITEM(route, 0) == word(ClientText::https);
    int asked = socket_wire(kept.get(), tls, &wire);
    bool fit = asked > 0 && wire == Wire::quiet;
    if (fit) {
        Ref seconds = socket_timeout(timeout);
        Ref sock = seconds ? get_attr(kept.get(), Name::sock) : Ref();
        fit = sock && call_method(sock.get(), Name::settimeout, seconds.get()) &&
              set_attr(kept.get(), Name::timeout, timeout);
    }
    if (fit) {
        *connection = std::move(kept);
        return 1;
    }
    // What a socket that cannot be asked or set raises (of the Exception
    // family) only tells that it is unfit.
    bool expected = clear_expected_error();
    // (Stray bytes after its last answer broke the protocol.)
    LogText reason = asked <= 0             ? LogText::socket_reason
                     : wire == Wire::closed ? LogText::server_closed_reason
                     : wire == Wire::data   ? LogText::protocol_reason
                                            : LogText::socket_reason;
    return close_connection(kept.get()) && expected && log_connection_dropped(route, reason) ? 0
                                                                                             : -1;
}

bool transport_keep(PyObject* client, PyObject* route, PyObject* connection, long generation) {
    Ref held = Ref::owning(connection);
    double now = 0;
    int clock = clock_seconds(&now);
    Transport* t = clock >= 0 ? transport_of(client) : nullptr;
    if (t == nullptr) {
        close_connection(connection);
        return false;
    }
    // Kept while keep-alive is on and the routes are those of its taking,
    // when the clock tells the time; one taken before everything kept was
    // closed is dropped for the same reason.
    if (t->generation != generation) {
        LogText reason = t->closed_for;
        return close_connection(connection) && log_connection_dropped(route, reason);
    }
    if (clock == 0 || !t->keep_alive) return close_connection(connection);
    Ref leaving = Ref::consuming(PyList_New(0));
    Ref entry = leaving ? Ref::consuming(PyTuple_New(2)) : Ref();
    Ref kept_at = entry ? Ref::consuming(PyFloat_FromDouble(now)) : Ref();
    if (!t->pool && kept_at) t->pool = Ref::consuming(PyDict_New());
    if (!t->pool || !kept_at) {
        close_connection(connection);
        return false;
    }
    Py_INCREF(connection);
    PyTuple_SET_ITEM(entry.get(), 0, connection);         // steals the reference
    PyTuple_SET_ITEM(entry.get(), 1, kept_at.release());  // steals the reference
    if (!make_room(t->pool.get(), route, now, leaving.get()) ||
        PyDict_SetItem(t->pool.get(), route, entry.get()) != 0) {
        close_all_of(leaving.get());
        close_connection(connection);
        return false;
    }
    // The table is whole again: the connections that left it are closed.
    return close_all_of(leaving.get());
}

bool keeps_alive(PyObject* client) {
    const Transport* t = g_transports.find(client);
    return t != nullptr && t->keep_alive;
}

bool close_kept_connections(PyObject* client, LogText reason) {
    Transport* t = g_transports.find(client);
    return t == nullptr || t->close_all(reason);
}

bool log_connection_reused(PyObject* route) {
    return log_kept(LogText::connection_reused_line, route, nullptr);
}

bool log_connection_dropped(PyObject* route, LogText reason) {
    return log_kept(LogText::connection_dropped_line, route, word(reason));
}

Ref set_keep_alive(PyObject* self, PyObject* on) {
    int keep = PyObject_IsTrue(on);
    if (keep < 0) return Ref();
    if (!trace(self, {piece::text(keep ? ClientText::keep_alive_on_line
                                       : ClientText::keep_alive_off_line)}))
        return Ref();
    Transport* t = transport_of(self);
    if (t == nullptr) return Ref();
    t->keep_alive = keep != 0;
    if (!keep && !t->close_all(LogText::keep_alive_off_reason)) return Ref();
    if (!install_current_chain(self)) return Ref();
    return Ref::owning(Py_True);
}

}  // namespace crawlspan
