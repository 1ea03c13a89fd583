// What a browser knows about a request that the request object of the
// host does not: the page it was made from, that page's referrer policy,
// and the way of the redirect chain so far; and what a client under a
// profile of SetBrowserProfile keeps of it (which table is the profile's,
// the names its caller set in it). The request cycle marks each request of
// such a client with its context, the redirect handler carries the mark to
// every hop and judges it again there, and the client's handlers read it
// when they write the request's header lines.
#ifndef CRAWLSPAN_CORE_REQUEST_CONTEXT_HPP
#define CRAWLSPAN_CORE_REQUEST_CONTEXT_HPP

#include <Python.h>

#include "../host/host.hpp"
#include "site.hpp"

namespace crawlspan {

// A request's context, carried as the request's attribute
// `crawlspan_context`.
struct RequestContext {
    // The page the request is made from, its whole address as a referer
    // names it (no userinfo, no fragment); empty for a request made from no
    // page (typed, or without a referer).
    Ref page;
    // The page's referrer policy; `named`: the page's answer named one
    // (a Referrer-Policy header, valid or not).
    ReferrerPolicy policy = kDefaultReferrerPolicy;
    bool named = false;
    // The Referer is the page's, as the policy lets it go (not one the
    // caller gave).
    bool automatic = false;
    // The chain began with a POST (a form sent).
    bool posted = false;
    // The redirects followed so far, and the worst relation of the page to
    // the addresses of the chain before this one.
    int hops = 0;
    Relation chain = Relation::same_origin;
    // A hop went to another origin than the one it left; a hop left an
    // origin other than the page's for another one.
    bool crossed = false;
    bool tainted = false;
};

// Marks the request with the context; false with the exception set.
bool mark_request_context(PyObject* request, const RequestContext& context);
// The request's context: 1 with it in *context, 0 when the request carries
// none (of the module's making), -1 on error.
int request_context(PyObject* request, RequestContext* context);

// What a client keeps of the profile SetBrowserProfile gave it.
struct BrowserProfile {
    Ref table;      // the profile's own table, as long as it may still be HeaderData
    int row = -1;   // the profile's row (src/client/profiles.cpp)
    Ref set_names;  // a list: the names SetHeader set in the table, each once, in order
    bool in_chain = false;  // the client's chain holds its http handler
};
// The client's entry, made at first need; NULL with the exception set.
BrowserProfile* browser_profile(PyObject* client);
// The client's entry, or NULL when it has none.
BrowserProfile* find_browser_profile(PyObject* client);
// Whether the client's HeaderData is the table of its profile, at this
// moment: 1 with the entry in *profile, 0 when not (a table that is no
// longer HeaderData is let go), -1 on error.
int active_profile(PyObject* client, BrowserProfile** profile);

}  // namespace crawlspan

#endif
