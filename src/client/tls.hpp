// The client's TLS beside its connections: the context its https requests
// use (one for every client of the process that would make the same one, or
// the client's own after SetCertificates), and the TLS sessions it offers
// again to the servers that gave them.
#ifndef CRAWLSPAN_CLIENT_TLS_HPP
#define CRAWLSPAN_CLIENT_TLS_HPP

#include <Python.h>

#include "client.hpp"

namespace crawlspan {

// The names the TLS code looks up, and its constant strings.
// clang-format off
#define CRAWLSPAN_TLS_NAMES(X)                                                     \
    X(ssl) X(SSLSocket) X(wrap_socket) X(session) X(load_verify_locations)         \
    X(load_cert_chain) X(check_hostname) X(verify_mode) X(CERT_NONE)               \
    X(_tunnel_host) X(host) X(listdir) X(session_reused) X(version)
#define CRAWLSPAN_TLS_TEXTS(X)                                                     \
    X(certificates_line, "CrawlSpan: Certificates: ")                              \
    X(unverified_line, "CrawlSpan: Certificates not verified for ")                \
    X(cafile_part, "CA file ") X(capath_part, "CA folder ")                        \
    X(certfile_part, "client certificate ") X(keyfile_part, "its key ")            \
    X(verify_off_part, "verification off") X(defaults_part, "the default store")   \
    X(comma, ", ") X(dot, ".")
// clang-format on
CRAWLSPAN_NAME_TABLE(TlsName, CRAWLSPAN_TLS_NAMES)
CRAWLSPAN_TEXT_TABLE(TlsText, CRAWLSPAN_TLS_TEXTS)

// Makes the words and the type of the TLS code; false with the exception set.
bool init_tls();

// tls_context.cpp: SetCertificates, and the context a client without
// settings of its own shares with every such client of the process: made
// at the first need for the store the environment names then
// (SSL_CERT_FILE, SSL_CERT_DIR) and the ssl module of the moment, with the
// host's defaults; made again only when one of those differs.
Ref set_certificates(PyObject* self, PyObject* cafile, PyObject* capath, PyObject* certfile,
                     PyObject* keyfile, PyObject* verify);
Ref shared_context(PyObject* host);
// Whether the host's TLS sockets take a session to resume (the ssl module
// of Python 3.6 and later): 1, 0, -1 on error.
int host_resumes_sessions();

// transport.cpp: the client's own context (empty: the shared one), set by
// SetCertificates with whether it verifies nothing. What the client kept
// of the old one (its connections, its sessions) is closed and forgotten.
// False when a close raised what must reach the caller.
bool transport_use_context(Transport* t, Ref context, bool unverified);
// Whether the client's context verifies nothing (SetCertificates(verify=False)).
bool transport_unverified(const Transport* t);
// The session the client keeps for a route (bytes "host:port"), offered on
// the next connection there: 1 with it in *session, 0 when none, -1 on
// error. No Python code runs.
int transport_session(Transport* t, PyObject* key, Ref* session);
// Keeps the server's last session for the route, when the client's context
// is still `context` (the one it was made under). No Python code runs.
bool transport_keep_session(Transport* t, PyObject* context, PyObject* key, PyObject* session);
// Forgets the route's session (after a failure there), or every session
// (the route changed: SetProxy, RemoveProxy).
void transport_forget_session(Transport* t, PyObject* key);
void forget_tls_sessions(PyObject* client);

}  // namespace crawlspan

#endif
