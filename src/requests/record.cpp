// The record of a client's last request call: the status of the last answer
// it received, the exception that ended its last attempt (an error answer's
// body read and kept with it), how many attempts it made.
#include <Python.h>

#include "requests.hpp"

#include "../core/client_state.hpp"

namespace crawlspan {

namespace {

PerClient<CallRecord> g_records;

// How much of an error answer's body is read and kept with the error.
constexpr long kErrorBodyBytes = 64 * 1024;

// 1 when `exc` is the host's HTTPError (urllib2.HTTPError at the moment of
// use), 0 when not, -1 on error.
int is_http_error(PyObject* exc) {
    Ref http_error = module_attr(Name::urllib2, Name::HTTPError);
    if (!http_error) return -1;
    return PyObject_IsInstance(exc, http_error.get());
}

}  // namespace

Ref status_of(PyObject* response) {
    Ref getcode;
    int found = optional_attr(response, Name::getcode, &getcode);
    Ref status = found > 0 ? call(getcode.get()) : Ref();
    if (status) return status;
    if (!clear_expected_error()) return status;
    return Ref::owning(Py_None);
}

CallRecord* call_record(PyObject* self) { return g_records.get(self); }

CallRecord* find_record(PyObject* self) { return g_records.find(self); }

void record_start(CallRecord* r) {
    r->status = Ref();
    r->answered = Ref();
    r->error = Ref();
    r->attempts = 0;
    r->redirects = Ref();
    r->asked = 0;
}

void record_attempt(CallRecord* r, PyObject* redirects) {
    ++r->attempts;
    r->redirects = Ref::owning(redirects);
}

void record_response(CallRecord* r, PyObject* response) {
    r->status = Ref();
    r->answered = Ref::owning(response);
}

namespace {

// The first bytes of an HTTPError's body (kErrorBodyBytes at most), read
// before the body is closed, so that a connection kept for the answer is
// free again when the body was read to its end (closed otherwise), and kept
// in the error as the host's own HTTPError gives a body: the error made
// again by the host's HTTPError over a memory file of those bytes. Errors
// of the Exception family leave the error unread and closed; false with
// any other raised.
bool keep_error_body(PyObject* exc) {
    Ref fp;
    int has_body = optional_attr(exc, Name::fp, &fp);
    if (has_body < 0) return false;
    Ref body;
    if (has_body && fp.get() != Py_None) {
        Ref most = integer(kErrorBodyBytes);
        if (!most) return false;
        // (Read from the body itself: on 3 the error's own read, once
        // asked for, stays the method of the body it was made over.)
        body = call_method(fp.get(), Name::read, most.get());
        if (!body && !clear_expected_error()) return false;
    }
    Ref close;
    int closes = optional_attr(exc, Name::close, &close);
    if (closes < 0) return false;
    if (closes && !call(close.get()) && !clear_expected_error()) return false;
    if (!body) return true;
    Ref url, code, msg, hdrs;
    static const Name kParts[] = {Name::filename, Name::code, Name::msg, Name::hdrs};
    Ref* parts[] = {&url, &code, &msg, &hdrs};
    for (int i = 0; i < 4; ++i) {
        int found = optional_attr(exc, kParts[i], parts[i]);
        if (found < 0) return false;
        if (found == 0) return true;  // not made as the host makes one: kept closed
    }
    Ref error_class = module_attr(Name::urllib2, Name::HTTPError);
    Ref init = error_class ? get_attr(error_class.get(), Name::__init__) : Ref();
    Ref stream = init ? memory_stream(body.get()) : Ref();
    if (stream && call(init.get(), exc, url.get(), code.get(), msg.get(), hdrs.get(), stream.get()))
        return true;
    return clear_expected_error();
}

// The status, body and Retry-After of an HTTPError; false with the
// exception set when they cannot be read. The body comes first: every error
// kept has its body closed, whatever its Retry-After says.
bool note_http_error(CallRecord* r, PyObject* exc) {
    Ref code;
    if (optional_attr(exc, Name::code, &code) < 0) return false;
    r->status = std::move(code);
    if (!keep_error_body(exc)) return false;
    return !r->status || note_retry_after(r, exc, r->status.get());
}

}  // namespace

int record_failure(CallRecord* r, PyObject* exc, bool lasting) {
    r->error = Ref::owning(exc);
    if (r->answered) {
        r->status = status_of(r->answered.get());
        if (!r->status) return -1;
    }
    r->answered = Ref();
    r->asked = 0;
    // What the record cannot read of the error (a failure of the Exception
    // family) is not known: the attempt failed as any other.
    int answered = is_http_error(exc);
    if (answered < 0) return clear_expected_error() ? 1 : -1;
    if (answered == 0) return r->policy.chosen && lasting ? 0 : 1;
    if (!note_http_error(r, exc) && !clear_expected_error()) return -1;
    if (!r->policy.statuses || !r->status) return 1;
    int retried = PySet_Contains(r->policy.statuses.get(), r->status.get());
    if (retried < 0) return clear_expected_error() ? 1 : -1;
    return retried != 0;
}

void record_result(CallRecord* r, PyObject* cause) {
    r->error = cause == Py_None ? Ref() : Ref::owning(cause);
}

}  // namespace crawlspan
