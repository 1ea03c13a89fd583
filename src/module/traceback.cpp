// The one synthetic traceback entry of a failing method, so a traceback
// names "Crawlspan.CrawlSpan.<Method>" as a frame of its own.
#include "module.hpp"

#include <frameobject.h>

namespace crawlspan {

void add_traceback(const char* where) {
    if (module_dict() == nullptr) return;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyCodeObject* code = PyCode_NewEmpty("Crawlspan", where, 0);
    PyFrameObject* frame = nullptr;
    if (code != nullptr) {
        frame = PyFrame_New(PyThreadState_GET(), code, module_dict(), nullptr);
    }
    // Creating the entry must not replace the exception being raised.
    if (PyErr_Occurred()) PyErr_Clear();
    PyErr_Restore(type, value, tb);
    if (frame != nullptr) {
        frame->f_lineno = 0;
        PyTraceBack_Here(frame);
    }
    Py_XDECREF(reinterpret_cast<PyObject*>(frame));
    Py_XDECREF(reinterpret_cast<PyObject*>(code));
}

}  // namespace crawlspan
