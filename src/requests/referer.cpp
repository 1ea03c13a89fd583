// The "Referer" entry of the header table, set or removed before a request.
//
// Two rules. The default table and the ten old profiles of SetBrowserHeader
// keep the rule of their time: the previous page whole (without its
// userinfo and fragment), never from an https page to an http address. A
// client under its profile of SetBrowserProfile follows today's browsers:
// the previous page as its referrer policy lets it go to the target
// (strict-origin-when-cross-origin unless the page's answer named another
// in a Referrer-Policy header), and its requests carry the page they come
// from, for what else the browser sends of it (Sec-Fetch-Site, Origin) and
// for the redirect hops, which judge the referrer again.
#include <Python.h>

#include <utility>

#include "requests.hpp"

#include "../core/site.hpp"
#include "../core/url.hpp"

namespace crawlspan {

namespace {

bool store_referer(PyObject* self, PyObject* value) {
    Ref table = get_attr(self, Client::HeaderData);
    return table && PyObject_SetItem(table.get(), word(UrlText::referer), value) == 0;
}

// Removes the entry; a missing entry is no error, and with `drop_errors` no
// error of the Exception family counts.
bool remove_referer(PyObject* self, bool drop_errors) {
    Ref table = get_attr(self, Client::HeaderData);
    PyObject* key = word(UrlText::referer);
    // A plain table without the entry: nothing to remove, no KeyError to make.
    // (A key of the table may compare itself with the entry's name and fail.)
    int present = table && PyDict_CheckExact(table.get()) ? PyDict_Contains(table.get(), key) : 1;
    if (present == 0) return true;
    if (table && present > 0 && PyObject_DelItem(table.get(), key) == 0) return true;
    return drop_errors ? clear_expected_error() : clear_expected_error({PyExc_KeyError});
}

// The policy of the client's last page, as its answer named it: 1 with it
// in *policy, 0 when the answer named none that browsers know; *named: the
// answer had a Referrer-Policy header. What cannot be read of the answer
// (a stand-in, no answer yet) names none.
int previous_policy(PyObject* self, ReferrerPolicy* policy, bool* named) {
    *named = false;
    Ref response = get_attr(self, Client::HTTPresp);
    Ref headers = response ? get_attr(response.get(), Name::headers) : Ref();
    Ref value = headers ? header_value(headers.get(), word(RequestText::referrer_policy)) : Ref();
    if (!value) return clear_expected_error() ? 0 : -1;
    *named = value.get() != Py_None;
    return parse_referrer_policy(value.get(), policy);
}

// Under a profile: the entry for a request from the page `address` (a web
// page) to `url`, as the policy lets it go, and the context of the
// request.
bool apply_policy(PyObject* self, PyObject* url, const PageAddress& address,
                  RefererChoice* choice) {
    Ref page = address.referer();
    if (!page) return false;
    RequestContext& context = choice->context;
    int known = previous_policy(self, &context.policy, &context.named);
    if (known < 0) return false;
    if (known == 0) context.policy = kDefaultReferrerPolicy;
    context.page = std::move(page);
    context.automatic = true;
    Ref target = as_fetched(url);
    if (!target) return false;
    WebOrigin from, to;
    if (!web_origin(context.page.get(), &from) || !web_origin(target.get(), &to))
        return remove_referer(self, false);
    switch (referrer_sent(context.policy, from, to, Chars(context.page.get()).size())) {
        case Referrer::none: return remove_referer(self, false);
        case Referrer::origin: {
            Ref origin = origin_text(from, true);
            return origin && store_referer(self, origin.get());
        }
        case Referrer::full: break;
    }
    if (!store_referer(self, context.page.get())) return false;
    choice->automatic = true;
    return true;
}

// The default referer: the client's last final URL, passed through the
// class attribute currentPage that all clients share.
bool apply_previous_page(PyObject* self, PyObject* url, RefererChoice* choice) {
    // (Through the client: a subclass or an instance may replace it.)
    Ref page = call_method(self, Client::GetCurrPage);
    if (!page) return false;
    Ref klass = module_name(Client::CrawlSpan);
    if (!klass || !set_class_attribute(klass.get(), Client::currentPage, page.get())) return false;
    klass = module_name(Client::CrawlSpan);
    if (!klass) return false;
    Ref current = get_attr(klass.get(), Client::currentPage);
    if (!current) return false;

    // No previous page: a first request carries no referer.
    // (the value itself, not its truth, which an int subclass may redefine)
    if (is_int_zero(current.get())) return remove_referer(self, false);
    // An address in bytes (on 3 only: 2's byte string is text) is not
    // judged: rather than name it with its secrets, no referer is sent.
    if (is_byte_string(current.get())) return remove_referer(self, false);
    if (!is_text(current.get())) return store_referer(self, current.get());
    // Both addresses are judged as the host will fetch them.
    Ref previous = as_fetched(current.get());
    if (!previous) return false;
    if (!is_text(previous.get())) return remove_referer(self, false);
    // Only a web page is named as referer (not a local file, say).
    PageAddress address(previous.get());
    if (address.web() == PageAddress::Web::other) return remove_referer(self, false);
    if (choice->profiled) return apply_policy(self, url, address, choice);
    // A secure page is not named to a plain-HTTP site.
    if (address.web() == PageAddress::Web::https) {
        Ref target = as_fetched(url);
        if (!target) return false;
        if (has_scheme(target.get(), "http")) return remove_referer(self, false);
    }
    Ref referer = address.referer();
    if (!referer || !store_referer(self, referer.get())) return false;
    choice->automatic = true;
    return true;
}

// A referer the caller gave: sent as given; under a profile the page its
// requests come from, when it names a web page.
bool apply_given(PyObject* self, PyObject* referer, RefererChoice* choice) {
    if (!store_referer(self, referer)) return false;
    if (!choice->profiled) return true;
    Ref given = as_fetched(referer);
    if (!given) return false;
    if (!is_text(given.get())) return true;
    PageAddress address(given.get());
    if (address.web() == PageAddress::Web::other) return true;
    choice->context.page = address.referer();
    return static_cast<bool>(choice->context.page);
}

}  // namespace

bool apply_referer(PyObject* self, PyObject* url, PyObject* referer, RefererChoice* choice) {
    BrowserProfile* profile = nullptr;
    int profiled = active_profile(self, &profile);
    if (profiled < 0) return false;
    choice->profiled = profiled == 1;
    // None and the method's own default answer both tests at once (an
    // object of the interpreter's own equals itself); any other referer is
    // compared.
    if (referer == Py_None) return remove_referer(self, true);
    if (referer == word(Text::empty)) return apply_previous_page(self, url, choice);
    int is_none = equals(referer, Py_None);
    if (is_none < 0) return false;
    if (is_none) return remove_referer(self, true);
    int is_default = equals(referer, word(Text::empty));
    if (is_default < 0) return false;
    if (is_default) return apply_previous_page(self, url, choice);
    return apply_given(self, referer, choice);
}

}  // namespace crawlspan
