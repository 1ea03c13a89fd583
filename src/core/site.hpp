// What a browser reads off two web addresses before it sends a request
// from a page to a target: their origins, whether they are the same origin
// or the same site, whether an origin is potentially trustworthy, and what
// a referrer policy lets the request carry of the page's address (its
// Referer and its Origin). These rules touch no client and run no Python
// code, but for the strings they make.
#ifndef CRAWLSPAN_CORE_SITE_HPP
#define CRAWLSPAN_CORE_SITE_HPP

#include <Python.h>

#include "../host/host.hpp"

namespace crawlspan {

// The origin of an http or https address: its scheme, its host as the
// browser's URL parser leaves it (ASCII letters in lower case, an IPv6
// address in its brackets, other characters as UTF-8) and its port (the
// scheme's own when none is written).
struct WebOrigin {
    static constexpr int kHostRoom = 1024;
    bool https = false;
    char host[kHostRoom];
    int host_length = 0;
    long port = 0;
};

// The origin of `url` (text): true with it in *origin; false (nothing
// raised) when `url` is no http or https address with a host and a port
// that reads.
bool web_origin(PyObject* url, WebOrigin* origin);

// Same scheme, host and port.
bool same_origin(const WebOrigin& a, const WebOrigin& b);
// Same scheme and same registrable domain (the host itself where it has
// none: an IP address, a single label such as localhost, a public suffix).
bool same_site(const WebOrigin& a, const WebOrigin& b);
// https, and http to a loopback host: 127.0.0.0/8, [::1], localhost and
// the names below localhost.
bool is_trustworthy(const WebOrigin& o);

// How a target stands to the page a request comes from, worst last.
enum class Relation { same_origin, same_site, cross_site };
Relation relation(const WebOrigin& from, const WebOrigin& to);
inline Relation worse(Relation a, Relation b) { return a > b ? a : b; }

// "scheme://host" with ":port" when the port is not the scheme's own, and
// a final "/" with `slash` (a Referer's form; an Origin header has none).
Ref origin_text(const WebOrigin& o, bool slash);

// The referrer policies browsers know, in the order of their names in
// Referrer-Policy headers.
enum class ReferrerPolicy {
    no_referrer,
    no_referrer_when_downgrade,
    origin,
    origin_when_cross_origin,
    same_origin,
    strict_origin,
    strict_origin_when_cross_origin,
    unsafe_url,
};
// A browser's own policy, for a page that names none.
constexpr ReferrerPolicy kDefaultReferrerPolicy = ReferrerPolicy::strict_origin_when_cross_origin;
// The policy a Referrer-Policy header's value names (every value of the
// header joined by commas): the last token that is a policy, in any letter
// case, blanks around it skipped. 1 with it in *policy, 0 when no token is
// one (or the value is no text).
int parse_referrer_policy(PyObject* value, ReferrerPolicy* policy);

// What of the page's address a request to `to` carries as its Referer. A
// request from an https page to an address that is not https is a
// downgrade.
enum class Referrer { none, origin, full };
// `page_length`: the characters of the page's whole address; a longer one
// than browsers send goes as its origin.
Referrer referrer_sent(ReferrerPolicy policy, const WebOrigin& from, const WebOrigin& to,
                       Py_ssize_t page_length);
// Whether a POST from a page of origin `from` to `to` sends "Origin: null"
// under the policy, rather than the page's origin.
bool origin_withheld(ReferrerPolicy policy, const WebOrigin& from, const WebOrigin& to);

}  // namespace crawlspan

#endif
