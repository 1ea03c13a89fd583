// The header tables of current browsers for a top-level page load, and the
// method that switches a client to one of them.
//
// Each row of kBrowserRows is one browser on one platform: its name, the
// platform, the debug line that names the pair, then the header entries in
// the order that browser writes them on an HTTP/1.1 navigation (the address
// typed or a link followed). The first row of a browser is the platform a
// profile gets when none is named: the one most of that browser's users
// run. Updating a browser means editing its version block below; the
// Chromium brand lists are made from the major version (their made-up brand
// and their order are seeded with it), so a new version needs a new list.
//
// A table is what the browser sends to an https page it is sent to by a
// typed address. What a request sends of it, and where it puts the entries
// the request itself decides (Host, Connection, Referer, Origin, Cookie,
// Content-*, Cache-Control, the client hints and Sec-Fetch-* to
// trustworthy origins only), is the browser's layout: browser_request.cpp.
//
// What the tables leave out on purpose:
//  - Accept-Encoding names the browser's own codings ("gzip, deflate, br,
//    zstd"; Safari's have no zstd) that the build decodes: a build without
//    libbrotlidec or libzstd leaves out what it would hand back undecoded.
//  - Host, Connection, Cookie and Referer: the request sends those.
//  - Chromium browsers send no Priority header over HTTP/1.1; Firefox and
//    Safari do.
//  - Safari adds Upgrade-Insecure-Requests only to navigations to http://
//    addresses; its row is the navigation to an https:// address.
#include <Python.h>

#include <cstdio>
#include <cstring>
#include <utility>

#include "client.hpp"

#include "../core/request_context.hpp"

