// What both the client's configuration and its requests read of a client:
// its attributes, the class and module-level names it is reached through,
// the methods the request cycle calls through the client, and the marks of
// the requests it sends.
#ifndef CRAWLSPAN_CORE_CLIENT_ATTRIBUTES_HPP
#define CRAWLSPAN_CORE_CLIENT_ATTRIBUTES_HPP

#include <Python.h>

#include "../host/host.hpp"

namespace crawlspan {

// The eight attributes of a client; the class, its shared attribute
// currentPage and the module constant of the default User-Agent; the
// methods called through the client (a subclass or an instance attribute
// may replace them); the mark of a request the client sends.
// clang-format off
#define CRAWLSPAN_CLIENT_NAMES(X)                                                   \
    X(proxy_support) X(HeaderData) X(cookiejar) X(opener) X(HTTPresp)               \
    X(NumOfAttempts) X(UseProxy) X(wDebug)                                          \
    X(CrawlSpan) X(currentPage) X(CRAWLSPAN_DEFAULT_HEADER)                         \
    X(ImportCookies) X(GzipDeflate) X(LogSource) X(GetCurrPage)                     \
    X(crawlspan_client) X(crawlspan_redirects)
// clang-format on
CRAWLSPAN_NAME_TABLE(Client, CRAWLSPAN_CLIENT_NAMES)

// Makes the names above; false with the exception set.
bool init_client_attributes();

// The class attribute `n` of `klass` set to `value`, as klass.<n> = value
// sets it, into the module's slot where the class holds one
// (set_class_slot): on 3 the class CrawlSpan keeps currentPage in one.
bool set_class_attribute(PyObject* klass, Client n, PyObject* value);

// The client a request is sent for, and the redirects it follows. The
// request cycle marks each request with a weak reference to its client
// (`crawlspan_client`) and the list of the redirects its attempt follows
// (`crawlspan_redirects`, empty at first), the redirect handler carries both
// to the request of each hop and adds each hop it follows to the list, and
// the client's handlers read the client: a copy of a client shares the
// original's opener, its handlers included, yet each request uses the state
// of the client that sends it.
bool mark_sending_client(PyObject* request, PyObject* client, PyObject* redirects);
// 1 with the client in *client, 0 when the request has no mark or its client
// is gone, -1 on error.
int sending_client(PyObject* request, Ref* client);
// 1 with the request's list of redirects in *redirects, 0 when it has none
// (no request of the cycle, or a list not of the module's making), -1 on
// error.
int redirects_followed(PyObject* request, Ref* redirects);
// The request of a redirect hop carries the marks of the request it follows.
bool carry_sending_client(PyObject* from, PyObject* to);

}  // namespace crawlspan

#endif
