// The redirect handler of the client's chains: the host's own, with the
// automatic referer judged again on every hop. The host copies the headers
// of a request to the request of each redirect; an automatic referer that
// names an https page must not go to an http hop, whatever the first hop was.
#include <Python.h>

#include "requests.hpp"

namespace crawlspan {

namespace {

// The handler class made for the host's current redirect handler class, and
// that base class; made again when the host's class is another one.
PyObject* g_base = nullptr;
PyObject* g_handler = nullptr;

const char kHandlerName[] = "CrawlSpanRedirectHandler";

// redirect_request(self, req, fp, code, msg, headers, newurl): the host's
// answer, then the referer rule for the new hop.
PyObject* redirect_request(PyObject* /*unbound*/, PyObject* args) {
    PyObject *self, *req, *fp, *code, *msg, *headers, *newurl;  // borrowed
    if (!PyArg_UnpackTuple(args, "redirect_request", 7, 7, &self, &req, &fp, &code, &msg,
                           &headers, &newurl))
        return nullptr;
    Ref base_method = get_attr(g_base, Name::redirect_request);
    if (!base_method) return nullptr;
    Ref next = call(base_method.get(), self, req, fp, code, msg, headers, newurl);
    if (!next || next.get() == Py_None) return next.release();
    int automatic = has_automatic_referer(req);
    if (automatic < 0) return nullptr;
    if (automatic && !apply_hop_referer(next.get(), newurl)) return nullptr;
    return next.release();
}

PyMethodDef g_redirect_def = {"redirect_request", redirect_request, METH_VARARGS, nullptr};

Ref make_handler_class(PyObject* base) {
    Ref bases = Ref::consuming(PyTuple_Pack(1, base));
    Ref dict = bases ? Ref::consuming(PyDict_New()) : Ref();
    Ref module_text = dict ? new_text("Crawlspan") : Ref();
    if (!module_text || PyDict_SetItem(dict.get(), name(Name::__module__), module_text.get()) != 0)
        return Ref();
    Ref class_name = new_text(kHandlerName);
    if (!class_name) return class_name;
    Ref klass = Ref::consuming(new_class(bases.get(), dict.get(), class_name.get()));
    if (!klass) return klass;
    Ref function = Ref::consuming(PyCFunction_NewEx(&g_redirect_def, nullptr, nullptr));
    Ref method = function ? Ref::consuming(new_method(function.get(), klass.get())) : Ref();
    if (!method || !set_attr(klass.get(), Name::redirect_request, method.get())) return Ref();
    return klass;
}

}  // namespace

Ref redirect_handler_class() {
    Ref base = module_attr(Name::urllib2, Name::HTTPRedirectHandler);
    if (!base) return base;
    if (base.get() != g_base) {
        Ref klass = make_handler_class(base.get());
        if (!klass) return klass;
        Py_XDECREF(g_base);
        Py_XDECREF(g_handler);
        g_base = base.release();
        g_handler = klass.release();
    }
    return Ref::owning(g_handler);
}

}  // namespace crawlspan
