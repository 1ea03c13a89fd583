// What the client's last request call did, asked after it: its status,
// its error, its attempts, the redirects it followed (from the call's
// record), a header of its last response and the URL finally delivered
// (from HTTPresp).
#include <Python.h>

#include "requests.hpp"

namespace crawlspan {

namespace {

// A kept value, or None.
Ref or_none(PyObject* value) { return Ref::owning(value ? value : Py_None); }

}  // namespace

Ref get_status(PyObject* self) {
    CallRecord* r = find_record(self);
    if (r != nullptr && r->answered) {
        r->status = status_of(r->answered.get());
        if (!r->status) return Ref();
        r->answered = Ref();
    }
    return or_none(r ? r->status.get() : nullptr);
}

Ref get_error(PyObject* self) {
    CallRecord* r = find_record(self);
    return or_none(r ? r->error.get() : nullptr);
}

Ref get_attempts(PyObject* self) {
    CallRecord* r = find_record(self);
    return integer(r ? r->attempts : 0);
}

Ref get_redirects(PyObject* self) {
    CallRecord* r = find_record(self);
    // A new list each time: the record's stays as the call left it.
    if (r == nullptr || !r->redirects) return Ref::consuming(PyList_New(0));
    return Ref::consuming(PySequence_List(r->redirects.get()));
}

Ref get_response_header(PyObject* self, PyObject* headername) {
    Ref response = get_attr(self, Client::HTTPresp);
    if (response && is_text(response.get()) && Chars(response.get()).size() == 0) {
        // HTTPresp as a new client has it.
        PyErr_SetString(PyExc_AttributeError,
                        "GetResponseHeader: no response has been received yet");
        return Ref();
    }
    Ref headers = response ? get_attr(response.get(), Name::headers) : Ref();
    Ref value = headers ? header_value(headers.get(), headername) : Ref();
    if (!value && clear_expected_error({PyExc_RuntimeError})) return integer(0);
    return value;
}

Ref get_curr_page(PyObject* self) {
    Ref response = get_attr(self, Client::HTTPresp);
    Ref url = response ? call_method(response.get(), Name::geturl) : Ref();
    if (!url) {
        // No page yet, or any other failure of the Exception family: 0.
        if (!clear_expected_error()) return url;
        return integer(0);
    }
    return url;
}

}  // namespace crawlspan
