// Subclasses of the host's classes with methods of the module's own.
#include <Python.h>

#include "host.hpp"

namespace crawlspan {

namespace {

Ref make_subclass(PyObject* base, const char* name, PyMethodDef* methods) {
    Ref bases = Ref::consuming(PyTuple_Pack(1, base));
    Ref dict = bases ? Ref::consuming(PyDict_New()) : Ref();
    Ref module_text = dict ? new_text(kModuleName) : Ref();
    if (!module_text || PyDict_SetItem(dict.get(), word(Name::__module__), module_text.get()) != 0)
        return Ref();
    Ref class_name = new_text(name);
    if (!class_name) return class_name;
    Ref klass = Ref::consuming(new_class(bases.get(), dict.get(), class_name.get()));
    if (!klass) return klass;
    for (PyMethodDef* def = methods; def->ml_name != nullptr; ++def) {
        Ref function = Ref::consuming(PyCFunction_NewEx(def, nullptr, nullptr));
        Ref method = function ? Ref::consuming(new_method(function.get(), klass.get())) : Ref();
        if (!method || PyObject_SetAttrString(klass.get(), def->ml_name, method.get()) != 0)
            return Ref();
    }
    return klass;
}

}  // namespace

int HostSubclass::get(PyObject* owner, Name base_name, Ref* klass) {
    Ref base;
    int found = optional_attr(owner, base_name, &base);
    if (found <= 0) return found;
    if (base.get() != base_) {
        Ref made = make_subclass(base.get(), name_, methods_);
        if (!made) return -1;
        // Stored before the old ones go: their release may run Python code.
        Py_XSETREF(base_, base.release());
        Py_XSETREF(class_, made.release());
    }
    *klass = Ref::owning(class_);
    return 1;
}

}  // namespace crawlspan
