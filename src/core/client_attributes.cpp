// The client's attributes and the marks of the requests it sends.
#include <Python.h>

#include "client_attributes.hpp"

namespace crawlspan {

bool init_client_attributes() { return make_words<Client>(); }

bool set_class_attribute(PyObject* klass, Client n, PyObject* value) {
    return set_class_slot(klass, word(n), value);
}

bool mark_sending_client(PyObject* request, PyObject* client) {
    Ref mark = Ref::consuming(PyWeakref_NewRef(client, nullptr));
    return mark && set_attr(request, Client::crawlspan_client, mark.get());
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

bool carry_sending_client(PyObject* from, PyObject* to) {
    Ref mark;
    int found = optional_attr(from, Client::crawlspan_client, &mark);
    if (found <= 0) return found == 0;
    return set_attr(to, Client::crawlspan_client, mark.get());
}

}  // namespace crawlspan
