// The redirect handler of the client's chains: the host's own, with three
// rules of a browser on every hop. The host copies the headers of a request
// to the request of each redirect, so a hop would carry what was meant for
// the first one:
//  - only http and https addresses are followed (a redirect to ftp: would
//    be fetched directly, around the client's proxy); any other is refused
//    as the host refuses a redirect it will not follow;
//  - a hop never carries the proxy's credentials (the proxy handler adds
//    them again where the hop really goes through the proxy);
//  - a referer that names an https page does not go to an http hop, whoever
//    set it.
#include <Python.h>

#include "client.hpp"

#include "../core/url.hpp"

namespace crawlspan {

namespace {

const char kRefusedFormat[] = "%s - Redirection to url '%s' is not allowed";

// Raises the host's HTTPError for a redirect to `newurl` that is not
// followed, with the message the host gives for one it refuses itself.
PyObject* refuse_redirect(PyObject* code, PyObject* msg, PyObject* headers, PyObject* fp,
                          PyObject* newurl) {
    Ref error_class = module_attr(Name::urllib2, Name::HTTPError);
    Ref format = error_class ? new_text(kRefusedFormat) : Ref();
    Ref pieces = format ? Ref::consuming(PyTuple_Pack(2, msg, newurl)) : Ref();
    Ref message = pieces ? Ref::consuming(PyNumber_Remainder(format.get(), pieces.get())) : Ref();
    Ref error = message ? call(error_class.get(), newurl, code, message.get(), headers, fp) : Ref();
    if (error) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
    return nullptr;
}

// Removes every Proxy-Authorization entry from a request's headers.
bool drop_proxy_credentials(PyObject* request) {
    Ref headers = get_attr(request, Name::headers);
    Ref names = headers ? call_method(headers.get(), Name::keys) : Ref();
    Ref keys = names ? Ref::consuming(PySequence_List(names.get())) : Ref();
    if (!keys) return false;
    Py_ssize_t n = PySequence_Size(keys.get());
    if (n < 0) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref key = Ref::consuming(PySequence_GetItem(keys.get(), i));
        if (!key) return false;
        if (ascii_equals(key.get(), "proxy-authorization", Letters::any_case) &&
            PyObject_DelItem(headers.get(), key.get()) != 0)
            return false;
    }
    return true;
}

PyObject* redirect_base();  // the host's redirect handler class, below

// redirect_request(self, req, fp, code, msg, headers, newurl): the host's
// answer, then the referer rule for the new hop.
PyObject* redirect_request(PyObject* /*unbound*/, PyObject* args) {
    PyObject *self, *req, *fp, *code, *msg, *headers, *newurl;  // borrowed
    if (!PyArg_UnpackTuple(args, "redirect_request", 7, 7, &self, &req, &fp, &code, &msg, &headers,
                           &newurl))
        return nullptr;
    int web = is_web_address(newurl);
    if (web < 0) return nullptr;
    if (!web) return refuse_redirect(code, msg, headers, fp, newurl);
    Ref base_method = get_attr(redirect_base(), Name::redirect_request);
    if (!base_method) return nullptr;
    Ref next = call(base_method.get(), self, req, fp, code, msg, headers, newurl);
    if (!next || next.get() == Py_None) return next.release();
    int automatic = has_automatic_referer(req);
    if (automatic < 0) return nullptr;
    if (automatic && !mark_automatic_referer(next.get())) return nullptr;
    if (!carry_sending_client(req, next.get())) return nullptr;
    if (!drop_proxy_credentials(next.get()) || !apply_hop_referer(next.get(), newurl))
        return nullptr;
    return next.release();
}

PyMethodDef g_redirect_methods[] = {
    {"redirect_request", redirect_request, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
HostSubclass g_redirect("CrawlSpanRedirectHandler", g_redirect_methods);

PyObject* redirect_base() { return g_redirect.base(); }

}  // namespace

int redirect_handler_class(Ref* handler) {
    Ref urllib2 = module_name(Name::urllib2);
    if (!urllib2) return -1;
    // A urllib2 without one (a stand-in): the chains go without it.
    return g_redirect.get(urllib2.get(), Name::HTTPRedirectHandler, handler);
}

}  // namespace crawlspan
