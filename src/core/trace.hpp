// The debug test and the one helper that writes every debug line: a method
// names its line's pieces, each in the form it is shown in, and the line
// is made and printed in debug mode only; the same line, without secrets,
// goes to the logger "Crawlspan" at DEBUG when it takes that level
// (log.hpp), in debug mode or not.
#ifndef CRAWLSPAN_CORE_TRACE_HPP
#define CRAWLSPAN_CORE_TRACE_HPP

#include <Python.h>

#include <initializer_list>

#include "../host/host.hpp"
#include "client_attributes.hpp"
#include "log.hpp"

namespace crawlspan {

// Debug mode: self.wDebug == True at this moment. 1, 0, or -1 on error.
int debug_on(PyObject* self);

// One piece of a debug line (borrowed) and the form it is shown in: the
// rules of host/text.cpp, the same for every method.
struct TracePiece {
    enum class Form {
        text,          // a string of the module's own, as it is (a word)
        shown,         // a value the call accepts: shown()
        shown_str,     // a value shown as its str(): shown_str()
        url,           // a URL or a proxy's host or port: trace_piece()
        str,           // the value's str(), as str() gives it
        header_value,  // a header entry's value, `name` its name: shown()
    };
    Form form;
    PyObject* value;
    PyObject* name = nullptr;  // header_value: the entry's name
};

namespace piece {
// The text of a word table's entry, or a string the module made.
template <class Id>
TracePiece text(Id id) {
    return {TracePiece::Form::text, word(id)};
}
inline TracePiece text(PyObject* s) { return {TracePiece::Form::text, s}; }
inline TracePiece shown(PyObject* o) { return {TracePiece::Form::shown, o}; }
inline TracePiece shown_str(PyObject* o) { return {TracePiece::Form::shown_str, o}; }
inline TracePiece url(PyObject* o) { return {TracePiece::Form::url, o}; }
inline TracePiece str(PyObject* o) { return {TracePiece::Form::str, o}; }
inline TracePiece header_value(PyObject* name, PyObject* value) {
    return {TracePiece::Form::header_value, value, name};
}
}  // namespace piece

// The line of `pieces`, each shown in its form, joined with the
// interpreter's + (so a piece that does not join raises its TypeError) and
// printed as a console line; false with the exception set.
bool print_trace(std::initializer_list<TracePiece> pieces);

// The same pieces as a record of the logger at `level`, in the forms that
// never fail to join (every piece shown as text), URLs without their
// credentials and a secret header's value as "***"; false with the
// exception set.
bool log_trace(LogLevel level, std::initializer_list<TracePiece> pieces);

// The console line in debug mode (`console`), the record when the logger
// takes DEBUG (`logged`).
bool write_trace(bool console, bool logged, std::initializer_list<TracePiece> pieces);

// A method's debug line: in debug mode, the line of `pieces` (the first a
// word, the text of the line), printed; and its record when the logger
// takes DEBUG. Nothing otherwise. False with the exception set (the debug
// test, the logger, a piece or the console failed).
inline bool trace(PyObject* self, std::initializer_list<TracePiece> pieces) {
    int on = debug_on(self);
    if (on < 0) return false;
    int logged = log_wanted(LogLevel::debug);
    if (logged < 0) return false;
    if (!on && !logged) return true;
    return write_trace(on != 0, logged != 0, pieces);
}
// The same for a line that is written only when `wanted()` (asked only
// when the line would be written) answers 1; 0 writes nothing, -1 is an
// error (set).
template <class Test>
bool trace_if(PyObject* self, Test wanted, std::initializer_list<TracePiece> pieces) {
    int on = debug_on(self);
    if (on < 0) return false;
    int logged = log_wanted(LogLevel::debug);
    if (logged < 0) return false;
    if (!on && !logged) return true;
    int write = wanted();
    if (write <= 0) return write == 0;
    return write_trace(on != 0, logged != 0, pieces);
}

// An event for the log alone (no console line): its record at `level`
// when the logger takes that level. False with the exception set.
inline bool log_event(LogLevel level, std::initializer_list<TracePiece> pieces) {
    int wanted = log_wanted(level);
    if (wanted <= 0) return wanted == 0;
    return log_trace(level, pieces);
}

}  // namespace crawlspan

#endif
