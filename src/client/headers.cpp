// The header table: single entries, the default User-Agent, and the ten
// browser profiles.
#include "client.hpp"

namespace crawlspan {

const char kDefaultUserAgent[] =
    "Mozilla/5.0 (Windows; U; Windows NT 5.1; en-US; rv:1.9.0.10) Gecko/2009042316 "
    "Firefox/3.0.10 (.NET CLR 3.5.30729)";

namespace {

struct Header {
    const char* name;
    const char* value;
};

// The entries after "User-Agent" of each header set, in insertion order.
const Header kFirefoxSet[] = {
    {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
    {"Accept-Language", "en-us,en;q=0.5"},
    {"Accept-Encoding", "gzip,deflate"},
    {"Accept-Charset", "ISO-8859-1,utf-8;q=0.7,*;q=0.7"},
    {nullptr, nullptr},
};
const Header kMsieSet[] = {
    {"Accept",
     "image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, application/x-shockwave-flash, "
     "application/vnd.ms-excel, application/vnd.ms-powerpoint, application/msword, "
     "application/x-ms-application, application/x-ms-xbap, "
     "application/vnd.ms-xpsdocument,application/xaml+xml,*/*"},
    {"Accept-Language", "en-us"},
    {"Accept-Encoding", "gzip, deflate"},
    {nullptr, nullptr},
};

#define CRAWLSPAN_MSIE_UA(v)                                                         \
    "Mozilla/4.0 (compatible; MSIE " v "; Windows NT 5.1; SV1; .NET CLR 1.0.3705; " \
    ".NET CLR 1.1.4322; .NET CLR 2.0.50727; .NET CLR 3.0.4506.2152; .NET CLR 3.5.30729)"

enum class Host { windows, other };
enum class Family { ie, any };
enum class Version { at_most, equal, any };

struct Profile {
    Host host;
    Family family;
    Version test;
    long version;
    const Header* set;
    const char* user_agent;
};

// Rows are tried in order; the first that matches the host, the family and
// the version wins. The family is consulted on Windows only.
const Profile kProfiles[] = {
    {Host::windows, Family::ie, Version::at_most, 5, kMsieSet, CRAWLSPAN_MSIE_UA("5.0")},
    {Host::windows, Family::ie, Version::equal, 6, kMsieSet, CRAWLSPAN_MSIE_UA("6.0")},
    {Host::windows, Family::ie, Version::equal, 7, kMsieSet, CRAWLSPAN_MSIE_UA("7.0")},
    {Host::windows, Family::ie, Version::any, 0, kMsieSet, CRAWLSPAN_MSIE_UA("8.0")},
    {Host::windows, Family::any, Version::at_most, 1, kFirefoxSet,
     "Mozilla/5.0 (Windows; U; Windows NT 5.1; en-US; rv:1.7.3) Gecko/20041001 Firefox/0.10.1"},
    {Host::windows, Family::any, Version::equal, 2, kFirefoxSet,
     "Mozilla/5.0 (Windows; U; Windows NT 5.1; en-US; rv:1.8.1.20) Gecko/20081217 "
     "Firefox/2.0.0.20"},
    {Host::windows, Family::any, Version::any, 0, kFirefoxSet, kDefaultUserAgent},
    {Host::other, Family::any, Version::at_most, 1, kFirefoxSet,
     "Mozilla/5.0 (Macintosh; U; Intel Mac OS X; en-US; rv:1.7.3) Gecko/20041001 "
     "Firefox/0.10.1"},
    {Host::other, Family::any, Version::equal, 2, kFirefoxSet,
     "Mozilla/5.0 (Macintosh; U; Intel Mac OS X; en-US; rv:1.8.1.20) Gecko/20081217 "
     "Firefox/2.0.0.20"},
    {Host::other, Family::any, Version::any, 0, kFirefoxSet,
     "Mozilla/5.0 (Macintosh; U; Intel Mac OS X; en-US; rv:1.9.0.10) Gecko/2009042316 "
     "Firefox/3.0.10 (.NET CLR 3.5.30729)"},
};

#undef CRAWLSPAN_MSIE_UA

// A new header table: "User-Agent" first, then the set's entries.
Ref header_table(PyObject* user_agent, const Header* set) {
    Ref table = Ref::consuming(PyDict_New());
    if (!table || PyDict_SetItemString(table.get(), "User-Agent", user_agent) != 0) return Ref();
    for (const Header* h = set; h->name != nullptr; ++h) {
        Ref value = text(h->value);
        if (!value || PyDict_SetItemString(table.get(), h->name, value.get()) != 0) return Ref();
    }
    return table;
}

// Family and version of a browser identifier such as "ie.6"; false with the
// exception set when the identifier does not parse.
bool parse_browser_id(PyObject* browser_id, Ref* family, Ref* version) {
    Ref split = module_attr(Name::string, Name::split);
    if (!split) return false;
    Ref dot = text(".");
    if (!dot) return false;
    Ref pieces = call(split.get(), browser_id, dot.get());
    if (!pieces) return false;
    *family = item(pieces.get(), 0);
    if (!*family) return false;
    Ref again = call(split.get(), browser_id, dot.get());
    if (!again) return false;
    Ref second = item(again.get(), 1);
    if (!second) return false;
    *version = Ref::consuming(PyNumber_Int(second.get()));
    return static_cast<bool>(*version);
}

// 1 when the row takes this version, 0 when not, -1 on error.
int version_matches(const Profile& row, PyObject* version) {
    if (row.test == Version::any) return 1;
    Ref bound = integer(row.version);
    int order = 0;
    if (!bound || !compare(version, bound.get(), &order)) return -1;
    return row.test == Version::at_most ? order <= 0 : order == 0;
}

}  // namespace

Ref default_header_table(PyObject* user_agent) { return header_table(user_agent, kFirefoxSet); }

Ref set_header(PyObject* const* a) {
    PyObject* self = a[0];
    PyObject* header_name = a[1];
    PyObject* value = a[2];
    int on = debug_on(self);
    if (on < 0) return Ref();
    if (on) {
        Ref head = text("CrawlSpan: Set header ");
        Ref to = text(" to ");
        if (!head || !to) return Ref();
        // str() of the name; a unicode name as UTF-8, which str() may refuse
        Ref name_text = PyUnicode_Check(header_name)
                            ? Ref::consuming(PyUnicode_AsUTF8String(header_name))
                            : Ref::consuming(PyObject_Str(header_name));
        if (!name_text) return name_text;
        Ref value_text = as_bytes(value);
        if (!value_text) return value_text;
        Ref line = concat({head.get(), name_text.get(), to.get(), value_text.get()});
        if (!line || !print_line(line.get())) return Ref();
    }
    Ref table = get_attr(self, Name::HeaderData);
    if (!table || PyObject_SetItem(table.get(), header_name, value) != 0) return Ref();
    return Ref::owning(Py_None);
}

Ref restore_user_agent(PyObject* const* a) {
    PyObject* self = a[0];
    if (!debug_line(self, "CrawlSpan: Restored User-Agent to default.")) return Ref();
    Ref table = get_attr(self, Name::HeaderData);
    if (!table) return table;
    Ref key = text("User-Agent");
    Ref value = text(kDefaultUserAgent);
    if (!key || !value || PyObject_SetItem(table.get(), key.get(), value.get()) != 0) return Ref();
    return Ref::owning(Py_None);
}

Ref set_browser_header(PyObject* const* a) {
    PyObject* self = a[0];
    Ref family, version;
    if (!parse_browser_id(a[1], &family, &version)) {
        // Whatever went wrong, the identifier counts as Firefox 3.
        PyErr_Clear();
        if (!print_line("browser formatting error: assuming defaults")) return Ref();
        family = text("ff");
        version = integer(3);
        if (!family || !version) return Ref();
    }

    Ref os_name = module_attr(Name::os, Name::name);
    if (!os_name) return os_name;
    int windows = equals_text(os_name.get(), "nt");
    if (windows < 0) return Ref();
    const Host host = windows ? Host::windows : Host::other;
    // The family counts on Windows only.
    int is_ie = windows ? equals_text(family.get(), "ie") : 0;
    if (is_ie < 0) return Ref();

    for (const Profile& row : kProfiles) {
        if (row.host != host || (row.family == Family::ie && !is_ie)) continue;
        int match = version_matches(row, version.get());
        if (match < 0) return Ref();
        if (match == 0) continue;
        Ref user_agent = text(row.user_agent);
        if (!user_agent) return user_agent;
        Ref table = header_table(user_agent.get(), row.set);
        if (!table || !set_attr(self, Name::HeaderData, table.get())) return Ref();
        return Ref::owning(Py_True);
    }
    PyErr_SetString(PyExc_SystemError, "no browser profile matched");
    return Ref();
}

}  // namespace crawlspan
