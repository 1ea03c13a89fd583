// The client's records for the host's logging: the logger "Crawlspan",
// looked up through the host's logging module at each use (nothing the
// calling program may rebind is kept), asked whether it takes a level once
// per method call, and the events a user follows without debug mode.
//
// Every debug line goes there at DEBUG whether debug mode is on or not
// (trace.hpp makes the line); a retry, a wait for Retry-After, a redirect
// hop, a kept connection reused or dropped, a TLS session resumed go at
// INFO, verification turned off at WARNING. A record never carries a secret:
// the credentials of a URL or a proxy, the value of an Authorization,
// Proxy-Authorization or Cookie entry (trace.cpp's forms for the log).
#ifndef CRAWLSPAN_CORE_LOG_HPP
#define CRAWLSPAN_CORE_LOG_HPP

#include <Python.h>

#include "../host/host.hpp"

namespace crawlspan {

// The texts of the events, for the places that see them happen (a record's
// first piece; its others the values of the event). Made by init_log().
// clang-format off
#define CRAWLSPAN_LOG_TEXTS(X)                                                      \
    X(logger_name, "Crawlspan")                                                    \
    X(retry_line, "CrawlSpan: Retrying ") X(attempt_part, ": attempt ")           \
    X(after_part, " after ") X(retry_after_line, "CrawlSpan: Waiting ")          \
    X(retry_after_part, " s, as Retry-After asks")                                \
    X(redirect_line, "CrawlSpan: Redirect ") X(to_part, " to ")                  \
    X(connection_reused_line, "CrawlSpan: Kept connection reused: ")              \
    X(connection_dropped_line, "CrawlSpan: Kept connection dropped: ")            \
    X(idle_reason, ", idle too long") X(full_reason, ", more than ten kept")      \
    X(replaced_reason, ", another kept for its route")                            \
    X(server_closed_reason, ", closed by the server")                             \
    X(protocol_reason, ", broke the protocol")                                    \
    X(failed_reason, ", its request failed")                                      \
    X(unread_reason, ", its answer not read to the end")                          \
    X(socket_reason, ", its socket failed")                                       \
    X(routes_reason, ", the proxy changed")                                       \
    X(certificates_reason, ", the certificates changed")                          \
    X(keep_alive_off_reason, ", keep-alive turned off")                           \
    X(client_closed_reason, ", the client closed")                                \
    X(forked_reason, ", in a forked child")                                       \
    X(through_part, " through ")                                                  \
    X(tls_resumed_line, "CrawlSpan: TLS session resumed: ")                       \
    X(verification_off_line, "TLS certificates not verified for ")                \
    X(hidden, "***") X(hidden_credentials, "\\1***@")                             \
    X(credentials_pattern, "^((?:[A-Za-z][A-Za-z0-9+.\\-]*://)?)[^/?#]*@")
// clang-format on
CRAWLSPAN_TEXT_TABLE(LogText, CRAWLSPAN_LOG_TEXTS)

// Makes the words above; false with the exception set.
bool init_log();

// The levels of the host's logging module.
enum class LogLevel : int { debug = 10, info = 20, warning = 30 };

// Whether the logger "Crawlspan" takes records of `level` (its
// isEnabledFor): 1, 0, -1 on error. No logging module loaded is 0 for DEBUG
// and INFO (nobody configured a handler); for WARNING the module is
// imported, so the warning reaches the host's last-resort handler. Within a
// method call of the client the answer of the first question of a level is
// the call's.
int log_wanted(LogLevel level);

// Hands the logger `message` at `level` (asked or not); false with the
// exception set.
bool log_message(LogLevel level, PyObject* message);

// A text with the credentials of the URL (or of the proxy's host:port) it
// holds replaced by "***": "http://user:pw@host/" as "http://***@host/".
// Anything but a text comes back as it is.
Ref without_credentials(PyObject* text);

// Whether a header name is one whose value is a secret (Authorization,
// Proxy-Authorization, Cookie, in any letter case). No Python code runs.
bool is_secret_header(PyObject* name);

// The span of one method call of the client (the trampoline holds one):
// the logger is asked at most once per level within it. Nested calls (a
// handler's or a callback's) have their own; each thread its own.
class LogCall {
public:
    LogCall();
    ~LogCall();
    LogCall(const LogCall&) = delete;
    LogCall& operator=(const LogCall&) = delete;

private:
    unsigned saved_asked_, saved_wanted_;
    bool saved_inside_;
};

}  // namespace crawlspan

#endif
