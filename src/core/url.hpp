// The URL rules of the referer, which touch no client: a URL as the host
// fetches it, its scheme, the address a referer may name, the rule of an
// https referer and an http hop, and the mark of a request whose referer
// came from the previous page.
#ifndef CRAWLSPAN_CORE_URL_HPP
#define CRAWLSPAN_CORE_URL_HPP

#include <Python.h>

#include "../host/host.hpp"

namespace crawlspan {

#define CRAWLSPAN_URL_NAMES(X) X(crawlspan_automatic_referer) X(crawlspan_context)
CRAWLSPAN_NAME_TABLE(UrlName, CRAWLSPAN_URL_NAMES)
#define CRAWLSPAN_URL_TEXTS(X) X(referer, "Referer")
CRAWLSPAN_TEXT_TABLE(UrlText, CRAWLSPAN_URL_TEXTS)

// Makes the words above; false with the exception set.
bool init_url_words();

// A URL as the host's request object will use it: the host takes the str()
// of what it is given on 3 (on 2 the object itself), then strips
// surrounding blanks and a "<URL:...>" wrapper. Anything that is then no
// string is returned as it is.
Ref as_fetched(PyObject* url);
// The index of a URL's scheme-ending ':', or -1 without a scheme.
Py_ssize_t scheme_end_of(const Chars& s);
// Whether `url` is a string whose scheme is `scheme` (lower case), in any
// letter case.
bool has_scheme(PyObject* url, const char* scheme);
// A page's address (a string that is_text() accepts, which must outlive
// it), read once: whether it is an http or https page, and the address as a
// referer names it, without its userinfo and fragment.
class PageAddress {
public:
    enum class Web { other, http, https };
    explicit PageAddress(PyObject* page);
    Web web() const { return web_; }
    Ref referer() const;  // empty with the exception set on failure

private:
    PyObject* page_;  // borrowed
    Web web_ = Web::other;
    Py_ssize_t scheme_end_ = -1;                        // index of the scheme's ':', -1 without one
    Py_ssize_t userinfo_start_ = 0, userinfo_end_ = 0;  // the "user:password@" part
    Py_ssize_t fragment_ = 0;                           // index of '#', or the length
};
// 1 when `url`, as the host will fetch it, is an http or https address, 0
// when not, -1 on error.
int is_web_address(PyObject* url);

// Marks a request whose "Referer" came from the previous page.
bool mark_automatic_referer(PyObject* request);
// 1 when the request is so marked, 0 when not, -1 on error.
int has_automatic_referer(PyObject* request);
// For the request of a redirect hop to `url`: drops its referer when that
// names an https page and the hop goes to an http address.
bool apply_hop_referer(PyObject* request, PyObject* url);

}  // namespace crawlspan

#endif
