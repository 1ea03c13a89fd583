// The Session layer: the Python classes Session, Response and FetchError,
// written in Python (session.py) and embedded in the module by the build.
#ifndef CRAWLSPAN_MODULE_SESSION_LAYER_HPP
#define CRAWLSPAN_MODULE_SESSION_LAYER_HPP

#include <Python.h>

#include "../host/host.hpp"

namespace crawlspan {

// Runs the layer's code once (the build's, or compiled from the text), in a
// new namespace whose __name__ is the module's name, with `module` bound
// there as _module and the text as _source; the namespace, or empty with
// the exception the code raised.
Ref run_session_layer(PyObject* module, PyObject* builtins);

}  // namespace crawlspan

#endif
