// The Session layer, run from its embedded code while the module loads.
#include <Python.h>
#include <marshal.h>

#include "session_code.hpp"  // written by the build from session.py
#include "session_layer.hpp"

namespace crawlspan {

#define CRAWLSPAN_LAYER_NAMES(X) X(__name__) X(_module) X(_source)
CRAWLSPAN_NAME_TABLE(LayerName, CRAWLSPAN_LAYER_NAMES)

namespace {

bool put(PyObject* dict, PyObject* key, PyObject* value) {
    return value != nullptr && PyDict_SetItem(dict, key, value) == 0;
}

// The layer's code: the code object the build marshalled, where this
// interpreter reads code of the same magic number and the data loads as a
// code object; else compiled from the text, as the build would have.
Ref layer_code() {
    long magic = PyImport_GetMagicNumber();
    if (magic == kSessionMagic) {
        Ref code = Ref::consuming(PyMarshal_ReadObjectFromString(
            const_cast<char*>(reinterpret_cast<const char*>(kSessionCode)), sizeof kSessionCode));
        if (code && PyCode_Check(code.get())) return code;
    }
    // (A magic number that cannot be read, or data that does not load, is
    // only a reason to compile.)
    if (!clear_expected_error()) return Ref();
    return Ref::consuming(Py_CompileString(kSessionSource, kSessionFile, Py_file_input));
}

}  // namespace

Ref run_session_layer(PyObject* module, PyObject* builtins) {
    if (!make_words<LayerName>()) return Ref();
    Ref ns = Ref::consuming(PyDict_New());
    if (!ns) return ns;
    Ref name = get_attr(module, LayerName::__name__);
    Ref source = new_text(kSessionSource);
    if (!put(ns.get(), word(LayerName::__name__), name.get()) ||
        !put(ns.get(), word(Name::__builtins__), builtins) ||
        !put(ns.get(), word(LayerName::_module), module) ||
        !put(ns.get(), word(LayerName::_source), source.get()))
        return Ref();
    Ref code = layer_code();
    if (!code) return code;
    Ref result = Ref::consuming(eval_code(code.get(), ns.get()));
    if (!result) return result;
    return ns;
}

}  // namespace crawlspan
