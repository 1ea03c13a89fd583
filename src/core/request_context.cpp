// The context mark of a request, and what a client keeps of its profile.
#include <Python.h>

#include <utility>

#include "client_attributes.hpp"
#include "client_state.hpp"
#include "request_context.hpp"
#include "url.hpp"

namespace crawlspan {

namespace {

// The mark: (page or None, the rest packed in one integer).
constexpr long kPolicyBits = 0xF;  // the policy, then one bit or field each:
constexpr int kNamedShift = 4, kAutomaticShift = 5, kPostedShift = 6, kCrossedShift = 7,
              kTaintedShift = 8, kChainShift = 9, kHopsShift = 11;

long packed(const RequestContext& c) {
    return static_cast<long>(c.policy) | long(c.named) << kNamedShift |
           long(c.automatic) << kAutomaticShift | long(c.posted) << kPostedShift |
           long(c.crossed) << kCrossedShift | long(c.tainted) << kTaintedShift |
           static_cast<long>(c.chain) << kChainShift | static_cast<long>(c.hops) << kHopsShift;
}

void unpack(long bits, RequestContext* c) {
    c->policy = static_cast<ReferrerPolicy>(bits & kPolicyBits);
    c->named = (bits >> kNamedShift) & 1;
    c->automatic = (bits >> kAutomaticShift) & 1;
    c->posted = (bits >> kPostedShift) & 1;
    c->crossed = (bits >> kCrossedShift) & 1;
    c->tainted = (bits >> kTaintedShift) & 1;
    c->chain = static_cast<Relation>((bits >> kChainShift) & 3);
    c->hops = static_cast<int>(bits >> kHopsShift);
}

PerClient<BrowserProfile> g_profiles;

}  // namespace

bool mark_request_context(PyObject* request, const RequestContext& context) {
    Ref bits = integer(packed(context));
    PyObject* page = context.page ? context.page.get() : Py_None;
    Ref mark = bits ? Ref::consuming(PyTuple_Pack(2, page, bits.get())) : Ref();
    return mark && set_attr(request, UrlName::crawlspan_context, mark.get());
}

int request_context(PyObject* request, RequestContext* context) {
    Ref mark;
    int found = optional_attr(request, UrlName::crawlspan_context, &mark);
    if (found <= 0) return found;
    // Only a mark of the module's making: a tuple of a page and an integer.
    PyObject* m = mark.get();
    if (!PyTuple_CheckExact(m) || PyTuple_GET_SIZE(m) != 2 ||
        !PyInteger_Check(PyTuple_GET_ITEM(m, 1)))
        return 0;
    long bits;
    if (!as_long(PyTuple_GET_ITEM(m, 1), &bits)) return -1;
    PyObject* page = PyTuple_GET_ITEM(m, 0);
    context->page = page == Py_None ? Ref() : Ref::owning(page);
    unpack(bits, context);
    return 1;
}

BrowserProfile* browser_profile(PyObject* client) { return g_profiles.get(client); }

BrowserProfile* find_browser_profile(PyObject* client) { return g_profiles.find(client); }

int active_profile(PyObject* client, BrowserProfile** profile) {
    BrowserProfile* p = g_profiles.find(client);
    if (p == nullptr || !p->table) return 0;
    Ref table = get_attr(client, Client::HeaderData);
    if (!table) return -1;
    // (Looked up again: reading the attribute may run Python code.)
    p = g_profiles.find(client);
    if (p == nullptr || !p->table) return 0;
    if (p->table.get() == table.get()) {
        *profile = p;
        return 1;
    }
    // Another table: the profile's is not sent again; let go of it (out of
    // the entry first, since releasing it may run Python code).
    Ref gone = std::move(p->table);
    return 0;
}

}  // namespace crawlspan
