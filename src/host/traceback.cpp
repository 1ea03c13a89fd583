// The one synthetic traceback entry of a failing method, so a traceback
// names "Crawlspan.CrawlSpan.<Method>" as a frame of its own.
#include <Python.h>

#include "host.hpp"

namespace crawlspan {

void add_traceback(const char* where) {
    if (module_dict() == nullptr) return;
    PyFrameObject* frame = nullptr;
    PyCodeObject* code = nullptr;
    {
        // The code and frame are made with no exception set (from 3.8 the
        // frame cannot be made while one is), and making them must not
        // replace the exception being raised.
        PendingError raised;
        code = PyCode_NewEmpty(kModuleName, where, 0);
        if (code != nullptr) {
            frame = PyFrame_New(PyThreadState_GET(), code, module_dict(), nullptr);
        }
        if (PyErr_Occurred()) PyErr_Clear();
        raised.restore();
    }
    if (frame != nullptr) {
        set_frame_line(frame, 0);
        PyTraceBack_Here(frame);
    }
    Py_XDECREF(reinterpret_cast<PyObject*>(frame));
    Py_XDECREF(reinterpret_cast<PyObject*>(code));
}

}  // namespace crawlspan
