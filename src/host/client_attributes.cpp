// The debug test and the debug line.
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

int debug_on(PyObject* self) {
    Ref flag = get_attr(self, Client::wDebug);
    if (!flag) return -1;
    // The two flags construction sets compare as bools always do.
    if (flag.get() == Py_True) return 1;
    if (flag.get() == Py_False) return 0;
    return equals(flag.get(), Py_True);
}

bool debug_line(PyObject* self, PyObject* line) {
    int on = debug_on(self);
    if (on < 0) return false;
    return on == 0 || print_line(line);
}

}  // namespace crawlspan
