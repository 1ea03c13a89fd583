// A client's __repr__: what its requests look like and where they go, as
// <Crawlspan.CrawlSpan profile='chrome/linux' proxy=None keep_alive=True
// attempts=5 at 0x...>. The profile is the browser and platform of
// SetBrowserProfile while its table is HeaderData, else the identifier of
// SetBrowserHeader while the table it made is, else None for a table with
// the default entries and 'custom headers' for any other; the proxy is the
// URL the client's proxy handler sends to (credentials as "***"), or None.
#include <Python.h>

#include <cstdio>
#include <utility>

#include "client.hpp"

#include "../core/client_state.hpp"
#include "../core/request_context.hpp"

namespace crawlspan {

namespace {

// The table SetBrowserHeader last made for the client, and the identifier
// it was made for, held as long as the table may still be HeaderData.
struct BrowserId {
    Ref table;
    Ref id;
};
PerClient<BrowserId> g_browser_ids;

// "chrome/linux"
Ref profile_label(int row) {
    Ref browser = new_text(profile_browser(row));
    Ref platform = browser ? new_text(profile_platform(row)) : Ref();
    return platform ? concat({browser.get(), word(ClientText::profile_separator), platform.get()})
                    : Ref();
}

Ref header_profile(PyObject* self) {
    BrowserProfile* profile = nullptr;
    int active = active_profile(self, &profile);
    if (active < 0) return Ref();
    if (active) return profile_label(profile->row);
    Ref table = get_attr(self, Client::HeaderData);
    if (!table) return table;
    if (BrowserId* made = g_browser_ids.find(self)) {
        if (made->table.get() == table.get()) return Ref::owning(made->id.get());
        // No longer HeaderData: let go (that may run Python code).
        Ref gone = std::move(made->table);
    }
    Ref user_agent = module_name(Client::CRAWLSPAN_DEFAULT_HEADER);
    Ref default_table = user_agent ? default_header_table(user_agent.get()) : Ref();
    if (!default_table) return default_table;
    int same = equals(table.get(), default_table.get());
    if (same < 0) return Ref();
    return Ref::owning(same ? Py_None : word(ClientText::custom_headers));
}

// The proxy URL of the client's proxy handler while the proxy chain is the
// client's (UseProxy == True, proxy_support != None), without credentials.
Ref proxy_shown(PyObject* self) {
    Ref use_proxy = get_attr(self, Client::UseProxy);
    if (!use_proxy) return use_proxy;
    int proxied = equals(use_proxy.get(), Py_True);
    if (proxied < 0) return Ref();
    Ref handler = get_attr(self, Client::proxy_support);
    if (!handler) return handler;
    if (!proxied || handler.get() == Py_None) return Ref::owning(Py_None);
    Ref proxies;
    int has = optional_attr(handler.get(), ClientName::proxies, &proxies);
    if (has <= 0) return has < 0 ? Ref() : Ref::owning(Py_None);
    Ref url = call_method(proxies.get(), Name::get, word(ClientText::http));
    return url ? without_credentials(url.get()) : Ref();
}

}  // namespace

bool note_browser_id(PyObject* self, PyObject* browser_id, PyObject* table) {
    BrowserId* made = g_browser_ids.get(self);
    if (made == nullptr) return false;
    // Stored before what they replace is released (that may run Python code).
    Ref old_table = std::move(made->table);
    Ref old_id = std::move(made->id);
    made->table = Ref::owning(table);
    made->id = Ref::owning(browser_id);
    return true;
}

Ref describe_client(PyObject* self) {
    Ref klass = get_attr(self, ClientName::__class__);
    Ref module = klass ? get_attr(klass.get(), Name::__module__) : Ref();
    Ref name = module ? get_attr(klass.get(), ClientName::__name__) : Ref();
    if (!name) return name;
    Ref profile = header_profile(self);
    Ref proxy = profile ? proxy_shown(self) : Ref();
    Ref attempts = proxy ? get_attr(self, Client::NumOfAttempts) : Ref();
    if (!attempts) return attempts;
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<void*>(self));
    Ref at = new_text(address);
    Ref values = at ? Ref::consuming(PyTuple_Pack(
                          7, module.get(), name.get(), profile.get(), proxy.get(),
                          keeps_alive(self) ? Py_True : Py_False, attempts.get(), at.get()))
                    : Ref();
    if (!values) return values;
    return Ref::consuming(PyNumber_Remainder(word(ClientText::description), values.get()));
}

}  // namespace crawlspan
