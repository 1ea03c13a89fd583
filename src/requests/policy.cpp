// The client's retry policy: which error statuses are retried, how long a
// later attempt waits (a backoff, the Retry-After of a 429 or 503 answer up
// to a ceiling), and whether a failure that no attempt mends ends the call.
#include <Python.h>

#include <cmath>
#include <utility>

#include "requests.hpp"

namespace crawlspan {

namespace {

constexpr long kLowestStatus = 100, kHighestStatus = 599;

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

}  // namespace

bool note_retry_after(CallRecord* r, PyObject* error, PyObject* code) {
    long status = 0;
    // (A status past any a long holds is no 429 or 503.)
    if (PyInteger_Check(code) && !as_long(code, &status) &&
        !clear_expected_error({PyExc_OverflowError}))
        return false;
    if (r->policy.retry_after <= 0 || (status != 429 && status != 503)) return true;
    Ref headers = call_method(error, Name::info);
    Ref value =
        headers ? call_method(headers.get(), Name::get, word(RequestText::retry_after)) : Ref();
    if (!value) return false;
    double seconds = 0;
    int found = retry_after_seconds(value.get(), &seconds);
    if (found < 0) return false;
    if (found) r->asked = seconds < r->policy.retry_after ? seconds : r->policy.retry_after;
    return true;
}

bool wait_before_attempt(CallRecord* r, double most) {
    double wait = r->policy.backoff *
                  std::ldexp(1.0, static_cast<int>(r->attempts < 60 ? r->attempts : 60) - 1);
    if (r->asked > wait) wait = r->asked;
    if (r->policy.retry_after > 0 && wait > r->policy.retry_after) wait = r->policy.retry_after;
    if (most >= 0 && wait > most) wait = most;
    if (!(wait > 0)) return true;
    Ref seconds = Ref::consuming(PyFloat_FromDouble(wait));
    if (!seconds) return false;
    // The wait a Retry-After asked for is an event of the log.
    if (r->asked > 0 && r->asked >= wait &&
        !log_event(LogLevel::info,
                   {piece::text(LogText::retry_after_line), piece::shown_str(seconds.get()),
                    piece::text(LogText::retry_after_part)}))
        return false;
    Ref sleep = module_attr(Name::time, Name::sleep);
    return sleep && call(sleep.get(), seconds.get());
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
    CallRecord* r = call_record(self);
    if (r == nullptr) return Ref();
    RetryPolicy& p = r->policy;
    p.chosen = codes || backoff_seconds > 0 || retry_after_seconds_max > 0;
    p.statuses = std::move(codes);
    p.backoff = backoff_seconds;
    p.retry_after = retry_after_seconds_max;
    return Ref::owning(Py_True);
}

}  // namespace crawlspan
