// The header lines of a request of a client under a profile of
// SetBrowserProfile, as that browser writes them: every name in the
// browser's case, in its order, and the entries that depend on the request
// (Host, Connection, Referer, Origin, Content-Type, Content-Length,
// Cache-Control, Cookie, the Sec-Fetch-* entries, the client hints,
// Accept-Encoding) where that browser puts them for this kind of request:
// a typed address, a link, a form, a request a redirect leads to.
//
// The lines are made from the request object when the host hands it to the
// client's handler, after every request processor ran (Host, Cookie,
// Content-Type and Content-Length are among its unredirected headers by
// then), so the host keeps every policy (cookies, redirects, proxies) and
// only the writing changes. The request's context (core/request_context)
// says where it comes from.
//
// Each browser family has a layout, one list per kind of request where the
// browser moves an entry; an entry names its rule: sent as the request has
// it, sent to a trustworthy origin only (the client hints, Sec-Fetch-*),
// or made from the context. The layouts are those that
// tests/data/browser_requests.json records for Debian's Chromium and
// Firefox ESR; Safari's is the order of its table with the context entries
// placed after WebKit's usual ones, not checked against a recording.
//
// After the layout come the entries the caller added to the table: those
// set by SetHeader in the order they were set, written as the caller wrote
// their names; then any other entry of the table in the table's order; then
// what the host's handlers added (a proxy's credentials, Transfer-Encoding)
// as the host names them. An entry the caller set by SetHeader over one of
// the profile's keeps the profile's place, with the caller's value, and no
// rule of the context holds it back.
#include <Python.h>

#include "client.hpp"

#include "../core/request_context.hpp"
#include "../core/site.hpp"