namespace crawlspan {

namespace {

// --- the browser versions ----------------------------------------------------
// As of December 2026: Chrome and Edge 159, Firefox 158, Safari 27.2.

#define CRAWLSPAN_CHROME_MAJOR "159"
#define CRAWLSPAN_CHROME_BRANDS \
    "\"Google Chrome\";v=\"159\", \"Not/A)Brand\";v=\"8\", \"Chromium\";v=\"159\""

#define CRAWLSPAN_EDGE_MAJOR "159"
#define CRAWLSPAN_EDGE_BRANDS \
    "\"Microsoft Edge\";v=\"159\", \"Not/A)Brand\";v=\"8\", \"Chromium\";v=\"159\""

#define CRAWLSPAN_FIREFOX_MAJOR "158"

#define CRAWLSPAN_SAFARI_VERSION "27.2"

// --- what the rows are made of -------------------------------------------------

#if CRAWLSPAN_HAVE_BROTLI
#define CRAWLSPAN_BR ", br"
#else
#define CRAWLSPAN_BR ""
#endif
#if CRAWLSPAN_HAVE_ZSTD
#define CRAWLSPAN_ZSTD ", zstd"
#else
#define CRAWLSPAN_ZSTD ""
#endif
#define CRAWLSPAN_ACCEPT_ENCODING "gzip, deflate" CRAWLSPAN_BR CRAWLSPAN_ZSTD
#define CRAWLSPAN_SAFARI_ACCEPT_ENCODING "gzip, deflate" CRAWLSPAN_BR
#define CRAWLSPAN_US_ENGLISH "en-US,en;q=0.9"

#define CRAWLSPAN_CHROMIUM_ACCEPT                                                            \
    "text/html,application/xhtml+xml,application/xml;q=0.9,image/jxl,image/avif,image/webp," \
    "image/apng,*/*;q=0.8,application/signed-exchange;v=b3;q=0.7"
#define CRAWLSPAN_CHROMIUM_UA(os, major)                                        \
    "Mozilla/5.0 (" os ") AppleWebKit/537.36 (KHTML, like Gecko) Chrome/" major \
    ".0.0.0 Safari/537.36"
#define CRAWLSPAN_CHROME_UA(os) CRAWLSPAN_CHROMIUM_UA(os, CRAWLSPAN_CHROME_MAJOR)
#define CRAWLSPAN_EDGE_UA(os) \
    CRAWLSPAN_CHROMIUM_UA(os, CRAWLSPAN_EDGE_MAJOR) " Edg/" CRAWLSPAN_EDGE_MAJOR ".0.0.0"
// The client hints go first, in lower case as Chromium writes them.
// clang-format off
#define CRAWLSPAN_CHROMIUM_ROW(browser, platform, brands, hint_platform, user_agent)           \
    {browser, platform, "CrawlSpan: Browser profile: " browser "/" platform ".",             \
     "sec-ch-ua", brands, "sec-ch-ua-mobile", "?0", "sec-ch-ua-platform", hint_platform,     \
     "Upgrade-Insecure-Requests", "1", "User-Agent", user_agent,                             \
     "Accept", CRAWLSPAN_CHROMIUM_ACCEPT, "Sec-Fetch-Site", "none",                          \
     "Sec-Fetch-Mode", "navigate", "Sec-Fetch-User", "?1", "Sec-Fetch-Dest", "document",     \
     "Accept-Encoding", CRAWLSPAN_ACCEPT_ENCODING, "Accept-Language", CRAWLSPAN_US_ENGLISH}
// clang-format on

#define CRAWLSPAN_FIREFOX_UA(os)                       \
    "Mozilla/5.0 (" os "; rv:" CRAWLSPAN_FIREFOX_MAJOR \
    ".0) Gecko/20100101 Firefox/" CRAWLSPAN_FIREFOX_MAJOR ".0"
// clang-format off
#define CRAWLSPAN_FIREFOX_ROW(platform, os)                                                   \
    {"firefox", platform, "CrawlSpan: Browser profile: firefox/" platform ".",               \
     "User-Agent", CRAWLSPAN_FIREFOX_UA(os),                                                  \
     "Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8",            \
     "Accept-Language", CRAWLSPAN_US_ENGLISH, "Accept-Encoding", CRAWLSPAN_ACCEPT_ENCODING, \
     "Upgrade-Insecure-Requests", "1", "Sec-Fetch-Dest", "document",                          \
     "Sec-Fetch-Mode", "navigate", "Sec-Fetch-Site", "none", "Sec-Fetch-User", "?1",          \
     "Priority", "u=0, i"}
// clang-format on

#define CRAWLSPAN_WINDOWS_OS "Windows NT 10.0; Win64; x64"
#define CRAWLSPAN_LINUX_OS "X11; Linux x86_64"

// A row: browser, platform, debug line, then header name and value pairs up
// to the first empty slot.
constexpr int kRowWidth = 32;
constexpr int kFirstEntry = 3;

// clang-format off
const char* const kBrowserRows[][kRowWidth] = {
    CRAWLSPAN_CHROMIUM_ROW("chrome", "windows", CRAWLSPAN_CHROME_BRANDS, "\"Windows\"",
                           CRAWLSPAN_CHROME_UA(CRAWLSPAN_WINDOWS_OS)),
    CRAWLSPAN_CHROMIUM_ROW("chrome", "mac", CRAWLSPAN_CHROME_BRANDS, "\"macOS\"",
                           CRAWLSPAN_CHROME_UA("Macintosh; Intel Mac OS X 10_15_7")),
    CRAWLSPAN_CHROMIUM_ROW("chrome", "linux", CRAWLSPAN_CHROME_BRANDS, "\"Linux\"",
                           CRAWLSPAN_CHROME_UA(CRAWLSPAN_LINUX_OS)),
    CRAWLSPAN_CHROMIUM_ROW("edge", "windows", CRAWLSPAN_EDGE_BRANDS, "\"Windows\"",
                           CRAWLSPAN_EDGE_UA(CRAWLSPAN_WINDOWS_OS)),
    CRAWLSPAN_CHROMIUM_ROW("edge", "mac", CRAWLSPAN_EDGE_BRANDS, "\"macOS\"",
                           CRAWLSPAN_EDGE_UA("Macintosh; Intel Mac OS X 10_15_7")),
    CRAWLSPAN_CHROMIUM_ROW("edge", "linux", CRAWLSPAN_EDGE_BRANDS, "\"Linux\"",
                           CRAWLSPAN_EDGE_UA(CRAWLSPAN_LINUX_OS)),
    CRAWLSPAN_FIREFOX_ROW("windows", CRAWLSPAN_WINDOWS_OS),
    CRAWLSPAN_FIREFOX_ROW("mac", "Macintosh; Intel Mac OS X 10.15"),
    CRAWLSPAN_FIREFOX_ROW("linux", CRAWLSPAN_LINUX_OS),
    {"safari", "mac", "CrawlSpan: Browser profile: safari/mac.",
     "Sec-Fetch-Dest", "document",
     "User-Agent",
     "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
     "Version/" CRAWLSPAN_SAFARI_VERSION " Safari/605.1.15",
     "Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8",
     "Sec-Fetch-Site", "none", "Sec-Fetch-Mode", "navigate",
     "Accept-Language", CRAWLSPAN_US_ENGLISH, "Priority", "u=0, i",
     "Accept-Encoding", CRAWLSPAN_SAFARI_ACCEPT_ENCODING},
};
// clang-format on
constexpr int kRowCount = sizeof(kBrowserRows) / sizeof(kBrowserRows[0]);

// The platforms in the order an error message lists them.
const char* const kPlatforms[] = {"linux", "mac", "windows"};

#undef CRAWLSPAN_CHROME_MAJOR
#undef CRAWLSPAN_CHROME_BRANDS
#undef CRAWLSPAN_EDGE_MAJOR
#undef CRAWLSPAN_EDGE_BRANDS
#undef CRAWLSPAN_FIREFOX_MAJOR
#undef CRAWLSPAN_SAFARI_VERSION
#undef CRAWLSPAN_BR
#undef CRAWLSPAN_ZSTD
#undef CRAWLSPAN_ACCEPT_ENCODING
#undef CRAWLSPAN_SAFARI_ACCEPT_ENCODING
#undef CRAWLSPAN_US_ENGLISH
#undef CRAWLSPAN_CHROMIUM_ACCEPT
#undef CRAWLSPAN_CHROMIUM_UA
#undef CRAWLSPAN_CHROME_UA
#undef CRAWLSPAN_EDGE_UA
#undef CRAWLSPAN_CHROMIUM_ROW
#undef CRAWLSPAN_FIREFOX_UA
#undef CRAWLSPAN_FIREFOX_ROW
#undef CRAWLSPAN_WINDOWS_OS
#undef CRAWLSPAN_LINUX_OS

// The strings of a row from its debug line on, made the first time the row
// is used and kept for the process.
PyObject* g_row_texts[kRowCount][kRowWidth];

int row_width(int row) {
    int n = kFirstEntry;
    while (n < kRowWidth && kBrowserRows[row][n] != nullptr) ++n;
    return n;
}

bool make_row_texts(int row) {
    return make_word_objects(WordKind::text, kBrowserRows[row] + 2, g_row_texts[row] + 2,
                             row_width(row) - 2);
}

// How an error message shows a value it refuses: the repr of text and of
// byte strings (of a copy of the base type, so no Python code of the
// caller's runs), cut short past 60 characters; the type's name otherwise.
Ref shown_value(PyObject* o) {
    Ref base;
    if (is_text(o)) {
        Chars chars(o);
        base = Ref::consuming(substring(o, 0, chars.size()));
    } else if (PyBytes_Check(o)) {
        base = Ref::consuming(PyBytes_FromStringAndSize(PyBytes_AS_STRING(o), PyBytes_GET_SIZE(o)));
    } else if (PyByteArray_Check(o)) {
        base = Ref::consuming(
            PyByteArray_FromStringAndSize(PyByteArray_AS_STRING(o), PyByteArray_GET_SIZE(o)));
    } else {
        char line[160];
        std::snprintf(line, sizeof(line), "of type '%.100s'", Py_TYPE(o)->tp_name);
        return new_text(line);
    }
    if (!base) return base;
    Ref repr = Ref::consuming(PyObject_Repr(base.get()));
    if (!repr) return repr;
    constexpr Py_ssize_t kShown = 60;
    if (Chars(repr.get()).size() <= kShown) return repr;
    Ref start = Ref::consuming(substring(repr.get(), 0, kShown - 3));
    Ref dots = new_text("...");
    if (!start || !dots) return Ref();
    return concat({start.get(), dots.get()});
}

// Raises ValueError: "unknown <what> <value><context>: choose one of <choices>".
void raise_unknown_choice(const char* what, PyObject* value, const char* context,
                          const char* choices) {
    Ref value_text = shown_value(value);
    if (!value_text) return;
    char head[64], tail[200];
    std::snprintf(head, sizeof(head), "unknown %s ", what);
    std::snprintf(tail, sizeof(tail), "%s: choose one of %s", context, choices);
    Ref head_text = new_text(head);
    Ref tail_text = new_text(tail);
    if (!head_text || !tail_text) return;
    Ref message = concat({head_text.get(), value_text.get(), tail_text.get()});
    if (message) PyErr_SetObject(PyExc_ValueError, message.get());
}

// Appends ", name" (or "name" first) to a choices list.
void add_choice(char* list, std::size_t size, const char* name) {
    std::size_t used = std::strlen(list);
    std::snprintf(list + used, size - used, "%s%s", used ? ", " : "", name);
}

// The row for the browser and platform given; -1 with ValueError set when
// either is not one of the table's.
int find_row(PyObject* browser, PyObject* platform) {
    int first = -1;
    char browsers[128] = "";
    for (int row = 0; row < kRowCount; ++row) {
        const char* name = kBrowserRows[row][0];
        if (row == 0 || std::strcmp(name, kBrowserRows[row - 1][0]) != 0)
            add_choice(browsers, sizeof(browsers), name);
        if (first < 0 && ascii_equals(browser, name)) first = row;
    }
    if (first < 0) {
        raise_unknown_choice("browser", browser, "", browsers);
        return -1;
    }
    const char* name = kBrowserRows[first][0];
    if (platform == Py_None) return first;
    char platforms[128] = "";
    for (const char* wanted : kPlatforms) {
        for (int row = first; row < kRowCount && std::strcmp(kBrowserRows[row][0], name) == 0;
             ++row) {
            if (std::strcmp(kBrowserRows[row][1], wanted) != 0) continue;
            if (ascii_equals(platform, wanted)) return row;
            add_choice(platforms, sizeof(platforms), wanted);
        }
    }
    char context[64];
    std::snprintf(context, sizeof(context), " for %s", name);
    raise_unknown_choice("platform", platform, context, platforms);
    return -1;
}

// The client keeps the table as its profile's: SetHeader notes the names
// it sets in it, and the client's handlers write its requests as the
// browser does for as long as it is HeaderData. The chain gets the client's
// http handler, which writes them (with keep-alive on it is there already).
bool keep_profile(PyObject* self, int row, PyObject* table) {
    BrowserProfile* profile = browser_profile(self);
    Ref names = profile ? Ref::consuming(PyList_New(0)) : Ref();
    if (!names) return false;
    // Stored before what they replace is released (that may run Python code).
    Ref old_table = std::move(profile->table);
    Ref old_names = std::move(profile->set_names);
    profile->table = Ref::owning(table);
    profile->set_names = std::move(names);
    profile->row = row;
    if (profile->in_chain || keeps_alive(self)) return true;
    return install_current_chain(self);
}

}  // namespace

BrowserFamily profile_family(int row) {
    const char* browser = kBrowserRows[row][0];
    if (std::strcmp(browser, "firefox") == 0) return BrowserFamily::firefox;
    if (std::strcmp(browser, "safari") == 0) return BrowserFamily::safari;
    return BrowserFamily::chromium;
}

const char* profile_browser(int row) { return kBrowserRows[row][0]; }
const char* profile_platform(int row) { return kBrowserRows[row][1]; }

PyObject* profile_entry(int row, const char* name) {
    const int width = row_width(row);
    for (int i = kFirstEntry; i + 1 < width; i += 2) {
        if (std::strcmp(kBrowserRows[row][i], name) == 0) return g_row_texts[row][i + 1];
    }
    return nullptr;
}

Ref set_browser_profile(PyObject* self, PyObject* name, PyObject* platform) {
    const int row = find_row(name, platform);
    if (row < 0 || !make_row_texts(row)) return Ref();
    PyObject* const* texts = g_row_texts[row];

    Ref table = Ref::consuming(PyDict_New());
    if (!table) return table;
    const int width = row_width(row);
    for (int i = kFirstEntry; i + 1 < width; i += 2) {
        if (PyDict_SetItem(table.get(), texts[i], texts[i + 1]) != 0) return Ref();
    }
    if (!trace(self, {piece::text(texts[2])})) return Ref();
    if (!set_attr(self, Client::HeaderData, table.get())) return Ref();
    if (!keep_profile(self, row, table.get())) return Ref();
    return Ref::owning(Py_True);
}

}  // namespace crawlspan
