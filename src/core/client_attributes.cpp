// The client's attributes and the marks of the requests it sends.
#include <Python.h>

#include "client_attributes.hpp"

namespace crawlspan {

bool init_client_attributes() { return make_words<Client>(); }

bool set_class_attribute(PyObject* klass, Client n, PyObject* value) {
    return set_class_slot(klass, word(n), value);
}

bool mark_sending_client(PyObject* request, PyObject* client, PyObject* redirects) {
    // A weak reference, so a request that outlives its client does not keep it alive. A client
    // that takes none fails here with the exception set, before the request gets either mark.
    Ref mark = Ref::consuming(PyWeakref_NewRef(client, nullptr));
    return mark && set_attr(request, Client::crawlspan_client, mark.get()) &&
           set_attr(request, Client::crawlspan_redirects, redirects);
}

int sending_client(PyObject* request, Ref* client) {
    Ref mark;
    int found = optional_attr(request, Client::crawlspan_client, &mark);
    if (found <= 0) return found;
    if (!PyWeakref_CheckRef(mark.get())) return 0;  // not of the module's making
    PyObject* alive = nullptr;
    int live = weakref_target(mark.get(), &alive);
    *client = Ref::consuming(alive);
    return live;
}

int redirects_followed(PyObject* request, Ref* redirects) {
    int found = optional_attr(request, Client::crawlspan_redirects, redirects);
    if (found <= 0) return found;
    // *redirects is already filled when this gives 0, so a caller must go by the result and not by
    // the Ref.
    return PyList_CheckExact(redirects->get()) ? 1 : 0;  // (else not of the module's making)
}

bool carry_sending_client(PyObject* from, PyObject* to) {
    for (Client mark_name : {Client::crawlspan_client, Client::crawlspan_redirects}) {
        Ref mark;
        int found = optional_attr(from, mark_name, &mark);
        // A mark that `from` lacks is skipped, not an error. The list is handed on as the same
        // object, so a hop added through one request shows in the other.
        if (found < 0 || (found && !set_attr(to, mark_name, mark.get()))) return false;
    }
    return true;
}

}  // namespace crawlspan