namespace crawlspan {

// The names the layouts place, as the browsers write them.
// clang-format off
#define CRAWLSPAN_LAYOUT_NAMES(X)                                                          \
    X(host, "Host") X(connection, "Connection") X(content_length, "Content-Length")       \
    X(cache_control, "Cache-Control") X(ch_ua, "sec-ch-ua")                                \
    X(ch_ua_mobile, "sec-ch-ua-mobile") X(ch_ua_platform, "sec-ch-ua-platform")            \
    X(upgrade, "Upgrade-Insecure-Requests") X(content_type, "Content-Type")                \
    X(user_agent, "User-Agent") X(origin, "Origin") X(accept, "Accept")                    \
    X(fetch_site, "Sec-Fetch-Site") X(fetch_mode, "Sec-Fetch-Mode")                        \
    X(fetch_user, "Sec-Fetch-User") X(fetch_dest, "Sec-Fetch-Dest") X(referer, "Referer")  \
    X(accept_encoding, "Accept-Encoding") X(accept_language, "Accept-Language")            \
    X(cookie, "Cookie") X(priority, "Priority")
// clang-format on
CRAWLSPAN_TEXT_TABLE(Placed, CRAWLSPAN_LAYOUT_NAMES)

// The values the context gives.
// clang-format off
#define CRAWLSPAN_CONTEXT_TEXTS(X)                                                     \
    X(keep_alive, "keep-alive") X(max_age_0, "max-age=0") X(null, "null")             \
    X(none, "none") X(same_origin, "same-origin") X(same_site, "same-site")           \
    X(cross_site, "cross-site") X(plain_codings, "gzip, deflate") X(one, "1")         \
    X(proxy_credentials, "Proxy-authorization") X(post, "POST")
// clang-format on
CRAWLSPAN_TEXT_TABLE(ContextText, CRAWLSPAN_CONTEXT_TEXTS)

#define CRAWLSPAN_REQUEST_NAMES(X) \
    X(unredirected_hdrs) X(get_full_url) X(get_method) X(capitalize) X(title) X(_tunnel_host)
CRAWLSPAN_NAME_TABLE(RequestName, CRAWLSPAN_REQUEST_NAMES)

namespace {

// The request's own names of the placed entries (the host's request
// object capitalizes every name: "Sec-ch-ua"), made at load.
PyObject* g_keys[static_cast<int>(Placed::count_)];

enum class Rule {
    given,         // as the request has it
    trusted,       // as the request has it, to a trustworthy origin only
    fetch_site,    // the page's relation to the chain, to a trustworthy origin only
    codings,       // the table's; the plain codings to an origin that is not trustworthy
    connection,    // keep-alive
    origin,        // on a POST: the page's origin, or null
    cache,         // on every request of a chain begun with a POST
    upgrade_http,  // "1" to an http address
};

struct Slot {
    Placed name;
    Rule rule;
};

#define CRAWLSPAN_SLOTS_OF(list) list, static_cast<int>(sizeof(list) / sizeof(list[0]))
struct Layout {
    const Slot* slots;
    int count;
};

// Chromium (Chrome, Edge): Host and Connection first, Cookie last, Referer
// just before Accept-Encoding; on the request a redirect leads to, the
// client hints after Sec-Fetch-Dest; a form sent from an https page to an
// address that is not trustworthy (after the browser's warning), Origin
// before Content-Type.
// clang-format off
const Slot kChromium[] = {
    {Placed::host, Rule::given}, {Placed::connection, Rule::connection},
    {Placed::content_length, Rule::given}, {Placed::cache_control, Rule::cache},
    {Placed::ch_ua, Rule::trusted}, {Placed::ch_ua_mobile, Rule::trusted},
    {Placed::ch_ua_platform, Rule::trusted}, {Placed::upgrade, Rule::given},
    {Placed::content_type, Rule::given}, {Placed::user_agent, Rule::given},
    {Placed::origin, Rule::origin}, {Placed::accept, Rule::given},
    {Placed::fetch_site, Rule::fetch_site}, {Placed::fetch_mode, Rule::trusted},
    {Placed::fetch_user, Rule::trusted}, {Placed::fetch_dest, Rule::trusted},
    {Placed::referer, Rule::given}, {Placed::accept_encoding, Rule::codings},
    {Placed::accept_language, Rule::given}, {Placed::cookie, Rule::given},
};
const Slot kChromiumRedirected[] = {
    {Placed::host, Rule::given}, {Placed::connection, Rule::connection},
    {Placed::content_length, Rule::given}, {Placed::cache_control, Rule::cache},
    {Placed::upgrade, Rule::given}, {Placed::content_type, Rule::given},
    {Placed::user_agent, Rule::given}, {Placed::origin, Rule::origin},
    {Placed::accept, Rule::given}, {Placed::fetch_site, Rule::fetch_site},
    {Placed::fetch_mode, Rule::trusted}, {Placed::fetch_user, Rule::trusted},
    {Placed::fetch_dest, Rule::trusted}, {Placed::ch_ua, Rule::trusted},
    {Placed::ch_ua_mobile, Rule::trusted}, {Placed::ch_ua_platform, Rule::trusted},
    {Placed::referer, Rule::given}, {Placed::accept_encoding, Rule::codings},
    {Placed::accept_language, Rule::given}, {Placed::cookie, Rule::given},
};
const Slot kChromiumInsecureForm[] = {
    {Placed::host, Rule::given}, {Placed::connection, Rule::connection},
    {Placed::content_length, Rule::given}, {Placed::cache_control, Rule::cache},
    {Placed::ch_ua, Rule::trusted}, {Placed::ch_ua_mobile, Rule::trusted},
    {Placed::ch_ua_platform, Rule::trusted}, {Placed::upgrade, Rule::given},
    {Placed::user_agent, Rule::given}, {Placed::origin, Rule::origin},
    {Placed::content_type, Rule::given}, {Placed::accept, Rule::given},
    {Placed::fetch_site, Rule::fetch_site}, {Placed::fetch_mode, Rule::trusted},
    {Placed::fetch_user, Rule::trusted}, {Placed::fetch_dest, Rule::trusted},
    {Placed::referer, Rule::given}, {Placed::accept_encoding, Rule::codings},
    {Placed::accept_language, Rule::given}, {Placed::cookie, Rule::given},
};

// Firefox: Priority last; Referer after Connection, but right after
// Accept-Encoding from a page whose answer named a referrer policy, and
// just before Origin and Connection on the request a redirect leads to.
const Slot kFirefox[] = {
    {Placed::host, Rule::given}, {Placed::user_agent, Rule::given},
    {Placed::accept, Rule::given}, {Placed::accept_language, Rule::given},
    {Placed::accept_encoding, Rule::codings}, {Placed::content_type, Rule::given},
    {Placed::content_length, Rule::given}, {Placed::origin, Rule::origin},
    {Placed::connection, Rule::connection}, {Placed::referer, Rule::given},
    {Placed::cookie, Rule::given}, {Placed::upgrade, Rule::given},
    {Placed::fetch_dest, Rule::trusted}, {Placed::fetch_mode, Rule::trusted},
    {Placed::fetch_site, Rule::fetch_site}, {Placed::fetch_user, Rule::trusted},
    {Placed::priority, Rule::given},
};
const Slot kFirefoxFromPolicy[] = {
    {Placed::host, Rule::given}, {Placed::user_agent, Rule::given},
    {Placed::accept, Rule::given}, {Placed::accept_language, Rule::given},
    {Placed::accept_encoding, Rule::codings}, {Placed::referer, Rule::given},
    {Placed::content_type, Rule::given}, {Placed::content_length, Rule::given},
    {Placed::origin, Rule::origin}, {Placed::connection, Rule::connection},
    {Placed::cookie, Rule::given}, {Placed::upgrade, Rule::given},
    {Placed::fetch_dest, Rule::trusted}, {Placed::fetch_mode, Rule::trusted},
    {Placed::fetch_site, Rule::fetch_site}, {Placed::fetch_user, Rule::trusted},
    {Placed::priority, Rule::given},
};
const Slot kFirefoxRedirected[] = {
    {Placed::host, Rule::given}, {Placed::user_agent, Rule::given},
    {Placed::accept, Rule::given}, {Placed::accept_language, Rule::given},
    {Placed::accept_encoding, Rule::codings}, {Placed::content_type, Rule::given},
    {Placed::content_length, Rule::given}, {Placed::referer, Rule::given},
    {Placed::origin, Rule::origin}, {Placed::connection, Rule::connection},
    {Placed::cookie, Rule::given}, {Placed::upgrade, Rule::given},
    {Placed::fetch_dest, Rule::trusted}, {Placed::fetch_mode, Rule::trusted},
    {Placed::fetch_site, Rule::fetch_site}, {Placed::fetch_user, Rule::trusted},
    {Placed::priority, Rule::given},
};

// Safari: the order of its table; Upgrade-Insecure-Requests to http
// addresses only.
const Slot kSafari[] = {
    {Placed::host, Rule::given}, {Placed::origin, Rule::origin},
    {Placed::content_type, Rule::given}, {Placed::fetch_dest, Rule::trusted},
    {Placed::user_agent, Rule::given}, {Placed::upgrade, Rule::upgrade_http},
    {Placed::accept, Rule::given}, {Placed::fetch_site, Rule::fetch_site},
    {Placed::fetch_mode, Rule::trusted}, {Placed::referer, Rule::given},
    {Placed::accept_language, Rule::given}, {Placed::priority, Rule::given},
    {Placed::accept_encoding, Rule::given}, {Placed::content_length, Rule::given},
    {Placed::cookie, Rule::given}, {Placed::connection, Rule::connection},
};
// clang-format on

// What the lines of one request are made from.
struct Writing {
    int row;               // the profile's row
    BrowserFamily family;
    RequestContext context;
    WebOrigin target;
    bool target_known;     // the target's origin read
    bool trusted;          // the target is a trustworthy origin
    bool posts;            // a POST
    WebOrigin page;        // the page's origin, when page_known
    bool page_known;
    Ref table;             // the profile's table (HeaderData)
    Ref merged;            // what the host's do_open would send: name -> value
    Ref caller_keys;       // the request's names of what SetHeader set -> the caller's
    Ref lines;             // the list being made
};

Layout layout_for(const Writing& w) {
    const bool redirected = w.context.hops > 0;
    switch (w.family) {
        case BrowserFamily::chromium:
            if (redirected) return {CRAWLSPAN_SLOTS_OF(kChromiumRedirected)};
            if (w.posts && w.page_known && w.page.https && !w.trusted)
                return {CRAWLSPAN_SLOTS_OF(kChromiumInsecureForm)};
            return {CRAWLSPAN_SLOTS_OF(kChromium)};
        case BrowserFamily::firefox:
            if (redirected) return {CRAWLSPAN_SLOTS_OF(kFirefoxRedirected)};
            if (w.context.named) return {CRAWLSPAN_SLOTS_OF(kFirefoxFromPolicy)};
            return {CRAWLSPAN_SLOTS_OF(kFirefox)};
        case BrowserFamily::safari: break;
    }
    return {CRAWLSPAN_SLOTS_OF(kSafari)};
}

bool add_line(Writing& w, PyObject* name, PyObject* value) {
    Ref line = Ref::consuming(PyTuple_Pack(2, name, value));
    return line && PyList_Append(w.lines.get(), line.get()) == 0;
}

// Takes the request's entry of `key` out of what is left to write: 1 with
// its value in *value, 0 when the request has none, -1 on error.
int take_entry(Writing& w, PyObject* key, Ref* value) {
    PyObject* found = dict_get(w.merged.get(), key);  // borrowed
    if (found == nullptr) return PyErr_Occurred() ? -1 : 0;
    *value = Ref::owning(found);
    return PyDict_DelItem(w.merged.get(), key) == 0 ? 1 : -1;
}

// Sec-Fetch-Site: none for a request made from no page, else how the page
// stands to the worst address of the chain.
PyObject* fetch_site(const Writing& w) {
    if (!w.page_known) return word(ContextText::none);
    Relation r = w.target_known ? worse(w.context.chain, relation(w.page, w.target))
                                : Relation::cross_site;
    switch (r) {
        case Relation::same_origin: return word(ContextText::same_origin);
        case Relation::same_site: return word(ContextText::same_site);
        case Relation::cross_site: break;
    }
    return word(ContextText::cross_site);
}

// The Origin of a POST: null from no page, where the page's policy
// withholds it, and after a redirect that Chromium (to another origin) or
// the others (from another origin than the page's to a third) take for a
// taint; else the page's origin.
Ref origin_value(const Writing& w) {
    if (!w.page_known || !w.target_known ||
        origin_withheld(w.context.policy, w.page, w.target) ||
        (w.family == BrowserFamily::chromium ? w.context.crossed : w.context.tainted))
        return Ref::owning(word(ContextText::null));
    return origin_text(w.page, false);
}

// The line of an entry the request has, under `name` of the table: the
// table's own value (of entries whose names differ in case only, the
// host's request keeps whichever its dict gives last), else `value`.
bool add_table_line(Writing& w, PyObject* line_name, PyObject* name, PyObject* value) {
    PyObject* own = PyDict_CheckExact(w.table.get()) ? dict_get(w.table.get(), name) : nullptr;
    if (own == nullptr && PyErr_Occurred()) return false;
    return add_line(w, line_name, own != nullptr ? own : value);
}

// The line of one slot, if the request sends it.
bool write_slot(Writing& w, const Slot& slot) {
    PyObject* key = g_keys[static_cast<int>(slot.name)];
    PyObject* name = word(slot.name);
    Ref value;
    int has = take_entry(w, key, &value);
    if (has < 0) return false;
    PyObject* caller_name = has ? dict_get(w.caller_keys.get(), key) : nullptr;
    if (caller_name == nullptr && PyErr_Occurred()) return false;
    if (caller_name) return add_table_line(w, name, caller_name, value.get());
    switch (slot.rule) {
        case Rule::given: return !has || add_line(w, name, value.get());
        case Rule::trusted: return !has || !w.trusted || add_line(w, name, value.get());
        case Rule::fetch_site: return !has || !w.trusted || add_line(w, name, fetch_site(w));
        case Rule::codings: {
            if (!has) return true;
            // The profile's own codings, to an origin that is not
            // trustworthy, are those browsers name to such origins.
            PyObject* own = profile_entry(w.row, "Accept-Encoding");
            bool plain = !w.trusted && own != nullptr && value.get() == own;
            return add_line(w, name, plain ? word(ContextText::plain_codings) : value.get());
        }
        case Rule::connection: return add_line(w, name, word(ContextText::keep_alive));
        case Rule::origin: {
            if (!w.posts) return true;
            Ref origin = origin_value(w);
            return origin && add_line(w, name, origin.get());
        }
        case Rule::cache:
            return w.family != BrowserFamily::chromium || !w.context.posted ||
                   add_line(w, name, word(ContextText::max_age_0));
        case Rule::upgrade_http:
            if (w.target_known && w.target.https) return true;
            return add_line(w, name, word(ContextText::one));
    }
    return true;
}

// The request's own form of a name (its capitalize()), or an empty Ref
// with nothing raised for a name that has none.
Ref request_key(PyObject* name) {
    if (!is_text(name) && !PyBytes_Check(name)) return Ref();
    return call_method(name, RequestName::capitalize);
}

// Writes what is left under `names` (a list), each under its own name,
// in that order.
bool write_named(Writing& w, PyObject* names) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names); ++i) {
        Ref name = Ref::owning(PyList_GET_ITEM(names, i));
        Ref key = request_key(name.get());
        if (!key) {
            if (PyErr_Occurred()) return false;
            continue;
        }
        Ref value;
        int has = take_entry(w, key.get(), &value);
        if (has < 0) return false;
        if (has && !add_table_line(w, name.get(), name.get(), value.get())) return false;
    }
    return true;
}

