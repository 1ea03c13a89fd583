// The "Referer" entry of the header table, set or removed before a request.
#include <Python.h>

#include "requests.hpp"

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

// The default referer: the client's last final URL, passed through the
// class attribute currentPage that all clients share.
bool apply_previous_page(PyObject* self, PyObject* url, bool* automatic) {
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
    // Only a web page is named as referer (not a local file, say), and a
    // secure page is not named to a plain-HTTP site.
    PageAddress address(previous.get());
    if (address.web() == PageAddress::Web::other) return remove_referer(self, false);
    if (address.web() == PageAddress::Web::https) {
        Ref target = as_fetched(url);
        if (!target) return false;
        if (has_scheme(target.get(), "http")) return remove_referer(self, false);
    }
    Ref referer = address.referer();
    if (!referer || !store_referer(self, referer.get())) return false;
    *automatic = true;
    return true;
}

}  // namespace

bool apply_referer(PyObject* self, PyObject* url, PyObject* referer, bool* automatic) {
    *automatic = false;
    // None and the method's own default answer both tests at once (an
    // object of the interpreter's own equals itself); any other referer is
    // compared.
    if (referer == Py_None) return remove_referer(self, true);
    if (referer == word(Text::empty)) return apply_previous_page(self, url, automatic);
    int is_none = equals(referer, Py_None);
    if (is_none < 0) return false;
    if (is_none) return remove_referer(self, true);
    int is_default = equals(referer, word(Text::empty));
    if (is_default < 0) return false;
    if (is_default) return apply_previous_page(self, url, automatic);
    return store_referer(self, referer);
}

}  // namespace crawlspan
