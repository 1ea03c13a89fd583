// The header table: single entries, the default User-Agent, and the ten
// browser profiles.
#include <Python.h>

#include "client.hpp"

#include "../core/request_context.hpp"

namespace crawlspan {

const char kDefaultUserAgent[] =
    "Mozilla/5.0 (Windows; U; Windows NT 5.1; en-US; rv:1.9.0.10) Gecko/2009042316 "
    "Firefox/3.0.10 (.NET CLR 3.5.30729)";

namespace {

// clang-format off
#define CRAWLSPAN_MSIE_UA(v)                                                         \
    "Mozilla/4.0 (compatible; MSIE " v "; Windows NT 5.1; SV1; .NET CLR 1.0.3705; " \
    ".NET CLR 1.1.4322; .NET CLR 2.0.50727; .NET CLR 3.0.4506.2152; .NET CLR 3.5.30729)"
// clang-format on

// The strings of the header sets and profiles, made once at load.
// clang-format off
#define CRAWLSPAN_HEADER_TEXTS(X)                                                     \
    X(accept, "Accept") X(accept_language, "Accept-Language")                        \
    X(accept_encoding, "Accept-Encoding") X(accept_charset, "Accept-Charset")        \
    X(ff_accept, "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8") \
    X(ff_language, "en-us,en;q=0.5") X(ff_encoding, "gzip,deflate")                 \
    X(ff_charset, "ISO-8859-1,utf-8;q=0.7,*;q=0.7")                                  \
    X(msie_accept,                                                                    \
      "image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, "                         \
      "application/x-shockwave-flash, application/vnd.ms-excel, "                     \
      "application/vnd.ms-powerpoint, application/msword, "                           \
      "application/x-ms-application, application/x-ms-xbap, "                        \
      "application/vnd.ms-xpsdocument,application/xaml+xml,*/*")                      \
    X(msie_language, "en-us") X(msie_encoding, "gzip, deflate")                      \
    X(msie5, CRAWLSPAN_MSIE_UA("5.0")) X(msie6, CRAWLSPAN_MSIE_UA("6.0"))            \
    X(msie7, CRAWLSPAN_MSIE_UA("7.0")) X(msie8, CRAWLSPAN_MSIE_UA("8.0"))            \
    X(win_ff0,                                                                        \
      "Mozilla/5.0 (Windows; U; Windows NT 5.1; en-US; rv:1.7.3) Gecko/20041001 "     \
      "Firefox/0.10.1")                                                               \
    X(win_ff2,                                                                        \
      "Mozilla/5.0 (Windows; U; Windows NT 5.1; en-US; rv:1.8.1.20) Gecko/20081217 "  \
      "Firefox/2.0.0.20")                                                             \
    X(win_ff3, kDefaultUserAgent)                                                     \
    X(mac_ff0,                                                                        \
      "Mozilla/5.0 (Macintosh; U; Intel Mac OS X; en-US; rv:1.7.3) Gecko/20041001 "   \
      "Firefox/0.10.1")                                                               \
    X(mac_ff2,                                                                        \
      "Mozilla/5.0 (Macintosh; U; Intel Mac OS X; en-US; rv:1.8.1.20) Gecko/20081217 " \
      "Firefox/2.0.0.20")                                                             \
    X(mac_ff3,                                                                        \
      "Mozilla/5.0 (Macintosh; U; Intel Mac OS X; en-US; rv:1.9.0.10) Gecko/2009042316 " \
      "Firefox/3.0.10 (.NET CLR 3.5.30729)")
// clang-format on

}  // namespace

CRAWLSPAN_TEXT_TABLE(H, CRAWLSPAN_HEADER_TEXTS)

namespace {

PyObject* header_text(H h) { return word(h); }

struct Header {
    H name;
    H value;
};

// The entries after "User-Agent" of each header set, in insertion order.
const Header kFirefoxSet[] = {
    {H::accept, H::ff_accept},
    {H::accept_language, H::ff_language},
    {H::accept_encoding, H::ff_encoding},
    {H::accept_charset, H::ff_charset},
};
const Header kMsieSet[] = {
    {H::accept, H::msie_accept},
    {H::accept_language, H::msie_language},
    {H::accept_encoding, H::msie_encoding},
};

struct HeaderSet {
    const Header* entries;
    int count;
};
const HeaderSet kFirefox = {kFirefoxSet, sizeof(kFirefoxSet) / sizeof(kFirefoxSet[0])};
const HeaderSet kMsie = {kMsieSet, sizeof(kMsieSet) / sizeof(kMsieSet[0])};

enum class Host { windows, other };
enum class Family { ie, any };
enum class Version { at_most, equal, any };

// A row of the browser identifiers of SetBrowserHeader ("ie.6", "ff.3"):
// the host, the family and the versions it takes, and what it sends.
struct BrowserIdRow {
    Host host;
    Family family;
    Version test;
    long version;
    const HeaderSet* set;
    H user_agent;
};

// Rows are tried in order; the first that matches the host, the family and
// the version wins. The family is consulted on Windows only.
const BrowserIdRow kBrowserIdRows[] = {
    {Host::windows, Family::ie, Version::at_most, 5, &kMsie, H::msie5},
    {Host::windows, Family::ie, Version::equal, 6, &kMsie, H::msie6},
    {Host::windows, Family::ie, Version::equal, 7, &kMsie, H::msie7},
    {Host::windows, Family::ie, Version::any, 0, &kMsie, H::msie8},
    {Host::windows, Family::any, Version::at_most, 1, &kFirefox, H::win_ff0},
    {Host::windows, Family::any, Version::equal, 2, &kFirefox, H::win_ff2},
    {Host::windows, Family::any, Version::any, 0, &kFirefox, H::win_ff3},
    {Host::other, Family::any, Version::at_most, 1, &kFirefox, H::mac_ff0},
    {Host::other, Family::any, Version::equal, 2, &kFirefox, H::mac_ff2},
    {Host::other, Family::any, Version::any, 0, &kFirefox, H::mac_ff3},
};

#undef CRAWLSPAN_MSIE_UA

// A new header table: "User-Agent" first, then the set's entries.
Ref header_table(PyObject* user_agent, const HeaderSet& set) {
    Ref table = Ref::consuming(PyDict_New());
    if (!table || PyDict_SetItem(table.get(), word(ClientText::user_agent), user_agent) != 0)
        return Ref();
    for (int i = 0; i < set.count; ++i) {
        const Header& h = set.entries[i];
        if (PyDict_SetItem(table.get(), header_text(h.name), header_text(h.value)) != 0)
            return Ref();
    }
    return table;
}

// Family and version of a browser identifier such as "ie.6"; false with the
// exception set when the identifier does not parse.
bool parse_browser_id(PyObject* browser_id, Ref* family, Ref* version) {
    Ref pieces = split_at_dots(browser_id);
    if (!pieces) return false;
    *family = item(pieces.get(), 0);
    if (!*family) return false;
    Ref again = split_at_dots(browser_id);
    if (!again) return false;
    Ref second = item(again.get(), 1);
    if (!second) return false;
    *version = Ref::consuming(PyNumber_ToInt(second.get()));
    return static_cast<bool>(*version);
}

// 1 when the row takes this version, 0 when not, -1 on error.
int version_matches(const BrowserIdRow& row, PyObject* version) {
    if (row.test == Version::any) return 1;
    Ref bound = integer(row.version);
    if (!bound) return -1;
    return compare(version, bound.get(), row.test == Version::at_most ? Op::le : Op::eq);
}

// In the table of the client's profile, the name SetHeader set joins the
// names set there (once, in the order first set): the client's requests
// write those entries after the profile's, as the caller names them.
bool note_set_name(PyObject* self, PyObject* table, PyObject* header_name) {
    BrowserProfile* profile = find_browser_profile(self);
    if (profile == nullptr || profile->table.get() != table || !profile->set_names) return true;
    Ref names = Ref::owning(profile->set_names.get());
    int known = PySequence_Contains(names.get(), header_name);
    if (known != 0) return known > 0;
    return PyList_Append(names.get(), header_name) == 0;
}

}  // namespace

bool init_header_texts() { return make_words<H>(); }

Ref default_header_table(PyObject* user_agent) { return header_table(user_agent, kFirefox); }

Ref set_header(PyObject* self, PyObject* header_name, PyObject* value) {
    if (!trace(self, {piece::text(ClientText::set_header_line), piece::shown_str(header_name),
                      piece::text(ClientText::to), piece::header_value(header_name, value)}))
        return Ref();
    Ref table = get_attr(self, Client::HeaderData);
    if (!table || PyObject_SetItem(table.get(), header_name, value) != 0) return Ref();
    if (!note_set_name(self, table.get(), header_name)) return Ref();
    return Ref::owning(Py_None);
}

Ref restore_user_agent(PyObject* self) {
    if (!trace(self, {piece::text(ClientText::user_agent_line)})) return Ref();
    Ref table = get_attr(self, Client::HeaderData);
    if (!table) return table;
    if (PyObject_SetItem(table.get(), word(ClientText::user_agent), header_text(H::win_ff3)) != 0)
        return Ref();
    return Ref::owning(Py_None);
}

Ref set_browser_header(PyObject* self, PyObject* browser_id) {
    Ref family, version;
    if (!parse_browser_id(browser_id, &family, &version)) {
        // Whatever went wrong (of the Exception family), the identifier
        // counts as Firefox 3.
        if (!clear_expected_error()) return Ref();
        if (!print_line(word(ClientText::browser_error_line))) return Ref();
        family = Ref::owning(word(ClientText::ff));
        version = integer(3);
        if (!version) return Ref();
    }

    Ref os_name = module_attr(Name::os, Name::name);
    if (!os_name) return os_name;
    int windows = equals(os_name.get(), word(ClientText::nt));
    if (windows < 0) return Ref();
    const Host host = windows ? Host::windows : Host::other;
    // The family counts on Windows only.
    int is_ie = windows ? equals(family.get(), word(ClientText::ie)) : 0;
    if (is_ie < 0) return Ref();

    for (const BrowserIdRow& row : kBrowserIdRows) {
        if (row.host != host || (row.family == Family::ie && !is_ie)) continue;
        int match = version_matches(row, version.get());
        if (match < 0) return Ref();
        if (match == 0) continue;
        Ref table = header_table(header_text(row.user_agent), *row.set);
        if (!table || !set_attr(self, Client::HeaderData, table.get())) return Ref();
        if (!note_browser_id(self, browser_id, table.get())) return Ref();
        return Ref::owning(Py_True);
    }
    PyErr_SetString(PyExc_SystemError, "no browser profile matched");
    return Ref();
}

}  // namespace crawlspan
