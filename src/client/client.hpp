// The client's configuration methods: construction, cookie-jar import,
// timeouts, header table and browser profiles, proxy switching.
#ifndef CRAWLSPAN_CLIENT_CLIENT_HPP
#define CRAWLSPAN_CLIENT_CLIENT_HPP

#include <Python.h>

#include "../host/host.hpp"

namespace crawlspan {

// construct.cpp
Ref client_init(PyObject* const* a);     // (self)
Ref import_cookies(PyObject* const* a);  // (self, cookie_jar)
Ref set_timeout(PyObject* const* a);     // (self, numAttempts, numSeconds)

// chain.cpp: builds the plain or the proxy chain's opener from the client's
// handlers, stores it as `opener` and installs it process-wide.
bool install_opener_chain(PyObject* self, bool proxy_chain);

// headers.cpp
Ref set_header(PyObject* const* a);          // (self, headername, data)
Ref restore_user_agent(PyObject* const* a);  // (self)
Ref set_browser_header(PyObject* const* a);  // (self, browser_id)
// The default header table, with the given User-Agent.
Ref default_header_table(PyObject* user_agent);
// The User-Agent of the default header table and of RestoreUserAgent.
extern const char kDefaultUserAgent[];
// Makes the header tables' constant strings; false with the exception set.
bool init_client_texts();

// proxy.cpp
Ref set_proxy(PyObject* const* a);     // (self, host, port)
Ref remove_proxy(PyObject* const* a);  // (self)

}  // namespace crawlspan

#endif
