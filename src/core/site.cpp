// Origins, sites and referrer policies, as browsers judge them.
#include <Python.h>

#include <cstdio>
#include <cstring>

#include "hosts.hpp"
#include "site.hpp"
#include "url.hpp"

namespace crawlspan {

namespace {

bool is_digit(unsigned long c) { return c >= '0' && c <= '9'; }

// Appends the character as the URL parser leaves it in a host: ASCII in
// lower case, anything else as UTF-8. False when the host has no room.
bool append_host_char(WebOrigin* o, unsigned long c) {
    char bytes[4];
    int n;
    if (c < 0x80) {
        bytes[0] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
        n = 1;
    } else if (c < 0x800) {
        bytes[0] = static_cast<char>(0xC0 | (c >> 6));
        bytes[1] = static_cast<char>(0x80 | (c & 0x3F));
        n = 2;
    } else if (c < 0x10000) {
        bytes[0] = static_cast<char>(0xE0 | (c >> 12));
        bytes[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        bytes[2] = static_cast<char>(0x80 | (c & 0x3F));
        n = 3;
    } else {
        bytes[0] = static_cast<char>(0xF0 | (c >> 18));
        bytes[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        bytes[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        bytes[3] = static_cast<char>(0x80 | (c & 0x3F));
        n = 4;
    }
    if (o->host_length + n > WebOrigin::kHostRoom) return false;
    std::memcpy(o->host + o->host_length, bytes, static_cast<size_t>(n));
    o->host_length += n;
    return true;
}

bool host_is(const WebOrigin& o, const char* text) {
    const size_t n = std::strlen(text);
    return static_cast<size_t>(o.host_length) == n && std::memcmp(o.host, text, n) == 0;
}

// Whether the host ends with `tail` (".localhost").
bool host_ends_with(const WebOrigin& o, const char* tail) {
    const size_t n = std::strlen(tail);
    return static_cast<size_t>(o.host_length) > n &&
           std::memcmp(o.host + o.host_length - n, tail, n) == 0;
}

int site_start(const WebOrigin& o) { return registrable_domain_start(o.host, o.host_length); }

}  // namespace

bool web_origin(PyObject* url, WebOrigin* origin) {
    if (!is_text(url)) return false;
    Chars s(url);
    const Py_ssize_t n = s.size();
    const Py_ssize_t colon = scheme_end_of(s);
    if (ascii_equals(s, 0, colon, "https", Letters::any_case)) {
        origin->https = true;
    } else if (ascii_equals(s, 0, colon, "http", Letters::any_case)) {
        origin->https = false;
    } else {
        return false;
    }
    Py_ssize_t start = colon + 1;
    if (start + 1 >= n || s[start] != '/' || s[start + 1] != '/') return false;
    start += 2;
    Py_ssize_t end = start;
    while (end < n && s[end] != '/' && s[end] != '?' && s[end] != '#') ++end;
    for (Py_ssize_t i = end; i > start; --i) {
        if (s[i - 1] == '@') {
            start = i;
            break;
        }
    }
    // The host, an IPv6 address in its brackets, then ":port".
    Py_ssize_t host_end = start;
    if (host_end < end && s[host_end] == '[') {
        while (host_end < end && s[host_end] != ']') ++host_end;
        if (host_end == end) return false;
        ++host_end;
    } else {
        while (host_end < end && s[host_end] != ':') ++host_end;
    }
    if (host_end == start) return false;
    origin->host_length = 0;
    for (Py_ssize_t i = start; i < host_end; ++i) {
        if (!append_host_char(origin, s[i])) return false;
    }
    long port = origin->https ? 443 : 80;
    if (host_end < end) {
        if (s[host_end] != ':') return false;
        if (host_end + 1 < end) {
            port = 0;
            for (Py_ssize_t i = host_end + 1; i < end; ++i) {
                if (!is_digit(s[i])) return false;
                port = port * 10 + static_cast<long>(s[i] - '0');
                if (port > 65535) return false;
            }
        }
    }
    origin->port = port;
    return true;
}

bool same_origin(const WebOrigin& a, const WebOrigin& b) {
    return a.https == b.https && a.port == b.port && a.host_length == b.host_length &&
           std::memcmp(a.host, b.host, static_cast<size_t>(a.host_length)) == 0;
}

bool same_site(const WebOrigin& a, const WebOrigin& b) {
    if (a.https != b.https) return false;
    const int from_a = site_start(a), from_b = site_start(b);
    const int length = a.host_length - from_a;
    return length == b.host_length - from_b &&
           std::memcmp(a.host + from_a, b.host + from_b, static_cast<size_t>(length)) == 0;
}

bool is_trustworthy(const WebOrigin& o) {
    if (o.https) return true;
    int first = 0;
    if (is_ipv4(o.host, o.host_length, &first)) return first == 127;
    return host_is(o, "[::1]") || host_is(o, "localhost") || host_ends_with(o, ".localhost");
}

Relation relation(const WebOrigin& from, const WebOrigin& to) {
    if (same_origin(from, to)) return Relation::same_origin;
    return same_site(from, to) ? Relation::same_site : Relation::cross_site;
}

Ref origin_text(const WebOrigin& o, bool slash) {
    char text[WebOrigin::kHostRoom + 32];
    const char* scheme = o.https ? "https://" : "http://";
    const long own_port = o.https ? 443 : 80;
    size_t used = std::strlen(scheme);
    std::memcpy(text, scheme, used);
    std::memcpy(text + used, o.host, static_cast<size_t>(o.host_length));
    used += static_cast<size_t>(o.host_length);
    if (o.port != own_port) {
        used += static_cast<size_t>(std::snprintf(text + used, 16, ":%ld", o.port));
    }
    if (slash) text[used++] = '/';
    return Ref::consuming(PyText_FromStringAndSize(text, static_cast<Py_ssize_t>(used)));
}

int parse_referrer_policy(PyObject* value, ReferrerPolicy* policy) {
    static const char* const kNames[] = {
        "no-referrer", "no-referrer-when-downgrade", "origin", "origin-when-cross-origin",
        "same-origin", "strict-origin",              "strict-origin-when-cross-origin",
        "unsafe-url",
    };
    if (!is_text(value)) return 0;
    Chars s(value);
    const Py_ssize_t n = s.size();
    int found = 0;
    for (Py_ssize_t start = 0; start <= n;) {
        Py_ssize_t end = s.find(',', start, n);
        Py_ssize_t from = start, to = end;
        while (from < to && (s[from] == ' ' || s[from] == '\t')) ++from;
        while (to > from && (s[to - 1] == ' ' || s[to - 1] == '\t')) --to;
        for (int i = 0; i < static_cast<int>(sizeof(kNames) / sizeof(kNames[0])); ++i) {
            if (to > from && ascii_equals(s, from, to, kNames[i], Letters::any_case)) {
                *policy = static_cast<ReferrerPolicy>(i);
                found = 1;
            }
        }
        start = end + 1;
    }
    return found;
}

namespace {

Referrer referrer_by_policy(ReferrerPolicy policy, const WebOrigin& from, const WebOrigin& to) {
    const bool same = same_origin(from, to);
    // A downgrade as both browsers judge it: from an https page to anything
    // but https (the standard's "potentially trustworthy" would keep a
    // loopback http target; neither browser does).
    const bool downgrade = from.https && !to.https;
    switch (policy) {
        case ReferrerPolicy::no_referrer: return Referrer::none;
        case ReferrerPolicy::no_referrer_when_downgrade:
            return downgrade ? Referrer::none : Referrer::full;
        case ReferrerPolicy::origin: return Referrer::origin;
        case ReferrerPolicy::origin_when_cross_origin:
            return same ? Referrer::full : Referrer::origin;
        case ReferrerPolicy::same_origin: return same ? Referrer::full : Referrer::none;
        case ReferrerPolicy::strict_origin: return downgrade ? Referrer::none : Referrer::origin;
        case ReferrerPolicy::strict_origin_when_cross_origin:
            return same ? Referrer::full : downgrade ? Referrer::none : Referrer::origin;
        case ReferrerPolicy::unsafe_url: return Referrer::full;
    }
    return Referrer::none;
}

// The longest address both browsers send whole as a referer.
constexpr Py_ssize_t kLongestReferrer = 4096;

}  // namespace

Referrer referrer_sent(ReferrerPolicy policy, const WebOrigin& from, const WebOrigin& to,
                       Py_ssize_t page_length) {
    Referrer sent = referrer_by_policy(policy, from, to);
    return sent == Referrer::full && page_length > kLongestReferrer ? Referrer::origin : sent;
}

bool origin_withheld(ReferrerPolicy policy, const WebOrigin& from, const WebOrigin& to) {
    switch (policy) {
        case ReferrerPolicy::no_referrer: return true;
        case ReferrerPolicy::no_referrer_when_downgrade:
        case ReferrerPolicy::strict_origin:
        case ReferrerPolicy::strict_origin_when_cross_origin: return from.https && !to.https;
        case ReferrerPolicy::same_origin: return !same_origin(from, to);
        default: return false;
    }
}

}  // namespace crawlspan
