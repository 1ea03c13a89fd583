// The client's configuration methods: construction, cookie-jar import,
// timeouts, header table and browser profiles, proxy switching, keep-alive
// and the redirect limit, and the opener chains with the client's handlers
// (redirect, http, https) and its kept connections.
#ifndef CRAWLSPAN_CLIENT_CLIENT_HPP
#define CRAWLSPAN_CLIENT_CLIENT_HPP

#include <Python.h>

#include <string>

#include "../core/client_attributes.hpp"
#include "../core/trace.hpp"
#include "../host/host.hpp"

namespace crawlspan {

// The constant strings of the configuration methods: their console lines
// and the words of the proxy URL, the debug switch and the profiles.
// clang-format off
#define CRAWLSPAN_CLIENT_TEXTS(X)                                                   \
    X(keep_alive_on_line, "CrawlSpan: Keep-alive on.")                             \
    X(keep_alive_off_line, "CrawlSpan: Keep-alive off.")                           \
    X(connection_header, "Connection") X(context_host, "localhost")               \
    X(colon, ":") X(http_scheme, "http://") X(http, "http") X(https, "https")      \
    X(user_agent, "User-Agent") X(debug_switch, "debug=1") X(nt, "nt") X(ie, "ie") \
    X(ff, "ff")                                                                     \
    X(set_header_line, "CrawlSpan: Set header ") X(to, " to ")                     \
    X(timeout_line, "CrawlSpan: Set Timeout: Attempts: ")                          \
    X(seconds_part, " / Seconds: ") X(proxy_set_line, "CrawlSpan: Proxy set: ")    \
    X(proxy_removed_line, "CrawlSpan: Proxy removed.")                             \
    X(cookies_line, "CrawlSpan: Imported cookie_jar.")                             \
    X(user_agent_line, "CrawlSpan: Restored User-Agent to default.")               \
    X(browser_error_line, "browser formatting error: assuming defaults")        \
    X(timed_out, "timed out") X(max_redirects_line, "CrawlSpan: Max redirects: ") \
    X(handler_added_line, "CrawlSpan: Handler added: ")                            \
    X(closed_line, "CrawlSpan: Closed.") X(custom_headers, "custom headers")       \
    X(profile_separator, "/")                                                     \
    X(description, "<%s.%s profile=%r proxy=%r keep_alive=%r attempts=%r at %s>")
// clang-format on
CRAWLSPAN_TEXT_TABLE(ClientText, CRAWLSPAN_CLIENT_TEXTS)

// The attributes the module sets on objects of its own making: a handler's
// weak reference to the client it was made for, a response's kept
// connection until its body is read to its end, the handlers an opener
// carries from AddHandler; and the names a description of a client reads.
// clang-format off
#define CRAWLSPAN_CLIENT_OWN_NAMES(X)                                    \
    X(_crawlspan_client) X(_crawlspan_connection) X(_crawlspan_handlers) \
    X(__class__) X(__name__) X(proxies)
// clang-format on
CRAWLSPAN_NAME_TABLE(ClientName, CRAWLSPAN_CLIENT_OWN_NAMES)

// Makes the folder's words and types; false with the exception set.
bool init_client();

// construct.cpp
Ref client_init(PyObject* self);
Ref import_cookies(PyObject* self, PyObject* cookie_jar);
Ref set_timeout(PyObject* self, PyObject* numAttempts, PyObject* numSeconds);
// A count argument: an int of 0 or more in *count (one past what a long
// holds as LONG_MAX), or None (*count left as it is). False with TypeError
// (`not_integer`) or ValueError (`negative`) set.
bool count_or_none(PyObject* n, const char* not_integer, const char* negative, long* count);

// chain.cpp: builds the plain or the proxy chain's opener from the client's
// handlers and those its opener carries from AddHandler (with `also` after
// them, when given), stores it as `opener` and installs it process-wide.
bool install_opener_chain(PyObject* self, bool proxy_chain, PyObject* also = nullptr);
// The same for the chain the client's proxy state names: the proxy chain
// when UseProxy == True and proxy_support != None (both compared), else the
// plain chain.
bool install_current_chain(PyObject* self, PyObject* also = nullptr);
// AddHandler: the caller's handler (an instance, or a class) in every chain
// of the client from now on, after the client's own.
Ref add_handler(PyObject* self, PyObject* handler);

// http_handler.cpp and https_handler.cpp: the client's https handler (in
// both chains) and, with keep-alive on, its http handler: 1 with a new one
// in *handler, 0 when the host has no such handler class, -1 on error.
int https_handler(PyObject* client, Ref* handler);
int keep_alive_handler(PyObject* client, Ref* handler);
// What tells the two handlers apart: the method the host's opener calls,
// the host's connection class, the subclass, and the options of the
// client's connections (the https handler's context; none for http).
struct HandlerKind {
    const char* open_name;  // "http_open"
    Name open;
    Name connection;  // the host's connection class
    bool https;
    HostSubclass* subclass;
    // Makes the options do_open passes the connection class for `req`: false
    // on error.
    bool (*options)(PyObject* handler, PyObject* client, PyObject* req, Ref* options);
    // After do_open, with its options and whether it answered (its
    // exception, when not, stays raised): false on error.
    bool (*settle)(PyObject* client, PyObject* options, bool answered);
};
// open(self, req) of a handler of `kind`: for a client that is gone the
// host's own; else do_open with the client's options and connections.
PyObject* open_for_client(PyObject* args, const HandlerKind& kind);
// A new handler of `klass` (made from the host's class `base_name`) for
// the client: 1 with it in *handler, 0 when the host has no such class, -1
// on error.
int handler_for(PyObject* client, HostSubclass& klass, Name base_name, Ref* handler);

// kept_connection.cpp: the connection class do_open calls for a client
// with keep-alive on (the client's kept connection of the route, else a
// new one), or for a request whose header lines the client wrote (`lines`,
// a list of (name, value) pairs, or NULL), and the type of its connections.
Ref connection_maker(PyObject* client, bool https, PyObject* lines);
bool init_kept_connections();

// reader.cpp: the response class for the host's connection of a client
// whose calls are bounded in time: `response_class`'s responses, reading
// the answer through a reader that keeps each wait within the client's
// bounds at that moment.
Ref reading_response_class(PyObject* response_class, PyObject* client);
// Whether `maker` is such a class of `response_class` for `client`.
bool reads_for(PyObject* maker, PyObject* response_class, PyObject* client);
bool init_reader();

// limits.cpp: SetRequestTimeout, SetMaxBytes (the bounds: core/limits.hpp).
Ref set_request_timeout(PyObject* self, PyObject* connect, PyObject* read, PyObject* total);
Ref set_max_bytes(PyObject* self, PyObject* n);
bool init_limits_words();

// transport.cpp: what a client keeps of its connections (its TLS context,
// its idle connections), made at first need. Nothing here holds the
// client's table across a call that runs Python code.
struct Transport;
Ref set_keep_alive(PyObject* self, PyObject* on);
// Whether a "host:port" names its port ("[::1]:8443", "a.test:8443"; not
// "a.test" nor "[::1]"). No Python code runs.
bool names_port(const std::string& host);
// The client's transport, NULL with the exception set.
Transport* transport_of(PyObject* client);
// The client's TLS context, made at its first need: 1, -1 on error.
int transport_context(Transport* t, PyObject* host, Ref* context);
// What waits on a connection's socket, read without taking it: nothing yet,
// a byte, or the end (the peer closed or reset it, nothing sent; also a
// connection without a socket); or, after a wait, nothing within the
// socket's timeout.
enum class Wire { quiet, data, closed, timed_out };
// 1 with the state in *state, -1 on error.
int socket_wire(PyObject* connection, bool tls, Wire* state);
// The same after waiting for the first byte of an answer, or the end, as
// long as the socket's timeout allows (the time a read would wait).
int answer_wire(PyObject* connection, bool tls, Wire* state);
// The route's kept connection when it is fit for another request (set to
// `timeout`), taken out of what the client keeps: 1 with it in *connection,
// 0 when there is none, -1 on error. *generation: the count of the client's
// closings of what it keeps, at the taking (for transport_keep).
int transport_take(PyObject* client, PyObject* route, PyObject* timeout, Ref* connection,
                   long* generation);
// Gives a connection whose answer was read to its end back to the client
// for the route: kept when the client still keeps connections and nothing
// kept was closed since the generation of its taking (the routes may have
// changed), closed otherwise. False when a close raised what must reach the
// caller.
bool transport_keep(PyObject* client, PyObject* route, PyObject* connection, long generation);
// Closes what the client keeps (nothing when it keeps nothing), each
// dropped for `reason` in the log; false when a close raised what must
// reach the caller.
bool close_kept_connections(PyObject* client, LogText reason);
// Whether the client keeps connections alive (without making its transport).
bool keeps_alive(PyObject* client);
// The log's events of kept connections, at INFO, the route (as
// kept_connection.cpp makes it) shown as scheme://host:port: a request sent
// on a kept connection, and a kept connection closed, for `reason` (a
// reason text of LogText). Whatever is being raised stays raised, and a
// failure of the log of the Exception family is dropped: false when the log
// raised what must reach the caller.
bool log_connection_reused(PyObject* route);
bool log_connection_dropped(PyObject* route, LogText reason);

// redirect.cpp: the redirect handler class of the client's chains, a
// subclass of the host's redirect handler: 1 with it in *handler, 0 when
// urllib2 has no redirect handler class, -1 on error.
int redirect_handler_class(Ref* handler);
Ref set_max_redirects(PyObject* self, PyObject* n);
// Makes the handler's words; false on error.
bool init_redirect_words();

// headers.cpp
Ref set_header(PyObject* self, PyObject* headername, PyObject* data);
Ref restore_user_agent(PyObject* self);
Ref set_browser_header(PyObject* self, PyObject* browser_id);
// The default header table, with the given User-Agent.
Ref default_header_table(PyObject* user_agent);
// The User-Agent of the default header table and of RestoreUserAgent.
extern const char kDefaultUserAgent[];
// Makes the header tables' constant strings; false with the exception set.
bool init_header_texts();

// profiles.cpp: HeaderData becomes a new table of a current browser's navigation headers.
Ref set_browser_profile(PyObject* self, PyObject* name, PyObject* platform);
// The browsers whose requests are laid out alike.
enum class BrowserFamily { chromium, firefox, safari };
BrowserFamily profile_family(int row);
// The row's browser and platform, as SetBrowserProfile names them.
const char* profile_browser(int row);
const char* profile_platform(int row);
// The value object the row's table holds for `name` (borrowed; made with
// the row's table), or NULL when the row has no such entry.
PyObject* profile_entry(int row, const char* name);

// browser_request.cpp: the header lines of a request of the client under a
// profile, as the browser writes them: 1 with a list of (name, value)
// pairs in *lines, 0 when the request is not one of the client's under its
// profile (the host writes it), -1 on error.
int browser_request_lines(PyObject* client, PyObject* request, Ref* lines);
// Makes the names and values the lines are made of; false on error.
bool init_browser_request();

// proxy.cpp
Ref set_proxy(PyObject* self, PyObject* host, PyObject* port);
Ref remove_proxy(PyObject* self);

// lifecycle.cpp: close() and the with statement.
Ref close_client(PyObject* self);
Ref enter_client(PyObject* self);
Ref exit_client(PyObject* self, PyObject* exc_type, PyObject* exc_value, PyObject* traceback);

// describe.cpp: __repr__, and what it names of the header table.
Ref describe_client(PyObject* self);
// SetBrowserHeader made `table` HeaderData for `browser_id`: the
// description names the id for as long as the table is HeaderData. False
// with the exception set.
bool note_browser_id(PyObject* self, PyObject* browser_id, PyObject* table);

}  // namespace crawlspan

#endif
