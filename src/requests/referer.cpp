// The "Referer" entry of the header table, set or removed before a request.
#include <cctype>

#include "requests.hpp"

namespace crawlspan {

namespace {

template <class Char>
bool is_alpha(Char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Where the parts of a URL stand, for the pieces a referer must not carry.
template <class Char>
struct UrlLayout {
    Py_ssize_t scheme_end = -1;  // index of the scheme's ':', -1 without a scheme
    Py_ssize_t userinfo_start = 0, userinfo_end = 0;  // the "user:password@" part
    Py_ssize_t fragment = 0;                          // index of '#', or the length

    UrlLayout(const Char* s, Py_ssize_t n) {
        fragment = n;
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (s[i] == '#') {
                fragment = i;
                break;
            }
        }
        if (n > 0 && is_alpha(s[0])) {
            Py_ssize_t i = 1;
            while (i < fragment && (is_alpha(s[i]) || (s[i] >= '0' && s[i] <= '9') || s[i] == '+' ||
                                    s[i] == '-' || s[i] == '.'))
                ++i;
            if (i < fragment && s[i] == ':') scheme_end = i;
        }
        Py_ssize_t authority = scheme_end + 1;
        if (authority + 1 < fragment && s[authority] == '/' && s[authority + 1] == '/') {
            authority += 2;
            Py_ssize_t end = authority;
            while (end < fragment && s[end] != '/' && s[end] != '?') ++end;
            for (Py_ssize_t i = end; i > authority; --i) {
                if (s[i - 1] == '@') {
                    userinfo_start = authority;
                    userinfo_end = i;
                    break;
                }
            }
        }
    }

    bool scheme_is(const Char* s, const char* want) const {
        Py_ssize_t i = 0;
        for (; i < scheme_end && want[i] != '\0'; ++i) {
            if (s[i] > 127 || std::tolower(static_cast<int>(s[i])) != want[i]) return false;
        }
        return i == scheme_end && want[i] == '\0';
    }
};

bool has_scheme(PyObject* url, const char* scheme) {
    if (PyString_Check(url)) {
        const char* s = PyString_AS_STRING(url);
        return UrlLayout<char>(s, PyString_GET_SIZE(url)).scheme_is(s, scheme);
    }
    if (PyUnicode_Check(url)) {
        const Py_UNICODE* s = PyUnicode_AS_UNICODE(url);
        return UrlLayout<Py_UNICODE>(s, PyUnicode_GET_SIZE(url)).scheme_is(s, scheme);
    }
    return false;
}

// The length of a str or unicode, and its character at `i` as a number.
Py_ssize_t text_length(PyObject* s) {
    return PyString_Check(s) ? PyString_GET_SIZE(s) : PyUnicode_GET_SIZE(s);
}
long char_at(PyObject* s, Py_ssize_t i) {
    return PyString_Check(s) ? Py_CHARMASK(PyString_AS_STRING(s)[i])
                             : static_cast<long>(PyUnicode_AS_UNICODE(s)[i]);
}
// A character that the string's own strip() removes.
bool is_blank(PyObject* s, Py_ssize_t i) {
    long c = char_at(s, i);
    return PyString_Check(s) ? std::isspace(static_cast<int>(c)) != 0
                             : Py_UNICODE_ISSPACE(static_cast<Py_UNICODE>(c));
}

bool starts_with(PyObject* s, const char* head) {
    Py_ssize_t n = text_length(s), i = 0;
    for (; head[i] != '\0'; ++i) {
        if (i >= n || char_at(s, i) != head[i]) return false;
    }
    return true;
}

bool is_text(PyObject* o) { return PyString_Check(o) || PyUnicode_Check(o); }

// Whether the host's unwrapping may change `url`: it starts or ends with a
// blank, or starts with "<" or "URL:". A subclass may strip its own way.
bool needs_unwrapping(PyObject* url) {
    if (!PyString_CheckExact(url) && !PyUnicode_CheckExact(url)) return true;
    Py_ssize_t n = text_length(url);
    return n > 0 && (is_blank(url, 0) || is_blank(url, n - 1) || char_at(url, 0) == '<' ||
                     starts_with(url, "URL:"));
}

// s[start:len(s)-end].strip(), for a str or unicode `s`.
Ref strip_slice(PyObject* s, Py_ssize_t start, Py_ssize_t end) {
    Ref piece = Ref::consuming(PySequence_GetSlice(s, start, text_length(s) - end));
    if (!piece) return piece;
    return call_method(piece.get(), Name::strip);
}

// A URL as the host's request object will use it: the host strips
// surrounding blanks and a "<URL:...>" wrapper before it looks at the scheme.
// Anything but a str or unicode is returned as it is.
Ref as_fetched(PyObject* url) {
    if (!is_text(url) || !needs_unwrapping(url)) return Ref::owning(url);
    Ref u = call_method(url, Name::strip);
    if (!u || !is_text(u.get())) return u;
    Py_ssize_t n = text_length(u.get());
    if (n > 0 && char_at(u.get(), 0) == '<' && char_at(u.get(), n - 1) == '>') {
        u = strip_slice(u.get(), 1, 1);
        if (!u || !is_text(u.get())) return u;
    }
    if (starts_with(u.get(), "URL:")) u = strip_slice(u.get(), 4, 0);
    return u;
}

// `url` without its userinfo and fragment.
template <class Char>
Ref without_secrets(PyObject* url, const Char* s, Py_ssize_t n,
                    PyObject* (*make)(const Char*, Py_ssize_t), Char* (*buffer)(PyObject*)) {
    UrlLayout<Char> layout(s, n);
    Py_ssize_t userinfo = layout.userinfo_end - layout.userinfo_start;
    if (userinfo == 0 && layout.fragment == n) return Ref::owning(url);
    Ref kept = Ref::consuming(make(nullptr, layout.fragment - userinfo));
    if (!kept) return kept;
    Char* out = buffer(kept.get());
    for (Py_ssize_t i = 0; i < layout.userinfo_start; ++i) *out++ = s[i];
    for (Py_ssize_t i = layout.userinfo_end; i < layout.fragment; ++i) *out++ = s[i];
    return kept;
}

char* bytes_buffer(PyObject* o) { return PyString_AS_STRING(o); }
Py_UNICODE* unicode_buffer(PyObject* o) { return PyUnicode_AS_UNICODE(o); }

Ref referer_of(PyObject* page) {
    if (PyString_Check(page))
        return without_secrets<char>(page, PyString_AS_STRING(page), PyString_GET_SIZE(page),
                                     PyString_FromStringAndSize, bytes_buffer);
    return without_secrets<Py_UNICODE>(page, PyUnicode_AS_UNICODE(page),
                                       PyUnicode_GET_SIZE(page), PyUnicode_FromUnicode,
                                       unicode_buffer);
}

bool store_referer(PyObject* self, PyObject* value) {
    Ref table = get_attr(self, Name::HeaderData);
    Ref key = text("Referer");
    return table && key && PyObject_SetItem(table.get(), key.get(), value) == 0;
}

// Removes the entry; a missing entry is no error, and with `drop_errors` no
// error counts.
bool remove_referer(PyObject* self, bool drop_errors) {
    Ref table = get_attr(self, Name::HeaderData);
    Ref key = table ? text("Referer") : Ref();
    // A plain table without the entry: nothing to remove, no KeyError to make.
    if (key && PyDict_CheckExact(table.get()) && !PyDict_GetItem(table.get(), key.get()))
        return true;
    if (key && PyObject_DelItem(table.get(), key.get()) == 0) return true;
    if (drop_errors || PyErr_ExceptionMatches(PyExc_KeyError)) {
        PyErr_Clear();
        return true;
    }
    return false;
}

// The default referer: the client's last final URL, passed through the
// class attribute currentPage that all clients share.
bool apply_previous_page(PyObject* self, PyObject* url, bool* automatic) {
    Ref page = call_method(self, Name::GetCurrPage);
    if (!page) return false;
    Ref klass = module_name(Name::CrawlSpan);
    if (!klass || !set_attr(klass.get(), Name::currentPage, page.get())) return false;
    klass = module_name(Name::CrawlSpan);
    if (!klass) return false;
    Ref current = get_attr(klass.get(), Name::currentPage);
    if (!current) return false;

    // No previous page: a first request carries no referer.
    // (the value itself, not its truth, which an int subclass may redefine)
    if ((PyInt_Check(current.get()) && PyInt_AS_LONG(current.get()) == 0) ||
        (PyLong_Check(current.get()) && _PyLong_Sign(current.get()) == 0))
        return remove_referer(self, false);
    if (!is_text(current.get())) return store_referer(self, current.get());
    // Both addresses are judged as the host will fetch them.
    Ref previous = as_fetched(current.get());
    Ref target = previous ? as_fetched(url) : Ref();
    if (!target) return false;
    // Only a web page is named as referer (not a local file, say), and a
    // secure page is not named to a plain-HTTP site.
    bool secure = has_scheme(previous.get(), "https");
    if (!secure && !has_scheme(previous.get(), "http")) return remove_referer(self, false);
    if (secure && has_scheme(target.get(), "http")) return remove_referer(self, false);
    Ref referer = referer_of(previous.get());
    if (!referer || !store_referer(self, referer.get())) return false;
    *automatic = true;
    return true;
}

}  // namespace

bool apply_referer(PyObject* self, PyObject* url, PyObject* referer, bool* automatic) {
    *automatic = false;
    int is_none = equals(referer, Py_None);
    if (is_none < 0) return false;
    if (is_none) return remove_referer(self, true);
    int is_default = equals_text(referer, "");
    if (is_default < 0) return false;
    if (is_default) return apply_previous_page(self, url, automatic);
    return store_referer(self, referer);
}

bool mark_automatic_referer(PyObject* request) {
    return set_attr(request, Name::crawlspan_automatic_referer, Py_True);
}

int has_automatic_referer(PyObject* request) {
    Ref mark = get_attr(request, Name::crawlspan_automatic_referer);
    if (!mark) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        return 0;
    }
    return mark.get() == Py_True;
}

bool apply_hop_referer(PyObject* request, PyObject* url) {
    if (!mark_automatic_referer(request)) return false;
    Ref headers = get_attr(request, Name::headers);
    Ref key = headers ? text("Referer") : Ref();
    if (!key) return false;
    Ref referer = Ref::consuming(PyObject_GetItem(headers.get(), key.get()));
    if (!referer) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) return false;
        PyErr_Clear();
        return true;
    }
    Ref target = as_fetched(url);
    if (!target) return false;
    if (!has_scheme(referer.get(), "https") || !has_scheme(target.get(), "http")) return true;
    return PyObject_DelItem(headers.get(), key.get()) == 0;
}

}  // namespace crawlspan
