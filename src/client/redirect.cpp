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
//
// A request of a client under its profile of SetBrowserProfile is followed
// as today's browsers follow it: its context goes to the hop, judged again
// there (the chain's worst relation to the page, whether the chain left an
// origin, a Referrer-Policy of the redirect's answer), and its automatic
// referer is the page's, as the policy lets it go to the hop (from the
// whole address the context keeps, not from what the request before sent).
// A 307 or 308 answer is followed with the same method and body, as
// browsers follow it: the host refuses a 307 to a POST (the old rule that
// a user must confirm it) and 2.7 up to 3.10 know no 308; for the default
// table and the old profiles that stays so. A body that cannot be sent
// again (a file or an iterator read by the first request) is refused as
// the host refuses it.
#include <Python.h>

#include <utility>

#include "client.hpp"

#include "../core/request_context.hpp"
#include "../core/site.hpp"
#include "../core/url.hpp"

namespace crawlspan {

#define CRAWLSPAN_REDIRECT_NAMES(X) \
    X(data) X(origin_req_host) X(unverifiable) X(get_full_url) X(replace) X(http_error_302) \
    X(http_error_308)
CRAWLSPAN_NAME_TABLE(RedirectName, CRAWLSPAN_REDIRECT_NAMES)
#define CRAWLSPAN_REDIRECT_TEXTS(X) \
    X(blank, " ") X(escaped_blank, "%20") X(referrer_policy, "Referrer-Policy")
CRAWLSPAN_TEXT_TABLE(RedirectText, CRAWLSPAN_REDIRECT_TEXTS)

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

// Whether the status asks for the same method and body again: 1, 0, or
// -1 on error.
int keeps_method(PyObject* code) {
    long status;
    if (!PyInteger_Check(code)) return 0;
    if (!as_long(code, &status))  // (an integer that does not fit is no such status)
        return clear_expected_error({PyExc_OverflowError}) ? 0 : -1;
    return status == 307 || status == 308;
}

// The request of a 307 or 308 hop of a request under a profile: the same
// method, body and headers to the new address, as the host makes the
// request of any other hop. None when the body cannot be sent again.
Ref same_request_again(PyObject* req, PyObject* newurl) {
    Ref data = get_attr(req, RedirectName::data);
    if (!data) return data;
    PyObject* body = data.get();
    if (body != Py_None && !is_text(body) && !PyObject_CheckBuffer(body))
        return Ref::owning(Py_None);
    Ref url = call_method(newurl, RedirectName::replace, word(RedirectText::blank),
                          word(RedirectText::escaped_blank));
    Ref headers = url ? get_attr(req, Name::headers) : Ref();
    Ref copied = headers ? Ref::consuming(PyDict_New()) : Ref();
    if (!copied || PyDict_Merge(copied.get(), headers.get(), 1) != 0) return Ref();
    Ref origin_host = get_attr(req, RedirectName::origin_req_host);
    Ref keywords = origin_host ? Ref::consuming(PyDict_New()) : Ref();
    if (!keywords ||
        PyDict_SetItem(keywords.get(), word(RedirectName::origin_req_host), origin_host.get()) !=
            0 ||
        PyDict_SetItem(keywords.get(), word(RedirectName::unverifiable), Py_True) != 0)
        return Ref();
    Ref request_class = module_attr(Name::urllib2, Name::Request);
    Ref args = request_class
                   ? Ref::consuming(PyTuple_Pack(3, url.get(), body, copied.get()))
                   : Ref();
    if (!args) return args;
    return Ref::consuming(PyObject_Call(request_class.get(), args.get(), keywords.get()));
}

// The context of the hop from `req` (whose context is `context`) to
// `newurl`, whose answer had `headers`; its referer, when automatic, the
// page's as the policy lets it go to the hop.
bool judge_hop(PyObject* req, PyObject* next, PyObject* headers, PyObject* newurl,
               RequestContext* context) {
    Ref from_url = call_method(req, RedirectName::get_full_url);
    Ref to_url = from_url ? as_fetched(newurl) : Ref();
    if (!to_url) return false;
    WebOrigin page, from, to;
    const bool page_known = context->page && web_origin(context->page.get(), &page);
    const bool from_known = web_origin(from_url.get(), &from);
    const bool to_known = web_origin(to_url.get(), &to);
    if (page_known && from_known) context->chain = worse(context->chain, relation(page, from));
    if (!(from_known && to_known && same_origin(from, to))) {
        context->crossed = true;
        if (!(page_known && from_known && same_origin(page, from))) context->tainted = true;
    }
    ++context->hops;
    // A policy the redirect's answer names holds from this hop on.
    Ref named = header_value(headers, word(RedirectText::referrer_policy));
    if (!named && !clear_expected_error()) return false;
    ReferrerPolicy policy;
    if (named && parse_referrer_policy(named.get(), &policy) == 1) context->policy = policy;
    if (!mark_request_context(next, *context)) return false;
    if (!context->automatic) return apply_hop_referer(next, newurl);
    Ref hop_headers = get_attr(next, Name::headers);
    if (!hop_headers) return false;
    PyObject* key = word(UrlText::referer);
    Referrer sent = page_known && to_known
                        ? referrer_sent(context->policy, page, to, Chars(context->page.get()).size())
                        : Referrer::none;
    Ref value;
    if (sent == Referrer::full) value = Ref::owning(context->page.get());
    if (sent == Referrer::origin) value = origin_text(page, true);
    if (sent != Referrer::none)
        return value && PyObject_SetItem(hop_headers.get(), key, value.get()) == 0;
    if (PyObject_DelItem(hop_headers.get(), key) == 0) return true;
    return clear_expected_error({PyExc_KeyError});
}

// redirect_request(self, req, fp, code, msg, headers, newurl): the host's
// answer (or, under a profile, the same request again for a 307 or 308),
// then the rules of every hop.
PyObject* redirect_request(PyObject* /*unbound*/, PyObject* args) {
    PyObject *self, *req, *fp, *code, *msg, *headers, *newurl;  // borrowed
    if (!PyArg_UnpackTuple(args, "redirect_request", 7, 7, &self, &req, &fp, &code, &msg, &headers,
                           &newurl))
        return nullptr;
    int web = is_web_address(newurl);
    if (web < 0) return nullptr;
    if (!web) return refuse_redirect(code, msg, headers, fp, newurl);
    RequestContext context;
    int profiled = request_context(req, &context);
    if (profiled < 0) return nullptr;
    int again = profiled ? keeps_method(code) : 0;
    if (again < 0) return nullptr;
    Ref next;
    if (again) {
        next = same_request_again(req, newurl);
        if (next && next.get() == Py_None)
            next = Ref();  // the host's refusal, below
    }
    if (!next) {
        if (PyErr_Occurred()) return nullptr;
        Ref base_method = get_attr(redirect_base(), Name::redirect_request);
        if (!base_method) return nullptr;
        next = call(base_method.get(), self, req, fp, code, msg, headers, newurl);
    }
    if (!next || next.get() == Py_None) return next.release();
    int automatic = has_automatic_referer(req);
    if (automatic < 0) return nullptr;
    if (automatic && !mark_automatic_referer(next.get())) return nullptr;
    if (!carry_sending_client(req, next.get())) return nullptr;
    if (!drop_proxy_credentials(next.get())) return nullptr;
    if (profiled ? !judge_hop(req, next.get(), headers, newurl, &context)
                 : !apply_hop_referer(next.get(), newurl))
        return nullptr;
    return next.release();
}

// http_error_308(self, req, fp, code, msg, headers): a request under a
// profile follows a 308 as any redirect; any other as the host does (2.7
// up to 3.10 leave it to the default handler: an HTTPError).
PyObject* http_error_308(PyObject* /*unbound*/, PyObject* args) {
    PyObject *self, *req, *fp, *code, *msg, *headers;  // borrowed
    if (!PyArg_UnpackTuple(args, "http_error_308", 6, 6, &self, &req, &fp, &code, &msg, &headers))
        return nullptr;
    RequestContext context;
    int profiled = request_context(req, &context);
    if (profiled < 0) return nullptr;
    if (profiled) {
        Ref follow = get_attr(self, RedirectName::http_error_302);
        if (!follow) return nullptr;
        return call(follow.get(), req, fp, code, msg, headers).release();
    }
    Ref host_method;
    int found = optional_attr(redirect_base(), RedirectName::http_error_308, &host_method);
    if (found <= 0) {
        if (found < 0) return nullptr;
        Py_RETURN_NONE;
    }
    return call(host_method.get(), self, req, fp, code, msg, headers).release();
}

PyMethodDef g_redirect_methods[] = {
    {"redirect_request", redirect_request, METH_VARARGS, nullptr},
    {"http_error_308", http_error_308, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
HostSubclass g_redirect("CrawlSpanRedirectHandler", g_redirect_methods);

PyObject* redirect_base() { return g_redirect.base(); }

}  // namespace

bool init_redirect_words() { return make_words<RedirectName>() && make_words<RedirectText>(); }

int redirect_handler_class(Ref* handler) {
    Ref urllib2 = module_name(Name::urllib2);
    if (!urllib2) return -1;
    // A urllib2 without one (a stand-in): the chains go without it.
    return g_redirect.get(urllib2.get(), Name::HTTPRedirectHandler, handler);
}

}  // namespace crawlspan
