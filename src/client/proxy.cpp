// Proxy switching: through an HTTP proxy, and direct again.
#include <Python.h>

#include <cctype>
#include <cstring>
#include <new>
#include <string>

#include "client.hpp"
#include "tls.hpp"

namespace crawlspan {

namespace {

// A new proxy handler over `mapping`, stored as `proxy_support`.
bool set_proxy_handler(PyObject* self, PyObject* mapping) {
    Ref handler_class = module_attr(Name::urllib2, Name::ProxyHandler);
    if (!handler_class) return false;
    Ref handler = call(handler_class.get(), mapping);
    return handler && set_attr(self, Client::proxy_support, handler.get());
}

// Whether the character may stand as it is in the credentials of a URL
// (RFC 3986's userinfo: letters, digits, -._~!$&'()*+,;= and ':').
bool is_userinfo_char(unsigned long c) {
    return c < 128 && (std::isalnum(static_cast<int>(c)) ||
                       std::strchr("-._~!$&'()*+,;=:", static_cast<int>(c)) != nullptr);
}

bool is_hex(unsigned long c) { return c < 128 && std::isxdigit(static_cast<int>(c)); }

// Appends c as the %XX escapes of its bytes: the byte itself for a byte
// string, the UTF-8 of the character for text.
void append_escaped(std::string* out, unsigned long c, bool byte) {
    unsigned char bytes[4];
    int n = 0;
    if (byte || c < 0x80) {
        bytes[n++] = static_cast<unsigned char>(c);
    } else if (c < 0x800) {
        bytes[n++] = static_cast<unsigned char>(0xC0 | (c >> 6));
        bytes[n++] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        bytes[n++] = static_cast<unsigned char>(0xE0 | (c >> 12));
        bytes[n++] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
        bytes[n++] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    } else {
        bytes[n++] = static_cast<unsigned char>(0xF0 | (c >> 18));
        bytes[n++] = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
        bytes[n++] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
        bytes[n++] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    }
    static const char kDigits[] = "0123456789ABCDEF";
    for (int i = 0; i < n; ++i) {
        out->push_back('%');
        out->push_back(kDigits[bytes[i] >> 4]);
        out->push_back(kDigits[bytes[i] & 0xF]);
    }
}

// The proxy host with the credentials before its last '@' percent-quoted
// where a character may not stand as it is (a '%' that starts an escape
// stays): the host's proxy handler unquotes them again, on every line, so a
// password may hold '/', '@' or a blank. The host itself when nothing needs
// quoting, or when it is no string.
Ref quoted_credentials(PyObject* host) try {
    if (!is_text(host)) return Ref::owning(host);
    Chars c(host);
    Py_ssize_t at = c.size();
    while (at > 0 && c[at - 1] != '@') --at;
    if (at == 0) return Ref::owning(host);
    Py_ssize_t end = at - 1;          // the '@'
    bool byte = PyBytes_Check(host);  // (2's str: quoted byte by byte)
    std::string credentials;
    bool quoted = false;
    for (Py_ssize_t i = 0; i < end; ++i) {
        unsigned long ch = c[i];
        bool escape = ch == '%' && i + 2 < end && is_hex(c[i + 1]) && is_hex(c[i + 2]);
        if (is_userinfo_char(ch) || escape) {
            credentials.push_back(static_cast<char>(ch));
        } else {
            append_escaped(&credentials, ch, byte);
            quoted = true;
        }
    }
    if (!quoted) return Ref::owning(host);
    Ref prefix = Ref::consuming(
        PyText_FromStringAndSize(credentials.data(), static_cast<Py_ssize_t>(credentials.size())));
    Ref rest = prefix ? Ref::consuming(substring(host, end, c.size())) : Ref();
    if (!rest) return rest;
    return concat({prefix.get(), rest.get()});
} catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return Ref();
}

// The proxy URL, "http://" + host + ":" + port, with the credentials of
// `host` quoted. A host or port that does not join it raises the host's
// TypeError, with a message that names the argument and what it takes.
Ref proxy_url_of(PyObject* host, PyObject* port) {
    Ref quoted = quoted_credentials(host);
    if (!quoted) return quoted;
    Ref url = concat({word(ClientText::http_scheme), quoted.get(), word(ClientText::colon), port});
    if (url || !PyErr_ExceptionMatches(PyExc_TypeError)) return url;
    const char* name = !is_text(host) ? "host" : !is_text(port) ? "port" : nullptr;
    if (name == nullptr) return url;
    PyObject* wrong = is_text(host) ? port : host;  // borrowed
    PyErr_Clear();                                  // the join's own TypeError, said again plainly
    PyErr_Format(PyExc_TypeError, "SetProxy: %s must be a string (%s), not %.100s", name,
                 name[0] == 'h' ? "the proxy's host name or address, with user:password@ "
                                  "before it for credentials"
                                : "the proxy's port, such as '3128'",
                 Py_TYPE(wrong)->tp_name);
    return Ref();
}

}  // namespace

Ref set_proxy(PyObject* self, PyObject* host, PyObject* port) {
    // The proxy URL comes first: a host or port that is no string fails here,
    // before anything is printed or changed.
    Ref proxy_url = proxy_url_of(host, port);
    if (!proxy_url) return proxy_url;

    if (!trace(self, {piece::text(ClientText::proxy_set_line), piece::url(host),
                      piece::text(ClientText::colon), piece::url(port)}))
        return Ref();
    if (!set_attr(self, Client::UseProxy, Py_True)) return Ref();

    Ref mapping = Ref::consuming(PyDict_New());
    // Both schemes: https goes through the proxy's tunnel, never direct.
    if (!mapping || PyDict_SetItem(mapping.get(), word(ClientText::http), proxy_url.get()) != 0 ||
        PyDict_SetItem(mapping.get(), word(ClientText::https), proxy_url.get()) != 0)
        return Ref();
    if (!set_proxy_handler(self, mapping.get())) return Ref();
    // The route changed: nothing kept goes on.
    forget_tls_sessions(self);  // (resumed only on the route they were made on)
    if (!close_kept_connections(self, LogText::routes_reason) || !install_opener_chain(self, true))
        return Ref();
    return Ref::owning(Py_None);
}

Ref remove_proxy(PyObject* self) {
    if (!trace(self, {piece::text(ClientText::proxy_removed_line)})) return Ref();
    Ref mapping = Ref::consuming(PyDict_New());
    if (!mapping || !set_proxy_handler(self, mapping.get())) return Ref();
    if (!set_attr(self, Client::UseProxy, Py_False)) return Ref();
    forget_tls_sessions(self);  // (resumed only on the route they were made on)
    if (!close_kept_connections(self, LogText::routes_reason) || !install_opener_chain(self, true))
        return Ref();
    return Ref::owning(Py_None);
}

}  // namespace crawlspan
