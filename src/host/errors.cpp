// The exceptions a step may answer for itself, and those that always reach
// the caller.
#include <Python.h>

#include "host.hpp"

namespace crawlspan {

bool is_expected_error(PyObject* type) {
    return type != nullptr && PyErr_GivenExceptionMatches(type, PyExc_Exception) &&
           !PyErr_GivenExceptionMatches(type, PyExc_MemoryError);
}

bool expected_error_raised() {
    PyObject* type = PyErr_Occurred();  // borrowed
    return type != nullptr && is_expected_error(type);
}

bool clear_expected_error() {
    PyObject* type = PyErr_Occurred();  // borrowed
    if (type == nullptr) return true;
    if (!is_expected_error(type)) return false;
    PyErr_Clear();
    return true;
}

bool clear_expected_error(std::initializer_list<PyObject*> classes) {
    PyObject* type = PyErr_Occurred();  // borrowed
    if (type == nullptr) return true;
    if (PyErr_GivenExceptionMatches(type, PyExc_MemoryError)) return false;
    for (PyObject* cls : classes) {
        if (PyErr_GivenExceptionMatches(type, cls)) {
            PyErr_Clear();
            return true;
        }
    }
    return false;
}

}  // namespace crawlspan
