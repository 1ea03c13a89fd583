// The debug test and the debug line.
#include <Python.h>

#include "client_attributes.hpp"

namespace crawlspan {

#if CRAWLSPAN_PY3

namespace {

// The slot: a descriptor whose value is read through the class and its
// instances (an instance's own attribute of the name comes first).
struct ClassSlot {
    PyObject_HEAD
    PyObject* value;
};

int slot_traverse(PyObject* o, visitproc visit, void* arg) {
    Py_VISIT(reinterpret_cast<ClassSlot*>(o)->value);
    return 0;
}

int slot_clear(PyObject* o) {
    Py_CLEAR(reinterpret_cast<ClassSlot*>(o)->value);
    return 0;
}

void slot_dealloc(PyObject* o) {
    PyObject_GC_UnTrack(o);
    slot_clear(o);
    PyObject_GC_Del(o);
}

PyObject* slot_get(PyObject* o, PyObject* /*instance*/, PyObject* /*owner*/) {
    PyObject* value = reinterpret_cast<ClassSlot*>(o)->value;
    if (value == nullptr) value = Py_None;  // (only after the collector cleared it)
    Py_INCREF(value);
    return value;
}

CRAWLSPAN_STATIC_TYPE(g_slot_type)

bool init_slot_type() {
    return ready_type(&g_slot_type, "Crawlspan.CrawlSpanClassValue", sizeof(ClassSlot),
                      slot_dealloc, slot_traverse, slot_clear,
                      [](PyTypeObject* t) { t->tp_descr_get = slot_get; });
}

}  // namespace

bool init_client_attributes() { return make_words<Client>() && init_slot_type(); }

Ref class_attribute(PyObject* value) {
    auto* slot = new_gc_object<ClassSlot>(&g_slot_type);
    if (slot == nullptr) return Ref();
    Py_INCREF(value);
    slot->value = value;
    return Ref::consuming(reinterpret_cast<PyObject*>(slot));
}

bool set_class_attribute(PyObject* klass, Client n, PyObject* value) {
    if (PyType_Check(klass)) {
        Ref dict = Ref::consuming(type_dict(klass));
        PyObject* held = dict ? dict_get(dict.get(), word(n)) : nullptr;  // borrowed
        if (held == nullptr && PyErr_Occurred()) return false;
        if (held != nullptr && Py_TYPE(held) == &g_slot_type) {
            auto* slot = reinterpret_cast<ClassSlot*>(held);
            Py_INCREF(value);
            Py_XSETREF(slot->value, value);  // stored before the old value goes
            return true;
        }
    }
    return set_attr(klass, n, value);
}

#else

bool init_client_attributes() { return make_words<Client>(); }

Ref class_attribute(PyObject* value) { return Ref::owning(value); }

bool set_class_attribute(PyObject* klass, Client n, PyObject* value) {
    return set_attr(klass, n, value);
}

#endif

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
