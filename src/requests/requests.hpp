// The request methods: the GET/POST cycle, the response accessors, body
// decoding and the page-source log.
#ifndef CRAWLSPAN_REQUESTS_REQUESTS_HPP
#define CRAWLSPAN_REQUESTS_REQUESTS_HPP

#include "../module/module.hpp"

namespace crawlspan {

// cycle.cpp
Ref get_wrapper(PyObject* const* a);   // (self, url, referer)
Ref post_wrapper(PyObject* const* a);  // (self, url, data, referer)

// referer.cpp: sets or removes the "Referer" entry before the attempts.
bool apply_referer(PyObject* self, PyObject* url, PyObject* referer);

// accessors.cpp
Ref get_response_header(PyObject* const* a);  // (self, headername)
Ref get_curr_page(PyObject* const* a);        // (self)

// decode.cpp
Ref gzip_deflate(PyObject* const* a);  // (self, inputdata)
// The page for a body sent with the given Content-Encoding; an empty Ref
// without an exception set means the body could not be decoded, with one set
// that the coding itself could not be examined.
Ref decode_body(PyObject* self, PyObject* body, PyObject* coding);

// pagelog.cpp
Ref log_source(PyObject* const* a);  // (self, src)

}  // namespace crawlspan

#endif
