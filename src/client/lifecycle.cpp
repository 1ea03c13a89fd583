// close() and the with statement: a client's kept connections closed on
// demand. The client stays usable: keep-alive stays as it was, and its next
// request opens a new connection (kept again with keep-alive on).
#include <Python.h>

#include "client.hpp"

namespace crawlspan {

Ref close_client(PyObject* self) {
    if (!trace(self, {piece::text(ClientText::closed_line)})) return Ref();
    if (!close_kept_connections(self, LogText::client_closed_reason)) return Ref();
    return Ref::owning(Py_None);
}

Ref enter_client(PyObject* self) { return Ref::owning(self); }

Ref exit_client(PyObject* self, PyObject* /*exc_type*/, PyObject* /*exc_value*/,
                PyObject* /*traceback*/) {
    // (Through the client: a subclass or an instance may replace it.) An
    // exception that left the block goes on: None does not suppress it.
    if (!call_method(self, Name::close)) return Ref();
    return Ref::owning(Py_None);
}

}  // namespace crawlspan
