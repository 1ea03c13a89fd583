// What a client bounds of its calls beside its attributes: the seconds of a
// connection's set-up, of each wait for bytes and of the whole call
// (SetRequestTimeout), the bytes of a body (SetMaxBytes), and the deadline
// of the call under way. The request cycle starts and ends the deadline;
// the connections and their readers (client/) ask it before every wait.
#ifndef CRAWLSPAN_CORE_LIMITS_HPP
#define CRAWLSPAN_CORE_LIMITS_HPP

#include <Python.h>

#include "../host/host.hpp"

namespace crawlspan {

// The deadline's message, around the seconds as given.
#define CRAWLSPAN_LIMIT_TEXTS(X) \
    X(deadline_start, "the call's deadline of ") X(deadline_end, " s passed")
CRAWLSPAN_TEXT_TABLE(LimitText, CRAWLSPAN_LIMIT_TEXTS)

// Makes the words above; false with the exception set.
bool init_limit_words();

struct CallLimits {
    // Seconds; below 0 a part has no bound of its own.
    double connect = -1, read = -1, total = -1;
    Ref total_given;           // total as the caller gave it, for the deadline's message
    long long max_bytes = -1;  // below 0: no cap
    double deadline = -1;      // the clock's second the call under way ends; below 0: none
    // A wait of the call was ended by its deadline (a socket's own clock may
    // wake a little before the steady clock's second).
    mutable bool expired = false;

    bool bounds_time() const { return connect >= 0 || read >= 0 || total >= 0; }
    bool any() const { return bounds_time() || max_bytes >= 0; }
};

// The client's limits, nullptr when it has none set.
CallLimits* find_limits(PyObject* client);
// The client's limits, made at first need: nullptr with the exception set.
CallLimits* limits_of(PyObject* client);
// Whether the client bounds the time or the bytes of its calls: its requests
// then go through the module's connections.
bool has_limits(PyObject* client);

// The seconds of a steady clock (no Python code runs).
double monotonic_seconds();

// The longest a wait may last now under `limits`: the smaller of `own` (the
// wait's own bound; below 0 none) and the time left of the call's deadline.
// 1 with the seconds in *seconds (below 0: no bound), 0 when the deadline
// has passed.
int wait_bound(const CallLimits* limits, double own, double* seconds);
// Whether the call under way has passed its deadline (or a wait was ended
// by it: raise_deadline).
bool deadline_passed(const CallLimits* limits);
// socket.timeout("the call's deadline of N s passed"), the class looked up
// at the moment of use; and the same raised (false).
Ref deadline_error(const CallLimits* limits);
bool raise_deadline(const CallLimits* limits);
// Seconds as a socket takes them: a float, or None for no bound.
Ref socket_seconds(double seconds);

// The deadline of one call of the client, from its start to its end: no
// deadline outlives its call (a script's own urlopen through the opener is
// not bounded by it).
class CallDeadline {
public:
    explicit CallDeadline(PyObject* client);
    ~CallDeadline();
    CallDeadline(const CallDeadline&) = delete;
    CallDeadline& operator=(const CallDeadline&) = delete;

private:
    PyObject* client_;  // borrowed: the call holds it
    double before_;     // the deadline of a call this one runs inside, if any
};

}  // namespace crawlspan

#endif
