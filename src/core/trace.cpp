// The debug test and the debug line.
#include <Python.h>

#include <utility>

#include "trace.hpp"

namespace crawlspan {

namespace {

// A piece in its form, a new reference (empty with the exception set).
Ref in_form(const TracePiece& p) {
    switch (p.form) {
        case TracePiece::Form::text: return Ref::owning(p.value);
        case TracePiece::Form::shown: return shown(p.value);
        case TracePiece::Form::shown_str: return shown_str(p.value);
        case TracePiece::Form::url: return trace_piece(p.value);
        case TracePiece::Form::str: return Ref::consuming(PyObject_Str(p.value));
    }
    return Ref();
}

constexpr int kMostPieces = 8;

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
    // Every piece is put in its form first, in order, then joined.
    Ref held[kMostPieces];
    int n = 0;
    for (const TracePiece& p : pieces) {
        if (n == kMostPieces) break;
        held[n] = in_form(p);
        if (!held[n++]) return false;
    }
    if (n == 0 || n < static_cast<int>(pieces.size())) {
        PyErr_SetString(PyExc_SystemError, "a debug line of no piece or of too many");
        return false;
    }
    Ref line = std::move(held[0]);
    for (int i = 1; line && i < n; ++i) {
        line = Ref::consuming(PyNumber_Add(line.get(), held[i].get()));
    }
    return line && print_line(line.get());
}

}  // namespace crawlspan
