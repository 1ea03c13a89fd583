// What a host name is, as browsers read it: an IP address, or a name whose
// registrable domain is its public suffix and the one label before it.
// Plain C++ over the host's bytes (ASCII in lower case, as a URL parser
// leaves it); no Python object is touched.
#ifndef CRAWLSPAN_CORE_HOSTS_HPP
#define CRAWLSPAN_CORE_HOSTS_HPP

#include <Python.h>

namespace crawlspan {

// Four dotted decimal numbers, each at most 255; the first in *first.
bool is_ipv4(const char* host, int length, int* first);
// An IPv4 address, or an IPv6 address in its brackets.
bool is_ip_address(const char* host, int length);
// Where the host's registrable domain begins; 0 (the whole host) where it
// has none: an IP address, a single label, a public suffix itself.
int registrable_domain_start(const char* host, int length);

}  // namespace crawlspan

#endif
