// The host-name rules of src/core/hosts.cpp on their own: IP addresses, and
// where a host's registrable domain begins under the built-in list of
// public suffixes (the default rule of the last label, the listed
// multi-label suffixes, a suffix itself, single labels).
#include <Python.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../../src/core/hosts.hpp"

namespace {

// The registrable domain of `host`, as its text.
std::string domain_of(const char* host) {
    const int length = static_cast<int>(std::strlen(host));
    return std::string(host + crawlspan::registrable_domain_start(host, length));
}

TEST(Hosts, RegistrableDomains) {
    struct Case {
        const char* host;
        const char* domain;
    };
    const Case cases[] = {
        {"www.site.test", "site.test"},
        {"shop.site.test", "site.test"},
        {"site.test", "site.test"},
        {"test", "test"},
        {"localhost", "localhost"},
        {"a.b.c.d.example.com", "example.com"},
        {"www.example.co.uk", "example.co.uk"},
        {"example.co.uk", "example.co.uk"},
        {"co.uk", "co.uk"},                   // a suffix itself: the host
        {"a.b.example.com.au", "example.com.au"},
        {"user.github.io", "user.github.io"},  // a hosting domain's customer
        {"a.user.github.io", "user.github.io"},
        {"bucket.s3.amazonaws.com", "bucket.s3.amazonaws.com"},
        {"x.amazonaws.com", "amazonaws.com"},  // not listed: the last two labels
        {"www.example.uk", "example.uk"},
        {"uk.com", "uk.com"},
        {"a.site.localhost", "site.localhost"},
        {"127.0.0.1", "127.0.0.1"},            // an address is a site of its own
        {"10.1.2.3", "10.1.2.3"},
        {"[::1]", "[::1]"},
        {"1.2.3.4.5", "4.5"},                  // no address: a name
        {"256.1.1.1", "1.1"},
    };
    for (const Case& c : cases) EXPECT_EQ(domain_of(c.host), c.domain) << c.host;
}

TEST(Hosts, Addresses) {
    int first = 0;
    EXPECT_TRUE(crawlspan::is_ipv4("127.0.0.1", 9, &first));
    EXPECT_EQ(first, 127);
    const char* const not_ipv4[] = {"127.0.0", "127.0.0.1.", ".127.0.0.1", "127..0.1",
                                    "1.2.3.256", "a.b.c.d", ""};
    for (const char* host : not_ipv4) {
        EXPECT_FALSE(crawlspan::is_ipv4(host, static_cast<int>(std::strlen(host)), &first))
            << host;
    }
    EXPECT_TRUE(crawlspan::is_ip_address("[fe80::1]", 9));
    EXPECT_FALSE(crawlspan::is_ip_address("localhost", 9));
}

}  // namespace
