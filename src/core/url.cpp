// The URL rules of the referer: a URL as the host fetches it, its scheme,
// the address a referer may name, and the mark of a request whose referer
// came from the previous page.
#include <Python.h>

#include "url.hpp"

namespace crawlspan {

namespace {

bool is_alpha(unsigned long c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_scheme_char(unsigned long c) {
    return is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

Py_ssize_t scheme_end_of(const Chars& s) {
    const Py_ssize_t n = s.size();
    if (n == 0 || !is_alpha(s[0])) return -1;
    Py_ssize_t i = 1;
    while (i < n && is_scheme_char(s[i])) ++i;
    return i < n && s[i] == ':' ? i : -1;
}

// Where the parts of a page's address stand, for the pieces a referer must
// not carry; read in one pass.
PageAddress::PageAddress(PyObject* page) : page_(page) {
    Chars s(page);
    const Py_ssize_t n = s.size();
    scheme_end_ = scheme_end_of(s);
    fragment_ = s.find('#', 0, n);
    if (scheme_end_ >= fragment_) scheme_end_ = -1;
    if (ascii_equals(s, 0, scheme_end_, "http", Letters::any_case)) {
        web_ = Web::http;
    } else if (ascii_equals(s, 0, scheme_end_, "https", Letters::any_case)) {
        web_ = Web::https;
    }
    Py_ssize_t authority = scheme_end_ + 1;
    if (authority + 1 < fragment_ && s[authority] == '/' && s[authority + 1] == '/') {
        authority += 2;
        Py_ssize_t end = authority;
        while (end < fragment_ && s[end] != '/' && s[end] != '?') ++end;
        for (Py_ssize_t i = end; i > authority; --i) {
            if (s[i - 1] == '@') {
                userinfo_start_ = authority;
                userinfo_end_ = i;
                break;
            }
        }
    }
}

Ref PageAddress::referer() const {
    if (userinfo_end_ == userinfo_start_) {
        if (fragment_ == Chars(page_).size()) return Ref::owning(page_);
        return Ref::consuming(substring(page_, 0, fragment_));
    }
    Ref head = Ref::consuming(substring(page_, 0, userinfo_start_));
    Ref tail = head ? Ref::consuming(substring(page_, userinfo_end_, fragment_)) : Ref();
    if (!tail) return tail;
    return Ref::consuming(PySequence_Concat(head.get(), tail.get()));
}

bool has_scheme(PyObject* url, const char* scheme) {
    if (!is_text(url)) return false;
    Chars s(url);
    return ascii_equals(s, 0, scheme_end_of(s), scheme, Letters::any_case);
}

namespace {

// The mark that the host strips from the start of a URL.
constexpr char kUrlMark[] = "URL:";
constexpr Py_ssize_t kUrlMarkLength = sizeof(kUrlMark) - 1;

// Whether the host's unwrapping may change `url`: it starts or ends with a
// blank, or starts with "<" or "URL:". A subclass may strip its own way.
bool needs_unwrapping(PyObject* url) {
    if (!is_exact_text(url)) return true;
    Chars s(url);
    Py_ssize_t n = s.size();
    return n > 0 && (s.is_space(0) || s.is_space(n - 1) || s[0] == '<' ||
                     ascii_equals(s, 0, kUrlMarkLength, kUrlMark));
}

// s[start:len(s)-end].strip(), for a string `s`.
Ref strip_slice(PyObject* s, Py_ssize_t start, Py_ssize_t end) {
    Ref piece = Ref::consuming(PySequence_GetSlice(s, start, Chars(s).size() - end));
    if (!piece) return piece;
    return call_method(piece.get(), Name::strip);
}

}  // namespace

// A URL as the host's request object will use it: the host takes the str()
// of what it is given on 3 (on 2 the object itself), then strips
// surrounding blanks and a "<URL:...>" wrapper before it looks at the
// scheme. Anything that is then no string is returned as it is.
Ref as_fetched(PyObject* url) {
    Ref u = url_as_host_reads(url);
    if (!u || !is_text(u.get()) || !needs_unwrapping(u.get())) return u;
    u = call_method(u.get(), Name::strip);
    if (!u || !is_text(u.get())) return u;
    {
        Chars s(u.get());
        Py_ssize_t n = s.size();
        if (n > 0 && s[0] == '<' && s[n - 1] == '>') {
            u = strip_slice(u.get(), 1, 1);
            if (!u || !is_text(u.get())) return u;
        }
    }
    if (ascii_equals(Chars(u.get()), 0, kUrlMarkLength, kUrlMark))
        u = strip_slice(u.get(), kUrlMarkLength, 0);
    return u;
}

bool init_url_words() { return make_words<UrlName>() && make_words<UrlText>(); }

bool mark_automatic_referer(PyObject* request) {
    return set_attr(request, UrlName::crawlspan_automatic_referer, Py_True);
}

int has_automatic_referer(PyObject* request) {
    Ref mark;
    int found = optional_attr(request, UrlName::crawlspan_automatic_referer, &mark);
    return found <= 0 ? found : mark.get() == Py_True;
}

int is_web_address(PyObject* url) {
    Ref target = as_fetched(url);
    if (!target) return -1;
    return has_scheme(target.get(), "http") || has_scheme(target.get(), "https");
}

bool apply_hop_referer(PyObject* request, PyObject* url) {
    Ref headers = get_attr(request, Name::headers);
    if (!headers) return false;
    PyObject* key = word(UrlText::referer);  // borrowed
    Ref referer = Ref::consuming(PyObject_GetItem(headers.get(), key));
    if (!referer) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) return false;
        PyErr_Clear();
        return true;
    }
    Ref target = as_fetched(url);
    if (!target) return false;
    if (!has_scheme(referer.get(), "https") || !has_scheme(target.get(), "http")) return true;
    return PyObject_DelItem(headers.get(), key) == 0;
}

}  // namespace crawlspan