// The request's names of what SetHeader set, each to the caller's name
// (the last set of those that differ in case only).
bool gather_caller_keys(Writing& w, PyObject* set_names) {
    w.caller_keys = Ref::consuming(PyDict_New());
    if (!w.caller_keys) return false;
    for (Py_ssize_t i = 0; set_names && i < PyList_GET_SIZE(set_names); ++i) {
        Ref name = Ref::owning(PyList_GET_ITEM(set_names, i));
        Ref key = request_key(name.get());
        if (!key) {
            if (PyErr_Occurred()) return false;
            continue;
        }
        if (PyDict_SetItem(w.caller_keys.get(), key.get(), name.get()) != 0) return false;
    }
    return true;
}

// What the host's do_open sends: the unredirected headers, then the
// request's others. 1, 0 when the request holds them otherwise than in
// dicts (the host's own way then), -1 on error.
int merged_headers(PyObject* request, Ref* merged) {
    Ref unredirected = get_attr(request, RequestName::unredirected_hdrs);
    Ref headers = unredirected ? get_attr(request, Name::headers) : Ref();
    if (!headers) return -1;
    if (!PyDict_Check(unredirected.get()) || !PyDict_Check(headers.get())) return 0;
    *merged = Ref::consuming(PyDict_Copy(unredirected.get()));
    if (!*merged || PyDict_Merge(merged->get(), headers.get(), 0) != 0) return -1;
    return 1;
}

}  // namespace

