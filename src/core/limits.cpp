// The limits of a client's calls and the deadline of the call under way.
#include <Python.h>

#include "limits.hpp"

#include <chrono>

#include "client_state.hpp"

namespace crawlspan {

namespace {

PerClient<CallLimits> g_limits;

}  // namespace

bool init_limit_words() { return make_words<LimitText>(); }

CallLimits* find_limits(PyObject* client) {
    CallLimits* l = g_limits.find(client);
    // An entry that limits_of made but nobody filled counts as no limits here.
    return l != nullptr && l->any() ? l : nullptr;
}

CallLimits* limits_of(PyObject* client) { return g_limits.get(client); }

bool has_limits(PyObject* client) { return find_limits(client) != nullptr; }

double monotonic_seconds() {
    using Clock = std::chrono::steady_clock;
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

int wait_bound(const CallLimits* limits, double own, double* seconds) {
    *seconds = own;
    if (limits == nullptr || limits->deadline < 0) return 1;
    double left = limits->deadline - monotonic_seconds();
    if (left <= 0) return 0;
    // With 12 s left, an own bound of 30 becomes 12, one of 5 stays 5, and one below 0 (none)
    // becomes 12.
    if (own < 0 || left < own) *seconds = left;
    return 1;
}

bool deadline_passed(const CallLimits* limits) {
    return limits != nullptr && limits->deadline >= 0 &&
           (limits->expired || monotonic_seconds() >= limits->deadline);
}

Ref deadline_error(const CallLimits* limits) {
    Ref timeout = module_attr(Name::socket, Name::timeout);
    if (!timeout) return timeout;
    Ref given = limits->total_given ? shown_str(limits->total_given.get()) : Ref();
    if (!given) return given;
    Ref message =
        concat({word(LimitText::deadline_start), given.get(), word(LimitText::deadline_end)});
    return message ? call(timeout.get(), message.get()) : Ref();
}

bool raise_deadline(const CallLimits* limits) {
    // Marked before the error is built, so deadline_passed holds even when building it fails.
    limits->expired = true;
    Ref error = deadline_error(limits);
    // Where no error could be made, whatever exception that failure set is left in place; the
    // result is false either way.
    if (error) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
    return false;
}

Ref socket_seconds(double seconds) {
    return seconds < 0 ? Ref::owning(Py_None) : Ref::consuming(PyFloat_FromDouble(seconds));
}

CallDeadline::CallDeadline(PyObject* client) : client_(client), before_(-1) {
    CallLimits* l = g_limits.find(client);
    if (l == nullptr) return;
    before_ = l->deadline;
    // With the clock at 80 and a total of 10, ends is 90: it replaces an outer deadline of 100 but
    // not one of 85. Without a total, ends is -1 and an outer deadline stays.
    double ends = l->total >= 0 ? monotonic_seconds() + l->total : -1;
    // (A call inside another, from a handler or a callback, keeps the
    // earlier end.)
    if (before_ < 0 || (ends >= 0 && ends < before_)) l->deadline = ends;
    l->expired = false;
}

CallDeadline::~CallDeadline() {
    // Looked up again, not kept from the constructor: the entry may have been made during the
    // call. before_ is then still -1, which leaves that entry without a deadline.
    CallLimits* l = g_limits.find(client_);
    if (l == nullptr) return;
    l->deadline = before_;
    if (before_ < 0) l->expired = false;
}

}  // namespace crawlspan
