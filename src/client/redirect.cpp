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
// And the client's own limit of the redirects a request follows
// (SetMaxRedirects): none, the redirect answer itself is the answer; n, the
// hop past n is refused as the host refuses a redirect loop. Each hop
// followed goes into the list the request carries (GetRedirects).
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

#include <climits>
#include <utility>

#include "client.hpp"

#include "../core/client_state.hpp"
#include "../core/request_context.hpp"
#include "../core/site.hpp"
#include "../core/url.hpp"

namespace crawlspan {

#define CRAWLSPAN_REDIRECT_NAMES(X) \
    X(data) X(origin_req_host) X(unverifiable) X(get_full_url) X(replace)
CRAWLSPAN_NAME_TABLE(RedirectName, CRAWLSPAN_REDIRECT_NAMES)
#define CRAWLSPAN_REDIRECT_TEXTS(X) \
    X(blank, " ") X(escaped_blank, "%20") X(referrer_policy, "Referrer-Policy")
CRAWLSPAN_TEXT_TABLE(RedirectText, CRAWLSPAN_REDIRECT_TEXTS)

namespace {

const char kRefusedFormat[] = "%s - Redirection to url '%s' is not allowed";

// The most hops a request of the client follows: the host's own rule
// unless SetMaxRedirects set one.
constexpr long kHostRule = -1;
struct RedirectLimit {
    long most = kHostRule;
};
PerClient<RedirectLimit> g_limits;

// Raises the host's HTTPError(url, code, message, headers, fp), the
// message made by `message` (the error class found first, as the host has
// it at hand); nullptr.
template <class Message>
PyObject* raise_http_error(PyObject* url, PyObject* code, Message message, PyObject* headers,
                           PyObject* fp) {
    Ref error_class = module_attr(Name::urllib2, Name::HTTPError);
    Ref text = error_class ? message() : Ref();
    Ref error = text ? call(error_class.get(), url, code, text.get(), headers, fp) : Ref();
    if (error) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
    return nullptr;
}

// The host's HTTPError for a redirect to `newurl` that is not followed,
// with the message the host gives for one it refuses itself.
PyObject* refuse_redirect(PyObject* code, PyObject* msg, PyObject* headers, PyObject* fp,
                          PyObject* newurl) {
    return raise_http_error(
        newurl, code,
        [&] {
            Ref format = new_text(kRefusedFormat);
            Ref pieces = format ? Ref::consuming(PyTuple_Pack(2, msg, newurl)) : Ref();
            return pieces ? Ref::consuming(PyNumber_Remainder(format.get(), pieces.get())) : Ref();
        },
        headers, fp);
}

// The host's HTTPError for a redirect loop, as the host raises it for
// `req`'s hop: HTTPError(req's URL, code, inf_msg + msg, headers, fp).
PyObject* refuse_loop(PyObject* handler, PyObject* req, PyObject* code, PyObject* msg,
                      PyObject* headers, PyObject* fp) {
    Ref url = call_method(req, Name::get_full_url);
    if (!url) return nullptr;
    return raise_http_error(
        url.get(), code,
        [&] {
            Ref loop_text = get_attr(handler, Name::inf_msg);
            return loop_text ? concat({loop_text.get(), msg}) : Ref();
        },
        headers, fp);
}

// The most hops for the client that sends `req` (kHostRule for a request
// of no client's): 1, or -1 on error.
int hop_limit(PyObject* req, long* most) {
    *most = kHostRule;
    Ref client;
    int sent = sending_client(req, &client);
    if (sent <= 0) return sent < 0 ? -1 : 1;
    const RedirectLimit* limit = g_limits.find(client.get());
    if (limit != nullptr) *most = limit->most;
    return 1;
}

// Whether the hop from `req` to `newurl` is past the redirects allowed:
// with the client's limit `most`, by the hops followed so far (`followed`);
// by the host's rule, as the host tells it when this method has returned
// (an address visited max_repeats times, or max_redirections addresses),
// read from its own record. 1 when it is past them, 0 when not, -1 on
// error.
int past_the_limit(PyObject* handler, PyObject* req, PyObject* newurl, PyObject* followed,
                   long most) {
    if (most != kHostRule) {
        Py_ssize_t hops = PyList_GET_SIZE(followed);
        return hops >= most ? 1 : 0;
    }
    Ref visited;
    int found = optional_attr(req, Name::redirect_dict, &visited);
    if (found <= 0) return found;
    Ref repeats = get_attr(handler, Name::max_repeats);
    Ref zero = repeats ? integer(0) : Ref();
    Ref seen = zero ? call_method(visited.get(), Name::get, newurl, zero.get()) : Ref();
    if (!seen) return -1;
    int again = compare(seen.get(), repeats.get(), Op::ge);
    if (again != 0) return again;
    Ref addresses = get_attr(handler, Name::max_redirections);
    Py_ssize_t size = addresses ? PyObject_Size(visited.get()) : -1;
    Ref count = size >= 0 ? integer(static_cast<long>(size)) : Ref();
    return count ? compare(count.get(), addresses.get(), Op::ge) : -1;
}

// Whether the hop from `req` to `newurl` may be followed: 1 with the list
// it goes into in *followed (empty for a request that carries none, which
// no call of a client sent), -1 with the host's error for a redirect loop,
// or another, raised. With the
// client's own limit, the host's record of the addresses visited is let go:
// the limit alone counts the hops.
int hop_allowed(PyObject* handler, PyObject* req, PyObject* code, PyObject* msg, PyObject* headers,
                PyObject* fp, PyObject* newurl, Ref* followed) {
    int listed = redirects_followed(req, followed);
    if (listed <= 0) {
        *followed = Ref();
        return listed < 0 ? -1 : 1;  // (the host's rule, as the host keeps it)
    }
    long most;
    if (hop_limit(req, &most) < 0) return -1;
    int past = past_the_limit(handler, req, newurl, followed->get(), most);
    if (past != 0) {
        if (past > 0) refuse_loop(handler, req, code, msg, headers, fp);
        return -1;
    }
    if (most != kHostRule && PyObject_DelAttr(req, word(Name::redirect_dict)) != 0 &&
        !clear_expected_error({PyExc_AttributeError}))
        return -1;
    return 1;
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
    Ref followed;
    if (hop_allowed(self, req, code, msg, headers, fp, newurl, &followed) < 0) return nullptr;
    int automatic = has_automatic_referer(req);
    if (automatic < 0) return nullptr;
    if (automatic && !mark_automatic_referer(next.get())) return nullptr;
    if (!carry_sending_client(req, next.get())) return nullptr;
    if (!drop_proxy_credentials(next.get())) return nullptr;
    if (profiled ? !judge_hop(req, next.get(), headers, newurl, &context)
                 : !apply_hop_referer(next.get(), newurl))
        return nullptr;
    if (followed) {
        Ref hop = Ref::consuming(PyTuple_Pack(2, code, newurl));
        if (!hop || PyList_Append(followed.get(), hop.get()) != 0) return nullptr;
    }
    if (!log_event(LogLevel::info, {piece::text(LogText::redirect_line), piece::shown_str(code),
                                    piece::text(LogText::to_part), piece::url(newurl)}))
        return nullptr;
    return next.release();
}

// http_error_<status>(self, req, fp, code, msg, headers), for each status
// the host follows: the host's own, but for a client that follows no
// redirect, which takes the redirect answer itself as the answer. A status
// the host's class has no method for is not followed, as without one here.
PyObject* answer_redirect(PyObject* args, Name method) {
    PyObject *self, *req, *fp, *code, *msg, *headers;  // borrowed
    if (!PyArg_UnpackTuple(args, "http_error", 6, 6, &self, &req, &fp, &code, &msg, &headers))
        return nullptr;
    Ref base_method;
    int handled = optional_attr(redirect_base(), method, &base_method);
    if (handled < 0) return nullptr;
    if (handled == 0) Py_RETURN_NONE;
    long most;
    if (hop_limit(req, &most) < 0) return nullptr;
    if (most == 0) return Ref::owning(fp).release();
    return call(base_method.get(), self, req, fp, code, msg, headers).release();
}

template <Name Method>
PyObject* http_error(PyObject* /*unbound*/, PyObject* args) {
    return answer_redirect(args, Method);
}

// http_error_308(self, req, fp, code, msg, headers): a request under a
// profile follows a 308 as any redirect; any other as the host does (2.7
// up to 3.10 leave it to the default handler: an HTTPError), both within
// the client's limit.
PyObject* http_error_308(PyObject* /*unbound*/, PyObject* args) {
    PyObject *self, *req, *fp, *code, *msg, *headers;  // borrowed
    if (!PyArg_UnpackTuple(args, "http_error_308", 6, 6, &self, &req, &fp, &code, &msg, &headers))
        return nullptr;
    RequestContext context;
    int profiled = request_context(req, &context);
    if (profiled < 0) return nullptr;
    if (profiled) {
        Ref follow = get_attr(self, Name::http_error_302);
        if (!follow) return nullptr;
        return call(follow.get(), req, fp, code, msg, headers).release();
    }
    return answer_redirect(args, Name::http_error_308);
}

PyMethodDef g_redirect_methods[] = {
    {"redirect_request", redirect_request, METH_VARARGS, nullptr},
    {"http_error_301", http_error<Name::http_error_301>, METH_VARARGS, nullptr},
    {"http_error_302", http_error<Name::http_error_302>, METH_VARARGS, nullptr},
    {"http_error_303", http_error<Name::http_error_303>, METH_VARARGS, nullptr},
    {"http_error_307", http_error<Name::http_error_307>, METH_VARARGS, nullptr},
    {"http_error_308", http_error_308, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
HostSubclass g_redirect("CrawlSpanRedirectHandler", g_redirect_methods);

PyObject* redirect_base() { return g_redirect.base(); }

}  // namespace

Ref set_max_redirects(PyObject* self, PyObject* n) {
    long most = kHostRule;
    // (Past what a long holds: no limit a crawl meets.)
    if (!count_or_none(n, "n must be an integer, or None", "n must be 0 or more, or None", &most))
        return Ref();
    if (!trace(self, {piece::text(ClientText::max_redirects_line), piece::shown_str(n),
                      piece::text(Text::dot)}))
        return Ref();
    RedirectLimit* limit = g_limits.get(self);
    if (limit == nullptr) return Ref();
    limit->most = most;
    return Ref::owning(Py_True);
}

bool init_redirect_words() { return make_words<RedirectName>() && make_words<RedirectText>(); }

int redirect_handler_class(Ref* handler) {
    Ref urllib2 = module_name(Name::urllib2);
    if (!urllib2) return -1;
    // A urllib2 without one (a stand-in): the chains go without it.
    return g_redirect.get(urllib2.get(), Name::HTTPRedirectHandler, handler);
}

}  // namespace crawlspan
