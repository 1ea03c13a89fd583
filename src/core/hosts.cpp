// IP addresses and registrable domains.
//
// Which suffixes are public is a list's matter (the public suffix list
// keeps several thousand rules); the module keeps a compact built-in one:
// every last label is a public suffix (the list's default rule), and so are
// the multi-label suffixes below, the common second-level registries of
// country domains and the hosting domains under which every name belongs to
// someone else. A host under a suffix the list lacks (a rarer registry, a
// wildcard rule of the full list) is judged by its last two labels: two
// such hosts may pass for the same site where the full list would tell
// them apart.
#include <Python.h>

#include <cstring>

#include "hosts.hpp"

namespace crawlspan {

namespace {

// clang-format off
const char* const kMultiLabelSuffixes[] = {
    // Country registries.
    "co.uk", "org.uk", "me.uk", "ltd.uk", "plc.uk", "net.uk", "ac.uk", "gov.uk", "sch.uk",
    "nhs.uk", "police.uk",
    "com.au", "net.au", "org.au", "edu.au", "gov.au", "asn.au", "id.au",
    "co.nz", "net.nz", "org.nz", "ac.nz", "govt.nz", "school.nz",
    "co.jp", "ne.jp", "or.jp", "ac.jp", "ad.jp", "ed.jp", "go.jp", "gr.jp", "lg.jp",
    "co.kr", "ne.kr", "or.kr", "re.kr", "ac.kr", "go.kr",
    "com.cn", "net.cn", "org.cn", "gov.cn", "edu.cn", "ac.cn",
    "com.hk", "net.hk", "org.hk", "edu.hk", "gov.hk",
    "com.tw", "net.tw", "org.tw", "edu.tw", "gov.tw",
    "com.sg", "net.sg", "org.sg", "edu.sg", "gov.sg",
    "com.my", "net.my", "org.my", "gov.my",
    "co.in", "net.in", "org.in", "firm.in", "gen.in", "ind.in", "ac.in", "edu.in", "gov.in",
    "co.id", "or.id", "web.id", "ac.id", "go.id",
    "co.th", "in.th", "ac.th", "go.th",
    "com.vn", "net.vn", "org.vn",
    "com.ph", "net.ph", "org.ph",
    "com.pk", "net.pk", "org.pk",
    "co.il", "org.il", "net.il", "ac.il", "gov.il",
    "co.ae", "net.ae", "org.ae", "gov.ae", "ac.ae",
    "com.sa", "com.eg", "com.ng", "org.ng",
    "co.za", "net.za", "org.za", "gov.za", "ac.za", "web.za",
    "com.tr", "net.tr", "org.tr", "gov.tr", "edu.tr", "k12.tr",
    "com.ua", "net.ua", "org.ua", "in.ua",
    "com.pl", "net.pl", "org.pl",
    "com.es", "org.es", "nom.es",
    "asso.fr", "gouv.fr",
    "com.br", "net.br", "org.br", "gov.br", "edu.br", "art.br", "blog.br",
    "com.ar", "net.ar", "org.ar", "gob.ar",
    "com.mx", "net.mx", "org.mx", "gob.mx", "edu.mx",
    "com.co", "net.co", "org.co",
    // Hosting domains whose names are their customers'.
    "github.io", "gitlab.io", "readthedocs.io", "blogspot.com", "appspot.com",
    "herokuapp.com", "firebaseapp.com", "myshopify.com", "cloudfront.net",
    "azurewebsites.net", "s3.amazonaws.com", "web.app", "netlify.app", "vercel.app",
    "pages.dev", "workers.dev", "duckdns.org",
};
// clang-format on
constexpr int kMostSuffixLabels = 3;

bool is_listed_suffix(const char* start, int length) {
    for (const char* suffix : kMultiLabelSuffixes) {
        if (std::strlen(suffix) == static_cast<size_t>(length) &&
            std::memcmp(suffix, start, static_cast<size_t>(length)) == 0)
            return true;
    }
    return false;
}

}  // namespace

bool is_ipv4(const char* host, int length, int* first) {
    int parts = 0, value = -1;
    for (int i = 0; i <= length; ++i) {
        if (i == length || host[i] == '.') {
            if (value < 0 || ++parts > 4) return false;
            if (parts == 1) *first = value;
            value = -1;
        } else if (host[i] >= '0' && host[i] <= '9') {
            value = (value < 0 ? 0 : value * 10) + (host[i] - '0');
            if (value > 255) return false;
        } else {
            return false;
        }
    }
    return parts == 4;
}

bool is_ip_address(const char* host, int length) {
    int first;
    return (length > 0 && host[0] == '[') || is_ipv4(host, length, &first);
}

int registrable_domain_start(const char* host, int length) {
    if (is_ip_address(host, length)) return 0;
    // The label starts, last first.
    int starts[kMostSuffixLabels + 2];
    int found = 0;
    for (int i = length - 1; i >= 0 && found < kMostSuffixLabels + 2; --i) {
        if (host[i] == '.') starts[found++] = i + 1;
    }
    if (found < kMostSuffixLabels + 2) starts[found++] = 0;
    // The longest listed suffix, else the last label; the domain starts one
    // label before it.
    int suffix_labels = 1;
    for (int labels = kMostSuffixLabels; labels >= 2; --labels) {
        if (labels > found) continue;
        const int at = starts[labels - 1];
        if (is_listed_suffix(host + at, length - at)) {
            suffix_labels = labels;
            break;
        }
    }
    return suffix_labels < found ? starts[suffix_labels] : 0;
}

}  // namespace crawlspan
