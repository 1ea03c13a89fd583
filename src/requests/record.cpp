// The record of a client's last request call (the status of the last answer
// it received, the exception that ended its last attempt, how many attempts
// it made) and the client's retry policy: which error statuses are retried,
// and how long a later attempt waits.
#include <Python.h>

#include <cmath>

#include "requests.hpp"

#include "../core/client_state.hpp"

namespace crawlspan {

struct CallRecord {
    Ref status;    // empty for None (or for the answered response's own)
    Ref answered;  // the response the call received, asked for its status when needed
    Ref error;     // empty for None
    long attempts = 0;
    Ref statuses;  // the error statuses retried (a frozenset); empty: every one
    double backoff = 0;
    double retry_after = 0;
    // A policy other than a new client's: a failure that no attempt mends
    // ends the call.
    bool policy = false;
    double asked = 0;  // the wait the last failure's Retry-After asks, capped
};

namespace {

PerClient<CallRecord> g_records;

constexpr long kLowestStatus = 100, kHighestStatus = 599;

// How much of an error answer's body is read and kept with the error.
constexpr long kErrorBodyBytes = 64 * 1024;

// A kept value, or None.
Ref or_none(PyObject* value) { return Ref::owning(value ? value : Py_None); }

// 1 when `exc` is the host's HTTPError (urllib2.HTTPError at the moment of
// use), 0 when not, -1 on error.
int is_http_error(PyObject* exc) {
    Ref http_error = module_attr(Name::urllib2, Name::HTTPError);
    if (!http_error) return -1;
    return PyObject_IsInstance(exc, http_error.get());
}

// A number of seconds that the conversion refuses (too long for a float, a
// date past the year 9999) asks for longer than any wait: infinity, which
// the policy's ceiling caps. True when `seconds` was made so (the refusal
// cleared), false when the failure is another (kept raised).
bool refused_as_too_long(double* seconds) {
    if (!clear_expected_error({PyExc_OverflowError, PyExc_ValueError})) return false;
    *seconds = HUGE_VAL;
    return true;
}

// Seconds from now that a Retry-After value asks for: delta-seconds or an
// HTTP date; 1 with them in *seconds, 0 when the value is neither, -1 on error.
int retry_after_seconds(PyObject* value, double* seconds) {
    if (!is_text(value)) return 0;
    Ref stripped = call_method(value, Name::strip);
    if (!stripped) return -1;
    Ref number = Ref::consuming(PyNumber_ToInt(stripped.get()));
    if (number) {
        double s;
        if (!as_double(number.get(), &s)) return refused_as_too_long(seconds) ? 1 : -1;
        *seconds = s < 0 ? 0 : s;
        return 1;
    }
    if (!clear_expected_error({PyExc_ValueError})) return -1;
    Ref utils = import_module("email.utils");
    Ref parts = utils ? call_method(utils.get(), Name::parsedate_tz, stripped.get()) : Ref();
    if (!parts) return -1;
    if (parts.get() == Py_None) return 0;
    Ref when = call_method(utils.get(), Name::mktime_tz, parts.get());
    if (!when) return refused_as_too_long(seconds) ? 1 : -1;
    Ref clock = module_attr(Name::time, Name::time);
    Ref now = clock ? call(clock.get()) : Ref();
    if (!now) return -1;
    double then_seconds, now_seconds;
    if (!as_double(when.get(), &then_seconds)) return refused_as_too_long(seconds) ? 1 : -1;
    if (!as_double(now.get(), &now_seconds)) return -1;
    double s = then_seconds - now_seconds;
    *seconds = s < 0 ? 0 : s;
    return 1;
}

// The wait an HTTPError's Retry-After asks (for a 429 or 503 answer).
bool note_retry_after(CallRecord* r, PyObject* error, PyObject* code) {
    long status = 0;
    // (A status past any a long holds is no 429 or 503.)
    if (PyInteger_Check(code) && !as_long(code, &status) &&
        !clear_expected_error({PyExc_OverflowError}))
        return false;
    if (r->retry_after <= 0 || (status != 429 && status != 503)) return true;
    Ref headers = call_method(error, Name::info);
    Ref value =
        headers ? call_method(headers.get(), Name::get, word(RequestText::retry_after)) : Ref();
    if (!value) return false;
    double seconds = 0;
    int found = retry_after_seconds(value.get(), &seconds);
    if (found < 0) return false;
    if (found) r->asked = seconds < r->retry_after ? seconds : r->retry_after;
    return true;
}

// The number in a policy argument: a real number, not negative, finite.
bool policy_seconds(PyObject* value, const char* what, double* seconds) {
    if (PyBool_Check(value) || !PyNumber_Check(value) || is_text(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be a number of seconds", what);
        return false;
    }
    double s;
    if (!as_double(value, &s)) return false;
    if (!(s >= 0) || std::isinf(s)) {
        PyErr_Format(PyExc_ValueError, "%s must be 0 or more seconds", what);
        return false;
    }
    *seconds = s;
    return true;
}

// The retried statuses of a policy: None, or a collection of HTTP status
// codes (integers from 100 to 599), as a frozenset and as the text of the
// debug line ("408, 429").
bool policy_statuses(PyObject* value, Ref* statuses, Ref* shown) {
    if (value == Py_None) {
        *shown = Ref::owning(word(RequestText::every_status));
        return true;
    }
    Ref iterator = Ref::consuming(PyObject_GetIter(value));
    if (!iterator) return false;
    Ref codes = Ref::consuming(PyFrozenSet_New(nullptr));
    Ref texts = codes ? Ref::consuming(PyList_New(0)) : Ref();
    if (!texts) return false;
    Ref code;
    for (;;) {
        int more = next_item(iterator.get(), &code);
        if (more < 0) return false;
        if (more == 0) break;
        if (PyBool_Check(code.get()) || !PyInteger_Check(code.get())) {
            PyErr_SetString(PyExc_TypeError, "statuses must be integers");
            return false;
        }
        long status;
        // (Past any status a long holds: refused below.)
        if (!as_long(code.get(), &status) && !clear_expected_error({PyExc_OverflowError}))
            return false;
        if (status < kLowestStatus || status > kHighestStatus) {
            PyErr_SetString(PyExc_ValueError, "statuses must be HTTP status codes (100 to 599)");
            return false;
        }
        Ref plain = integer(status);
        if (!plain) return false;
        int known = PySet_Contains(codes.get(), plain.get());
        if (known < 0) return false;
        if (known) continue;
        Ref text_of = Ref::consuming(PyObject_Str(plain.get()));
        if (!text_of || PySet_Add(codes.get(), plain.get()) != 0 ||
            PyList_Append(texts.get(), text_of.get()) != 0)
            return false;
    }
    *shown = call_method(word(Text::header_separator), Name::join, texts.get());
    if (!*shown) return false;
    *statuses = std::move(codes);
    return true;
}

// The status a response tells (its getcode()), or None: what cannot be
// read (a failure of the Exception family) is not known.
Ref status_of(PyObject* response) {
    Ref getcode;
    int found = optional_attr(response, Name::getcode, &getcode);
    Ref status = found > 0 ? call(getcode.get()) : Ref();
    if (status) return status;
    if (!clear_expected_error()) return status;
    return Ref::owning(Py_None);
}

}  // namespace

CallRecord* call_record(PyObject* self) { return g_records.get(self); }

void record_start(CallRecord* r) {
    r->status = Ref();
    r->answered = Ref();
    r->error = Ref();
    r->attempts = 0;
    r->asked = 0;
}

void record_attempt(CallRecord* r) { ++r->attempts; }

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
    if (answered == 0) return r->policy && lasting ? 0 : 1;
    if (!note_http_error(r, exc) && !clear_expected_error()) return -1;
    if (!r->statuses || !r->status) return 1;
    int retried = PySet_Contains(r->statuses.get(), r->status.get());
    if (retried < 0) return clear_expected_error() ? 1 : -1;
    return retried != 0;
}

void record_result(CallRecord* r, PyObject* cause) {
    r->error = cause == Py_None ? Ref() : Ref::owning(cause);
}

bool wait_before_attempt(CallRecord* r) {
    double wait =
        r->backoff * std::ldexp(1.0, static_cast<int>(r->attempts < 60 ? r->attempts : 60) - 1);
    if (r->asked > wait) wait = r->asked;
    if (r->retry_after > 0 && wait > r->retry_after) wait = r->retry_after;
    if (!(wait > 0)) return true;
    Ref sleep = module_attr(Name::time, Name::sleep);
    Ref seconds = sleep ? Ref::consuming(PyFloat_FromDouble(wait)) : Ref();
    return seconds && call(sleep.get(), seconds.get());
}

Ref get_status(PyObject* self) {
    CallRecord* r = g_records.find(self);
    if (r != nullptr && r->answered) {
        r->status = status_of(r->answered.get());
        if (!r->status) return Ref();
        r->answered = Ref();
    }
    return or_none(r ? r->status.get() : nullptr);
}

Ref get_error(PyObject* self) {
    CallRecord* r = g_records.find(self);
    return or_none(r ? r->error.get() : nullptr);
}

Ref get_attempts(PyObject* self) {
    CallRecord* r = g_records.find(self);
    return integer(r ? r->attempts : 0);
}

Ref set_retry_policy(PyObject* self, PyObject* statuses, PyObject* backoff, PyObject* retry_after) {
    Ref codes, shown;
    double backoff_seconds = 0, retry_after_seconds_max = 0;
    if (!policy_statuses(statuses, &codes, &shown) ||
        !policy_seconds(backoff, "backoff", &backoff_seconds) ||
        !policy_seconds(retry_after, "retry_after", &retry_after_seconds_max))
        return Ref();
    if (!trace(self, {piece::text(RequestText::policy_line), piece::text(shown.get()),
                      piece::text(RequestText::backoff_part), piece::shown_str(backoff),
                      piece::text(RequestText::retry_after_part), piece::shown_str(retry_after)}))
        return Ref();
    CallRecord* r = g_records.get(self);
    if (r == nullptr) return Ref();
    r->policy = codes || backoff_seconds > 0 || retry_after_seconds_max > 0;
    r->statuses = std::move(codes);
    r->backoff = backoff_seconds;
    r->retry_after = retry_after_seconds_max;
    return Ref::owning(Py_True);
}

}  // namespace crawlspan
