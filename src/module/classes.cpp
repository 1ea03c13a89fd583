// Classes made from C: a class from name, bases and dictionary, and a
// built-in function set on it as a method.
#include "module.hpp"

namespace crawlspan {

Ref new_class(PyObject* class_name, PyObject* bases, PyObject* dict) {
    return Ref::consuming(PyClass_New(bases, dict, class_name));
}

Ref new_method(PyObject* function, PyObject* klass) {
    return Ref::consuming(PyMethod_New(function, nullptr, klass));
}

}  // namespace crawlspan
