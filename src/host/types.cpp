// The module's own static types, made ready once, and the one of them that
// the host layer itself offers: the slot of a class attribute.
#include <Python.h>

#include "host.hpp"

namespace crawlspan {

bool ready_type(PyTypeObject* type, const char* name, Py_ssize_t size, destructor dealloc,
                traverseproc traverse, inquiry clear, void (*fill)(PyTypeObject*)) {
    if (type->tp_flags & Py_TPFLAGS_READY) return true;
    type->tp_name = name;
    type->tp_basicsize = size;
    type->tp_dealloc = dealloc;
    type->tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    type->tp_traverse = traverse;
    type->tp_clear = clear;
    fill(type);
    return PyType_Ready(type) == 0;
}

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

}  // namespace

bool init_class_slots() {
    return ready_type(&g_slot_type, "Crawlspan.CrawlSpanClassValue", sizeof(ClassSlot),
                      slot_dealloc, slot_traverse, slot_clear,
                      [](PyTypeObject* t) { t->tp_descr_get = slot_get; });
}

Ref class_slot(PyObject* value) {
    auto* slot = new_gc_object<ClassSlot>(&g_slot_type);
    if (slot == nullptr) return Ref();
    Py_INCREF(value);
    slot->value = value;
    return Ref::consuming(reinterpret_cast<PyObject*>(slot));
}

bool set_class_slot(PyObject* klass, PyObject* name, PyObject* value) {
    if (PyType_Check(klass)) {
        Ref dict = Ref::consuming(type_dict(klass));
        PyObject* held = dict ? dict_get(dict.get(), name) : nullptr;  // borrowed
        if (held == nullptr && PyErr_Occurred()) return false;
        if (held != nullptr && Py_TYPE(held) == &g_slot_type) {
            auto* slot = reinterpret_cast<ClassSlot*>(held);
            Py_INCREF(value);
            Py_XSETREF(slot->value, value);  // stored before the old value goes
            return true;
        }
    }
    return set_attr_of(klass, name, value);
}

#else

bool init_class_slots() { return true; }

Ref class_slot(PyObject* value) { return Ref::owning(value); }

bool set_class_slot(PyObject* klass, PyObject* name, PyObject* value) {
    return set_attr_of(klass, name, value);
}

#endif

}  // namespace crawlspan
