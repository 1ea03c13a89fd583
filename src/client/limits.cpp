// SetRequestTimeout and SetMaxBytes: what a client bounds of its calls. A
// client with any bound set sends its requests through the module's
// connections (a new one per request without keep-alive), whose set-up,
// waits and reading keep to the bounds (kept_connection.cpp, reader.cpp).
#include <Python.h>

#include <cmath>

#include "client.hpp"

#include "../core/limits.hpp"

namespace crawlspan {

// clang-format off
#define CRAWLSPAN_LIMITS_TEXTS(X)                                                   \
    X(request_timeout_line, "CrawlSpan: Request timeout: connect ")                \
    X(read_part, " / read ") X(total_part, " / total ")                            \
    X(max_bytes_line, "CrawlSpan: Max bytes: ")
// clang-format on
CRAWLSPAN_TEXT_TABLE(LimitsText, CRAWLSPAN_LIMITS_TEXTS)

namespace {

// A bound in seconds: None (below 0), or a number above 0. False with
// TypeError or ValueError set.
bool seconds_of(PyObject* value, const char* what, double* seconds) {
    *seconds = -1;
    if (value == Py_None) return true;
    if (PyBool_Check(value) || !(PyInteger_Check(value) || PyFloat_Check(value))) {
        PyErr_Format(PyExc_TypeError,
                     "SetRequestTimeout: %s must be a number of seconds or None, not %.100s", what,
                     Py_TYPE(value)->tp_name);
        return false;
    }
    if (!as_double(value, seconds)) return false;
    if (!(*seconds > 0) || std::isinf(*seconds)) {
        PyErr_Format(PyExc_ValueError,
                     "SetRequestTimeout: %s must be a finite number of seconds above 0, or None",
                     what);
        return false;
    }
    return true;
}

}  // namespace

bool init_limits_words() { return make_words<LimitsText>() && init_limit_words(); }

Ref set_request_timeout(PyObject* self, PyObject* connect, PyObject* read, PyObject* total) {
    double c, r, t;
    if (!seconds_of(connect, "connect", &c) || !seconds_of(read, "read", &r) ||
        !seconds_of(total, "total", &t))
        return Ref();
    if (!trace(self, {piece::text(LimitsText::request_timeout_line), piece::shown_str(connect),
                      piece::text(LimitsText::read_part), piece::shown_str(read),
                      piece::text(LimitsText::total_part), piece::shown_str(total),
                      piece::text(Text::dot)}))
        return Ref();
    CallLimits* limits = limits_of(self);
    if (limits == nullptr) return Ref();
    limits->connect = c;
    limits->read = r;
    limits->total = t;
    limits->total_given = t < 0 ? Ref() : Ref::owning(total);
    // The module's handlers take the client's requests (or give them back).
    if (!install_current_chain(self)) return Ref();
    return Ref::owning(Py_True);
}

Ref set_max_bytes(PyObject* self, PyObject* n) {
    long most = -1;
    // (Past what a long holds: no body a call meets.)
    if (!count_or_none(n, "SetMaxBytes: n must be an integer, or None",
                       "SetMaxBytes: n must be 0 or more, or None", &most))
        return Ref();
    if (!trace(self, {piece::text(LimitsText::max_bytes_line), piece::shown_str(n),
                      piece::text(Text::dot)}))
        return Ref();
    CallLimits* limits = limits_of(self);
    if (limits == nullptr) return Ref();
    limits->max_bytes = most;
    if (!install_current_chain(self)) return Ref();
    return Ref::owning(Py_True);
}

}  // namespace crawlspan
