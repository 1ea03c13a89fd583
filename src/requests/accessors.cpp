// Answers from the client's last response.
#include <Python.h>

#include "requests.hpp"

namespace crawlspan {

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
