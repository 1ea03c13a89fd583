// The debug test, the debug line and its record for the log.
#include <Python.h>

#include <utility>

#include "trace.hpp"

namespace crawlspan {

namespace {

// A piece in its form on the console, a new reference (empty with the
// exception set).
Ref in_form(const TracePiece& p) {
    switch (p.form) {
        case TracePiece::Form::text: return Ref::owning(p.value);
        case TracePiece::Form::shown: return shown(p.value);
        case TracePiece::Form::shown_str: return shown_str(p.value);
        case TracePiece::Form::url: return trace_piece(p.value);
        case TracePiece::Form::str: return Ref::consuming(PyObject_Str(p.value));
        case TracePiece::Form::header_value: return shown(p.value);
    }
    return Ref();
}

// A piece in its form in a record: always a text of the line, so that a
// record never fails to join where the console line would (a record is
// made in debug mode or not); no secret.
Ref in_log_form(const TracePiece& p) {
    switch (p.form) {
        case TracePiece::Form::text: return Ref::owning(p.value);
        case TracePiece::Form::shown: return shown(p.value);
        case TracePiece::Form::shown_str:
        case TracePiece::Form::str: return shown_str(p.value);
        case TracePiece::Form::url: {
            Ref text = shown(p.value);
            return text ? without_credentials(text.get()) : Ref();
        }
        case TracePiece::Form::header_value:
            return is_secret_header(p.name) ? Ref::owning(word(LogText::hidden)) : shown(p.value);
    }
    return Ref();
}

constexpr int kMostPieces = 8;

// The pieces in their forms, joined with the interpreter's +.
Ref joined(std::initializer_list<TracePiece> pieces, Ref (*form)(const TracePiece&)) {
    // Every piece is put in its form first, in order, then joined.
    Ref held[kMostPieces];
    int n = 0;
    for (const TracePiece& p : pieces) {
        if (n == kMostPieces) break;
        held[n] = form(p);
        if (!held[n++]) return Ref();
    }
    if (n == 0 || n < static_cast<int>(pieces.size())) {
        PyErr_SetString(PyExc_SystemError, "a debug line of no piece or of too many");
        return Ref();
    }
    Ref line = std::move(held[0]);
    for (int i = 1; line && i < n; ++i) {
        line = Ref::consuming(PyNumber_Add(line.get(), held[i].get()));
    }
    return line;
}

}  // namespace

int debug_on(PyObject* self) {
    Ref flag = get_attr(self, Client::wDebug);
    if (!flag) return -1;
    // The two flags construction sets compare as bools always do.
    if (flag.get() == Py_True) return 1;
    if (flag.get() == Py_False) return 0;
    return equals(flag.get(), Py_True);
}

bool print_trace(std::initializer_list<TracePiece> pieces) {
    Ref line = joined(pieces, &in_form);
    return line && print_line(line.get());
}

bool log_trace(LogLevel level, std::initializer_list<TracePiece> pieces) {
    Ref line = joined(pieces, &in_log_form);
    return line && log_message(level, line.get());
}

bool write_trace(bool console, bool logged, std::initializer_list<TracePiece> pieces) {
    return (!console || print_trace(pieces)) && (!logged || log_trace(LogLevel::debug, pieces));
}

}  // namespace crawlspan