bool init_browser_request() {
    if (!make_words<Placed>() || !make_words<ContextText>() || !make_words<RequestName>())
        return false;
    for (int i = 0; i < static_cast<int>(Placed::count_); ++i) {
        Ref key = call_method(word(static_cast<Placed>(i)), RequestName::capitalize);
        if (!key) return false;
        g_keys[i] = key.release();  // kept for the process
    }
    return true;
}

int browser_request_lines(PyObject* client, PyObject* request, Ref* lines) {
    // A client that never had a profile costs nothing more.
    const BrowserProfile* known = find_browser_profile(client);
    if (known == nullptr || !known->table) return 0;
    Writing w{};
    int marked = request_context(request, &w.context);
    if (marked <= 0) return marked;
    BrowserProfile* profile = nullptr;
    int active = active_profile(client, &profile);
    if (active <= 0) return active;
    w.row = profile->row;
    w.table = Ref::owning(profile->table.get());
    Ref set_names = profile->set_names ? Ref::owning(profile->set_names.get()) : Ref();
    w.family = profile_family(w.row);

    Ref url = call_method(request, RequestName::get_full_url);
    Ref method = url ? call_method(request, RequestName::get_method) : Ref();
    if (!method) return -1;
    w.target_known = web_origin(url.get(), &w.target);
    w.trusted = w.target_known && is_trustworthy(w.target);
    w.posts = ascii_equals(method.get(), "POST");
    w.page_known = w.context.page && web_origin(w.context.page.get(), &w.page);

    int found = merged_headers(request, &w.merged);
    if (found <= 0) return found;
    if (!gather_caller_keys(w, set_names.get())) return -1;
    w.lines = Ref::consuming(PyList_New(0));
    if (!w.lines) return -1;
    const Layout layout = layout_for(w);
    for (int i = 0; i < layout.count; ++i) {
        if (!write_slot(w, layout.slots[i])) return -1;
    }
    // What the caller added: by SetHeader, then the table's others.
    if (set_names && !write_named(w, set_names.get())) return -1;
    if (PyDict_Size(w.merged.get()) > 0 && PyDict_Check(w.table.get())) {
        Ref table_names = Ref::consuming(PyDict_Keys(w.table.get()));
        if (!table_names || !write_named(w, table_names.get())) return -1;
    }
    // What the host's handlers added, as the host names it; a tunnel's
    // credentials go to the proxy alone (do_open hands them to the tunnel).
    Ref tunnel;
    int tunnels = optional_attr(request, RequestName::_tunnel_host, &tunnel);
    if (tunnels < 0) return -1;
    int through_tunnel = tunnels ? PyObject_IsTrue(tunnel.get()) : 0;
    if (through_tunnel < 0) return -1;
    if (through_tunnel &&
        PyDict_DelItem(w.merged.get(), word(ContextText::proxy_credentials)) != 0) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) return -1;
        PyErr_Clear();
    }
    Ref rest = Ref::consuming(PyDict_Items(w.merged.get()));
    if (!rest) return -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(rest.get()); ++i) {
        PyObject* item = PyList_GET_ITEM(rest.get(), i);  // borrowed from `rest`
        Ref name = call_method(PyTuple_GET_ITEM(item, 0), RequestName::title);
        if (!name || !add_line(w, name.get(), PyTuple_GET_ITEM(item, 1))) return -1;
    }
    *lines = std::move(w.lines);
    return 1;
}

}  // namespace crawlspan
